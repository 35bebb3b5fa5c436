// Every error the packer raises, and the helpers that word them alike.
// They live here, below the packer, because reading and writing launcher
// images raise them too.
#ifndef VORLAN_SRC_IMAGE_ERRORS_H_
#define VORLAN_SRC_IMAGE_ERRORS_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// Anything that stops a pack or a tool. what() reads "<what> '<path>':
// <why>" so that the command line can print it after its own prefix.
struct PackError : std::runtime_error {
  using runtime_error::runtime_error;
};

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

// "'<path>'", the way every message of the packer shows a path.
std::string quote_path(const std::filesystem::path& path);

// PackError reading "<what> '<path>': <why>".
[[noreturn]] void throw_pack_error(std::string_view what, const std::filesystem::path& path, std::string_view why);

// Same, with strerror(error_number) as the reason.
[[noreturn]] void throw_errno_error(std::string_view what, const std::filesystem::path& path, int error_number);

#endif  // VORLAN_SRC_IMAGE_ERRORS_H_
