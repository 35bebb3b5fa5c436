/*
 * Expands a spec such as "{TEMP}/x" into a caller's buffer. expand_into walks the spec byte by
 * byte, copying literal bytes and passing each closed brace name to insert_placeholder.
 * insert_placeholder resolves the name from the environment, the process or a nested expansion of
 * a built-in spec. One Output carries the buffer, its length and capacity, a stack address used as
 * seed material, and the diagnosis, where only the first failure is kept. RANDOM, TIME and TIME_US
 * are written into the environment once computed, so later expansions reuse the same text.
 */
#include "spec/spec.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/launcher.h"

namespace {

constexpr size_t SCRATCH_SIZE = 1024;
// Bound given to snprintf for PID and TIME_US text; it is below SCRATCH_SIZE, so those writes stay
// inside scratch.
constexpr size_t NUMBER_TEXT_BOUND = 128;

// The output of one expansion, shared with the nested expansions it starts:
// the strip rule and every capacity check look at the whole buffer.
struct Output {
  char* start;
  size_t length;
  size_t capacity;
  // Address of a local in expand_spec_diagnosed; random_name mixes it into its fallback seed.
  const void* stack_address;
  // May be null; expand_nested swaps it for an inner one while a nested spec runs.
  SpecDiagnosis* diagnosis;
};

// Records a failure only when a diagnosis exists and none is set yet, so the earliest failure
// wins. It always returns false, so callers can write "return fail(...)".
bool fail(Output& out, SpecFailure failure, size_t offset) {
  if (out.diagnosis != nullptr &&
      out.diagnosis->failure == SpecFailure::kNone) {
    out.diagnosis->failure = failure;
    out.diagnosis->offset = offset;
  }
  return false;
}

bool append_byte(Output& out, char byte) {
  // One byte is kept for the terminator. With capacity 8, the output stops at 7 bytes, and the
  // terminator goes at index 7.
  if (out.length + 1 > out.capacity - 1) return false;
  out.start[out.length++] = byte;
  out.start[out.length] = '\0';
  return true;
}

// The terminator sits at out.length, so append_string_bounded sees an empty destination and is
// given only the room that is left. On failure nothing is added.
bool insert_value(Output& out, const char* value) {
  if (!append_string_bounded(out.start + out.length, value,
                             out.capacity - out.length)) {
    return false;
  }
  out.length += strlen(out.start + out.length);
  return true;
}

// Works on the whole buffer, not just the last value. Inserting "/" as the first thing empties the
// output, and after a literal "a/" it also removes that slash.
void strip_trailing_slashes(Output& out) {
  while (out.length > 0 && out.start[out.length - 1] == '/') {
    out.start[--out.length] = '\0';
  }
}

// An empty value does not count as digits.
bool all_ascii_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool expand_into(Output& out, const char* spec);

// Expands one of the built-in nested specs at the end of the output. Its
// failure is reported at the enclosing placeholder.
bool expand_nested(Output& out, const char* spec, size_t spec_offset) {
  // The inner diagnosis keeps offsets inside the nested spec out of the caller's diagnosis. Only
  // the kind of failure is passed on, placed at the outer placeholder. The nested output is
  // appended to the same buffer, so its capacity checks include the text already there.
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
  // Callers first check getenv, so this runs only on the first use. The returned pointer is the
  // caller's scratch, which is valid until insert_placeholder returns.
  setenv(variable, computed, 1);
  return computed;
}

// Resolves one placeholder name and inserts its value. spec_offset locates
// the placeholder for diagnoses.
bool insert_placeholder(Output& out, const char* name, size_t spec_offset) {
  char scratch[SCRATCH_SIZE];
  const char* value = nullptr;
  bool strip = false;

  // Names are matched without regard to case.
  if (strcasecmp(name, "TEMP") == 0) {
    value = getenv("TMPDIR");
    if (value == nullptr) value = "/tmp";
    strip = true;
  } else if (strcasecmp(name, "PROGRAM") == 0) {
    value = self_executable_path();
    // self_executable_path gives "" when it could not read the link.
    if (*value == '\0') {
      return fail(out, SpecFailure::kValueUnavailable, spec_offset);
    }
  } else if (strcasecmp(name, "PROGRAM_BASE") == 0) {
    // For example, "/opt/app.BIN" becomes "/opt/app". The ".bin" test needs at least 4 inserted
    // bytes, so it never reaches into earlier output.
    size_t before = out.length;
    if (!expand_nested(out, "{PROGRAM}", spec_offset)) return false;
    size_t inserted = out.length - before;
    if (inserted >= 4 &&
        strcasecmp(out.start + out.length - 4, ".bin") == 0) {
      out.length -= 4;
      out.start[out.length] = '\0';
    }
    return true;
  } else if (strcasecmp(name, "PROGRAM_DIR") == 0) {
    // Chosen: the inserted path is cut at its last '/', which is dropped
    // unless it is the path's first byte, so /app gives "/". No strip rule.
    size_t before = out.length;
    if (!expand_nested(out, "{PROGRAM}", spec_offset)) return false;
    if (out.length == before) {
      return fail(out, SpecFailure::kValueUnavailable, spec_offset);
    }
    char* inserted = out.start + before;
    // The search starts at the inserted text, so slashes in earlier output are never chosen. For
    // example, "/opt/x/app" gives "/opt/x".
    char* slash = strrchr(inserted, '/');
    if (slash == nullptr) {
      return fail(out, SpecFailure::kValueUnavailable, spec_offset);
    }
    if (slash == inserted) ++slash;
    *slash = '\0';
    out.length = static_cast<size_t>(slash - out.start);
    return true;
  } else if (strcasecmp(name, "PID") == 0) {
    // A parent's PID given through the environment wins, but only if it is all ASCII digits.
    // Otherwise this process's own id is used.
    value = getenv("VORLAN_ONEFILE_PARENT");
    if (value != nullptr) {
      if (!all_ascii_digits(value)) {
        return fail(out, SpecFailure::kValueUnavailable, spec_offset);
      }
    } else {
      snprintf(scratch, NUMBER_TEXT_BOUND, "%d", static_cast<int>(getpid()));
      value = scratch;
    }
  } else if (strcasecmp(name, "HOME") == 0) {
    value = getenv("HOME");
    if (value == nullptr) {
      // Without HOME, the password entry of the real user id supplies the directory.
      struct passwd* entry = getpwuid(getuid());
      if (entry == nullptr || entry->pw_dir == nullptr) {
        return fail(out, SpecFailure::kValueUnavailable, spec_offset);
      }
      value = entry->pw_dir;
    }
    strip = true;
  } else if (strcasecmp(name, "CACHE_DIR") == 0) {
    value = getenv("XDG_CACHE_HOME");
    // XDG_CACHE_HOME is used only when it is absolute. Otherwise the value is "{HOME}/.cache",
    // with trailing slashes removed.
    if (value == nullptr || value[0] != '/') {
      if (!expand_nested(out, "{HOME}/.cache", spec_offset)) return false;
      strip_trailing_slashes(out);
      return true;
    }
    strip = true;
  } else if (strcasecmp(name, "VERSION") == 0 ||
             strcasecmp(name, "FILE_VERSION") == 0 ||
             strcasecmp(name, "PRODUCT_VERSION") == 0) {
    value = BUILD_VERSION;
  } else if (strcasecmp(name, "RANDOM") == 0) {
    // After the first expansion stores the name, every later {RANDOM} in this process and its
    // children gives the same text.
    value = getenv("VORLAN_ONEFILE_RANDOM");
    if (value == nullptr) {
      random_name(scratch, out.stack_address);
      value = cached_or_stored("VORLAN_ONEFILE_RANDOM", scratch);
    }
  } else if (strcasecmp(name, "TIME_US") == 0) {
    value = getenv("VORLAN_ONEFILE_TIME_US");
    if (value == nullptr) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      // Only the microsecond part, padded to six digits, such as "000042".
      snprintf(scratch, NUMBER_TEXT_BOUND, "%06ld",
               static_cast<long>(now.tv_usec));
      value = cached_or_stored("VORLAN_ONEFILE_TIME_US", scratch);
    }
  } else if (strcasecmp(name, "TIME") == 0) {
    value = getenv("VORLAN_ONEFILE_START");
    if (value == nullptr) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      // Seconds and microseconds joined by '_', with the microseconds unpadded: 12 s and 5 us give
      // "12_5".
      snprintf(scratch, SCRATCH_SIZE, "%ld_%ld", static_cast<long>(now.tv_sec),
               static_cast<long>(now.tv_usec));
      value = cached_or_stored("VORLAN_ONEFILE_START", scratch);
    }
  } else {
    return fail(out, SpecFailure::kUnknownPlaceholder, spec_offset);
  }

  // The fit is judged on the value as it comes, before any slash is stripped.
  if (!insert_value(out, value)) {
    return fail(out, SpecFailure::kDoesNotFit, spec_offset);
  }
  if (strip) strip_trailing_slashes(out);
  return true;
}

