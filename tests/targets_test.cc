// An ordered list of target specs: a candidate that cannot be expanded, lies
// on a noexec mount, or on a read-only one with a tree that needs writing,
// or that the ownership check refuses is skipped before anything is
// written, and the next one is used; a complete tree on a read-only mount
// is used as it stands; when none can be, a private directory for the one
// start, and only when not even that, one line per candidate and status 2.
// The mounts need root and a private mount namespace, so those cases run
// under `unshare -m` and are skipped where that is refused.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

bool private_mounts_allowed() {
  static const bool allowed = [] {
    RunResult result = vt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c",
                                                   "mount -t tmpfs tmpfs /mnt && umount /mnt"});
    return result.exited() && result.exit_code() == 0;
  }();
  return allowed;
}

// Runs launcher inside a private mount namespace after setup (shell
// commands); afterwards prints "left: N" with the number of entries below
// watched, which the mounts hide once the namespace is gone.
RunResult run_in_namespace(const fs::path& launcher, const std::string& setup, const fs::path& watched,
                           const RunOptions& options) {
  std::string script = "set -e; " + setup +
                       "; set +e; \"$1\"; status=$?; echo \"left: $(find \"$2\" -mindepth 1 | wc -l)\"; "
                       "exit $status";
  return vt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                      launcher.string(), watched.string()},
                 options);
}

class TargetList : public testing::Test {
 protected:
  void SetUp() override {
    vt::install_probe(temp_ / "app");
    fs::create_directories(home());
  }
  fs::path home() { return temp_ / "home"; }
  // The place a candidate is tried in; what the setup makes unusable.
  fs::path spot() { return temp_ / "spot"; }
  fs::path fallback() { return temp_ / "fallback/0.21.0"; }

  RunOptions options(const vt::EnvChanges& extra = {}) {
    RunOptions result;
    result.env = vt::home_env(home());
    for (const auto& [name, value] : extra) result.env[name] = value;
    return result;
  }

  fs::path packed(const std::vector<std::string>& specs) {
    std::vector<std::string> args;
    for (const std::string& spec : specs) args.insert(args.end(), {"--target-spec", spec});
    fs::path launcher = temp_ / "launcher";
    fs::remove(launcher);
    vt::pack_launcher(temp_ / "app", "app", launcher, args);
    return launcher;
  }

  vt::TempDir temp_;
};

// How the first candidate is made unusable: shell commands run as root in
// the private namespace, or a preparation here, and the spec that then
// fails.
struct Unusable {
  const char* what;
  std::function<std::string(const fs::path& spot)> setup;
  std::function<std::string(const fs::path& spot)> spec;
  const char* reason;  // part of its line when nothing can be used
  bool needs_root;
};

std::vector<Unusable> unusable_cases() {
  const std::string long_home = "/" + std::string(5000, 'h');
  return {
      {"read-only bind mount",
       [](const fs::path& spot) {
         return "mount --bind '" + spot.string() + "' '" + spot.string() + "' && mount -o remount,bind,ro '" +
                spot.string() + "'";
       },
       [](const fs::path& spot) { return spot.string() + "/ro/{VERSION}"; }, "read-only", true},
      {"noexec tmpfs", [](const fs::path& spot) { return "mount -t tmpfs -o noexec tmpfs '" + spot.string() + "'"; },
       [](const fs::path& spot) { return spot.string() + "/nx/{VERSION}"; }, "noexec", true},
      {"unexpandable, its variable too long", [](const fs::path&) { return std::string("true"); },
       [](const fs::path&) { return std::string("{HOME}/x/{VERSION}"); }, "couldn't runtime expand spec", false},
      {"owned by another user",
       [](const fs::path& spot) {
         return "mkdir -p '" + spot.string() + "/theirs' && chown 65534:65534 '" + spot.string() +
                "/theirs' && chmod 0755 '" + spot.string() + "/theirs'";
       },
       [](const fs::path& spot) { return spot.string() + "/theirs/{VERSION}"; }, "owned by another user", true},
  };
}

