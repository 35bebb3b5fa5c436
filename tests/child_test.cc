// Child supervision through whole launchers: stop signals, the grace period,
// the start window and orphans. The slow cases run their launchers side by
// side so the suite stays short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "child/child.h"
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
  EXPECT_EQ(killed.result.exit_code(), 128 + SIGKILL);
  EXPECT_EQ(killed.result.out, "ready\n");
  EXPECT_GE(killed.after_last_signal, std::chrono::milliseconds(4800));

  SlowOutcome in_time = ends_in_time.get();
  EXPECT_EQ(in_time.result.exit_code(), 4);
  EXPECT_EQ(in_time.result.out, "ready\nsignal 2\n");

  SlowOutcome second = twice.get();
  EXPECT_EQ(second.result.exit_code(), 128 + SIGKILL);
  EXPECT_EQ(second.result.out, "ready\nsignal 2\nsignal 2\n");
  EXPECT_GE(second.after_last_signal, std::chrono::milliseconds(4800));
}

// A launcher started on a new pseudo-terminal, which it has as its
// controlling terminal; keys written to master reach its foreground group.
class OnTerminal {
 public:
  OnTerminal(const fs::path& program, const RunOptions& options) {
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
      char* argv[] = {program_text.data(), nullptr};
      execve(program_text.c_str(), argv, envp.data());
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

  // Waits for the launcher to end and returns its wait status.
  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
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
  EXPECT_EQ(result.exit_code(), 128 + SIGINT) << result.err;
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

TEST_F(StopSignalTest, StopSignalsDuringUnpackingChangeNothing) {
  // Enough content that unpacking takes a while.
  fs::path app = temp_ / "big-app";
  vt::install_probe(app);
  std::string block;
  for (uint32_t f = 0; f < 24; ++f) {
    block = vt::noise(1 << 20, 99 + f);
    vt::write_file(app / ("blob" + std::to_string(f)), block);
  }
  fs::path launcher = temp_ / "big-launcher";
  vt::pack_launcher(app, "app", launcher);
  RunOptions run_options;
  run_options.env = vt::home_env(temp_ / "home2");
  vt::Spawned spawned(launcher, {}, run_options);
  fs::path target = temp_ / "home2/.cache/quorvel/0.21.0";
  // Signals before the handler exists would end the launcher by design;
  // start once the target directory shows that unpacking is under way.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(target) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int sent = 0;
  while (!fs::exists(target / "blob9") && Clock::now() < deadline) {
    kill(spawned.pid(), sent % 2 == 0 ? SIGTERM : SIGINT);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  RunResult result = spawned.finish();
  // blob9 is the last entry (byte-wise order); a machine that unpacks all of
  // it within one poll leaves nothing to observe.
  if (sent == 0) GTEST_SKIP() << "unpacking ended before a signal could be sent";
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("argv[0]="), std::string::npos);
  EXPECT_TRUE(vt::read_file(target / "blob23") == block) << "blob23 differs";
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