bool expand_into(Output& out, const char* spec) {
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
      // A second '{' restarts the name at itself, so "{a{TEMP}" resolves TEMP and drops "{a".
      name_length = 0;
      name_offset = i;
    } else if (byte == '}') {
      name[name_length] = '\0';
      in_name = false;
      if (!insert_placeholder(out, name, name_offset)) return false;
    } else {
      // A name may hold at most PLACEHOLDER_NAME_CAPACITY - 1 bytes. The failure is reported at
      // the opening brace.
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

bool expand_spec_diagnosed(char* target, const char* spec, size_t capacity,
                           SpecDiagnosis* diagnosis) {
  // On failure, target keeps the text expanded before the failing point, and it is still
  // terminated.
  target[0] = '\0';
  int stack_variable = 0;
  Output out{target, 0, capacity, &stack_variable, diagnosis};
  // Cleared first so that fail can record this run's first failure.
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
    // readlink writes no terminator, so the zeroed buffer and the size - 1 limit end the text. A
    // failure leaves "" cached for every later call.
    memset(cache, 0, sizeof cache);
    if (readlink("/proc/self/exe", cache, sizeof cache - 1) < 0) {
      cache[0] = '\0';
    }
  }
  return cache;
}

void copy_string_bounded(char* destination, const char* source,
                         size_t capacity) {
  size_t length = strlen(source);
  // Aborts rather than cut the text when the source and its terminator do not fit. Copying onto
  // itself is skipped.
  if (length >= capacity) abort();
  if (destination != source) memcpy(destination, source, length + 1);
}

