#include "unpack/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reuse/reuse.h"
#include "tree/tree.h"

namespace {

unsigned char chunk_buffer[COPY_CHUNK_SIZE];

// Content is written to a temporary beside its entry and renamed over it, so
// a reader (a running application, a second launcher checksumming the same
// file) only ever sees a complete old or a complete new file. Process-wide
// only so that the exit handler can remove it should the process stop
// before the rename.
TreeTemporary entry_temporary;

void remove_pending_temporaries() {
  reuse_record_abandon();
  discard_temporary(&entry_temporary);
}

// Every failure path ends with exit(), so one exit handler covers them all.
void register_temp_cleanup() {
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(remove_pending_temporaries);
  }
}

[[noreturn]] void open_failure_exit(const char* path) {
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", path);
  launcher_exit(2);
}

[[noreturn]] void unpack_failure_exit() {
  report_errno("Error, couldn't unpack file to target path.", errno);
  launcher_exit(2);
}

[[noreturn]] void rename_failure_exit(const char* path) {
  int error_number = errno;
  discard_temporary(&entry_temporary);
  fprintf(stderr, "Error, failed to rename a temporary file to '%s': %s.\n", path, strerror(error_number));
  launcher_exit(2);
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

void skip_content(uint64_t size) {
  while (size > 0) {
    stop_point();
    size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
    payload_read_bytes(chunk_buffer, n);
    size -= n;
  }
}

// A mode report was made: the start goes on, but it keeps no reuse record.
bool mode_reported = false;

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

// The directory of an entry, or the launcher stops as it would have when
// the file could not be opened there.
int entry_directory(TreeCursor* cursor, const EntryRecord& record, const char* path, const char** base) {
  int directory_fd = tree_directory_of(cursor, record.name, base);
  if (directory_fd < 0) open_failure_exit(path);
  return directory_fd;
}

void write_file(TreeCursor* cursor, const EntryRecord& record, const char* path) {
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  if (!create_temporary_file(&entry_temporary, directory_fd, 0666)) open_failure_exit(path);
  int fd = entry_temporary.fd;
  uint64_t size = record.size;
  uint32_t crc = 0;
  while (size > 0) {
    stop_point();
    size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
    payload_read_bytes(chunk_buffer, n);
    crc = crc32_update(crc, chunk_buffer, n);
    if (!write_all(fd, chunk_buffer, n)) unpack_failure_exit();
    size -= n;
  }
  // The frame carries no checksum of its own, so damage inside stored
  // (uncompressed) blocks decodes without complaint: the record's checksum is
  // what keeps a damaged file from reaching the application.
  if (stored_checksum_of(crc) != record.checksum) {
    discard_temporary(&entry_temporary);
    fatal_exit("Error, couldn't decode attached data.");
  }
  if (record.flags & ENTRY_EXECUTABLE) add_execute_permission(fd);
  // The identity recorded is that of the descriptor written: taken after
  // the rename (which changes the change time on most file systems), and
  // trusted only when nothing else changed the file across the rename.
  struct stat before, after;
  bool have_before = fstat(fd, &before) == 0;
  if (!rename_temporary(&entry_temporary, base)) rename_failure_exit(path);
  bool steady = have_before && fstat(fd, &after) == 0 && same_identity(before, after, false);
  entry_temporary.fd = -1;
  if (close(fd) != 0) unpack_failure_exit();
  if (steady) {
    reuse_record_note(record, after);
  } else {
    reuse_record_distrust();
  }
}

void make_link(TreeCursor* cursor, const EntryRecord& record, const char* path) {
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  if (!create_temporary_link(&entry_temporary, directory_fd, record.link_target)) open_failure_exit(path);
  if (!rename_temporary(&entry_temporary, base)) rename_failure_exit(path);
  struct stat status;
  if (fstatat(directory_fd, base, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    reuse_record_note(record, status);
  } else {
    reuse_record_distrust();
  }
}

// A file whose content is already there. With reuse by identity a start
// may skip everything, so a full pass puts back an execute bit that was
// taken from an executable entry; otherwise the application could never
// start again. The identity recorded is the one the checksum saw.
void keep_file(int fd, const EntryRecord& record, const FileChecksum& found) {
  struct stat identity = found.identity;
  bool steady = found.steady;
  if (REUSE_MODE == REUSE_STAT && (record.flags & ENTRY_EXECUTABLE) && !(identity.st_mode & S_IXUSR) &&
      fchmod(fd, with_execute_permission(identity.st_mode)) == 0) {
    struct stat changed;
    steady = steady && fstat(fd, &changed) == 0 && changed.st_mtim.tv_sec == identity.st_mtim.tv_sec &&
             changed.st_mtim.tv_nsec == identity.st_mtim.tv_nsec && changed.st_size == identity.st_size;
    identity = changed;
  }
  close(fd);
  skip_content(record.size);
  if (steady) {
    reuse_record_note(record, identity);
  } else {
    reuse_record_distrust();
  }
}

[[noreturn]] void target_path_too_long_exit(const char* name) {
  fprintf(stderr,
          "Error, target path for '%s' would be longer than %lu characters.\n",
          name, PATH_BUFFER_SIZE - 1);
  launcher_exit(2);
}

// Before the first file-system action, once the first record has decoded, so
// damaged data creates nothing on disk. A target that cannot be had is
// reported by the first entry, as the file that cannot be opened there.
int prepare_target(const char* target_directory, TreeCursor* cursor) {
  int target_fd = open_target_directory(target_directory, true);
  if (target_fd >= 0) sweep_stale_temporaries(target_fd);
  tree_cursor_start(cursor, target_fd, true);
  if (REUSE_MODE == REUSE_STAT && target_fd >= 0) reuse_record_begin(target_fd);
  return target_fd;
}

}  // namespace

void unpack_entry(TreeCursor* cursor, const EntryRecord& record, const char* path) {
  if (entry_is_link(record)) {
    make_link(cursor, record, path);
    return;
  }
  // A stored checksum is never CHECKSUM_NO_FILE, which a missing, empty or
  // unreadable file gives: only a file with the same content matches, and
  // its content need not be written again.
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  int fd = open_tree_file(directory_fd, base);
  if (fd >= 0) {
    FileChecksum found = checksum_open_file(fd, chunk_buffer, sizeof chunk_buffer);
    if (found.checksum == record.checksum) {
      keep_file(fd, record, found);
      return;
    }
    close(fd);
  }
  write_file(cursor, record, path);
}

void unpack_entries(const char* target_directory, char* program_path) {
  register_temp_cleanup();
  bool prepared = false;
  int target_fd = -1;
  TreeCursor cursor;
  program_path[0] = '\0';
  EntryRecord record;
  char path[PATH_BUFFER_SIZE];
  for (;;) {
    // A stop signal ends the start between records, or within a large
    // file's chunks, where its unnamed temporary is dropped on the way out;
    // every file that got its name is complete, so a later start resumes.
    stop_point();
    read_entry_record(&record);
    if (entry_is_end(record)) break;
    if (!join_path(path, target_directory, record.name)) target_path_too_long_exit(record.name);
    // Whatever its kind: a first record that is a link makes the link run.
    if (program_path[0] == '\0') copy_string_bounded(program_path, path, PATH_BUFFER_SIZE);
    if (!prepared) {
      prepared = true;
      target_fd = prepare_target(target_directory, &cursor);
    }
    unpack_entry(&cursor, record, path);
  }
  if (mode_reported) {
    reuse_record_abandon();
  } else {
    reuse_record_commit();
  }
  if (prepared) tree_cursor_finish(&cursor);
  if (target_fd >= 0) close(target_fd);
}

void unpack_reset() {
  mode_reported = false;
  remove_pending_temporaries();
}
