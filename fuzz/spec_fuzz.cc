// libFuzzer target: path spec expansion with arbitrary specs, capacities and
// environments.
//
// Input: two bytes (u16 LE) giving capacity - 1 modulo 4200, one byte whose
// bit i says whether variable i of kVariables is set, then the spec and the
// variables' values, separated by NULs (missing fields are empty).
//
// Checked, besides what the sanitizers report (the output buffer is a heap
// block of exactly the capacity, so a write past it is caught):
// - the output is NUL-terminated within the capacity;
// - expand_spec and expand_spec_diagnosed agree, and a diagnosis names a
//   failure exactly when there is one, at an offset inside the spec that
//   holds the byte its kind implies;
// - repeated calls give the same result (the first may fill the
//   VORLAN_ONEFILE_* caches, after which nothing may change);
// - a larger capacity never changes a success or a failure other than "does
//   not fit";
// - a success holds no '{' or '}' unless some inserted value had one;
// - the result matches an independent expander written from docs/targets.md.
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "pathspec/pathspec.h"

namespace {

constexpr const char* kVariables[] = {
    "HOME",
    "XDG_CACHE_HOME",
    "TMPDIR",
    "VORLAN_ONEFILE_PARENT",
    "VORLAN_ONEFILE_RANDOM",
    "VORLAN_ONEFILE_START",
    "VORLAN_ONEFILE_TIME_US",
};
constexpr size_t kVariableCount = sizeof kVariables / sizeof kVariables[0];
constexpr size_t kCapacityRange = 4200;
// Larger than any capacity the launcher uses, for the comparisons.
constexpr size_t kLargeCapacity = 8192;

// stderr as it was before libFuzzer's -close_fd_mask silenced it.
int diagnostics_fd = 2;

[[noreturn]] void die(const char* format, ...) {
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  dprintf(diagnostics_fd, "spec_fuzz: %s\n", message);
  abort();
}

void set_variable(size_t index, bool present, std::string_view value) {
  if (present) {
    setenv(kVariables[index], std::string(value).c_str(), 1);
  } else {
    unsetenv(kVariables[index]);
  }
}

struct Expansion {
  bool ok;
  std::string text;
  SpecDiagnosis diagnosis;
};

Expansion expand(const std::string& spec, size_t capacity, bool diagnosed) {
  std::unique_ptr<char[]> buffer(new char[capacity]);
  memset(buffer.get(), 'X', capacity);
  Expansion result{};
  result.ok = diagnosed ? expand_spec_diagnosed(buffer.get(), spec.c_str(), capacity,
                                                &result.diagnosis)
                        : expand_spec(buffer.get(), spec.c_str(), capacity);
  if (memchr(buffer.get(), '\0', capacity) == nullptr) {
    die("output not NUL-terminated within capacity %zu", capacity);
  }
  result.text = buffer.get();
  if (result.ok && result.text.size() >= capacity) die("success longer than the capacity");
  return result;
}

bool same(const Expansion& a, const Expansion& b) { return a.ok == b.ok && a.text == b.text; }

const char* failure_name(SpecFailure failure) {
  switch (failure) {
    case SpecFailure::kNone: return "none";
    case SpecFailure::kUnknownPlaceholder: return "unknown placeholder";
    case SpecFailure::kNameTooLong: return "name too long";
    case SpecFailure::kStrayClosingBrace: return "stray closing brace";
    case SpecFailure::kDoesNotFit: return "does not fit";
    case SpecFailure::kValueUnavailable: return "value unavailable";
  }
  return "?";
}

void check_diagnosis(const std::string& spec, const Expansion& e) {
  SpecFailure failure = e.diagnosis.failure;
  if (e.ok != (failure == SpecFailure::kNone)) {
    die("diagnosis '%s' for a %s", failure_name(failure), e.ok ? "success" : "failure");
  }
  if (e.ok) return;
  size_t offset = e.diagnosis.offset;
  if (offset >= spec.size()) die("diagnosis offset %zu outside the spec", offset);
  char expected = failure == SpecFailure::kStrayClosingBrace ? '}'
                  : failure == SpecFailure::kDoesNotFit      ? '\0'
                                                             : '{';
  if (expected != '\0' && spec[offset] != expected) {
    die("diagnosis '%s' at offset %zu, which holds '%c'", failure_name(failure), offset,
        spec[offset]);
  }
}

// --- The reference expander ---
// Unbounded output, built from the rules in docs/targets.md and the choices the
// header and code comments of spec.cc state: names match without regard to
// case, a '{' inside a name starts it afresh, a name still open at the end
// is dropped, trailing slashes are stripped from the whole output so far.

struct Reference {
  SpecFailure failure = SpecFailure::kNone;
  size_t offset = 0;
  std::string text;
};

void strip_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

bool home_value(std::string* value) {
  if (const char* home = getenv("HOME")) {
    *value = home;
    return true;
  }
  struct passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return false;
  *value = entry->pw_dir;
  return true;
}

// Values only a call of expand_spec creates: a placeholder the real
// expansions never reached may be left without one. Whatever stands in for
// it cannot matter, since those expansions failed earlier.
std::string cached(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr ? value : "<never computed>";
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// False with r->failure set when the placeholder has no value.
bool reference_placeholder(const std::string& name, Reference* r) {
  auto is = [&](const char* candidate) { return strcasecmp(name.c_str(), candidate) == 0; };
  std::string& out = r->text;
  std::string value;
  if (is("TEMP")) {
    const char* tmpdir = getenv("TMPDIR");
    out += tmpdir != nullptr ? tmpdir : "/tmp";
    strip_slashes(out);
  } else if (is("HOME")) {
    if (!home_value(&value)) return false;
    out += value;
    strip_slashes(out);
  } else if (is("CACHE_DIR")) {
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
      out += xdg;
    } else {
      if (!home_value(&value)) return false;
      out += value;
      strip_slashes(out);
      out += "/.cache";
    }
    strip_slashes(out);
  } else if (is("PROGRAM") || is("PROGRAM_BASE") || is("PROGRAM_DIR")) {
    std::string program = self_executable_path();
    if (program.empty()) return false;
    if (is("PROGRAM_BASE") && program.size() >= 4 &&
        strcasecmp(program.c_str() + program.size() - 4, ".bin") == 0) {
      program.resize(program.size() - 4);
    } else if (is("PROGRAM_DIR")) {
      size_t slash = program.rfind('/');
      if (slash == std::string::npos) return false;
      program.resize(slash == 0 ? 1 : slash);
    }
    out += program;
  } else if (is("PID")) {
    const char* parent = getenv("VORLAN_ONEFILE_PARENT");
    if (parent != nullptr && !all_digits(parent)) return false;
    out += parent != nullptr ? std::string(parent) : std::to_string(getpid());
  } else if (is("UID")) {
    out += std::to_string(getuid());
  } else if (is("VERSION") || is("FILE_VERSION") || is("PRODUCT_VERSION")) {
    out += BUILD_VERSION;
  } else if (is("RANDOM")) {
    out += cached("VORLAN_ONEFILE_RANDOM");
  } else if (is("TIME")) {
    out += cached("VORLAN_ONEFILE_START");
  } else if (is("TIME_US")) {
    out += cached("VORLAN_ONEFILE_TIME_US");
  } else {
    r->failure = SpecFailure::kUnknownPlaceholder;
    return false;
  }
  return true;
}

Reference reference_expand(const std::string& spec) {
  Reference r;
  size_t i = 0;
  while (i < spec.size()) {
    char byte = spec[i];
    if (byte == '}') {
      r.failure = SpecFailure::kStrayClosingBrace;
      r.offset = i;
      return r;
    }
    if (byte != '{') {
      r.text += byte;
      ++i;
      continue;
    }
    size_t open = i;
    std::string name;
    for (++i; i < spec.size() && spec[i] != '}'; ++i) {
      if (spec[i] == '{') {
        open = i;
        name.clear();
      } else if (name.size() == PLACEHOLDER_NAME_CAPACITY - 1) {  // and its NUL
        r.failure = SpecFailure::kNameTooLong;
        r.offset = open;
        return r;
      } else {
        name += spec[i];
      }
    }
    if (i == spec.size()) return r;  // never closed: dropped
    ++i;
    if (!reference_placeholder(name, &r)) {
      if (r.failure == SpecFailure::kNone) r.failure = SpecFailure::kValueUnavailable;
      r.offset = open;
      return r;
    }
  }
  return r;
}

bool has_byte(const std::string& text, char byte) { return text.find(byte) != std::string::npos; }

}  // namespace

