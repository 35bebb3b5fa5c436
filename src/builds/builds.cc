#include "builds/builds.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pathspec/pathspec.h"
#include "tree/tree.h"

namespace {

// Entries of one directory as the kernel hands them out, a buffer at a time.
// The scan of the parent and the removal below it each have their own.
constexpr size_t DIRECTORY_BUFFER_SIZE = 32768;
alignas(8) unsigned char sibling_buffer[DIRECTORY_BUFFER_SIZE];
alignas(8) unsigned char removal_buffer[DIRECTORY_BUFFER_SIZE];

// Deeper trees than this are left alone, as a removal that failed.
constexpr int REMOVAL_DEPTH_LIMIT = 256;
// Every pass over a directory removes, descends or climbs; a tree that keeps
// growing under the removal is given up after this many.
constexpr long REMOVAL_PASS_LIMIT = 1L << 20;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

long read_entries(int fd, unsigned char* buffer) {
  return syscall(SYS_getdents64, fd, buffer, DIRECTORY_BUFFER_SIZE);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Removes name in fd unless it is a directory that still has entries; then
// *descend receives the opened directory. False when it cannot be removed.
bool remove_entry(int fd, const char* name, unsigned char type, int* descend) {
  *descend = -1;
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) return unlinkat(fd, name, 0) == 0 || errno == ENOENT;
  if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  *descend = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return *descend >= 0;
}

// Empties the directory top_fd, except its mark, without recursion: a stack
// of descriptors, each directory scanned again from its start after a level
// below it was emptied, so its now empty child goes too.
bool remove_contents(int top_fd) {
  int stack[REMOVAL_DEPTH_LIMIT];
  int depth = 0;
  stack[0] = top_fd;
  bool ok = true;
  for (long pass = 0; ok && pass < REMOVAL_PASS_LIMIT; ++pass) {
    int fd = stack[depth];
    if (lseek(fd, 0, SEEK_SET) != 0) {
      ok = false;
      break;
    }
    int descend = -1;
    long got = 0;
    while (ok && descend < 0 && (got = read_entries(fd, removal_buffer)) > 0) {
      for (long at = 0; at < got;) {
        auto* entry = reinterpret_cast<LinuxDirent64*>(removal_buffer + at);
        at += entry->d_reclen;
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        if (depth == 0 && strcmp(entry->d_name, BUILD_MARK_NAME) == 0) continue;
        if (!remove_entry(fd, entry->d_name, entry->d_type, &descend)) {
          ok = false;
          break;
        }
        if (descend >= 0) break;
      }
    }
    if (!ok) break;
    if (descend >= 0) {
      if (depth + 1 >= REMOVAL_DEPTH_LIMIT) {
        close(descend);
        ok = false;
        break;
      }
      stack[++depth] = descend;
      continue;
    }
    if (got < 0) {
      ok = false;
      break;
    }
    if (depth == 0) return true;
    close(stack[depth--]);
  }
  while (depth > 0) close(stack[depth--]);
  return false;
}

// An older build found beside the target, its mark held exclusively.
struct OldBuild {
  char name[256];
  int directory_fd;
  int mark_fd;
  struct timespec used;  // the mark's modification time
};

OldBuild kept[KEEP_BUILDS_MAX];

void let_go(OldBuild* build) {
  close(build->mark_fd);
  close(build->directory_fd);
}

// Removes the build's contents, then its mark, then the directory itself;
// stops silently at the first failure. A launcher of that build waiting for
// the mark finds it unlinked once the lock is released, and starts afresh.
void remove_build(int parent_fd, OldBuild* build) {
  if (remove_contents(build->directory_fd) && unlinkat(build->directory_fd, BUILD_MARK_NAME, 0) == 0) {
    struct stat named, opened;
    if (fstatat(parent_fd, build->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(build->directory_fd, &opened) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(parent_fd, build->name, AT_REMOVEDIR);
    }
  }
  let_go(build);
}

// Opens name in parent_fd as an older build of application_name: a
// directory of the user, not the target, with the user's regular mark
// holding exactly the name, locked exclusively without waiting.
bool open_old_build(int parent_fd, const char* name, const struct stat& target, const char* application_name,
                    OldBuild* build) {
  size_t name_length = strlen(name);
  if (name_length >= sizeof build->name) return false;
  uid_t user = getuid();
  int directory_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) return false;
  struct stat status;
  if (fstat(directory_fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != user ||
      (status.st_dev == target.st_dev && status.st_ino == target.st_ino)) {
    close(directory_fd);
    return false;
  }
  int mark_fd = openat(directory_fd, BUILD_MARK_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  char content[APPLICATION_NAME_CAPACITY];
  size_t expected = strlen(application_name);
  bool ours = mark_fd >= 0 && fstat(mark_fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == user &&
              pread(mark_fd, content, sizeof content, 0) == static_cast<ssize_t>(expected) &&
              memcmp(content, application_name, expected) == 0 && flock(mark_fd, LOCK_EX | LOCK_NB) == 0 &&
              fstat(mark_fd, &status) == 0 && status.st_nlink > 0;
  if (!ours) {
    if (mark_fd >= 0) close(mark_fd);
    close(directory_fd);
    return false;
  }
  memcpy(build->name, name, name_length + 1);
  build->directory_fd = directory_fd;
  build->mark_fd = mark_fd;
  build->used = status.st_mtim;
  return true;
}

bool used_later(const OldBuild& a, const OldBuild& b) {
  if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec > b.used.tv_sec;
  if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec > b.used.tv_nsec;
  return strcmp(a.name, b.name) > 0;
}

// Why candidate (expanded from spec) cannot be used, written to standard
// error when say; false when it can be.
bool unusable(const char* spec, bool expanded, const char* candidate, bool say) {
  if (!expanded) {
    if (say) fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", spec);
    return true;
  }
  TargetProbe probe;
  probe_target_directory(candidate, &probe);
  if (probe.refusal != nullptr) {
    if (say) fprintf(stderr, "Error, refusing to unpack into '%s': '%s' %s.\n", candidate, probe.component,
                     probe.refusal);
    return true;
  }
  if (probe.fd < 0) {
    if (say) fprintf(stderr, "Error, can't unpack into '%s': %s.\n", candidate, strerror(errno));
    return true;
  }
  const char* reason = nullptr;
  int error_number = 0;
  struct statvfs mount;
  bool mount_known = fstatvfs(probe.fd, &mount) == 0;
  if (mount_known && (mount.f_flag & ST_RDONLY)) {
    reason = "it is on a read-only file system";
  } else if (mount_known && (mount.f_flag & ST_NOEXEC)) {
    reason = "its file system does not allow running programs (noexec)";
  } else if (!probe.exists && faccessat(probe.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    reason = "its directories cannot be made";
    error_number = errno;
  }
  close(probe.fd);
  if (reason == nullptr) return false;
  if (say && error_number != 0) {
    fprintf(stderr, "Error, can't unpack into '%s': %s (%s).\n", candidate, reason, strerror(error_number));
  } else if (say) {
    fprintf(stderr, "Error, can't unpack into '%s': %s.\n", candidate, reason);
  }
  return true;
}

}  // namespace

void choose_target_directory(const char* specs, char* target_directory) {
  bool single = specs[strlen(specs) + 1] == '\0';
  if (single) {
    if (!expand_spec(target_directory, specs, PATH_BUFFER_SIZE)) {
      fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", specs);
      abort();
    }
    return;
  }
  // The first pass stays silent; only when no candidate is usable does a
  // second one say why for each.
  for (int pass = 0; pass < 2; ++pass) {
    bool say = pass == 1;
    for (const char* spec = specs; *spec != '\0'; spec += strlen(spec) + 1) {
      bool expanded = expand_spec(target_directory, spec, PATH_BUFFER_SIZE);
      if (!unusable(spec, expanded, target_directory, say)) {
        if (!say) return;
      }
    }
  }
  launcher_exit(2);
}

bool wait_for_lock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    stop_point();
    // Polled, not blocked: a stop signal that lands just before a blocking
    // flock would not interrupt it, and the start would wait on.
    struct timespec pause = {0, LOCK_POLL_INTERVAL_NS};
    nanosleep(&pause, nullptr);
  }
}

BuildLockResult build_lock_take(BuildLock* lock, int target_fd, const char* application_name) {
  if (lock->fd >= 0) return BuildLockResult::kHeld;
  lock->fresh = false;
  int fd = openat(target_fd, BUILD_MARK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = openat(target_fd, BUILD_MARK_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Read-only media still lock: flock needs no write access.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
      fd = openat(target_fd, BUILD_MARK_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
  } else if (fd >= 0) {
    lock->fresh = true;
  }
  if (fd < 0) return BuildLockResult::kHeld;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close_keeping_errno(fd);
    lock->fresh = false;
    return BuildLockResult::kHeld;
  }
  // Only a removal holds the mark exclusively, and only for as long as it
  // takes; a file system without locks is used unprotected.
  wait_for_lock(fd, LOCK_SH);
  if (fstat(fd, &status) != 0 || status.st_nlink == 0) {
    close_keeping_errno(fd);
    lock->fresh = false;
    return BuildLockResult::kRemoved;
  }
  size_t length = strlen(application_name);
  if (status.st_size == 0 && length > 0) {
    ssize_t ignored = pwrite(fd, application_name, length, 0);
    (void)ignored;
  }
  futimens(fd, nullptr);
  lock->directory_fd = fcntl(target_fd, F_DUPFD_CLOEXEC, 0);
  if (lock->directory_fd < 0) {
    close(fd);
    lock->fresh = false;
    return BuildLockResult::kHeld;
  }
  lock->fd = fd;
  return BuildLockResult::kHeld;
}

void build_lock_hold(BuildLock* lock, const char* target_directory, const char* application_name) {
  if (lock->fd >= 0) return;
  int target_fd = open_target_directory(target_directory, false);
  if (target_fd < 0) return;
  // Removed while this start waited: nothing is held, and the unpacking
  // makes the directory afresh.
  build_lock_take(lock, target_fd, application_name);
  close(target_fd);
}

void build_lock_release(BuildLock* lock) {
  if (lock->fd >= 0) close(lock->fd);
  if (lock->directory_fd >= 0) close(lock->directory_fd);
  lock->fd = -1;
  lock->directory_fd = -1;
  lock->fresh = false;
}

void prune_old_builds(int target_fd, const char* application_name, uint32_t keep) {
  if (keep == KEEP_BUILDS_ALL || application_name[0] == '\0' || keep > KEEP_BUILDS_MAX) return;
  struct stat target;
  if (fstat(target_fd, &target) != 0) return;
  int parent_fd = openat(target_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  // The keep most recently used so far; whatever falls out is removed at
  // once, so only keep locks are ever held together.
  uint32_t count = 0;
  long got = 0;
  while ((got = read_entries(parent_fd, sibling_buffer)) > 0) {
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(sibling_buffer + at);
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      OldBuild found;
      if (!open_old_build(parent_fd, entry->d_name, target, application_name, &found)) continue;
      if (count < keep) {
        kept[count++] = found;
        continue;
      }
      // Between whole builds: none is left half removed by a stop signal.
      stop_point();
      if (keep == 0) {
        remove_build(parent_fd, &found);
        continue;
      }
      uint32_t oldest = 0;
      for (uint32_t i = 1; i < count; ++i)
        if (used_later(kept[oldest], kept[i])) oldest = i;
      if (used_later(found, kept[oldest])) {
        remove_build(parent_fd, &kept[oldest]);
        kept[oldest] = found;
      } else {
        remove_build(parent_fd, &found);
      }
    }
  }
  for (uint32_t i = 0; i < count; ++i) let_go(&kept[i]);
  close(parent_fd);
}
