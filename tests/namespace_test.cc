// Another local user against a start inside a user namespace, where every
// user the namespace does not map shows the same overflow uid as root. The
// victim (uid 2000) runs a launcher whose spec goes through the temporary
// directory; the other user (uid 2001) prepares the way there first. The
// cases run as root, which hands the fixtures to both users and starts the
// victim with setpriv; they skip where unprivileged user namespaces are off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

constexpr uid_t kVictim = 2000;
constexpr uid_t kOther = 2001;
const fs::path kSetpriv = "/usr/bin/setpriv";
const fs::path kUnshare = "/usr/bin/unshare";

void give_to(const fs::path& path, uid_t owner) { ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path; }

void make_directory(const fs::path& path, mode_t mode, uid_t owner) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  give_to(path, owner);
}

// The victim's command line: as uid 2000, inside a namespace that maps only
// that uid (to itself, or to root with as_root), or outside any.
std::vector<std::string> as_victim(const fs::path& program, const std::string& namespace_kind) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(kVictim), "--regid=" + std::to_string(kVictim),
                                   "--clear-groups"};
  if (namespace_kind == "current") args.insert(args.end(), {kUnshare.string(), "--user", "--map-current-user"});
  if (namespace_kind == "root") args.insert(args.end(), {kUnshare.string(), "--user", "--map-root-user"});
  args.push_back(program.string());
  return args;
}

bool victim_namespaces_work() {
  static const bool work = [] {
    if (geteuid() != 0 || !fs::exists(kSetpriv) || !fs::exists(kUnshare)) return false;
    return vt::run(kSetpriv, as_victim("/bin/true", "current")).exit_code() == 0;
  }();
  return work;
}

class NamespaceTrust : public testing::Test {
 protected:
  void SetUp() override {
    if (!victim_namespaces_work()) GTEST_SKIP() << "needs root and unprivileged user namespaces";
    // The fixture's top is the victim's own, so the level below /tmp is
    // theirs; everything below it is laid out by the case.
    make_directory(root(), 0755, kVictim);
    make_directory(root() / "app/data", 0755, 0);
    vt::write_file(root() / "app/hello", "#!/bin/sh\necho \"the application ran in $(dirname \"$0\")\"\n",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    vt::write_file(root() / "app/data/settings.conf", "shipped settings\n");
    vt::pack_launcher(root() / "app", "hello", launcher(),
                      {"--target-spec", "{TEMP}/app-{UID}/{VERSION}", "--app-version", "1.0"});
    ASSERT_EQ(chmod(launcher().c_str(), 0755), 0);
    make_directory(bob() / "data", 0755, kVictim);
    give_to(bob(), kVictim);
    vt::write_file(settings(), "bob's own settings\n");
    give_to(settings(), kVictim);
    // The other user's own tree: what they would like the victim to run.
    make_directory(theirs(), 0755, kOther);
    vt::write_file(theirs() / "hello", "#!/bin/sh\necho pwned > '" + marker().string() + "'\n",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
    give_to(theirs() / "hello", kOther);
  }

  const fs::path& root() const { return temp_.path(); }
  fs::path launcher() const { return root() / "launcher"; }
  fs::path bob() const { return root() / "home-bob"; }
  fs::path settings() const { return bob() / "data/settings.conf"; }
  fs::path theirs() const { return root() / "theirs-tree"; }
  // Where the other user's program leaves its trace when it runs.
  fs::path marker() const { return root() / "sticky/ran-the-other-users-program"; }

  RunResult start(const fs::path& temp, const std::string& namespace_kind) {
    RunOptions options;
    options.env = vt::home_env(bob());
    options.env["TMPDIR"] = temp.string();
    return vt::run(kSetpriv, as_victim(launcher(), namespace_kind), options);
  }

  void expect_untouched() {
    EXPECT_EQ(vt::read_file(settings()), "bob's own settings\n");
    EXPECT_FALSE(fs::exists(marker())) << "the other user's program ran as the victim";
    EXPECT_FALSE(fs::exists(bob() / "hello"));
  }

  vt::TempDir temp_;
};

// The other user makes the victim's directory first, below a shared sticky
// directory or in a directory of their own, and leaves a link to the
// victim's home where the build goes.
TEST_F(NamespaceTrust, AnotherUsersLinkOrDirectoryIsRefusedInsideAndOutside) {
  struct Case {
    const char* what;
    mode_t temp_mode;      // the directory {TEMP} names
    uid_t temp_owner;
    // The component named (relative to {TEMP}) and why, outside the
    // namespace, where every owner shows as itself, and inside.
    const char* refused_outside;
    const char* refused_inside;
    const char* reason_inside;
  };
  const Case cases[] = {
      {"their directory right below a sticky one", 01777, 0, "app-2000", "app-2000", "is owned by another user"},
      {"their link in a directory of theirs", 0755, kOther, "", "app-2000/1.0",
       "is a symbolic link owned by another user"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path temp = root() / ("temp" + std::to_string(index++));
    make_directory(temp, c.temp_mode, c.temp_owner);
    make_directory(temp / "app-2000", 0755, kOther);
    fs::create_symlink(bob(), temp / "app-2000/1.0");
    give_to(temp / "app-2000/1.0", kOther);
    for (const char* namespace_kind : {"none", "current"}) {
      SCOPED_TRACE(namespace_kind);
      RunResult result = start(temp, namespace_kind);
      EXPECT_EQ(result.exit_code(), 2) << result.out << result.err;
      EXPECT_EQ(result.out, "");
      bool outside = std::string(namespace_kind) == "none";
      const char* refused = outside ? c.refused_outside : c.refused_inside;
      fs::path component = refused[0] != '\0' ? temp / refused : temp;
      std::string reason = outside ? "is owned by another user" : c.reason_inside;
      EXPECT_EQ(result.err, "Error, refusing to unpack into '" + (temp / "app-2000/1.0").string() + "': '" +
                                component.string() + "' " + reason + ".\n");
      expect_untouched();
    }
  }
}

// The other user's directory is sticky, and a loop swaps the victim's
// place in it between a link to the victim's home, which the old walk let
// pass, and their own tree, which the program's path then reached.
TEST_F(NamespaceTrust, SwappingTheTargetUnderTheStartNeverRunsTheirProgram) {
  fs::path temp = root() / "sticky";
  make_directory(temp, 01777, 0);
  fs::path place = temp / "app-2000";
  make_directory(place, 01777, kOther);
  fs::create_symlink(bob(), place / "1.0");
  give_to(place / "1.0", kOther);
  fs::rename(theirs(), place / "swap");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, (place / "1.0").c_str(), AT_FDCWD, (place / "swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    RunResult result = start(temp, "current");
    if (result.exit_code() == 2 && result.out.empty()) ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(refused, 40);
  expect_untouched();
}

// What the rule must not take away: a rootless container (the user mapped
// to root) starts in directories of its own below the shared sticky one,
// with root's directories above them showing the overflow uid.
TEST_F(NamespaceTrust, RootlessStartBelowOwnDirectoriesStillWorks) {
  fs::path temp = root() / "sticky";
  make_directory(temp, 01777, 0);
  for (int start_number = 0; start_number < 2; ++start_number) {
    RunResult result = start(temp, "root");
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_EQ(result.out, "the application ran in " + (temp / "app-0/1.0").string() + "\n");
    EXPECT_EQ(result.err, "");
  }
  struct stat status;
  ASSERT_EQ(stat((temp / "app-0/1.0/data/settings.conf").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kVictim);
  expect_untouched();
}

}  // namespace