TEST_F(TargetList, AnUnusableCandidateIsSkippedForTheNextBeforeAnythingIsWritten) {
  if (!private_mounts_allowed()) GTEST_SKIP() << "private mount namespaces are refused here";
  for (const Unusable& c : unusable_cases()) {
    SCOPED_TRACE(c.what);
    fs::remove_all(spot());
    fs::remove_all(temp_ / "fallback");
    fs::create_directories(spot());
    fs::path launcher = packed({c.spec(spot()), (temp_ / "fallback/{VERSION}").string()});
    RunOptions run_options = options({{"HOME", "/" + std::string(5000, 'h')}});
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "warm start");
      RunResult result = run_in_namespace(launcher, c.setup(spot()), spot(), run_options);
      EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
      EXPECT_NE(result.out.find("argv[0]="), std::string::npos) << "the application ran";
      std::string left = c.spec(spot()).find("theirs") != std::string::npos ? "left: 1\n" : "left: 0\n";
      EXPECT_TRUE(result.out.ends_with(left)) << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(fs::exists(fallback() / "app"));
    }
  }
}

TEST_F(TargetList, WhenNoneNorAPrivateDirectoryCanBeUsedEachSaysWhyAndNothingIsWritten) {
  if (!private_mounts_allowed()) GTEST_SKIP() << "private mount namespaces are refused here";
  std::vector<std::string> specs;
  std::string setup = "true";
  for (const Unusable& c : unusable_cases()) {
    fs::path place = spot() / std::to_string(specs.size());
    fs::create_directories(place);
    specs.push_back(c.spec(place));
    setup += " && " + c.setup(place);
  }
  fs::path launcher = packed(specs);
  // No {TEMP} to make a private directory in either.
  fs::path no_temp = temp_ / "no-temp";
  RunResult result = run_in_namespace(launcher, setup, spot(),
                                      options({{"HOME", "/" + std::string(5000, 'h')}, {"TMPDIR", no_temp.string()}}));
  EXPECT_EQ(result.exit_code(), 2) << result.out << result.err;
  EXPECT_EQ(result.out.find("argv[0]="), std::string::npos) << "the application must not run";
  // The four places and the one directory made for the ownership case.
  EXPECT_TRUE(result.out.ends_with("left: 5\n")) << result.out;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = result.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(result.err.substr(at, end - at));
  std::vector<Unusable> cases = unusable_cases();
  ASSERT_EQ(lines.size(), cases.size() + 1) << result.err;
  EXPECT_EQ(lines.back(), "Error, can't make a private directory in '" + no_temp.string() + "': it does not exist.");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string shown = specs[i];
    size_t version = shown.find("{VERSION}");
    if (cases[i].needs_root) shown.replace(version, 9, "0.21.0");
    EXPECT_NE(lines[i].find("'" + shown + "'"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].reason), std::string::npos) << lines[i];
  }
  EXPECT_FALSE(fs::exists(home() / ".cache"));
}

// Where no mounts can be made, the candidates that need none still show
// the order: an unexpandable first spec gives way to the second.
TEST_F(TargetList, AnUnexpandableFirstSpecGivesWayWithoutMounts) {
  fs::path launcher = packed({"{HOME}/x/{VERSION}", (temp_ / "fallback/{VERSION}").string()});
  RunResult result = vt::run(launcher, {}, options({{"HOME", "/" + std::string(5000, 'h')}}));
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::exists(fallback() / "app"));

  // With the variable back, the first is usable again and is used.
  result = vt::run(launcher, {}, options());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_TRUE(fs::exists(home() / "x/0.21.0/app"));
}

// The choice walks a candidate exactly as the start will: a cache reached
// through the user's own link into a directory below a group-writable one
// is passed over, not chosen and then refused.
TEST_F(TargetList, ALinkIntoAGroupWritablePlaceIsPassedOver) {
  fs::create_directories(temp_ / "shared/bobcache");
  ASSERT_EQ(chmod((temp_ / "shared").c_str(), 0775), 0);
  fs::create_symlink(temp_ / "shared/bobcache", home() / ".cache");
  fs::path temp = temp_ / "tmp";
  fs::create_directories(temp);
  fs::path launcher = packed({"{CACHE_DIR}/app/{VERSION}", "{TEMP}/app-{UID}/{VERSION}"});
  RunResult result = vt::run(launcher, {}, options({{"TMPDIR", temp.string()}}));
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("argv[0]="), std::string::npos);
  EXPECT_TRUE(fs::exists(temp / ("app-" + std::to_string(getuid())) / "0.21.0/app"));
  EXPECT_TRUE(fs::is_empty(temp_ / "shared/bobcache"));
}

