// Writing a launcher's entries below a directory without running anything,
// refusing every name or tree that could write outside it.
#ifndef VORLAN_SRC_PACK_EXTRACT_H_
#define VORLAN_SRC_PACK_EXTRACT_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pack/inspect.h"

// Why name must not be created below a directory: absolute, an empty, "."
// or ".." component. nullopt when it is a plain relative path.
std::optional<std::string> unsafe_entry_name(std::string_view name);

// Writes every record below dir, which is created when missing. Nothing is
// written unless the whole attached data verify and every name is safe;
// then no link is ever followed, neither one from the stream nor one found
// below dir. The read that writes checks every name itself, so a file that
// changes meanwhile can make extract stop, never write outside dir.
// after_check, when given, runs between the first read and the writing one
// (tests change the file there). Throws DamagedLauncher when refusing,
// PackError on failure.
StreamTotals extract_launcher(const LauncherFile& launcher, const std::filesystem::path& dir,
                              const std::function<void()>& after_check = {});

#endif  // VORLAN_SRC_PACK_EXTRACT_H_
