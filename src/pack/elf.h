// Finding a launcher's attached data and build-time texts inside its
// executable file through the ELF section headers. strip keeps section
// headers but drops symbols, so this works on stripped launchers too.
#ifndef VORLAN_SRC_PACK_ELF_H_
#define VORLAN_SRC_PACK_ELF_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "format/format.h"
#include "pack/entries.h"

// The file is not a launcher at all: not ELF, or without the sections the
// embedding step makes. Tools exit with status 2 for it.
struct NotALauncher : PackError {
  using PackError::PackError;
};

// The file is a launcher, but what it carries is inconsistent, damaged or
// unsafe to unpack. Tools exit with status 1 for it.
struct DamagedLauncher : PackError {
  using PackError::PackError;
};

struct LauncherImage {
  uint64_t attached_offset = 0;  // file offset of the attached data
  uint64_t attached_size = 0;    // as recorded in .vorlan.info
  std::string target_text;  // where the launcher unpacks, unexpanded
  std::string version;
  std::string reuse = reuse_mode_name(REUSE_CHECKSUM);  // how starts reuse the target directory
};

// Reads the headers of the open file fd (named path in messages). Throws
// NotALauncher, DamagedLauncher, or PackError for a read failure.
LauncherImage read_launcher_image(int fd, const std::filesystem::path& path);

#endif  // VORLAN_SRC_PACK_ELF_H_
