// libFuzzer target: arbitrary attached data through payload_open and
// unpack_entries.
//
// The launcher writes below its target directory only, through descriptors
// of the tree and never through a link or a ".." component; should that
// ever fail, names such as "../../etc/passwd" would be written where they
// point. Every input therefore runs with the process root switched to a throwaway sandbox
// directory (a private tmpfs where the system allows one), and the fuzzer
// refuses to start if that confinement cannot be had. Between inputs the
// real root is back, so libFuzzer reads and writes its corpus as usual.
//
// The working directory is deliberately left outside the sandbox: libFuzzer
// writes crash, timeout and OOM artifacts from inside an input's execution,
// relative to it. The launcher never resolves a relative path (every path it
// makes starts with target_directory, which is absolute here), so the
// outside working directory gives it no way out.
//
// The target directory depends on the input's size (modulo 16), so that any
// input always runs the same way: mostly a plain, missing directory, but
// also the shapes a path spec can produce or a user can leave behind (see
// TargetShape). One where the launcher must refuse to unpack is checked to
// be refused.
//
// The launcher runs in REUSE_STAT mode, which does everything the checksum
// mode does and also writes the record of file identities; after a complete
// unpack that record is read back with reuse_record_matches.
//
// Checked after every input, besides what the sanitizers report:
// - no temporary file of this process (content, link or reuse record) is
//   left anywhere in the sandbox;
// - a complete unpack leaves no file descriptor open;
// - an unsafe target directory never gets an entry unpacked into it;
// - after a complete unpack, the program to run (the first record's path)
//   exists, and a reuse record that matches names that same program;
// - after a complete unpack of records whose names cannot alias one another
//   (no links, no "", "." or ".." components), every name holds the content
//   and execute permission the records call for;
// - after a complete unpack, a second one over its result (the next start of
//   the same launcher) completes as well and leaves the same tree: the same
//   paths, types, permissions, contents and link targets; except for a
//   stream that puts a record below an earlier link record, whose link the
//   first unpack replaced by a directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/base.h"
#include "format/format.h"
#include "payload/payload.h"
#include "reuse/reuse.h"
#include "unpack/unpack.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// Several levels deep, so that names climbing out with ".." still land in
// the sandbox and have existing directories to pass through on the way.
constexpr char kTargetDirectory[] = "/t/u/v/w";

enum class TargetShape {
  kPlain,           // missing; created by the launcher
  kLong,            // 3827 characters: names past 268 do not fit in a path
  kTrailingSlash,   // "/t/u/v/w/", as "{TEMP}/" could give
  kSandboxRoot,     // "", as "{HOME}" with HOME=/ gives
  kSymlink,         // a link, owned by the user, to a directory of theirs
  kGroupWritable,   // must be refused
  kForeignOwner,    // must be refused; needs root, else group-writable
  // Cannot be created: below a regular file, through 2100 slashes in a row,
  // as "{TEMP}/w" with TMPDIR=/some/file//////... gives. Costs thousands of
  // system calls and stops every input alike, so it comes up rarely.
  kSlashesBelowFile,
};

TargetShape shape_for(size_t size) {
  switch (size % 16) {
    case 9: return size % 256 == 9 ? TargetShape::kSlashesBelowFile : TargetShape::kPlain;
    case 10: return TargetShape::kForeignOwner;
    case 11: return TargetShape::kLong;
    case 12: return TargetShape::kTrailingSlash;
    case 13: return TargetShape::kSandboxRoot;
    case 14: return TargetShape::kSymlink;
    case 15: return TargetShape::kGroupWritable;
    default: return TargetShape::kPlain;
  }
}

// Zstandard lets a few bytes of input decode to gigabytes. Any one file stops
// at kFileSizeLimit (EFBIG, reported by the launcher as an unpack failure);
// the tmpfs size bounds all files of one input together.
constexpr rlim_t kFileSizeLimit = 16 << 20;
constexpr char kTmpfsOptions[] = "size=64m,mode=0700";

// Deeper directories are moved up to the sandbox root before being removed,
// so that removal never holds more than this many descriptors.
constexpr int kRemovalDepth = 64;

// The descriptors compared before and after an input: the launcher's are
// always among the lowest free ones, and it holds few at a time.
constexpr int kWatchedDescriptors = 24;

