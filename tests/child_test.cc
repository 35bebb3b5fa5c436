// Child supervision through whole launchers: stop signals, the grace period,
// the start window and orphans. The slow cases run their launchers side by
// side so the suite stays short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <regex>
#include <future>
#include <string>
#include <thread>

#include "child/child.h"
#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StopSignalTest : public testing::Test {
 protected:
  void SetUp() override {
    vt::install_probe(temp_ / "app");
    launcher_ = temp_ / "launcher";
    vt::pack_launcher(temp_ / "app", "app", launcher_);
  }

  RunOptions options(const vt::EnvChanges& more) { return vt::signal_probe_options(temp_ / "home", more); }

  vt::TempDir temp_;
  fs::path launcher_;
};

TEST(ExitStatusFromWait, Table) {
  struct {
    int wait_status;
    int expected;
  } cases[] = {
      {0x0000, 0}, {0x0300, 3}, {0xFF00, 255},     // exited with a code
      {SIGSEGV, 128 + SIGSEGV},                     // ended by a signal
      {SIGKILL, 137}, {SIGSEGV | 0x80, 128 + SIGSEGV},  // with a core dump
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_from_wait(c.wait_status), c.expected) << std::hex << c.wait_status;
  }
}

// Each stop signal sent to the launcher alone reaches the application as
// exactly one SIGINT; the application then ends and its code is the
// launcher's.
TEST_F(StopSignalTest, ForwardedAsOneSigint) {
  for (int signal_number : {SIGTERM, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(signal_number);
    vt::Spawned spawned(launcher_, {}, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "7"}}));
    ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(spawned.pid(), signal_number);
    RunResult result = spawned.finish();
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    EXPECT_EQ(result.out, "ready\nsignal 2\n");
  }
}

struct SlowOutcome {
  RunResult result;
  Clock::duration after_last_signal;
};

