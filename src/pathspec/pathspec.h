// Path spec expansion: texts with {NAME} placeholders turned into concrete
// paths inside fixed-size buffers, the table of placeholders, the
// environment variables the expansion reads and caches, and the cached path
// of the running executable.
#ifndef VORLAN_SRC_PATHSPEC_PATHSPEC_H_
#define VORLAN_SRC_PATHSPEC_PATHSPEC_H_

#include <stddef.h>
#include <stdint.h>

#include "base/base.h"

// The launcher's pid as its children see it; {PID} reads it.
inline constexpr char PARENT_PID_VARIABLE[] = "VORLAN_ONEFILE_PARENT";
// The directory of the launcher's executable, set for the application.
inline constexpr char LAUNCHER_DIRECTORY_VARIABLE[] = "VORLAN_ONEFILE_DIRECTORY";
// The target directory the application was unpacked into (and runs from),
// set for the application.
inline constexpr char TARGET_DIRECTORY_VARIABLE[] = "VORLAN_ONEFILE_TARGET";
// The caches of {TIME}, {TIME_US} and {RANDOM}: the first expansion stores
// its value, later ones and the application read it back.
inline constexpr char START_TIME_VARIABLE[] = "VORLAN_ONEFILE_START";
inline constexpr char TIME_US_VARIABLE[] = "VORLAN_ONEFILE_TIME_US";
inline constexpr char RANDOM_VARIABLE[] = "VORLAN_ONEFILE_RANDOM";

struct SpecOutput;

// One placeholder the expansion knows. Names match without regard to case.
struct Placeholder {
  const char* name;
  // The value is an absolute path wherever the launcher runs, so a spec may
  // start with it.
  bool gives_absolute_path;
  // The environment variable the value is read from first, or nullptr.
  const char* variable;
  // The expansion stores the value it computes in variable, so an outer
  // launcher's value must be cleared before this one expands its spec.
  bool cached_in_variable;
  // A value of variable with the right form (nullptr: unset), for checks
  // that must not depend on the machine they run on.
  const char* sample_value;
  // Inserts the value at the end of the expansion; false when it fails,
  // with the failure diagnosed at spec_offset. The expansion's own.
  bool (*insert)(SpecOutput& out, size_t spec_offset);
};

// Every placeholder, in the order messages list them: adding one to this
// table (in pathspec.cc) is all a new placeholder takes.
extern const Placeholder PLACEHOLDERS[];
extern const size_t PLACEHOLDER_COUNT;

inline constexpr size_t PLACEHOLDER_NAME_CAPACITY = 1024;
inline constexpr char RANDOM_NAME_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr size_t RANDOM_NAME_SIZE = 12;  // 11 characters and NUL

// Expands spec into target, which holds capacity bytes (at least 1). True:
// target holds the complete expansion. False: the spec names an unknown
// placeholder, a value or literal does not fit, a '}' stands outside a
// placeholder, or a value cannot be had; target then holds a NUL-terminated
// prefix that callers must not use. Writes no message. May set the
// variables of the placeholders cached_in_variable.
bool expand_spec(char* target, const char* spec, size_t capacity);

// Where and why an expansion failed, for tools that check a spec before it
// ships. offset is the index into the spec of the byte being handled when the
// expansion failed (for a placeholder, its '{').
enum class SpecFailure {
  kNone,
  kUnknownPlaceholder,
  kNameTooLong,
  kStrayClosingBrace,
  kDoesNotFit,
  kValueUnavailable,
};
struct SpecDiagnosis {
  SpecFailure failure = SpecFailure::kNone;
  size_t offset = 0;
};
bool expand_spec_diagnosed(char* target, const char* spec, size_t capacity,
                           SpecDiagnosis* diagnosis);

// The link target of /proc/self/exe, read on the first call into a
// process-wide 4096-byte cache and never read again. Empty when the link
// cannot be read. The text stays valid and unchanged until the process ends.
const char* self_executable_path();

// Eleven characters of unpadded base64url from 8 random bytes, NUL-terminated
// in out. The bytes come from /dev/urandom, or from xorshift32 seeded with
// the time-stamp counter and stack_address when that cannot be read.
void random_name(char out[RANDOM_NAME_SIZE], const void* stack_address);

// The two halves of random_name, apart so either source can be checked.
void encode_random_name(const unsigned char bytes[8],
                        char out[RANDOM_NAME_SIZE]);
void xorshift_random_bytes(unsigned char bytes[8], uint32_t seed);

#endif  // VORLAN_SRC_PATHSPEC_PATHSPEC_H_
