// The launcher's outline: expand the target directory, unpack the attached
// data there, run the application and exit with its status. The command line
// belongs to the application and is not interpreted here.
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include "base/base.h"
#include "child/child.h"
#include "pathspec/pathspec.h"
#include "payload/payload.h"
#include "reuse/reuse.h"
#include "unpack/unpack.h"

int main(int, char** argv) {
  // Values cached by an outer launcher must not leak into this one's spec.
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    if (PLACEHOLDERS[i].cached_in_variable) unsetenv(PLACEHOLDERS[i].variable);
  }
  setenv_number(PARENT_PID_VARIABLE, static_cast<long>(getpid()));

  static char target_directory[PATH_BUFFER_SIZE];
  if (!expand_spec(target_directory, TARGET_DIRECTORY_SPEC, sizeof target_directory)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", TARGET_DIRECTORY_SPEC);
    abort();
  }

  install_stop_signal_handler();

  // A matching record of file identities stands for a full pass that would
  // change nothing; anything else decodes and checks everything.
  static char program_path[PATH_BUFFER_SIZE];
  if (REUSE_MODE != REUSE_STAT || !reuse_record_matches(target_directory, program_path)) {
    payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE);
    unpack_entries(target_directory, program_path);
    payload_close();
  }

  return run_child(program_path, argv);
}