bool append_string_bounded(char* destination, const char* text,
                           size_t capacity) {
  size_t existing = strlen(destination);
  size_t added = strlen(text);
  // With capacity 8, 5 existing bytes and 3 added, 8 >= 8 fails, since the terminator would need a
  // ninth byte. The destination is left unchanged.
  if (existing + added >= capacity) return false;
  memcpy(destination + existing, text, added + 1);
  return true;
}

void encode_random_name(const unsigned char bytes[8],
                        char out[RANDOM_NAME_SIZE]) {
  uint64_t bits = 0;
  // The first byte becomes the most significant.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  // 64 bits: ten groups of six from the most significant end, then the last
  // four bits completed with two zero bits.
  for (int i = 0; i < 10; ++i) {
    // i = 0 takes bits 58 to 63, and i = 9 takes bits 4 to 9.
    out[i] = RANDOM_NAME_ALPHABET[(bits >> (58 - 6 * i)) & 0x3F];
  }
  out[10] = RANDOM_NAME_ALPHABET[(bits & 0xF) << 2];
  out[11] = '\0';
}

void xorshift_random_bytes(unsigned char bytes[8], uint32_t seed) {
  // A zero state stays zero under xorshift, so zero becomes 1.
  uint32_t s = seed == 0 ? 1 : seed;
  for (int i = 0; i < 8; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // Each byte is the low byte of the state after one step.
    bytes[i] = static_cast<unsigned char>(s & 0xFF);
  }
}

void random_name(char out[RANDOM_NAME_SIZE], const void* stack_address) {
  unsigned char bytes[8];
  bool have_bytes = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A failed open or a short read falls back to the seeded generator below.
    have_bytes = read(fd, bytes, sizeof bytes) == sizeof bytes;
    close(fd);
  }
  if (!have_bytes) {
    uint64_t counter = __rdtsc();
    uint64_t address = reinterpret_cast<uintptr_t>(stack_address);
    // The seed folds both halves of the time-stamp counter and of the stack address into 32 bits.
    uint32_t seed = static_cast<uint32_t>(counter >> 32) ^
                    static_cast<uint32_t>(counter) ^
                    static_cast<uint32_t>(address >> 32) ^
                    static_cast<uint32_t>(address);
    xorshift_random_bytes(bytes, seed);
  }
  encode_random_name(bytes, out);
}
