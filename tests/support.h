// Helpers shared by the test programs: scratch directories, running programs
// with captured output, and building launchers with the real packer.
#ifndef VORLAN_TESTS_SUPPORT_H_
#define VORLAN_TESTS_SUPPORT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt {

namespace fs = std::filesystem;

// A fresh directory below /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file system of a given type, made in a sparse image file and mounted
// on a directory of a scratch one for the test's life. Where the machine
// cannot (not root, no loop devices, no such file system or mkfs),
// path() is empty and why() says why, for GTEST_SKIP.
class LoopMount {
 public:
  // mkfs_options go to mkfs.TYPE before the image's path; mount_options
  // (comma-separated, may be empty) go to mount beside "loop".
  LoopMount(const std::string& type, const std::vector<std::string>& mkfs_options, uint64_t size_bytes,
            const std::string& mount_options = "");
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  const fs::path& path() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  TempDir scratch_;
  fs::path mounted_;
  std::string why_;
};

struct RunResult {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool exited() const;
  int exit_code() const;  // -1 unless exited()
  bool signaled() const;
  int signal() const;     // 0 unless signaled()
};

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
  EnvChanges env;
  std::optional<fs::path> cwd;
  std::optional<std::string> argv0;  // replaces argv[0] as the child sees it
  bool empty_argv = false;           // start with argc == 0
  int timeout_seconds = 60;
  std::vector<int> ignore_signals;   // started with these set to SIG_IGN
  long file_size_limit = -1;         // RLIMIT_FSIZE when not negative
  bool child_subreaper = false;      // started marked as a child subreaper
  // Runs chrooted into this directory, with the host's /proc bound on
  // root/proc (made when missing), in a mount namespace of its own and,
  // without root, in a user namespace that maps the caller to root. program
  // and cwd are paths inside it, and the environment holds env's values
  // only. Where the system allows none of this, the exit status is
  // kCannotMakeRoot.
  std::optional<fs::path> root;
  bool root_without_proc = false;  // nothing bound on root/proc
};
constexpr int kCannotMakeRoot = 250;

