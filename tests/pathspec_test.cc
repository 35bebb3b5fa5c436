/*
 * Tests how placeholder specs expand into a caller's bounded buffer, along with the helpers behind
 * that expansion: random names, the path of the running executable, bounded string copies and the
 * exported placeholder table. The process environment is state that all tests share. Expansion
 * reads it, and it also writes cached values into it, so each test first resets the managed
 * variables through set_environment. The expand helper wraps expand_spec with a guard byte. It
 * checks that nothing is written past the capacity and that the buffer is terminated even when
 * expansion fails. Table and diagnosis cases then compare the results, failure kinds and offsets
 * against the expected values.
 */
#include "pathspec/pathspec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every variable that expansion reads or caches, so a case can start from a known environment.
const char* const kManagedVariables[] = {
    "HOME", "XDG_CACHE_HOME", "TMPDIR", "VORLAN_ONEFILE_PARENT",
    "VORLAN_ONEFILE_RANDOM", "VORLAN_ONEFILE_START", "VORLAN_ONEFILE_TIME_US"};

// Sets the variables a case names and clears the rest of the managed ones.
void set_environment(const std::map<std::string, std::string>& values) {
  // Clearing all of them first keeps a value cached by an earlier case, such as a random name,
  // from leaking into the next case.
  for (const char* name : kManagedVariables) unsetenv(name);
  for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> expand(const std::string& spec, size_t capacity = 4096) {
  // One extra byte past the capacity holds a '#' guard. For capacity 8 the buffer has nine bytes,
  // and index 8 must still be '#' afterwards.
  std::vector<char> buffer(capacity + 1, '#');
  bool ok = expand_spec(buffer.data(), spec.c_str(), capacity);
  // Nothing may be written beyond the capacity.
  EXPECT_EQ(buffer[capacity], '#') << spec;
  // A NUL must appear within the capacity even when expansion fails, so a failed buffer is still a
  // terminated string.
  EXPECT_NE(memchr(buffer.data(), '\0', capacity), nullptr) << spec;
  if (!ok) return std::nullopt;
  return std::string(buffer.data());
}

struct Case {
  const char* spec;
  std::map<std::string, std::string> env;
  // A capacity of n counts the terminating NUL, so at most n-1 characters fit.
  std::optional<std::string> expected;  // nullopt: the expansion fails
  size_t capacity = 4096;
};

TEST(ExpandSpec, Table) {
  const std::string program = self_executable_path();
  // Keeps everything before the last '/', so "/a/b/prog" gives "/a/b".
  const std::string program_dir = program.substr(0, program.rfind('/'));
  // Worked capacity example: with TMPDIR "/ab/" and capacity 5, the four bytes plus NUL fit. The
  // trailing slash is stripped to give "/ab", and "x" then makes "/abx" plus NUL, which is 5
  // bytes. With "/ab//" the value alone needs 6 bytes, so it fails before any stripping. For
  // CACHE_DIR, 4088 'h' plus "/.cache" is 4095 characters plus NUL, which fits exactly into 4096.
  const Case cases[] = {
      {"{CACHE_DIR}/quorvel/{VERSION}", {{"HOME", "/home/u"}}, "/home/u/.cache/quorvel/0.21.0"},
      {"{CACHE_DIR}/quorvel/{VERSION}", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/var/cache/"}},
       "/var/cache/quorvel/0.21.0"},
      {"{CACHE_DIR}/q", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "cache"}}, "/home/u/.cache/q"},
      {"{CACHE_DIR}/q", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}}, "/home/u/.cache/q"},
      {"{CACHE_DIR}", {{"HOME", ""}}, "/.cache"},
      {"{HOME}/x", {{"HOME", "/home/user///"}}, "/home/user/x"},
      {"{TEMP}", {}, "/tmp"},
      {"{TEMP}", {{"TMPDIR", "/"}}, ""},
      {"{TEMP}/x", {{"TMPDIR", "/"}}, "/x"},
      {"a/{TEMP}", {{"TMPDIR", ""}}, "a"},
      {"a//b", {}, "a//b"},
      {"{TEMP}//x", {{"TMPDIR", "/tmp/"}}, "/tmp//x"},
      {"{x{HOME}", {{"HOME", "/h"}}, "/h"},
      {"{a{b}", {}, std::nullopt},
      {"{home}{Home}", {{"HOME", "/h"}}, "/h/h"},
      {"x{TEMP", {}, "x"},
      {"{}", {}, std::nullopt},
      {"{NOPE}", {}, std::nullopt},
      {"a}b", {}, std::nullopt},
      {"", {}, ""},
      {"{VERSION}-{FILE_VERSION}-{product_version}", {}, "0.21.0-0.21.0-0.21.0"},
      {"{HOME}", {{"HOME", "/home/{TEMP}"}}, "/home/{TEMP}"},
      {"{PID}", {{"VORLAN_ONEFILE_PARENT", "0042"}}, "0042"},
      {"{PID}", {{"VORLAN_ONEFILE_PARENT", "12a"}}, std::nullopt},
      {"{PID}", {{"VORLAN_ONEFILE_PARENT", "-5"}}, std::nullopt},
      {"{PID}", {{"VORLAN_ONEFILE_PARENT", " 5"}}, std::nullopt},
      {"{PID}", {{"VORLAN_ONEFILE_PARENT", ""}}, std::nullopt},
      {"{PID}", {}, std::to_string(getpid())},
      {"{RANDOM}", {{"VORLAN_ONEFILE_RANDOM", ""}}, ""},
      {"{TIME}/{TIME_US}", {{"VORLAN_ONEFILE_START", "5_42"}, {"VORLAN_ONEFILE_TIME_US", "000042"}},
       "5_42/000042"},
      {"{TEMP}/a-{UID}", {{"TMPDIR", "/t/"}}, "/t/a-" + std::to_string(getuid())},
      {"{uid}", {}, std::to_string(getuid()), std::to_string(getuid()).size() + 1},
      {"{UID}", {}, std::nullopt, std::to_string(getuid()).size()},
      {"{PROGRAM}", {}, program},
      {"{PROGRAM_DIR}", {}, program_dir},
      {"{PROGRAM_BASE}", {}, program},
      // Capacity: seven literal bytes fit in 8, eight do not.
      {"abcdefg", {}, "abcdefg", 8},
      {"abcdefgh", {}, std::nullopt, 8},
      {"{VERSION}", {}, "0.21.0", 7},
      {"{VERSION}", {}, std::nullopt, 6},
      // The stripped slash gives its byte back; the fit is judged before.
      {"{TEMP}x", {{"TMPDIR", "/ab/"}}, "/abx", 5},
      {"{TEMP}x", {{"TMPDIR", "/ab//"}}, std::nullopt, 5},
      {"{HOME}", {{"HOME", std::string(4095, 'h')}}, std::string(4095, 'h')},
      {"{HOME}", {{"HOME", std::string(4096, 'h')}}, std::nullopt},
      {"{CACHE_DIR}", {{"HOME", std::string(4089, 'h')}}, std::nullopt},
      {"{CACHE_DIR}", {{"HOME", std::string(4088, 'h')}}, std::string(4088, 'h') + "/.cache"},
  };
  for (const Case& c : cases) {
    // The trace names the spec and capacity, because a failing EXPECT inside the loop would not
    // otherwise show which row failed.
    SCOPED_TRACE(std::string("spec '") + c.spec + "' capacity " + std::to_string(c.capacity));
    set_environment(c.env);
    EXPECT_EQ(expand(c.spec, c.capacity), c.expected);
  }
}

