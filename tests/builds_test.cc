// One directory per application and build: the packer's defaults (the
// application's name, the target specs and version built from it, the count
// of old builds kept), and the launcher's removal of old builds beside its
// target, which never touches a build in use or anything not marked as one
// of the same application's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "builds/builds.h"
#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

// Packs app_dir with the packer's own defaults (no pinned target) into out.
RunResult pack_plain(const fs::path& app_dir, const fs::path& out, const std::vector<std::string>& extra = {},
                     const RunOptions& options = {}) {
  std::vector<std::string> args = {"pack", app_dir.string(), "--main", "app", "-o", out.string(), "--level", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return vt::run(vt::pack_exe(), args, options);
}

std::string listed(const fs::path& launcher) {
  RunResult result = vt::run(vt::pack_exe(), {"list", "--json", launcher.string()});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  return result.out.substr(0, result.out.find("\"entries\""));
}

// The value of a "key": "text" line of the listing.
std::string json_text(const std::string& listing, const std::string& key) {
  std::smatch match;
  std::regex pattern("\"" + key + "\": \"([^\"]*)\"");
  return std::regex_search(listing, match, pattern) ? match[1].str() : "";
}

class PackerDefaults : public testing::Test {
 protected:
  // An application directory called name, holding the probe and one file
  // of its own.
  fs::path application(const std::string& name) {
    fs::path dir = temp_ / "src" / name;
    vt::install_probe(dir);
    vt::write_file(dir / (name + "-only.txt"), name + "\n");
    vt::write_manifest(dir, {name + "-only.txt"});
    return dir;
  }

  RunOptions home_options() {
    RunOptions options;
    options.env = vt::home_env(temp_ / "home");
    options.env["PROBE_CHECK"] = "1";
    return options;
  }

  vt::TempDir temp_;
};

TEST_F(PackerDefaults, TwoApplicationsUnpackApartAndTheSameInputsGiveTheSameBytes) {
  fs::path alpha = application("alpha");
  fs::path beta = application("beta");
  for (const auto& [dir, out] : {std::pair{alpha, temp_ / "a"}, {alpha, temp_ / "a-again"}, {beta, temp_ / "b"}}) {
    RunResult packed = pack_plain(dir, out, {"--quiet"});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  }
  EXPECT_EQ(vt::read_file(temp_ / "a"), vt::read_file(temp_ / "a-again")) << "the same inputs, the same bytes";

  for (const char* name : {"a", "b"}) {
    RunResult result = vt::run(temp_ / name, {}, home_options());
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
  }
  std::string version_a = json_text(listed(temp_ / "a"), "version");
  std::string version_b = json_text(listed(temp_ / "b"), "version");
  EXPECT_TRUE(std::regex_match(version_a, std::regex("[0-9a-f]{12}"))) << version_a;
  fs::path tree_a = temp_ / "home/.cache/alpha" / version_a;
  fs::path tree_b = temp_ / "home/.cache/beta" / version_b;
  EXPECT_TRUE(fs::exists(tree_a / "alpha-only.txt"));
  EXPECT_FALSE(fs::exists(tree_a / "beta-only.txt"));
  EXPECT_TRUE(fs::exists(tree_b / "beta-only.txt"));
  EXPECT_FALSE(fs::exists(tree_b / "alpha-only.txt"));
  EXPECT_FALSE(fs::exists(temp_ / "home/.cache/quorvel"));

  // A changed input is another build: another version, another directory.
  vt::write_file(alpha / "alpha-only.txt", "alpha, rebuilt\n");
  vt::write_manifest(alpha, {"alpha-only.txt"});
  ASSERT_EQ(pack_plain(alpha, temp_ / "a2", {"--quiet"}).exit_code(), 0);
  std::string version_a2 = json_text(listed(temp_ / "a2"), "version");
  EXPECT_NE(version_a2, version_a);
  EXPECT_EQ(vt::run(temp_ / "a2", {}, home_options()).exit_code(), 0);
  EXPECT_EQ(vt::read_file(temp_ / "home/.cache/alpha" / version_a2 / "alpha-only.txt"), "alpha, rebuilt\n");
  EXPECT_EQ(vt::read_file(tree_a / "alpha-only.txt"), "alpha\n") << "the earlier build's files stay its own";
}

TEST_F(PackerDefaults, NameSpecsVersionAndKeptBuildsAsListed) {
  fs::path app = application("tool");
  fs::path attached = temp_ / "data.qvz";
  ASSERT_EQ(vt::run(vt::pack_exe(), {"payload", app.string(), "--main", "app", "-o", attached.string(), "--level",
                                     "3"})
                .exit_code(),
            0);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // OUT stands for the output
    std::string expected;           // the listing's head, after "name"
  };
  const std::string pack = "pack", link = "link";
  const Case cases[] = {
      {"pack, defaults",
       {pack, app.string(), "--main", "app", "-o", "OUT"},
       "\"name\": \"tool\",\n  \"target_spec\": \"{CACHE_DIR}/tool/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/tool/{VERSION}\", \"{TEMP}/tool-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"pack, a name",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--name", "Other Tool"},
       "\"name\": \"Other Tool\",\n  \"target_spec\": \"{CACHE_DIR}/Other Tool/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/Other Tool/{VERSION}\", \"{TEMP}/Other Tool-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"a spec given keeps every build",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--target-spec", "/x/{VERSION}", "--app-version", "2"},
       "\"name\": \"tool\",\n  \"target_spec\": \"/x/{VERSION}\",\n  \"target_specs\": [\"/x/{VERSION}\"],\n"
       "  \"keep_builds\": \"all\",\n  \"version\": \"2\",\n  \"reuse\": \"checksum\",\n  "},
      {"unless --keep-builds says otherwise",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--target-spec", "/x", "--keep-builds", "3"},
       "\"name\": \"tool\",\n  \"target_spec\": \"/x\",\n  \"target_specs\": [\"/x\"],\n"
       "  \"keep_builds\": 3,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"defaults, keeping all",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--keep-builds", "all", "--name", "t"},
       "\"name\": \"t\",\n  \"target_spec\": \"{CACHE_DIR}/t/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/t/{VERSION}\", \"{TEMP}/t-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": \"all\",\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"link names it after the output",
       {link, attached.string(), "-o", "OUT"},
       "\"name\": \"out.bin\",\n  \"target_spec\": \"{CACHE_DIR}/out.bin/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/out.bin/{VERSION}\", \"{TEMP}/out.bin-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"specs in the order given",
       {link, attached.string(), "-o", "OUT", "--target-spec", "/b", "--target-spec", "{TEMP}/a", "--reuse", "stat"},
       "\"name\": \"out.bin\",\n  \"target_spec\": \"/b\",\n  \"target_specs\": [\"/b\", \"{TEMP}/a\"],\n"
       "  \"keep_builds\": \"all\",\n  \"version\": \"V\",\n  \"reuse\": \"stat\",\n  "},
  };
  fs::path out = temp_ / "out.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("OUT"), out.string());
    args.push_back("--quiet");
    RunResult result = vt::run(vt::pack_exe(), args);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    std::string head = listed(out);
    std::string version = json_text(head, "version");
    // The service settings that follow are no concern here: their defaults.
    std::string expected = "{\n  " + c.expected + "\"stop_signal\": \"interrupt\",\n  \"stop_grace_seconds\": 5,\n  \"forward_signals\": [],\n  ";
    size_t v = expected.find("\"version\": \"V\"");
    if (v != std::string::npos) {
      EXPECT_TRUE(std::regex_match(version, std::regex("[0-9a-f]{12}"))) << version;
      expected.replace(v, 14, "\"version\": \"" + version + "\"");
    }
    EXPECT_EQ(head, expected);
  }
}

