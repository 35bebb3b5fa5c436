// The record of file identities that lets a start skip the attached data.
//
// Layout, all integers little-endian:
//   "QVR1", the 32-byte identity of the attached data,
//   then per entry: kind (1 file, 2 link), name length (u16), name,
//     for a link: target length (u16), target,
//     device, inode, size (u64 each), mode (u32),
//     modification seconds, nanoseconds, change seconds, nanoseconds (i64),
//   then the entry count (u32) and the CRC-32 of every byte before it (u32).
// The CRC makes a truncated or damaged record fail as a whole.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include "reuse/reuse.h"
#include "tree/tree.h"

namespace {

constexpr char RECORD_MAGIC[4] = {'Q', 'V', 'R', '1'};
constexpr unsigned char KIND_FILE = 1;
constexpr unsigned char KIND_LINK = 2;
constexpr size_t IDENTITY_BYTES = 3 * 8 + 4 + 4 * 8;

// --- Writing: buffered into a temporary file in the target directory. ---
int record_directory_fd = -1;
int record_fd = -1;
char record_temp_name[48];
unsigned char record_buffer[65536];
size_t record_fill = 0;
uint32_t record_crc = 0;
uint32_t record_count = 0;
bool record_failed = false;

// Writes out the buffered bytes; a failure marks the record as lost.
void flush_record_buffer() {
  const unsigned char* out = record_buffer;
  while (record_fill > 0 && !record_failed) {
    ssize_t written = write(record_fd, out, record_fill);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      record_failed = true;
      return;
    }
    out += written;
    record_fill -= static_cast<size_t>(written);
  }
}

void put_bytes(const void* data, size_t length) {
  if (record_fd < 0 || record_failed) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  record_crc = crc32_update(record_crc, bytes, length);
  while (length > 0) {
    if (record_fill == sizeof record_buffer) flush_record_buffer();
    if (record_failed) return;
    size_t n = sizeof record_buffer - record_fill;
    if (n > length) n = length;
    memcpy(record_buffer + record_fill, bytes, n);
    record_fill += n;
    bytes += n;
    length -= n;
  }
}

// The low count bytes of value, least significant first.
void put_little_endian(uint64_t value, int count) {
  unsigned char bytes[8];
  store_little_endian(bytes, value, count);
  put_bytes(bytes, static_cast<size_t>(count));
}

void put_text(const char* text) {
  size_t length = strlen(text);
  put_little_endian(length, 2);
  put_bytes(text, length);
}

void put_identity(const struct stat& status) {
  put_little_endian(status.st_dev, 8);
  put_little_endian(status.st_ino, 8);
  put_little_endian(static_cast<uint64_t>(status.st_size), 8);
  put_little_endian(status.st_mode, 4);
  put_little_endian(static_cast<uint64_t>(status.st_mtim.tv_sec), 8);
  put_little_endian(static_cast<uint64_t>(status.st_mtim.tv_nsec), 8);
  put_little_endian(static_cast<uint64_t>(status.st_ctim.tv_sec), 8);
  put_little_endian(static_cast<uint64_t>(status.st_ctim.tv_nsec), 8);
}

// --- Reading: bounds-checked walk over a mapping of the record. ---
struct Reader {
  const unsigned char* at;
  const unsigned char* end;
};

bool take(Reader& reader, void* out, size_t length) {
  if (static_cast<size_t>(reader.end - reader.at) < length) return false;
  memcpy(out, reader.at, length);
  reader.at += length;
  return true;
}

bool take_text(Reader& reader, char* out) {
  unsigned char length_bytes[2];
  if (!take(reader, length_bytes, 2)) return false;
  size_t length = static_cast<size_t>(load_little_endian(length_bytes, 2));
  if (length == 0 || length >= ENTRY_NAME_CAPACITY) return false;
  if (!take(reader, out, length)) return false;
  out[length] = '\0';
  return memchr(out, '\0', length) == nullptr;
}

bool same_identity(Reader& reader, const struct stat& status) {
  unsigned char bytes[IDENTITY_BYTES];
  if (!take(reader, bytes, sizeof bytes)) return false;
  return load_little_endian(bytes, 8) == status.st_dev && load_little_endian(bytes + 8, 8) == status.st_ino &&
         load_little_endian(bytes + 16, 8) == static_cast<uint64_t>(status.st_size) &&
         load_little_endian(bytes + 24, 4) == status.st_mode &&
         load_little_endian(bytes + 28, 8) == static_cast<uint64_t>(status.st_mtim.tv_sec) &&
         load_little_endian(bytes + 36, 8) == static_cast<uint64_t>(status.st_mtim.tv_nsec) &&
         load_little_endian(bytes + 44, 8) == static_cast<uint64_t>(status.st_ctim.tv_sec) &&
         load_little_endian(bytes + 52, 8) == static_cast<uint64_t>(status.st_ctim.tv_nsec);
}

// Looks entries up relative to their directory, opened once for the run of
// entries it holds (they come sorted by path), so that each lookup resolves
// one component instead of the whole path.
struct DirectoryCursor {
  int target_fd = -1;
  int fd = -1;
  char path[ENTRY_NAME_CAPACITY] = "";

  ~DirectoryCursor() {
    if (fd >= 0 && fd != target_fd) close(fd);
    if (target_fd >= 0) close(target_fd);
  }

