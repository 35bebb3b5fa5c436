// The builds of one application side by side: the lock a running launcher
// holds on its target directory with the mark that names the application,
// and the removal of that application's older builds beside it that no
// launcher uses any more. Everything is reached through descriptors, and
// nothing is ever removed from a directory without the application's mark.
#ifndef VORLAN_SRC_BUILDS_BUILDS_H_
#define VORLAN_SRC_BUILDS_BUILDS_H_

#include <stdint.h>

#include "base/base.h"

// --- Which target ---

// Expands the target specs (TARGET_DIRECTORY_SPECS' layout: NUL-terminated
// texts ended by an empty one) in order and leaves the first usable one in
// target_directory (PATH_BUFFER_SIZE bytes), before anything is written.
// A single spec is used as it comes, with the messages of old: a failed
// expansion writes "Error, couldn't runtime expand spec '%s'.\n" and
// aborts, and the unpacking reports everything else. Of several, a
// candidate is passed over when it cannot be expanded, when the ownership
// check refuses its path, when it or the deepest directory on its way that
// exists lies on a read-only file system or one mounted noexec (from where
// the application could never run), or when its missing directories could
// not be made there. When none is usable, one line per candidate says why
// on standard error, and the process ends with status 2.
void choose_target_directory(const char* specs, char* target_directory);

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