TEST_F(PackerDefaults, RefusesNamesThatAreNoSinglePathComponentAndBadCounts) {
  fs::path app = application("tool");
  struct Case {
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {{"--name", ""}, "application name '' (from --name) is empty"},
      {{"--name", "a/b"}, "contains '/'"},
      {{"--name", "."}, "is not a directory name"},
      {{"--name", ".."}, "is not a directory name"},
      {{"--name", "a{VERSION}"}, "contains a brace"},
      {{"--name", "line\nbreak"}, "contains a control character"},
      {{"--name", std::string(256, 'n')}, "is longer than 255 bytes"},
      {{"--keep-builds", "65"}, "--keep-builds needs 'all' or a whole number from 0 to 64, not '65'"},
      {{"--keep-builds", "-1"}, "not '-1'"},
      {{"--keep-builds", ""}, "not ''"},
      {{"--keep-builds", "some"}, "not 'some'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult result = pack_plain(app, temp_ / "out", c.extra);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(temp_ / "out"));
  }
  // A name taken from APP_DIR is checked the same way.
  fs::path odd = temp_ / "odd{dir}";
  vt::install_probe(odd);
  RunResult result = pack_plain(odd, temp_ / "out");
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_NE(result.err.find("application name 'odd{dir}' (from APP_DIR's name) contains a brace; give one with "
                            "--name"),
            std::string::npos)
      << result.err;
}

TEST_F(PackerDefaults, SaysWhatItMadeAndWhereItUnpacksUnlessQuiet) {
  fs::path app = application("tool");
  RunOptions options;
  options.env = vt::home_env(temp_ / "home");
  options.env["TMPDIR"] = "/var/tmp";
  RunResult result = pack_plain(app, temp_ / "out", {}, options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::string version = json_text(listed(temp_ / "out"), "version");
  std::string expected = "vorlan-pack: wrote '" + (temp_ / "out").string() + "': " +
                         std::to_string(fs::file_size(temp_ / "out")) + " bytes, 3 entries (3 files, 0 links), ratio ";
  EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
  std::string where = "; unpacks into " + (temp_ / "home/.cache/tool" / version).string() + ", else /var/tmp/tool-" +
                      std::to_string(getuid()) + "/" + version + "\n";
  EXPECT_TRUE(result.err.ends_with(where)) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);

  // What only the running launcher knows stays a placeholder.
  result = pack_plain(app, temp_ / "out", {"--target-spec", "{PROGRAM_DIR}/x-{VERSION}", "--app-version", "9"},
                      options);
  EXPECT_TRUE(result.err.ends_with("; unpacks into {PROGRAM_DIR}/x-{VERSION}\n")) << result.err;

  result = pack_plain(app, temp_ / "out", {"--quiet"}, options);
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.err, "");
}