// The default second candidate is a name anyone may take first. When it is
// taken (and the first cannot be used), the start gets a private directory
// of its own in {TEMP}, says so, and removes it once the application has
// ended, however it ended; what earlier starts could not remove goes at the
// next such start, unless a launcher still holds it.
TEST_F(TargetList, ASquattedNameGivesAPrivateDirectoryForTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  fs::path temp = temp_ / "tmp";
  fs::create_directories(temp);
  ASSERT_EQ(chmod(temp.c_str(), 01777), 0);
  // The first candidate is refused: a group-writable directory on its way.
  fs::path shared = temp_ / "shared";
  fs::create_directories(shared / "home");
  ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
  // The second one is taken by another user.
  fs::path squatted = temp / "app-0";
  fs::create_directories(squatted);
  ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(squatted.c_str(), 0700), 0);
  // What earlier starts left: one killed, one still running, one made a
  // moment ago by a start about to mark it, and one of another
  // application.
  auto leftover = [&](const std::string& name, const std::string& mark) {
    fs::create_directories(temp / name / "sub");
    vt::write_file(temp / name / "sub/file", "x");
    if (!mark.empty()) vt::write_file(temp / name / ".vorlan-build", mark);
  };
  leftover("app-0.Killed00", "app/private");
  leftover("app-0.Running0", "app/private");
  leftover("app-0.NoMark00", "");
  leftover("app-0.OtherApp", "other/private");
  int running = open((temp / "app-0.Running0/.vorlan-build").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_SH), 0);

  fs::path launcher = temp_ / "launcher";
  vt::write_manifest(temp_ / "app", {"app"});
  vt::pack_launcher(temp_ / "app", "app", launcher,
                    {"--target-spec", "{CACHE_DIR}/app/{VERSION}", "--target-spec", "{TEMP}/app-{UID}/{VERSION}",
                     "--name", "app", "--keep-builds", "1"});
  std::vector<fs::path> before;
  for (const auto& entry : fs::directory_iterator(temp)) before.push_back(entry.path());
  // The third start's application ends by a signal, which the launcher
  // then shares: its private directory still goes.
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const bool killed = start == 2;
    RunResult result = vt::run(launcher, {},
                               options({{"HOME", (shared / "home").string()},
                                        {"TMPDIR", temp.string()},
                                        {killed ? "PROBE_RAISE" : "PROBE_CHECK", killed ? "15" : "1"}}));
    if (killed) {
      EXPECT_EQ(result.signal(), SIGTERM) << result.err;
    } else {
      EXPECT_EQ(result.exit_code(), 0) << result.err;
      // The program ran from a complete tree, in a directory named like
      // "app-0.Ab3dE9xY".
      EXPECT_NE(result.out.find("check: ok 1"), std::string::npos) << result.out;
    }
    std::regex warning("Warning, no target directory can be used; unpacking into '" + temp.string() +
                       "/app-0\\.[0-9A-Za-z]{8}' for this start only\\.\\n");
    EXPECT_TRUE(std::regex_match(result.err, warning)) << result.err;
    EXPECT_TRUE(fs::is_empty(squatted));
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(temp)) after.push_back(entry.path());
    std::sort(after.begin(), after.end());
    std::vector<fs::path> expected = {squatted, temp / "app-0.NoMark00", temp / "app-0.OtherApp",
                                      temp / "app-0.Running0"};
    EXPECT_EQ(after, expected) << "the private directory or the killed start's stayed";
  }
  close(running);
  EXPECT_EQ(before.size(), 5u);
}

