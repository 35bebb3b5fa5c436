#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "payload/payload.h"
#include "spec/spec.h"

char target_path[PATH_BUFFER_SIZE];
char exec_target[PATH_BUFFER_SIZE];

namespace {

// Directories known to exist: an entry is never tested again, removed or
// freed. Written only by ensure_directory. Each path's hash is compared
// before its text: the paths share a long prefix (the target directory),
// which a byte-wise strcmp, musl's, would otherwise walk for every entry.
struct DirectoryRegistry {
  char* paths[DIRECTORY_REGISTRY_CAPACITY];
  uint32_t hashes[DIRECTORY_REGISTRY_CAPACITY];
  int32_t count;
};

DirectoryRegistry registry;
char name_buffer[ENTRY_NAME_CAPACITY];
unsigned char chunk_buffer[COPY_CHUNK_SIZE];

// Content is written to a temporary file beside the target and renamed over
// it, so a reader (a running application, a second launcher checksumming the
// same file) only ever sees a complete old or a complete new file. The name
// carries the pid so concurrent launchers never share one, and is used
// relative to its directory so a target path of the longest length still
// leaves room for it.
int temp_directory_fd = -1;
char temp_name[32];
// A temporary file exists; the exit handler removes it should the process
// stop before the rename.
bool temp_pending = false;
// Descriptor of the temporary file while it is being written.
int temp_file_fd = -1;

void remove_pending_temp() {
  reuse_record_abandon();
  if (temp_pending) {
    int saved = errno;
    unlinkat(temp_directory_fd, temp_name, 0);
    errno = saved;
    temp_pending = false;
  }
}

// Every failure path ends with exit(), so one exit handler covers them all.
void register_temp_cleanup() {
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(remove_pending_temp);
  }
}

// Opens the directory of target_path for the temporary file.
bool open_temp_directory() {
  static char directory[PATH_BUFFER_SIZE];
  copy_string_bounded(directory, target_path, sizeof directory);
  char* slash = strrchr(directory, '/');
  if (slash == nullptr) {
    copy_string_bounded(directory, ".", sizeof directory);
  } else if (slash == directory) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  temp_directory_fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  snprintf(temp_name, sizeof temp_name, ".vorlan-%ld.tmp", static_cast<long>(getpid()));
  return temp_directory_fd >= 0;
}

void close_temp_directory() {
  int saved = errno;
  close(temp_directory_fd);
  temp_directory_fd = -1;
  errno = saved;
}

