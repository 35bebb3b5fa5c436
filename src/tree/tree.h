// The tree below the target directory as the launcher finds it, reached only
// through descriptors: the check of every directory on the way to the
// target, the directories on the way to an entry, the temporaries an entry
// is written to, and the checksum of a file already there. Reading the
// attached data and keeping the reuse record are the layers above; this one
// knows nothing of either.
#ifndef VORLAN_SRC_TREE_TREE_H_
#define VORLAN_SRC_TREE_TREE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include "base/base.h"

// openat2's argument and resolve flags (linux/openat2.h), spelt out here:
// the launcher is built against a C library's headers alone, which carry
// neither them nor, in older releases, the system call's number.
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
inline constexpr uint64_t RESOLVE_NO_MAGICLINKS_FLAG = 0x02;
inline constexpr uint64_t RESOLVE_NO_SYMLINKS_FLAG = 0x04;
inline constexpr uint64_t RESOLVE_BENEATH_FLAG = 0x08;
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

// --- Locks ---

inline constexpr long LOCK_POLL_INTERVAL_NS = 10000000;

// Takes flock operation (LOCK_SH or LOCK_EX) on fd, waiting as long as it
// takes; a stop signal ends the start meanwhile (stop_point). False, with
// errno, when the file cannot be locked at all (a file system without
// locks).
bool wait_for_lock(int fd, int operation);

// --- The target directory ---

// Walks from "/" to target_directory (relative: from the working directory;
// empty: "/") one component at a time and opens it. Every directory on the
// way must be owned by root or the real user and not be writable by group
// or others, unless it is sticky; the target itself must be the user's and
// writable by nobody else. Inside a user namespace other than the initial
// one, the overflow uid (owner of everything the namespace does not map)
// counts as root, except where another user could have made what shows
// it: a symbolic link, and the level right below a sticky directory, must
// be the user's or root's. A symbolic link on the way must be root's or
// the user's, and what it leads to is walked the same way. The first
// component that fails ends the process with "Error, refusing to unpack
// into '%s': '%s' <reason>." and status 2, before anything below it has
// been made.
// create: missing levels are made (mode 0700) as the walk reaches them.
// Returns a descriptor of the target (close-on-exec), or -1 when it cannot
// be had (a level missing and not made, one that is no directory, or one
// that cannot be opened): the caller reports that where it needs the tree.
int open_target_directory(const char* target_directory, bool create);

// The directory holding the program, program_path being target_directory,
// "/" and the first record's name: opened from held_target_fd, a
// descriptor of the target that a walk with the rules of
// open_target_directory gave and the start holds, or else (-1) from such a
// walk made now (a refusal ends the process); then down to the program's
// directory without following links. Executing through it, nothing
// resolves the program's path from the root again once its way has been
// checked. A descriptor of its own, close-on-exec; -1 when it cannot be
// had.
int open_program_directory(int held_target_fd, const char* target_directory, const char* program_path);

// What a start may learn about a target path without making anything.
struct TargetProbe {
  // The target, or the deepest directory on its way that exists (where the
  // walk, links followed, found the first level missing), opened O_PATH;
  // -1 when not even that can be had.
  int fd;
  // fd is the target itself.
  bool exists;
  // Why the ownership check refuses the path, or nullptr; component then
  // names what was refused.
  const char* refusal;
  char component[PATH_BUFFER_SIZE];
};

// The walk of open_target_directory, with its rules, down to the first
// level missing; it makes nothing and never ends the process. The caller
// closes probe->fd.
void probe_target_directory(const char* target_directory, TargetProbe* probe);

// The same walk to a directory that is to hold a target rather than be
// one (as_target false): its last level is judged as a level on the way.
void probe_directory(const char* directory, bool as_target, TargetProbe* probe);

// --- Directories below the target ---

// The directory an entry lands in, opened from the target's descriptor
// without following links (openat2 where the kernel has it, else one level
// at a time) and kept open while consecutive entries share it.
struct TreeCursor {
  int target_fd;     // borrowed; -1: every lookup fails
  int directory_fd;  // the current directory, or -1
  // create: missing levels are made (0700) and a link in the way of a level
  // is replaced by the directory.
  bool create;
  // Each directory opened is swept of stale temporaries
  // (sweep_stale_temporaries): set by a pass that found the tree marked as
  // written by a start that may have been killed.
  bool sweep;
  // The current directory was made by this cursor, so it held nothing:
  // what it holds now was put there by this pass (or by another writer
  // meanwhile, whose files a pass may then write again).
  bool fresh;
  char directory[ENTRY_NAME_CAPACITY];  // relative to the target
};

void tree_cursor_start(TreeCursor* cursor, int target_fd, bool create);

