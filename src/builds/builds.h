// The builds of one application side by side: the lock a running launcher
// holds on its target directory with the mark that names the application,
// and the removal of that application's older builds beside it that
// nothing uses any more. Everything is reached through descriptors, and
// nothing is ever removed from a directory without the application's mark.
#ifndef VORLAN_SRC_BUILDS_BUILDS_H_
#define VORLAN_SRC_BUILDS_BUILDS_H_

#include <stdint.h>
#include <time.h>

#include "base/base.h"

// --- The lock and the mark ---

// The mark file of a target directory, held with a shared lock (flock) for
// as long as the launcher lives; its descriptor is close-on-exec (the
// application inherits a read-only one of its own,
// build_lock_for_application).
struct BuildLock {
  int fd = -1;  // -1: none held (a directory where no file can be made)
  // The target directory the mark is in, for prune_old_builds; -1 with fd.
  int directory_fd = -1;
  // This start made the mark, or found it never started: the build's first
  // start in this directory.
  bool fresh = false;
};

enum class BuildLockResult {
  kHeld,  // lock->fd holds the lock (or -1 where no mark can be had)
  // The directory was being removed as an old build while this start waited
  // for its lock; the caller opens the target again (with create) and retries.
  kRemoved,
};

// A mark's time before this (1990) means the build was never started: a
// mark is made with the time 0 (which a file system that keeps no times so
// early stores as its earliest), and gets a time of its own only once an
// application runs from the build (build_lock_note_start). A tree whose
// first start was cut short thus carries the mark from its first write on,
// and is the least recently started of the application's builds.
inline constexpr time_t BUILD_STARTED_SINCE = 631152000;

// Opens or creates the mark in target_fd and takes it shared, waiting only
// while another launcher is removing the directory. A fresh mark gets
// application_name (an empty name writes nothing) and the time 0. A start
// that finds a mark never started is a first start as well (lock->fresh). A mark that cannot be made or opened (a read-only file
// system) leaves lock->fd at -1: the start goes on, unprotected and
// unmarked. Does nothing when lock already holds a mark.
BuildLockResult build_lock_take(BuildLock* lock, int target_fd, const char* application_name);

// build_lock_take on target_directory, opened as open_target_directory does
// without making anything: when it does not exist (yet), nothing is held,
// and a later call, once the unpacking has made it, takes the lock and
// makes the mark. Does nothing when lock already holds a mark.
void build_lock_hold(BuildLock* lock, const char* target_directory, const char* application_name);

// Releases the lock; for tests and harnesses that start more than once.
void build_lock_release(BuildLock* lock);

// Sets the held mark's modification time to now, once the start is about
// to run the application from the build: what "most recently used" means
// to prune_old_builds. A start that ends before (a target passed over for
// want of room) leaves it as it was.
void build_lock_note_start(const BuildLock* lock);

// A second descriptor of the held mark, read-only and locked shared as
// well, for the application to inherit: while any process that has it (the
// application, whatever it leaves running, even after the launcher has
// gone) lives, no start takes the build for an unused one. Close-on-exec
// here; the launcher clears that in its child only. -1 when no mark is held
// or no second descriptor can be had.
int build_lock_for_application(const BuildLock* lock);

// --- One unpacking per target ---

// A start that has to write its tree takes the target's UNPACK_LOCK_NAME
// exclusively; others that find the tree incomplete meanwhile wait for it,
// then check the tree again, which the holder has usually completed. The
// holder marks its work on the file as it goes, in every phase and on every
// thread (mark_work); a waiter that sees the file neither change nor get
// another modification time for UNPACK_STALL_SECONDS (a holder stopped, or
// hung) goes on without the lock, as every start did before there was one.
// A holder's death releases the lock at once; a stop signal ends the wait.
inline constexpr long UNPACK_STALL_SECONDS = 10;

struct UnpackLock {
  int fd = -1;  // held while not -1
};

enum class UnpackLockResult {
  kHeld,          // taken at once: nobody else was unpacking
  kHeldAfterWait,  // taken once another start let go of it: check again
  kNotHeld,       // none to be had (no file, no locks) or given up on a stalled holder
};

// Takes the lock in target_fd (the target directory, which must exist),
// making the file when missing.
UnpackLockResult unpack_lock_take(UnpackLock* lock, int target_fd);

void unpack_lock_release(UnpackLock* lock);

// --- Which target ---

// Whether the tree at target_directory is complete already, as a start
// would check it; program_path (PATH_BUFFER_SIZE bytes) then names the
// program to run.
using TreeComplete = bool (*)(const char* target_directory, char* program_path);

enum class TargetChoice {
  kWritable,  // a candidate to unpack into (or the single spec, unchecked)
  // A candidate on a read-only file system whose tree is complete, which
  // program_path names: the start writes nothing there and needs no lock.
  kComplete,
  // A directory made for this start alone, its lock held; it is removed
  // when the launcher exits, however it ends but killed, unless something
  // the application left running still uses it.
  kPrivate,
};