// FNV-1a.
uint32_t path_hash(const char* path) {
  uint32_t hash = 2166136261u;
  for (; *path != '\0'; ++path) hash = (hash ^ static_cast<unsigned char>(*path)) * 16777619u;
  return hash;
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

uint32_t read_u32_le() {
  unsigned char bytes[4];
  payload_read_bytes(bytes, sizeof bytes);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t read_u64_le() {
  unsigned char bytes[8];
  payload_read_bytes(bytes, sizeof bytes);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void skip_content(uint64_t size) {
  while (size > 0) {
    size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
    payload_read_bytes(chunk_buffer, n);
    size -= n;
  }
}

// A mode report was made: the start goes on, but it keeps no reuse record.
bool mode_reported = false;
// The target directory passed check_target_directory in this process.
bool target_checked = false;

// Owner-execute always; group and others where they may read the file.
mode_t with_execute_permission(mode_t mode) {
  mode = (mode & 07777) | S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return mode;
}

void add_execute_permission(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report_errno("fstat", errno);
    mode_reported = true;
    return;
  }
  if (fchmod(fd, with_execute_permission(status.st_mode)) != 0) {
    report_errno("fchmod", errno);
    mode_reported = true;
  }
}

// With reuse by identity a start may skip everything, so a full pass puts
// back an execute bit that was taken from an executable entry whose content
// still matches; otherwise the application could never start again.
void restore_execute_permission() {
  struct stat status;
  if (lstat(target_path, &status) == 0 && S_ISREG(status.st_mode) && !(status.st_mode & S_IXUSR)) {
    chmod(target_path, with_execute_permission(status.st_mode));
  }
}

// Creates the temporary file exclusively. One left by an earlier process that
// had the same pid and was killed is stale: remove it and try once more.
int create_temp_file() {
  if (!open_temp_directory()) return -1;
  temp_file_fd = -1;
  int fd = openat(temp_directory_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    unlinkat(temp_directory_fd, temp_name, 0);
    fd = openat(temp_directory_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd >= 0) {
    temp_pending = true;
    temp_file_fd = fd;
  }
  return fd;
}

void move_temp_into_place() {
  if (renameat(temp_directory_fd, temp_name, AT_FDCWD, target_path) != 0) {
    open_failure_exit();
  }
  temp_pending = false;
  close_temp_directory();
}

void write_file(uint64_t size, uint32_t checksum, uint8_t flags) {
  create_parent_directories(target_path);
  int fd = create_temp_file();
  if (fd < 0) open_failure_exit();
  uint32_t crc = 0;
  while (size > 0) {
    size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
    payload_read_bytes(chunk_buffer, n);
    crc = checksum_update(crc, chunk_buffer, n);
    if (!write_all(fd, chunk_buffer, n)) unpack_failure_exit();
    size -= n;
  }
  // The frame carries no checksum of its own, so damage inside stored
  // (uncompressed) blocks decodes without complaint: the record's checksum is
  // what keeps a damaged file from reaching the application.
  if ((crc == 0 ? 1 : crc) != checksum) {
    temp_file_fd = -1;
    close(fd);
    fatal_exit("Error, couldn't decode attached data.");
  }
  if (flags & ENTRY_EXECUTABLE) add_execute_permission(fd);
  temp_file_fd = -1;
  if (close(fd) != 0) unpack_failure_exit();
  move_temp_into_place();
}

void make_link() {
  create_parent_directories(target_path);
  if (!open_temp_directory()) open_failure_exit();
  if (symlinkat(name_buffer, temp_directory_fd, temp_name) != 0) {
    if (errno != EEXIST) open_failure_exit();
    unlinkat(temp_directory_fd, temp_name, 0);
    if (symlinkat(name_buffer, temp_directory_fd, temp_name) != 0) open_failure_exit();
  }
  temp_pending = true;
  move_temp_into_place();
}

[[noreturn]] void unsafe_target_exit(const char* reason) {
  fprintf(stderr, "Error, refusing to unpack into '%s': %s.\n", target_directory, reason);
  launcher_exit(2);
}

[[noreturn]] void target_path_too_long_exit() {
  fprintf(stderr,
          "Error, target path for '%s' would be longer than %lu characters.\n",
          name_buffer, PATH_BUFFER_SIZE - 1);
  launcher_exit(2);
}

}  // namespace

// A target directory that someone else owns or may write could have its
// files swapped between the checksum and the exec, so the launcher would run
// code it did not write. Missing levels are created first (mode 0700), so
// what is checked is whatever stands at the path afterwards; a final
// symbolic link is judged by its own owner before it is followed. A
// directory that cannot be had at all is left to the first record to report.
void check_target_directory() {
  if (target_checked) return;
  target_checked = true;
  const char* directory = target_directory[0] != '\0' ? target_directory : "/";
  create_parent_directories(directory);
  ensure_directory(directory);
  struct stat status;
  if (lstat(directory, &status) != 0) return;
  uid_t user = getuid();
  if (S_ISLNK(status.st_mode)) {
    if (status.st_uid != user && status.st_uid != 0) {
      unsafe_target_exit("it is a symbolic link owned by another user");
    }
    if (stat(directory, &status) != 0) return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  if (status.st_uid != user) unsafe_target_exit("the directory is owned by another user");
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    unsafe_target_exit("the directory is writable by group or others");
  }
}

void open_failure_exit() {
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", target_path);
  launcher_exit(2);
}

void unpack_failure_exit() {
  report_errno("Error, couldn't unpack file to target path.", errno);
  launcher_exit(2);
}

bool ensure_directory(const char* path) {
  uint32_t hash = path_hash(path);
  for (int32_t i = 0; i < registry.count; ++i) {
    if (registry.hashes[i] == hash && strcmp(registry.paths[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  if (registry.count < DIRECTORY_REGISTRY_CAPACITY) {
    char* copy = strdup(path);
    if (copy != nullptr) {
      registry.hashes[registry.count] = hash;
      registry.paths[registry.count++] = copy;
    }
  }
  return true;
}

void create_parent_directories(const char* path) {
  // Each level whose first ensure_directory failed is ensured again on the
  // way down, top first, once the level above it exists: the order of calls
  // a recursion would make, without a path buffer per level on the stack.
  static char parent[PATH_BUFFER_SIZE];
  // Every level removes at least one character (consecutive slashes make
  // levels of one), so a path has at most as many levels as characters.
  static uint16_t failed_cuts[PATH_BUFFER_SIZE];
  size_t failed = 0;
  copy_string_bounded(parent, path, sizeof parent);
  for (;;) {
    char* slash = strrchr(parent, '/');
    if (slash == nullptr || slash == parent) break;
    *slash = '\0';
    if (ensure_directory(parent)) break;
    failed_cuts[failed++] = static_cast<uint16_t>(slash - parent);
  }
  while (failed > 0) {
    size_t cut = failed_cuts[--failed];
    memcpy(parent, path, cut);
    parent[cut] = '\0';
    ensure_directory(parent);
  }
}

uint32_t checksum_update(uint32_t crc, const void* data, size_t length) {
  // libdeflate's CRC-32 gives zlib's values, several times faster on
  // processors with carry-less multiplication, and takes any length.
  return libdeflate_crc32(crc, data, length);
}

uint32_t file_checksum(const char* path) {
  // O_NONBLOCK: a fifo planted at the path must not hang the launcher; it
  // changes nothing for regular files.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    close(fd);
    return 0;
  }
  // Every page is read at once: faulting the mapping in up front costs less
  // than one fault per page as the checksum walks it.
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) {
    close(fd);
    return 0;
  }
  uint32_t value = checksum_update(0, mapping, static_cast<size_t>(size));
  munmap(mapping, static_cast<size_t>(size));
  close(fd);
  return value == 0 ? 1 : value;
}

// Before the first file-system action, once the first record has decoded, so
// damaged data creates nothing on disk.
void prepare_target(bool* prepared) {
  if (*prepared) return;
  *prepared = true;
  check_target_directory();
  if (REUSE_MODE == REUSE_STAT) reuse_record_begin();
}

void unpack_entries() {
  register_temp_cleanup();
  bool prepared = false;
  static char entry_name[ENTRY_NAME_CAPACITY];
  for (;;) {
    payload_read_text(name_buffer);
    if (name_buffer[0] == '\0') break;

    copy_string_bounded(target_path, target_directory, sizeof target_path);
    if (!append_string_bounded(target_path, "/", sizeof target_path) ||
        !append_string_bounded(target_path, name_buffer, sizeof target_path)) {
      target_path_too_long_exit();
    }
    if (exec_target[0] == '\0') {
      copy_string_bounded(exec_target, target_path, sizeof exec_target);
    }
    copy_string_bounded(entry_name, name_buffer, sizeof entry_name);

    unsigned char flags;
    payload_read_byte(&flags);
    if (flags & ENTRY_SYMLINK) {
      payload_read_text(name_buffer);
      prepare_target(&prepared);
      make_link();
      reuse_record_note(entry_name, true, name_buffer);
      continue;
    }
    uint64_t size = read_u64_le();
    uint32_t checksum = read_u32_le();
    // The writer never stores 0, which file_checksum reports for a missing
    // file: taken as it comes, a damaged 0 would pass a missing file as
    // unpacked.
    if (checksum == 0) fatal_exit("Error, couldn't decode attached data.");
    prepare_target(&prepared);
    // A stored checksum is never 0, which file_checksum reports for a file
    // that is missing or unreadable: only a file with the same content
    // matches, and its content need not be written again.
    if (file_checksum(target_path) == checksum) {
      skip_content(size);
      if (REUSE_MODE == REUSE_STAT && (flags & ENTRY_EXECUTABLE)) restore_execute_permission();
    } else {
      write_file(size, checksum, flags);
    }
    reuse_record_note(entry_name, false, nullptr);
  }
  if (mode_reported) {
    reuse_record_abandon();
  } else {
    reuse_record_commit();
  }
}

void unpack_reset() {
  if (temp_file_fd >= 0) {
    close(temp_file_fd);
    temp_file_fd = -1;
  }
  target_checked = false;
  mode_reported = false;
  remove_pending_temp();
  if (temp_directory_fd >= 0) close_temp_directory();
  for (int32_t i = 0; i < registry.count; ++i) free(registry.paths[i]);
  registry.count = 0;
  exec_target[0] = '\0';
  target_path[0] = '\0';
}
