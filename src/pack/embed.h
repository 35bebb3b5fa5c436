// Turning attached data into a launcher executable. The attached data and
// the launcher's build-time texts are the inputs of the embedding template
// (src/pack/embed.S); by default vorlan-pack writes the executable itself
// from the prebuilt launcher it carries (image/image.h), or, on request, the
// system's C++ compiler driver assembles the template and links it with the
// launcher archive.
#ifndef VORLAN_SRC_PACK_EMBED_H_
#define VORLAN_SRC_PACK_EMBED_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format/format.h"
#include "image/arch.h"
#include "pack/assemble.h"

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
  uint32_t stop_grace_seconds = DEFAULT_STOP_GRACE_SECONDS;
  uint64_t forward_signals = 0;  // bit N-1 for signal N, within FORWARDABLE_SIGNALS
  unsigned char stop_signal = STOP_SIGNAL_INTERRUPT;
  unsigned char progress = PROGRESS_TERMINAL;
  // How the application is started: its argv[0], arguments put before the
  // caller's, and NAME=VALUE variables set for it; {TARGET} in the last
  // two stands for the target directory.
  unsigned char argv0 = ARGV0_LAUNCHER;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool with_compiler = false;  // link with $CXX/c++ and the launcher archive
  // Whose code the launcher is.
  const Architecture* architecture = &host_architecture();
  // Called once the input has been read, before the launcher is written
  // from it: tests change the input there.
  std::function<void()> after_reading_input;
};

// The template's inputs: attached_file, the texts of options and the index
// (as link_launcher describes), the defaults filled in (and the options so
// completed stored in linked, when not null). Throws PackError for a text the
// launcher could not carry.
TemplateInputs template_inputs(const std::filesystem::path& attached_file, const LinkOptions& options,
                               LinkOptions* linked = nullptr, const std::string* index_records = nullptr,
                               std::vector<std::string>* warnings = nullptr, const std::string* index_times = nullptr);

// The mode byte named by text ("checksum" or "stat"); throws PackError for
// anything else.
unsigned char parse_reuse_mode(const std::string& text);

// The mode byte named by text ("terminal" or "never"); throws PackError
// naming --progress for anything else.
unsigned char parse_progress_mode(const std::string& text);

// The mode byte named by text ("launcher" or "program"); throws PackError
// naming --argv0 for anything else.
unsigned char parse_argv0_mode(const std::string& text);

// text as the value of --env: NAME=VALUE with a NAME; throws PackError
// otherwise.
std::string checked_variable(const std::string& text);

// Makes a launcher carrying the bytes of attached_file, whatever they are, at
// out (mode 0755). out appears only when complete. Throws PackError, with
// the compiler's diagnostics when a compiler step fails. Returns options
// with the defaults filled in, as the launcher carries them.
// index_records: the attached data's records without content, when the
// caller knows them (see pack/index.h); otherwise they are decoded from
// attached_file, and attached data that do not decode get no index (said in
// warnings, when not null), so every start of that launcher reads them.
// index_times: the files' modification times for the index (index_times_of),
// known only with index_records; without them the launcher leaves every
// file the time it was written at.
// attached_file is opened once; the identity and the index come from one
// read of it, the launcher's bytes from the same open file, and those bytes
// are read back and refused unless they are the ones the identity was
// computed from (a file changed in place meanwhile). own_input: the file is
// the caller's own, in a private directory, so that check is left out.
LinkOptions link_launcher(const std::filesystem::path& attached_file,
                          const std::filesystem::path& out, const LinkOptions& options,
                          const std::string* index_records = nullptr,
                          std::vector<std::string>* warnings = nullptr,
                          const std::string* index_times = nullptr, bool own_input = false);

// Links, with the compiler, the prebuilt launcher image for architecture
// that vorlan-pack carries: empty attached data, default texts, the
// template's sections last in a segment of their own, symbols and
// relocations kept.
void link_prebuilt_launcher(const std::filesystem::path& out, const Architecture& architecture);

// The prebuilt launcher image for architecture carried inside this program;
// empty when it carries none for it.
std::string_view prebuilt_launcher_image(const Architecture& architecture);

// Writes to fd (named path in messages) the launcher made of the prebuilt
// image and sections (image/image.h). Throws PackError.
void write_launcher_image(std::string_view image, const std::vector<AssembledSection>& sections, int fd,
                          const std::filesystem::path& path);

// The launcher archive for architecture to link against:
// $VORLAN_LAUNCHER_ARCHIVE when set, else the one beside the running
// program (build tree), else the installed one; another architecture's in
// a directory named after it. Throws PackError naming every place it
// looked.
std::filesystem::path find_launcher_archive(const Architecture& architecture);

#endif  // VORLAN_SRC_PACK_EMBED_H_
