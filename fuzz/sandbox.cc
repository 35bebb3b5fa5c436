#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/format.h"

namespace {

// Zstandard lets a few bytes of input decode to gigabytes. Any one file stops
// at kFileSizeLimit (EFBIG, reported by the launcher as an unpack failure);
// the tmpfs size bounds all files of one input together.
constexpr rlim_t kFileSizeLimit = 16 << 20;
constexpr char kTmpfsOptions[] = "size=64m,mode=0700";

// Deeper directories are moved up to the sandbox root before being removed,
// so that removal never holds more than this many descriptors.
constexpr int kRemovalDepth = 64;

// Descriptors of the harness itself, above anything the launcher opens.
constexpr int kHarnessDescriptorBase = 900;

char sandbox_path[PATH_MAX];
int sandbox_fd = -1;     // the sandbox root, O_PATH
int real_root_fd = -1;   // the real root, to leave the sandbox again
int real_cwd_fd = -1;
int diagnostics_fd = 2;  // stderr as it was before libFuzzer silenced it
bool tmpfs_mounted = false;
bool inside_sandbox = false;
bool initialized = false;
unsigned long deep_directory_counter = 0;

void remove_sandbox();

}  // namespace

void die(const char* format, ...) {
  if (!initialized) remove_sandbox();
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  dprintf(diagnostics_fd, "payload_fuzz: %s\n", message);
  abort();
}

namespace {

void remove_sandbox() {
  if (sandbox_path[0] == '\0') return;
  if (inside_sandbox && real_root_fd >= 0) {
    inside_sandbox = false;  // so that a failure here does not come back
    if (fchdir(real_root_fd) != 0 || chroot(".") != 0 || fchdir(real_cwd_fd) != 0) return;
  }
  if (tmpfs_mounted) umount2(sandbox_path, MNT_DETACH);
  rmdir(sandbox_path);
}

int move_high(int fd, const char* what) {
  if (fd < 0) die("%s: %s", what, strerror(errno));
  int high = fcntl(fd, F_DUPFD_CLOEXEC, kHarnessDescriptorBase);
  if (high < 0) die("%s: %s", what, strerror(errno));
  close(fd);
  return high;
}

void write_proc_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text))) {
    die("cannot write %s: %s", path, strerror(errno));
  }
  close(fd);
}

// A mount namespace of our own, so the tmpfs is invisible to the rest of the
// system and disappears with the process. Without root, a user namespace
// that maps our own ids also grants the chroot capability. False when only
// an unprivileged chroot-less setup remains.
bool private_mount_namespace() {
  if (geteuid() != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      die("refusing to fuzz unconfined: unshare(CLONE_NEWUSER | CLONE_NEWNS): %s "
          "(user namespaces are needed when not running as root)",
          strerror(errno));
    }
    char map[64];
    write_proc_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "%u %u 1", uid, uid);
    write_proc_file("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "%u %u 1", gid, gid);
    write_proc_file("/proc/self/gid_map", map);
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  // Shared propagation would carry the tmpfs mount back to the host.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Removes everything in the directory open as fd (which it closes). Sets
// *leftover to the path of the first file whose name is_watched accepts.
// Returns false when a directory was moved up to the sandbox root instead,
// so another pass is needed.
bool remove_contents(int fd, const std::string& path, int depth, bool (*is_watched)(const char* name),
                     std::string* leftover) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) die("fdopendir(%s): %s", path.c_str(), strerror(errno));
  bool complete = true;
  while (struct dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string child = path + "/" + name;
    if (is_watched(name) && leftover->empty()) *leftover = child;
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        die("fstatat(%s): %s", child.c_str(), strerror(errno));
      }
      is_directory = S_ISDIR(status.st_mode);
    }
    if (!is_directory) {
      if (unlinkat(dirfd(directory), name, 0) != 0) {
        die("unlink(%s): %s", child.c_str(), strerror(errno));
      }
      continue;
    }
    if (depth >= kRemovalDepth) {
      char moved[64];
      snprintf(moved, sizeof moved, ".vorlan-fuzz-deep-%lu", ++deep_directory_counter);
      if (renameat(dirfd(directory), name, sandbox_fd, moved) != 0) {
        die("rename(%s): %s", child.c_str(), strerror(errno));
      }
      complete = false;
      continue;
    }
    int child_fd = openat(dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) die("open(%s): %s", child.c_str(), strerror(errno));
    complete = remove_contents(child_fd, child, depth + 1, is_watched, leftover) && complete;
    if (unlinkat(dirfd(directory), name, AT_REMOVEDIR) != 0) {
      if (errno != ENOTEMPTY) die("rmdir(%s): %s", child.c_str(), strerror(errno));
      complete = false;
    }
  }
  closedir(directory);
  return complete;
}

