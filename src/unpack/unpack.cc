#include "unpack/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/progress.h"
#include "builds/builds.h"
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
  progress_erase();
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", path);
  launcher_exit(2);
}

// Names the file and the system's reason (a full disk, a quota, an I/O
// error).
[[noreturn]] void unpack_failure_exit(const char* path) {
  int error_number = errno;
  discard_temporary(&entry_temporary);
  progress_erase();
  fprintf(stderr, "Error, couldn't unpack file to target path '%s': %s.\n", path, strerror(error_number));
  launcher_exit(2);
}

[[noreturn]] void rename_failure_exit(const char* path) {
  int error_number = errno;
  discard_temporary(&entry_temporary);
  progress_erase();
  fprintf(stderr, "Error, failed to rename a temporary file to '%s': %s.\n", path, strerror(error_number));
  launcher_exit(2);
}

// The stream's content is taken where it lies decoded, up to this much at a
// time: between two looks for a stop signal.
constexpr size_t CONTENT_PIECE_SIZE = size_t{1} << 20;

void skip_content(uint64_t size) {
  while (size > 0) {
    stop_point();
    mark_work();
    const unsigned char* data;
    size_t n = payload_read_view(&data, size < CONTENT_PIECE_SIZE ? static_cast<size_t>(size) : CONTENT_PIECE_SIZE);
    progress_advance(n);
    size -= n;
  }
}

// Content the stream holds is read past; content of a frame left out is
// not there to read.
void pass_content(uint64_t size, bool streamed) {
  if (streamed) {
    skip_content(size);
  } else {
    progress_advance(size);
  }
}

