// The launcher's outline: choose the target directory, hold it, unpack the
// attached data there unless the tree is complete, run the application,
// remove older builds beside it while the application runs when this is a
// build's first start, and exit with the application's status. The command
// line belongs to the application and is not interpreted here.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

// The launcher's index, decoded at its first use (a warm start by identity
// never needs it); nullptr when there is none or it cannot be trusted.
const OpenIndex* launcher_index() {
  static OpenIndex index;
  static int state = 0;  // 0: not decoded yet; 1: usable; -1: none
  if (state == 0) {
    state = ATTACHED_INDEX_SIZE > 0 &&
                    index_open(&index, ATTACHED_INDEX, ATTACHED_INDEX_SIZE, ATTACHED_DATA_IDENTITY)
                ? 1
                : -1;
  }
  return state > 0 ? &index : nullptr;
}

// The default warm start: the tree checked against the index, no decoding.
// Only a target that exists can be complete, so a first start goes straight
// to the full pass; one that exists must pass the same check of its owner
// and mode that a full pass makes before it touches anything.
bool tree_matches_index(const char* target_directory, char* program_path) {
  program_path[0] = '\0';
  const OpenIndex* index = launcher_index();
  if (index == nullptr) return false;
  // Walked from the root through descriptors and refused like a full pass
  // would refuse it; a target that does not exist yet cannot match.
  int target_fd = open_target_directory(target_directory, false);
  if (target_fd < 0) return false;
  bool matches = index_tree_matches(index, target_directory, target_fd, 0, program_path);
  close(target_fd);
  return matches;
}

// Whether the tree is complete as this start checks it: a matching record
// of file identities, or a tree that matches the index.
bool tree_complete(const char* target_directory, char* program_path) {
  return REUSE_MODE == REUSE_STAT ? reuse_record_matches(target_directory, program_path)
                                  : tree_matches_index(target_directory, program_path);
}

// What a target that does not exist yet needs free: every file, rounded up
// to the usual block.
uint64_t fresh_need() {
  const OpenIndex* index = launcher_index();
  return index != nullptr ? index_bytes_needed(index, -1, 4096) : 0;
}

// Whether the file system of target_directory (or of the deepest directory
// on its way, when it does not exist yet) has the room a full pass needs
// for what is not in place there; *need and *available say how much.
// Without an index, or where the file system cannot tell, there is no
// telling, and the full pass goes ahead.
bool room_for_full_pass(const char* target_directory, uint64_t* need, uint64_t* available) {
  const OpenIndex* index = launcher_index();
  if (index == nullptr) return true;
  TargetProbe probe;
  probe_target_directory(target_directory, &probe);
  // A path the full pass refuses or cannot make is the full pass's to
  // report.
  if (probe.fd < 0) return true;
  // A file system that counts no blocks at all (a pseudo file system) has
  // nothing to tell.
  struct statvfs mount;
  bool known = fstatvfs(probe.fd, &mount) == 0 && mount.f_blocks > 0;
  if (known) {
    *need = index_bytes_needed(index, probe.exists ? probe.fd : -1, mount.f_frsize);
    *available = static_cast<uint64_t>(mount.f_bavail) * static_cast<uint64_t>(mount.f_frsize);
  }
  close(probe.fd);
  return !known || *need <= *available;
}

// Every file's bytes, for the progress line.
uint64_t fresh_total() {
  const OpenIndex* index = launcher_index();
  return index != nullptr ? index_bytes_needed(index, -1, 1) : 0;
}

bool has_several_specs(const char* specs) { return specs[strlen(specs) + 1] != '\0'; }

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
  bool unpack_only = self_service_command(launcher_index(), tree_complete, fresh_need) == SelfService::kUnpack;

  static char target_directory[PATH_BUFFER_SIZE];
  static char program_path[PATH_BUFFER_SIZE];
  static TargetSpace space;
  space.fresh_need = fresh_need;
  BuildLock lock;
  TargetChoice choice = choose_target_directory(TARGET_DIRECTORY_SPECS, target_directory, tree_complete,
                                                program_path, &lock, APPLICATION_NAME, &space);

  install_stop_signal_handler(
      static_cast<long>(load_little_endian(STOP_GRACE_SECONDS, static_cast<int>(STOP_GRACE_BYTES))),
      STOP_SIGNAL_MODE == STOP_SIGNAL_SAME);

  // Held for the launcher's whole life, so no first start of another build
  // removes this one while it is checked, unpacked or running. A target
  // this start has yet to make is locked once made: until its mark exists,
  // nothing takes it for an old build.
  // A complete tree on a read-only file system is used as it stands:
  // nothing is written there, no lock is needed, as nobody can remove it.
  bool read_only = choice == TargetChoice::kComplete;
  while (!read_only) {
    build_lock_hold(&lock, target_directory, APPLICATION_NAME);
    // A complete tree stands for a full pass that would change nothing;
    // anything else decodes and checks everything.
    if (tree_complete(target_directory, program_path)) break;
    // Nothing is written where it would not fit. Of several targets, one
    // without the room is passed over as one on read-only media would be.
    uint64_t need = 0, available = 0;
    if (!room_for_full_pass(target_directory, &need, &available)) {
      if (!has_several_specs(TARGET_DIRECTORY_SPECS) || space.chosen < 0 || space.chosen >= TARGET_SPACE_LOOKS) {
        report_short_of_space(target_directory, need, available);
        launcher_exit(2);
      }
      space.short_of_space |= uint64_t{1} << space.chosen;
      space.need[space.chosen] = need;
      space.available[space.chosen] = available;
      build_lock_release(&lock);
      choice = choose_target_directory(TARGET_DIRECTORY_SPECS, target_directory, tree_complete, program_path,
                                       &lock, APPLICATION_NAME, &space);
      read_only = choice == TargetChoice::kComplete;
      continue;
    }
    UnpackOptions options;
    options.index = launcher_index();
    options.lock_target = true;
    options.tree_complete = tree_complete;
    // A first start says, on a terminal, where it passed over a target
    // (the tree may land in {TEMP}, gone at the next reboot) and how far
    // it has come.
    if (progress_wanted()) {
      fputs(space.passed_over, stderr);
      progress_begin(APPLICATION_NAME[0] != '\0' ? APPLICATION_NAME : "the application", fresh_total());
    }
    // A build's first start here (no mark yet, or one it just made) takes
    // what an older build of the application beside it has unchanged.
    if (lock.fd < 0 || lock.fresh) options.donor_application = APPLICATION_NAME;
    // The index's list of frames lets them decode side by side; without
    // it they decode as one stream.
    PayloadFrames frames{nullptr, 0, 0};
    if (options.index != nullptr && options.index->frames != nullptr) {
      frames = PayloadFrames{options.index->frames, options.index->frame_count, 0};
    }
    payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE, true, frames.list != nullptr ? &frames : nullptr);
    unpack_entries(target_directory, program_path, options);
    payload_close();
    progress_end();
    build_lock_hold(&lock, target_directory, APPLICATION_NAME);
    break;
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