TEST(ExpandSpec, NameOfAtMost1023Bytes) {
  set_environment({});
  // The braces enclose 1023 name bytes. This is the longest name that is parsed and then reported
  // as unknown rather than too long.
  std::string longest = "{" + std::string(1023, 'x') + "}";
  std::string too_long = "{" + std::string(1024, 'x') + "}";
  SpecDiagnosis diagnosis;
  char buffer[64];
  EXPECT_FALSE(expand_spec_diagnosed(buffer, longest.c_str(), sizeof buffer, &diagnosis));
  EXPECT_EQ(diagnosis.failure, SpecFailure::kUnknownPlaceholder);
  EXPECT_FALSE(expand_spec_diagnosed(buffer, too_long.c_str(), sizeof buffer, &diagnosis));
  EXPECT_EQ(diagnosis.failure, SpecFailure::kNameTooLong);
}

TEST(ExpandSpec, DiagnosisPointsAtTheOffendingPlaceholder) {
  set_environment({{"HOME", "/h"}});
  struct {
    const char* spec;
    SpecFailure failure;
    size_t offset;
  } cases[] = {
      {"/a/{HOME}/{NOPE}", SpecFailure::kUnknownPlaceholder, 10},
      {"/a/{}", SpecFailure::kUnknownPlaceholder, 3},
      {"/a}", SpecFailure::kStrayClosingBrace, 2},
      {"/abcdefgh{HOME}", SpecFailure::kDoesNotFit, 9},
  };
  // Each offset is that of the '{' or '}' at fault. In "/abcdefgh{HOME}", the nine literal bytes
  // plus "/h" and a NUL need 12 bytes against a capacity of 11, so the failure is reported at
  // offset 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    char buffer[11];
    SpecDiagnosis diagnosis;
    EXPECT_FALSE(expand_spec_diagnosed(buffer, c.spec, sizeof buffer, &diagnosis));
    EXPECT_EQ(diagnosis.failure, c.failure);
    EXPECT_EQ(diagnosis.offset, c.offset);
  }
}

