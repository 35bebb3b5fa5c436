#include "pathspec/pathspec.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t SCRATCH_SIZE = 1024;
constexpr size_t NUMBER_TEXT_BOUND = 128;

}  // namespace

// The output of one expansion, shared with the nested expansions it starts:
// the strip rule and every capacity check look at the whole buffer.
struct SpecOutput {
  char* start;
  size_t length;
  size_t capacity;
  const void* stack_address;
  SpecDiagnosis* diagnosis;
};

namespace {

// A value that differs from one start to the next, for a seed where the
// system gives no random bytes: the time stamp counter where there is one
// to read without the kernel, else the monotonic clock.
uint64_t cycle_counter() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}

bool fail(SpecOutput& out, SpecFailure failure, size_t offset) {
  if (out.diagnosis != nullptr &&
      out.diagnosis->failure == SpecFailure::kNone) {
    out.diagnosis->failure = failure;
    out.diagnosis->offset = offset;
  }
  return false;
}

bool append_byte(SpecOutput& out, char byte) {
  if (out.length + 1 > out.capacity - 1) return false;
  out.start[out.length++] = byte;
  out.start[out.length] = '\0';
  return true;
}

bool insert_value(SpecOutput& out, const char* value) {
  if (!append_string_bounded(out.start + out.length, value,
                             out.capacity - out.length)) {
    return false;
  }
  out.length += strlen(out.start + out.length);
  return true;
}

void strip_trailing_slashes(SpecOutput& out) {
  while (out.length > 0 && out.start[out.length - 1] == '/') {
    out.start[--out.length] = '\0';
  }
}

bool all_ascii_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool expand_into(SpecOutput& out, const char* spec);

// Expands one of the built-in nested specs at the end of the output. Its
// failure is reported at the enclosing placeholder.
bool expand_nested(SpecOutput& out, const char* spec, size_t spec_offset) {
  SpecDiagnosis inner;
  SpecDiagnosis* outer = out.diagnosis;
  out.diagnosis = &inner;
  bool expanded = expand_into(out, spec);
  out.diagnosis = outer;
  return expanded || fail(out, inner.failure, spec_offset);
}

// A value that is computed once and then kept in the environment, so later
// expansions and the launched application see the same text.
const char* cached_or_stored(const char* variable, const char* computed) {
  setenv(variable, computed, 1);
  return computed;
}

// Inserts value, judging the fit on the value as it comes, before strip
// removes any trailing slash.
bool insert_checked(SpecOutput& out, const char* value, bool strip, size_t spec_offset) {
  if (!insert_value(out, value)) {
    return fail(out, SpecFailure::kDoesNotFit, spec_offset);
  }
  if (strip) strip_trailing_slashes(out);
  return true;
}

bool insert_temp(SpecOutput& out, size_t spec_offset) {
  const char* value = getenv("TMPDIR");
  if (value == nullptr) value = "/tmp";
  return insert_checked(out, value, true, spec_offset);
}

bool insert_program(SpecOutput& out, size_t spec_offset) {
  const char* value = self_executable_path();
  if (*value == '\0') {
    return fail(out, SpecFailure::kValueUnavailable, spec_offset);
  }
  return insert_checked(out, value, false, spec_offset);
}

bool insert_program_base(SpecOutput& out, size_t spec_offset) {
  size_t before = out.length;
  if (!expand_nested(out, "{PROGRAM}", spec_offset)) return false;
  size_t inserted = out.length - before;
  if (inserted >= 4 &&
      strcasecmp(out.start + out.length - 4, ".bin") == 0) {
    out.length -= 4;
    out.start[out.length] = '\0';
  }
  return true;
}

bool insert_program_dir(SpecOutput& out, size_t spec_offset) {
  // Chosen: the inserted path is cut at its last '/', which is dropped
  // unless it is the path's first byte, so /app gives "/". No strip rule.
  size_t before = out.length;
  if (!expand_nested(out, "{PROGRAM}", spec_offset)) return false;
  if (out.length == before) {
    return fail(out, SpecFailure::kValueUnavailable, spec_offset);
  }
  char* inserted = out.start + before;
  char* slash = strrchr(inserted, '/');
  if (slash == nullptr) {
    return fail(out, SpecFailure::kValueUnavailable, spec_offset);
  }
  if (slash == inserted) ++slash;
  *slash = '\0';
  out.length = static_cast<size_t>(slash - out.start);
  return true;
}

