#include "tree/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// --- Who may own what lies on the way ---

// Reads a small text file of /proc into buffer; false when it cannot.
bool read_small_file(const char* path, char* buffer, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buffer, capacity - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  return true;
}

// The uid that stands for every user a non-initial user namespace does not
// map; -1 in the initial namespace or when /proc cannot tell, where no uid
// is taken for root but root.
uid_t namespace_overflow_uid() {
  char text[256];
  if (!read_small_file("/proc/self/uid_map", text, sizeof text)) return static_cast<uid_t>(-1);
  unsigned long inside = 1, outside = 1, count = 0;
  int consumed = 0;
  if (sscanf(text, "%lu %lu %lu %n", &inside, &outside, &count, &consumed) == 3 && inside == 0 &&
      outside == 0 && count == 4294967295ul && text[consumed] == '\0') {
    return static_cast<uid_t>(-1);
  }
  if (!read_small_file("/proc/sys/kernel/overflowuid", text, sizeof text)) return static_cast<uid_t>(-1);
  return static_cast<uid_t>(strtoul(text, nullptr, 10));
}

// Root and the user may own what lies on the way. Inside a user namespace
// other than the initial one, everything the namespace does not map shows
// the overflow uid: root's system directories, but every other user's too.
// So the overflow uid stands for root only where no other user could have
// made the thing: never for a link (anyone may make one wherever they may
// write) and never for the level right below a sticky directory (anyone
// may create there; that level must be the user's own).
bool trusted_owner(uid_t owner, uid_t user, bool overflow_stands_for_root) {
  if (owner == user || owner == 0) return true;
  if (!overflow_stands_for_root) return false;
  // Rare, so looked up only when needed.
  uid_t overflow = namespace_overflow_uid();
  return overflow != static_cast<uid_t>(-1) && owner == overflow;
}

// Why a directory on the way cannot be trusted, or nullptr. Others may
// create in a sticky directory but not rename or remove what is not
// theirs, so it is safe as long as the next level is trusted, which the
// walk checks next with below_sticky set.
const char* distrust_on_the_way(const struct stat& status, uid_t user, bool below_sticky) {
  if (!trusted_owner(status.st_uid, user, !below_sticky)) return "is owned by another user";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX)) {
    return "is writable by group or others";
  }
  return nullptr;
}

// The target itself is written into: the user's alone.
const char* distrust_as_target(const struct stat& status, uid_t user) {
  if (status.st_uid != user) return "is owned by another user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return nullptr;
}

[[noreturn]] void refuse(const char* target_directory, const char* component, const char* reason) {
  fprintf(stderr, "Error, refusing to unpack into '%s': '%s' %s.\n", target_directory, component, reason);
  launcher_exit(2);
}

// Step results besides a descriptor.
constexpr int STEP_FAILED = -1;
constexpr int STEP_SPLICED = -2;
constexpr int STEP_REFUSED = -3;
// A level that does not exist, and the walk makes nothing.
constexpr int STEP_MISSING = -4;

// --- The walk from the root ---

// Symbolic links followed on one walk before it gives up, as the kernel
// does (ELOOP).
constexpr int MAX_LINKS_FOLLOWED = 40;
// Attempts at one component whose kind changes under the walk.
constexpr int MAX_COMPONENT_ATTEMPTS = 8;

// What is left to resolve, and the directories passed so far as a path (for
// messages). A link's text is spliced in front of what is left.
struct Walk {
  // Set, with component, when the walk found a component it must refuse;
  // the walk closes its descriptors before it reports.
  const char* refusal;
  // The directory the walk stands in is sticky: anyone may have made the
  // next level, which must then be the user's own (or root's).
  bool in_sticky;
  char pending[2 * PATH_BUFFER_SIZE];
  size_t at;
  char walked[PATH_BUFFER_SIZE];
  char component[PATH_BUFFER_SIZE];
};

// walk->walked, "/" and name into walk->component.
bool name_component(Walk* walk, const char* name) {
  copy_string_bounded(walk->component, walk->walked, sizeof walk->component);
  return append_string_bounded(walk->component, "/", sizeof walk->component) &&
         append_string_bounded(walk->component, name, sizeof walk->component);
}