// --- Old builds removed by the launchers themselves ---

class Pruning : public PackerDefaults {
 protected:
  // Build number n of the application "app": the probe and a file telling
  // the build, packed with the defaults and extra options.
  fs::path build(int n, const std::vector<std::string>& extra = {}) {
    fs::path dir = temp_ / "src/app";
    vt::install_probe(dir);
    vt::write_file(dir / "build.txt", std::to_string(n) + "\n");
    vt::write_manifest(dir, {"build.txt"});
    fs::path out = temp_ / ("build" + std::to_string(n));
    std::vector<std::string> args = extra;
    args.push_back("--quiet");
    RunResult packed = pack_plain(dir, out, args);
    EXPECT_EQ(packed.exit_code(), 0) << packed.err;
    return out;
  }
  fs::path cache() { return temp_ / "home/.cache/app"; }
  fs::path tree_of(const fs::path& launcher) { return cache() / json_text(listed(launcher), "version"); }

  std::vector<std::string> builds_left() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Pruning, BuildsStartedInTurnLeaveAsManyOlderOnesAsAsked) {
  // Builds 1 to 4 start in turn, and build 1 starts again (warm) after
  // build 2: it is then more recently used than build 2.
  struct Case {
    std::vector<std::string> extra;
    std::vector<int> left;
  } cases[] = {{{}, {3, 4}},
               {{"--keep-builds", "all"}, {1, 2, 3, 4}},
               {{"--keep-builds", "0"}, {4}},
               {{"--keep-builds", "2"}, {1, 3, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[1]);
    fs::remove_all(temp_ / "home");
    // Beside the builds: what is not an old build of this application.
    fs::path elsewhere = temp_ / "elsewhere";
    fs::remove_all(elsewhere);
    vt::write_file(elsewhere / BUILD_MARK_NAME, "app");
    vt::write_file(cache() / "unmarked/file", "x");
    vt::write_file(cache() / "other-app" / BUILD_MARK_NAME, "other");
    fs::create_directory_symlink(elsewhere, cache() / "a-link");
    std::vector<std::string> expected = {"a-link", "other-app", "unmarked"};
    if (getuid() == 0) {
      vt::write_file(cache() / "foreign" / BUILD_MARK_NAME, "app");
      ASSERT_EQ(chown((cache() / "foreign" / BUILD_MARK_NAME).c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown((cache() / "foreign").c_str(), 65534, 65534), 0);
      expected.push_back("foreign");
    }
    std::vector<fs::path> trees;
    for (int n = 1; n <= 4; ++n) {
      fs::path launcher = build(n, c.extra);
      RunResult result = vt::run(launcher, {}, home_options());
      EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
      trees.push_back(tree_of(launcher));
      // A warm start of an older build removes nothing (build 1 is gone
      // with --keep-builds 0: its start is then a first one again). The
      // pauses keep the uses apart for file systems with coarse time stamps.
      if (n == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool warm = fs::exists(trees[0]);
        EXPECT_EQ(vt::run(temp_ / "build1", {}, home_options()).exit_code(), 0);
        if (warm) {
          EXPECT_TRUE(fs::exists(trees[1]));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (size_t i = 0; i < trees.size(); ++i) {
      bool kept = std::find(c.left.begin(), c.left.end(), static_cast<int>(i) + 1) != c.left.end();
      EXPECT_EQ(fs::exists(trees[i]), kept) << trees[i];
      if (kept) expected.push_back(trees[i].filename());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(builds_left(), expected);
    EXPECT_EQ(vt::read_file(trees.back() / "build.txt"), "4\n");
    EXPECT_TRUE(fs::exists(elsewhere / BUILD_MARK_NAME));
  }
}

TEST_F(Pruning, ABuildWhoseLauncherRunsIsNeverRemoved) {
  fs::path first = build(1, {"--keep-builds", "0"});
  RunOptions waiting = home_options();
  waiting.env.erase("PROBE_CHECK");
  waiting.env["PROBE_SIGNALS"] = "1";
  waiting.env["PROBE_EXIT_AFTER_SIGNAL_MS"] = "0";
  vt::Spawned running(first, {}, waiting);
  ASSERT_TRUE(running.wait_for_output("ready", 20000));
  // The launcher holds the mark; the application it started does not.
  auto holds_mark = [](pid_t pid) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).filename() == BUILD_MARK_NAME) return true;
    }
    return false;
  };
  pid_t application = vt::child_of(running.pid());
  ASSERT_GT(application, 0);
  EXPECT_TRUE(holds_mark(running.pid()));
  EXPECT_FALSE(holds_mark(application));

  fs::path second = build(2, {"--keep-builds", "0"});
  fs::path third = build(3, {"--keep-builds", "0"});
  for (const fs::path& launcher : {second, third}) EXPECT_EQ(vt::run(launcher, {}, home_options()).exit_code(), 0);
  std::vector<std::string> expected = {tree_of(first).filename(), tree_of(third).filename()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(builds_left(), expected);
  EXPECT_EQ(vt::read_file(tree_of(first) / "build.txt"), "1\n");
  kill(running.pid(), SIGTERM);
  EXPECT_EQ(running.finish().exit_code(), 0);

  // Once it has ended, the next build's first start removes it.
  fs::path fourth = build(4, {"--keep-builds", "0"});
  EXPECT_EQ(vt::run(fourth, {}, home_options()).exit_code(), 0);
  EXPECT_EQ(builds_left(), std::vector<std::string>{tree_of(fourth).filename()});
}

// --- The lock, the mark and the removal, on directories made here ---

class OldBuilds : public testing::Test {
 protected:
  fs::path parent() { return temp_ / "cache/app"; }

  // A build directory with a few files, a subdirectory tree, and a mark
  // holding mark_text (none when nullopt), last used at age seconds ago.
  fs::path build(const std::string& name, std::optional<std::string> mark_text, int age) {
    fs::path dir = parent() / name;
    vt::write_file(dir / "run", "#!/bin/sh\n");
    vt::write_file(dir / "lib/deep/er/file.so", std::string(5000, 'x'));
    fs::create_symlink("../run", dir / "lib/run-link");
    if (mark_text) {
      vt::write_file(dir / BUILD_MARK_NAME, *mark_text);
      struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, (dir / BUILD_MARK_NAME).c_str(), times, 0), 0);
    }
    return dir;
  }

  // The target: a directory held the way a running launcher holds it.
  int start_target(const std::string& name, BuildLock* lock) {
    fs::create_directories(parent() / name);
    int fd = open((parent() / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(build_lock_take(lock, fd, "app"), BuildLockResult::kHeld);
    return fd;
  }

  std::vector<std::string> left() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  vt::TempDir temp_;
};

TEST_F(OldBuilds, TheMostRecentlyUsedStayAndNothingElseIsTouched) {
  struct Case {
    uint32_t keep;
    std::vector<std::string> left;
  } cases[] = {
      {KEEP_BUILDS_ALL, {"current", "newer", "newest", "older", "other-app", "outside-link", "unmarked"}},
      {2, {"current", "newer", "newest", "other-app", "outside-link", "unmarked"}},
      {1, {"current", "newest", "other-app", "outside-link", "unmarked"}},
      {0, {"current", "other-app", "outside-link", "unmarked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    fs::remove_all(temp_ / "cache");
    build("older", "app", 300);
    build("newest", "app", 10);
    build("newer", "app", 100);
    build("other-app", "app2", 1000);
    build("unmarked", std::nullopt, 1000);
    // A link to a marked build elsewhere is no build of this directory.
    fs::path elsewhere = build("../elsewhere", "app", 1000);
    fs::create_directory_symlink(elsewhere, parent() / "outside-link");
    BuildLock lock;
    int target_fd = start_target("current", &lock);
    prune_old_builds(target_fd, "app", c.keep);
    EXPECT_EQ(left(), c.left);
    EXPECT_TRUE(fs::exists(elsewhere / "lib/deep/er/file.so"));
    EXPECT_EQ(vt::read_file(parent() / "current" / BUILD_MARK_NAME), "app");
    build_lock_release(&lock);
    close(target_fd);
  }
}

TEST_F(OldBuilds, ABuildInUseAMarkThatIsNoFileAndAnotherUsersBuildStay) {
  build("in-use", "app", 500);
  build("mark-is-a-link", std::nullopt, 0);
  vt::write_file(temp_ / "real-mark", "app");
  fs::create_symlink(temp_ / "real-mark", parent() / "mark-is-a-link" / BUILD_MARK_NAME);
  build("mark-is-a-prefix", "ap", 500);
  build("mark-is-longer", "app\n", 500);
  bool as_root = getuid() == 0;
  if (as_root) {
    fs::path foreign = build("foreign", "app", 500);
    for (const auto& entry : fs::recursive_directory_iterator(foreign))
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  // A running launcher of the build in use holds its mark shared.
  int running = open((parent() / "in-use" / BUILD_MARK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_SH), 0);

  BuildLock lock;
  int target_fd = start_target("current", &lock);
  prune_old_builds(target_fd, "app", 0);
  std::vector<std::string> expected = {"current", "in-use", "mark-is-a-link", "mark-is-a-prefix", "mark-is-longer"};
  if (as_root) expected.insert(expected.begin() + 1, "foreign");
  EXPECT_EQ(left(), expected);
  EXPECT_TRUE(fs::exists(parent() / "in-use/lib/deep/er/file.so"));

  // Once its launcher has ended, it goes.
  close(running);
  prune_old_builds(target_fd, "app", 0);
  expected.erase(std::find(expected.begin(), expected.end(), "in-use"));
  EXPECT_EQ(left(), expected);
  build_lock_release(&lock);
  close(target_fd);
}

TEST_F(OldBuilds, LinksInsideABuildAreRemovedNotFollowedAndDeepTreesGoToo) {
  fs::path outside = temp_ / "precious";
  vt::write_file(outside / "keep.txt", "keep");
  fs::path old = build("old", "app", 100);
  fs::create_directory_symlink(outside, old / "lib/to-precious");
  fs::create_symlink(outside / "keep.txt", old / "keep-link");
  fs::path deep = old;
  for (int i = 0; i < 40; ++i) deep /= "d";
  vt::write_file(deep / "bottom", "b");
  BuildLock lock;
  int target_fd = start_target("current", &lock);
  prune_old_builds(target_fd, "app", 0);
  EXPECT_EQ(left(), std::vector<std::string>{"current"});
  EXPECT_EQ(vt::read_file(outside / "keep.txt"), "keep");
  build_lock_release(&lock);
  close(target_fd);
}

TEST_F(OldBuilds, TheLockMarksOnceAndTellsAStartWaitingOnARemovedBuild) {
  fs::create_directories(parent() / "v1");
  int fd = open((parent() / "v1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  BuildLock first;
  ASSERT_EQ(build_lock_take(&first, fd, "app"), BuildLockResult::kHeld);
  EXPECT_TRUE(first.fresh);
  EXPECT_GE(first.fd, 0);
  EXPECT_EQ(fcntl(first.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the application must not inherit it";
  BuildLock second;
  ASSERT_EQ(build_lock_take(&second, fd, "other"), BuildLockResult::kHeld);
  EXPECT_FALSE(second.fresh);
  EXPECT_EQ(vt::read_file(parent() / "v1" / BUILD_MARK_NAME), "app") << "the first mark stays";
  build_lock_release(&first);
  build_lock_release(&second);

  // A removal holds the mark exclusively; a start of that build waits, then
  // learns that its directory went.
  int removing = open((parent() / "v1" / BUILD_MARK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(removing, LOCK_EX), 0);
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unlink((parent() / "v1" / BUILD_MARK_NAME).c_str());
    close(removing);
  });
  BuildLock waiting;
  EXPECT_EQ(build_lock_take(&waiting, fd, "app"), BuildLockResult::kRemoved);
  EXPECT_EQ(waiting.fd, -1);
  remover.join();
  close(fd);
}

}  // namespace
