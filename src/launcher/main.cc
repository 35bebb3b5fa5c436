// The launcher's outline: choose the target directory, hold it, unpack the
// attached data there unless the tree is complete, run the application,
// remove older builds beside it while the application runs when this is a
// build's first start, and exit with the application's status. The command
// line belongs to the application and is not interpreted here.
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include "base/base.h"
#include "base/progress.h"
#include "builds/builds.h"
#include "child/child.h"
#include "index/index.h"
#include "launcher/command.h"
#include "launcher/self_service.h"
#include "pathspec/pathspec.h"
#include "payload/payload.h"
#include "reuse/reuse.h"
#include "tree/tree.h"
#include "unpack/unpack.h"

namespace {

// Whether the tree is complete as this start checks it: a matching record
// of file identities, or a tree that matches the index.
bool tree_complete(const char* target_directory, char* program_path) {
  return REUSE_MODE == REUSE_STAT ? reuse_record_matches(target_directory, program_path)
                                  : attached_index_matches(target_directory, program_path);
}

// What a full pass writes below target_fd (-1: all of it), in blocks;
// without an index there is no telling, and nothing is held back. The
// index is decoded here at its first use: a warm start by file identities
// never needs it.
uint64_t bytes_needed(int target_fd, uint64_t block_size) {
  const OpenIndex* index = attached_index();
  return index != nullptr ? index_bytes_needed(index, target_fd, block_size) : 0;
}

// The full pass: every record decoded and put in place. A build's first
// start here (no mark yet, or one it just made) takes what an older build
// of the application beside it has unchanged.
void unpack_tree(const char* target_directory, char* program_path, BuildLock* lock, const TargetSpace& space) {
  UnpackOptions options;
  options.index = attached_index();
  options.lock_target = true;
  options.tree_complete = tree_complete;
  if (lock->fd < 0 || lock->fresh) options.donor_application = APPLICATION_NAME;
  options.build_lock = lock;
  options.application_name = APPLICATION_NAME;
  // A first start says, on a terminal, where it passed over a target (the
  // tree may land in {TEMP}, gone at the next reboot) and how far it has
  // come.
  if (progress_wanted()) {
    fputs(space.passed_over, stderr);
    progress_begin(APPLICATION_NAME[0] != '\0' ? APPLICATION_NAME : "the application",
                   options.index != nullptr ? index_bytes_needed(options.index, -1, 1) : 0);
  }
  // The index's list of frames lets them decode side by side; without it
  // they decode as one stream.
  PayloadFrames frames{nullptr, 0, 0};
  if (options.index != nullptr && options.index->frames != nullptr) {
    frames = PayloadFrames{options.index->frames, options.index->frame_count, 0};
  }
  payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE, true, frames.list != nullptr ? &frames : nullptr);
  unpack_entries(target_directory, program_path, options);
  payload_close();
  progress_end();
}

}  // namespace

int main(int, char** argv) {
  // First of all: a listed signal means "reload" or "reopen", never "stop",
  // so one that comes while the target is still being chosen is dropped,
  // not left to end the launcher by its default action.
  install_forwarding_handlers(load_little_endian(FORWARD_SIGNALS, static_cast<int>(FORWARD_SIGNALS_BYTES)));
  // Values cached by an outer launcher must not leak into this one's spec.
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    if (PLACEHOLDERS[i].cached_in_variable) unsetenv(PLACEHOLDERS[i].variable);
  }
  setenv_number(PARENT_PID_VARIABLE, static_cast<long>(getpid()));
  // Asked for through the environment, never passed on: the launcher
  // answers for itself, or only warms the target.
  bool unpack_only = self_service_command(tree_complete, bytes_needed) == SelfService::kUnpack;
  // Without its own path it could run nothing: said before anything is
  // written.
  if (!unpack_only && !self_path_known()) return 2;

  static char target_directory[PATH_BUFFER_SIZE];
  static char program_path[PATH_BUFFER_SIZE];
  static TargetSpace space;
  space.bytes_needed = bytes_needed;
  BuildLock lock;
  TargetChoice choice = choose_target_directory(TARGET_DIRECTORY_SPECS, target_directory, tree_complete,
                                                program_path, &lock, APPLICATION_NAME, &space);

  install_stop_signal_handler(
      static_cast<long>(load_little_endian(STOP_GRACE_SECONDS, static_cast<int>(STOP_GRACE_BYTES))),
      STOP_SIGNAL_MODE == STOP_SIGNAL_SAME);

  // Held for the launcher's whole life, so no first start of another build
  // removes this one while it is checked, unpacked or running. A target
  // this start has yet to make is locked as the unpacking makes it, before
  // anything is written there: until its mark exists, nothing takes it for
  // an old build, and from then on its lock keeps it.
  if (hold_target_directory(choice, TARGET_DIRECTORY_SPECS, target_directory, tree_complete, program_path, &lock,
                            APPLICATION_NAME, &space)) {
    unpack_tree(target_directory, program_path, &lock, space);
  }
  build_lock_note_start(&lock);
  if (unpack_only) return self_service_unpacked(choice, target_directory, &lock);

  // So that the application (a wrapper script) need not work it out from
  // its own path.
  setenv(TARGET_DIRECTORY_VARIABLE, target_directory, 1);
  // The application holds the build's lock too, and so does whatever it
  // leaves running: the build stays while any of it runs. Executed from
  // the target the lock holds, checked when it was taken; without a lock
  // (read-only, or no mark to be had), from a walk made now.
  int inherited = build_lock_for_application(&lock);
  int program_directory = open_program_directory(lock.directory_fd, target_directory, program_path);
  StartedChild started;
  ApplicationCommand command = application_command(argv, target_directory, program_path);
  bool running = start_child(program_directory, program_path, command.argv, inherited, &started, command.argv0);
  release_application_command(&command);
  if (inherited >= 0) close(inherited);
  if (program_directory >= 0) close(program_directory);
  if (!running) return 2;

  // A build's first start here, its own tree complete and its application
  // started: older builds of the application beside it that nobody uses can
  // go while it runs. A stop signal meanwhile reaches the application.
  if (lock.fresh) prune_old_builds(lock.directory_fd, APPLICATION_NAME, KEEP_BUILDS);

  return finish_child(started);
}
