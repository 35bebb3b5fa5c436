// Whole launchers, built with the real packer, run as processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "format/format.h"
#include "pack/attached.h"
#include "pack/entries.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

const char kCacheSuffix[] = ".cache/quorvel/0.21.0";

// What the process that execs the application did, from strace's record
// of a start: its exec calls and the pauses between them. Counting them,
// not timing the start, tells one attempt from retries.
struct ExecAttempts {
  bool traced = false;  // false: strace cannot trace here
  int execs = 0;
  int pauses = 0;
  RunResult result;
};

ExecAttempts traced_start(const fs::path& launcher, const RunOptions& options, const fs::path& trace) {
  ExecAttempts attempts;
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace) || vt::run(strace, {"-o", "/dev/null", "true"}).exit_code() != 0) {
    attempts.result = vt::run(launcher, {}, options);
    return attempts;
  }
  attempts.traced = true;
  RunOptions traced = options;
  vt::leak_check_off_for_tracing(&traced);
  attempts.result = vt::run(strace, {"-f", "-qq", "-o", trace.string(), "-e",
                                     "trace=execve,execveat,nanosleep,clock_nanosleep", launcher.string()},
                            traced);
  std::istringstream lines(vt::read_file(trace));
  std::string line;
  std::string launcher_pid;
  while (std::getline(lines, line)) {
    // "PID  call(...": strace pads the pid to a width of its own.
    std::string pid = line.substr(0, line.find(' '));
    size_t call_at = line.find_first_not_of(' ', pid.size());
    if (call_at == std::string::npos) continue;
    std::string call = line.substr(call_at);
    // The first line is strace's exec of the launcher itself.
    if (launcher_pid.empty()) launcher_pid = pid;
    if (pid == launcher_pid) continue;
    if (call.rfind("execve(", 0) == 0 || call.rfind("execveat(", 0) == 0) ++attempts.execs;
    if (call.rfind("nanosleep(", 0) == 0 || call.rfind("clock_nanosleep(", 0) == 0) ++attempts.pauses;
  }
  return attempts;
}

class LauncherTest : public testing::Test {
 protected:
  // An application: the probe as "app", a few data files, a link.
  fs::path make_app(const std::string& name = "app") {
    fs::path app = temp_ / name;
    vt::install_probe(app);
    vt::write_file(app / "data/one.txt", "one\n");
    vt::write_file(app / "data/deep/two.bin", std::string(70000, '\x02'));
    vt::write_file(app / "empty", "");
    fs::create_symlink("data/one.txt", app / "one-link");
    vt::write_manifest(app, {"app", "data/one.txt", "data/deep/two.bin", "empty", "one-link"});
    return app;
  }

  fs::path packed(const std::vector<std::string>& extra = {}) {
    fs::path out = temp_ / "launcher";
    if (!fs::exists(out)) vt::pack_launcher(make_app(), "app", out, extra);
    return out;
  }

  RunOptions home_options(const vt::EnvChanges& more = {}) {
    RunOptions options;
    options.env = vt::home_env(home());
    for (const auto& [k, v] : more) options.env[k] = v;
    return options;
  }

  fs::path home() {
    fs::create_directories(temp_ / "home");
    return temp_ / "home";
  }

  vt::TempDir temp_;
};

TEST_F(LauncherTest, RunsTheApplicationWithItsArgumentsUnchanged) {
  fs::path launcher = packed();
  std::vector<std::string> args = {"--help", "-v", "", "with blanks  inside", "last"};
  // An outer launcher's target is replaced by this one's.
  RunResult result = vt::run(launcher, args, home_options({{"VORLAN_ONEFILE_TARGET", "/elsewhere"}}));
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string expected = "argv[0]=" + launcher.string() + "\n";
  for (size_t i = 0; i < args.size(); ++i) {
    expected += "argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
  }
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
  fs::path target = home() / kCacheSuffix;
  EXPECT_EQ(vt::read_file(target / "data/deep/two.bin"), std::string(70000, '\x02'));
  EXPECT_EQ(fs::read_symlink(target / "one-link"), "data/one.txt");
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_DIRECTORY=" + temp_.path().string() + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_TARGET=" + target.string() + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_START unset"), std::string::npos);
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_RANDOM unset"), std::string::npos);
}

