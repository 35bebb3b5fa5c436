/*
 * Words the packer's errors alike: paths in single quotes, and PackError texts that read what, the
 * quoted path, a colon, then the reason.
 */
#include "image/errors.h"

#include <cstring>

std::string quote_path(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void throw_pack_error(std::string_view what, const std::filesystem::path& path, std::string_view why) {
  std::string message(what);
  message += ' ';
  message += quote_path(path);
  message += ": ";
  message += why;
  throw PackError(message);
}

void throw_errno_error(std::string_view what, const std::filesystem::path& path, int error_number) {
  throw_pack_error(what, path, strerror(error_number));
}
