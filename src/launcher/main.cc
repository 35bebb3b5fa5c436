// The launcher's outline: choose the target directory, hold it, unpack the
// attached data there, remove older builds beside it when this is a build's
// first start, run the application and exit with its status. The command line
// belongs to the application and is not interpreted here.
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include "base/base.h"
#include "builds/builds.h"
#include "child/child.h"
#include "index/index.h"
#include "pathspec/pathspec.h"
#include "payload/payload.h"
#include "reuse/reuse.h"
#include "tree/tree.h"
#include "unpack/unpack.h"

namespace {

// The default warm start: the tree checked against the index, no decoding.
// Only a target that exists can be complete, so a first start goes straight
// to the full pass; one that exists must pass the same check of its owner
// and mode that a full pass makes before it touches anything.
bool tree_matches_index(const char* target_directory, char* program_path) {
  program_path[0] = '\0';
  if (ATTACHED_INDEX_SIZE == 0) return false;
  // Walked from the root through descriptors and refused like a full pass
  // would refuse it; a target that does not exist yet cannot match.
  int target_fd = open_target_directory(target_directory, false);
  if (target_fd < 0) return false;
  bool matches = index_matches(ATTACHED_INDEX, ATTACHED_INDEX_SIZE, ATTACHED_DATA_IDENTITY, target_directory,
                               target_fd, 0, program_path);
  close(target_fd);
  return matches;
}

// Whether the tree is complete as this start checks it: a matching record
// of file identities, or a tree that matches the index.
bool tree_complete(const char* target_directory, char* program_path) {
  return REUSE_MODE == REUSE_STAT ? reuse_record_matches(target_directory, program_path)
                                  : tree_matches_index(target_directory, program_path);
}

}  // namespace

int main(int, char** argv) {
  // Values cached by an outer launcher must not leak into this one's spec.
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    if (PLACEHOLDERS[i].cached_in_variable) unsetenv(PLACEHOLDERS[i].variable);
  }
  setenv_number(PARENT_PID_VARIABLE, static_cast<long>(getpid()));

  static char target_directory[PATH_BUFFER_SIZE];
  static char program_path[PATH_BUFFER_SIZE];
  BuildLock lock;
  TargetChoice choice = choose_target_directory(TARGET_DIRECTORY_SPECS, target_directory, tree_complete,
                                                program_path, &lock, APPLICATION_NAME);

  install_stop_signal_handler(
      static_cast<long>(load_little_endian(STOP_GRACE_SECONDS, static_cast<int>(STOP_GRACE_BYTES))),
      STOP_SIGNAL_MODE == STOP_SIGNAL_SAME);
  install_forwarding_handlers(load_little_endian(FORWARD_SIGNALS, static_cast<int>(FORWARD_SIGNALS_BYTES)));

  // Held for the launcher's whole life, so no first start of another build
  // removes this one while it is checked, unpacked or running. A target
  // this start has yet to make is locked once made: until its mark exists,
  // nothing takes it for an old build.
  // A complete tree on a read-only file system is used as it stands:
  // nothing is written there, no lock is needed, as nobody can remove it.
  bool read_only = choice == TargetChoice::kComplete;
  if (!read_only) build_lock_hold(&lock, target_directory, APPLICATION_NAME);

  // A complete tree stands for a full pass that would change nothing;
  // anything else decodes and checks everything.
  bool complete = read_only || tree_complete(target_directory, program_path);
  if (!complete) {
    payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE, true);
    unpack_entries(target_directory, program_path);
    payload_close();
  }
  if (!read_only) build_lock_hold(&lock, target_directory, APPLICATION_NAME);

  // A build's first start here, its own tree now complete: older builds of
  // the application beside it that nobody runs can go.
  if (lock.fresh) prune_old_builds(lock.directory_fd, APPLICATION_NAME, KEEP_BUILDS);

  // Executed from the target the lock holds, checked when it was taken;
  // without a lock (read-only, or no mark to be had), from a walk made now.
  return run_child(open_program_directory(lock.directory_fd, target_directory, program_path), program_path, argv);
}
