// Path spec expansion: texts with {NAME} placeholders turned into concrete
// paths inside fixed-size buffers, the cached path of the running
// executable, and the bounded string operations both rely on.
#ifndef VORLAN_SRC_SPEC_SPEC_H_
#define VORLAN_SRC_SPEC_SPEC_H_

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t PLACEHOLDER_NAME_CAPACITY = 1024;
inline constexpr char RANDOM_NAME_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr size_t RANDOM_NAME_SIZE = 12;  // 11 characters and NUL

// Expands spec into target, which holds capacity bytes (at least 1). True:
// target holds the complete expansion. False: the spec names an unknown
// placeholder, a value or literal does not fit, a '}' stands outside a
// placeholder, or a value cannot be had; target then holds a NUL-terminated
// prefix that callers must not use. Writes no message. May set
// VORLAN_ONEFILE_START, VORLAN_ONEFILE_TIME_US and VORLAN_ONEFILE_RANDOM,
// which cache the values of {TIME}, {TIME_US} and {RANDOM}.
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

// Copies source with its NUL into destination; aborts when strlen(source)
// is not below capacity. Same buffer for both: nothing moves.
void copy_string_bounded(char* destination, const char* source,
                         size_t capacity);

// Appends text to the NUL-terminated destination when both fit with the NUL
// in capacity bytes; otherwise writes nothing and returns false.
bool append_string_bounded(char* destination, const char* text,
                           size_t capacity);

// Eleven characters of unpadded base64url from 8 random bytes, NUL-terminated
// in out. The bytes come from /dev/urandom, or from xorshift32 seeded with
// the time-stamp counter and stack_address when that cannot be read.
void random_name(char out[RANDOM_NAME_SIZE], const void* stack_address);

// The two halves of random_name, apart so either source can be checked.
void encode_random_name(const unsigned char bytes[8],
                        char out[RANDOM_NAME_SIZE]);
void xorshift_random_bytes(unsigned char bytes[8], uint32_t seed);

#endif  // VORLAN_SRC_SPEC_SPEC_H_