// Past this depth trees are not compared (each level holds a descriptor).
constexpr int kSnapshotDepth = 256;

bool snapshot_directory(int fd, const std::string& path, int depth, Snapshot* out) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) die("fdopendir(%s): %s", path.c_str(), strerror(errno));
  bool complete = true;
  while (struct dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // Holds identities (inode, times) that a second start changes by design.
    if (strcmp(name, REUSE_RECORD_NAME) == 0) continue;
    std::string child = path + "/" + name;
    struct stat status;
    if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      die("fstatat(%s): %s", child.c_str(), strerror(errno));
    }
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = readlinkat(dirfd(directory), name, target, sizeof target - 1);
      if (length < 0) die("readlink(%s): %s", child.c_str(), strerror(errno));
      (*out)[child] = "link -> " + std::string(target, static_cast<size_t>(length));
    } else if (S_ISREG(status.st_mode)) {
      int file = openat(dirfd(directory), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) die("open(%s): %s", child.c_str(), strerror(errno));
      uLong crc = crc32(0L, Z_NULL, 0);
      // Not on the stack: one frame per level of a deep tree.
      static unsigned char buffer[65536];
      ssize_t n;
      while ((n = read(file, buffer, sizeof buffer)) > 0) {
        crc = crc32(crc, buffer, static_cast<uInt>(n));
      }
      close(file);
      char description[96];
      snprintf(description, sizeof description, "file %s size %lld crc %08lx", mode,
               static_cast<long long>(status.st_size), crc);
      (*out)[child] = description;
    } else if (S_ISDIR(status.st_mode)) {
      (*out)[child] = std::string("directory ") + mode;
      if (depth >= kSnapshotDepth) {
        complete = false;
        continue;
      }
      int child_fd = openat(dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) die("open(%s): %s", child.c_str(), strerror(errno));
      complete = snapshot_directory(child_fd, child, depth + 1, out) && complete;
    } else {
      (*out)[child] = "other";
    }
  }
  closedir(directory);
  return complete;
}

// libFuzzer writes artifacts while the root is the sandbox, where an absolute
// path would not reach the intended directory. The same place, written
// relative to the working directory, still does.
void make_artifact_paths_relative(int argc, char** argv) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd: %s", strerror(errno));
  std::string up;
  for (const char* c = cwd; *c != '\0'; ++c) {
    if (*c == '/' && c[1] != '\0') up += "../";
  }
  for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
    size_t length = strlen(flag);
    for (int i = 1; i < argc; ++i) {
      if (strncmp(argv[i], flag, length) != 0 || argv[i][length] != '/') continue;
      std::string relative = std::string(flag) + (up.empty() ? "./" : up) + (argv[i] + length + 1);
      argv[i] = strdup(relative.c_str());  // lives as long as argv
    }
  }
}

}  // namespace

void enter_sandbox() {
  if (chroot(sandbox_path) != 0) {
    die("refusing to fuzz unconfined: chroot(%s): %s", sandbox_path, strerror(errno));
  }
  struct stat root;
  struct stat sandbox;
  if (stat("/", &root) != 0 || fstat(sandbox_fd, &sandbox) != 0 ||
      root.st_dev != sandbox.st_dev || root.st_ino != sandbox.st_ino) {
    die("refusing to fuzz unconfined: the root is not the sandbox after chroot");
  }
  inside_sandbox = true;
}