TEST_F(StopSignalTest, GracePeriodCases) {
  // An application that ignores SIGINT is killed about 5 s after the stop
  // signal.
  auto ignores = std::async(std::launch::async, [&] {
    vt::Spawned spawned(launcher_, {}, options({{"PROBE_IGNORE_INT", "1"}}));
    EXPECT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(spawned.pid(), SIGTERM);
    auto sent = Clock::now();
    RunResult result = spawned.finish();
    return SlowOutcome{result, Clock::now() - sent};
  });
  // One that ends a second after the forwarded SIGINT gets nothing more.
  auto ends_in_time = std::async(std::launch::async, [&] {
    vt::Spawned spawned(launcher_, {}, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "1000"}, {"PROBE_EXIT", "4"}}));
    EXPECT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(spawned.pid(), SIGTERM);
    auto sent = Clock::now();
    RunResult result = spawned.finish();
    return SlowOutcome{result, Clock::now() - sent};
  });
  // A second stop signal during the grace period forwards a second SIGINT
  // and its own grace period decides.
  auto twice = std::async(std::launch::async, [&] {
    vt::Spawned spawned(launcher_, {}, options({}));
    EXPECT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(spawned.pid(), SIGTERM);
    EXPECT_TRUE(spawned.wait_for_output("signal 2\n", 5000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(spawned.pid(), SIGQUIT);
    auto sent = Clock::now();
    RunResult result = spawned.finish();
    return SlowOutcome{result, Clock::now() - sent};
  });

  SlowOutcome killed = ignores.get();
  EXPECT_EQ(killed.result.signal(), SIGKILL);
  EXPECT_EQ(killed.result.out, "ready\n");
  EXPECT_GE(killed.after_last_signal, std::chrono::milliseconds(4800));

  SlowOutcome in_time = ends_in_time.get();
  EXPECT_EQ(in_time.result.exit_code(), 4);
  EXPECT_EQ(in_time.result.out, "ready\nsignal 2\n");

  SlowOutcome second = twice.get();
  EXPECT_EQ(second.result.signal(), SIGKILL);
  EXPECT_EQ(second.result.out, "ready\nsignal 2\nsignal 2\n");
  EXPECT_GE(second.after_last_signal, std::chrono::milliseconds(4800));
}

// A launcher started on a new pseudo-terminal, which it has as its
// controlling terminal; keys written to master reach its foreground group.
class OnTerminal {
 public:
  OnTerminal(const fs::path& program, const RunOptions& options, std::vector<std::string> args = {}) {
    for (const auto& [k, v] : options.env) {
      if (v) env_text_.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) signal(s, SIG_DFL);
      std::vector<char*> argv = {program_text.data()};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execve(program_text.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  pid_t pid() const { return pid_; }
  void type(const char* key) { ASSERT_EQ(write(master_, key, 1), 1); }
  const std::string& output() const { return output_; }

  // Reads the terminal until its output holds text or seconds pass.
  bool read_until(const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      struct pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }

  // Waits for the launcher to end and returns its wait status; one still
  // running after 60 s is killed and fails the test.
  int finish() {
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "still running after 60 s";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      read_until("never", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    read_until("never", 0);
    return status;
  }

 private:
  std::vector<std::string> env_text_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

// A terminal's interrupt and quit keys reach the whole foreground group. An
// interactive application that takes the key and goes on (a shell cancels
// the line) is left to run: the launcher sends nothing and sets no deadline,
// and when the application ends by itself its status is the launcher's.
TEST_F(StopSignalTest, TerminalKeysAreLeftToTheApplication) {
  struct Key {
    const char* what;
    const char* key;
    int signal_number;
  };
  const Key keys[] = {{"Ctrl-C", "\x03", SIGINT}, {"Ctrl-\\", "\x1c", SIGQUIT}};
  auto press = [&](const Key& key) {
    SCOPED_TRACE(key.what);
    OnTerminal terminal(launcher_, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "9000"}, {"PROBE_EXIT", "6"}}));
    EXPECT_TRUE(terminal.read_until("ready", 20));
    pid_t application = vt::child_of(terminal.pid());
    terminal.type(key.key);
    std::string line = "signal " + std::to_string(key.signal_number);
    EXPECT_TRUE(terminal.read_until(line, 10));
    // Well past the 5 s a stop signal from another process would allow.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(waitpid(terminal.pid(), nullptr, WNOHANG), 0) << "launcher ended";
    char state = vt::process_state(application);
    EXPECT_TRUE(state == 'S' || state == 'R') << "application state " << state;
    int status = terminal.finish();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
    EXPECT_EQ(count(terminal.output(), "signal "), 1u) << terminal.output();
  };
  auto interrupt = std::async(std::launch::async, press, keys[0]);
  press(keys[1]);
  interrupt.get();
}

// A stop signal while the child still retries a busy executable reaches
// that child with its default action: the start ends at once with the
// signal's status, instead of being swallowed and the application killed
// when the grace period runs out.
TEST_F(StopSignalTest, StopSignalDuringExecRetriesEndsTheStart) {
  ASSERT_EQ(vt::run(launcher_, {}, options({{"PROBE_SIGNALS", std::nullopt}})).exit_code(), 0);
  fs::path app = temp_ / "home/.cache/quorvel/0.21.0/app";
  int writer = open(app.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  vt::Spawned spawned(launcher_, {}, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "7"}}));
  EXPECT_GT(vt::child_of(spawned.pid()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(spawned.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(writer);
  RunResult result = spawned.finish();
  EXPECT_EQ(result.signal(), SIGINT) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(StopSignalTest, IgnoredSignalsAreNotPassedOnToTheApplication) {
  RunOptions run_options;
  run_options.env = vt::home_env(temp_ / "home");
  run_options.env["PROBE_STATUS"] = "1";
  run_options.ignore_signals = {SIGINT, SIGQUIT};
  RunResult result = vt::run(launcher_, {}, run_options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << result.out;
}

// The targets of pid's descriptors, as /proc shows them.
bool has_open_file(pid_t pid, const std::function<bool(const std::string&)>& which) {
  std::vector<std::string> targets = vt::open_files(pid);
  return std::any_of(targets.begin(), targets.end(), which);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

using vt::Watch;

// vt::watch_for, for at most seconds.
Watch watch_for(pid_t pid, const std::function<bool()>& at, int seconds = 30) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  return vt::watch_for(pid, at, [&] { return Clock::now() <= deadline; });
}

bool stop_at(pid_t pid, const std::function<bool()>& at, int seconds = 30) {
  return watch_for(pid, at, seconds) == Watch::kStopped;
}

enum class Sender { kTermFromAnotherProcess, kCtrlCOnATerminal };

struct StoppedStart {
  int wait_status = 0;
  std::string output;  // standard output and error
  Clock::duration after_signal{};
};

// Whether pid runs program already: a forked child holds its parent's
// descriptors until its exec.
bool runs(pid_t pid, const fs::path& program) {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && exe == program;
}

// Starts launcher, stops it at the moment at(pid) holds, sends the stop
// signal the way sender says, lets it go on and waits for its end.
//
// A moment of a few milliseconds (the check of a file the page cache holds)
// can fall between two looks when the machine is loaded, and the start then
// simply completes. A completed start leaves its tree as it found it, so
// the start is made again, up to a bound.
StoppedStart stop_a_start(const fs::path& launcher, const RunOptions& options, Sender sender,
                          const std::function<bool(pid_t)>& moment) {
  constexpr int kStarts = 50;
  auto at = [&](pid_t pid) { return runs(pid, launcher) && moment(pid); };
  StoppedStart outcome;
  for (int start = 1;; ++start) {
    if (sender == Sender::kTermFromAnotherProcess) {
      vt::Spawned spawned(launcher, {}, options);
      pid_t pid = spawned.pid();
      Watch watch = watch_for(pid, [&] { return at(pid); });
      if (watch == Watch::kEnded && start < kStarts) {
        spawned.finish(30);
        continue;
      }
      EXPECT_EQ(watch, Watch::kStopped) << "the moment never came in " << start << " starts";
      kill(pid, SIGTERM);
      auto sent = Clock::now();
      kill(pid, SIGCONT);
      RunResult result = spawned.finish(30);
      outcome.after_signal = Clock::now() - sent;
      outcome.wait_status = result.wait_status;
      outcome.output = result.out + result.err;
      return outcome;
    }
    OnTerminal terminal(launcher, options);
    pid_t pid = terminal.pid();
    Watch watch = watch_for(pid, [&] { return at(pid); });
    if (watch == Watch::kEnded && start < kStarts) {
      terminal.finish();
      continue;
    }
    EXPECT_EQ(watch, Watch::kStopped) << "the moment never came in " << start << " starts";
    terminal.type("\x03");
    auto sent = Clock::now();
    kill(pid, SIGCONT);
    outcome.wait_status = terminal.finish();
    outcome.after_signal = Clock::now() - sent;
    outcome.output = terminal.output();
    return outcome;
  }
}

// A stop signal at any moment before the application exists ends the start
// there: the application never runs, the launcher ends by the signal within
// a bounded time, no temporary is left and the next start completes.
class StopBeforeTheApplication : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new vt::TempDir();
    // One large file, so that unpacking and checking it take a while.
    fs::path big = *temp_ / "big-app";
    vt::install_probe(big);
    vt::write_file(big / "big", vt::noise(32 << 20, 5));
    vt::write_manifest(big, {"big"});
    vt::pack_launcher(big, "app", *temp_ / "big", {"--name", "big", "--app-version", "1", "--target-spec", "{CACHE_DIR}/big/{VERSION}"});
    // Many small files in many directories: an older build that takes a
    // while to remove.
    fs::path many = *temp_ / "many-app";
    vt::install_probe(many);
    for (int d = 0; d < 20; ++d) {
      for (int f = 0; f < 50; ++f) {
        vt::write_file(many / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * 50 + f));
      }
    }
    vt::write_manifest(many, {"d19/f49"});
    for (const char* version : {"1", "2"}) {
      vt::pack_launcher(many, "app", *temp_ / (std::string("many-") + version),
                        {"--name", "many", "--app-version", version, "--target-spec", "{CACHE_DIR}/many/{VERSION}",
                         "--keep-builds", "0"});
    }
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }

  static RunOptions in_home(const fs::path& home_directory) {
    RunOptions options;
    options.env = vt::home_env(home_directory);
    options.env["PATH"] = "/usr/bin:/bin";
    return options;
  }

  static vt::TempDir* temp_;
};

vt::TempDir* StopBeforeTheApplication::temp_ = nullptr;

TEST_F(StopBeforeTheApplication, EndsTheStartAtEveryMoment) {
  struct Moment {
    const char* what;
    const char* launcher;
    // Run before the start that is stopped, in its home.
    std::function<void(const fs::path& home)> before;
    std::function<bool(pid_t, const fs::path& home)> at;
  };
  int held_lock = -1;
  const Moment moments[] = {
      {"cold unpack of a large file", "big", [](const fs::path&) {},
       [](pid_t pid, const fs::path& home) {
         // The unnamed file being written, inside the target.
         return has_open_file(pid, [&](const std::string& target) {
           return starts_with(target, (home / ".cache/big/1/").string()) &&
                  target.find("(deleted)") != std::string::npos;
         });
       }},
      {"waiting for a held build lock", "big",
       [&](const fs::path& home) {
         ASSERT_EQ(vt::run(*temp_ / "big", {}, in_home(home)).exit_code(), 0);
         held_lock = open((home / ".cache/big/1/.vorlan-build").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(held_lock, 0);
         ASSERT_EQ(flock(held_lock, LOCK_EX), 0);
       },
       [](pid_t pid, const fs::path& home) {
         return has_open_file(pid, [&](const std::string& target) {
           return target == (home / ".cache/big/1/.vorlan-build").string();
         });
       }},
      {"the index check", "big",
       [&](const fs::path& home) { ASSERT_EQ(vt::run(*temp_ / "big", {}, in_home(home)).exit_code(), 0); },
       [](pid_t pid, const fs::path& home) {
         return has_open_file(pid, [&](const std::string& target) {
           return target == (home / ".cache/big/1/big").string();
         });
       }},
      {"waiting for another start's unpacking", "big",
       [&](const fs::path& home) {
         fs::create_directories(home / ".cache/big/1");
         held_lock = open((home / ".cache/big/1" / UNPACK_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(held_lock, 0);
         ASSERT_EQ(flock(held_lock, LOCK_EX), 0);
       },
       [](pid_t pid, const fs::path& home) {
         return has_open_file(pid, [&](const std::string& target) {
           return target == (home / ".cache/big/1" / UNPACK_LOCK_NAME).string();
         });
       }},
  };
  const std::pair<Sender, int> senders[] = {{Sender::kTermFromAnotherProcess, SIGTERM},
                                            {Sender::kCtrlCOnATerminal, SIGINT}};
  int row = 0;
  for (const Moment& moment : moments) {
    for (const auto& [sender, signal_number] : senders) {
      SCOPED_TRACE(std::string(moment.what) + (sender == Sender::kCtrlCOnATerminal ? ", Ctrl-C" : ", SIGTERM"));
      fs::path home_directory = *temp_ / ("home-" + std::to_string(row++));
      moment.before(home_directory);
      if (HasFatalFailure()) return;
      StoppedStart stopped = stop_a_start(*temp_ / moment.launcher, in_home(home_directory), sender,
                                          [&](pid_t pid) { return moment.at(pid, home_directory); });
      EXPECT_TRUE(WIFSIGNALED(stopped.wait_status) && WTERMSIG(stopped.wait_status) == signal_number)
          << "wait status " << std::hex << stopped.wait_status << "\n" << stopped.output;
      EXPECT_LT(stopped.after_signal, std::chrono::seconds(3));
      EXPECT_EQ(stopped.output.find("argv[0]="), std::string::npos) << "the application ran";
      EXPECT_EQ(vt::temporary_files(home_directory), std::vector<fs::path>{});
      if (held_lock >= 0) {
        close(held_lock);
        held_lock = -1;
      }
      RunOptions later = in_home(home_directory);
      later.env["PROBE_CHECK"] = "1";
      RunResult next = vt::run(*temp_ / moment.launcher, {}, later);
      EXPECT_EQ(next.exit_code(), 0) << next.out << next.err;
    }
  }
}

// A first start that has run for more than a second shows, on a terminal,
// how far its unpacking has come, and erases that line before the
// application writes anything: the application's first output begins a
// clean line. With standard error elsewhere, or packed with --progress
// never, nothing is shown. Each start is held stopped for longer than the
// second while it writes the first half of its tree, so that it is slow
// however fast the machine.
TEST_F(StopBeforeTheApplication, ShowsHowFarAFirstStartHasComeOnATerminalOnly) {
  fs::path quiet = *temp_ / "big-quiet";
  vt::pack_launcher(*temp_ / "big-app", "app", quiet,
                    {"--name", "big", "--app-version", "1", "--target-spec", "{CACHE_DIR}/big/{VERSION}", "--progress",
                     "never"});
  auto hold_while_writing = [&](pid_t pid, const fs::path& launcher, const fs::path& home) {
    auto writing_early = [&] {
      if (!runs(pid, launcher)) return false;
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        std::error_code error;
        std::string target = fs::read_symlink(entry.path(), error).string();
        struct stat status;
        // An unnamed file being written in the target, in its first half.
        if (!error && starts_with(target, (home / ".cache/big/1/").string()) &&
            target.find("(deleted)") != std::string::npos && stat(entry.path().c_str(), &status) == 0 &&
            status.st_size < (16 << 20))
          return true;
      }
      return false;
    };
    if (!stop_at(pid, writing_early)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    kill(pid, SIGCONT);
    return true;
  };
  // The half of a file being written lasts a few milliseconds, and a loaded
  // machine can look past it; that start then just completes, and a fresh
  // home gives the next try a first start again.
  constexpr int kTries = 20;

  {
    SCOPED_TRACE("on a terminal");
    std::unique_ptr<OnTerminal> terminal;
    for (int held = 0, tries = 0; !held; ++tries) {
      ASSERT_LT(tries, kTries) << "the unpacking was never seen";
      fs::path home = *temp_ / ("home-progress-" + std::to_string(tries));
      terminal = std::make_unique<OnTerminal>(*temp_ / "big", in_home(home));
      held = hold_while_writing(terminal->pid(), *temp_ / "big", home);
      EXPECT_TRUE(terminal->read_until("VORLAN_ONEFILE_TARGET", 30));
      if (!held) terminal->finish();
    }
    int status = terminal->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal->output();
    const std::string& output = terminal->output();
    size_t first = output.find("argv[0]=");
    ASSERT_NE(first, std::string::npos) << output;
    std::string before = output.substr(0, first);
    EXPECT_TRUE(std::regex_search(
        before, std::regex("\rUnpacking big: [0-9]+[.][0-9] of 3[23][.][0-9] MiB [(][0-9]+%[)]\x1b\\[K")))
        << before;
    // Erased: back to the start of the line, and the line cleared.
    EXPECT_TRUE(before.ends_with("\r\x1b[K")) << before;
    EXPECT_EQ(before.find('\n'), std::string::npos) << before;
  }
  {
    SCOPED_TRACE("standard error elsewhere");
    RunResult result;
    for (int held = 0, tries = 0; !held; ++tries) {
      ASSERT_LT(tries, kTries) << "the unpacking was never seen";
      fs::path home = *temp_ / ("home-progress-redirected-" + std::to_string(tries));
      vt::Spawned spawned(*temp_ / "big", {}, in_home(home));
      held = hold_while_writing(spawned.pid(), *temp_ / "big", home);
      result = spawned.finish();
    }
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("argv[0]=", 0), 0u) << result.out;
  }
  {
    SCOPED_TRACE("--progress never");
    std::unique_ptr<OnTerminal> terminal;
    for (int held = 0, tries = 0; !held; ++tries) {
      ASSERT_LT(tries, kTries) << "the unpacking was never seen";
      fs::path home = *temp_ / ("home-progress-never-" + std::to_string(tries));
      terminal = std::make_unique<OnTerminal>(quiet, in_home(home));
      held = hold_while_writing(terminal->pid(), quiet, home);
      EXPECT_TRUE(terminal->read_until("VORLAN_ONEFILE_TARGET", 30));
      if (!held) terminal->finish();
    }
    int status = terminal->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal->output();
    EXPECT_EQ(terminal->output().rfind("argv[0]=", 0), 0u) << terminal->output();
  }
}

// A first start that passed over a target says which and why, on a
// terminal only: its tree may now lie in {TEMP}, gone at the next reboot.
// A warm start from there says nothing again.
TEST(PassedOverTarget, SaidOnceOnATerminal) {
  vt::TempDir temp;
  vt::install_probe(temp / "app");
  fs::path open_to_all = temp / "open";
  fs::create_directories(open_to_all);
  fs::permissions(open_to_all, fs::perms::all);  // writable by others, not sticky
  fs::path launcher = temp / "launcher";
  vt::pack_launcher(temp / "app", "app", launcher,
                    {"--target-spec", (open_to_all / "t").string(), "--target-spec", "{HOME}/fallback"});
  std::string note = "Note, unpacking into '" + (temp / "home/fallback").string() + "', not '" +
                     (open_to_all / "t").string() + "': '" + open_to_all.string() +
                     "' is writable by group or others.\r\n";
  RunOptions options;
  options.env = vt::home_env(temp / "home");
  for (const char* start : {"first", "warm"}) {
    SCOPED_TRACE(start);
    OnTerminal terminal(launcher, options);
    // The application's last line, whole: it runs from the target chosen.
    EXPECT_TRUE(terminal.read_until("VORLAN_ONEFILE_TARGET=" + (temp / "home/fallback").string() + "\r\n", 30))
        << terminal.output();
    EXPECT_EQ(terminal.finish(), 0);
    std::string expected = std::string(start) == "first" ? note : "";
    EXPECT_EQ(terminal.output().substr(0, terminal.output().find("argv[0]=")), expected) << terminal.output();
  }
  options.env["HOME"] = (temp / "home2").string();
  RunResult redirected = vt::run(launcher, {}, options);
  EXPECT_EQ(redirected.exit_code(), 0);
  EXPECT_EQ(redirected.err, "");
}

// Older builds go once the application has started, so a stop signal
// meanwhile reaches the application as at any other moment of its run; the
// build being removed goes whole, and the launcher ends as the application
// did.
TEST_F(StopBeforeTheApplication, AStopWhileOlderBuildsGoReachesTheApplication) {
  const std::pair<Sender, int> senders[] = {{Sender::kTermFromAnotherProcess, SIGINT},
                                            {Sender::kCtrlCOnATerminal, SIGINT}};
  int row = 0;
  for (const auto& [sender, signal_number] : senders) {
    SCOPED_TRACE(sender == Sender::kCtrlCOnATerminal ? "Ctrl-C" : "SIGTERM");
    fs::path home_directory = *temp_ / ("home-pruning-" + std::to_string(row++));
    ASSERT_EQ(vt::run(*temp_ / "many-1", {}, in_home(home_directory)).exit_code(), 0);
    // Started long enough ago to be removed.
    fs::path old_build = home_directory / ".cache/many/1";
    struct timespec long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (old_build / BUILD_MARK_NAME).c_str(), long_ago, 0), 0);
    RunOptions options = in_home(home_directory);
    options.env["PROBE_SLEEP_MS"] = "10000";
    // The application runs (its program executed), and the launcher is at
    // the older build.
    fs::path application = home_directory / ".cache/many/2/app";
    StoppedStart stopped = stop_a_start(*temp_ / "many-2", options, sender, [&](pid_t pid) {
      std::vector<pid_t> children = vt::children_of(pid);
      return std::any_of(children.begin(), children.end(), [&](pid_t child) { return runs(child, application); }) &&
             has_open_file(pid, [&](const std::string& target) { return starts_with(target, old_build.string() + "/"); });
    });
    // Ended by SIGINT even after a SIGTERM: the application's death, which
    // the launcher passes on.
    EXPECT_TRUE(WIFSIGNALED(stopped.wait_status) && WTERMSIG(stopped.wait_status) == signal_number)
        << "wait status " << std::hex << stopped.wait_status << "\n" << stopped.output;
    EXPECT_LT(stopped.after_signal, std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(old_build)) << "the older build was not removed whole";
  }
}

// As process 1 of a pid namespace the launcher cannot end by a signal the
// kernel would drop there: a stop signal during a cold start ends it with
// 128 + the signal's number.
TEST_F(StopBeforeTheApplication, ProcessOneOfAPidNamespaceExitsWith128PlusTheSignal) {
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) || vt::run(unshare, {"-pf", "true"}).exit_code() != 0) {
    GTEST_SKIP() << "no new pid namespace here";
  }
  fs::path home_directory = *temp_ / "home-pid-1";
  vt::Spawned spawned(unshare, {"-pf", "--", (*temp_ / "big").string()}, in_home(home_directory));
  pid_t launcher = vt::child_of(spawned.pid());
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(stop_at(launcher, [&] {
    return has_open_file(launcher, [&](const std::string& target) {
      return starts_with(target, (home_directory / ".cache/big/1/").string());
    });
  }));
  kill(launcher, SIGTERM);
  kill(launcher, SIGCONT);
  RunResult result = spawned.finish(30);
  EXPECT_EQ(result.exit_code(), 128 + SIGTERM) << result.out << result.err;
  EXPECT_EQ(result.out.find("argv[0]="), std::string::npos) << "the application ran";
  EXPECT_EQ(vt::temporary_files(home_directory), std::vector<fs::path>{});
}

