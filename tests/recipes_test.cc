// The recipes in examples/, built as a user would build them, from the
// machine's own packages: each packed program runs from its unpacked tree,
// gets its arguments and gives back its exit status, and a second start
// writes nothing. A recipe whose runtime is not installed is skipped, saying
// which package ./dev installs for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(VORLAN_SOURCE_DIR) / "examples";

// What a start could have changed below a directory: every path with its
// kind, size, inode, mode and both times. The launcher's build mark is left
// out unless asked for: a start that may write records its time there.
using Snapshot = std::map<std::string, std::tuple<mode_t, off_t, ino_t, long, long, long, long>>;

Snapshot snapshot(const fs::path& top, bool with_mark = false) {
  Snapshot taken;
  if (!fs::exists(top)) return taken;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    if (!with_mark && it->path().filename() == ".vorlan-build") continue;
    struct stat status;
    if (lstat(it->path().c_str(), &status) != 0) continue;
    taken[it->path().string()] = {status.st_mode,         status.st_size,           status.st_ino,
                                  status.st_mtim.tv_sec,  status.st_mtim.tv_nsec,   status.st_ctim.tv_sec,
                                  status.st_ctim.tv_nsec};
  }
  return taken;
}

std::vector<std::string> differences(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, state] : after) {
    auto found = before.find(path);
    if (found == before.end()) changed.push_back("added " + path);
    else if (found->second != state) changed.push_back("changed " + path);
  }
  for (const auto& [path, state] : before) {
    if (!after.count(path)) changed.push_back("removed " + path);
  }
  return changed;
}

struct Recipe {
  const char* name;
  std::vector<fs::path> needs;  // files the machine must have
  const char* package;          // the Debian package that brings them
  std::vector<std::string> pack_options;
  const char* greeting;         // the first line the program prints
  const char* runs_from;        // what the program says of where it runs, below the target
};

// Named in test output by the recipe, not by its bytes.
void PrintTo(const Recipe& recipe, std::ostream* out) { *out << recipe.name; }

class Recipes : public ::testing::TestWithParam<Recipe> {
 protected:
  vt::RunOptions start_options() const {
    vt::RunOptions options = {};
    options.env = vt::home_env(home_);
    options.env["TMPDIR"] = tmp_.string();
    options.timeout_seconds = 120;
    return options;
  }

  vt::TempDir temp_;
  fs::path home_ = temp_ / "home";
  fs::path tmp_ = temp_ / "tmp";
};

TEST_P(Recipes, BuildsRunsAndStartsAgainWritingNothing) {
  const Recipe& recipe = GetParam();
  for (const fs::path& needed : recipe.needs) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing: ./dev installs " << recipe.package;
  }
  fs::create_directories(home_);
  fs::create_directories(tmp_);
  fs::path out = temp_ / recipe.name;

  std::vector<std::string> args = {out.string()};
  args.insert(args.end(), recipe.pack_options.begin(), recipe.pack_options.end());
  args.push_back("--quiet");
  vt::RunOptions build;
  build.env = {{"VORLAN_PACK", vt::pack_exe().string()}, {"TMPDIR", tmp_.string()}};
  build.timeout_seconds = 240;
  vt::RunResult built = vt::run(kExamples / recipe.name / "build.sh", args, build);
  ASSERT_EQ(built.exit_code(), 0) << built.out << built.err;
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the build left files in TMPDIR";

  vt::RunResult first = vt::run(out, {"two words", "", "--exit", "7"}, start_options());
  EXPECT_EQ(first.exit_code(), 7) << first.out << first.err;
  EXPECT_EQ(first.out.rfind(std::string(recipe.greeting) + "\n", 0), 0u) << first.out << first.err;
  EXPECT_NE(first.out.find("\narguments: [two words] [] [--exit] [7]\n"), std::string::npos) << first.out;
  const std::string target = (home_ / ".cache" / recipe.name).string() + "/";
  EXPECT_NE(first.out.find(recipe.runs_from + std::string(" ") + target), std::string::npos)
      << "not run from below " << target << ":\n" << first.out;

  const Snapshot before = snapshot(temp_.path());
  vt::RunResult second = vt::run(out, {"again"}, start_options());
  EXPECT_EQ(second.exit_code(), 0) << second.out << second.err;
  EXPECT_NE(second.out.find("\narguments: [again]\n"), std::string::npos) << second.out;
  EXPECT_EQ(differences(before, snapshot(temp_.path())), std::vector<std::string>{});
}

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64";

INSTANTIATE_TEST_SUITE_P(
    Examples, Recipes,
    ::testing::Values(
        Recipe{"python",
               {"/usr/bin/python3", "/usr/lib/python3/dist-packages/six.py"},
               "python3 and python3-six",
               {"--level", "3"},
               "Hello from Python, packed with its interpreter.",
               "from"},
        Recipe{"node",
               {"/usr/bin/node", "/usr/share/nodejs/ms/package.json"},
               "nodejs and node-ms",
               {"--level", "1"},
               "Hello from Node, packed with its modules.",
               "from"},
        Recipe{"java",
               {kJdk / "bin/jlink", kJdk / "bin/javac", kJdk / "jmods/java.base.jmod"},
               "openjdk-17-jdk-headless",
               {"--level", "3"},
               "Hello from Java, packed with a trimmed runtime.",
               "from"}),
    [](const ::testing::TestParamInfo<Recipe>& info) { return std::string(info.param.name); });