// Expands the target specs (TARGET_DIRECTORY_SPECS' layout: NUL-terminated
// texts ended by an empty one) in order and leaves the first usable one in
// target_directory (PATH_BUFFER_SIZE bytes), before anything is written.
// A single spec is used as it comes, with the messages of old: a failed
// expansion writes "Error, couldn't runtime expand spec '%s'.\n" and
// aborts, and the unpacking reports everything else. Of several, a
// candidate is passed over when it cannot be expanded, when the ownership
// check (the walk of open_target_directory, making nothing) refuses its
// path, when it or the deepest directory on its way that exists lies on a
// file system mounted noexec (from where the application could never run)
// or read-only (unless its tree is complete: tree_complete), or when its
// missing directories could not be made there. When none is usable, not
// even the default {TEMP} one (whose name another user may have taken
// first), a private directory {TEMP}/NAME-UID.XXXXXXXX (mode 0700) is made
// for this start, held in lock and removed at exit unless still in use (by
// the rules of prune_old_builds but the age), after the ones earlier
// starts left are removed that nothing uses; one line on standard error
// says so. When not even
// that can be made, one line per candidate says why and the process ends
// with status 2.
// space, when given, passes over a candidate without the room to unpack
// into as well: one that does not exist yet when the file system it would
// be made on has fewer bytes free than space->bytes_needed(-1, 4096) says it needs
// (asked only then), and one the start found short of space once it had
// looked inside (space->short_of_space); space->chosen receives the
// position of the candidate chosen in the list (0 for a single spec, -1
// for a private directory) and, in passed_over, one line ("Note, unpacking
// into ...") for each of the first candidates passed over on the way there
// and why, for a first start to tell on a terminal.
inline constexpr int TARGET_SPACE_LOOKS = 64;
struct TargetSpace {
  // What a full pass writes below target_fd (-1: a target that does not
  // exist yet), in blocks of block_size; nullptr when there is no telling.
  uint64_t (*bytes_needed)(int target_fd, uint64_t block_size) = nullptr;
  // Bit i: the i-th candidate (i below TARGET_SPACE_LOOKS) needed need[i]
  // bytes and had available[i] free.
  uint64_t short_of_space = 0;
  uint64_t need[TARGET_SPACE_LOOKS] = {};
  uint64_t available[TARGET_SPACE_LOOKS] = {};
  int chosen = 0;
  char passed_over[4 * (3 * PATH_BUFFER_SIZE)] = {};
};
TargetChoice choose_target_directory(const char* specs, char* target_directory, TreeComplete tree_complete,
                                     char* program_path, BuildLock* lock, const char* application_name,
                                     TargetSpace* space = nullptr);

// Holds the mark of the target that choice (choose_target_directory's,
// made with the same arguments) names, as build_lock_hold does, and tells
// whether the start has a full pass to make there: false when the tree is
// complete, program_path then naming the program. Nothing is written where
// it would not fit: of several specs, a target whose file system lacks the
// room for what a full pass writes there (space->bytes_needed) is passed over as
// one on read-only media would be, and the choice is made again. With a
// single spec, or where even the private directory lacks the room, the
// start ends with status 2 and one line per target saying why it was not
// used, the last "Error, can't unpack into '<target>': it needs N MiB
// free, its file system has M MiB.".
bool hold_target_directory(TargetChoice choice, const char* specs, char* target_directory,
                           TreeComplete tree_complete, char* program_path, BuildLock* lock,
                           const char* application_name, TargetSpace* space);

// An old build started less than this long ago is never removed: a
// process of it may run where no look finds it (another pid namespace
// sharing the directory, another user).
inline constexpr long BUILD_MIN_AGE_SECONDS = 900;

// Removes the older builds of application_name beside target_fd: the other
// entries of its parent directory that are directories (not links) of the
// real user and hold a regular mark file of the user whose content is
// exactly application_name. Of those, the keep most recently used stay,
// chosen by their marks' times without taking their locks, so that a start
// of a kept build never waits on a prune. Each of the rest is locked
// exclusively without waiting only as it is removed, and stays when that
// fails (a launcher of it runs, or a process that inherited the lock from
// one), when its mark was touched since it was chosen, when it was last
// started less than BUILD_MIN_AGE_SECONDS ago, or when a process this one
// can see has its program, working or root directory, an open file or a
// mapping in it. Contents are removed through descriptors, never following a link;
// the mark goes last, so a removal that fails half way leaves a marked
// directory behind that a later start repairs or removes. Every failure is
// silent. keep == KEEP_BUILDS_ALL or an empty name: nothing happens.
void prune_old_builds(int target_fd, const char* application_name, uint32_t keep);

// --- The builds of one user, seen from outside (vorlan-pack list, clean) ---

enum class BuildState {
  kNone,    // no build of the application: missing, not a directory of
            // the user's, a link, or without the application's mark
  kUnused,  // a build of it that nothing uses
  kInUse,   // a build of it whose lock is held, or that a visible process uses
};

// What name in parent_fd is to application_name, by the rules
// prune_old_builds goes by (but the age); *last_start receives the time of
// its mark, when it is a build. Takes the mark's lock for a moment.
BuildState build_state(int parent_fd, const char* name, const char* application_name, struct timespec* last_start);

enum class BuildRemoval { kNotABuild, kInUse, kRemoved, kFailed };

// Removes name in parent_fd when it is an unused build of
// application_name, as prune_old_builds removes one, whenever it was last
// started: through descriptors, never following a link, the mark last.
// kFailed: the removal stopped half way (a permission, a busy mount),
// leaving a marked directory.
BuildRemoval remove_unused_build(int parent_fd, const char* name, const char* application_name);

// --- An older build to take unchanged files from ---

// The older build a build's first start takes files from instead of
// writing them: found by the rules of prune_old_builds (a directory of the
// real user beside target_fd, not a link, holding the user's regular mark
// with exactly application_name), the most recently started of them, its
// mark held with a shared lock taken without waiting (so no removal, which
// needs it exclusively, can start meanwhile; one under way keeps it from
// being chosen). Both descriptors close-on-exec.
struct DonorBuild {
  int directory_fd = -1;
  int mark_fd = -1;
};

// False, with nothing held, when there is none.
bool find_donor_build(int target_fd, const char* application_name, DonorBuild* donor);
void release_donor_build(DonorBuild* donor);

#endif  // VORLAN_SRC_BUILDS_BUILDS_H_
