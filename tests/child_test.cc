// Stop signals and the grace period, through whole launchers. The slow cases
// run their launchers side by side so the suite stays short.
#include <gtest/gtest.h>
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

  RunOptions options(const vt::EnvChanges& more) {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    result.env["PROBE_SIGNALS"] = "1";
    for (const auto& [k, v] : more) result.env[k] = v;
    return result;
  }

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

// The terminal's interrupt key reaches the whole foreground group; the
// launcher, seeing the kernel's mark on it, does not send another.
TEST_F(StopSignalTest, TerminalInterruptIsNotForwardedAgain) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "500"}, {"PROBE_EXIT", "6"}}).env) {
    if (v) env_text.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launcher_.string();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) signal(s, SIG_DFL);
    char* argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  std::string output;
  auto read_until = [&](const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (output.find(text) == std::string::npos && Clock::now() < deadline) {
      char buffer[256];
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      struct timeval tv = {0, 100000};
      if (select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
      }
    }
    return output.find(text) != std::string::npos;
  };
  EXPECT_TRUE(read_until("ready", 20));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  EXPECT_TRUE(read_until("signal 2", 10));
  int status = 0;
  waitpid(pid, &status, 0);
  read_until("never", 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_EQ(count(output, "signal 2"), 1u) << output;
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

}  // namespace
