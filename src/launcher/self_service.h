// The launcher answering for itself, for whoever has the file but not the
// packer: asked through one environment variable, since every argument
// belongs to the application. It lists the entries, verifies them, extracts
// them, warms the target without running anything, or shows its settings
// and where it unpacks.
#ifndef VORLAN_SRC_LAUNCHER_SELF_SERVICE_H_
#define VORLAN_SRC_LAUNCHER_SELF_SERVICE_H_

#include <stdint.h>

#include "builds/builds.h"
#include "index/index.h"

// The variable naming the command: list, verify, extract:DIR, unpack or
// info.
inline constexpr char SELF_SERVICE_VARIABLE[] = "VORLAN_ONEFILE_COMMAND";

enum class SelfService {
  kNone,    // no command: start the application
  kUnpack,  // make the target complete, then stop without running anything
};

// Reads the variable and removes it from the environment, so no
// application, and no launcher it starts, ever sees it. list, verify,
// extract and info run here and end the process (status 0; 1 for attached
// data that do not verify; 2 for an unknown command or any failure);
// unpack is left to the start, which calls self_service_unpacked instead
// of running the application. tree_complete and bytes_needed as a start
// has them.
SelfService self_service_command(TreeComplete tree_complete,
                                 uint64_t (*bytes_needed)(int target_fd, uint64_t block_size));

// The end of an unpack: older builds pruned as a first start prunes them,
// the target said on standard output. The exit status: 0, or 1 when the
// tree went into a private directory that goes at exit.
int self_service_unpacked(TargetChoice choice, const char* target_directory, BuildLock* lock);

#endif  // VORLAN_SRC_LAUNCHER_SELF_SERVICE_H_