// The container recipe without a container engine: the image's root is a
// directory holding a static shell and the packed program, warmed as the
// Containerfile warms it (the launcher asked to unpack and run nothing),
// then run read-only, as
// `podman run --read-only` would, through a read-only bind mount in a mount
// namespace of its own.
class ContainerRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VORLAN_SANITIZED) GTEST_SKIP() << "the sanitizer build's launcher needs the C library, absent from the root";
    if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    if (!fs::is_regular_file(busybox_) || !vt::needed_libraries(busybox_).empty()) {
      GTEST_SKIP() << "no static busybox to give the root a shell: ./dev installs busybox-static";
    }
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is missing (util-linux)";
  }

  // Makes the image's root at root, holding the program packed by the
  // recipe's build.sh, and runs the warm-up when asked.
  void make_root(const fs::path& root, bool warm) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "usr/local/bin");
    fs::create_directories(root / "home/app");
    fs::create_directories(root / "tmp");
    fs::copy_file(busybox_, root / "bin/busybox");
    for (const char* applet : {"sh", "cat", "dirname", "printf", "echo", "pwd"}) {
      fs::create_symlink("busybox", root / "bin" / applet);
    }
    vt::RunOptions build;
    build.env = {{"VORLAN_PACK", vt::pack_exe().string()}, {"ENGINE", "none"}};
    vt::RunResult built =
        vt::run(kExamples / "container/build.sh", {(root / "usr/local/bin/app").string(), "--level", "3", "--quiet"},
                build);
    ASSERT_EQ(built.exit_code(), 0) << built.out << built.err;
    if (!warm) return;
    vt::RunOptions in_root;
    in_root.root = root;
    in_root.env = env_;
    in_root.env["VORLAN_ONEFILE_COMMAND"] = "unpack";
    vt::RunResult warmed = vt::run("/usr/local/bin/app", {}, in_root);
    if (warmed.exit_code() == vt::kCannotMakeRoot) GTEST_SKIP() << "cannot make a new root here";
    ASSERT_EQ(warmed.exit_code(), 0) << warmed.out << warmed.err;
    // The tree is in place, and the application never ran.
    EXPECT_EQ(warmed.out.rfind("unpacked into '/home/app/.cache/app/", 0), 0u) << warmed.out;
    EXPECT_EQ(warmed.out.find("running from"), std::string::npos) << warmed.out;
    EXPECT_EQ(warmed.err, "");
    ASSERT_TRUE(fs::is_directory(root / "home/app/.cache/app"));
  }

  // Runs the program in root, mounted read-only in a namespace of its own.
  vt::RunResult run_read_only(const fs::path& root, const std::vector<std::string>& args) {
    const std::string script =
        "root=$1; shift; mount --bind \"$root\" \"$root\" && mount -o remount,bind,ro \"$root\" &&"
        " mount -t proc proc \"$root/proc\" && exec chroot \"$root\" /usr/local/bin/app \"$@\"";
    std::vector<std::string> command = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                        root.string()};
    command.insert(command.end(), args.begin(), args.end());
    fs::create_directories(root / "proc");
    vt::RunOptions options;
    options.env = env_;
    options.env["PATH"] = "/bin:/usr/bin:/sbin:/usr/sbin";
    return vt::run("/usr/bin/unshare", command, options);
  }

  const fs::path busybox_ = "/bin/busybox";
  vt::EnvChanges env_ = {{"HOME", "/home/app"}, {"PATH", "/bin"}, {"TMPDIR", "/tmp"}, {"XDG_CACHE_HOME", std::nullopt}};
  vt::TempDir temp_;
};

TEST_F(ContainerRecipe, WarmedTreeRunsOnAReadOnlyRoot) {
  fs::path root = temp_ / "root";
  ASSERT_NO_FATAL_FAILURE(make_root(root, true));
  if (IsSkipped()) return;
  const Snapshot warmed = snapshot(root, true);

  vt::RunResult ran = run_read_only(root, {"two words", "--exit", "3"});
  EXPECT_EQ(ran.exit_code(), 3) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("running from /home/app/.cache/app/", 0), 0u) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("\narguments: [two words] [--exit] [3]\n"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err, "");
  vt::RunResult again = run_read_only(root, {});
  EXPECT_EQ(again.exit_code(), 0) << again.out << again.err;
  // Nothing, not even the build mark's time: the root is read-only.
  EXPECT_EQ(differences(warmed, snapshot(root, true)), std::vector<std::string>{});
}

// Without the warm-up there is nowhere to unpack on a read-only root: the
// start fails, having written nothing.
TEST_F(ContainerRecipe, UnwarmedReadOnlyRootCannotStart) {
  fs::path root = temp_ / "root";
  ASSERT_NO_FATAL_FAILURE(make_root(root, false));
  fs::create_directories(root / "proc");
  const Snapshot before = snapshot(root, true);
  vt::RunResult ran = run_read_only(root, {"--exit", "3"});
  EXPECT_EQ(ran.exit_code(), 2) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("read-only"), std::string::npos) << ran.err;
  EXPECT_EQ(differences(before, snapshot(root, true)), std::vector<std::string>{});
}

}  // namespace