// Replaces the component that ends at end by the link's text.
bool splice_link(Walk* walk, const char* link_text, size_t end) {
  static char rest[2 * PATH_BUFFER_SIZE];
  copy_string_bounded(rest, walk->pending + end, sizeof rest);
  size_t link_length = strlen(link_text);
  size_t rest_length = strlen(rest);
  if (link_length + 1 + rest_length + 1 > sizeof walk->pending) return false;
  memcpy(walk->pending, link_text, link_length);
  walk->pending[link_length] = '/';
  memcpy(walk->pending + link_length + 1, rest, rest_length + 1);
  walk->at = 0;
  return true;
}

// Keeps fd when the directory may be on the way; else closes it and notes
// why (STEP_REFUSED).
int keep_on_the_way(Walk* walk, int fd, const char* component, uid_t user, bool below_sticky) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return STEP_FAILED;
  }
  walk->refusal = distrust_on_the_way(status, user, below_sticky);
  if (walk->refusal == nullptr) {
    walk->in_sticky = (status.st_mode & S_ISVTX) != 0;
    return fd;
  }
  copy_string_bounded(walk->component, component, sizeof walk->component);
  close(fd);
  return STEP_REFUSED;
}

int open_root(Walk* walk, uid_t user) {
  walk->walked[0] = '\0';
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? STEP_FAILED : keep_on_the_way(walk, fd, "/", user, false);
}

// Whether the parent of the directory fd is sticky; true when that cannot
// be told, which asks the most of fd's owner.
bool parent_is_sticky(int fd) {
  int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return true;
  struct stat above, self;
  bool sticky = fstat(parent, &above) != 0 || fstat(fd, &self) != 0 ||
                ((above.st_mode & S_ISVTX) && !(above.st_dev == self.st_dev && above.st_ino == self.st_ino));
  close(parent);
  return sticky;
}

// Steps from the directory fd into its parent.
int step_up(Walk* walk, int fd, uid_t user) {
  int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return STEP_FAILED;
  char* slash = strrchr(walk->walked, '/');
  if (slash != nullptr) *slash = '\0';
  return keep_on_the_way(walk, parent, walk->walked[0] != '\0' ? walk->walked : "/", user, parent_is_sticky(parent));
}

// One component below fd: a directory to enter (returned), a link spliced
// into what is left (STEP_SPLICED), a component to refuse (STEP_REFUSED), a
// missing one that is not to be made (STEP_MISSING) or a failure
// (STEP_FAILED).
int step_down(Walk* walk, int fd, const char* name, size_t end, bool create, uid_t user, int* links) {
  bool below_sticky = walk->in_sticky;
  for (int attempt = 0; attempt < MAX_COMPONENT_ATTEMPTS; ++attempt) {
    struct stat status;
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return STEP_FAILED;
      if (!create) return STEP_MISSING;
      if (mkdirat(fd, name, 0700) != 0 && errno != EEXIST) return STEP_FAILED;
      continue;
    }
    if (!name_component(walk, name)) return STEP_FAILED;
    if (S_ISLNK(status.st_mode)) {
      if (!trusted_owner(status.st_uid, user, false)) {
        walk->refusal = "is a symbolic link owned by another user";
        return STEP_REFUSED;
      }
      static char link_text[PATH_BUFFER_SIZE];
      ssize_t length = readlinkat(fd, name, link_text, sizeof link_text - 1);
      if (length <= 0 || ++*links > MAX_LINKS_FOLLOWED) return STEP_FAILED;
      link_text[length] = '\0';
      return splice_link(walk, link_text, end) ? STEP_SPLICED : STEP_FAILED;
    }
    if (!S_ISDIR(status.st_mode)) return STEP_FAILED;
    // What is checked is what was opened, so a swap between the look and
    // the open cannot slip another directory in.
    int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      return STEP_FAILED;
    }
    next = keep_on_the_way(walk, next, walk->component, user, below_sticky);
    if (next >= 0) copy_string_bounded(walk->walked, walk->component, sizeof walk->walked);
    return next;
  }
  return STEP_FAILED;
}

// How a walk treats its path.
enum class WalkMode {
  kOpen,    // a missing level fails the walk
  kCreate,  // missing levels are made (0700) as the walk reaches them
  kProbe,   // a missing level ends the walk at the deepest level that exists
};

