// Launchers run as services: the stop grace period chosen when packing, the
// signals passed on as they are, the packer's refusals and what list shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

// The system call pid is blocked in, from /proc/PID/syscall; -1 when it is
// running or cannot be read.
long blocked_in_syscall(pid_t pid) {
  std::string text = vt::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::stol(text);
}

std::string sent_by(int signal_number, pid_t sender) {
  return "signal " + std::to_string(signal_number) + " from " + std::to_string(sender) + "\n";
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { vt::install_probe(temp_ / "app"); }

  fs::path pack(const std::string& name, const std::vector<std::string>& extra) {
    fs::path out = temp_ / name;
    vt::pack_launcher(temp_ / "app", "app", out, extra);
    return out;
  }

  RunOptions options(const vt::EnvChanges& more) { return vt::signal_probe_options(temp_ / "home", more); }

  vt::TempDir temp_;
};

// With --stop-signal same the application gets the stop signal the
// launcher got, so its own handler for it runs and its status is its own;
// the default still turns each into SIGINT.
TEST_F(ServiceTest, StopSignalSamePassesOnTheSignalReceived) {
  fs::path same = pack("same", {"--stop-signal", "same"});
  fs::path interrupt = pack("interrupt", {});
  vt::EnvChanges ends = {{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "7"}};
  for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    for (const auto& [launcher, received] : {std::pair{same, signal_number}, std::pair{interrupt, SIGINT}}) {
      SCOPED_TRACE(launcher.filename().string());
      vt::Spawned spawned(launcher, {}, options(ends));
      ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000));
      kill(spawned.pid(), signal_number);
      RunResult result = spawned.finish();
      EXPECT_EQ(result.exit_code(), 7) << result.err << " signal " << result.signal();
      EXPECT_EQ(result.out, "ready\nsignal " + std::to_string(received) + "\n");
    }
  }
  RunResult refused = vt::run(vt::pack_exe(), {"pack", (temp_ / "app").string(), "--main", "app", "-o",
                                               (temp_ / "refused").string(), "--stop-signal", "TERM"});
  EXPECT_EQ(refused.exit_code(), 2);
  EXPECT_NE(refused.err.find("--stop-signal"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(temp_ / "refused"));
}

// An application that ignores the forwarded SIGINT: with a grace period of
// 1 s it is killed about a second after SIGTERM; with 0 the launcher only
// forwards, is back in its wait at once with no deadline running, and the
// application ends when it decides to.
TEST_F(ServiceTest, StopGraceOfOneSecondAndOfNone) {
  fs::path one = pack("grace-1", {"--stop-grace", "1"});
  fs::path none = pack("grace-0", {"--stop-grace", "0"});
  vt::EnvChanges ignores = {{"PROBE_IGNORE_INT", "1"}, {"PROBE_EXIT_AFTER_SIGNAL_MS", "0"},
                            {"PROBE_EXIT", "5"}};

  vt::Spawned never(none, {}, options(ignores));
  ASSERT_TRUE(never.wait_for_output("ready\n", 20000));
  pid_t application = vt::child_of(never.pid());
  ASSERT_GT(application, 0);
  kill(never.pid(), SIGTERM);

  auto killed = std::async(std::launch::async, [&] {
    vt::Spawned spawned(one, {}, options(ignores));
    EXPECT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(spawned.pid(), SIGTERM);
    auto sent = Clock::now();
    RunResult result = spawned.finish();
    return std::make_pair(result, Clock::now() - sent);
  });
  auto [result, elapsed] = killed.get();
  EXPECT_EQ(result.signal(), SIGKILL) << result.err;
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000)) << "the default 5 s, not 1 s";

  // Well past a second after its SIGTERM: the other application still runs
  // and its launcher waits for it instead of counting down.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(never.pid(), nullptr, WNOHANG), 0) << "launcher ended";
  char state = vt::process_state(application);
  EXPECT_TRUE(state == 'S' || state == 'R') << "application state " << state;
  EXPECT_EQ(blocked_in_syscall(never.pid()), SYS_waitid);
  kill(never.pid(), SIGTERM);
  kill(application, SIGQUIT);
  RunResult ended = never.finish();
  EXPECT_EQ(ended.exit_code(), 5) << ended.err;
  EXPECT_EQ(ended.out, "ready\nsignal 3\n");
}

