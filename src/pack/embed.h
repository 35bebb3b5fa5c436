// Turning attached data into a launcher executable: the data and the
// launcher's build-time texts are assembled into an object and linked with
// the launcher archive by the system's C++ compiler driver.
#ifndef VORLAN_SRC_PACK_EMBED_H_
#define VORLAN_SRC_PACK_EMBED_H_

#include <filesystem>
#include <string>

#include "format/format.h"

#include <cstdint>
#include <optional>
#include <vector>

struct LinkOptions {
  // The application's name, which marks its builds; empty: none, and the
  // launcher's built-in spec and version are the defaults.
  std::string name;
  // The target specs a start tries in order; empty: the default list for
  // name (naming.h), or the launcher's built-in spec when there is no name.
  std::vector<std::string> target_specs;
  // Unset: the default version for name (naming.h), or the launcher's
  // built-in version when there is no name.
  std::optional<std::string> app_version;
  uint32_t keep_builds = KEEP_BUILDS_ALL;
  unsigned char reuse = REUSE_CHECKSUM;
};

// The mode byte named by text ("checksum" or "stat"); throws PackError for
// anything else.
unsigned char parse_reuse_mode(const std::string& text);

// Links a launcher carrying the bytes of attached_file, whatever they are, to
// out (mode 0755). out appears only when complete. Throws PackError, with
// the compiler's diagnostics when a compiler step fails. Returns options
// with the defaults filled in, as the launcher carries them.
LinkOptions link_launcher(const std::filesystem::path& attached_file,
                          const std::filesystem::path& out, const LinkOptions& options);

// The launcher archive to link against: $VORLAN_LAUNCHER_ARCHIVE when set,
// else the one beside the running program (build tree), else the installed
// one. Throws PackError naming every place it looked.
std::filesystem::path find_launcher_archive();

#endif  // VORLAN_SRC_PACK_EMBED_H_
