#include "pack/target_check.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "pack/entries.h"
#include "spec/spec.h"

namespace {

// The launcher's values read the environment; these fix every one of them
// so the verdict depends on the text alone. The {TIME} and {RANDOM} caches
// are preset so the expansion neither stores them nor reads /dev/urandom.
const std::pair<const char*, const char*> kCheckEnvironment[] = {
    {"HOME", "/home/user"},
    {"TMPDIR", nullptr},
    {"XDG_CACHE_HOME", nullptr},
    {"VORLAN_ONEFILE_PARENT", "1"},
    {"VORLAN_ONEFILE_START", "1_0"},
    {"VORLAN_ONEFILE_TIME_US", "000000"},
    {"VORLAN_ONEFILE_RANDOM", "AAAAAAAAAAA"},
};

// Sets the environment above and puts back what was there before.
class FixedEnvironment {
 public:
  FixedEnvironment() {
    for (const auto& [name, value] : kCheckEnvironment) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~FixedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  FixedEnvironment(const FixedEnvironment&) = delete;
  FixedEnvironment& operator=(const FixedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// text with a caret line under byte offset. The caret counts characters,
// not bytes, so it stands right under UTF-8 text too.
std::string pointing_at(const std::string& text, size_t offset) {
  size_t column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++column;
  return "\n  " + text + "\n  " + std::string(column, ' ') + "^";
}

[[noreturn]] void refuse(const std::string& text, const std::string& why, size_t offset) {
  throw PackError("target spec: " + why + pointing_at(text, offset));
}

}  // namespace

void check_target(const std::string& text, std::vector<std::string>* warnings) {
  if (text.empty()) throw PackError("target spec: empty; the launcher needs a directory to unpack into");
  // Every value in the fixed environment, the executable's own path
  // included, fits in 4096 bytes.
  size_t placeholders = static_cast<size_t>(std::count(text.begin(), text.end(), '{'));
  std::vector<char> expanded(text.size() + 4096 * (placeholders + 1) + 1);
  SpecDiagnosis diagnosis;
  bool ok;
  {
    FixedEnvironment environment;
    ok = expand_spec_diagnosed(expanded.data(), text.c_str(), expanded.size(), &diagnosis);
  }
  if (!ok) {
    size_t at = diagnosis.offset;
    switch (diagnosis.failure) {
      case SpecFailure::kUnknownPlaceholder: {
        size_t close = text.find('}', at);
        std::string name = text.substr(at + 1, close - at - 1);
        if (name.empty()) refuse(text, "empty placeholder name '{}'", at);
        refuse(text,
               "unknown placeholder '{" + name +
                   "}'; known are CACHE_DIR, HOME, TEMP, VERSION, FILE_VERSION, PRODUCT_VERSION, "
                   "PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, TIME, TIME_US and RANDOM",
               at);
      }
      case SpecFailure::kNameTooLong:
        refuse(text, "placeholder name longer than " + std::to_string(PLACEHOLDER_NAME_CAPACITY - 1) + " bytes",
               at);
      case SpecFailure::kStrayClosingBrace:
        refuse(text, "'}' outside a placeholder", at);
      case SpecFailure::kDoesNotFit:
      case SpecFailure::kValueUnavailable:
      case SpecFailure::kNone:
        // Depends on the machine the launcher runs on, not on the text.
        return;
    }
  }
  if (expanded[0] != '/') {
    refuse(text,
           "does not give an absolute path; start it with '/' or with one of {CACHE_DIR}, {HOME}, {TEMP}, "
           "{PROGRAM}, {PROGRAM_BASE} or {PROGRAM_DIR}",
           0);
  }
  size_t last_open = text.rfind('{');
  if (warnings && last_open != std::string::npos && text.find('}', last_open) == std::string::npos) {
    warnings->push_back("target spec: the placeholder opened here is never closed, so the launcher drops it" +
                        pointing_at(text, last_open));
  }
}