// Each listed signal reaches the application as itself, sent by the
// launcher, and starts no grace period: the application runs on past the
// launcher's (short) grace and a stop signal still ends it as before.
TEST_F(ServiceTest, ForwardedSignalsReachTheApplicationFromTheLauncher) {
  fs::path launcher = pack("forwarding", {"--forward-signals", "HUP,USR1,USR2", "--stop-grace", "1"});
  vt::Spawned spawned(launcher, {}, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "7"}}));
  ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000));
  pid_t application = vt::child_of(spawned.pid());
  std::string expected = "ready\n";
  for (int signal_number : {SIGHUP, SIGUSR1, SIGUSR2, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    kill(spawned.pid(), signal_number);
    expected += sent_by(signal_number, spawned.pid());
    EXPECT_TRUE(spawned.wait_for_output(expected, 5000)) << spawned.out();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(waitpid(spawned.pid(), nullptr, WNOHANG), 0) << "launcher ended";
  char state = vt::process_state(application);
  EXPECT_TRUE(state == 'S' || state == 'R') << "application state " << state;
  kill(spawned.pid(), SIGTERM);
  RunResult result = spawned.finish();
  EXPECT_EQ(result.exit_code(), 7) << result.err;
  EXPECT_EQ(result.out, expected + "signal 2\n");
}

// Without the option a SIGHUP keeps its default action: it ends the
// launcher and the application neither hears of it nor is stopped.
TEST_F(ServiceTest, UnlistedSignalsKeepTheirDefaultAction) {
  fs::path launcher = pack("plain", {"--forward-signals", "USR1"});
  vt::Spawned spawned(launcher, {}, options({}));
  ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000));
  pid_t application = vt::child_of(spawned.pid());
  ASSERT_GT(application, 0);
  kill(spawned.pid(), SIGHUP);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (vt::process_state(spawned.pid()) != 'Z' && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(vt::process_state(spawned.pid()), 'Z');
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char state = vt::process_state(application);
  EXPECT_TRUE(state == 'S' || state == 'R') << "application state " << state;
  kill(application, SIGKILL);
  RunResult result = spawned.finish();
  EXPECT_EQ(result.signal(), SIGHUP);
  EXPECT_EQ(result.out, "ready\n");
}

// A launcher started with a forwarded signal ignored (nohup) hands the
// application that signal ignored, as it would be without the launcher; the
// others it forwards start at their default action.
TEST_F(ServiceTest, ApplicationStartsWithTheInheritedDispositions) {
  fs::path launcher = pack("dispositions", {"--forward-signals", "HUP,USR1"});
  RunOptions run_options;
  run_options.env = vt::home_env(temp_ / "home");
  run_options.env["PROBE_STATUS"] = "1";
  run_options.ignore_signals = {SIGHUP};
  RunResult result = vt::run(launcher, {}, run_options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("SigIgn:\t0000000000000001\n"), std::string::npos) << result.out;

  run_options.ignore_signals = {};
  result = vt::run(launcher, {}, run_options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << result.out;
}

// A stream of forwarded signals from before the unpacking until after the
// application runs: none ends the launcher or the start, those that arrive
// before there is an application are dropped, and the application hears
// only from the launcher.
TEST_F(ServiceTest, ForwardedSignalsThroughUnpackingAndStart) {
  for (uint32_t f = 0; f < 8; ++f) vt::write_file(temp_ / "app" / ("blob" + std::to_string(f)), vt::noise(1 << 20, 7 + f));
  fs::path launcher = pack("big", {"--forward-signals", "HUP"});
  vt::Spawned spawned(launcher, {}, options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "9"}}));
  fs::path target = temp_ / "home/.cache/quorvel/0.21.0";
  // These come while it unpacks; the target choice before has a test of
  // its own.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(target) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pid_t launcher_pid = spawned.pid();
  int during_unpacking = 0;
  // blob7 is the last entry (byte-wise order).
  while (!fs::exists(target / "blob7") && Clock::now() < deadline) {
    kill(launcher_pid, SIGHUP);
    ++during_unpacking;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Between its exec and its own handler the application has the default
  // action, as any program has: a signal passed on then ends it. So the
  // next ones wait for it to say it is ready.
  ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000)) << spawned.out();
  for (int after_ready = 0; after_ready < 20; ++after_ready) {
    kill(launcher_pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string hup = sent_by(SIGHUP, launcher_pid);
  EXPECT_TRUE(spawned.wait_for_output(hup, 5000)) << spawned.out();
  kill(launcher_pid, SIGTERM);
  RunResult result = spawned.finish();
  EXPECT_EQ(result.exit_code(), 9) << result.err;
  std::string lines = result.out;
  ASSERT_EQ(lines.rfind("ready\n", 0), 0u) << lines;
  lines.erase(0, 6);
  while (lines.rfind(hup, 0) == 0) lines.erase(0, hup.size());
  EXPECT_EQ(lines, "signal 2\n") << result.out;
  // A machine that unpacks everything within one look leaves the unpacking
  // itself untried.
  if (during_unpacking == 0) GTEST_SKIP() << "unpacking ended before a signal could be sent";
}

// A listed signal that comes while the launcher is still choosing its
// target (held there: its first look at a candidate's file system is
// delayed under strace) is dropped like one during the unpacking, instead
// of ending the launcher by its default action.
TEST_F(ServiceTest, ForwardedSignalDuringTheTargetChoiceIsDropped) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace) || vt::run(strace, {"-o", "/dev/null", "true"}).exit_code() != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  // Two places to choose from: only a list is checked before it is used.
  fs::path launcher = pack("choosing", {"--forward-signals", "HUP", "--target-spec", "{CACHE_DIR}/quorvel/{VERSION}",
                                        "--target-spec", "{TEMP}/quorvel-{UID}/{VERSION}"});
  RunOptions run_options;
  run_options.env = vt::home_env(temp_ / "home");
  run_options.env["PROBE_EXIT"] = "5";
  vt::leak_check_off_for_tracing(&run_options);
  // Five seconds in the call: ample for a look every millisecond to see it.
  vt::Spawned traced(strace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fstatfs", "-e",
                              "inject=fstatfs:delay_enter=5000000:when=1", launcher.string()},
                     run_options);
  // The launcher is strace's child; the moment is its first fstatfs, made
  // while it looks at the first of its two default candidates.
  pid_t pid = -1;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::vector<pid_t> children = vt::children_of(traced.pid());
    if (!children.empty() && blocked_in_syscall(children[0]) == SYS_fstatfs) {
      pid = children[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(pid, 0) << "the launcher never looked at a candidate's file system";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), launcher);
  EXPECT_FALSE(fs::exists(temp_ / "home/.cache")) << "the target was chosen already";
  kill(pid, SIGHUP);
  RunResult result = traced.finish();
  EXPECT_EQ(result.exit_code(), 5) << "status " << result.wait_status << " " << result.err;
}

