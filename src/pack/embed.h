// Turning attached data into a launcher executable: the data and the
// launcher's build-time texts are assembled into an object and linked with
// the launcher archive by the system's C++ compiler driver.
#ifndef VORLAN_SRC_PACK_EMBED_H_
#define VORLAN_SRC_PACK_EMBED_H_

#include <filesystem>
#include <string>

enum class ReuseMode { kChecksum, kStat };

struct LinkOptions {
  std::string target_spec = "{CACHE_DIR}/quorvel/{VERSION}";
  std::string app_version = "0.21.0";
  ReuseMode reuse = ReuseMode::kChecksum;
};

// "checksum" or "stat"; throws PackError for anything else.
ReuseMode parse_reuse_mode(const std::string& text);

// Links a launcher carrying the bytes of attached_file, whatever they are, to
// out (mode 0755). out appears only when complete. Throws PackError, with
// the compiler's diagnostics when a compiler step fails.
void link_launcher(const std::filesystem::path& attached_file,
                   const std::filesystem::path& out, const LinkOptions& options);

// The launcher archive to link against: $VORLAN_LAUNCHER_ARCHIVE when set,
// else the one beside the running program (build tree), else the installed
// one. Throws PackError naming every place it looked.
std::filesystem::path find_launcher_archive();

#endif  // VORLAN_SRC_PACK_EMBED_H_
