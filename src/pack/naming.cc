#include "pack/naming.h"

#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "format/format.h"
#include "pack/errors.h"
#include "pack/identity.h"
#include "pathspec/pathspec.h"

namespace fs = std::filesystem;

std::string checked_application_name(const std::string& name, const std::string& origin) {
  auto refuse = [&](const std::string& why) -> std::string {
    throw PackError("application name '" + name + "' (from " + origin + ") " + why +
                    "; give one with --name");
  };
  if (name.empty()) refuse("is empty");
  if (name == "." || name == "..") refuse("is not a directory name");
  if (name.size() >= APPLICATION_NAME_CAPACITY)
    refuse("is longer than " + std::to_string(APPLICATION_NAME_CAPACITY - 1) + " bytes");
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    // The name becomes a directory inside the default specs: a slash would
    // make it more than one, a brace would open a placeholder.
    if (c == '/') refuse("contains '/'");
    if (c == '{' || c == '}') refuse("contains a brace");
    if (byte < 0x20 || byte == 0x7f) refuse("contains a control character");
  }
  return name;
}

std::string name_from_path(const fs::path& path) {
  fs::path whole = fs::absolute(path).lexically_normal();
  if (whole.filename().empty()) whole = whole.parent_path();
  return whole.filename().string();
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether text at i starts a version: an optional v, then digits with at
// least one dot between them.
bool version_at(const std::string& text, size_t i) {
  if (i < text.size() && (text[i] == 'v' || text[i] == 'V')) ++i;
  int groups = 0;
  while (i < text.size() && is_digit(text[i])) {
    while (i < text.size() && is_digit(text[i])) ++i;
    ++groups;
    if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return groups >= 2;
}

// name without a trailing version and what follows it, at its first
// separator that starts one; name itself when nothing would be left.
std::string without_version(const std::string& name) {
  for (size_t i = 1; i < name.size(); ++i) {
    if (strchr(VERSION_SEPARATORS, name[i]) == nullptr || !version_at(name, i + 1)) continue;
    size_t end = i;
    while (end > 0 && strchr(VERSION_SEPARATORS, name[end - 1]) != nullptr) --end;
    return end > 0 ? name.substr(0, end) : name;
  }
  return name;
}

}  // namespace

std::string name_from_output(const fs::path& output) {
  std::string name = name_from_path(output);
  for (const char* extension : OUTPUT_EXTENSIONS) {
    size_t length = strlen(extension);
    if (name.size() > length && strcasecmp(name.c_str() + name.size() - length, extension) == 0) {
      name.resize(name.size() - length);
      break;
    }
  }
  return without_version(name);
}

std::vector<std::string> default_target_specs(const std::string& name) {
  return {"{CACHE_DIR}/" + name + "/{VERSION}", "{TEMP}/" + name + "-{UID}/{VERSION}"};
}

std::string default_app_version(const std::array<uint8_t, 32>& identity) {
  return hex(identity).substr(0, DEFAULT_VERSION_DIGITS);
}

uint32_t parse_keep_builds(const std::string& text) {
  if (text == "all") return KEEP_BUILDS_ALL;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > KEEP_BUILDS_MAX) {
    throw PackError("--keep-builds needs 'all' or a whole number from 0 to " + std::to_string(KEEP_BUILDS_MAX) +
                    ", not '" + text + "'");
  }
  return value;
}

std::string keep_builds_text(uint32_t keep_builds) {
  return keep_builds == KEEP_BUILDS_ALL ? "all" : std::to_string(keep_builds);
}

namespace {

bool names_version(const std::string& name) {
  return strcasecmp(name.c_str(), "VERSION") == 0 || strcasecmp(name.c_str(), "FILE_VERSION") == 0 ||
         strcasecmp(name.c_str(), "PRODUCT_VERSION") == 0;
}

bool known_here(const std::string& name) {
  static const char* const kHere[] = {"CACHE_DIR", "HOME", "TEMP", "UID"};
  for (const char* here : kHere)
    if (strcasecmp(name.c_str(), here) == 0) return true;
  return false;
}

}  // namespace