// Both specs unexpandable (their variable too long): every start gets a
// private directory, without needing a directory of another user.
class PrivateDirectories : public TargetList {
 protected:
  fs::path temp() { return temp_ / "tmp"; }
  std::string private_name(const std::string& letters) {
    return "app-" + std::to_string(getuid()) + "." + letters;
  }
  std::vector<std::string> privates() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs launcher with both specs failing; its warning names the private
  // directory it used.
  fs::path start(const fs::path& launcher, const vt::EnvChanges& extra = {}) {
    vt::EnvChanges env = {{"HOME", "/" + std::string(5000, 'h')}, {"TMPDIR", temp().string()}};
    for (const auto& [name, value] : extra) env[name] = value;
    RunResult result = vt::run(launcher, {}, options(env));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    std::smatch used;
    std::regex warning("unpacking into '([^']*)' for this start only");
    if (!std::regex_search(result.err, used, warning)) {
      ADD_FAILURE() << result.err;
      return {};
    }
    return used[1].str();
  }
  void SetUp() override {
    TargetList::SetUp();
    fs::create_directories(temp());
  }
  static std::vector<std::string> two_unexpandable_specs() {
    return {"--target-spec", "{HOME}/a/{VERSION}", "--target-spec", "{HOME}/b/{VERSION}", "--name", "app"};
  }
};