// Process 1 of a pid namespace gets only the signals it has a handler for,
// even from outside: a listed SIGHUP reaches the application (sent by
// process 1, the launcher), an unlisted one is dropped and changes nothing.
TEST_F(ServiceTest, ProcessOneForwardsListedSignalsAndLosesOthers) {
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) || vt::run(unshare, {"-pf", "true"}).exit_code() != 0) {
    GTEST_SKIP() << "no new pid namespace here";
  }
  fs::path listed = pack("pid1-hup", {"--forward-signals", "HUP"});
  fs::path unlisted = pack("pid1-plain", {});
  for (const fs::path& launcher : {listed, unlisted}) {
    SCOPED_TRACE(launcher.filename());
    vt::Spawned spawned(unshare, {"-pf", "--", launcher.string()},
                        options({{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}, {"PROBE_EXIT", "3"}}));
    pid_t process_one = vt::child_of(spawned.pid());
    ASSERT_GT(process_one, 0);
    ASSERT_TRUE(spawned.wait_for_output("ready\n", 20000));
    kill(process_one, SIGHUP);
    if (launcher == listed) {
      EXPECT_TRUE(spawned.wait_for_output(sent_by(SIGHUP, 1), 5000)) << spawned.out();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    char state = vt::process_state(process_one);
    EXPECT_TRUE(state == 'S' || state == 'R') << "launcher state " << state;
    kill(process_one, SIGTERM);
    RunResult result = spawned.finish();
    EXPECT_EQ(result.exit_code(), 3) << result.err;
    EXPECT_EQ(result.out, launcher == listed ? "ready\n" + sent_by(SIGHUP, 1) + "signal 2\n"
                                             : "ready\nsignal 2\n");
  }
}