// glibc's setenv keeps every "NAME=value" text it was ever given, so that
// old getenv results stay valid. With millions of fuzzed values and fresh
// {RANDOM} and {TIME} caches that takes the fuzzer past its memory limit
// within minutes; this one, which the launcher's calls resolve to as well,
// keeps one text per name. Nothing here holds a getenv result across a
// setenv of the same name.
extern "C" int setenv(const char* name, const char* value, int overwrite) {
  if (name == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!overwrite && getenv(name) != nullptr) return 0;
  // Never destroyed: the environment points into it until the process ends.
  static auto* texts = new std::map<std::string, std::string>;
  unsetenv(name);
  std::string& text = (*texts)[name];
  text.assign(name).append("=").append(value);
  return putenv(text.data());
}

// Nothing in the path spec code exits; reaching this is a finding itself.
extern "C" [[noreturn]] void vorlan_fuzz_exit(int status) {
  die("launcher_exit(%d) called during expansion", status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) diagnostics_fd = copy;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t capacity = 1 + (static_cast<size_t>(data[0] | data[1] << 8) % kCapacityRange);
  unsigned present = data[2];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string_view fields[1 + kVariableCount];
  for (std::string_view& field : fields) {
    size_t end = rest.find('\0');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string spec(fields[0]);
  std::string inserted_values = std::string(self_executable_path()) + BUILD_VERSION;
  for (size_t i = 0; i < kVariableCount; ++i) {
    bool set = (present >> i) & 1;
    set_variable(i, set, fields[1 + i]);
    if (set) inserted_values += fields[1 + i];
  }
  if (getenv("HOME") == nullptr) {
    std::string home;
    if (home_value(&home)) inserted_values += home;
  }

  Expansion first = expand(spec, capacity, false);
  Expansion second = expand(spec, capacity, false);
  Expansion third = expand(spec, capacity, false);
  if (!same(first, second) || !same(second, third)) {
    die("repeated expansions differ: '%s' / '%s' / '%s'", first.text.c_str(),
        second.text.c_str(), third.text.c_str());
  }

  Expansion diagnosed = expand(spec, capacity, true);
  if (!same(diagnosed, first)) die("expand_spec_diagnosed differs from expand_spec");
  check_diagnosis(spec, diagnosed);

  Expansion large = expand(spec, kLargeCapacity, true);
  check_diagnosis(spec, large);
  if (diagnosed.ok && !same(diagnosed, large)) {
    die("success at capacity %zu ('%s') but not the same at %zu", capacity,
        diagnosed.text.c_str(), kLargeCapacity);
  }
  const SpecDiagnosis& small_failure = diagnosed.diagnosis;
  const SpecDiagnosis& large_failure = large.diagnosis;
  if (!diagnosed.ok && small_failure.failure != SpecFailure::kDoesNotFit &&
      (small_failure.failure != large_failure.failure ||
       small_failure.offset != large_failure.offset)) {
    die("capacity %zu fails with '%s' at %zu, capacity %zu with '%s' at %zu", capacity,
        failure_name(small_failure.failure), small_failure.offset, kLargeCapacity,
        failure_name(large_failure.failure), large_failure.offset);
  }

  if (first.ok) {
    for (char brace : {'{', '}'}) {
      if (has_byte(first.text, brace) && !has_byte(inserted_values, brace)) {
        die("'%c' in the output '%s' but in no inserted value", brace, first.text.c_str());
      }
    }
  }

  // The caches are filled now (as far as the large expansion got), so the
  // reference sees the same values.
  Reference reference = reference_expand(spec);
  bool large_did_not_fit = !large.ok && large_failure.failure == SpecFailure::kDoesNotFit;
  if (reference.failure == SpecFailure::kNone) {
    if (large.ok ? large.text != reference.text : !large_did_not_fit) {
      die("expansion %s '%s' (%s at %zu), reference gives '%s'", large.ok ? "gives" : "fails,",
          large.text.c_str(), failure_name(large_failure.failure), large_failure.offset,
          reference.text.c_str());
    }
  } else {
    bool same_failure = large_failure.failure == reference.failure &&
                        large_failure.offset == reference.offset;
    bool earlier_fit_failure = large_did_not_fit && large_failure.offset <= reference.offset;
    if (large.ok || !(same_failure || earlier_fit_failure)) {
      die("expansion %s '%s' (%s at %zu), reference fails with %s at %zu",
          large.ok ? "gives" : "fails,", large.text.c_str(), failure_name(large_failure.failure),
          large_failure.offset, failure_name(reference.failure), reference.offset);
    }
  }
  return 0;
}
