#include "pack/target_check.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "pack/errors.h"
#include "pathspec/pathspec.h"

namespace {

// The launcher's values read the environment; every placeholder's variable
// is set to its sample value (or unset) so the verdict depends on the text
// alone. The {TIME} and {RANDOM} caches are preset so the expansion neither
// stores them nor reads /dev/urandom. What was there before is put back.
class FixedEnvironment {
 public:
  FixedEnvironment() {
    for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
      const char* name = PLACEHOLDERS[i].variable;
      const char* value = PLACEHOLDERS[i].sample_value;
      if (!name) continue;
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

// "A, B and C" of the names of the placeholders that pass keep, each
// wrapped in open and close.
std::string placeholder_names(bool (*keep)(const Placeholder&), const char* open, const char* close,
                              const char* last_separator) {
  std::vector<std::string> names;
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i)
    if (keep(PLACEHOLDERS[i])) names.push_back(open + std::string(PLACEHOLDERS[i].name) + close);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? last_separator : ", ";
    text += names[i];
  }
  return text;
}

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
               "unknown placeholder '{" + name + "}'; known are " +
                   placeholder_names([](const Placeholder&) { return true; }, "", "", " and "),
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
           "does not give an absolute path; start it with '/' or with one of " +
               placeholder_names([](const Placeholder& p) { return p.gives_absolute_path; }, "{", "}", " or "),
           0);
  }
  size_t last_open = text.rfind('{');
  if (warnings && last_open != std::string::npos && text.find('}', last_open) == std::string::npos) {
    warnings->push_back("target spec: the placeholder opened here is never closed, so the launcher drops it" +
                        pointing_at(text, last_open));
  }
}
