// The unpacking stage: entry records read from the payload stream turned
// into files and links below the target directory. It uses the tree layer
// for directories and checksums and the reuse layer for the record of what
// it wrote; neither of them calls back into it.
#ifndef VORLAN_SRC_UNPACK_UNPACK_H_
#define VORLAN_SRC_UNPACK_UNPACK_H_

#include <stddef.h>

#include "base/base.h"
#include "builds/builds.h"
#include "index/index.h"
#include "payload/payload.h"
#include "tree/tree.h"

inline constexpr size_t COPY_CHUNK_SIZE = 32768;

struct UnpackOptions {
  // The index of the attached data read, for the files' modification times
  // (nullptr, or an index without times: a file gets the time it is
  // written at).
  const OpenIndex* index = nullptr;
  // Take the target's unpacking lock before anything is written (once the
  // first record has decoded) and hold it to the end, marking progress as
  // files are written. When another start held it, the tree is checked
  // with tree_complete once it has been let go, and a complete one is
  // used as it is: unpack_entries returns at once, program_path set.
  bool lock_target = false;
  bool (*tree_complete)(const char* target_directory, char* program_path) = nullptr;
  // A build's first start: the application's name, whose older build beside
  // the target (the most recently started) files are taken from that are
  // the same there (see index_donor_check_begin) instead of being written;
  // nullptr takes nothing. Needs the index, with times.
  const char* donor_application = nullptr;
  // The build's mark, taken (build_lock_take, with application_name) as
  // soon as the target directory is had, before anything is written in it:
  // a tree whose first start is cut short is then marked as the
  // application's all the same, for list, clean and pruning to see. nullptr:
  // none is taken.
  BuildLock* build_lock = nullptr;
  const char* application_name = "";
};

// Reads records from the open stream up to the end record and makes every
// target path (target_directory, "/", name) hold what its record describes.
// program_path (PATH_BUFFER_SIZE bytes) receives the first record's target
// path, the program the launcher runs; it stays empty when there is no
// record. Ends the process on failure.
void unpack_entries(const char* target_directory, char* program_path, const UnpackOptions& options = {});

// Makes the entry below the cursor's target hold what record describes,
// taking a file's content from the stream: written when the file there has
// another checksum, otherwise read and dropped; path (the target directory,
// "/" and the name) is what messages name. A file that is kept gets back a
// lost execute bit its record asks for, and time (when given) as its
// modification time, without being written again; one that is written gets
// them before it has its name. The cursor creates what is missing and
// replaces a link where a directory belongs, so nothing is written outside
// the target. unpack_entries calls it once the target directory has passed
// open_target_directory. Ends the process on failure.
void unpack_entry(TreeCursor* cursor, const EntryRecord& record, const char* path, const struct timespec* time);

// Files the last unpack_entries took from an older build.
size_t unpack_files_taken();

// Forgets everything one unpacking leaves in the process (pending
// temporaries), for tests and harnesses that unpack more than once.
void unpack_reset();

#endif  // VORLAN_SRC_UNPACK_UNPACK_H_