// Descriptors of the harness itself, above anything the launcher opens.
constexpr int kHarnessDescriptorBase = 900;

jmp_buf exit_jump;
int exit_errno;  // errno when the launcher gave up, for telling ENOSPC apart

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

// A failure during set-up leaves nothing behind; one while fuzzing leaves
// the sandbox as it was, for a look at what the launcher made.
[[noreturn]] void die(const char* format, ...) {
  if (!initialized) remove_sandbox();
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  dprintf(diagnostics_fd, "payload_fuzz: %s\n", message);
  abort();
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

// The launcher names every temporary (content, link or reuse record)
// ".vorlan-", 16 hexadecimal digits, ".tmp".
bool is_launcher_temporary(const char* name) {
  if (strlen(name) != 28 || strncmp(name, ".vorlan-", 8) != 0 || strcmp(name + 24, ".tmp") != 0) return false;
  for (int i = 8; i < 24; ++i) {
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes everything in the directory open as fd (which it closes). Sets
// *leftover to the path of a temporary file of this process, if any is met.
// Returns false when a directory was moved up to the sandbox root instead,
// so another pass is needed.
bool remove_contents(int fd, const std::string& path, int depth, std::string* leftover) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) die("fdopendir(%s): %s", path.c_str(), strerror(errno));
  bool complete = true;
  while (struct dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string child = path + "/" + name;
    if (is_launcher_temporary(name) && leftover->empty()) *leftover = child;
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
    complete = remove_contents(child_fd, child, depth + 1, leftover) && complete;
    if (unlinkat(dirfd(directory), name, AT_REMOVEDIR) != 0) {
      if (errno != ENOTEMPTY) die("rmdir(%s): %s", child.c_str(), strerror(errno));
      complete = false;
    }
  }
  closedir(directory);
  return complete;
}

// Empties the sandbox. Returns the path of a leftover temporary file, or "".
std::string clear_sandbox() {
  std::string leftover;
  for (;;) {
    int fd = openat(sandbox_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open(sandbox): %s", strerror(errno));
    if (remove_contents(fd, "", 0, &leftover)) return leftover;
  }
}

// What a start leaves behind, by path below the sandbox root: type,
// permissions, and the content's size and CRC-32 or the link's target.
using Snapshot = std::map<std::string, std::string>;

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

// False when the tree is too deep to compare.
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

// The launcher's expanded target directory, and the program its unpacking
// names (static: both must keep their values across the longjmp).
char target_directory[PATH_BUFFER_SIZE];
char program_path[PATH_BUFFER_SIZE];

// Sets target_directory for shape, creating what must exist beforehand.
// Returns whether the launcher must refuse the directory.
bool prepare_target_directory(TargetShape shape) {
  std::string directory = kTargetDirectory;
  bool unsafe = false;
  switch (shape) {
    case TargetShape::kPlain:
      break;
    case TargetShape::kLong:
      for (int i = 0; i < 19; ++i) directory += "/" + std::string(200, 'L');
      break;
    case TargetShape::kTrailingSlash:
      directory += "/";
      break;
    case TargetShape::kSandboxRoot:
      directory = "";
      break;
    case TargetShape::kSlashesBelowFile: {
      make_directories("/t/u/v");
      int fd = open("/t/u/v/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) die("create /t/u/v/file: %s", strerror(errno));
      close(fd);
      directory = "/t/u/v/file" + std::string(2100, '/') + "w";
      break;
    }
    case TargetShape::kSymlink:
      make_directories("/t/u/v/real");
      if (symlink("real", kTargetDirectory) != 0) die("symlink: %s", strerror(errno));
      break;
    case TargetShape::kForeignOwner:
      if (geteuid() == 0) {
        make_directories(kTargetDirectory);
        if (chown(kTargetDirectory, 4242, 4242) != 0) die("chown: %s", strerror(errno));
        unsafe = true;
        break;
      }
      [[fallthrough]];
    case TargetShape::kGroupWritable:
      make_directories(kTargetDirectory);
      if (chmod(kTargetDirectory, 0770) != 0) die("chmod: %s", strerror(errno));
      unsafe = true;
      break;
  }
  copy_string_bounded(target_directory, directory.c_str(), sizeof target_directory);
  return unsafe;
}

uint64_t open_descriptors() {
  uint64_t mask = 0;
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) mask |= uint64_t{1} << fd;
  }
  return mask;
}

void remove_sandbox() {
  if (sandbox_path[0] == '\0') return;
  if (inside_sandbox && real_root_fd >= 0) {
    inside_sandbox = false;  // so that a failure here does not come back
    if (fchdir(real_root_fd) != 0 || chroot(".") != 0 || fchdir(real_cwd_fd) != 0) return;
  }
  if (tmpfs_mounted) umount2(sandbox_path, MNT_DETACH);
  rmdir(sandbox_path);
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

// --- Mutation through the compression ---
//
// Bytes mutated inside a Zstandard frame almost always break it, so most
// mutations decode the entry stream, mutate that, optionally repair the
// records' checksums (a wrong one stops the unpack at the first file), and
// compress it again with varying frame parameters. The rest mutate the raw
// bytes, which is what exercises the decoder's error paths.

constexpr size_t kMutationStreamLimit = 1 << 20;

bool decode_entry_stream(const uint8_t* data, size_t size, std::string* stream) {
  if (size < PAYLOAD_MAGIC_SIZE || memcmp(data, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    return false;
  }
  static ZSTD_DCtx* dctx = ZSTD_createDCtx();
  static std::vector<char> decoded(kMutationStreamLimit);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_inBuffer input{data + PAYLOAD_MAGIC_SIZE, size - PAYLOAD_MAGIC_SIZE, 0};
  ZSTD_outBuffer output{decoded.data(), decoded.size(), 0};
  size_t result;
  do {
    size_t progress = input.pos + output.pos;
    result = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(result)) return false;
    if (input.pos + output.pos == progress) return false;  // truncated, or too large
  } while (result != 0);
  stream->assign(decoded.data(), output.pos);
  return true;
}

uint64_t get_le(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

void repair_checksums(std::string& stream) {
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string::npos || name_end == at || name_end + 1 >= stream.size()) return;
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    at = name_end + 2;
    if (flags & ENTRY_SYMLINK) {
      size_t target_end = stream.find('\0', at);
      if (target_end == std::string::npos) return;
      at = target_end + 1;
      continue;
    }
    if (stream.size() - at < 12) return;
    uint64_t size = get_le(stream, at, 8);
    size_t content = at + 12;
    if (size > stream.size() - content) return;
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(stream.data() + content),
                      static_cast<uInt>(size));
    uint32_t stored = crc == 0 ? 1 : static_cast<uint32_t>(crc);
    for (int i = 0; i < 4; ++i) stream[at + 8 + i] = static_cast<char>(stored >> (8 * i));
    at = content + size;
  }
}

