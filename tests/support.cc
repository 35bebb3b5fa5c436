/*
 * Test helpers for launcher and packer tests: temporary directories, loop-mounted file system
 * images, child processes run with captured output, packing and damaging launchers, sample
 * application trees, and inspection of ELF files and of processes under /proc. Child processes go
 * through Spawned: start() forks with both output pipes prepared, drain() and wait_for_output()
 * read them as the test goes, and finish() reads to end of file, reaps the child and hands back a
 * RunResult. run() is that whole sequence in one call, and the packing helpers build on it to
 * drive the packer executable.
 */
#include "support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>
#include <zlib.h>

#include "format/format.h"

extern char** environ;

namespace vt {

// mkdtemp replaces the six X characters in place and creates the directory readable only by its
// owner; a failure throws rather than leaving path_ empty.
TempDir::TempDir() {
  char pattern[] = "/tmp/vorlan-test-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

// Each check that fails leaves a reason in why_ and returns with mounted_ empty, so a test can
// skip with that reason instead of failing.
LoopMount::LoopMount(const std::string& type, const std::vector<std::string>& mkfs_options, uint64_t size_bytes,
                     const std::string& mount_options) {
  fs::path mkfs = "/usr/sbin/mkfs." + type;
  if (geteuid() != 0) {
    why_ = "mounting a file system image needs root";
    return;
  }
  // "nodev<TAB>proc", "<TAB>ext4": the type follows the last tab.
  if (read_file("/proc/filesystems").find("\t" + type + "\n") == std::string::npos) {
    why_ = "'" + type + "' is not in /proc/filesystems: this kernel cannot mount it";
    return;
  }
  if (!fs::exists(mkfs)) {
    why_ = mkfs.string() + " is not installed";
    return;
  }
  // The image starts as an empty file and is then grown to size_bytes before mkfs formats it.
  fs::path image = scratch_ / "image";
  fs::path point = scratch_ / "mounted";
  fs::create_directories(point);
  write_file(image, "");
  std::error_code error;
  fs::resize_file(image, size_bytes, error);
  std::vector<std::string> args = mkfs_options;
  args.push_back(image.string());
  RunResult made = run(mkfs, args);
  if (error || made.exit_code() != 0) {
    why_ = "mkfs." + type + " failed: " + made.err;
    return;
  }
  // A mount_options of "ro" gives "loop,ro"; an empty one gives just "loop".
  std::string options = "loop" + (mount_options.empty() ? "" : "," + mount_options);
  RunResult mounted = run("/usr/bin/mount", {"-t", type, "-o", options, image.string(), point.string()});
  if (mounted.exit_code() != 0) {
    why_ = "a loop mount failed here: " + mounted.err;
    return;
  }
  // Only set after a successful mount, so the destructor unmounts only what this object mounted.
  mounted_ = point;
}

LoopMount::~LoopMount() {
  if (mounted_.empty()) return;
  // Lazily: a process a test left behind must not keep the image busy.
  if (umount2(mounted_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "cannot unmount " << mounted_;
}

// Appends to whatever ASAN_OPTIONS the runner has, so its other settings still reach the child;
// with none inherited the value is ":detect_leaks=0".
void leak_check_off_for_tracing(RunOptions* options) {
  const char* inherited = getenv("ASAN_OPTIONS");
  options->env["ASAN_OPTIONS"] = std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
}

// Errors are collected and ignored throughout so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  // Tests take permissions away; give them back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Owner rights are added while the iterator sits on a directory, before it descends, so a
    // directory a test made unreadable can still be entered. Symlinks are skipped because a
    // permission change would follow them out of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// These decode the raw status that waitpid stored; exit_code() gives -1 for a process that did not
// exit normally, and signal() gives 0 when no signal ended it.
bool RunResult::exited() const { return WIFEXITED(wait_status); }
int RunResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
bool RunResult::signaled() const { return WIFSIGNALED(wait_status); }
int RunResult::signal() const { return signaled() ? WTERMSIG(wait_status) : 0; }

namespace {

// Builds the child's environment from this process's: entries without '=' are dropped, a change
// with a value sets it and one with no value removes it. The map keeps one value per name and
// returns entries sorted by name.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) merged[name] = *value; else merged.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// What a new root needs, prepared before the fork: the child only makes
// system calls.
struct RootSetup {
  // Directory to chroot into.
  std::string root;
  // Where the host /proc is bind-mounted inside the new root; empty means no /proc.
  std::string proc;
  // Single-line map "0 <uid> 1": the caller's id becomes root inside the user namespace.
  std::string uid_map;
  std::string gid_map;
  // When already root, no user namespace is needed and the maps go unused.
  bool as_root = false;
};

// True only when the whole text went out in one write; files under /proc/self take the mapping in
// a single write.
bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

// In the child: without root, a user namespace of its own gives the rights
// to mount and chroot, where the system allows unprivileged namespaces.
bool enter_root(const RootSetup& setup) {
  // setgroups must be denied before gid_map is written, or the kernel refuses an unprivileged gid
  // map. Mounts are made recursively private first so the /proc bind and anything the program
  // mounts stay out of the host's namespace, and the bind happens before chroot, while the host
  // /proc is still reachable.
  if (!setup.as_root && (unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
                         !write_text("/proc/self/uid_map", setup.uid_map) ||
                         !write_text("/proc/self/gid_map", setup.gid_map))) {
    return false;
  }
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         (setup.proc.empty() || mount("/proc", setup.proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) &&
         chroot(setup.root.c_str()) == 0 && chdir("/") == 0;
}

// Everything the child needs (environment, argv, root setup) is built as strings before fork, so
// the child only passes pointers into these vectors. Returns the child's pid and hands over the
// read ends of the stdout and stderr pipes; the caller must close them.
pid_t start(const fs::path& program, const std::vector<std::string>& args,
            const RunOptions& options, int* out_fd, int* err_fd) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env_text;
  RootSetup root;
  // With a new root the host environment is not inherited at all: only entries of options.env that
  // carry a value are passed.
  if (options.root) {
    fs::create_directories(*options.root / "proc");
    root.root = options.root->string();
    if (!options.root_without_proc) root.proc = (*options.root / "proc").string();
    root.uid_map = "0 " + std::to_string(getuid()) + " 1";
    root.gid_map = "0 " + std::to_string(getgid()) + " 1";
    root.as_root = geteuid() == 0;
    for (const auto& [name, value] : options.env) {
      if (value) env_text.push_back(name + "=" + *value);
    }
  } else {
    env_text = child_environment(options.env);
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(program.string()));
  for (const auto& arg : args) argv_text.push_back(arg);
  std::vector<char*> argv;
  // With empty_argv the program is started with an argv holding nothing but the terminating null.
  if (!options.empty_argv) {
    for (auto& arg : argv_text) argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string program_text = program.string();
  pid_t pid = fork();
  if (pid == 0) {
    // The pipes were made close-on-exec; dup2 gives the copies on 1 and 2 no such flag, so only
    // these survive the exec.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    // Tests start from a known signal state whatever the runner left.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE}) signal(s, SIG_DFL);
    for (int s : options.ignore_signals) signal(s, SIG_IGN);
    if (options.file_size_limit >= 0) {
      // The launcher must see the write fail, not die of SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The mark survives the exec: the program starts as a subreaper.
    if (options.child_subreaper) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Root setup runs before the working directory change, so options.cwd is resolved inside the
    // new root. Exit status 127 reports a failed chdir or execve.
    if (options.root && !enter_root(root)) _exit(kCannotMakeRoot);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    execve(program_text.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the readers never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// Reads whatever is available from the open descriptors within timeout_ms.
// Returns false when both have reached end of file.
bool read_available(int* out_fd, int* err_fd, std::string* out, std::string* err, int timeout_ms) {
  struct pollfd fds[2];
  int count = 0;
  if (*out_fd >= 0) fds[count++] = {*out_fd, POLLIN, 0};
  if (*err_fd >= 0) fds[count++] = {*err_fd, POLLIN, 0};
  if (count == 0) return false;
  // A timeout or poll error is reported as "still open" so callers simply try again.
  if (poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // POLLHUP and POLLERR also set revents, so a closed pipe is read too, returns 0 or -1 and is
    // closed here.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    bool is_out = fds[i].fd == *out_fd;
    if (n > 0) {
      (is_out ? out : err)->append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      (is_out ? *out_fd : *err_fd) = -1;
    }
  }
  return true;
}

}  // namespace

// Starts the program, reads its output and reaps it in one call, bounded by
// options.timeout_seconds.
RunResult run(const fs::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  Spawned spawned(program, args, options);
  return spawned.finish(options.timeout_seconds);
}

// A start failure is recorded as a test failure; pid_ then stays negative so the destructor
// signals nothing.
Spawned::Spawned(const fs::path& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
  pid_ = start(program, args, options, &out_fd_, &err_fd_);
  if (pid_ < 0) ADD_FAILURE() << "could not start " << program;
}

// A process still running at destruction is killed and reaped so no zombie outlives the test;
// after finish() pid_ is -1 and this skips.
Spawned::~Spawned() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Spawned::drain(int timeout_ms) {
  read_available(&out_fd_, &err_fd_, &out_, &err_, timeout_ms);
}

// Reads in 50 ms steps until the text appears in stdout, the deadline passes, or stdout reaches
// end of file.
bool Spawned::wait_for_output(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0) return false;
    drain(50);
  }
  return true;
}

// One deadline covers both reading the pipes and reaping the process. If it passes while reading,
// the child is killed and the reaping loop, already past the deadline, kills again and waits
// blocking.
RunResult Spawned::finish(int timeout_seconds) {
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "program did not finish within " << timeout_seconds << " s";
      kill(pid_, SIGKILL);
      break;
    }
    drain(100);
  }
  // Output ends before the process may; descendants holding the pipes are
  // covered by the deadline above.
  for (;;) {
    // Polled with WNOHANG every 5 ms so a process that never exits cannot hang the test past the
    // deadline.
    pid_t r = waitpid(pid_, &result.wait_status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "program did not exit within " << timeout_seconds << " s";
      kill(pid_, SIGKILL);
      waitpid(pid_, &result.wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Marks the child reaped so the destructor does not signal a pid that may be reused.
  pid_ = -1;
  result.out = out_;
  result.err = err_;
  return result;
}

// Parent directories are created as needed and an existing file is truncated.
void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  {
    // The inner scope closes and flushes the stream before the permissions change.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
  }
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Both paths are fixed when the tests are built.
fs::path pack_exe() { return VORLAN_PACK_EXE; }
fs::path probe_app_exe() { return PROBE_APP_EXE; }

namespace {

// Tests of the launcher's behaviour unpack where its built-in defaults point
// ({CACHE_DIR}/quorvel/0.21.0), unless they choose a place or a version
// themselves; the packer's own defaults have tests of their own.
void pin_target(std::vector<std::string>* args, const std::vector<std::string>& extra) {
  // An option counts as given in either form: "--app-version" followed by a value, or
  // "--app-version=1.0".
  auto given = [&](const std::string& option) {
    for (const std::string& arg : extra)
      if (arg == option || arg.starts_with(option + "=")) return true;
    return false;
  };
  // Defaults go before extra, so with extra {"--app-version=1.0"} only the --target-spec pair is
  // added.
  if (!given("--target-spec")) args->insert(args->end(), {"--target-spec", DEFAULT_TARGET_DIRECTORY_SPEC});
  if (!given("--app-version")) args->insert(args->end(), {"--app-version", DEFAULT_BUILD_VERSION});
}

}  // namespace

// A non-zero exit records a fatal failure with the packer's stderr and returns from this helper;
// the caller keeps running.
void pack_launcher(const fs::path& app_dir, const std::string& main_relative,
                   const fs::path& out, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"pack", app_dir.string(), "--main", main_relative,
                                   "-o", out.string(), "--level", "3", "--quiet"};
  pin_target(&args, extra);
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult result = run(pack_exe(), args);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
}

// Makes the attached data with "payload" first, keeping it in attached_file, then joins it to a
// launcher with "link".
void pack_in_two_steps(const fs::path& app_dir, const std::string& main_relative, const fs::path& attached_file,
                       const fs::path& out, const std::vector<std::string>& link_extra) {
  RunResult made = run(pack_exe(), {"payload", app_dir.string(), "--main", main_relative, "-o",
                                    attached_file.string(), "--level", "3"});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  std::vector<std::string> args = {"link", attached_file.string(), "-o", out.string(), "--quiet"};
  pin_target(&args, link_extra);
  args.insert(args.end(), link_extra.begin(), link_extra.end());
  RunResult linked = run(pack_exe(), args);
  ASSERT_EQ(linked.exit_code(), 0) << linked.err;
}

void write_damaged_copy(const fs::path& launcher, const fs::path& attached_file, const fs::path& out,
                        int block_index) {
  std::string attached = read_file(attached_file);
  std::string image = read_file(launcher);
  // The attached bytes are located by searching the launcher for their first occurrence.
  size_t base = image.find(attached);
  ASSERT_NE(base, std::string::npos);
  std::string broken = attached;
  break_block(broken, block_index);
  // The damaged copy has the same length, so every other offset in the launcher stays the same.
  image.replace(base, attached.size(), broken);
  write_file(out, image, fs::perms::owner_all);
}

// The bytes go through a file next to out, named "<out>.attached", because "link" reads its input
// from a path.
void link_launcher_bytes(const std::string& bytes, const fs::path& out,
                         const std::vector<std::string>& extra) {
  fs::path data = out.string() + ".attached";
  write_file(data, bytes);
  std::vector<std::string> args = {"link", data.string(), "-o", out.string(), "--quiet"};
  pin_target(&args, extra);
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult result = run(pack_exe(), args);
  // Removed before the assertion so the scratch file goes even when linking fails.
  fs::remove(data);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
}

void install_probe(const fs::path& app_dir, const std::string& name) {
  fs::create_directories(app_dir);
  fs::copy_file(probe_app_exe(), app_dir / name, fs::copy_options::overwrite_existing);
  // Mode 0744: the owner can run and change it, everyone else only read it.
  fs::permissions(app_dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// One line per file: CRC-32 in hex, size in decimal, name. An empty file gives "0 0 <name>", since
// the CRC of no bytes from 0 stays 0.
void write_manifest(const fs::path& app_dir, const std::vector<std::string>& files) {
  std::ostringstream manifest;
  for (const auto& name : files) {
    std::string content = read_file(app_dir / name);
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                              static_cast<uInt>(content.size()));
    manifest << std::hex << crc << std::dec << " " << content.size() << " " << name << "\n";
  }
  write_file(app_dir / "manifest.txt", manifest.str());
}

// The names write_manifest records for the sample tree, the symlink among them.
const std::vector<std::string> kSampleShipped = {"app", "data/one.txt", "data/deep/two.txt", "empty", "one-link"};

// read_file follows the symlink, so the manifest line for "one-link" describes the four bytes of
// "one\n".
void make_sample_app(const fs::path& app_dir) {
  install_probe(app_dir);
  write_file(app_dir / "data/one.txt", "one\n");
  std::string two;
  // 40000 numbered lines make a file of 388890 bytes: 10 lines of 6 bytes, 90 of 7, 900 of 8, 9000
  // of 9 and 30000 of 10.
  for (int i = 0; i < 40000; ++i) two += "two " + std::to_string(i) + "\n";
  write_file(app_dir / "data/deep/two.txt", two);
  write_file(app_dir / "empty", "");
  // The link target is relative, so it resolves inside app_dir wherever the tree is unpacked.
  fs::create_symlink("data/one.txt", app_dir / "one-link");
  write_manifest(app_dir, kSampleShipped);
}

// Sets HOME and removes XDG_CACHE_HOME and the VORLAN_ variables listed, so none inherited from
// the runner reaches the child.
EnvChanges home_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CACHE_HOME", std::nullopt},
          {"VORLAN_ONEFILE_PARENT", std::nullopt},
          {"VORLAN_ONEFILE_START", std::nullopt},
          {"VORLAN_ONEFILE_TIME_US", std::nullopt},
          {"VORLAN_ONEFILE_RANDOM", std::nullopt},
          {"VORLAN_ONEFILE_DIRECTORY", std::nullopt},
          {"VORLAN_ONEFILE_TARGET", std::nullopt},
          {"VORLAN_ORIGINAL_ARGV0", std::nullopt},
          {"VORLAN_ONEFILE_COMMAND", std::nullopt}};
}

RunOptions signal_probe_options(const fs::path& home, const EnvChanges& more) {
  RunOptions result;
  result.env = home_env(home);
  result.env["PROBE_SIGNALS"] = "1";
  // Entries in more come last and win, including ones with no value, which remove a variable.
  for (const auto& [name, value] : more) result.env[name] = value;
  return result;
}

// Deterministic: the same n and seed always give the same bytes, each the low byte of the xorshift
// state after one step.
std::string noise(size_t n, uint32_t seed) {
  std::string text(n, '\0');
  uint32_t s = seed | 1;  // xorshift32 stalls at 0
  for (auto& c : text) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    c = static_cast<char>(s);
  }
  return text;
}

// Walks the frame header, then block headers, to the header of block block_index (or of the last
// block when block_index is negative), and damages that header.
void break_block(std::string& attached, int block_index, size_t frame_offset) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(attached.at(at)); };
  size_t at = frame_offset + 4;  // the frame's magic
  unsigned char descriptor = byte(at++);
  bool single_segment = descriptor & 0x20;
  static const size_t kDictionaryIdSizes[] = {0, 1, 2, 4};
  static const size_t kContentSizeSizes[] = {0, 2, 4, 8};
  // The top two descriptor bits pick the content size width, bit 5 marks a single segment and the
  // low two bits pick the dictionary id width.
  size_t content_size_size = kContentSizeSizes[descriptor >> 6];
  // A zero size code with a single segment still means one content size byte.
  if ((descriptor >> 6) == 0 && single_segment) content_size_size = 1;
  // For descriptor 0xA0: single segment, no dictionary id, code 2 gives four size bytes, so the
  // first block header sits 9 bytes after frame_offset; for 0x20 it sits 6 bytes after.
  at += (single_segment ? 0 : 1) + kDictionaryIdSizes[descriptor & 3] + content_size_size;
  // Each header is 3 little-endian bytes: bit 0 marks the last block, bits 1 to 2 the type, the
  // rest the size. Bytes 24 01 00 give 0x124: not last, type 2, size 36, so the next header is 39
  // bytes on.
  for (int i = 0; block_index < 0 || i < block_index; ++i) {
    uint32_t header = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
    if (block_index < 0 && (header & 1)) break;
    ASSERT_FALSE(header & 1) << "frame has fewer blocks";
    uint32_t type = (header >> 1) & 3;
    at += 3 + (type == 1 ? 1 : header >> 3);  // an RLE block holds one byte
  }
  // Setting bits 1 and 2 forces the type field read above to 3.
  attached[at] = static_cast<char>(byte(at) | 0x06);
}

std::vector<std::string> needed_libraries(const fs::path& elf) {
  RunResult dynamic = run("/usr/bin/readelf", {"-d", elf.string()});
  EXPECT_EQ(dynamic.exit_code(), 0) << dynamic.err;
  std::vector<std::string> needed;
  // In readelf -d output a line such as "(NEEDED) Shared library: [libc.so.6]" yields "libc.so.6".
  std::regex entry("\\(NEEDED\\)[^\\[]*\\[([^\\]]+)\\]");
  for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), entry); it != std::sregex_iterator();
       ++it) {
    needed.push_back((*it)[1]);
  }
  return needed;
}