  // The directory holding name, relative to the target; its base name is
  // returned in *base. -1 when it cannot be opened.
  int directory_of(const char* name, const char** base) {
    const char* slash = strrchr(name, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - name) : 0;
    *base = slash != nullptr ? slash + 1 : name;
    if (fd >= 0 && strncmp(path, name, length) == 0 && path[length] == '\0') return fd;
    if (fd >= 0 && fd != target_fd) close(fd);
    fd = -1;
    memcpy(path, name, length);
    path[length] = '\0';
    fd = length == 0 ? target_fd : openat(target_fd, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }
};

// Walks every entry of a record whose frame (magic, identity, CRC) is valid.
bool entries_match(Reader reader, uint32_t count, const char* target_directory, char* program_path) {
  static char name[ENTRY_NAME_CAPACITY];
  static char recorded_target[ENTRY_NAME_CAPACITY];
  static char disk_target[ENTRY_NAME_CAPACITY];
  DirectoryCursor cursor;
  cursor.target_fd = open(target_directory[0] != '\0' ? target_directory : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cursor.target_fd < 0) return false;
  size_t directory_length = strlen(target_directory);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char kind;
    if (!take(reader, &kind, 1) || !take_text(reader, name)) return false;
    if (kind == KIND_LINK && !take_text(reader, recorded_target)) return false;
    if (kind != KIND_FILE && kind != KIND_LINK) return false;
    // A name is relative below the target, as every full pass made it.
    if (name[0] == '/' || directory_length + 1 + strlen(name) >= PATH_BUFFER_SIZE) return false;
    if (i == 0) join_path(program_path, target_directory, name);
    const char* base;
    int directory = cursor.directory_of(name, &base);
    struct stat status;
    if (directory < 0 || fstatat(directory, base, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_identity(reader, status)) {
      return false;
    }
    if (kind == KIND_FILE && !S_ISREG(status.st_mode)) return false;
    if (kind == KIND_LINK) {
      if (!S_ISLNK(status.st_mode)) return false;
      ssize_t length = readlinkat(directory, base, disk_target, sizeof disk_target - 1);
      if (length < 0) return false;
      disk_target[length] = '\0';
      if (strcmp(disk_target, recorded_target) != 0) return false;
    }
  }
  return reader.at == reader.end && count > 0;
}

}  // namespace

bool reuse_record_matches(const char* target_directory, char* program_path) {
  program_path[0] = '\0';
  char path[PATH_BUFFER_SIZE];
  if (!join_path(path, target_directory, REUSE_RECORD_NAME)) return false;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The record is only as trustworthy as the directory holding it.
  check_target_directory(target_directory);
  struct stat status;
  constexpr size_t minimum = sizeof RECORD_MAGIC + ATTACHED_DATA_IDENTITY_SIZE + 8;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<size_t>(status.st_size) < minimum) {
    close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(status.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) return false;
  const auto* bytes = static_cast<const unsigned char*>(mapping);
  uint32_t count = static_cast<uint32_t>(load_little_endian(bytes + size - 8, 4));
  uint32_t crc = static_cast<uint32_t>(load_little_endian(bytes + size - 4, 4));
  bool matches = crc32_update(0, bytes, size - 4) == crc &&
                 memcmp(bytes, RECORD_MAGIC, sizeof RECORD_MAGIC) == 0 &&
                 memcmp(bytes + sizeof RECORD_MAGIC, ATTACHED_DATA_IDENTITY, ATTACHED_DATA_IDENTITY_SIZE) == 0 &&
                 entries_match(Reader{bytes + sizeof RECORD_MAGIC + ATTACHED_DATA_IDENTITY_SIZE, bytes + size - 8},
                               count, target_directory, program_path);
  munmap(mapping, size);
  if (!matches) program_path[0] = '\0';
  return matches;
}

void reuse_record_begin(const char* target_directory) {
  record_directory_fd = open(target_directory[0] != '\0' ? target_directory : "/",
                             O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (record_directory_fd < 0) return;
  snprintf(record_temp_name, sizeof record_temp_name, "%s-%ld.tmp", REUSE_RECORD_NAME,
           static_cast<long>(getpid()));
  unlinkat(record_directory_fd, record_temp_name, 0);
  record_fd = openat(record_directory_fd, record_temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (record_fd < 0) {
    reuse_record_abandon();
    return;
  }
  record_fill = 0;
  record_crc = 0;
  record_count = 0;
  record_failed = false;
  put_bytes(RECORD_MAGIC, sizeof RECORD_MAGIC);
  put_bytes(ATTACHED_DATA_IDENTITY, ATTACHED_DATA_IDENTITY_SIZE);
}

void reuse_record_note(const EntryRecord& record, const char* path) {
  if (record_fd < 0 || record_failed) return;
  struct stat status;
  if (lstat(path, &status) != 0) {
    record_failed = true;
    return;
  }
  bool is_link = entry_is_link(record);
  put_bytes(is_link ? &KIND_LINK : &KIND_FILE, 1);
  put_text(record.name);
  if (is_link) put_text(record.link_target);
  put_identity(status);
  ++record_count;
}

void reuse_record_commit() {
  if (record_fd < 0) return;
  put_little_endian(record_count, 4);
  put_little_endian(record_crc, 4);  // covers everything before it
  flush_record_buffer();
  bool closed = close(record_fd) == 0;
  record_fd = -1;
  if (record_failed || !closed ||
      renameat(record_directory_fd, record_temp_name, record_directory_fd, REUSE_RECORD_NAME) != 0) {
    reuse_record_abandon();
    return;
  }
  close(record_directory_fd);
  record_directory_fd = -1;
}

void reuse_record_abandon() {
  int saved = errno;
  if (record_fd >= 0) {
    close(record_fd);
    record_fd = -1;
  }
  if (record_directory_fd >= 0) {
    unlinkat(record_directory_fd, record_temp_name, 0);
    close(record_directory_fd);
    record_directory_fd = -1;
  }
  errno = saved;
}