// The caller sees the application's death as it was.
TEST_F(StopSignalTest, TheApplicationsDeathBySignalIsTheLaunchers) {
  for (int signal_number : {SIGINT, SIGTERM, SIGSEGV, SIGPIPE, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    RunOptions run_options;
    run_options.env = vt::home_env(temp_ / "home");
    run_options.env["PROBE_RAISE"] = std::to_string(signal_number);
    RunResult result = vt::run(launcher_, {}, run_options);
    EXPECT_TRUE(result.signaled()) << "wait status " << std::hex << result.wait_status;
    EXPECT_EQ(result.signal(), signal_number);
    EXPECT_NE(result.out.find("argv[0]="), std::string::npos);
  }
}

// A shell loop around the launcher stops on Ctrl-C, as it does around the
// application itself: the shell sees its child die of SIGINT.
TEST_F(StopSignalTest, CtrlCStopsAShellLoopAroundTheLauncher) {
  std::string loop = "for i in 1 2 3; do '" + launcher_.string() + "'; echo \"next $i\"; done; echo finished";
  RunOptions run_options;
  run_options.env = vt::home_env(temp_ / "home");
  run_options.env["PATH"] = "/usr/bin:/bin";
  run_options.env["PROBE_SLEEP_MS"] = "30000";
  OnTerminal terminal("/bin/bash", run_options, {"-c", loop});
  ASSERT_TRUE(terminal.read_until("VORLAN_ORIGINAL_ARGV0", 20));
  terminal.type("\x03");
  int status = terminal.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << std::hex << status;
  EXPECT_EQ(terminal.output().find("next"), std::string::npos) << terminal.output();
}

// Orphans the application leaves behind, seen from outside: the launcher
// that adopts them reaps each as it ends while the application runs on, and
// its status is still the application's.
class OrphanTest : public StopSignalTest {
 protected:
  // Starts command (the launcher, or a program that runs it), whose
  // launcher is found as launcher_of(started pid); the application leaves
  // an orphan that lives 800 ms and itself runs 3 s.
  void expect_orphans(const fs::path& command, const std::vector<std::string>& args,
                      bool through_parent, bool subreaper, bool adopts) {
    RunOptions run_options;
    run_options.env = vt::home_env(temp_ / "home");
    run_options.env["PROBE_ORPHAN_MS"] = "800";
    run_options.env["PROBE_SLEEP_MS"] = "3000";
    run_options.env["PROBE_EXIT"] = "7";
    run_options.child_subreaper = subreaper;
    vt::Spawned spawned(command, args, run_options);
    pid_t launcher = through_parent ? vt::child_of(spawned.pid()) : spawned.pid();
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(spawned.wait_for_output("argv[0]=", 20000));
    pid_t application = vt::child_of(launcher);
    // The orphan's parent has been reaped before the application printed.
    EXPECT_EQ(vt::children_of(launcher).size(), adopts ? 2u : 1u);
    if (adopts) {
      auto deadline = Clock::now() + std::chrono::seconds(2);
      while (vt::children_of(launcher).size() > 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(vt::children_of(launcher), std::vector<pid_t>{application})
          << "an ended orphan is left unreaped";
      char state = vt::process_state(application);
      EXPECT_TRUE(state == 'S' || state == 'R') << "application state " << state;
    }
    RunResult result = spawned.finish();
    EXPECT_EQ(result.exit_code(), 7) << result.err;
  }
};

TEST_F(OrphanTest, ProcessOneOfAPidNamespaceReapsThem) {
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) || vt::run(unshare, {"-pf", "true"}).exit_code() != 0) {
    GTEST_SKIP() << "no new pid namespace here";
  }
  expect_orphans(unshare, {"-pf", "--", launcher_.string()}, true, false, true);
}

// Marked as a child subreaper by whoever started it, the launcher adopts
// orphans as process 1 would; unmarked, it leaves them to the system.
TEST_F(OrphanTest, ChildSubreaperReapsThemAndOthersLeaveThem) {
  auto marked = std::async(std::launch::async, [&] {
    SCOPED_TRACE("child subreaper");
    expect_orphans(launcher_, {}, false, true, true);
  });
  {
    SCOPED_TRACE("unmarked");
    expect_orphans(launcher_, {}, false, false, false);
  }
  marked.get();
}

}  // namespace
