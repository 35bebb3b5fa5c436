// The payload target's confinement. The launcher writes below its target
// directory only, through descriptors of the tree and never through a link
// or a ".." component; should that ever fail, names such as
// "../../etc/passwd" would be written where they point. So every input runs with the process root switched to a
// throwaway sandbox directory (a private tmpfs where the system allows one),
// and the fuzzer refuses to start if that confinement cannot be had. Between
// inputs the real root is back, so libFuzzer reads and writes its corpus as
// usual.
#ifndef VORLAN_FUZZ_SANDBOX_H_
#define VORLAN_FUZZ_SANDBOX_H_

#include <map>
#include <string>
#include <vector>

// Writes "payload_fuzz: <message>" to the standard error libFuzzer started
// with and aborts. A failure during set-up leaves nothing behind; one while
// fuzzing leaves the sandbox as it was, for a look at what the launcher made.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes the sandbox, proves that entering and leaving it works, caps the
// size of any one file and rewrites libFuzzer's absolute artifact paths so
// that they still work from inside. Dies when confinement cannot be had.
void sandbox_initialize(int* argc, char*** argv);

// Switches the process root to the sandbox, and back.
void enter_sandbox();
void leave_sandbox();

// Empties the sandbox. Returns the path of the first file met on the way
// whose name is_watched accepts, or "".
std::string clear_sandbox(bool (*is_watched)(const char* name));

// What a start leaves behind, by path below the sandbox root: type,
// permissions, and the content's size and CRC-32 or the link's target.
using Snapshot = std::map<std::string, std::string>;

// False when the tree is too deep to compare.
bool take_snapshot(Snapshot* out);

// The first path where before and after differ, described; "" when none.
std::string first_difference(const Snapshot& before, const Snapshot& after);

// mkdir -p for an absolute path.
void make_directories(const char* path);

#endif  // VORLAN_FUZZ_SANDBOX_H_