size_t encode_attached(const std::string& stream, std::minstd_rand& random, uint8_t* out,
                       size_t max_size) {
  static ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1 + static_cast<int>(random() % 3));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                         static_cast<int>(PAYLOAD_MIN_WINDOW_LOG + random() % 8));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, static_cast<int>(random() % 2));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, static_cast<int>(random() % 2));
  if (max_size < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) return 0;
  // Straight into the output: a frame that does not fit fails to compress.
  size_t n = ZSTD_compress2(cctx, out + PAYLOAD_MAGIC_SIZE,
                            max_size - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE, stream.data(),
                            stream.size());
  if (ZSTD_isError(n)) return 0;
  size_t total = PAYLOAD_MAGIC_SIZE + n + PAYLOAD_TRAILER_SIZE;
  memcpy(out, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
  uint64_t trailer = PAYLOAD_MAGIC_SIZE + n;
  for (size_t i = 0; i < PAYLOAD_TRAILER_SIZE; ++i) {
    out[PAYLOAD_MAGIC_SIZE + n + i] = static_cast<uint8_t>(trailer >> (8 * i));
  }
  return total;
}

// --- What the records call for ---

struct ExpectedFile {
  std::string content;
  bool executable;
};

uint32_t stored_checksum_of(const std::string& content) {
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()),
                    static_cast<uInt>(content.size()));
  return crc == 0 ? 1 : static_cast<uint32_t>(crc);
}

