#include "builds/builds.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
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

// An older build found beside the target, its mark held as it was opened
// (exclusively, shared, or not at all while a prune decides what to keep).
struct OldBuild {
  char name[256];
  int directory_fd;
  int mark_fd;
  struct timespec used;  // the mark's modification time
};

OldBuild kept[KEEP_BUILDS_MAX];

void let_go(OldBuild* build) {
  if (build->mark_fd >= 0) close(build->mark_fd);
  close(build->directory_fd);
}

// Removes the build's contents, then its mark, then the directory itself;
// stops silently at the first failure, which the result tells. A launcher
// of that build waiting for the mark finds it unlinked once the lock is
// released, and starts afresh.
// A build without a mark (mark_fd -1: a private directory left unmarked)
// goes the same way.
bool remove_build(int parent_fd, OldBuild* build) {
  bool removed = false;
  if (remove_contents(build->directory_fd) &&
      (build->mark_fd < 0 || unlinkat(build->directory_fd, BUILD_MARK_NAME, 0) == 0)) {
    struct stat named, opened;
    if (fstatat(parent_fd, build->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(build->directory_fd, &opened) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      removed = unlinkat(parent_fd, build->name, AT_REMOVEDIR) == 0;
    }
  }
  let_go(build);
  return removed;
}

// Opens name in parent_fd as an older build of application_name: a
// directory of the user, not the target, with the user's regular mark
// holding exactly the name, locked (lock_operation: LOCK_EX to remove it,
// LOCK_SH to take files from it, 0 to leave the lock alone) without
// waiting. *locked, when given, tells a build whose lock somebody else
// holds.
bool open_old_build(int parent_fd, const char* name, const struct stat& target, const char* application_name,
                    OldBuild* build, int lock_operation, bool* locked = nullptr) {
  if (locked != nullptr) *locked = false;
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
  char content[APPLICATION_NAME_CAPACITY + 16];  // room for a private directory's mark
  size_t expected = strlen(application_name);
  bool marked = mark_fd >= 0 && fstat(mark_fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == user &&
                pread(mark_fd, content, sizeof content, 0) == static_cast<ssize_t>(expected) &&
                memcmp(content, application_name, expected) == 0;
  bool unlocked = marked && (lock_operation == 0 || flock(mark_fd, lock_operation | LOCK_NB) == 0);
  if (marked && !unlocked && errno == EWOULDBLOCK && locked != nullptr) *locked = true;
  bool ours = unlocked && fstat(mark_fd, &status) == 0 && status.st_nlink > 0;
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

// --- Whether anybody still uses an old build ---

alignas(8) unsigned char process_buffer[DIRECTORY_BUFFER_SIZE];
char maps_buffer[65536];

// path names build (PATH_BUFFER_SIZE bytes) or something below it; the
// kernel appends " (deleted)" to what is gone.
bool lies_in(const char* path, const char* build, size_t build_length) {
  return strncmp(path, build, build_length) == 0 &&
         (path[build_length] == '\0' || path[build_length] == '/' || strcmp(path + build_length, " (deleted)") == 0);
}

bool link_lies_in(int directory_fd, const char* name, const char* build, size_t build_length) {
  char target[PATH_BUFFER_SIZE];
  ssize_t length = readlinkat(directory_fd, name, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  return lies_in(target, build, build_length);
}

// An open file of the process (its fd directory) below build.
bool opens_in(int process_fd, const char* build, size_t build_length) {
  int fd_directory = openat(process_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_directory < 0) return false;
  alignas(8) unsigned char entries[4096];
  bool found = false;
  long got = 0;
  while (!found && (got = syscall(SYS_getdents64, fd_directory, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got && !found;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(entries + at);
      at += entry->d_reclen;
      if (!is_dot_or_dot_dot(entry->d_name)) found = link_lies_in(fd_directory, entry->d_name, build, build_length);
    }
  }
  close(fd_directory);
  return found;
}

// A mapping of the process (a library, a mapped data file) below build:
// the path is the last field of a line of its maps, starting with '/'.
bool maps_in(int process_fd, const char* build, size_t build_length) {
  int fd = openat(process_fd, "maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t fill = 0;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, maps_buffer + fill, sizeof maps_buffer - 1 - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fill += static_cast<size_t>(n);
    maps_buffer[fill] = '\0';
    char* line = maps_buffer;
    for (char* end; !found && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      const char* path = strchr(line, '/');
      found = path != nullptr && lies_in(path, build, build_length);
    }
    if (found) break;
    // A line longer than the buffer cannot name a path of PATH_BUFFER_SIZE.
    size_t rest = fill - static_cast<size_t>(line - maps_buffer);
    if (rest == sizeof maps_buffer - 1) rest = 0;
    memmove(maps_buffer, line, rest);
    fill = rest;
  }
  close(fd);
  return found;
}

// A process this one can see, other than itself, whose program, working or
// root directory, open files or mappings lie in the build at directory_fd:
// one started from it that no longer holds its lock (a daemon that closed
// every descriptor) or one run from it by hand. Processes of other users,
// or hidden (another pid namespace, hidepid), are not seen.
bool processes_use(int directory_fd) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", directory_fd);
  char build[PATH_BUFFER_SIZE];
  ssize_t length = readlink(self, build, sizeof build - 1);
  if (length <= 0 || build[0] != '/') return false;
  build[length] = '\0';
  size_t build_length = static_cast<size_t>(length);
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  uid_t user = getuid();
  long own = static_cast<long>(getpid());
  bool used = false;
  long got = 0;
  while (!used && (got = read_entries(proc_fd, process_buffer)) > 0) {
    for (long at = 0; at < got && !used;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(process_buffer + at);
      at += entry->d_reclen;
      char* end = nullptr;
      long pid = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid == own) continue;
      int process_fd = openat(proc_fd, entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (process_fd < 0) continue;
      struct stat status;
      if (fstat(process_fd, &status) == 0 && (user == 0 || status.st_uid == user)) {
        used = link_lies_in(process_fd, "exe", build, build_length) ||
               link_lies_in(process_fd, "cwd", build, build_length) ||
               link_lies_in(process_fd, "root", build, build_length) ||
               opens_in(process_fd, build, build_length) || maps_in(process_fd, build, build_length);
      }
      close(process_fd);
    }
  }
  close(proc_fd);
  return used;
}

bool started_lately(const OldBuild& build) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - build.used.tv_sec < BUILD_MIN_AGE_SECONDS;
}

// Removes the build, chosen unlocked from its mark's time, unless it is in
// use now. Its lock is taken here alone, exclusively and without waiting: a
// launcher of it that runs, or has just begun, keeps it; one that begins
// from here on waits for this one removal and unpacks afresh. A mark whose
// time moved since the choice (a start of it came and went) or that is no
// longer the one in the directory means the choice is stale: it stays for
// the next prune. Then it stays when started lately or a process is seen
// using it.
void remove_unless_used(int parent_fd, OldBuild* build) {
  struct stat held, named;
  bool chosen_as_is = flock(build->mark_fd, LOCK_EX | LOCK_NB) == 0 && fstat(build->mark_fd, &held) == 0 &&
                      held.st_nlink > 0 &&
                      fstatat(build->directory_fd, BUILD_MARK_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == held.st_dev && named.st_ino == held.st_ino && same_time(held.st_mtim, build->used);
  if (!chosen_as_is || started_lately(*build) || processes_use(build->directory_fd)) {
    let_go(build);
    return;
  }
  remove_build(parent_fd, build);
}

bool used_later(const OldBuild& a, const OldBuild& b) {
  if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec > b.used.tv_sec;
  if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec > b.used.tv_nsec;
  return strcmp(a.name, b.name) > 0;
}

uint64_t free_bytes(const struct statvfs& mount) {
  return static_cast<uint64_t>(mount.f_bavail) * static_cast<uint64_t>(mount.f_frsize);
}

// What a candidate is good for.
enum class Usability { kUnusable, kUsable, kComplete };

// A line naming a path and a reason.
constexpr size_t FAILURE_LINE_SIZE = PATH_BUFFER_SIZE + 256;

// Why a candidate cannot be used: its spec does not expand, the ownership
// check refuses it, or the reason text says what else.
struct Unusable {
  bool unexpanded = false;
  bool refused = false;
  char reason[FAILURE_LINE_SIZE];
};

void short_of_space_reason(char* reason, uint64_t need, uint64_t available) {
  char needed[SIZE_TEXT_SIZE], free[SIZE_TEXT_SIZE];
  format_size(needed, need);
  format_size(free, available);
  // Where the units round both alike, the bytes tell them apart.
  if (strcmp(needed, free) == 0) {
    snprintf(reason, FAILURE_LINE_SIZE, "it needs %s (%llu bytes) free, its file system has %llu bytes", needed,
             static_cast<unsigned long long>(need), static_cast<unsigned long long>(available));
  } else {
    snprintf(reason, FAILURE_LINE_SIZE, "it needs %s free, its file system has %s", needed, free);
  }
}

// The error line for a candidate that cannot be used.
void report_unusable(const char* spec, const char* candidate, const Unusable& why) {
  if (why.unexpanded) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", spec);
  } else if (why.refused) {
    fprintf(stderr, "Error, refusing to unpack into '%s': %s.\n", candidate, why.reason);
  } else {
    fprintf(stderr, "Error, can't unpack into '%s': %s.\n", candidate, why.reason);
  }
}

// Whether candidate (expanded from spec), the position-th, can be used; why
// not in *why. A candidate on a read-only file system is used only when its
// tree is complete already (tree_complete, which fills program_path), so
// that nothing needs writing there; one without the room to unpack into
// (space) is not.
Usability usability(bool expanded, const char* candidate, int position, const TargetSpace* space, Unusable* why,
                    TreeComplete tree_complete, char* program_path) {
  why->unexpanded = !expanded;
  why->refused = false;
  why->reason[0] = '\0';
  if (!expanded) {
    snprintf(why->reason, sizeof why->reason, "its spec cannot be expanded");
    return Usability::kUnusable;
  }
  if (space != nullptr && position < TARGET_SPACE_LOOKS && (space->short_of_space >> position & 1)) {
    short_of_space_reason(why->reason, space->need[position], space->available[position]);
    return Usability::kUnusable;
  }
  TargetProbe probe;
  probe_target_directory(candidate, &probe);
  if (probe.refusal != nullptr) {
    why->refused = true;
    snprintf(why->reason, sizeof why->reason, "'%s' %s", probe.component, probe.refusal);
    return Usability::kUnusable;
  }
  if (probe.fd < 0) {
    snprintf(why->reason, sizeof why->reason, "%s", strerror(errno));
    return Usability::kUnusable;
  }
  const char* reason = nullptr;
  int error_number = 0;
  struct statvfs mount;
  bool mount_known = fstatvfs(probe.fd, &mount) == 0;
  bool read_only = mount_known && (mount.f_flag & ST_RDONLY);
  if (mount_known && (mount.f_flag & ST_NOEXEC)) {
    reason = "its file system does not allow running programs (noexec)";
  } else if (read_only && !(probe.exists && tree_complete(candidate, program_path))) {
    reason = "it is on a read-only file system";
  } else if (!read_only && !probe.exists && faccessat(probe.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    reason = "its directories cannot be made";
    error_number = errno;
  } else if (!read_only && !probe.exists && space != nullptr && space->bytes_needed != nullptr && mount.f_blocks > 0) {
    // A file system that counts no blocks (a pseudo file system) cannot
    // tell.
    uint64_t need = space->bytes_needed(-1, 4096);
    if (free_bytes(mount) < need) {
      close(probe.fd);
      short_of_space_reason(why->reason, need, free_bytes(mount));
      return Usability::kUnusable;
    }
  }
  close(probe.fd);
  if (reason == nullptr) return read_only ? Usability::kComplete : Usability::kUsable;
  if (error_number != 0) {
    snprintf(why->reason, sizeof why->reason, "%s (%s)", reason, strerror(error_number));
  } else {
    snprintf(why->reason, sizeof why->reason, "%s", reason);
  }
  return Usability::kUnusable;
}

// Adds text to the notes of space, when it fits whole.
void add_note(TargetSpace* space, const char* text) {
  size_t used = strlen(space->passed_over);
  size_t length = strlen(text);
  if (used + length < sizeof space->passed_over) memcpy(space->passed_over + used, text, length + 1);
}

// One line for a candidate passed over before target_directory was chosen.
void note_passed_over(TargetSpace* space, const char* spec, const char* candidate, const Unusable& why,
                      const char* target_directory) {
  static char line[2 * PATH_BUFFER_SIZE + FAILURE_LINE_SIZE];
  snprintf(line, sizeof line, "Note, unpacking into '%s', not '%s': %s.\n", target_directory,
           why.unexpanded ? spec : candidate, why.reason);
  add_note(space, line);
}

// --- The private directory of one start ---

// What the mark of a private directory holds after the application's name:
// never a name of its own (names hold no '/'), so no removal of older builds
// takes a private directory for a build, nor the other way round.
constexpr char PRIVATE_MARK_SUFFIX[] = "/private";
constexpr size_t PRIVATE_RANDOM_LENGTH = 8;
constexpr char PRIVATE_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int PRIVATE_ATTEMPTS = 32;

struct PrivateNames {
  char prefix[APPLICATION_NAME_CAPACITY + 32];  // "NAME-UID."
  char mark[APPLICATION_NAME_CAPACITY + sizeof PRIVATE_MARK_SUFFIX];
};

void private_names(const char* application_name, PrivateNames* names) {
  snprintf(names->prefix, sizeof names->prefix, "%s-%lu.", application_name[0] != '\0' ? application_name : "vorlan",
           static_cast<unsigned long>(getuid()));
  snprintf(names->mark, sizeof names->mark, "%s%s", application_name, PRIVATE_MARK_SUFFIX);
}

bool is_private_name(const char* name, const PrivateNames& names) {
  size_t length = strlen(names.prefix);
  if (strncmp(name, names.prefix, length) != 0 || strlen(name) != length + PRIVATE_RANDOM_LENGTH) return false;
  for (const char* at = name + length; *at != '\0'; ++at)
    if (strchr(PRIVATE_ALPHABET, *at) == nullptr) return false;
  return true;
}

// A private directory left without a mark is a start's that was killed
// between making and marking it; it goes once nothing can be about to mark
// it still. A start holds the directory it made open from a moment after
// making it until it ends, which the look at processes sees; the moment
// before is covered by the directory's age, and a start that finds its
// directory swept in that moment makes another. So an unmarked one goes
// only when it is older than this and no process is seen in it.
constexpr long PRIVATE_UNMARKED_MIN_AGE_SECONDS = 60;

// Removes name in parent_fd when it is such a directory: the user's, not a
// link, old enough, with no mark or an empty one (made, never written) of
// the user's that nobody holds, and no process seen using it.
void remove_unmarked_private(int parent_fd, const char* name) {
  OldBuild build;
  size_t length = strlen(name);
  if (length >= sizeof build.name) return;
  int directory_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) return;
  uid_t user = getuid();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat status;
  bool unmarked = fstat(directory_fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user &&
                  now.tv_sec - status.st_mtim.tv_sec >= PRIVATE_UNMARKED_MIN_AGE_SECONDS;
  int mark_fd = -1;
  if (unmarked) {
    mark_fd = openat(directory_fd, BUILD_MARK_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (mark_fd >= 0) {
      unmarked = fstat(mark_fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == user &&
                 status.st_size == 0 && flock(mark_fd, LOCK_EX | LOCK_NB) == 0;
    } else {
      unmarked = errno == ENOENT;
    }
  }
  if (!unmarked || processes_use(directory_fd)) {
    if (mark_fd >= 0) close(mark_fd);
    close(directory_fd);
    return;
  }
  memcpy(build.name, name, length + 1);
  build.directory_fd = directory_fd;
  build.mark_fd = mark_fd;
  build.used = now;
  remove_build(parent_fd, &build);
}

// Removes the private directories of earlier starts in temp_fd that nothing
// uses any more (one killed, or ended before it could remove its own, or
// left to what its application left running): the user's directories of
// that naming holding that mark, by the rules of a build's removal (the
// lock, then the look at processes; no age, as each served one start), and
// those left unmarked (remove_unmarked_private).
void remove_private_leftovers(int temp_fd, const PrivateNames& names) {
  int fd = openat(temp_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat none = {};
  long got = 0;
  while ((got = read_entries(fd, sibling_buffer)) > 0) {
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(sibling_buffer + at);
      at += entry->d_reclen;
      if (!is_private_name(entry->d_name, names)) continue;
      OldBuild found;
      bool locked = false;
      if (open_old_build(fd, entry->d_name, none, names.mark, &found, LOCK_EX, &locked)) {
        if (processes_use(found.directory_fd)) {
          let_go(&found);
        } else {
          remove_build(fd, &found);
        }
      } else if (!locked) {
        remove_unmarked_private(fd, entry->d_name);
      }
    }
  }
  close(fd);
}

// Why no private directory can be made in temp, or nullptr with temp_fd
// holding it open.
const char* private_parent(const char* temp, int* temp_fd) {
  TargetProbe probe;
  probe_directory(temp, false, &probe);
  if (probe.refusal != nullptr) return probe.refusal;
  if (probe.fd < 0 || !probe.exists) {
    if (probe.fd >= 0) close(probe.fd);
    return "does not exist";
  }
  struct statvfs mount;
  const char* reason = nullptr;
  if (fstatvfs(probe.fd, &mount) == 0 && (mount.f_flag & ST_RDONLY)) reason = "is on a read-only file system";
  if (fstatvfs(probe.fd, &mount) == 0 && (mount.f_flag & ST_NOEXEC)) reason = "does not allow running programs";
  if (reason != nullptr) {
    close(probe.fd);
    return reason;
  }
  *temp_fd = probe.fd;
  return nullptr;
}

// Makes {TEMP}/NAME-UID.XXXXXXXX (mode 0700) for this start alone, holds it
// with its mark locked, and names it in target_directory; first removes what
// earlier starts left of theirs. False when none can be made, the line that
// says why in failure (FAILURE_LINE_SIZE bytes).
bool make_private_target(char* target_directory, BuildLock* lock, const char* application_name, char* failure) {
  static char temp[PATH_BUFFER_SIZE];
  if (!expand_spec(temp, "{TEMP}", sizeof temp)) {
    snprintf(failure, FAILURE_LINE_SIZE, "Error, can't make a private directory: {TEMP} cannot be expanded.\n");
    return false;
  }
  const char* shown = temp[0] != '\0' ? temp : "/";
  int temp_fd = -1;
  if (const char* reason = private_parent(temp, &temp_fd)) {
    snprintf(failure, FAILURE_LINE_SIZE, "Error, can't make a private directory in '%s': it %s.\n", shown, reason);
    return false;
  }
  static PrivateNames names;
  private_names(application_name, &names);
  remove_private_leftovers(temp_fd, names);
  char name[sizeof names.prefix + PRIVATE_RANDOM_LENGTH];
  size_t length = strlen(names.prefix);
  memcpy(name, names.prefix, length);
  name[length + PRIVATE_RANDOM_LENGTH] = '\0';
  int error_number = EEXIST;
  int directory_fd = -1;
  for (int attempt = 0; attempt < PRIVATE_ATTEMPTS && error_number == EEXIST; ++attempt) {
    unsigned char random[PRIVATE_RANDOM_LENGTH];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      error_number = errno;
      break;
    }
    for (size_t i = 0; i < PRIVATE_RANDOM_LENGTH; ++i)
      name[length + i] = PRIVATE_ALPHABET[random[i] % (sizeof PRIVATE_ALPHABET - 1)];
    error_number = mkdirat(temp_fd, name, 0700) == 0 ? 0 : errno;
    if (error_number != 0) continue;
    directory_fd = openat(temp_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Swept as an unmarked leftover by another start before this one could
    // open it (stopped that long in between): another name.
    if (directory_fd < 0) error_number = errno == ENOENT ? EEXIST : errno;
  }
  close(temp_fd);
  if (error_number == 0 && !join_path(target_directory, temp, name)) error_number = ENAMETOOLONG;
  if (error_number != 0) {
    if (directory_fd >= 0) close(directory_fd);
    snprintf(failure, FAILURE_LINE_SIZE, "Error, can't make a private directory in '%s': %s.\n", shown,
             strerror(error_number));
    return false;
  }
  build_lock_take(lock, directory_fd, names.mark);
  close(directory_fd);
  // Not a build beside others: nothing is pruned from where it lies.
  lock->fresh = false;
  return true;
}

// Removes the private directory at target_directory that lock holds, as an
// old build is removed (through descriptors, the mark last), and releases
// the lock; unless it is still in use, as a build would be: its lock held
// by what the application left running, or such a process seen in it that
// let go of the lock (a daemon working there). A failure, or a directory in
// use, is left to the next start that makes one.
void remove_private_target(BuildLock* lock, const char* target_directory) {
  if (lock->fd < 0) return;
  const char* slash = strrchr(target_directory, '/');
  OldBuild build;
  size_t length = strlen(slash != nullptr ? slash + 1 : target_directory);
  int parent_fd = openat(lock->directory_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Exclusive, and at once: a sweep of another start holding it is removing
  // it already.
  if (parent_fd < 0 || length >= sizeof build.name || flock(lock->fd, LOCK_EX | LOCK_NB) != 0 ||
      processes_use(lock->directory_fd)) {
    if (parent_fd >= 0) close(parent_fd);
    build_lock_release(lock);
    return;
  }
  memcpy(build.name, slash != nullptr ? slash + 1 : target_directory, length + 1);
  build.directory_fd = lock->directory_fd;
  build.mark_fd = lock->fd;
  lock->fd = -1;
  lock->directory_fd = -1;
  remove_build(parent_fd, &build);
  close(parent_fd);
}

// The private directory of this start, for the exit handler that removes it
// however the start ends: the application's status, a failure of the
// launcher, or the application's death by a signal that the launcher then
// shares (its own exit handler runs last). Process-wide for that handler.
BuildLock private_lock;
char private_target[PATH_BUFFER_SIZE];

void remove_private_at_exit() { remove_private_target(&private_lock, private_target); }

}  // namespace

void report_short_of_space(const char* target_directory, uint64_t need, uint64_t available) {
  Unusable why;
  short_of_space_reason(why.reason, need, available);
  report_unusable("", target_directory, why);
}

namespace {

// One error line for each candidate of specs, saying why it cannot be used.
void report_every_candidate(const char* specs, const TargetSpace* space, TreeComplete tree_complete,
                            char* program_path) {
  static char candidate[PATH_BUFFER_SIZE];
  int position = 0;
  for (const char* spec = specs; *spec != '\0'; spec += strlen(spec) + 1, ++position) {
    bool expanded = expand_spec(candidate, spec, PATH_BUFFER_SIZE);
    Unusable why;
    usability(expanded, candidate, position, space, &why, tree_complete, program_path);
    report_unusable(spec, candidate, why);
  }
}

// The notes for the first count candidates of specs, all passed over.
void note_all_passed(TargetSpace* space, const char* specs, const Unusable* passed, int count,
                     const char* target_directory) {
  static char candidate[PATH_BUFFER_SIZE];
  const char* spec = specs;
  for (int i = 0; i < count; ++i, spec += strlen(spec) + 1) {
    if (!expand_spec(candidate, spec, PATH_BUFFER_SIZE)) candidate[0] = '\0';
    note_passed_over(space, spec, candidate, passed[i], target_directory);
  }
}

}  // namespace

TargetChoice choose_target_directory(const char* specs, char* target_directory, TreeComplete tree_complete,
                                     char* program_path, BuildLock* lock, const char* application_name,
                                     TargetSpace* space) {
  if (space != nullptr) space->passed_over[0] = '\0';
  bool single = specs[strlen(specs) + 1] == '\0';
  if (single) {
    if (!expand_spec(target_directory, specs, PATH_BUFFER_SIZE)) {
      fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", specs);
      abort();
    }
    if (space != nullptr) space->chosen = 0;
    return TargetChoice::kWritable;
  }
  // The first candidates passed over, in order, and why; told once the
  // choice is made. More than this many are not told.
  constexpr int kTold = 4;
  static Unusable passed[kTold];
  int position = 0;
  for (const char* spec = specs; *spec != '\0'; spec += strlen(spec) + 1, ++position) {
    bool expanded = expand_spec(target_directory, spec, PATH_BUFFER_SIZE);
    Unusable scratch;
    Unusable* why = position < kTold ? &passed[position] : &scratch;
    Usability found = usability(expanded, target_directory, position, space, why, tree_complete, program_path);
    if (found == Usability::kUnusable) continue;
    if (space != nullptr) {
      space->chosen = position;
      note_all_passed(space, specs, passed, position < kTold ? position : kTold, target_directory);
    }
    return found == Usability::kComplete ? TargetChoice::kComplete : TargetChoice::kWritable;
  }
  // Every candidate is refused or unusable, the default second one too when
  // another user took its name first: this start gets a directory of its own.
  static char failure[FAILURE_LINE_SIZE];
  if (make_private_target(target_directory, lock, application_name, failure)) {
    fprintf(stderr, "Warning, no target directory can be used; unpacking into '%s' for this start only.\n",
            target_directory);
    private_lock = *lock;
    copy_string_bounded(private_target, target_directory, sizeof private_target);
    prepare_end_by_signal();
    atexit(remove_private_at_exit);
    if (space != nullptr) {
      space->chosen = -1;
      note_all_passed(space, specs, passed, position < kTold ? position : kTold, target_directory);
    }
    return TargetChoice::kPrivate;
  }
  report_every_candidate(specs, space, tree_complete, program_path);
  fputs(failure, stderr);
  launcher_exit(2);
}

namespace {

// Whether the file system of target_directory (or of the deepest directory
// on its way, when it does not exist yet) has the room a full pass needs
// for what is not in place there; *need and *available say how much.
// Where the file system cannot tell, or nothing tells the need, the full
// pass goes ahead.
bool room_for_full_pass(const char* target_directory, const TargetSpace* space, uint64_t* need,
                        uint64_t* available) {
  if (space->bytes_needed == nullptr) return true;
  TargetProbe probe;
  probe_target_directory(target_directory, &probe);
  // A path the full pass refuses or cannot make is the full pass's to
  // report.
  if (probe.fd < 0) return true;
  // A file system that counts no blocks at all (a pseudo file system) has
  // nothing to tell.
  struct statvfs mount;
  bool known = fstatvfs(probe.fd, &mount) == 0 && mount.f_blocks > 0;
  if (known) {
    *need = space->bytes_needed(probe.exists ? probe.fd : -1, mount.f_frsize);
    *available = free_bytes(mount);
  }
  close(probe.fd);
  return !known || *need <= *available;
}

}  // namespace

bool hold_target_directory(TargetChoice choice, const char* specs, char* target_directory,
                           TreeComplete tree_complete, char* program_path, BuildLock* lock,
                           const char* application_name, TargetSpace* space) {
  // A complete tree on a read-only file system is used as it stands:
  // nothing is written there, no lock is needed, as nobody can remove it.
  while (choice != TargetChoice::kComplete) {
    build_lock_hold(lock, target_directory, application_name);
    // A complete tree stands for a full pass that would change nothing.
    if (tree_complete(target_directory, program_path)) return false;
    uint64_t need = 0, available = 0;
    if (room_for_full_pass(target_directory, space, &need, &available)) return true;
    bool single = specs[strlen(specs) + 1] == '\0';
    if (single || space->chosen < 0 || space->chosen >= TARGET_SPACE_LOOKS) {
      // From a private directory: every target before it was passed over,
      // and the reasons why belong with its own.
      if (space->chosen < 0) report_every_candidate(specs, space, tree_complete, program_path);
      report_short_of_space(target_directory, need, available);
      launcher_exit(2);
    }
    space->short_of_space |= uint64_t{1} << space->chosen;
    space->need[space->chosen] = need;
    space->available[space->chosen] = available;
    build_lock_release(lock);
    choice = choose_target_directory(specs, target_directory, tree_complete, program_path, lock, application_name,
                                     space);
  }
  return false;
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
  if (lock->fresh) {
    const struct timespec never[2] = {{0, UTIME_OMIT}, {0, 0}};
    futimens(fd, never);
  } else {
    lock->fresh = status.st_mtim.tv_sec < BUILD_STARTED_SINCE;
  }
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

void build_lock_note_start(const BuildLock* lock) {
  if (lock->fd >= 0) futimens(lock->fd, nullptr);
}

int build_lock_for_application(const BuildLock* lock) {
  if (lock->fd < 0 || lock->directory_fd < 0) return -1;
  int fd = openat(lock->directory_fd, BUILD_MARK_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // The same file as the one held: nothing can have taken it exclusively
  // since, as the held lock keeps every removal out.
  struct stat held, opened;
  if (fstat(lock->fd, &held) != 0 || fstat(fd, &opened) != 0 || held.st_dev != opened.st_dev ||
      held.st_ino != opened.st_ino || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

UnpackLockResult hold(UnpackLock* lock, int fd, UnpackLockResult result) {
  lock->fd = fd;
  work_marks_begin(fd);
  return result;
}

// What a waiter watches: the size the holder keeps changing, and the
// modification time, which a holder that cannot change the size (or one
// of an earlier launcher) sets instead. Any change at all counts: only
// that the file moves matters, not when.
bool same_unpack_mark(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

UnpackLockResult unpack_lock_take(UnpackLock* lock, int target_fd) {
  lock->fd = -1;
  int fd = openat(target_fd, UNPACK_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return UnpackLockResult::kNotHeld;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return UnpackLockResult::kNotHeld;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return hold(lock, fd, UnpackLockResult::kHeld);
  if (errno != EWOULDBLOCK && errno != EINTR) {
    close(fd);
    return UnpackLockResult::kNotHeld;
  }
  // Polled, like wait_for_lock, so that a stop signal ends the wait; the
  // holder's marks say whether it still gets on.
  struct stat last_mark = status;
  struct timespec since;
  clock_gettime(CLOCK_MONOTONIC, &since);
  for (;;) {
    stop_point();
    struct timespec pause = {0, LOCK_POLL_INTERVAL_NS};
    nanosleep(&pause, nullptr);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return hold(lock, fd, UnpackLockResult::kHeldAfterWait);
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (fstat(fd, &status) == 0 && !same_unpack_mark(status, last_mark)) {
      last_mark = status;
      since = now;
    } else if (nanoseconds_between(since, now) >= UNPACK_STALL_SECONDS * 1000000000L) {
      break;
    }
  }
  close(fd);
  return UnpackLockResult::kNotHeld;
}

void unpack_lock_release(UnpackLock* lock) {
  if (lock->fd >= 0) {
    work_marks_end();
    close(lock->fd);
  }
  lock->fd = -1;
}

namespace {

// Calls visit(build, parent_fd, context) for every older build of
// application_name beside target_fd (open_old_build's rules), its mark
// locked with lock_operation; visit owns the build from then on.
void visit_old_builds(int target_fd, const char* application_name, int lock_operation,
                      void (*visit)(OldBuild* build, int parent_fd, void* context), void* context) {
  struct stat target;
  if (fstat(target_fd, &target) != 0) return;
  int parent_fd = openat(target_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  long got = 0;
  while ((got = read_entries(parent_fd, sibling_buffer)) > 0) {
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(sibling_buffer + at);
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      OldBuild found;
      if (open_old_build(parent_fd, entry->d_name, target, application_name, &found, lock_operation)) {
        visit(&found, parent_fd, context);
      }
    }
  }
  close(parent_fd);
}

// The keep most recently used so far, by their marks' times alone, none of
// them locked: a start of a kept build never waits on a prune. Whatever
// falls out is removed at once (remove_unless_used), and only its lock is
// ever taken.
struct Pruning {
  uint32_t keep;
  uint32_t count;
};

void prune_one(OldBuild* found, int parent_fd, void* context) {
  Pruning* pruning = static_cast<Pruning*>(context);
  if (pruning->count < pruning->keep) {
    kept[pruning->count++] = *found;
    return;
  }
  // Between whole builds: none is left half removed by a stop signal.
  stop_point();
  if (pruning->keep == 0) {
    remove_unless_used(parent_fd, found);
    return;
  }
  uint32_t oldest = 0;
  for (uint32_t i = 1; i < pruning->count; ++i)
    if (used_later(kept[oldest], kept[i])) oldest = i;
  if (used_later(*found, kept[oldest])) {
    remove_unless_used(parent_fd, &kept[oldest]);
    kept[oldest] = *found;
  } else {
    remove_unless_used(parent_fd, found);
  }
}

// The most recently used so far, held.
struct DonorSearch {
  OldBuild best;
  bool found;
};

void consider_donor(OldBuild* candidate, int, void* context) {
  DonorSearch* search = static_cast<DonorSearch*>(context);
  if (search->found && !used_later(*candidate, search->best)) {
    let_go(candidate);
    return;
  }
  if (search->found) let_go(&search->best);
  search->best = *candidate;
  search->found = true;
}

}  // namespace

void prune_old_builds(int target_fd, const char* application_name, uint32_t keep) {
  if (keep == KEEP_BUILDS_ALL || application_name[0] == '\0' || keep > KEEP_BUILDS_MAX) return;
  Pruning pruning = {keep, 0};
  visit_old_builds(target_fd, application_name, 0, prune_one, &pruning);
  for (uint32_t i = 0; i < pruning.count; ++i) let_go(&kept[i]);
}

bool find_donor_build(int target_fd, const char* application_name, DonorBuild* donor) {
  *donor = DonorBuild{};
  if (application_name[0] == '\0') return false;
  DonorSearch search = {};
  visit_old_builds(target_fd, application_name, LOCK_SH, consider_donor, &search);
  if (!search.found) return false;
  donor->directory_fd = search.best.directory_fd;
  donor->mark_fd = search.best.mark_fd;
  return true;
}

void release_donor_build(DonorBuild* donor) {
  if (donor->mark_fd >= 0) close(donor->mark_fd);
  if (donor->directory_fd >= 0) close(donor->directory_fd);
  *donor = DonorBuild{};
}

BuildState build_state(int parent_fd, const char* name, const char* application_name, struct timespec* last_start) {
  if (application_name[0] == '\0') return BuildState::kNone;
  struct stat none = {};
  OldBuild found;
  bool locked = false;
  if (!open_old_build(parent_fd, name, none, application_name, &found, LOCK_EX, &locked)) {
    if (!locked) return BuildState::kNone;
    // Held by a launcher or what it started: its mark's time is still
    // there to read.
    int directory_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat mark;
    if (directory_fd >= 0 && fstatat(directory_fd, BUILD_MARK_NAME, &mark, AT_SYMLINK_NOFOLLOW) == 0) {
      *last_start = mark.st_mtim;
    }
    if (directory_fd >= 0) close(directory_fd);
    return BuildState::kInUse;
  }
  *last_start = found.used;
  bool used = processes_use(found.directory_fd);
  let_go(&found);
  return used ? BuildState::kInUse : BuildState::kUnused;
}

BuildRemoval remove_unused_build(int parent_fd, const char* name, const char* application_name) {
  if (application_name[0] == '\0') return BuildRemoval::kNotABuild;
  struct stat none = {};
  OldBuild found;
  bool locked = false;
  if (!open_old_build(parent_fd, name, none, application_name, &found, LOCK_EX, &locked)) {
    return locked ? BuildRemoval::kInUse : BuildRemoval::kNotABuild;
  }
  // Held exclusively from here on: no launcher of it starts meanwhile.
  if (processes_use(found.directory_fd)) {
    let_go(&found);
    return BuildRemoval::kInUse;
  }
  return remove_build(parent_fd, &found) ? BuildRemoval::kRemoved : BuildRemoval::kFailed;
}