bool has_program_interpreter(const fs::path& elf) {
  RunResult headers = run("/usr/bin/readelf", {"--program-headers", "--wide", elf.string()});
  EXPECT_EQ(headers.exit_code(), 0) << headers.err;
  // A LOAD header shows readelf really listed program headers, so a missing INTERP means none
  // rather than a failed listing.
  EXPECT_NE(headers.out.find(" LOAD "), std::string::npos) << headers.out;
  return headers.out.find(" INTERP ") != std::string::npos;
}

// found is cleared first and set only when both files exist; otherwise absent says what is
// missing.
void find_release_artifacts(std::optional<ReleaseArtifacts>* found, std::string* absent, const std::string& debian) {
  const char* required = getenv("VORLAN_RELEASE_DIR");
  // A non-empty VORLAN_RELEASE_DIR names the directory and also makes a missing file a test
  // failure; without it the default directory is used and absence is only reported.
  fs::path dir = required && *required ? fs::path(required) : fs::path(VORLAN_SOURCE_DIR) / "out/release";
  // This machine's packer is vorlan-pack; another architecture's has the
  // architecture's name after it.
  std::string packer = debian == "amd64" ? "vorlan-pack" : "vorlan-pack-aarch64";
  // Every value of debian other than "amd64" takes the aarch64 packer name; the package is named
  // "vorlan_<version>_<debian>.deb".
  ReleaseArtifacts artifacts{dir / packer, dir / ("vorlan_" VORLAN_VERSION "_" + debian + ".deb")};
  found->reset();
  for (const fs::path& file : {artifacts.packer, artifacts.package}) {
    if (fs::is_regular_file(file)) continue;
    *absent = "no " + file.string() + " (./dev release builds it)";
    // FAIL() returns from this function as well as recording the failure.
    if (required && *required) FAIL() << *absent << "; VORLAN_RELEASE_DIR asks for it";
    return;
  }
  *found = artifacts;
}