// Names that reach no other record's path but by being equal, and none of
// the launcher's own files.
bool simple_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.rfind(".vorlan-", 0) == 0) {
      return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The files a complete unpack of stream leaves, by name, following the
// launcher's rules: a file whose content is on disk already (non-empty, same
// checksum) is left alone, but regains its execute permission in
// REUSE_STAT mode; anything else is written afresh. False when the stream
// has a link or a name that is not simple, or does not parse.
bool expected_files(const std::string& stream, std::map<std::string, ExpectedFile>* files) {
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string::npos) return false;
    std::string name = stream.substr(at, name_end - at);
    if (name.empty()) return true;
    if (!simple_name(name) || name_end + 1 + 12 > stream.size()) return false;
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    if (flags & ENTRY_SYMLINK) return false;
    at = name_end + 2;
    uint64_t size = get_le(stream, at, 8);
    uint32_t checksum = static_cast<uint32_t>(get_le(stream, at + 8, 4));
    at += 12;
    if (size > stream.size() - at) return false;
    bool executable = (flags & ENTRY_EXECUTABLE) != 0;
    auto found = files->find(name);
    if (found != files->end() && !found->second.content.empty() &&
        stored_checksum_of(found->second.content) == checksum) {
      found->second.executable = found->second.executable || executable;
    } else {
      (*files)[name] = ExpectedFile{stream.substr(at, size), executable};
    }
    at += size;
  }
}

// The components of a name as the launcher walks them: empty and "." ones
// dropped.
std::vector<std::string> walked_components(const std::string& name) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// True when a record's directory passes where an earlier record made a link.
// The launcher replaces that link by the directory (it never writes through
// a link), so the next start finds a directory where the link record wants
// its link and stops there. The packer never writes such a stream: it
// stores links as links and never looks below them.
bool passes_through_an_earlier_link(const std::string& stream) {
  std::vector<std::vector<std::string>> links;
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string::npos || name_end + 1 >= stream.size()) return false;
    std::string name = stream.substr(at, name_end - at);
    if (name.empty()) return false;
    std::vector<std::string> components = walked_components(name);
    for (const auto& link : links) {
      if (link.size() < components.size() && std::equal(link.begin(), link.end(), components.begin())) return true;
    }
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    at = name_end + 2;
    if (flags & ENTRY_SYMLINK) {
      links.push_back(components);
      size_t target_end = stream.find('\0', at);
      if (target_end == std::string::npos) return false;
      at = target_end + 1;
      continue;
    }
    if (at + 12 > stream.size()) return false;
    uint64_t size = get_le(stream, at, 8);
    at += 12;
    if (size > stream.size() - at) return false;
    at += size;
  }
}

// Empty when the tree below target_directory holds what files calls for,
// else what differs.
std::string compare_with_records(const std::map<std::string, ExpectedFile>& files) {
  for (const auto& [name, expected] : files) {
    std::string path = std::string(target_directory) + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return name + ": missing";
    if (!S_ISREG(status.st_mode)) return name + ": not a regular file";
    if (((status.st_mode & S_IXUSR) != 0) != expected.executable) {
      return name + (expected.executable ? ": not executable" : ": executable");
    }
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return name + ": cannot be read";
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (content != expected.content) {
      return name + ": " + std::to_string(content.size()) + " bytes on disk, the records call for " +
             std::to_string(expected.content.size());
    }
  }
  return "";
}

}  // namespace

extern "C" [[noreturn]] void vorlan_fuzz_exit(int) {
  exit_errno = errno;
  longjmp(exit_jump, 1);
}

