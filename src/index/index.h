// The warm start: the target directory checked against the index of entry
// records the packer put beside the attached data (format.h), so that a
// start whose tree is complete decodes nothing. Any doubt (no index, a
// damaged or foreign one, anything missing or different on disk) answers
// "no", and the caller reads the attached data as a full pass would.
#ifndef VORLAN_SRC_INDEX_INDEX_H_
#define VORLAN_SRC_INDEX_INDEX_H_

#include <stddef.h>
#include <stdint.h>

#include "base/base.h"
#include "payload/payload.h"

// Threads the check runs on at most, whatever the processor count: reading
// files from the page cache stops scaling after a few.
inline constexpr int INDEX_CHECK_MAX_THREADS = 4;

// True when index (length bytes) is whole, describes the attached data with
// identity, and every entry it lists is in place below target_fd (a
// directory descriptor): each file a regular file of the recorded size
// whose CRC-32, read, matches; each link a link with the recorded target;
// no link on the way to any of them. Then program_path (PATH_BUFFER_SIZE
// bytes) holds target_directory, "/" and the first entry's name. Otherwise
// false, with program_path empty. The check runs on up to threads threads
// (0: index_check_threads(); at most INDEX_CHECK_MAX_THREADS, and one for a
// small tree); the answer does not depend on how many, or on which
// difference is found first.
bool index_matches(const unsigned char* index, uint64_t length, const unsigned char* identity,
                   const char* target_directory, int target_fd, int threads, char* program_path);

// Threads worth starting for the check here: the processors this process
// may run on, at most INDEX_CHECK_MAX_THREADS.
int index_check_threads();

#endif  // VORLAN_SRC_INDEX_INDEX_H_
