// The unpacking stage: entry records read from the payload stream turned
// into files and links below the target directory. It uses the tree layer
// for directories and checksums and the reuse layer for the record of what
// it wrote; neither of them calls back into it.
#ifndef VORLAN_SRC_UNPACK_UNPACK_H_
#define VORLAN_SRC_UNPACK_UNPACK_H_

#include <stddef.h>

#include "base/base.h"
#include "payload/payload.h"
#include "tree/tree.h"

inline constexpr size_t COPY_CHUNK_SIZE = 32768;

// Reads records from the open stream up to the end record and makes every
// target path (target_directory, "/", name) hold what its record describes.
// program_path (PATH_BUFFER_SIZE bytes) receives the first record's target
// path, the program the launcher runs; it stays empty when there is no
// record. Ends the process on failure.
void unpack_entries(const char* target_directory, char* program_path);

// Makes the entry below the cursor's target hold what record describes,
// taking a file's content from the stream: written when the file there has
// another checksum, otherwise read and dropped; path (the target directory,
// "/" and the name) is what messages name. The cursor creates what is
// missing and replaces a link where a directory belongs, so nothing is
// written outside the target. unpack_entries calls it once the target
// directory has passed open_target_directory. Ends the process on failure.
void unpack_entry(TreeCursor* cursor, const EntryRecord& record, const char* path);

// Forgets everything one unpacking leaves in the process (pending
// temporaries), for tests and harnesses that unpack more than once.
void unpack_reset();

#endif  // VORLAN_SRC_UNPACK_UNPACK_H_