bool insert_pid(SpecOutput& out, size_t spec_offset) {
  char scratch[NUMBER_TEXT_BOUND];
  const char* value = getenv(PARENT_PID_VARIABLE);
  if (value != nullptr) {
    if (!all_ascii_digits(value)) {
      return fail(out, SpecFailure::kValueUnavailable, spec_offset);
    }
  } else {
    snprintf(scratch, sizeof scratch, "%d", static_cast<int>(getpid()));
    value = scratch;
  }
  return insert_checked(out, value, false, spec_offset);
}

// The real user id: a name that tells users apart in a directory they share
// ({TEMP}), where their own account names could be changed or reused.
bool insert_uid(SpecOutput& out, size_t spec_offset) {
  char scratch[NUMBER_TEXT_BOUND];
  snprintf(scratch, sizeof scratch, "%u", static_cast<unsigned>(getuid()));
  return insert_checked(out, scratch, false, spec_offset);
}

bool insert_home(SpecOutput& out, size_t spec_offset) {
  const char* value = getenv("HOME");
  if (value == nullptr) {
    struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) {
      return fail(out, SpecFailure::kValueUnavailable, spec_offset);
    }
    value = entry->pw_dir;
  }
  return insert_checked(out, value, true, spec_offset);
}

bool insert_cache_dir(SpecOutput& out, size_t spec_offset) {
  const char* value = getenv("XDG_CACHE_HOME");
  if (value == nullptr || value[0] != '/') {
    if (!expand_nested(out, "{HOME}/.cache", spec_offset)) return false;
    strip_trailing_slashes(out);
    return true;
  }
  return insert_checked(out, value, true, spec_offset);
}

bool insert_version(SpecOutput& out, size_t spec_offset) {
  return insert_checked(out, BUILD_VERSION, false, spec_offset);
}

bool insert_random(SpecOutput& out, size_t spec_offset) {
  char scratch[RANDOM_NAME_SIZE];
  const char* value = getenv(RANDOM_VARIABLE);
  if (value == nullptr) {
    random_name(scratch, out.stack_address);
    value = cached_or_stored(RANDOM_VARIABLE, scratch);
  }
  return insert_checked(out, value, false, spec_offset);
}

bool insert_time_us(SpecOutput& out, size_t spec_offset) {
  char scratch[NUMBER_TEXT_BOUND];
  const char* value = getenv(TIME_US_VARIABLE);
  if (value == nullptr) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    snprintf(scratch, sizeof scratch, "%06ld", static_cast<long>(now.tv_usec));
    value = cached_or_stored(TIME_US_VARIABLE, scratch);
  }
  return insert_checked(out, value, false, spec_offset);
}

bool insert_time(SpecOutput& out, size_t spec_offset) {
  char scratch[SCRATCH_SIZE];
  const char* value = getenv(START_TIME_VARIABLE);
  if (value == nullptr) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    snprintf(scratch, sizeof scratch, "%ld_%ld", static_cast<long>(now.tv_sec),
             static_cast<long>(now.tv_usec));
    value = cached_or_stored(START_TIME_VARIABLE, scratch);
  }
  return insert_checked(out, value, false, spec_offset);
}

// Resolves one placeholder name and inserts its value. spec_offset locates
// the placeholder for diagnoses.
bool insert_placeholder(SpecOutput& out, const char* name, size_t spec_offset) {
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    if (strcasecmp(name, PLACEHOLDERS[i].name) == 0) return PLACEHOLDERS[i].insert(out, spec_offset);
  }
  return fail(out, SpecFailure::kUnknownPlaceholder, spec_offset);
}

bool expand_into(SpecOutput& out, const char* spec) {
  char name[PLACEHOLDER_NAME_CAPACITY];
  size_t name_length = 0;
  size_t name_offset = 0;
  bool in_name = false;

  for (size_t i = 0; spec[i] != '\0'; ++i) {
    char byte = spec[i];
    if (!in_name) {
      if (byte == '{') {
        in_name = true;
        name_length = 0;
        name_offset = i;
      } else if (byte == '}') {
        // Chosen: a '}' outside a placeholder is a mistake in the spec, not
        // literal text.
        return fail(out, SpecFailure::kStrayClosingBrace, i);
      } else if (!append_byte(out, byte)) {
        return fail(out, SpecFailure::kDoesNotFit, i);
      }
    } else if (byte == '{') {
      name_length = 0;
      name_offset = i;
    } else if (byte == '}') {
      name[name_length] = '\0';
      in_name = false;
      if (!insert_placeholder(out, name, name_offset)) return false;
    } else {
      if (name_length + 1 > PLACEHOLDER_NAME_CAPACITY - 1) {
        return fail(out, SpecFailure::kNameTooLong, name_offset);
      }
      name[name_length++] = byte;
    }
  }
  // A placeholder still open at the end of the spec is dropped.
  return true;
}

}  // namespace

