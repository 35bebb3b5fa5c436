// Finding a launcher's attached data and build-time texts inside its
// executable file through the ELF section headers. strip keeps section
// headers but drops symbols, so this works on stripped launchers too.
#ifndef VORLAN_SRC_IMAGE_ELF_H_
#define VORLAN_SRC_IMAGE_ELF_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "format/format.h"
#include "image/arch.h"
#include "image/errors.h"

struct LauncherImage {
  const Architecture* architecture = nullptr;  // whose code the launcher is
  uint64_t attached_offset = 0;  // file offset of the attached data
  uint64_t attached_size = 0;    // as recorded in .vorlan.info
  std::string target_text;  // where the launcher unpacks, unexpanded
  std::string version;
  std::string reuse = reuse_mode_name(REUSE_CHECKSUM);  // how starts reuse the target directory
  std::vector<std::string> target_specs;  // tried in order; the first is target_text
  std::string name;                       // the application's; empty for none
  uint32_t keep_builds = KEEP_BUILDS_ALL;
  uint32_t stop_grace_seconds = DEFAULT_STOP_GRACE_SECONDS;
  uint64_t forward_signals = 0;  // bit N-1 for signal N
  std::string stop_signal = stop_signal_mode_name(STOP_SIGNAL_INTERRUPT);
  std::string progress = progress_mode_name(PROGRESS_TERMINAL);
  // How the application is started (.vorlan.command; launchers without
  // it start it the default way).
  std::string argv0 = argv0_mode_name(ARGV0_LAUNCHER);
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  // SHA-256 of the attached data as .vorlan.info gives it; empty in
  // launchers older than the field.
  std::string identity;
  // The index of entry records (.vorlan.index, without its length field);
  // index_size 0 when the launcher carries none. index_readable: the
  // section's length field and the range it gives lie within the section
  // and the file (index_section: there is such a section at all).
  bool index_section = false;
  bool index_readable = false;
  uint64_t index_offset = 0;
  uint64_t index_size = 0;
};

// The ELF machine of the file at path, when it is an ELF file at all;
// nullopt for anything else or a file that cannot be read.
std::optional<uint16_t> elf_machine(const std::filesystem::path& path);

// The architecture's name for machine, or "ELF machine N".
std::string machine_name(uint16_t machine);

// Reads the headers of the open file fd (named path in messages). Throws
// NotALauncher, DamagedLauncher, or PackError for a read failure.
LauncherImage read_launcher_image(int fd, const std::filesystem::path& path);

#endif  // VORLAN_SRC_IMAGE_ELF_H_
