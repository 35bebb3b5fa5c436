// The builds of one application side by side: the lock a running launcher
// holds on its target directory with the mark that names the application,
// and the removal of that application's older builds beside it that no
// launcher uses any more. Everything is reached through descriptors, and
// nothing is ever removed from a directory without the application's mark.
#ifndef VORLAN_SRC_BUILDS_BUILDS_H_
#define VORLAN_SRC_BUILDS_BUILDS_H_

#include <stdint.h>

#include "base/base.h"

// --- The lock and the mark ---

inline constexpr long LOCK_POLL_INTERVAL_NS = 10000000;

// Takes flock operation (LOCK_SH or LOCK_EX) on fd, waiting as long as it
// takes; a stop signal ends the start meanwhile (stop_point). False, with
// errno, when the file cannot be locked at all (a file system without
// locks).
bool wait_for_lock(int fd, int operation);

// The mark file of a target directory, held with a shared lock (flock) for
// as long as the launcher lives; its descriptor is close-on-exec, so the
// application never inherits it and cannot keep it after the launcher ends.
struct BuildLock {
  int fd = -1;  // -1: none held (a directory where no file can be made)
  // The target directory the mark is in, for prune_old_builds; -1 with fd.
  int directory_fd = -1;
  // This start made the mark: the build's first start in this directory.
  bool fresh = false;
};

enum class BuildLockResult {
  kHeld,  // lock->fd holds the lock (or -1 where no mark can be had)
  // The directory was being removed as an old build while this start waited
  // for its lock; the caller opens the target again (with create) and retries.
  kRemoved,
};

// Opens or creates the mark in target_fd and takes it shared, waiting only
// while another launcher is removing the directory. A fresh mark gets
// application_name (an empty name writes nothing); the mark's modification
// time is set to now, which is what "most recently used" means to
// prune_old_builds. A mark that cannot be made or opened (a read-only file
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
  // when the launcher exits, however it ends but killed.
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
// for this start, held in lock and removed at exit, after the ones earlier
// starts could not remove are removed; one line on standard error says so. When not even
// that can be made, one line per candidate says why and the process ends
// with status 2.
TargetChoice choose_target_directory(const char* specs, char* target_directory, TreeComplete tree_complete,
                                     char* program_path, BuildLock* lock, const char* application_name);


// Removes the older builds of application_name beside target_fd: the other
// entries of its parent directory that are directories (not links) of the
// real user, hold a regular mark file of the user whose content is exactly
// application_name, and whose lock can be taken exclusively without waiting
// (no launcher of theirs is running). Of those, the keep most recently used
// stay. Contents are removed through descriptors, never following a link;
// the mark goes last, so a removal that fails half way leaves a marked
// directory behind that a later start repairs or removes. Every failure is
// silent. keep == KEEP_BUILDS_ALL or an empty name: nothing happens.
void prune_old_builds(int target_fd, const char* application_name, uint32_t keep);

#endif  // VORLAN_SRC_BUILDS_BUILDS_H_