const Placeholder PLACEHOLDERS[] = {
    // name, absolute path, variable, cached there, sample value, insert
    {"CACHE_DIR", true, "XDG_CACHE_HOME", false, nullptr, insert_cache_dir},
    {"HOME", true, "HOME", false, "/home/user", insert_home},
    {"TEMP", true, "TMPDIR", false, nullptr, insert_temp},
    {"VERSION", false, nullptr, false, nullptr, insert_version},
    {"FILE_VERSION", false, nullptr, false, nullptr, insert_version},
    {"PRODUCT_VERSION", false, nullptr, false, nullptr, insert_version},
    {"PROGRAM", true, nullptr, false, nullptr, insert_program},
    {"PROGRAM_BASE", true, nullptr, false, nullptr, insert_program_base},
    {"PROGRAM_DIR", true, nullptr, false, nullptr, insert_program_dir},
    {"PID", false, PARENT_PID_VARIABLE, false, "1", insert_pid},
    {"TIME", false, START_TIME_VARIABLE, true, "1_0", insert_time},
    {"TIME_US", false, TIME_US_VARIABLE, true, "000000", insert_time_us},
    {"RANDOM", false, RANDOM_VARIABLE, true, "AAAAAAAAAAA", insert_random},
    {"UID", false, nullptr, false, nullptr, insert_uid},
};
const size_t PLACEHOLDER_COUNT = sizeof PLACEHOLDERS / sizeof PLACEHOLDERS[0];

bool expand_spec_diagnosed(char* target, const char* spec, size_t capacity,
                           SpecDiagnosis* diagnosis) {
  target[0] = '\0';
  int stack_variable = 0;
  SpecOutput out{target, 0, capacity, &stack_variable, diagnosis};
  if (diagnosis != nullptr) *diagnosis = SpecDiagnosis{};
  return expand_into(out, spec);
}

bool expand_spec(char* target, const char* spec, size_t capacity) {
  return expand_spec_diagnosed(target, spec, capacity, nullptr);
}

const char* self_executable_path() {
  static char cache[PATH_BUFFER_SIZE];
  static bool read_once = false;
  if (!read_once) {
    read_once = true;
    memset(cache, 0, sizeof cache);
    if (readlink("/proc/self/exe", cache, sizeof cache - 1) < 0) {
      cache[0] = '\0';
    }
  }
  return cache;
}

void encode_random_name(const unsigned char bytes[8],
                        char out[RANDOM_NAME_SIZE]) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  // 64 bits: ten groups of six from the most significant end, then the last
  // four bits completed with two zero bits.
  for (int i = 0; i < 10; ++i) {
    out[i] = RANDOM_NAME_ALPHABET[(bits >> (58 - 6 * i)) & 0x3F];
  }
  out[10] = RANDOM_NAME_ALPHABET[(bits & 0xF) << 2];
  out[11] = '\0';
}

void xorshift_random_bytes(unsigned char bytes[8], uint32_t seed) {
  uint32_t s = seed == 0 ? 1 : seed;
  for (int i = 0; i < 8; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    bytes[i] = static_cast<unsigned char>(s & 0xFF);
  }
}

void random_name(char out[RANDOM_NAME_SIZE], const void* stack_address) {
  unsigned char bytes[8];
  bool have_bytes = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    have_bytes = read(fd, bytes, sizeof bytes) == sizeof bytes;
    close(fd);
  }
  if (!have_bytes) {
    uint64_t counter = cycle_counter();
    uint64_t address = reinterpret_cast<uintptr_t>(stack_address);
    uint32_t seed = static_cast<uint32_t>(counter >> 32) ^
                    static_cast<uint32_t>(counter) ^
                    static_cast<uint32_t>(address >> 32) ^
                    static_cast<uint32_t>(address);
    xorshift_random_bytes(bytes, seed);
  }
  encode_random_name(bytes, out);
}
