// The record of file identities that lets a start skip the attached data.
//
// Layout, all integers little-endian:
//   "QVR1", the 32-byte identity of the attached data,
//   then per entry: kind (1 file, 2 link, 3 directory), name length (u16),
//     name, for a link: target length (u16), target,
//     but for a directory: device, inode, size (u64 each), mode (u32),
//     modification seconds, nanoseconds, change seconds, nanoseconds (i64),
//   then the entry count (u32) and the CRC-32 of every byte before it (u32).
// The CRC makes a truncated or damaged record fail as a whole.
#include <errno.h>
#include <fcntl.h>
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
// An empty directory of the tree, which the application may fill: only
// that it is a directory is kept.
constexpr unsigned char KIND_DIRECTORY = 3;
constexpr size_t IDENTITY_BYTES = 3 * 8 + 4 + 4 * 8;

// --- Writing: buffered into a temporary in the target directory. ---
// Its own descriptor of the target directory: the temporary's lock must
// not be taken or dropped with those of the entries' temporaries.
int record_directory_fd = -1;
TreeTemporary record_temporary;
unsigned char record_buffer[65536];
size_t record_fill = 0;
uint32_t record_crc = 0;
uint32_t record_count = 0;
bool record_failed = false;

// Writes out the buffered bytes; a failure marks the record as lost.
void write_record_buffer() {
  const unsigned char* out = record_buffer;
  while (record_fill > 0 && !record_failed) {
    ssize_t written = write(record_temporary.fd, out, record_fill);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      record_failed = true;
      return;
    }
    out += written;
    record_fill -= static_cast<size_t>(written);
  }
}

// The same for bytes the record's CRC covers, which is computed a buffer at
// a time: a call per field would cost more than the checksum itself.
void flush_record_buffer() {
  record_crc = crc32_update(record_crc, record_buffer, record_fill);
  write_record_buffer();
}

