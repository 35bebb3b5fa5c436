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

// Names the file and the system's reason (a full disk, a quota, an I/O
// error).
[[noreturn]] void unpack_failure_exit(const char* path) {
  int error_number = errno;
  discard_temporary(&entry_temporary);
  fprintf(stderr, "Error, couldn't unpack file to target path '%s': %s.\n", path, strerror(error_number));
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

void write_file(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time,
                UnpackLock* lock) {
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  if (!create_temporary_file(&entry_temporary, directory_fd, 0666)) open_failure_exit(path);
  int fd = entry_temporary.fd;
  uint64_t size = record.size;
  uint32_t crc = 0;
  while (size > 0) {
    stop_point();
    unpack_lock_progress(lock);
    size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
    payload_read_bytes(chunk_buffer, n);
    crc = crc32_update(crc, chunk_buffer, n);
    if (!write_all(fd, chunk_buffer, n)) unpack_failure_exit(path);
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
  // On the descriptor, before the file has any name: nobody ever sees it
  // with the time of the unpacking.
  if (time != nullptr) set_modification_time(fd, *time);
  // The identity recorded is that of the file written: taken after the
  // rename (which changes the change time on most file systems), and
  // trusted only when nothing else changed the file across the rename.
  struct stat before, after;
  bool have_before = fstat(fd, &before) == 0;
  // Closed before the rename, so an error that only the close reports
  // keeps the file from ever getting its name.
  if (!rename_temporary(&entry_temporary, base)) {
    if (entry_temporary.close_failed) unpack_failure_exit(path);
    rename_failure_exit(path);
  }
  bool steady = have_before && fstatat(directory_fd, base, &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_identity(before, after, false);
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

// A file whose content is already there: a full pass puts back an execute
// bit that was taken from an executable entry (otherwise the application
// could never start again) and the recorded modification time, on the
// file as it is. The identity recorded is the one the checksum saw, with
// those changes.
void keep_file(int fd, const EntryRecord& record, const FileChecksum& found, const struct timespec* time) {
  struct stat identity = found.identity;
  bool steady = found.steady;
  bool changed = false;
  if ((record.flags & ENTRY_EXECUTABLE) && !(identity.st_mode & S_IXUSR) &&
      fchmod(fd, with_execute_permission(identity.st_mode)) == 0) {
    changed = true;
  }
  if (time != nullptr && !same_time(identity.st_mtim, *time) && set_modification_time(fd, *time)) changed = true;
  if (changed) {
    struct stat after;
    steady = steady && fstat(fd, &after) == 0 && after.st_dev == identity.st_dev &&
             after.st_ino == identity.st_ino && after.st_size == identity.st_size &&
             same_time(after.st_mtim, time != nullptr ? *time : identity.st_mtim);
    identity = after;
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
// The tree is marked as being written before any temporary can have a name
// there; one found marked already is swept as the pass goes, directory by
// directory, of what a killed start left.
void prepare_target(int target_fd, TreeCursor* cursor, WritingMark* mark) {
  tree_cursor_start(cursor, target_fd, true);
  if (target_fd >= 0) {
    writing_mark_hold(mark, target_fd);
    if (mark->owed) sweep_stale_temporaries(target_fd);
    cursor->sweep = mark->owed;
  }
  if (REUSE_MODE == REUSE_STAT && target_fd >= 0) reuse_record_begin(target_fd);
}

}  // namespace

void unpack_entry(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time,
                  UnpackLock* lock) {
  unpack_lock_progress(lock);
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
      keep_file(fd, record, found, time);
      return;
    }
    close(fd);
  }
  write_file(cursor, record, path, time, lock);
}

void unpack_entries(const char* target_directory, char* program_path, const UnpackOptions& options) {
  register_temp_cleanup();
  bool prepared = false;
  int target_fd = -1;
  TreeCursor cursor;
  UnpackLock lock;
  WritingMark mark;
  program_path[0] = '\0';
  EntryRecord record;
  char path[PATH_BUFFER_SIZE];
  for (size_t ordinal = 0;; ++ordinal) {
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
      target_fd = open_target_directory(target_directory, true);
      // Another start that held the lock has most likely completed the
      // tree meanwhile: then it is used as that start left it.
      if (options.lock_target && target_fd >= 0 &&
          unpack_lock_take(&lock, target_fd) == UnpackLockResult::kHeldAfterWait &&
          options.tree_complete != nullptr && options.tree_complete(target_directory, program_path)) {
        unpack_lock_release(&lock);
        close(target_fd);
        return;
      }
      prepare_target(target_fd, &cursor, &mark);
    }
    struct timespec time;
    bool timed = options.index != nullptr && index_file_time(options.index, ordinal, record, &time);
    unpack_entry(&cursor, record, path, timed ? &time : nullptr, &lock);
  }
  if (mode_reported) {
    reuse_record_abandon();
  } else {
    reuse_record_commit();
  }
  if (prepared) tree_cursor_finish(&cursor);
  // Complete: the mark goes unless another writer still holds it. Without an
  // index there is no list of the directories to sweep once more, so a mark
  // owed a sweep stays and every later pass sweeps as it goes.
  if (target_fd >= 0) {
    writing_mark_release(&mark, target_fd, options.index != nullptr ? index_sweep_tree : nullptr, options.index);
    close(target_fd);
  }
  unpack_lock_release(&lock);
}

void unpack_reset() {
  mode_reported = false;
  remove_pending_temporaries();
}