// The descriptor of the directory holding name (relative to the target; its
// last component is returned in *base), owned by the cursor: valid until the
// next call or tree_cursor_finish. -1, with errno, when it cannot be had; a
// ".." component is never followed (EINVAL).
int tree_directory_of(TreeCursor* cursor, const char* name, const char** base);

// Closes the cursor's directory; the target's descriptor stays open.
void tree_cursor_finish(TreeCursor* cursor);

// --- Files already there ---

// Opens base in directory_fd for reading, not following a link and not
// waiting on a fifo. -1 unless it is a regular file; its fstat in *status
// when asked for.
int open_tree_file(int directory_fd, const char* base, struct stat* status = nullptr);

// Gives the file source_base in source_directory_fd the name base in
// directory_fd as well, where nothing has that name yet: no temporary is
// needed, as the file is whole and nobody writes it. False, with errno,
// where the name is taken or the file system refuses; false too when the
// name then holds another file than expected (one swapped in meanwhile),
// which the caller replaces as it would any file that differs.
bool link_in_place(int directory_fd, const char* base, int source_directory_fd, const char* source_base,
                   const struct stat& expected);

struct FileChecksum {
  // As records store it, so never CHECKSUM_NO_FILE for a file with content;
  // CHECKSUM_NO_FILE for an empty or unreadable file, or one whose size
  // changed while it was read.
  uint32_t checksum;
  // fstat of the descriptor before its first byte was read.
  struct stat identity;
  // The identity was the same after the last byte was read.
  bool steady;
};

// Reads fd from its start to its end through buffer (capacity bytes at a
// time) and computes its CRC-32. Read, never mapped: a file that shrinks
// meanwhile gives a short read, never a fault.
FileChecksum checksum_open_file(int fd, unsigned char* buffer, size_t capacity);

// Two times to the nanosecond.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether modified, a file's modification time, is time as its file system
// keeps it: time itself, or time cut down to the unit that file system
// keeps (whole seconds on ext4 with 128-byte inodes and ext3, 2 s on FAT,
// 10 ms on exFAT, 100 ns over SMB). changed is the same file's change
// time; see time_kept.
bool time_kept_coarser(const struct timespec& modified, const struct timespec& changed, const struct timespec& time);

// Whether the file status describes has time as its modification time, as
// precisely as its file system keeps times: setting time on it again
// would change nothing but its change time. Equal times, the case on a
// file system that keeps nanoseconds, cost the one comparison and no
// system call; a probe of each file system (a time set on a file made for
// the purpose, then read back) would cost a write in a start that is to
// write nothing.
inline bool time_kept(const struct stat& status, const struct timespec& time) {
  return same_time(status.st_mtim, time) || time_kept_coarser(status.st_mtim, status.st_ctim, time);
}

// Gives the file open as fd (for reading or writing; the user's file) the
// modification time, its access time unchanged. False, with errno.
bool set_modification_time(int fd, const struct timespec& time);

// Device, inode, size, mode and modification time agree, and with
// change_time the change time too: what a record of file identities keeps.
bool same_identity(const struct stat& a, const struct stat& b, bool change_time);

// --- Temporaries ---

// The form of format.h (is_temporary_name), its digits from the kernel's
// random source: a name no other process chooses, so none ever removes
// another's.
inline constexpr size_t TEMPORARY_NAME_SIZE = TEMPORARY_NAME_LENGTH + 1;

// A file or link made beside an entry and renamed over it. A file lives
// unnamed (O_TMPFILE) until just before its rename where the file system
// allows; while it has a name, its directory is held with a shared lock
// (flock), which is how sweep_stale_temporaries tells a live launcher's
// temporaries from those a killed one left. In the directory of a writing
// cursor, that lock is taken once and held until the cursor moves on. Should someone else hold the
// directory locked for longer than a moment, which keeps every sweeper out
// as well, the launcher goes on without the lock instead of waiting.
struct TreeTemporary {
  int directory_fd = -1;  // borrowed
  int fd = -1;            // the file, open for writing; -1 for a link
  bool named = false;
  bool locked = false;
  // rename_temporary failed at closing the file: written bytes may be lost.
  bool close_failed = false;
  char name[TEMPORARY_NAME_SIZE] = "";
};

// Creates an empty file with mode (less the umask) in directory_fd.
// False, with errno, when it cannot be created.
bool create_temporary_file(TreeTemporary* temporary, int directory_fd, mode_t mode);

// Creates a link to link_target in directory_fd. False, with errno.
bool create_temporary_link(TreeTemporary* temporary, int directory_fd, const char* link_target);