// Walks from "/" to directory (relative: from the working directory) one
// component at a time. The last level is judged as the target (the user's
// alone) when as_target, else as one more level on the way. Returns an
// O_PATH descriptor of the directory reached, *reached_end telling whether
// it is directory itself (kProbe may stop short of it); STEP_REFUSED with
// walk->refusal and walk->component set; or STEP_FAILED.
int walk_from_root(Walk* walk, const char* directory, WalkMode mode, bool as_target, bool* reached_end) {
  uid_t user = getuid();
  *reached_end = false;
  walk->refusal = nullptr;
  walk->in_sticky = false;
  walk->at = 0;
  walk->pending[0] = '\0';
  if (directory[0] != '/' && directory[0] != '\0') {
    if (getcwd(walk->pending, PATH_BUFFER_SIZE) == nullptr) return STEP_FAILED;
    append_string_bounded(walk->pending, "/", sizeof walk->pending);
  }
  if (!append_string_bounded(walk->pending, directory, sizeof walk->pending)) return STEP_FAILED;
  int fd = open_root(walk, user);
  int links = 0;
  while (fd >= 0) {
    while (walk->pending[walk->at] == '/') ++walk->at;
    if (walk->pending[walk->at] == '\0') break;
    size_t end = walk->at + strcspn(walk->pending + walk->at, "/");
    static char name[PATH_BUFFER_SIZE];
    if (end - walk->at >= sizeof name) {
      close(fd);
      return STEP_FAILED;
    }
    memcpy(name, walk->pending + walk->at, end - walk->at);
    name[end - walk->at] = '\0';
    if (strcmp(name, ".") == 0) {
      walk->at = end;
      continue;
    }
    int next = strcmp(name, "..") == 0
                   ? step_up(walk, fd, user)
                   : step_down(walk, fd, name, end, mode == WalkMode::kCreate, user, &links);
    if (next == STEP_MISSING) {
      if (mode == WalkMode::kProbe) return fd;
      close(fd);
      errno = ENOENT;
      return STEP_FAILED;
    }
    if (next == STEP_SPLICED) {
      // A relative link goes on from the directory holding it; an absolute
      // one starts over at the root.
      if (walk->pending[0] != '/') continue;
      next = open_root(walk, user);
    } else {
      walk->at = end;
    }
    close(fd);
    fd = next;
  }
  if (fd < 0) return fd;
  *reached_end = true;
  if (!as_target) return fd;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return STEP_FAILED;
  }
  walk->refusal = distrust_as_target(status, user);
  if (walk->refusal == nullptr) return fd;
  copy_string_bounded(walk->component, walk->walked[0] != '\0' ? walk->walked : "/", sizeof walk->component);
  close(fd);
  return STEP_REFUSED;
}

// One walk at a time: the launcher is single-threaded here, and its buffers
// are too large for the stack.
Walk shared_walk;

// A descriptor that allows reading the directory, locking it and creating
// in it; the walk's O_PATH one where the directory cannot be read.
int reopen_readable(int fd) {
  int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return fd;
  close(fd);
  return readable;
}

// --- Below the target ---

// openat2 is missing (older kernels) or filtered (some sandboxes): the walk
// one level at a time does the same, with more calls.
bool openat2_unavailable = false;

bool has_dot_dot(const char* path) {
  for (const char* at = path; (at = strstr(at, "..")) != nullptr; at += 2) {
    if ((at == path || at[-1] == '/') && (at[2] == '\0' || at[2] == '/')) return true;
  }
  return false;
}

