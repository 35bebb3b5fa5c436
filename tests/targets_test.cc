// An ordered list of target specs: a candidate that cannot be expanded, lies
// on a read-only or noexec mount, or that the ownership check refuses is
// skipped before anything is written, and the next one is used; when none
// can be, one line per candidate and status 2. The mounts need root and a
// private mount namespace, so those cases run under `unshare -m` and are
// skipped where that is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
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

TEST_F(TargetList, WhenNoneCanBeUsedEachSaysWhyAndNothingIsWritten) {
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
  RunResult result = run_in_namespace(launcher, setup, spot(), options({{"HOME", "/" + std::string(5000, 'h')}}));
  EXPECT_EQ(result.exit_code(), 2) << result.out << result.err;
  EXPECT_EQ(result.out.find("argv[0]="), std::string::npos) << "the application must not run";
  // The four places and the one directory made for the ownership case.
  EXPECT_TRUE(result.out.ends_with("left: 5\n")) << result.out;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = result.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(result.err.substr(at, end - at));
  std::vector<Unusable> cases = unusable_cases();
  ASSERT_EQ(lines.size(), cases.size()) << result.err;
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

}  // namespace
