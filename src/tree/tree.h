// The tree below the target directory as the launcher finds it: whether the
// target directory is safe to write into, the directories on the way to an
// entry, and the checksum of a file already there. Reading the attached
// data and keeping the reuse record are the layers above; this one knows
// nothing of either.
#ifndef VORLAN_SRC_TREE_TREE_H_
#define VORLAN_SRC_TREE_TREE_H_

#include <stdint.h>

#include "base/base.h"

inline constexpr int DIRECTORY_REGISTRY_CAPACITY = 1024;

// Refuses (status 2) a target directory that another user owns or that group
// or others may write, after creating its missing levels. Checked once per
// process; later calls return at once. An empty target_directory stands for
// "/".
void check_target_directory(const char* target_directory);

// True when path is remembered, exists, or was just created (mode 0700).
bool ensure_directory(const char* path);

// Makes sure every ancestor of path exists. Failures show up later, as the
// failure of whatever is then created below.
void create_parent_directories(const char* path);

// CRC-32 of the whole file at path (relative to directory_fd, or AT_FDCWD),
// stored the way records store it, so never 0 for a file; CHECKSUM_NO_FILE
// when the file cannot be opened, sized or mapped (an empty file included).
uint32_t file_checksum(int directory_fd, const char* path);

// Forgets the remembered directories and the checked target, for tests and
// harnesses that unpack more than once in one process.
void tree_reset();

#endif  // VORLAN_SRC_TREE_TREE_H_