TEST(ExpandSpec, HomeFromUserDatabaseWhenUnset) {
  // With HOME unset, the expansion must still produce a non-empty home directory.
  set_environment({});
  auto value = expand("{HOME}");
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->empty());
}

bool is_random_name(const std::string& text) {
  // Eight random bytes encode to eleven six-bit characters.
  if (text.size() != 11) return false;
  for (char c : text) {
    if (strchr(RANDOM_NAME_ALPHABET, c) == nullptr) return false;
  }
  // Eleven characters carry 66 bits for 64 data bits. The last character therefore holds four data
  // bits followed by two zero bits, so its index in the alphabet is a multiple of 4.
  size_t last = static_cast<size_t>(strchr(RANDOM_NAME_ALPHABET, text[10]) - RANDOM_NAME_ALPHABET);
  return last % 4 == 0;
}

TEST(ExpandSpec, CachedValuesRepeatAndLandInTheEnvironment) {
  struct {
    const char* placeholder;
    const char* variable;
  } cases[] = {{"{TIME}", "VORLAN_ONEFILE_START"},
               {"{TIME_US}", "VORLAN_ONEFILE_TIME_US"},
               {"{RANDOM}", "VORLAN_ONEFILE_RANDOM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placeholder);
    set_environment({});
    // None of the values can hold a '/'.
    std::string spec = std::string(c.placeholder) + "/" + c.placeholder;
    auto first = expand(spec);
    ASSERT_TRUE(first.has_value());
    std::string value = first->substr(0, first->find('/'));
    EXPECT_EQ(*first, value + "/" + value);
    // The first expansion stores its value in the environment, and the later expansion of the bare
    // placeholder must read that value back unchanged.
    ASSERT_NE(getenv(c.variable), nullptr);
    EXPECT_EQ(getenv(c.variable), value);
    EXPECT_EQ(expand(c.placeholder), value);
  }
  set_environment({});
  std::string time_us = *expand("{TIME_US}");
  // TIME_US is expected to be exactly six characters, and TIME must contain an underscore.
  EXPECT_EQ(time_us.size(), 6u);
  EXPECT_TRUE(is_random_name(*expand("{RANDOM}")));
  std::string time = *expand("{TIME}");
  EXPECT_NE(time.find('_'), std::string::npos);
}

TEST(ExpandSpec, ValueStoredEvenWhenItDoesNotFit) {
  set_environment({});
  char buffer[4];
  // Four bytes cannot hold an eleven-character name, yet the name is still generated and stored
  // before the fit is judged.
  EXPECT_FALSE(expand_spec(buffer, "{RANDOM}", sizeof buffer));
  ASSERT_NE(getenv("VORLAN_ONEFILE_RANDOM"), nullptr);
  EXPECT_TRUE(is_random_name(getenv("VORLAN_ONEFILE_RANDOM")));
}

TEST(RandomName, EncodingAndFallbackForm) {
  const unsigned char zeros[8] = {};
  const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char mixed[8] = {0xFB, 0xFF, 0xBF, 0x00, 0x10, 0x83, 0x00, 0x01};
  char out[RANDOM_NAME_SIZE];
  encode_random_name(zeros, out);
  EXPECT_STREQ(out, "AAAAAAAAAAA");
  encode_random_name(ones, out);
  EXPECT_STREQ(out, "__________8");
  encode_random_name(mixed, out);
  // Base64url of the same bytes without padding.
  EXPECT_STREQ(out, "-_-_ABCDAAE");

  // The fallback never stalls on a zero state and yields the same form.
  unsigned char bytes[8];
  // Seed 0 gives the same bytes as seed 1, and those bytes are not all zero. A zero state
  // therefore cannot trap the generator in zeros.
  xorshift_random_bytes(bytes, 0);
  unsigned char from_one[8];
  xorshift_random_bytes(from_one, 1);
  EXPECT_EQ(memcmp(bytes, from_one, 8), 0);
  EXPECT_NE(memcmp(bytes, zeros, 8), 0);
  encode_random_name(bytes, out);
  EXPECT_TRUE(is_random_name(out));
  int anchor = 0;
  // The full generator's output must have the same eleven-character form as the fallback.
  random_name(out, &anchor);
  EXPECT_TRUE(is_random_name(out));
}

TEST(SelfExecutablePath, StableAndAbsolute) {
  const char* first = self_executable_path();
  ASSERT_EQ(first[0], '/');
  // Returning the same pointer on a second call shows the path is computed once and kept.
  EXPECT_EQ(first, self_executable_path());
  EXPECT_EQ(access(first, X_OK), 0);
}

TEST(BoundedStrings, AppendRespectsCapacityAndGuard) {
  char buffer[9];
  memset(buffer, '#', sizeof buffer);
  buffer[0] = '\0';
  EXPECT_TRUE(append_string_bounded(buffer, "abc", 8));
  // "abcdefg" plus its NUL fills all 8 bytes, so appending "h" must fail and leave both the text
  // and the guard at index 8 untouched.
  EXPECT_TRUE(append_string_bounded(buffer, "defg", 8));  // 7 characters and NUL
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_FALSE(append_string_bounded(buffer, "h", 8));
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(buffer[8], '#');

  char copy[5];
  copy_string_bounded(copy, "abcd", sizeof copy);
  EXPECT_STREQ(copy, "abcd");
  // Copying a string onto itself must leave it intact.
  copy_string_bounded(copy, copy, sizeof copy);
  EXPECT_STREQ(copy, "abcd");
  // A source one byte too long for the destination ends the process rather than being truncated.
  EXPECT_DEATH(copy_string_bounded(copy, "abcde", sizeof copy), "");
}

}  // namespace