std::vector<fs::path> temporary_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    std::string name = it->path().filename().string();
    // Matches names that start with ".vorlan-" and end with ".tmp", anywhere under root; a missing
    // or unreadable root gives an empty list.
    if (name.rfind(".vorlan-", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      found.push_back(it->path());
    }
  }
  return found;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::string id = std::to_string(parent);
  // This file lists the children of the process's main thread, separated by blanks.
  std::ifstream list("/proc/" + id + "/task/" + id + "/children");
  std::vector<pid_t> children;
  pid_t child;
  while (list >> child) children.push_back(child);
  return children;
}

// Polls every 10 ms for up to 500 tries, about five seconds, and returns the first child listed,
// or -1.
pid_t child_of(pid_t parent) {
  for (int i = 0; i < 500; ++i) {
    std::vector<pid_t> children = children_of(parent);
    if (!children.empty()) return children.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Descriptors that close while being listed are skipped; an unreadable /proc entry gives an empty
// list.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) targets.push_back(target.string());
  }
  return targets;
}

// Repeatedly stops the process, waits until /proc shows it stopped, and asks at() whether it has
// reached the moment of interest. kStopped leaves the process stopped, so the caller must send
// SIGCONT; kEnded means it died or became a zombie, and kGaveUp that looking() turned false.
Watch watch_for(pid_t pid, const std::function<bool()>& at, const std::function<bool()>& looking) {
  while (looking()) {
    // kill fails once the process no longer exists.
    if (kill(pid, SIGSTOP) != 0) return Watch::kEnded;
    char state;
    while ((state = process_state(pid)) != 'T' && state != 't' && state != 'Z' && state != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (state == 'Z' || state == 0) return Watch::kEnded;
    if (at()) return Watch::kStopped;
    kill(pid, SIGCONT);
    // Short steps: some moments (a warm check of a file the page cache
    // holds) last a few milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Watch::kGaveUp;
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may hold blanks; the state follows its end.
  size_t end = line.rfind(')');
  // rfind finds the last ')' even when the name itself contains one; "1234 (my prog) S 1" gives
  // 'S'. An unreadable or short line gives 0.
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

// canonical needs the launcher to exist and throws otherwise; the result is the exact stderr text
// tests expect.
std::string decode_failure(const fs::path& launcher) {
  std::string path = fs::canonical(launcher).string();
  return "Error, couldn't decode attached data.\n'" + path + "' is damaged; vorlan-pack verify '" + path +
         "' tells what is wrong.\n";
}

// lstat describes a symlink itself, not its target.
struct stat status_of(const fs::path& path) {
  struct stat status = {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Equal device and inode numbers mean one file, so two hard links compare equal.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first = status_of(a), second = status_of(b);
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace vt