// Runs program with args, waits, returns status and captured output. A
// program still running after the timeout is killed and the test fails.
RunResult run(const fs::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A started program whose output is read as it comes.
class Spawned {
 public:
  Spawned(const fs::path& program, const std::vector<std::string>& args,
          const RunOptions& options = {});
  ~Spawned();
  pid_t pid() const { return pid_; }
  // Reads stdout until it holds text (true) or timeout passes (false).
  bool wait_for_output(const std::string& text, int timeout_ms);
  const std::string& out() const { return out_; }
  // Waits for the program to end and returns its result.
  RunResult finish(int timeout_seconds = 60);

 private:
  void drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

void write_file(const fs::path& path, const std::string& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write);
std::string read_file(const fs::path& path);

// LeakSanitizer cannot work under ptrace: a sanitized program that a test
// runs under strace gets its leak check switched off (its other checks
// stay) through the environment options hold.
void leak_check_off_for_tracing(RunOptions* options);

// The built tools.
fs::path pack_exe();
fs::path probe_app_exe();

// Packs app_dir into out with vorlan-pack pack; the test fails when the
// packer fails. extra holds further packer options.
void pack_launcher(const fs::path& app_dir, const std::string& main_relative,
                   const fs::path& out, const std::vector<std::string>& extra = {});
// Packs in two steps, the attached data into attached_file and then the
// launcher into out, so that a test can find the attached data inside the
// executable. link_extra holds further options of link.
void pack_in_two_steps(const fs::path& app_dir, const std::string& main_relative, const fs::path& attached_file,
                       const fs::path& out, const std::vector<std::string>& link_extra = {});
// Writes to out a copy of launcher whose attached data (the bytes of
// attached_file) fail to decode at block block_index (-1: the last), while
// its embedded identity and index stay those of the good data.
void write_damaged_copy(const fs::path& launcher, const fs::path& attached_file, const fs::path& out,
                        int block_index = 1);
// Links a launcher whose attached data are exactly bytes.
void link_launcher_bytes(const std::string& bytes, const fs::path& out,
                         const std::vector<std::string>& extra = {});

// Copies the probe application to app_dir/name (executable) and writes a
// manifest.txt covering the listed files (relative to app_dir).
void install_probe(const fs::path& app_dir, const std::string& name = "app");
void write_manifest(const fs::path& app_dir, const std::vector<std::string>& files);

// The entries of the sample application, in the order they are shipped: the
// probe, a small and a larger file (one directory deeper), an empty file and
// a link.
extern const std::vector<std::string> kSampleShipped;
// Makes the sample application in app_dir, its manifest covering every entry.
void make_sample_app(const fs::path& app_dir);

// Environment that points the default spec into home: HOME set,
// XDG_CACHE_HOME removed, no VORLAN_* variables.
EnvChanges home_env(const fs::path& home);
// Runs with home as HOME and the probe reporting every signal it gets
// (PROBE_SIGNALS); more is applied last, so it may unset or override.
RunOptions signal_probe_options(const fs::path& home, const EnvChanges& more = {});

// n bytes of incompressible noise, the same for the same seed.
std::string noise(size_t n, uint32_t seed);

// Marks block block_index (-1: the last) of the Zstandard frame at
// frame_offset in attached data (the first frame by default) as the
// reserved block type, which every decoder must reject. Raw blocks carry no
// checksum, so a flipped content byte alone may pass unnoticed.
void break_block(std::string& attached, int block_index, size_t frame_offset = 3);

// What a launcher at path writes on standard output when its attached data
// do not decode; and a regular expression for it whatever file it names
// (a test decoding in its own process names itself).
std::string decode_failure(const fs::path& launcher);
inline constexpr char kDecodeFailurePattern[] =
    "^Error, couldn't decode attached data\\.\n'[^\n]*' is damaged; vorlan-pack verify '[^\n]*' tells what is "
    "wrong\\.\n$";

// The children of parent as /proc lists them (zombies included).
std::vector<pid_t> children_of(pid_t parent);
// The first child of parent, waited for up to 5 s; -1 when none appears.
pid_t child_of(pid_t parent);
// The state letter of pid in /proc (R, S, Z, ...), or 0 when it is gone.
char process_state(pid_t pid);
// What pid's open descriptors name, as /proc shows them.
std::vector<std::string> open_files(pid_t pid);

enum class Watch { kStopped, kEnded, kGaveUp };
// Holds pid stopped (SIGSTOP) at the first moment at which at() holds,
// looking about every fifth of a millisecond of its running, for as long as
// looking() holds. Otherwise says whether pid ended first or the looking
// gave up, with pid left running.
Watch watch_for(pid_t pid, const std::function<bool()>& at, const std::function<bool()>& looking);

// The shared libraries an ELF file asks for (its DT_NEEDED entries), and
// whether it names a program interpreter, as readelf reads them.
std::vector<std::string> needed_libraries(const fs::path& elf);
bool has_program_interpreter(const fs::path& elf);

// The artifacts of `./dev release`: the static packer and the Debian package.
struct ReleaseArtifacts {
  fs::path packer;
  fs::path package;
};
// Looks in $VORLAN_RELEASE_DIR when set, where they must be (a fatal failure
// otherwise), else in out/release of the source tree. Leaves *found empty,
// with the reason in *absent, when they are not there.
// debian: the Debian architecture of the artifacts (amd64, arm64).
void find_release_artifacts(std::optional<ReleaseArtifacts>* found, std::string* absent,
                            const std::string& debian = "amd64");

// path's own status, links not followed (a failure of the test where it
// cannot be read).
struct stat status_of(const fs::path& path);
// Whether a and b name one inode.
bool same_file(const fs::path& a, const fs::path& b);

// Every path below root whose name marks a temporary file of the launcher.
std::vector<fs::path> temporary_files(const fs::path& root);

}  // namespace vt

#endif  // VORLAN_TESTS_SUPPORT_H_