// Static: no program interpreter, no shared library asked for; the packed
// example runs as usual.
TEST_F(LauncherTest, PackedExampleNeedsNothingButTheKernel) {
  if (VORLAN_SANITIZED) GTEST_SKIP() << "sanitizer builds link the launcher dynamically";
  fs::path launcher = temp_ / "hello";
  vt::pack_launcher(fs::path(VORLAN_SOURCE_DIR) / "examples/hello", "hello", launcher);
  EXPECT_EQ(vt::needed_libraries(launcher), std::vector<std::string>{});
  EXPECT_FALSE(vt::has_program_interpreter(launcher));
  RunResult result = vt::run(launcher, {"a b", "c"}, home_options());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("Greeting: Hello from inside a single file."), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  [a b]\n  [c]\n"), std::string::npos) << result.out;
}

// A root holding nothing but the packed executable and /proc, where the
// launcher reads its own path: no loader, no C library, no /etc, no /tmp.
// The launcher unpacks a static application there and runs it.
TEST_F(LauncherTest, RunsInAnEmptyRoot) {
  if (VORLAN_SANITIZED) GTEST_SKIP() << "sanitizer builds link the launcher dynamically";
  fs::path app = temp_ / "static-app";
  fs::create_directories(app);
  fs::copy_file(STATIC_APP_EXE, app / "run");
  vt::write_file(app / "data/notes.txt", "packed data\n");
  fs::path root = temp_ / "root";
  fs::create_directories(root);
  vt::pack_launcher(app, "run", root / "launcher", {"--target-spec", "/unpacked"});

  RunOptions options;
  options.root = root;
  RunResult result = vt::run("/launcher", {"inside"}, options);
  if (result.exit_code() == vt::kCannotMakeRoot) GTEST_SKIP() << "cannot make a new root here";
  EXPECT_EQ(result.exit_code(), 42) << result.out << result.err;
  EXPECT_EQ(result.out, "argument inside\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(vt::read_file(root / "unpacked/data/notes.txt"), "packed data\n");
}

// Without /proc the launcher cannot know its own path, which it needs to
// run the application: it says so before it writes anything.
TEST_F(LauncherTest, WithoutProcNothingIsWritten) {
  if (VORLAN_SANITIZED) GTEST_SKIP() << "sanitizer builds link the launcher dynamically";
  fs::path app = temp_ / "static-app";
  fs::create_directories(app);
  fs::copy_file(STATIC_APP_EXE, app / "run");
  fs::path root = temp_ / "root";
  fs::create_directories(root);
  vt::pack_launcher(app, "run", root / "launcher", {"--target-spec", "/unpacked"});
  RunOptions options;
  options.root = root;
  options.root_without_proc = true;
  RunResult result = vt::run("/launcher", {}, options);
  if (result.exit_code() == vt::kCannotMakeRoot) GTEST_SKIP() << "cannot make a new root here";
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "Error, couldn't read the launcher's own path from /proc/self/exe.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(root / "unpacked")) << "written before failing";
}

TEST_F(LauncherTest, CacheDirectoryFollowsTheEnvironment) {
  fs::path launcher = packed();
  fs::path xdg = temp_ / "xdg";
  struct {
    const char* what;
    vt::EnvChanges env;
    fs::path expected;
  } cases[] = {
      {"HOME only", {}, home() / kCacheSuffix},
      {"absolute XDG_CACHE_HOME", {{"XDG_CACHE_HOME", xdg.string() + "/"}}, xdg / "quorvel/0.21.0"},
      {"relative XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "cache"}}, home() / kCacheSuffix},
      {"empty XDG_CACHE_HOME", {{"XDG_CACHE_HOME", ""}}, home() / kCacheSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / ".cache");
    fs::remove_all(xdg);
    RunOptions options = home_options(c.env);
    options.env["PROBE_CHECK"] = "1";
    RunResult result = vt::run(launcher, {}, options);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(c.expected / "manifest.txt"));
  }
}

TEST_F(LauncherTest, OwnVariablesAreReplacedAndCachesCleared) {
  vt::install_probe(temp_ / "app");
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(temp_ / "app", "app", launcher, {"--target-spec", "{HOME}/r-{RANDOM}"});
  RunOptions options = home_options({{"VORLAN_ONEFILE_RANDOM", "inherited"},
                                     {"VORLAN_ONEFILE_PARENT", "1"},
                                     {"VORLAN_ONEFILE_DIRECTORY", "/nowhere"},
                                     {"VORLAN_ORIGINAL_ARGV0", "stale"}});
  options.argv0 = "given-argv0";
  vt::Spawned spawned(launcher, {}, options);
  pid_t launcher_pid = spawned.pid();
  RunResult result = spawned.finish();
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, std::regex("VORLAN_ONEFILE_RANDOM=([A-Za-z0-9_-]{11})\n")));
  EXPECT_NE(match[1], "inherited");
  EXPECT_TRUE(fs::exists(home() / ("r-" + match[1].str()) / "app"));
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_PARENT=" + std::to_string(launcher_pid) + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("VORLAN_ONEFILE_DIRECTORY=" + temp_.path().string() + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("VORLAN_ORIGINAL_ARGV0=given-argv0\n"), std::string::npos);
  EXPECT_NE(result.out.find("argv[0]=" + launcher.string() + "\n"), std::string::npos);
}

