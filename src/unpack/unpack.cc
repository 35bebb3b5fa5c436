#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reuse/reuse.h"
#include "tree/tree.h"
#include "unpack/unpack.h"

namespace {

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

[[noreturn]] void open_failure_exit(const char* path) {
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", path);
  launcher_exit(2);
}

[[noreturn]] void unpack_failure_exit() {
  report_errno("Error, couldn't unpack file to target path.", errno);
  launcher_exit(2);
}

// Opens the directory of path for the temporary file.
bool open_temp_directory(const char* path) {
  char directory[PATH_BUFFER_SIZE];
  copy_string_bounded(directory, path, sizeof directory);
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

// With reuse by identity a start may skip everything, so a full pass puts
// back an execute bit that was taken from an executable entry whose content
// still matches; otherwise the application could never start again.
void restore_execute_permission(const char* path) {
  struct stat status;
  if (lstat(path, &status) == 0 && S_ISREG(status.st_mode) && !(status.st_mode & S_IXUSR)) {
    chmod(path, with_execute_permission(status.st_mode));
  }
}

// Creates the temporary file exclusively. One left by an earlier process that
// had the same pid and was killed is stale: remove it and try once more.
int create_temp_file(const char* path) {
  if (!open_temp_directory(path)) return -1;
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

void move_temp_into_place(const char* path) {
  if (renameat(temp_directory_fd, temp_name, AT_FDCWD, path) != 0) {
    open_failure_exit(path);
  }
  temp_pending = false;
  close_temp_directory();
}

void write_file(const EntryRecord& record, const char* path) {
  create_parent_directories(path);
  int fd = create_temp_file(path);
  if (fd < 0) open_failure_exit(path);
  uint64_t size = record.size;
  uint32_t crc = 0;
  while (size > 0) {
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
    temp_file_fd = -1;
    close(fd);
    fatal_exit("Error, couldn't decode attached data.");
  }
  if (record.flags & ENTRY_EXECUTABLE) add_execute_permission(fd);
  temp_file_fd = -1;
  if (close(fd) != 0) unpack_failure_exit();
  move_temp_into_place(path);
}

void make_link(const EntryRecord& record, const char* path) {
  create_parent_directories(path);
  if (!open_temp_directory(path)) open_failure_exit(path);
  if (symlinkat(record.link_target, temp_directory_fd, temp_name) != 0) {
    if (errno != EEXIST) open_failure_exit(path);
    unlinkat(temp_directory_fd, temp_name, 0);
    if (symlinkat(record.link_target, temp_directory_fd, temp_name) != 0) open_failure_exit(path);
  }
  temp_pending = true;
  move_temp_into_place(path);
}

[[noreturn]] void target_path_too_long_exit(const char* name) {
  fprintf(stderr,
          "Error, target path for '%s' would be longer than %lu characters.\n",
          name, PATH_BUFFER_SIZE - 1);
  launcher_exit(2);
}

// Before the first file-system action, once the first record has decoded, so
// damaged data creates nothing on disk.
void prepare_target(const char* target_directory, bool* prepared) {
  if (*prepared) return;
  *prepared = true;
  check_target_directory(target_directory);
  if (REUSE_MODE == REUSE_STAT) reuse_record_begin(target_directory);
}

}  // namespace

void unpack_entry(const EntryRecord& record, const char* path) {
  if (entry_is_link(record)) {
    make_link(record, path);
    return;
  }
  // A stored checksum is never CHECKSUM_NO_FILE, which file_checksum reports
  // for a file that is missing or unreadable: only a file with the same
  // content matches, and its content need not be written again.
  if (file_checksum(AT_FDCWD, path) == record.checksum) {
    skip_content(record.size);
    if (REUSE_MODE == REUSE_STAT && (record.flags & ENTRY_EXECUTABLE)) restore_execute_permission(path);
  } else {
    write_file(record, path);
  }
}

void unpack_entries(const char* target_directory, char* program_path) {
  register_temp_cleanup();
  bool prepared = false;
  program_path[0] = '\0';
  EntryRecord record;
  char path[PATH_BUFFER_SIZE];
  for (;;) {
    read_entry_record(&record);
    if (entry_is_end(record)) break;
    if (!join_path(path, target_directory, record.name)) target_path_too_long_exit(record.name);
    // Whatever its kind: a first record that is a link makes the link run.
    if (program_path[0] == '\0') copy_string_bounded(program_path, path, PATH_BUFFER_SIZE);
    prepare_target(target_directory, &prepared);
    unpack_entry(record, path);
    reuse_record_note(record, path);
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
  mode_reported = false;
  remove_pending_temp();
  if (temp_directory_fd >= 0) close_temp_directory();
  tree_reset();
}