namespace {

// The exported table is what the packer's check and the launcher's start-up
// take their lists from, so each row must say what the expansion does: the
// name expands (in any case) with every variable at its sample value, gives
// an absolute path exactly when the row says so, and a variable the row
// names as its cache ends up holding the value inserted.
TEST(Placeholders, TableMatchesTheExpansion) {
  // Gives each variable with a sample value that value, so that placeholders depending on other
  // variables can expand.
  std::map<std::string, std::string> samples;
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    const Placeholder& row = PLACEHOLDERS[i];
    if (row.variable != nullptr && row.sample_value != nullptr) samples[row.variable] = row.sample_value;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    const Placeholder& row = PLACEHOLDERS[i];
    SCOPED_TRACE(row.name);
    names.push_back(row.name);
    std::string lower = row.name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(row.name), lower}) {
      std::map<std::string, std::string> env = samples;
      // A cached variable is removed first, so the expansion has to create it, and the check below
      // then sees the value it stored.
      if (row.cached_in_variable) env.erase(row.variable);
      set_environment(env);
      std::optional<std::string> value = expand("{" + name + "}");
      ASSERT_TRUE(value.has_value());
      // The row's gives_absolute_path flag must match whether the result starts with '/'.
      EXPECT_EQ(!value->empty() && (*value)[0] == '/', row.gives_absolute_path) << *value;
      if (row.cached_in_variable) {
        ASSERT_NE(getenv(row.variable), nullptr);
        EXPECT_EQ(*value, getenv(row.variable));
      }
    }
  }
  // Names are unique, so the first match in the table is the only one.
  std::sort(names.begin(), names.end());
  // After sorting, any duplicate names would be adjacent, so adjacent_find returning end means
  // every name is unique.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // Resets the environment so the sample values do not reach later tests.
  set_environment({});
}

}  // namespace