// Directories that are only looked into are opened O_PATH, which costs
// less than a full open; those written into must allow locking and
// reading, for the sweep.
int directory_flags(bool create) { return (create ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC; }

int open_beneath(int target_fd, const char* path, bool create) {
  if (openat2_unavailable) return -1;
  OpenHow how = {};
  how.flags = static_cast<uint64_t>(directory_flags(create));
  how.resolve = RESOLVE_BENEATH_FLAG | RESOLVE_NO_SYMLINKS_FLAG | RESOLVE_NO_MAGICLINKS_FLAG;
  int fd = static_cast<int>(syscall(SYS_openat2, target_fd, path, &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL)) {
    openat2_unavailable = true;
  }
  return fd;
}

// The last level open_level opened was made by it, empty.
bool level_made = false;

// A link, or nothing, where a directory belongs: the stream needs the
// directory, and a link would lead the writes elsewhere.
bool make_directory_in_place(int parent_fd, const char* name) {
  struct stat status;
  if (fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(status.st_mode)) return S_ISDIR(status.st_mode);
    if (unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  if (mkdirat(parent_fd, name, 0700) == 0) {
    level_made = true;
    return true;
  }
  return errno == EEXIST;
}

int open_level(int parent_fd, const char* name, bool create) {
  level_made = false;
  int fd = openat(parent_fd, name, directory_flags(create) | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES) fd = openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && create && make_directory_in_place(parent_fd, name)) {
    fd = openat(parent_fd, name, directory_flags(create) | O_NOFOLLOW);
  }
  return fd;
}

// Opens path below target_fd one level at a time, never through a link.
int open_level_by_level(int target_fd, const char* path, bool create) {
  static char level[ENTRY_NAME_CAPACITY];
  level_made = false;
  int fd = target_fd;
  const char* at = path;
  for (;;) {
    while (*at == '/') ++at;
    if (*at == '\0') break;
    size_t length = strcspn(at, "/");
    memcpy(level, at, length);
    level[length] = '\0';
    at += length;
    if (strcmp(level, ".") == 0) continue;
    if (strcmp(level, "..") == 0) {
      if (fd != target_fd) close(fd);
      errno = EINVAL;
      return -1;
    }
    int next = open_level(fd, level, create);
    int saved = errno;
    if (fd != target_fd) close(fd);
    errno = saved;
    if (next < 0) return -1;
    fd = next;
  }
  return fd == target_fd ? openat(target_fd, ".", directory_flags(create)) : fd;
}

// --- Temporaries ---

// How an unnamed file gets its name: linkat with AT_EMPTY_PATH needs a
// recent kernel or CAP_DAC_READ_SEARCH, the /proc path needs /proc. Found
// once per process, on a throwaway file, before any content is written.
enum LinkMethod { LINK_UNKNOWN, LINK_EMPTY_PATH, LINK_PROC, LINK_NONE };
LinkMethod link_method = LINK_UNKNOWN;

// Random once per process, then a counter through a bijective mix: names
// that are still distinct within the process and unpredictable across
// processes, for one call to the random source rather than one per file.
void make_temporary_name(char* name) {
  static uint64_t base = 0;
  static bool have_base = false;
  static uint64_t counter = 0;
  if (!have_base && getrandom(&base, sizeof base, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof base)) {
    have_base = true;
  }
  if (!have_base) {
    // No random source yet: a base made of the moment and the process; the
    // exclusive creation below keeps a collision from doing harm.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    base = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
           static_cast<uint64_t>(getpid()) << 40;
  }
  uint64_t value = base + ++counter * 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  value ^= value >> 31;
  snprintf(name, TEMPORARY_NAME_SIZE, "%s%016llx%s", TEMPORARY_PREFIX, static_cast<unsigned long long>(value),
           TEMPORARY_SUFFIX);
}

// Holds the directory shared while a temporary has a name there. A sweeper
// holds it exclusively for a moment only, so a short wait gets it. Someone
// else holding it for longer (the application locking its own directory)
// also keeps every sweeper out, so the launcher then goes on without the
// lock rather than wait for them.
constexpr int LOCK_ATTEMPTS = 200;
constexpr long LOCK_RETRY_NANOSECONDS = 1000000;

// The directory of the writing cursor, whose shared lock, once a temporary
// there needs it, is held until the cursor leaves the directory: one lock
// per directory rather than two calls per file.
int cursor_directory = -1;
bool cursor_directory_locked = false;

bool lock_directory_shared(int directory_fd) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    if (flock(directory_fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    struct timespec pause = {0, LOCK_RETRY_NANOSECONDS};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// The lock a temporary in directory_fd is named under: true when the
// temporary holds it and must let it go; the cursor's directory holds its
// own (or, where it could not be had, gets another try).
bool lock_for_temporary(int directory_fd) {
  if (directory_fd != cursor_directory) return lock_directory_shared(directory_fd);
  if (!cursor_directory_locked) cursor_directory_locked = lock_directory_shared(directory_fd);
  return false;
}

void release_cursor_directory() {
  if (cursor_directory_locked) flock(cursor_directory, LOCK_UN);
  cursor_directory = -1;
  cursor_directory_locked = false;
}

void unlock_directory(TreeTemporary* temporary) {
  if (!temporary->locked) return;
  int saved = errno;
  flock(temporary->directory_fd, LOCK_UN);
  errno = saved;
  temporary->locked = false;
}

bool link_unnamed(LinkMethod method, int fd, int directory_fd, const char* name) {
  if (method == LINK_EMPTY_PATH) return linkat(fd, "", directory_fd, name, AT_EMPTY_PATH) == 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, directory_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

void find_link_method(int directory_fd) {
  int fd = openat(directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  TreeTemporary probe;
  probe.directory_fd = directory_fd;
  probe.locked = lock_for_temporary(directory_fd);
  make_temporary_name(probe.name);
  link_method = LINK_NONE;
  const LinkMethod methods[] = {LINK_EMPTY_PATH, LINK_PROC};
  for (LinkMethod method : methods) {
    if (link_unnamed(method, fd, directory_fd, probe.name)) {
      unlinkat(directory_fd, probe.name, 0);
      link_method = method;
      break;
    }
  }
  unlock_directory(&probe);
  close(fd);
}

// Gives an unnamed file a fresh name, under the directory's shared lock.
bool name_temporary(TreeTemporary* temporary) {
  temporary->locked = lock_for_temporary(temporary->directory_fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    make_temporary_name(temporary->name);
    if (link_unnamed(link_method, temporary->fd, temporary->directory_fd, temporary->name)) {
      temporary->named = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  unlock_directory(temporary);
  return false;
}

}  // namespace

int open_target_directory(const char* target_directory, bool create) {
  bool exists = false;
  int fd = walk_from_root(&shared_walk, target_directory, create ? WalkMode::kCreate : WalkMode::kOpen, true, &exists);
  if (fd == STEP_REFUSED) refuse(target_directory, shared_walk.component, shared_walk.refusal);
  return fd < 0 ? -1 : reopen_readable(fd);
}

int open_program_directory(int held_target_fd, const char* target_directory, const char* program_path) {
  size_t length = strlen(target_directory);
  if (strncmp(program_path, target_directory, length) != 0 || program_path[length] != '/') return -1;
  int target_fd = held_target_fd >= 0 ? held_target_fd : open_target_directory(target_directory, false);
  if (target_fd < 0) return -1;
  TreeCursor cursor;
  tree_cursor_start(&cursor, target_fd, false);
  const char* base;
  int fd = tree_directory_of(&cursor, program_path + length + 1, &base);
  int held = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  tree_cursor_finish(&cursor);
  if (target_fd != held_target_fd) close(target_fd);
  return held;
}

void tree_cursor_start(TreeCursor* cursor, int target_fd, bool create) {
  cursor->target_fd = target_fd;
  cursor->directory_fd = -1;
  cursor->create = create;
  cursor->sweep = false;
  cursor->fresh = false;
  cursor->directory[0] = '\0';
}

int tree_directory_of(TreeCursor* cursor, const char* name, const char** base) {
  const char* slash = strrchr(name, '/');
  size_t length = slash != nullptr ? static_cast<size_t>(slash - name) : 0;
  *base = slash != nullptr ? slash + 1 : name;
  if (cursor->directory_fd >= 0 && strncmp(cursor->directory, name, length) == 0 &&
      cursor->directory[length] == '\0') {
    return cursor->directory_fd;
  }
  tree_cursor_finish(cursor);
  if (cursor->target_fd < 0) {
    errno = ENOENT;
    return -1;
  }
  cursor->fresh = false;
  memcpy(cursor->directory, name, length);
  cursor->directory[length] = '\0';
  if (has_dot_dot(cursor->directory)) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) {
    cursor->directory_fd = cursor->target_fd;
    if (cursor->create) cursor_directory = cursor->directory_fd;
    return cursor->directory_fd;
  }
  const char* relative = cursor->directory;
  while (*relative == '/') ++relative;
  int fd = open_beneath(cursor->target_fd, relative, cursor->create);
  if (fd < 0) {
    fd = open_level_by_level(cursor->target_fd, relative, cursor->create);
    cursor->fresh = fd >= 0 && level_made;
  }
  cursor->directory_fd = fd;
  if (fd >= 0 && cursor->sweep && !cursor->fresh) sweep_stale_temporaries(fd);
  if (fd >= 0 && cursor->create) cursor_directory = fd;
  return fd;
}

void tree_cursor_finish(TreeCursor* cursor) {
  if (cursor->directory_fd >= 0 && cursor->directory_fd == cursor_directory) release_cursor_directory();
  if (cursor->directory_fd >= 0 && cursor->directory_fd != cursor->target_fd) close(cursor->directory_fd);
  cursor->directory_fd = -1;
  cursor->fresh = false;
}

int open_tree_file(int directory_fd, const char* base, struct stat* status) {
  int fd = openat(directory_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own;
  if (status == nullptr) status = &own;
  if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool link_in_place(int directory_fd, const char* base, int source_directory_fd, const char* source_base,
                   const struct stat& expected) {
  if (linkat(source_directory_fd, source_base, directory_fd, base, 0) != 0) return false;
  struct stat linked;
  return fstatat(directory_fd, base, &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_dev == expected.st_dev &&
         linked.st_ino == expected.st_ino;
}

FileChecksum checksum_open_file(int fd, unsigned char* buffer, size_t capacity) {
  FileChecksum result = {};
  result.checksum = CHECKSUM_NO_FILE;
  if (fstat(fd, &result.identity) != 0) return result;
  uint64_t size = static_cast<uint64_t>(result.identity.st_size);
  uint64_t total = 0;
  uint32_t crc = 0;
  // Up to the size fstat gave: a file that grows meanwhile shows a new size
  // below, which no reading to the end would have told apart either.
  while (total < size) {
    stop_point();
    mark_work();
    size_t want = size - total < capacity ? static_cast<size_t>(size - total) : capacity;
    ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    crc = crc32_update(crc, buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  struct stat after;
  // An empty file never matches: it is simply made again.
  if (total == 0 || fstat(fd, &after) != 0 || static_cast<uint64_t>(after.st_size) != total) return result;
  result.checksum = stored_checksum_of(crc);
  result.steady = total == size && same_identity(result.identity, after, true);
  return result;
}

bool set_modification_time(int fd, const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  return futimens(fd, times) == 0;
}

// Which unit a file system keeps shows in a file's change time: the kernel
// stamps it from its clock, cut down as every time that file system
// stores, and nobody can set it. So a unit counts only where the change
// time is a whole number of it. Where nanoseconds are kept, a change time
// falls on a whole unit by chance, about once in as many nanoseconds as
// the unit holds, and even then only a time someone set to exactly the cut
// value passes: one less than the unit away from time. Kernels cut towards
// the past: ext4 drops the nanoseconds, FAT the odd second too; FAT stores
// one time for both, so its change time is its modification time.
bool time_kept_coarser(const struct timespec& modified, const struct timespec& changed, const struct timespec& time) {
  if (modified.tv_nsec == 0 && changed.tv_nsec == 0 && changed.tv_sec % 2 == 0 &&
      modified.tv_sec == (time.tv_sec & ~static_cast<time_t>(1))) {
    return true;
  }
  for (long unit = 10; unit <= NANOSECONDS_PER_SECOND && changed.tv_nsec % unit == 0; unit *= 10) {
    if (modified.tv_sec == time.tv_sec && modified.tv_nsec == time.tv_nsec - time.tv_nsec % unit) return true;
  }
  return false;
}

bool same_identity(const struct stat& a, const struct stat& b, bool change_time) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         (!change_time || (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
}

bool create_temporary_file(TreeTemporary* temporary, int directory_fd, mode_t mode) {
  *temporary = TreeTemporary{};
  temporary->directory_fd = directory_fd;
  // Unnamed while it is written: a launcher killed meanwhile leaves
  // nothing behind, and the name appears only for the rename.
  if (link_method == LINK_UNKNOWN) find_link_method(directory_fd);
  if (link_method != LINK_NONE) {
    temporary->fd = openat(directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (temporary->fd >= 0) return true;
  }
  // No unnamed files here (the file system or the kernel lacks them): named
  // from the start, under the lock.
  temporary->locked = lock_for_temporary(directory_fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    make_temporary_name(temporary->name);
    temporary->fd = openat(directory_fd, temporary->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (temporary->fd >= 0) {
      temporary->named = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  unlock_directory(temporary);
  return false;
}

bool create_temporary_link(TreeTemporary* temporary, int directory_fd, const char* link_target) {
  *temporary = TreeTemporary{};
  temporary->directory_fd = directory_fd;
  temporary->locked = lock_for_temporary(directory_fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    make_temporary_name(temporary->name);
    if (symlinkat(link_target, directory_fd, temporary->name) == 0) {
      temporary->named = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  unlock_directory(temporary);
  return false;
}

bool rename_temporary(TreeTemporary* temporary, const char* base) {
  if (!temporary->named && !name_temporary(temporary)) return false;
  // Closed before it gets its final name: once there, another start may
  // find the tree complete and run the file, which the kernel refuses
  // (ETXTBSY) while any descriptor holds it open for writing. A close that
  // fails may have lost written bytes, so the file never gets the name.
  if (temporary->fd >= 0) {
    int fd = temporary->fd;
    temporary->fd = -1;
    if (close(fd) != 0) {
      temporary->close_failed = true;
      return false;
    }
  }
  if (renameat(temporary->directory_fd, temporary->name, temporary->directory_fd, base) != 0) return false;
  temporary->named = false;
  unlock_directory(temporary);
  return true;
}

bool link_temporary(TreeTemporary* temporary, int directory_fd, int source_directory_fd, const char* source_base,
                    const struct stat& expected) {
  *temporary = TreeTemporary{};
  temporary->directory_fd = directory_fd;
  temporary->locked = lock_for_temporary(directory_fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    make_temporary_name(temporary->name);
    if (linkat(source_directory_fd, source_base, directory_fd, temporary->name, 0) == 0) {
      temporary->named = true;
      struct stat linked;
      if (fstatat(directory_fd, temporary->name, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
          linked.st_dev == expected.st_dev && linked.st_ino == expected.st_ino) {
        return true;
      }
      discard_temporary(temporary);
      return false;
    }
    if (errno != EEXIST) break;
  }
  unlock_directory(temporary);
  return false;
}

// FICLONE (linux/fs.h), spelt out: the launcher is built against a C
// library's headers alone.
constexpr unsigned long FILE_CLONE_REQUEST = 0x40049409;
// Its number, for C library headers older than the call.
#ifndef SYS_copy_file_range
#if defined(__x86_64__)
#define SYS_copy_file_range 326
#elif defined(__aarch64__)
#define SYS_copy_file_range 285
#endif
#endif
constexpr size_t COPY_PIECE_SIZE = size_t{1} << 25;

bool clone_whole_temporary(TreeTemporary* temporary, int directory_fd, mode_t mode, int source_fd) {
  if (!create_temporary_file(temporary, directory_fd, mode)) return false;
  if (ioctl(temporary->fd, FILE_CLONE_REQUEST, source_fd) == 0) {
    mark_work();
    return true;
  }
  discard_temporary(temporary);
  return false;
}

bool cannot_clone_here(int error_number) {
  return error_number == EOPNOTSUPP || error_number == ENOTTY || error_number == EINVAL ||
         error_number == EXDEV || error_number == ENOSYS;
}

bool copy_temporary(TreeTemporary* temporary, int directory_fd, mode_t mode, int source_fd, uint64_t size) {
  if (!create_temporary_file(temporary, directory_fd, mode)) return false;
  loff_t from = 0, to = 0;
  while (static_cast<uint64_t>(from) < size) {
    stop_point();
    mark_work();
    // Pieces a slow disk copies in a few seconds: the work shows between
    // them.
    uint64_t left = size - static_cast<uint64_t>(from);
    size_t piece = left < COPY_PIECE_SIZE ? static_cast<size_t>(left) : COPY_PIECE_SIZE;
    long copied = syscall(SYS_copy_file_range, source_fd, &from, temporary->fd, &to, piece, 0u);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) {
      discard_temporary(temporary);
      return false;
    }
  }
  return true;
}

void discard_temporary(TreeTemporary* temporary) {
  int saved = errno;
  if (temporary->named) unlinkat(temporary->directory_fd, temporary->name, 0);
  temporary->named = false;
  if (temporary->fd >= 0) close(temporary->fd);
  temporary->fd = -1;
  unlock_directory(temporary);
  errno = saved;
}

bool sweep_stale_temporaries(int directory_fd) {
  // A live launcher holds the lock shared while its temporary has a name;
  // the exclusive lock proves there is none. Without locks (EBADF from an
  // O_PATH descriptor, or a file system that has none), age has to do.
  bool by_age = false;
  bool complete = true;
  if (flock(directory_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    by_age = true;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Records as the kernel lays them out (linux_dirent64): the C libraries
  // disagree on the wrapper's types, the system call is the same.
  static unsigned char directory_entries[8192];
  constexpr size_t RECORD_LENGTH_OFFSET = 16;
  constexpr size_t NAME_OFFSET = 19;
  if (lseek(directory_fd, 0, SEEK_SET) == 0) {
    for (;;) {
      mark_work();
      long n = syscall(SYS_getdents64, directory_fd, directory_entries, sizeof directory_entries);
      if (n <= 0) break;
      for (long at = 0; at + static_cast<long>(NAME_OFFSET) < n;) {
        const unsigned char* entry = directory_entries + at;
        unsigned length = entry[RECORD_LENGTH_OFFSET] | entry[RECORD_LENGTH_OFFSET + 1] << 8;
        if (length == 0) break;
        at += length;
        const char* name = reinterpret_cast<const char*>(entry + NAME_OFFSET);
        if (!is_temporary_name(name)) continue;
        struct stat status;
        if (by_age && (fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                       now.tv_sec - status.st_ctim.tv_sec < STALE_TEMPORARY_SECONDS)) {
          complete = false;
          continue;
        }
        if (unlinkat(directory_fd, name, 0) != 0 && errno != ENOENT) complete = false;
      }
    }
  } else {
    complete = false;
  }
  if (!by_age) flock(directory_fd, LOCK_UN);
  return complete;
}

namespace {

// The mark at fd, its exclusive lock held: swept when owed (or when the
// mark has been joined, which its size records), then removed when it is
// still the file of that name. Closes fd.
void clear_locked_mark(int fd, int target_fd, bool owed, TreeSweep sweep, const void* context) {
  struct stat held, named;
  bool linked = fstat(fd, &held) == 0 && held.st_nlink > 0;
  if (linked && (owed || held.st_size > 0)) linked = sweep != nullptr && sweep(target_fd, context);
  if (linked && fstatat(target_fd, WRITING_MARK_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    unlinkat(target_fd, WRITING_MARK_NAME, 0);
  }
  close(fd);
}

constexpr int MARK_ATTEMPTS = 16;

}  // namespace

void writing_mark_hold(WritingMark* mark, int target_fd) {
  *mark = WritingMark{};
  mark->owed = true;
  for (int attempt = 0; attempt < MARK_ATTEMPTS; ++attempt) {
    bool made = true;
    int fd = openat(target_fd, WRITING_MARK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = openat(target_fd, WRITING_MARK_NAME, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // cleared meanwhile
    }
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !wait_for_lock(fd, LOCK_SH)) {
      close(fd);
      return;
    }
    // Cleared by a start that held it exclusively while this one waited:
    // what that start swept is gone, and a new mark is made.
    if (fstat(fd, &status) != 0 || status.st_nlink == 0) {
      close(fd);
      continue;
    }
    // Recorded in the file, so that the start that clears the mark, which
    // may have made it, knows that another writer came. Should that fail,
    // the mark is still held (nobody clears it while this start writes),
    // and this start's own end sweeps.
    if (!made && status.st_size == 0) {
      int ignored = ftruncate(fd, 1);
      (void)ignored;
    }
    mark->fd = fd;
    mark->owed = !made;
    return;
  }
}

void writing_mark_release(WritingMark* mark, int target_fd, TreeSweep sweep, const void* context) {
  int fd = mark->fd;
  bool owed = mark->owed;
  *mark = WritingMark{};
  if (fd < 0) {
    // No mark could be held: the tree is swept whenever the pass can.
    if (owed && sweep != nullptr) sweep(target_fd, context);
    return;
  }
  // Another writer still holds it: the last one to finish clears it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  clear_locked_mark(fd, target_fd, owed, sweep, context);
}

void writing_mark_settle(int target_fd, TreeSweep sweep, const void* context) {
  int fd = openat(target_fd, WRITING_MARK_NAME, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A tree never marked, or one on read-only media (where nothing can be
    // removed anyway); anything else in its place cannot be trusted.
    if (errno != ENOENT && errno != EROFS && sweep != nullptr) sweep(target_fd, context);
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    if (sweep != nullptr) sweep(target_fd, context);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool writer_at_work = errno == EWOULDBLOCK || errno == EINTR;
    close(fd);
    if (!writer_at_work && sweep != nullptr) sweep(target_fd, context);
    return;
  }
  clear_locked_mark(fd, target_fd, true, sweep, context);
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

void probe_target_directory(const char* target_directory, TargetProbe* probe) {
  probe_directory(target_directory, true, probe);
}

void probe_directory(const char* directory, bool as_target, TargetProbe* probe) {
  probe->refusal = nullptr;
  probe->component[0] = '\0';
  int fd = walk_from_root(&shared_walk, directory, WalkMode::kProbe, as_target,
                          &probe->exists);
  probe->fd = fd >= 0 ? fd : -1;
  if (fd == STEP_REFUSED) {
    probe->refusal = shared_walk.refusal;
    copy_string_bounded(probe->component, shared_walk.component, sizeof probe->component);
  }
}