TEST_F(ServiceTest, PackRefusesSignalsThatCannotBeForwarded) {
  struct Case {
    std::string list;
    std::string message;
  } cases[] = {
      {"KILL", "cannot be caught"},
      {"STOP", "cannot be caught"},
      {"HUP,sigkill", "cannot be caught"},
      {"INT", "stop signal"},
      {"QUIT", "stop signal"},
      {"TERM", "stop signal"},
      {"CHLD", "waits for the application"},
      {"TSTP", "job control"},
      {"TTIN", "job control"},
      {"TTOU", "job control"},
      {"CONT", "job control"},
      {"SEGV", "at the launcher itself"},
      {"BUS", "at the launcher itself"},
      {"ILL", "at the launcher itself"},
      {"FPE", "at the launcher itself"},
      {"ABRT", "at the launcher itself"},
      {"TRAP", "at the launcher itself"},
      {"SYS", "at the launcher itself"},
      {"PIPE", "at the launcher itself"},
      {"XCPU", "at the launcher itself"},
      {"XFSZ", "at the launcher itself"},
      {"RTMIN", "C library"},
      {"SIGRTMAX-30", "C library"},
      {"RTMIN-1", "unknown signal"},
      {"RTMAX-31", "unknown signal"},
      {"RTMAX+1", "unknown signal"},
      {"RTMIN+31", "unknown signal"},
      {"NOPE", "unknown signal"},
      {"1", "unknown signal"},
      {"", "empty"},
      {"HUP,,USR1", "empty"},
      {"HUP,", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    fs::path out = temp_ / "refused";
    RunResult result = vt::run(vt::pack_exe(), {"pack", (temp_ / "app").string(), "--main", "app",
                                                "-o", out.string(), "--forward-signals", c.list});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_NE(result.err.find("--forward-signals"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(out));
  }
  for (const std::string grace : {"-1", "", "1.5", "5s", " 5", "4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(grace);
    fs::path out = temp_ / "refused";
    RunResult result = vt::run(vt::pack_exe(), {"pack", (temp_ / "app").string(), "--main", "app",
                                                "-o", out.string(), "--stop-grace", grace});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_NE(result.err.find("--stop-grace"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// list shows the stop signal's mode and both other settings, in the names
// the packer accepts and in order of signal numbers, however the launcher
// was made.
TEST_F(ServiceTest, ListShowsStopSignalGraceAndForwardedSignals) {
  struct Case {
    std::vector<std::string> options;
    std::string lines;
    std::string json;
  } cases[] = {
      {{}, "stop signal: interrupt\nstop grace:  5 s\nforward:     none",
       "  \"stop_signal\": \"interrupt\",\n  \"stop_grace_seconds\": 5,\n  \"forward_signals\": [],\n"},
      {{"--stop-grace", "0", "--forward-signals", "usr2,SIGHUP,RTMIN+2,WINCH,RTMAX,hup"},
       "stop signal: interrupt\nstop grace:  0 s (never killed)\nforward:     HUP,USR2,WINCH,RTMIN+2,RTMAX",
       "  \"stop_signal\": \"interrupt\",\n  \"stop_grace_seconds\": 0,\n"
       "  \"forward_signals\": [\"HUP\", \"USR2\", \"WINCH\", \"RTMIN+2\", \"RTMAX\"],\n"},
      {{"--stop-signal", "same", "--stop-grace", "4294967295", "--forward-signals", "IO,RTMAX-1"},
       "stop signal: same\nstop grace:  4294967295 s\nforward:     IO,RTMAX-1",
       "  \"stop_signal\": \"same\",\n  \"stop_grace_seconds\": 4294967295,\n"
       "  \"forward_signals\": [\"IO\", \"RTMAX-1\"],\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    for (const std::string way : {"pack", "link", "pack --link-with-compiler"}) {
      SCOPED_TRACE(way);
      fs::path out = temp_ / "listed";
      fs::remove(out);
      if (way == "link") {
        vt::pack_in_two_steps(temp_ / "app", "app", temp_ / "attached.qvz", out, c.options);
      } else {
        std::vector<std::string> options = c.options;
        if (way != "pack") options.push_back("--link-with-compiler");
        vt::pack_launcher(temp_ / "app", "app", out, options);
      }
      if (HasFatalFailure()) return;

      RunResult listed = vt::run(vt::pack_exe(), {"list", out.string()});
      ASSERT_EQ(listed.exit_code(), 0) << listed.err;
      EXPECT_NE(listed.out.find("\nreuse:       checksum\n" + c.lines + "\n"),
                std::string::npos)
          << listed.out;
      RunResult json = vt::run(vt::pack_exe(), {"list", out.string(), "--json"});
      ASSERT_EQ(json.exit_code(), 0) << json.err;
      EXPECT_NE(json.out.find("  \"reuse\": \"checksum\",\n" + c.json), std::string::npos) << json.out;
    }
  }
}

}  // namespace