namespace {

// The value of a {PROGRAM} placeholder for the launcher at program, or
// nothing for another name.
std::optional<std::string> program_value(const std::string& name, const fs::path& program) {
  if (strcasecmp(name.c_str(), "PROGRAM") == 0) return program.string();
  if (strcasecmp(name.c_str(), "PROGRAM_DIR") == 0) return program.parent_path().string();
  if (strcasecmp(name.c_str(), "PROGRAM_BASE") == 0) {
    std::string text = program.string();
    if (text.size() >= 4 && strcasecmp(text.c_str() + text.size() - 4, ".bin") == 0) text.resize(text.size() - 4);
    return text;
  }
  return std::nullopt;
}

// Why with_version (a spec whose every placeholder is known here) does
// not expand for the user running the packer.
std::string unexpanded_reason(const std::string& with_version) {
  char result[PATH_BUFFER_SIZE];
  SpecDiagnosis diagnosis;
  expand_spec_diagnosed(result, with_version.c_str(), sizeof result, &diagnosis);
  if (diagnosis.failure != SpecFailure::kValueUnavailable) return "its expansion is longer than a path may be";
  size_t close = with_version.find('}', diagnosis.offset);
  std::string name = with_version.substr(diagnosis.offset, close == std::string::npos ? close : close + 1 - diagnosis.offset);
  if (strcasecmp(name.c_str(), "{HOME}") == 0 || strcasecmp(name.c_str(), "{CACHE_DIR}") == 0) {
    return name + " has no value: HOME is not set and the user database has no entry for uid " +
           std::to_string(getuid());
  }
  return name + " has no value here";
}

// spec with the placeholders whose values the packer knows put in;
// program empty: {PROGRAM} and its kin are not known. Nothing when that
// cannot be, and in *why (when given) the reason: empty when the spec uses
// what differs at every start.
std::optional<std::string> expanded(const std::string& spec, const std::string& version, const fs::path& program,
                                    std::string* why = nullptr) {
  if (why != nullptr) why->clear();
  if (version.find_first_of("{}") != std::string::npos) return std::nullopt;
  if (program.string().find_first_of("{}") != std::string::npos) return std::nullopt;
  // The version placeholders take the launcher's version, not the packer's;
  // every other placeholder must be one whose value the packer's user shares
  // with the launcher's.
  std::string with_version;
  size_t at = 0;
  while (at < spec.size()) {
    size_t open = spec.find('{', at);
    if (open == std::string::npos) break;
    size_t close = spec.find('}', open);
    if (close == std::string::npos) break;
    std::string name = spec.substr(open + 1, close - open - 1);
    if (name.find('{') != std::string::npos) return std::nullopt;
    with_version += spec.substr(at, open - at);
    std::optional<std::string> from_program = program.empty() ? std::nullopt : program_value(name, program);
    if (names_version(name)) {
      with_version += version;
    } else if (from_program) {
      with_version += *from_program;
    } else if (known_here(name)) {
      with_version += spec.substr(open, close - open + 1);
    } else {
      return std::nullopt;
    }
    at = close + 1;
  }
  with_version += spec.substr(at);
  char result[PATH_BUFFER_SIZE];
  if (!expand_spec(result, with_version.c_str(), sizeof result)) {
    if (why != nullptr) *why = unexpanded_reason(with_version);
    return std::nullopt;
  }
  return std::string(result);
}

}  // namespace

std::string expanded_for_this_user(const std::string& spec, const std::string& version) {
  return expanded(spec, version, {}).value_or(spec);
}

std::optional<std::string> expanded_for_launcher(const std::string& spec, const std::string& version,
                                                 const fs::path& program, std::string* why) {
  return expanded(spec, version, program, why);
}