TEST_F(LauncherTest, Argv0IsTheAbsolutePathWhateverTheCallerUsed) {
  fs::path launcher = packed();
  fs::create_symlink(launcher, temp_ / "via-link");
  struct {
    const char* what;
    fs::path program;
    std::optional<fs::path> cwd;
    std::string argv0;
  } cases[] = {
      {"relative path", "./launcher", temp_.path(), "./launcher"},
      {"symbolic link", temp_ / "via-link", std::nullopt, (temp_ / "via-link").string()},
      {"bare name", temp_ / "launcher", std::nullopt, "launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options = home_options();
    options.cwd = c.cwd;
    options.argv0 = c.argv0;
    RunResult result = vt::run(c.program, {"x"}, options);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_NE(result.out.find("argv[0]=" + launcher.string() + "\nargv[1]=x\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("VORLAN_ORIGINAL_ARGV0=" + c.argv0 + "\n"), std::string::npos);
  }
}

TEST_F(LauncherTest, EmptyArgumentVector) {
  fs::path launcher = packed();
  RunOptions options = home_options();
  options.empty_argv = true;
  RunResult result = vt::run(launcher, {}, options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("argv[0]=" + launcher.string() + "\nVORLAN_ONEFILE_PARENT"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("VORLAN_ORIGINAL_ARGV0=\n"), std::string::npos);
}

TEST_F(LauncherTest, ExitStatusFollowsTheApplication) {
  fs::path launcher = packed();
  struct {
    const char* what;
    vt::EnvChanges env;
    int status;  // -1: ended by signal
    int signal_number;
  } cases[] = {
      {"exit 0", {{"PROBE_EXIT", "0"}}, 0, 0},
      {"exit 3", {{"PROBE_EXIT", "3"}}, 3, 0},
      {"exit 255", {{"PROBE_EXIT", "255"}}, 255, 0},
      {"SIGSEGV", {{"PROBE_RAISE", "11"}}, -1, SIGSEGV},
      {"SIGABRT", {{"PROBE_RAISE", "6"}}, -1, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result = vt::run(launcher, {}, home_options(c.env));
    EXPECT_EQ(result.exit_code(), c.status) << result.err;
    EXPECT_EQ(result.signal(), c.signal_number);
  }
}

TEST_F(LauncherTest, SignalSentToTheApplicationAloneEndsTheLauncherTheSameWay) {
  fs::path launcher = packed();
  vt::Spawned spawned(launcher, {}, home_options({{"PROBE_SLEEP_MS", "20000"}}));
  ASSERT_TRUE(spawned.wait_for_output("VORLAN_ORIGINAL_ARGV0", 20000));
  pid_t application = vt::child_of(spawned.pid());
  ASSERT_GT(application, 0);
  kill(application, SIGTERM);
  EXPECT_EQ(spawned.finish().signal(), SIGTERM);
}

// Started with SIGCHLD ignored, the launcher still gets the application's
// status, and the application still sees the disposition its parent chose.
TEST_F(LauncherTest, SigchldIgnoredByTheCallerKeepsTheStatus) {
  fs::path launcher = packed();
  RunOptions options = home_options({{"PROBE_EXIT", "3"}, {"PROBE_STATUS", "1"}});
  options.ignore_signals = {SIGCHLD};
  RunResult result = vt::run(launcher, {}, options);
  EXPECT_EQ(result.exit_code(), 3) << result.err;
  // Only SIGCHLD (bit 17) is ignored.
  EXPECT_NE(result.out.find("SigIgn:\t0000000000010000\n"), std::string::npos) << result.out;
}

TEST_F(LauncherTest, LaunchFailures) {
  struct {
    const char* what;
    fs::path launcher;
    int error;
  } cases[] = {
      {"no execute permission", temp_ / "l-plain", EACCES},
      {"exec target gone", temp_ / "l-dangling", ENOENT},
      {"no entries", temp_ / "l-empty", ENOENT},
  };
  // The packer refuses a main program without its execute bit; a launcher
  // linked from such data, and a tree changed after unpacking, still meet
  // one.
  EntryStreamWriter plain_stream;
  plain_stream.add_file("app", 0, "not runnable");
  plain_stream.finish();
  vt::link_launcher_bytes(attached_data_from_stream(plain_stream.bytes(), {}), cases[0].launcher);
  // A first record that is a dangling link cannot come from a directory
  // scan: build its attached data with the packer's own encoder.
  EntryStreamWriter dangling_stream;
  dangling_stream.add_link("app", "missing");
  dangling_stream.finish();
  vt::link_launcher_bytes(attached_data_from_stream(dangling_stream.bytes(), {}), cases[1].launcher);
  EntryStreamWriter empty_stream;
  empty_stream.finish();
  vt::link_launcher_bytes(attached_data_from_stream(empty_stream.bytes(), {}), cases[2].launcher);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / ".cache");
    ExecAttempts attempts = traced_start(c.launcher, home_options(), temp_ / "trace");
    EXPECT_EQ(attempts.result.exit_code(), 2);
    EXPECT_EQ(attempts.result.err, std::string("Error, couldn't launch child (exec): ") + strerror(c.error) + "\n");
    // A single attempt: no retry pause, and no more exec calls than one
    // attempt makes (a name the directory holds but cannot run by it is
    // tried once more by its path).
    if (!attempts.traced) continue;
    EXPECT_EQ(attempts.pauses, 0);
    EXPECT_LE(attempts.execs, 2);
  }
}

TEST_F(LauncherTest, BusyExecutableIsRetriedThenReported) {
  fs::path launcher = packed();
  ASSERT_EQ(vt::run(launcher, {}, home_options()).exit_code(), 0);
  fs::path app = home() / kCacheSuffix / "app";
  // Held open for writing during the whole launch: about a second of
  // retries, then the report.
  {
    int writer = open(app.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ExecAttempts attempts = traced_start(launcher, home_options(), temp_ / "trace");
    close(writer);
    EXPECT_EQ(attempts.result.exit_code(), 2);
    EXPECT_EQ(attempts.result.err, std::string("Error, couldn't launch child (exec): ") + strerror(ETXTBSY) + "\n");
    // Ten attempts, each followed by its pause of 100 ms.
    if (attempts.traced) {
      EXPECT_EQ(attempts.execs, 10);
      EXPECT_EQ(attempts.pauses, 10);
    }
  }
  // Released within the retries: the application starts.
  {
    int writer = open(app.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    vt::Spawned spawned(launcher, {}, home_options());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(writer);
    RunResult result = spawned.finish();
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_NE(result.out.find("argv[0]="), std::string::npos);
  }
}

// The program runs from the directory the start checked, whatever its
// first record is: a program one directory down, a script (whose
// interpreter is given the program's path), or a link to either.
TEST_F(LauncherTest, EveryKindOfMainEntryRuns) {
  const std::string probe = vt::read_file(vt::probe_app_exe());
  const std::string script = "#!/bin/sh\necho \"script $0 $1\"\n";
  struct Case {
    const char* what;
    const char* name;  // of the program
    const std::string& content;
    bool linked;  // a first record "run" links to it
    std::string expected;  // in the output; {T} stands for the target, {L} for the launcher
  };
  const Case cases[] = {
      {"program in a subdirectory", "bin/app", probe, false, "argv[0]={L}\nargv[1]=one\n"},
      {"script", "run.sh", script, false, "script {T}/run.sh one\n"},
      {"link to a program", "bin/app", probe, true, "argv[0]={L}\nargv[1]=one\n"},
      {"link to a script", "tools/run.sh", script, true, "script {T}/run one\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryStreamWriter stream;
    if (c.linked) stream.add_link("run", c.name);
    stream.add_file(c.name, ENTRY_EXECUTABLE, c.content);
    stream.finish();
    fs::path launcher = temp_ / ("kind" + std::to_string(index++));
    vt::link_launcher_bytes(attached_data_from_stream(stream.bytes(), {}), launcher);
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("{T}")) != std::string::npos;)
      expected.replace(at, 3, (home() / kCacheSuffix).string());
    for (size_t at; (at = expected.find("{L}")) != std::string::npos;) expected.replace(at, 3, launcher.string());
    fs::remove_all(home() / ".cache");
    for (int start = 0; start < 2; ++start) {
      RunResult result = vt::run(launcher, {"one"}, home_options());
      EXPECT_EQ(result.exit_code(), 0) << result.err;
      EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    }
  }
}

// Once its directory is checked, the program's path is not resolved again:
// a tree put in the target's place while the exec is retried (its program
// busy) is not what runs.
TEST_F(LauncherTest, TheProgramRunsFromTheCheckedDirectory) {
  fs::path launcher = packed();
  ASSERT_EQ(vt::run(launcher, {}, home_options()).exit_code(), 0);
  fs::path target = home() / kCacheSuffix;
  int writer = open((target / "app").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  vt::Spawned spawned(launcher, {}, home_options());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::rename(target, target.string() + ".moved");
  vt::write_file(target / "app", "#!/bin/sh\necho another program\n", fs::perms::owner_all);
  close(writer);
  RunResult result = spawned.finish();
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out.find("another program"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("argv[0]=" + launcher.string() + "\n"), std::string::npos) << result.out;
}

TEST_F(LauncherTest, DamagedAttachedData) {
  fs::path good = packed();
  struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"bad magic", "XVZ" + std::string(40, '\0'), "Error, couldn't find attached data header.\n"},
      {"empty", "", "Error, couldn't find attached data header.\n"},
      {"undecodable", "QVZ" + std::string(40, 'g'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path launcher = temp_ / "damaged";
    fs::remove(launcher);
    vt::link_launcher_bytes(c.bytes, launcher);
    fs::remove_all(home() / ".cache");
    RunResult result = vt::run(launcher, {}, home_options());
    EXPECT_EQ(result.exit_code(), 2);
    // The damaged file is named, with the command that tells what is wrong.
    EXPECT_EQ(result.out, c.message[0] != '\0' ? std::string(c.message) : vt::decode_failure(launcher));
    EXPECT_FALSE(fs::exists(home() / ".cache")) << "nothing is created before the data is known good";
  }
  (void)good;
}

TEST_F(LauncherTest, UnexpandableSpecAborts) {
  vt::install_probe(temp_ / "app");
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(temp_ / "app", "app", launcher, {"--target-spec", "{HOME}/x"});
  RunResult result = vt::run(launcher, {}, home_options({{"HOME", "/" + std::string(5000, 'h')}}));
  EXPECT_TRUE(result.signaled());
  EXPECT_EQ(result.signal(), SIGABRT);
  EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{HOME}/x'.\n");
}

TEST_F(LauncherTest, RunningApplicationSeesWholeFilesWhileAnotherStartRepairs) {
  fs::path launcher = packed();
  ASSERT_EQ(vt::run(launcher, {}, home_options()).exit_code(), 0);
  fs::path target = home() / kCacheSuffix;
  // A damaged file is replaced by rename while a running copy of the
  // application still holds the old one.
  int held = open((target / "data/deep/two.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  vt::write_file(target / "data/deep/two.bin", std::string(70000, 'X'));
  int damaged = open((target / "data/deep/two.bin").c_str(), O_RDONLY | O_CLOEXEC);
  RunResult result = vt::run(launcher, {}, home_options({{"PROBE_CHECK", "1"}}));
  EXPECT_EQ(result.exit_code(), 0) << result.out;
  char buffer[8];
  ASSERT_EQ(pread(damaged, buffer, sizeof buffer, 0), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string(8, 'X')) << "the old file stays whole for its readers";
  close(held);
  close(damaged);
}

}  // namespace