// The content a record's file has, passed over: what the stream holds of
// it, and for the progress what the file takes (a copy's too, not a hard
// link's, as the room check counts them).
void pass_record_content(const EntryRecord& record, bool streamed) {
  if (entry_flags_carry_content(record.flags)) {
    pass_content(record.size, streamed);
  } else if (entry_is_copy(record)) {
    progress_advance(record.size);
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

// Renames the entry's temporary over base. The identity recorded is that
// of the file put there: taken after the rename (which changes the change
// time on most file systems), and trusted only when nothing else changed
// the file across the rename.
void rename_into_place(int directory_fd, const char* base, const char* path, const EntryRecord& record) {
  bool keeping = reuse_record_keeping();
  struct stat before, after;
  bool have_before = keeping && (entry_temporary.fd >= 0
                                     ? fstat(entry_temporary.fd, &before) == 0
                                     : fstatat(directory_fd, entry_temporary.name, &before, AT_SYMLINK_NOFOLLOW) == 0);
  // Closed before the rename, so an error that only the close reports
  // keeps the file from ever getting its name.
  if (!rename_temporary(&entry_temporary, base)) {
    if (entry_temporary.close_failed) unpack_failure_exit(path);
    rename_failure_exit(path);
  }
  if (!keeping) return;
  bool steady = have_before && fstatat(directory_fd, base, &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_identity(before, after, false);
  if (steady) {
    reuse_record_note(record, after);
  } else {
    reuse_record_distrust();
  }
}

// The identity of a file given its name without a temporary, for the
// reuse record.
void note_in_place(int directory_fd, const char* base, const EntryRecord& record) {
  if (!reuse_record_keeping()) return;
  struct stat status;
  if (fstatat(directory_fd, base, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    reuse_record_note(record, status);
  } else {
    reuse_record_distrust();
  }
}

void write_file(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time) {
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  if (!create_temporary_file(&entry_temporary, directory_fd, 0666)) open_failure_exit(path);
  int fd = entry_temporary.fd;
  uint64_t size = record.size;
  uint32_t crc = 0;
  while (size > 0) {
    stop_point();
    mark_work();
    const unsigned char* data;
    size_t n = payload_read_view(&data, size < CONTENT_PIECE_SIZE ? static_cast<size_t>(size) : CONTENT_PIECE_SIZE);
    crc = crc32_update(crc, data, n);
    if (!write_all(fd, data, n)) unpack_failure_exit(path);
    progress_advance(n);
    size -= n;
  }
  // The frame carries no checksum of its own, so damage inside stored
  // (uncompressed) blocks decodes without complaint: the record's checksum is
  // what keeps a damaged file from reaching the application.
  if (stored_checksum_of(crc) != record.checksum) {
    discard_temporary(&entry_temporary);
    payload_damaged_exit();
  }
  if (record.flags & ENTRY_EXECUTABLE) add_execute_permission(fd);
  // On the descriptor, before the file has any name: nobody ever sees it
  // with the time of the unpacking.
  if (time != nullptr) set_modification_time(fd, *time);
  rename_into_place(directory_fd, base, path, record);
}

// --- Files taken from an older build ---

// The older build of the application a first start takes unchanged files
// from, its mark held shared so that no removal starts meanwhile, and the
// check of its files against the index, which runs ahead of the stream.
// Process-wide like the temporary: one unpacking per process.
struct Donor {
  bool active = false;
  DonorBuild build;
  DonorCheck check;
  TreeCursor cursor;  // below the donor, making nothing
  size_t taken = 0;
  // Cleared at the first clone the target's file system refuses as such:
  // one failed try per start where it cannot clone.
  bool may_clone = true;
};
Donor donor;

void donor_begin(int target_fd, const UnpackOptions& options) {
  donor = Donor{};
  if (options.donor_application == nullptr || options.index == nullptr || target_fd < 0) return;
  if (!find_donor_build(target_fd, options.donor_application, &donor.build)) return;
  if (!index_donor_check_begin(&donor.check, options.index, donor.build.directory_fd)) {
    release_donor_build(&donor.build);
    return;
  }
  tree_cursor_start(&donor.cursor, donor.build.directory_fd, false);
  donor.active = true;
}

void donor_end() {
  if (!donor.active) return;
  index_donor_check_end(&donor.check);
  tree_cursor_finish(&donor.cursor);
  release_donor_build(&donor.build);
  donor.active = false;
}

// Still the file checked, unchanged since: an in-place write or a new time
// would have changed its change time.
bool is_checked_file(const struct stat& status, const DonorIdentity& identity, uint64_t size) {
  return S_ISREG(status.st_mode) && status.st_dev == identity.device && status.st_ino == identity.inode &&
         same_time(status.st_ctim, identity.change_time) && static_cast<uint64_t>(status.st_size) == size;
}

enum class DonorClone { kMade, kNotTheFileChecked, kFailed };

// A clone of the donor's file, when it is still the file checked, as the
// entry's temporary; kFailed leaves errno.
DonorClone clone_from_donor(int directory_fd, int donor_directory, const char* donor_base, const EntryRecord& record,
                            const DonorIdentity& identity) {
  struct stat opened;
  int source = open_tree_file(donor_directory, donor_base, &opened);
  if (source < 0) return DonorClone::kNotTheFileChecked;
  DonorClone outcome = DonorClone::kNotTheFileChecked;
  if (is_checked_file(opened, identity, record.size)) {
    outcome = clone_whole_temporary(&entry_temporary, directory_fd, 0666, source) ? DonorClone::kMade
                                                                                  : DonorClone::kFailed;
  }
  int error = errno;
  close(source);
  errno = error;
  return outcome;
}

// A taken file that is a file of its own (a clone or a copy) gets its mode
// and time as a written file does, then its name.
void place_own_copy(int directory_fd, const char* base, const char* path, const EntryRecord& record,
                    const struct timespec* time) {
  if (record.flags & ENTRY_EXECUTABLE) add_execute_permission(entry_temporary.fd);
  if (time != nullptr) set_modification_time(entry_temporary.fd, *time);
  rename_into_place(directory_fd, base, path, record);
}

// Takes the ordinal-th record's file from the donor, when the check found
// it the same there and it is still the file checked: a clone of it where
// the file system can make one (the builds then share extents, never a
// write: see README), else a hard link to it (the two builds then share
// the file), else a copy. Its content is passed over. False when it cannot
// be taken: the caller writes it.
bool take_from_donor(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time,
                     size_t ordinal, bool streamed) {
  DonorIdentity identity;
  if (!donor.active || !index_donor_takes(&donor.check, ordinal, record, &identity)) return false;
  const char* donor_base;
  int donor_directory = tree_directory_of(&donor.cursor, record.name, &donor_base);
  if (donor_directory < 0) return false;
  const char* base;
  if (donor.may_clone) {
    int directory_fd = entry_directory(cursor, record, path, &base);
    DonorClone clone = clone_from_donor(directory_fd, donor_directory, donor_base, record, identity);
    if (clone == DonorClone::kMade) {
      place_own_copy(directory_fd, base, path, record, time);
      ++donor.taken;
      pass_record_content(record, streamed);
      return true;
    }
    if (clone == DonorClone::kNotTheFileChecked) return false;
    if (cannot_clone_here(errno)) donor.may_clone = false;
  }
  // By name first: a link is made by name too, and checked after. The file
  // is opened only to be copied.
  struct stat status;
  if (fstatat(donor_directory, donor_base, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !is_checked_file(status, identity, record.size)) {
    return false;
  }
  int directory_fd = entry_directory(cursor, record, path, &base);
  // In a directory this pass made, the name is most likely free: the link
  // is made there at once.
  if (cursor->fresh && link_in_place(directory_fd, base, donor_directory, donor_base, status)) {
    note_in_place(directory_fd, base, record);
    ++donor.taken;
    pass_record_content(record, streamed);
    return true;
  }
  if (!link_temporary(&entry_temporary, directory_fd, donor_directory, donor_base, status)) {
    struct stat opened;
    int source = open_tree_file(donor_directory, donor_base, &opened);
    if (source < 0) return false;
    if (!is_checked_file(opened, identity, record.size) ||
        !copy_temporary(&entry_temporary, directory_fd, 0666, source, record.size)) {
      close(source);
      return false;
    }
    close(source);
    place_own_copy(directory_fd, base, path, record, time);
  } else {
    rename_into_place(directory_fd, base, path, record);
  }
  ++donor.taken;
  pass_record_content(record, streamed);
  return true;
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

// --- Directories, hard links and copies ---

void keep_file(int fd, const EntryRecord& record, const FileChecksum& found, const struct timespec* time,
               bool streamed);

// The files hard links and copies are made from: earlier entries of the
// same target, reached without following links and without making
// anything, beside the writing cursor.
TreeCursor source_cursor = {-1, -1, false, false, false, ""};

// An empty directory of the tree, made where missing (a link in its way
// replaced, as on the way to any entry).
void make_directory(TreeCursor* cursor, const EntryRecord& record, const char* path) {
  char inside[ENTRY_NAME_CAPACITY + 2];
  snprintf(inside, sizeof inside, "%s/.", record.name);
  const char* base;
  int directory_fd = tree_directory_of(cursor, inside, &base);
  if (directory_fd < 0) open_failure_exit(path);
  struct stat status;
  if (fstat(directory_fd, &status) == 0) {
    reuse_record_note(record, status);
  } else {
    reuse_record_distrust();
  }
}

// The source of a hard link or copy: the file an earlier record of this
// pass put in place, so of the recorded size; anything else means the
// records are not what the packer wrote.
int source_directory_of(const EntryRecord& record, const char** source_base, struct stat* source) {
  int directory_fd = tree_directory_of(&source_cursor, record.link_target, source_base);
  if (directory_fd < 0 || fstatat(directory_fd, *source_base, source, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(source->st_mode) || static_cast<uint64_t>(source->st_size) != record.size) {
    fatal_exit(PAYLOAD_DECODE_FAILURE);
  }
  return directory_fd;
}

// Cleared at the first clone the target's file system refuses as such.
bool copies_may_clone = true;

// A file of its own with the source's content, made as a clone where the
// file system can (no disk until one of them is written), else a copy in
// the kernel; it gets its mode and time as a written file does.
void copy_from_source(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time) {
  const char* source_base;
  struct stat source;
  int source_directory = source_directory_of(record, &source_base, &source);
  struct stat opened;
  int source_fd = open_tree_file(source_directory, source_base, &opened);
  if (source_fd < 0 || opened.st_dev != source.st_dev || opened.st_ino != source.st_ino) {
    if (source_fd >= 0) close(source_fd);
    fatal_exit(PAYLOAD_DECODE_FAILURE);
  }
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  bool made = false;
  if (copies_may_clone) {
    made = clone_whole_temporary(&entry_temporary, directory_fd, 0666, source_fd);
    if (!made && cannot_clone_here(errno)) copies_may_clone = false;
  }
  if (!made) made = copy_temporary(&entry_temporary, directory_fd, 0666, source_fd, record.size);
  int error = errno;
  close(source_fd);
  errno = error;
  if (!made) unpack_failure_exit(path);
  place_own_copy(directory_fd, base, path, record, time);
}

// Another name of the source's file. A name that is that file already, or
// a file of its content (where the two cannot be linked), stays; any other
// is replaced by a new link through a temporary and a rename, so a damaged
// name is never written through and its old file, which another build may
// share, is left as it is. Where the file system makes no hard link, a
// copy stands in.
void make_hard_link(TreeCursor* cursor, const EntryRecord& record, const char* path, bool streamed) {
  const char* source_base;
  struct stat source;
  int source_directory = source_directory_of(record, &source_base, &source);
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  if (!cursor->fresh) {
    struct stat there;
    if (fstatat(directory_fd, base, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == source.st_dev &&
        there.st_ino == source.st_ino) {
      note_in_place(directory_fd, base, record);
      return;
    }
    int fd = open_tree_file(directory_fd, base);
    if (fd >= 0) {
      FileChecksum found = checksum_open_file(fd, chunk_buffer, sizeof chunk_buffer);
      if (found.checksum == record.checksum) {
        keep_file(fd, record, found, nullptr, streamed);
        return;
      }
      close(fd);
    }
  }
  if (cursor->fresh && link_in_place(directory_fd, base, source_directory, source_base, source)) {
    note_in_place(directory_fd, base, record);
    return;
  }
  if (link_temporary(&entry_temporary, directory_fd, source_directory, source_base, source)) {
    rename_into_place(directory_fd, base, path, record);
    return;
  }
  copy_from_source(cursor, record, path, nullptr);
}

// A file whose content is already there: a full pass puts back an execute
// bit that was taken from an executable entry (otherwise the application
// could never start again) and the recorded modification time, on the
// file as it is. The identity recorded is the one the checksum saw, with
// those changes. A file shared with another build (taken at an upgrade,
// which takes only a file with the same time and execute bit) gets back
// what both builds' indexes record for it; its content is never written
// here, only replaced through a new file, which ends the sharing.
void keep_file(int fd, const EntryRecord& record, const FileChecksum& found, const struct timespec* time,
               bool streamed) {
  struct stat identity = found.identity;
  bool steady = found.steady;
  bool changed = false;
  if ((record.flags & ENTRY_EXECUTABLE) && !(identity.st_mode & S_IXUSR) &&
      fchmod(fd, with_execute_permission(identity.st_mode)) == 0) {
    changed = true;
  }
  if (time != nullptr && !time_kept(identity, *time) && set_modification_time(fd, *time)) changed = true;
  if (changed) {
    struct stat after;
    steady = steady && fstat(fd, &after) == 0 && after.st_dev == identity.st_dev &&
             after.st_ino == identity.st_ino && after.st_size == identity.st_size &&
             (time != nullptr ? time_kept(after, *time) : same_time(after.st_mtim, identity.st_mtim));
    identity = after;
  }
  close(fd);
  pass_record_content(record, streamed);
  if (steady) {
    reuse_record_note(record, identity);
  } else {
    reuse_record_distrust();
  }
}

[[noreturn]] void target_path_too_long_exit(const char* name) {
  progress_erase();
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
  tree_cursor_finish(&source_cursor);
  tree_cursor_start(&source_cursor, target_fd, false);
  if (REUSE_MODE == REUSE_STAT && target_fd >= 0) reuse_record_begin(target_fd);
}

// unpack_entry, taking the file from the donor when it can (ordinal:
// the record's place in the stream; SIZE_MAX takes nothing). streamed:
// the record's content is in the stream; otherwise its frame was left
// out, and false is returned, with nothing done, when the content is
// needed after all.
bool unpack_entry_at(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time,
                     size_t ordinal, bool streamed) {
  mark_work();
  if (entry_is_link(record)) {
    make_link(cursor, record, path);
    return true;
  }
  if (entry_is_directory(record)) {
    make_directory(cursor, record, path);
    return true;
  }
  if (entry_is_hard_link(record)) {
    make_hard_link(cursor, record, path, streamed);
    return true;
  }
  // A stored checksum is never CHECKSUM_NO_FILE, which a missing, empty or
  // unreadable file gives: only a file with the same content matches, and
  // its content need not be written again.
  const char* base;
  int directory_fd = entry_directory(cursor, record, path, &base);
  // A directory this pass made holds nothing to keep.
  int fd = cursor->fresh ? -1 : open_tree_file(directory_fd, base);
  if (fd >= 0) {
    FileChecksum found = checksum_open_file(fd, chunk_buffer, sizeof chunk_buffer);
    if (found.checksum == record.checksum) {
      keep_file(fd, record, found, time, streamed);
      return true;
    }
    close(fd);
  }
  if (take_from_donor(cursor, record, path, time, ordinal, streamed)) return true;
  if (entry_is_copy(record)) {
    copy_from_source(cursor, record, path, time);
    return true;
  }
  if (!streamed && record.size > 0) return false;
  write_file(cursor, record, path, time);
  return true;
}

// --- Frames left out ---

// Once the older build's files are all checked, the frames that hold no
// record needing its content (every file in them taken from the older
// build, links, empty files) are left out of the stream, and their records
// are read from the index instead. Should a file of such a frame not be
// taken after all (changed in the older build since its check), the stream
// starts over with every frame and no older build: the files already in
// place are then kept as they are.
struct SkipPlan {
  bool active = false;
  // Per record, the end record included: its frame is read.
  unsigned char* in_stream = nullptr;
};

void skip_plan_end(SkipPlan* plan) {
  free(plan->in_stream);
  *plan = SkipPlan{};
}

uint64_t listed_first_record(const OpenIndex* index, size_t k) {
  return listed_frame_first_record(index->frames, k);
}

// The records frame k begins (its first to the one before the next frame
// that begins another record; the end record counts as the last one).
size_t frame_records_end(const OpenIndex* index, size_t k) {
  uint64_t first = listed_first_record(index, k);
  for (size_t next = k + 1; next < index->frame_count; ++next) {
    uint64_t later = listed_first_record(index, next);
    if (later != first) return static_cast<size_t>(later);
  }
  return index->count + 1;
}

bool frame_list_usable(const OpenIndex* index) {
  if (index->frames == nullptr || index->frame_count == 0 || listed_first_record(index, 0) != 0) return false;
  for (size_t k = 1; k < index->frame_count; ++k) {
    uint64_t first = listed_first_record(index, k);
    if (first < listed_first_record(index, k - 1) || first > index->count) return false;
  }
  return true;
}

void skip_plan_make(SkipPlan* plan, const OpenIndex* index) {
  *plan = SkipPlan{};
  if (!donor.active || !frame_list_usable(index)) return;
  index_donor_wait_all(&donor.check);
  size_t frame_count = index->frame_count;
  unsigned char* needed = static_cast<unsigned char*>(calloc(frame_count, 2));
  plan->in_stream = static_cast<unsigned char*>(calloc(index->count + 1, 1));
  if (needed == nullptr || plan->in_stream == nullptr) {
    free(needed);
    skip_plan_end(plan);
    return;
  }
  unsigned char* frame_in_stream = needed + frame_count;
  EntryRecord record;
  bool any_left_out = false;
  for (size_t k = 0; k < frame_count; ++k) {
    size_t end = frame_records_end(index, k);
    for (size_t r = static_cast<size_t>(listed_first_record(index, k)); r < end && r < index->count; ++r) {
      index_record_at(index, r, &record);
      if (entry_streamed_size(record) > 0 && !index_donor_can_take(&donor.check, r)) needed[k] = 1;
    }
    any_left_out |= needed[k] == 0;
  }
  if (any_left_out && payload_skip_frames(needed, frame_in_stream)) {
    for (size_t k = 0; k < frame_count; ++k) {
      // A run of frames of one record goes by its first frame.
      if (k > 0 && listed_first_record(index, k) == listed_first_record(index, k - 1)) continue;
      size_t end = frame_records_end(index, k);
      for (size_t r = static_cast<size_t>(listed_first_record(index, k)); r < end; ++r) {
        plan->in_stream[r] = frame_in_stream[k];
      }
    }
    plan->active = true;
  }
  free(needed);
  if (!plan->active) skip_plan_end(plan);
}

bool same_record(const EntryRecord& a, const EntryRecord& b) {
  if (strcmp(a.name, b.name) != 0) return false;
  if (entry_is_end(a)) return true;
  if (a.flags != b.flags) return false;
  if (entry_is_directory(a)) return true;
  if (entry_is_link(a)) return strcmp(a.link_target, b.link_target) == 0;
  return a.size == b.size && a.checksum == b.checksum &&
         (!entry_flags_refer(a.flags) || strcmp(a.link_target, b.link_target) == 0);
}

// The ordinal-th record: from the stream, or from the index where its frame
// was left out. With frames left out, the stream's records must be the
// index's, or the two would not agree on where records begin.
void next_record(const SkipPlan& plan, const OpenIndex* index, size_t ordinal, EntryRecord* record) {
  if (plan.active && !plan.in_stream[ordinal]) {
    index_record_at(index, ordinal, record);
    return;
  }
  read_entry_record(record);
  if (plan.active) {
    static EntryRecord listed;
    index_record_at(index, ordinal, &listed);
    if (!same_record(*record, listed)) payload_damaged_exit();
  }
}

}  // namespace

void unpack_entry(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time) {
  if (source_cursor.target_fd != cursor->target_fd) {
    tree_cursor_finish(&source_cursor);
    tree_cursor_start(&source_cursor, cursor->target_fd, false);
  }
  unpack_entry_at(cursor, record, path, time, SIZE_MAX, true);
}

void unpack_entries(const char* target_directory, char* program_path, const UnpackOptions& options) {
  register_temp_cleanup();
  bool prepared = false;
  int target_fd = -1;
  TreeCursor cursor;
  UnpackLock lock;
  WritingMark mark;
  program_path[0] = '\0';
  SkipPlan plan;
  EntryRecord record;
  char path[PATH_BUFFER_SIZE];
  for (size_t ordinal = 0;; ++ordinal) {
    // A stop signal ends the start between records, or within a large
    // file's chunks, where its unnamed temporary is dropped on the way out;
    // every file that got its name is complete, so a later start resumes.
    stop_point();
    next_record(plan, options.index, ordinal, &record);
    if (entry_is_end(record)) break;
    if (!join_path(path, target_directory, record.name)) target_path_too_long_exit(record.name);
    // Whatever its kind: a first record that is a link makes the link run.
    if (program_path[0] == '\0') copy_string_bounded(program_path, path, PATH_BUFFER_SIZE);
    if (!prepared) {
      prepared = true;
      target_fd = open_target_directory(target_directory, true);
      // A directory removed as an old build while this start waited for
      // its mark is made afresh.
      while (options.build_lock != nullptr && target_fd >= 0 &&
             build_lock_take(options.build_lock, target_fd, options.application_name) == BuildLockResult::kRemoved) {
        close(target_fd);
        target_fd = open_target_directory(target_directory, true);
      }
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
      // The older build's files are checked, then only the frames holding
      // a record that needs its content are decoded.
      donor_begin(target_fd, options);
      skip_plan_make(&plan, options.index);
    }
    struct timespec time;
    bool timed = options.index != nullptr && index_file_time(options.index, ordinal, record, &time);
    bool streamed = !plan.active || plan.in_stream[ordinal];
    if (!unpack_entry_at(&cursor, record, path, timed ? &time : nullptr, ordinal, streamed)) {
      skip_plan_end(&plan);
      donor_end();
      payload_rewind();
      progress_restart();
      ordinal = SIZE_MAX;  // the next round reads record 0
    }
  }
  skip_plan_end(&plan);
  donor_end();
  if (mode_reported) {
    reuse_record_abandon();
  } else {
    reuse_record_commit();
  }
  if (prepared) {
    tree_cursor_finish(&cursor);
    tree_cursor_finish(&source_cursor);
  }
  // Complete: the mark goes unless another writer still holds it. Without an
  // index there is no list of the directories to sweep once more, so a mark
  // owed a sweep stays and every later pass sweeps as it goes.
  if (target_fd >= 0) {
    writing_mark_release(&mark, target_fd, options.index != nullptr ? index_sweep_tree : nullptr, options.index);
    close(target_fd);
  }
  unpack_lock_release(&lock);
}

size_t unpack_files_taken() { return donor.taken; }

void unpack_reset() {
  donor_end();
  donor = Donor{};
  tree_cursor_finish(&source_cursor);
  source_cursor = TreeCursor{-1, -1, false, false, false, ""};
  copies_may_clone = true;
  mode_reported = false;
  remove_pending_temporaries();
}
