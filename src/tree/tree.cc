#include "tree/tree.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Directories known to exist: an entry is never tested again, removed or
// freed. Written only by ensure_directory.
struct DirectoryRegistry {
  char* paths[DIRECTORY_REGISTRY_CAPACITY];
  int32_t count;
};

DirectoryRegistry registry;

// The target directory passed check_target_directory in this process.
bool target_checked = false;

[[noreturn]] void unsafe_target_exit(const char* target_directory, const char* reason) {
  fprintf(stderr, "Error, refusing to unpack into '%s': %s.\n", target_directory, reason);
  launcher_exit(2);
}

}  // namespace

// A target directory that someone else owns or may write could have its
// files swapped between the checksum and the exec, so the launcher would run
// code it did not write. Missing levels are created first (mode 0700), so
// what is checked is whatever stands at the path afterwards; a final
// symbolic link is judged by its own owner before it is followed. A
// directory that cannot be had at all is left to the first record to report.
void check_target_directory(const char* target_directory) {
  if (target_checked) return;
  target_checked = true;
  const char* directory = target_directory[0] != '\0' ? target_directory : "/";
  create_parent_directories(directory);
  ensure_directory(directory);
  struct stat status;
  if (lstat(directory, &status) != 0) return;
  uid_t user = getuid();
  if (S_ISLNK(status.st_mode)) {
    if (status.st_uid != user && status.st_uid != 0) {
      unsafe_target_exit(target_directory, "it is a symbolic link owned by another user");
    }
    if (stat(directory, &status) != 0) return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  if (status.st_uid != user) unsafe_target_exit(target_directory, "the directory is owned by another user");
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    unsafe_target_exit(target_directory, "the directory is writable by group or others");
  }
}

bool ensure_directory(const char* path) {
  for (int32_t i = 0; i < registry.count; ++i) {
    if (strcmp(registry.paths[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  if (registry.count < DIRECTORY_REGISTRY_CAPACITY) {
    char* copy = strdup(path);
    if (copy != nullptr) registry.paths[registry.count++] = copy;
  }
  return true;
}

void create_parent_directories(const char* path) {
  // Each level whose first ensure_directory failed is ensured again on the
  // way down, top first, once the level above it exists: the order of calls
  // a recursion would make, without a path buffer per level on the stack.
  char parent[PATH_BUFFER_SIZE];
  // Every level removes at least one character (consecutive slashes make
  // levels of one), so a path has at most as many levels as characters.
  uint16_t failed_cuts[PATH_BUFFER_SIZE];
  size_t failed = 0;
  copy_string_bounded(parent, path, sizeof parent);
  for (;;) {
    char* slash = strrchr(parent, '/');
    if (slash == nullptr || slash == parent) break;
    *slash = '\0';
    if (ensure_directory(parent)) break;
    failed_cuts[failed++] = static_cast<uint16_t>(slash - parent);
  }
  while (failed > 0) {
    size_t cut = failed_cuts[--failed];
    memcpy(parent, path, cut);
    parent[cut] = '\0';
    ensure_directory(parent);
  }
}

uint32_t file_checksum(int directory_fd, const char* path) {
  // O_NONBLOCK: a fifo planted at the path must not hang the launcher; it
  // changes nothing for regular files.
  int fd = openat(directory_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CHECKSUM_NO_FILE;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    close(fd);
    return CHECKSUM_NO_FILE;
  }
  // Every page is read at once: faulting the mapping in up front costs less
  // than one fault per page as the checksum walks it.
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) {
    close(fd);
    return CHECKSUM_NO_FILE;
  }
  uint32_t value = crc32_update(0, mapping, static_cast<size_t>(size));
  munmap(mapping, static_cast<size_t>(size));
  close(fd);
  return stored_checksum_of(value);
}

void tree_reset() {
  target_checked = false;
  for (int32_t i = 0; i < registry.count; ++i) free(registry.paths[i]);
  registry.count = 0;
}