// Replaces the launcher's weak default.
extern "C" const unsigned char REUSE_MODE = REUSE_STAT;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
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
  if (kTargetDirectory[0] != '/') die("the target directory must be absolute");
  initialized = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool first_input = true;
  if (first_input) {
    // libFuzzer reports SIGXFSZ as a crash; here it only means a file reached
    // the size cap, which the failing write already reports.
    signal(SIGXFSZ, SIG_IGN);
    first_input = false;
  }

  uint64_t descriptors_before = open_descriptors();
  enter_sandbox();
  TargetShape shape = shape_for(size);
  bool unsafe_target = prepare_target_directory(shape);

  // Static, as they must keep their values across the longjmp.
  static bool completed;
  static bool record_matched;
  static char unpacked_program[PATH_BUFFER_SIZE];
  static char recorded_program[PATH_BUFFER_SIZE];
  completed = false;
  record_matched = false;
  if (setjmp(exit_jump) == 0) {
    payload_open(data, size);
    unpack_entries(target_directory, program_path);
    completed = true;
    if (unsafe_target && program_path[0] != '\0') {
      leave_sandbox();
      die("an entry was unpacked into an unsafe target directory (%s)", program_path);
    }
    // Nothing the records do removes a path once made, except replacing a
    // link on the way to it: here only a linked target directory has one.
    struct stat status;
    if (program_path[0] != '\0' && shape != TargetShape::kSymlink &&
        lstat(program_path, &status) != 0) {
      std::string missing = program_path;
      leave_sandbox();
      die("complete unpack, but the program to run is missing: %s", missing.c_str());
    }
    copy_string_bounded(unpacked_program, program_path, sizeof unpacked_program);
    record_matched = reuse_record_matches(target_directory, recorded_program);
  }
  payload_close();
  unpack_reset();

  // The record just written stands for this unpack at the next start, so it
  // must name the same program.
  if (record_matched && strcmp(unpacked_program, recorded_program) != 0) {
    leave_sandbox();
    die("the reuse record names %s as the program, the unpack %s", recorded_program,
        unpacked_program);
  }

  if (completed) {
    std::string stream;
    std::map<std::string, ExpectedFile> files;
    if (decode_entry_stream(data, size, &stream) && expected_files(stream, &files)) {
      std::string difference = compare_with_records(files);
      if (!difference.empty()) {
        leave_sandbox();
        die("the unpacked tree is not what the records call for: %s", difference.c_str());
      }
    }
  }

  // Whether every unpack of this input ended with the end record, which is
  // when no descriptor may be left open.
  bool all_completed = completed;
  if (completed) {
    // Locals, freed before the input ends: memory kept across inputs makes
    // libFuzzer rerun every input in search of a leak.
    Snapshot first;
    Snapshot second;
    bool comparable = take_snapshot(&first);
    static bool completed_again;
    completed_again = false;
    exit_errno = 0;
    if (setjmp(exit_jump) == 0) {
      payload_open(data, size);
      unpack_entries(target_directory, program_path);
      completed_again = true;
    }
    payload_close();
    unpack_reset();
    all_completed = completed_again;
    std::string stream;
    bool self_contradictory = decode_entry_stream(data, size, &stream) && passes_through_an_earlier_link(stream);
    if (!completed_again && exit_errno != ENOSPC && !self_contradictory) {
      leave_sandbox();
      die("a second unpack over the result of a complete one fails");
    }
    if (completed_again && !self_contradictory && comparable && take_snapshot(&second) && first != second) {
      std::string difference = first_difference(first, second);
      leave_sandbox();
      die("a second unpack changes the tree: %s", difference.c_str());
    }
  }

  std::string leftover = clear_sandbox();
  leave_sandbox();
  // The fuzzer learns the temporary names from the comparisons above and
  // may name entries (or their directories) after them; those are the
  // data's own files, not leftovers.
  if (!leftover.empty()) {
    std::string stream;
    std::string base = leftover.substr(leftover.rfind('/') + 1);
    bool named_by_data = decode_entry_stream(data, size, &stream) && stream.find(base) != std::string::npos;
    if (!named_by_data) {
      die("temporary file left behind after %s unpack: %s",
          completed ? "a complete" : "a failed", leftover.c_str());
    }
  }

  // On a failure exit the real launcher's process ends, which closes the
  // file being written; here the harness does it. After complete unpacks
  // nothing may remain open.
  uint64_t leaked = open_descriptors() & ~descriptors_before;
  if (leaked != 0 && all_completed) {
    die("file descriptors left open after a complete unpack (mask %#llx)",
        static_cast<unsigned long long>(leaked));
  }
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (leaked & (uint64_t{1} << fd)) close(fd);
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  static std::string stream;  // kept, so its storage is reused
  if (random() % 4 != 0 && decode_entry_stream(data, size, &stream)) {
    size_t decoded = stream.size();
    size_t capacity = std::min(kMutationStreamLimit, 2 * decoded + 256);
    stream.resize(capacity);
    stream.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(stream.data()), decoded, capacity));
    if (random() % 2 == 0) repair_checksums(stream);
    size_t encoded = encode_attached(stream, random, data, max_size);
    if (encoded != 0) return encoded;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