void put_bytes(const void* data, size_t length) {
  if (record_temporary.fd < 0 || record_failed) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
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

// --- Reading: the record streamed through a fixed buffer. ---
// Read, not mapped: a record cut short while it is read must not fault,
// and one of any size costs no more memory than the buffer.
struct Reader {
  int fd;
  uint64_t left;       // bytes of the file not yet read into the buffer
  uint64_t crc_left;   // of those, bytes the CRC covers (all but the last 4)
  size_t at;           // next byte in the buffer
  size_t fill;         // bytes in the buffer
  uint64_t consumed;
  uint32_t crc;        // of every byte read so far that it covers
};

unsigned char read_buffer[65536];

// Reads more of the file behind what the buffer holds.
bool refill(Reader& reader) {
  size_t room = sizeof read_buffer - reader.fill;
  size_t want = reader.left < room ? static_cast<size_t>(reader.left) : room;
  for (;;) {
    ssize_t n = want == 0 ? 0 : read(reader.fd, read_buffer + reader.fill, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Whole pieces at a time: a call per field would cost more than the
    // checksum itself.
    size_t covered = reader.crc_left < static_cast<uint64_t>(n) ? static_cast<size_t>(reader.crc_left)
                                                                 : static_cast<size_t>(n);
    reader.crc = crc32_update(reader.crc, read_buffer + reader.fill, covered);
    reader.crc_left -= covered;
    reader.left -= static_cast<uint64_t>(n);
    reader.fill += static_cast<size_t>(n);
    return true;
  }
}

// The next length bytes (far fewer than the buffer holds), in place in the
// buffer until the next call: fields are compared where they lie, as a
// copy of each would cost more than the comparison. nullptr at the end of
// the file.
const unsigned char* take(Reader& reader, size_t length) {
  if (reader.fill - reader.at < length) {
    size_t tail = reader.fill - reader.at;
    memmove(read_buffer, read_buffer + reader.at, tail);
    reader.at = 0;
    reader.fill = tail;
    while (reader.fill < length) {
      if (!refill(reader)) return nullptr;
    }
  }
  const unsigned char* bytes = read_buffer + reader.at;
  reader.at += length;
  reader.consumed += length;
  return bytes;
}

bool take_text(Reader& reader, char* out) {
  const unsigned char* length_bytes = take(reader, 2);
  if (length_bytes == nullptr) return false;
  size_t length = static_cast<size_t>(load_little_endian(length_bytes, 2));
  if (length == 0 || length >= ENTRY_NAME_CAPACITY) return false;
  const unsigned char* text = take(reader, length);
  if (text == nullptr || memchr(text, '\0', length) != nullptr) return false;
  memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

bool same_identity(Reader& reader, const struct stat& status) {
  const unsigned char* bytes = take(reader, IDENTITY_BYTES);
  return bytes != nullptr && load_little_endian(bytes, 8) == status.st_dev &&
         load_little_endian(bytes + 8, 8) == status.st_ino &&
         load_little_endian(bytes + 16, 8) == static_cast<uint64_t>(status.st_size) &&
         load_little_endian(bytes + 24, 4) == status.st_mode &&
         load_little_endian(bytes + 28, 8) == static_cast<uint64_t>(status.st_mtim.tv_sec) &&
         load_little_endian(bytes + 36, 8) == static_cast<uint64_t>(status.st_mtim.tv_nsec) &&
         load_little_endian(bytes + 44, 8) == static_cast<uint64_t>(status.st_ctim.tv_sec) &&
         load_little_endian(bytes + 52, 8) == static_cast<uint64_t>(status.st_ctim.tv_nsec);
}

// Walks the entries of a record up to entries_end, the offset of its
// trailer, and returns how many there are; -1 as soon as one differs from
// the disk or cannot be read. Each entry is looked up relative to its
// directory, opened from the target without following links and kept open
// for the run of entries it holds (they come sorted by path).
int64_t matching_entries(Reader& reader, uint64_t entries_end, const char* target_directory, TreeCursor* cursor,
                         char* program_path) {
  static char name[ENTRY_NAME_CAPACITY];
  static char recorded_target[ENTRY_NAME_CAPACITY];
  static char disk_target[ENTRY_NAME_CAPACITY];
  size_t directory_length = strlen(target_directory);
  int64_t i = 0;
  for (; reader.consumed < entries_end; ++i) {
    mark_work();
    const unsigned char* kind_byte = take(reader, 1);
    if (kind_byte == nullptr) return -1;
    unsigned char kind = *kind_byte;
    if (!take_text(reader, name)) return -1;
    if (kind == KIND_LINK && !take_text(reader, recorded_target)) return -1;
    if (kind != KIND_FILE && kind != KIND_LINK && kind != KIND_DIRECTORY) return -1;
    // A name is relative below the target, as every full pass made it.
    if (name[0] == '/' || directory_length + 1 + strlen(name) >= PATH_BUFFER_SIZE) return -1;
    if (i == 0) join_path(program_path, target_directory, name);
    const char* base;
    int directory = tree_directory_of(cursor, name, &base);
    struct stat status;
    if (directory < 0 || fstatat(directory, base, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (kind == KIND_DIRECTORY) {
      if (!S_ISDIR(status.st_mode)) return -1;
      continue;
    }
    if (!same_identity(reader, status)) return -1;
    if (kind == KIND_FILE && !S_ISREG(status.st_mode)) return -1;
    if (kind == KIND_LINK) {
      if (!S_ISLNK(status.st_mode)) return -1;
      ssize_t length = readlinkat(directory, base, disk_target, sizeof disk_target - 1);
      if (length < 0) return -1;
      disk_target[length] = '\0';
      if (strcmp(disk_target, recorded_target) != 0) return -1;
    }
  }
  return reader.consumed == entries_end ? i : -1;
}

// Whether the record open as fd was written by a complete unpacking of
// this attached data and every entry in it still matches the disk. Its
// CRC is known only at its end, so a damaged record may have some entries
// looked up first (never anything made or changed) before it fails.
bool record_matches(int fd, const char* target_directory, TreeCursor* cursor, char* program_path) {
  struct stat status;
  constexpr uint64_t header = sizeof RECORD_MAGIC + ATTACHED_DATA_IDENTITY_SIZE;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < header + 8) {
    return false;
  }
  uint64_t size = static_cast<uint64_t>(status.st_size);
  Reader reader = {fd, size, size - 4, 0, 0, 0, 0};
  const unsigned char* bytes = take(reader, header);
  if (bytes == nullptr || memcmp(bytes, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0 ||
      memcmp(bytes + sizeof RECORD_MAGIC, ATTACHED_DATA_IDENTITY, ATTACHED_DATA_IDENTITY_SIZE) != 0) {
    return false;
  }
  int64_t count = matching_entries(reader, size - 8, target_directory, cursor, program_path);
  const unsigned char* trailer = count > 0 ? take(reader, 8) : nullptr;
  // The stored CRC covers everything before it.
  return trailer != nullptr && reader.left == 0 && load_little_endian(trailer, 4) == static_cast<uint64_t>(count) &&
         load_little_endian(trailer + 4, 4) == reader.crc;
}

}  // namespace

bool reuse_record_matches(const char* target_directory, char* program_path) {
  program_path[0] = '\0';
  // The record is only as trustworthy as the path to it: checked from the
  // root as for a full pass, but nothing missing is made here.
  int target_fd = open_target_directory(target_directory, false);
  if (target_fd < 0) return false;
  bool matches = false;
  int fd = openat(target_fd, REUSE_RECORD_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    TreeCursor cursor;
    tree_cursor_start(&cursor, target_fd, false);
    matches = record_matches(fd, target_directory, &cursor, program_path);
    tree_cursor_finish(&cursor);
    close(fd);
  }
  close(target_fd);
  if (!matches) program_path[0] = '\0';
  return matches;
}

void reuse_record_begin(int target_fd) {
  record_directory_fd = openat(target_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (record_directory_fd < 0) return;
  if (!create_temporary_file(&record_temporary, record_directory_fd, 0600)) {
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

bool reuse_record_keeping() { return record_temporary.fd >= 0 && !record_failed; }

void reuse_record_note(const EntryRecord& record, const struct stat& identity) {
  if (record_temporary.fd < 0 || record_failed) return;
  bool is_link = entry_is_link(record);
  bool is_directory = entry_is_directory(record);
  put_bytes(is_link ? &KIND_LINK : is_directory ? &KIND_DIRECTORY : &KIND_FILE, 1);
  put_text(record.name);
  if (is_link) put_text(record.link_target);
  if (!is_directory) put_identity(identity);
  ++record_count;
}

void reuse_record_distrust() { record_failed = true; }

void reuse_record_commit() {
  if (record_temporary.fd < 0) return;
  put_little_endian(record_count, 4);
  flush_record_buffer();
  put_little_endian(record_crc, 4);  // covers everything before it
  write_record_buffer();
  // A record whose bytes may not all have reached the file (a failed
  // close) would only be refused as damaged: it never gets its name.
  if (record_failed || !rename_temporary(&record_temporary, REUSE_RECORD_NAME)) {
    reuse_record_abandon();
    return;
  }
  close(record_directory_fd);
  record_directory_fd = -1;
}

void reuse_record_abandon() {
  int saved = errno;
  discard_temporary(&record_temporary);
  if (record_directory_fd >= 0) {
    close(record_directory_fd);
    record_directory_fd = -1;
  }
  errno = saved;
}