void leave_sandbox() {
  if (fchdir(real_root_fd) != 0 || chroot(".") != 0 || fchdir(real_cwd_fd) != 0) {
    die("cannot leave the sandbox: %s", strerror(errno));
  }
  inside_sandbox = false;
}

std::string clear_sandbox(bool (*is_watched)(const char* name)) {
  std::string leftover;
  for (;;) {
    int fd = openat(sandbox_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open(sandbox): %s", strerror(errno));
    if (remove_contents(fd, "", 0, is_watched, &leftover)) return leftover;
  }
}

bool take_snapshot(Snapshot* out) {
  out->clear();
  int fd = openat(sandbox_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open(sandbox): %s", strerror(errno));
  return snapshot_directory(fd, "", 0, out);
}

std::string first_difference(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, description] : before) {
    auto found = after.find(path);
    if (found == after.end()) return path + ": " + description + ", then missing";
    if (found->second != description) return path + ": " + description + ", then " + found->second;
  }
  for (const auto& [path, description] : after) {
    if (before.find(path) == before.end()) return path + ": missing, then " + description;
  }
  return "";
}

void make_directories(const char* path) {
  char partial[PATH_MAX];
  for (const char* slash = strchr(path + 1, '/');; slash = strchr(slash + 1, '/')) {
    size_t length = slash != nullptr ? static_cast<size_t>(slash - path) : strlen(path);
    memcpy(partial, path, length);
    partial[length] = '\0';
    if (mkdir(partial, 0700) != 0 && errno != EEXIST) die("mkdir(%s): %s", partial, strerror(errno));
    if (slash == nullptr) return;
  }
}

void sandbox_initialize(int* argc, char*** argv) {
  diagnostics_fd = move_high(dup(2), "dup(stderr)");

  const char* parent = getenv("VORLAN_FUZZ_SANDBOX_PARENT");
  if (parent == nullptr) parent = getenv("TMPDIR");
  if (parent == nullptr) parent = "/tmp";
  char absolute_parent[PATH_MAX];
  if (realpath(parent, absolute_parent) == nullptr) {
    die("sandbox parent %s: %s", parent, strerror(errno));
  }
  snprintf(sandbox_path, sizeof sandbox_path, "%s/vorlan-fuzz-XXXXXX", absolute_parent);
  if (mkdtemp(sandbox_path) == nullptr) die("mkdtemp(%s): %s", sandbox_path, strerror(errno));
  atexit(remove_sandbox);

  if (private_mount_namespace() &&
      mount("vorlan-fuzz", sandbox_path, "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsOptions) == 0) {
    tmpfs_mounted = true;
  } else {
    dprintf(diagnostics_fd,
            "payload_fuzz: no private tmpfs (%s); unpacking to %s on disk, each file capped "
            "at %lu bytes but not their total\n",
            strerror(errno), sandbox_path, static_cast<unsigned long>(kFileSizeLimit));
  }
  sandbox_fd = move_high(open(sandbox_path, O_PATH | O_DIRECTORY | O_CLOEXEC), "open(sandbox)");
  // Opened only now: descriptors from before the unshare would lead back
  // into the old mount namespace, where the sandbox path is the bare
  // directory under the tmpfs.
  real_root_fd = move_high(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "open(/)");
  real_cwd_fd = move_high(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC), "open(.)");

  // Proves the confinement works before anything is unpacked.
  enter_sandbox();
  leave_sandbox();

  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kFileSizeLimit) {
    limit.rlim_cur = kFileSizeLimit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) die("setrlimit: %s", strerror(errno));
  }

  // The symbolizer is a separate program, found and started on first use;
  // started now, it keeps working while the root is the sandbox.
  char frame[256];
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", frame, sizeof frame);

  make_artifact_paths_relative(*argc, *argv);
  initialized = true;
}