// Renames the temporary over base in its directory: a file gets its
// temporary name first and is closed (its descriptor is gone afterwards,
// whatever the outcome), so nothing holds it open for writing once it has
// its final name. False, with errno and the temporary still to discard, on
// failure; a failed close counts as one.
bool rename_temporary(TreeTemporary* temporary, const char* base);

// Names a hard link to the file source_base in source_directory_fd as a
// new temporary in directory_fd, when that is the file expected (its
// device and inode); the link is made by name and then checked, so a file
// swapped in meanwhile is never linked. False, with nothing left, where
// the file system refuses (another file system, too many links) or the
// file is another.
bool link_temporary(TreeTemporary* temporary, int directory_fd, int source_directory_fd, const char* source_base,
                    const struct stat& expected);

// Creates a temporary file in directory_fd (mode less the umask) that
// shares every extent of source_fd (FICLONE): a file of its own that costs
// no disk until one of the two is written. False, with errno (EOPNOTSUPP,
// EXDEV, EINVAL or ENOTTY where the file system cannot clone) and nothing
// left, otherwise.
bool clone_whole_temporary(TreeTemporary* temporary, int directory_fd, mode_t mode, int source_fd);

// Whether a failed clone_whole_temporary says that the file system (or the
// pair of them) cannot clone at all, rather than that this one file failed.
bool cannot_clone_here(int error_number);

// Creates a temporary file in directory_fd (mode less the umask) holding
// size bytes of source_fd from its start, copied in the kernel
// (copy_file_range): for where neither a clone nor a link can be had.
// False, with nothing left, when the copy fails.
bool copy_temporary(TreeTemporary* temporary, int directory_fd, mode_t mode, int source_fd, uint64_t size);

// Removes the name it was given, if it still has one, and closes the file;
// errno is kept. Safe to call more than once.
void discard_temporary(TreeTemporary* temporary);

// Removes the temporaries of the launcher's own naming that a killed
// launcher left in directory_fd, when no launcher holds the directory
// locked (a live one naming a temporary there). Where the file system has
// no such locks, only those unchanged for STALE_TEMPORARY_SECONDS go. Other
// names are never touched.
// True when the directory was swept; false when it could not be, or
// temporaries were left because they are not old enough.
inline constexpr long STALE_TEMPORARY_SECONDS = 900;
bool sweep_stale_temporaries(int directory_fd);

// --- The mark of a tree being written ---

// A stale temporary can only be left by a start killed while it wrote, so
// a start that writes marks the tree (WRITING_MARK_NAME) before its first
// temporary can have a name and removes the mark when its pass is
// complete; every other start sweeps only a tree that carries the mark. Two
// writers can meet (one gives up waiting on a stalled holder of the
// unpacking lock and writes without it), so:
// - every writer holds the mark with a shared lock while it writes; one
//   that found the mark there already (left by a killed start, or held by
//   another writer) records that in the file (its size);
// - the mark is removed only under its exclusive lock, taken without
//   waiting, so never while another writer holds it: the last one clears
//   it. A writer that made the mark and finds it unrecorded knows no other
//   writer came meanwhile and removes it at once; otherwise it sweeps the
//   tree first, under that lock, and removes the mark only when the sweep
//   was complete;
// - a start that finds the tree complete and the mark there takes the same
//   exclusive lock, sweeps and clears it; while a writer holds it, that
//   writer's end does.
// A mark removed by one start while another was about to take it is seen
// by the latter (its file no longer linked), which makes a new one. Where
// the mark cannot be had or locked (an object of another kind in its
// place, a file system without locks), every start sweeps, as if it were
// there.
struct WritingMark {
  int fd = -1;
  // A sweep is owed before the mark may go, or the mark cannot be trusted.
  bool owed = false;
};

// Sweeps the tree below target_fd (every directory a temporary can be in);
// true when each was swept completely.
using TreeSweep = bool (*)(int target_fd, const void* context);

// Takes the mark in target_fd (creating it), shared; mark->owed says
// whether it was found there (the tree may hold stale temporaries). A stop
// signal ends the start while the mark is held exclusively by another.
void writing_mark_hold(WritingMark* mark, int target_fd);

// At the end of a complete pass: removes the held mark unless another
// writer holds it too; sweep (nullptr: none available, the mark then stays
// for a later start) runs first when the mark is owed a sweep. Releases
// the mark either way.
void writing_mark_release(WritingMark* mark, int target_fd, TreeSweep sweep, const void* context);

// For a start that writes nothing: when target_fd carries the mark and no
// writer holds it, sweeps and removes it. One failed openat when there is
// none.
void writing_mark_settle(int target_fd, TreeSweep sweep, const void* context);

#endif  // VORLAN_SRC_TREE_TREE_H_