// Waits until pid has ended (or is a zombie, which holds nothing).
void wait_until_gone(pid_t pid) {
  for (int i = 0; i < 1000 && vt::process_state(pid) != 0 && vt::process_state(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a start's application leaves running in its private directory keeps
// the directory past the launcher's exit, whether it kept the lock it
// inherited or closed it and only works there; a later start that makes
// one leaves it while that runs, and removes it once it has ended.
TEST_F(PrivateDirectories, OneThatAProcessStillUsesOutlivesItsLauncher) {
  fs::path app = temp_ / "daemon-app";
  vt::write_file(app / "app",
                 "#!/bin/sh\n"
                 "[ -n \"$PID_FILE\" ] || exit 0\n"
                 "cd \"$(dirname \"$0\")\"\n"
                 "[ -z \"$CLOSE_LOCK\" ] || eval \"exec ${VORLAN_ONEFILE_BUILD_LOCK}<&-\"\n"
                 "sleep 300 < /dev/null > /dev/null 2>&1 &\n"
                 "echo $! > \"$PID_FILE\"\n",
                 fs::perms::owner_all);
  fs::path launcher = temp_ / "daemon";
  vt::pack_launcher(app, "app", launcher, two_unexpandable_specs());
  const struct {
    const char* what;
    const char* close_lock;
  } cases[] = {{"it holds the lock", ""}, {"it closed the lock and works there", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path pid_file = temp_ / "daemon.pid";
    fs::path used = start(launcher, {{"PID_FILE", pid_file.string()}, {"CLOSE_LOCK", c.close_lock}});
    pid_t daemon = std::stoi(vt::read_file(pid_file));
    EXPECT_TRUE(fs::exists(used / "app")) << "removed under what runs there";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"), used);

    fs::path other = start(launcher);
    EXPECT_NE(other, used);
    EXPECT_EQ(privates(), std::vector<std::string>{used.filename()}) << "the next start's own stays, or this one went";

    kill(daemon, SIGKILL);
    wait_until_gone(daemon);
    start(launcher);
    EXPECT_EQ(privates(), std::vector<std::string>{}) << "left once nothing used it";
  }
}

// A private directory left without a mark (its start killed between
// making and marking it) goes at the next start that makes one, once it is
// old enough that no start can still be about to mark it and nothing works
// in it; what is not such a directory of this user's stays.
TEST_F(PrivateDirectories, UnmarkedLeftoversGoOnceOldAndUnused) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(temp_ / "app", "app", launcher, two_unexpandable_specs());
  fs::path elsewhere = temp_ / "elsewhere";
  vt::write_file(elsewhere / "keep", "k");
  time_t long_ago = time(nullptr) - 600;
  // A directory of that naming with the given mark (nullopt: none); old
  // unless fresh.
  auto leftover = [&](const std::string& letters, std::optional<std::string> mark, bool fresh) {
    fs::path dir = temp() / private_name(letters);
    vt::write_file(dir / "sub/file", "x");
    if (mark) vt::write_file(dir / ".vorlan-build", *mark);
    if (!fresh) {
      struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
    return dir;
  };
  leftover("NoMark00", std::nullopt, false);
  leftover("EmptyMrk", "", false);
  fs::path fresh = leftover("JustMade", std::nullopt, true);
  fs::path other = leftover("OtherApp", "other/private", false);
  fs::path worked_in = leftover("WorkedIn", std::nullopt, false);
  fs::create_directory_symlink(elsewhere, temp() / private_name("ALink000"));
  struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, elsewhere.c_str(), times, 0), 0);
  std::vector<std::string> staying = {fresh.filename(), other.filename(), private_name("ALink000"),
                                      worked_in.filename()};
  if (getuid() == 0) {
    fs::path foreign = leftover("Foreign0", std::nullopt, false);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    staying.push_back(foreign.filename());
  }
  std::sort(staying.begin(), staying.end());
  RunOptions in_it;
  in_it.cwd = worked_in / "sub";
  vt::Spawned worker("/bin/sleep", {"300"}, in_it);
  for (int i = 0; i < 200 && vt::process_state(worker.pid()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  start(launcher);
  EXPECT_EQ(privates(), staying);
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_TRUE(fs::exists(worked_in / "sub/file"));

  kill(worker.pid(), SIGKILL);
  worker.finish();
  start(launcher);
  staying.erase(std::find(staying.begin(), staying.end(), worked_in.filename()));
  EXPECT_EQ(privates(), staying);
}

// A tree warmed when an image was built and then mounted read-only is used
// as it stands: nothing is written there or anywhere else, in either reuse
// mode. One that needs writing passes the read-only place over.
TEST_F(TargetList, ACompleteTreeOnAReadOnlyMountIsUsedAsItStands) {
  if (!private_mounts_allowed()) GTEST_SKIP() << "private mount namespaces are refused here";
  struct Case {
    const char* reuse;
    bool listed;  // the {TEMP} spec after the cache's; else the cache's alone
  };
  const Case cases[] = {{"checksum", true}, {"stat", true}, {"checksum", false}, {"stat", false}};
  for (const Case& c : cases) {
    std::string which = std::string(c.reuse) + (c.listed ? "-listed" : "-alone");
    SCOPED_TRACE(which);
    fs::path cache = temp_ / ("cache-" + which);
    fs::path temp = temp_ / ("tmp-" + which);
    fs::create_directories(temp);
    fs::path launcher = temp_ / ("launcher-" + which);
    std::vector<std::string> args = {"--target-spec", "{CACHE_DIR}/app/{VERSION}", "--name", "app", "--reuse",
                                     c.reuse};
    if (c.listed) args.insert(args.end(), {"--target-spec", "{TEMP}/app-{UID}/{VERSION}"});
    vt::pack_launcher(temp_ / "app", "app", launcher, args);
    RunOptions run_options = options({{"XDG_CACHE_HOME", cache.string()}, {"TMPDIR", temp.string()}});
    ASSERT_EQ(vt::run(launcher, {}, run_options).exit_code(), 0);
    fs::path target = cache / "app/0.21.0";
    ASSERT_TRUE(fs::exists(target / "app"));
    std::string read_only = "mount --bind '" + cache.string() + "' '" + cache.string() +
                            "' && mount -o remount,bind,ro '" + cache.string() + "'";
    // Modification and change times of everything below the cache, before
    // and after, inside the namespace.
    std::string times = "find '" + cache.string() + "' -printf '%p %T@ %C@\\n' | sort";
    std::string script = "set -e; " + read_only + "; " + times + "; echo ---; \"$1\"; echo \"status $?\"; " + times;
    RunResult result = vt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                                   launcher.string()},
                               run_options);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    size_t split = result.out.find("---\n");
    size_t status = result.out.find("status 0\n");
    ASSERT_NE(split, std::string::npos) << result.out;
    ASSERT_NE(status, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("argv[0]=", split), std::string::npos) << "the application ran";
    EXPECT_EQ(result.out.substr(0, split), result.out.substr(status + 9)) << "something was written";
    EXPECT_TRUE(fs::is_empty(temp)) << "unpacked a second time";

    // The program changed: the tree needs writing, which the read-only
    // place cannot take, so the next candidate is used.
    if (!c.listed) continue;
    std::string changed = vt::read_file(target / "app") + "changed";
    vt::write_file(target / "app", changed, fs::perms::owner_all);
    result = vt::run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                         launcher.string()},
                     run_options);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_TRUE(fs::exists(temp / "app-0/0.21.0/app")) << result.out << result.err;
    EXPECT_EQ(vt::read_file(target / "app"), changed);
  }
}

}  // namespace
