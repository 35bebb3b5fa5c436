// The launcher's outline: expand the target directory, unpack the attached
// data there, run the application and exit with its status. The command line
// belongs to the application and is not interpreted here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "child/child.h"
#include "launcher/launcher.h"
#include "payload/payload.h"
#include "spec/spec.h"

int main(int, char** argv) {
  // Values cached by an outer launcher must not leak into this one's spec.
  unsetenv("VORLAN_ONEFILE_START");
  unsetenv("VORLAN_ONEFILE_TIME_US");
  unsetenv("VORLAN_ONEFILE_RANDOM");
  setenv_number("VORLAN_ONEFILE_PARENT", static_cast<long>(getpid()));

  if (!expand_spec(target_directory, TARGET_DIRECTORY_SPEC, sizeof target_directory)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", TARGET_DIRECTORY_SPEC);
    abort();
  }

  install_stop_signal_handler(DEFAULT_STOP_GRACE_SECONDS);

  // A matching record of file identities stands for a full pass that would
  // change nothing; anything else decodes and checks everything.
  if (REUSE_MODE != REUSE_STAT || !reuse_record_matches()) {
    payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE);
    unpack_entries();
    payload_close();
  }

  return run_child(argv);
}
