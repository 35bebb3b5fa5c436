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
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "builds/builds.h"
#include "format/format.h"
#include "pack/naming.h"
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
  // An application directory (called name, or at folder below src),
  // holding the probe and one file of its own.
  fs::path application(const std::string& name, const std::string& folder = "") {
    fs::path dir = temp_ / "src" / (folder.empty() ? name : folder);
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

// Folders are called app, dist or build: two applications packed from
// folders of the same name are told apart by what their users run, the
// output's name, and neither removes the other's build as an old one of its
// own, even where every unused build may go.
TEST_F(PackerDefaults, TwoApplicationsUnpackApartAndTheSameInputsGiveTheSameBytes) {
  fs::path alpha = application("alpha", "one/app");
  fs::path beta = application("beta", "two/app");
  fs::create_directories(temp_ / "again");
  for (const auto& [dir, out] : {std::pair{alpha, temp_ / "alpha.run"}, {alpha, temp_ / "again/alpha.run"},
                                 {beta, temp_ / "beta"}}) {
    RunResult packed = pack_plain(dir, out, {"--quiet", "--keep-builds", "0"});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  }
  EXPECT_EQ(vt::read_file(temp_ / "alpha.run"), vt::read_file(temp_ / "again/alpha.run"))
      << "the same inputs, the same bytes";

  std::string version_a = json_text(listed(temp_ / "alpha.run"), "version");
  std::string version_b = json_text(listed(temp_ / "beta"), "version");
  EXPECT_TRUE(std::regex_match(version_a, std::regex("[0-9a-f]{12}"))) << version_a;
  fs::path tree_a = temp_ / "home/.cache/alpha" / version_a;
  fs::path tree_b = temp_ / "home/.cache/beta" / version_b;
  EXPECT_EQ(vt::run(temp_ / "alpha.run", {}, home_options()).exit_code(), 0);
  // Started long ago: nothing but its name keeps it from being removed.
  struct timeval long_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimes((tree_a / BUILD_MARK_NAME).c_str(), long_ago), 0);
  EXPECT_EQ(vt::run(temp_ / "beta", {}, home_options()).exit_code(), 0);
  EXPECT_TRUE(fs::exists(tree_a / "alpha-only.txt"));
  EXPECT_FALSE(fs::exists(tree_a / "beta-only.txt"));
  EXPECT_TRUE(fs::exists(tree_b / "beta-only.txt"));
  EXPECT_FALSE(fs::exists(tree_b / "alpha-only.txt"));
  EXPECT_FALSE(fs::exists(temp_ / "home/.cache/app"));
  EXPECT_FALSE(fs::exists(temp_ / "home/.cache/quorvel"));

  // A changed input is another build: another version, another directory.
  vt::write_file(alpha / "alpha-only.txt", "alpha, rebuilt\n");
  vt::write_manifest(alpha, {"alpha-only.txt"});
  ASSERT_EQ(pack_plain(alpha, temp_ / "alpha2.bin", {"--quiet", "--name", "alpha", "--keep-builds", "0"}).exit_code(),
            0);
  std::string version_a2 = json_text(listed(temp_ / "alpha2.bin"), "version");
  EXPECT_NE(version_a2, version_a);
  EXPECT_EQ(vt::run(temp_ / "alpha2.bin", {}, home_options()).exit_code(), 0);
  EXPECT_EQ(vt::read_file(temp_ / "home/.cache/alpha" / version_a2 / "alpha-only.txt"), "alpha, rebuilt\n");
  EXPECT_FALSE(fs::exists(tree_a)) << "an old build of the same application, unused, goes";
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
      {"pack names it after the output, without its extension",
       {pack, app.string(), "--main", "app", "-o", "OUT"},
       "\"name\": \"out\",\n  \"target_spec\": \"{CACHE_DIR}/out/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/out/{VERSION}\", \"{TEMP}/out-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"pack, a name",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--name", "Other Tool"},
       "\"name\": \"Other Tool\",\n  \"target_spec\": \"{CACHE_DIR}/Other Tool/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/Other Tool/{VERSION}\", \"{TEMP}/Other Tool-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"a spec given keeps every build",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--target-spec", "/x/{VERSION}", "--app-version", "2"},
       "\"name\": \"out\",\n  \"target_spec\": \"/x/{VERSION}\",\n  \"target_specs\": [\"/x/{VERSION}\"],\n"
       "  \"keep_builds\": \"all\",\n  \"version\": \"2\",\n  \"reuse\": \"checksum\",\n  "},
      {"unless --keep-builds says otherwise",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--target-spec", "/x", "--keep-builds", "3"},
       "\"name\": \"out\",\n  \"target_spec\": \"/x\",\n  \"target_specs\": [\"/x\"],\n"
       "  \"keep_builds\": 3,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"defaults, keeping all",
       {pack, app.string(), "--main", "app", "-o", "OUT", "--keep-builds", "all", "--name", "t"},
       "\"name\": \"t\",\n  \"target_spec\": \"{CACHE_DIR}/t/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/t/{VERSION}\", \"{TEMP}/t-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": \"all\",\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"link names it after the output as well",
       {link, attached.string(), "-o", "OUT"},
       "\"name\": \"out\",\n  \"target_spec\": \"{CACHE_DIR}/out/{VERSION}\",\n"
       "  \"target_specs\": [\"{CACHE_DIR}/out/{VERSION}\", \"{TEMP}/out-{UID}/{VERSION}\"],\n"
       "  \"keep_builds\": 1,\n  \"version\": \"V\",\n  \"reuse\": \"checksum\",\n  "},
      {"specs in the order given",
       {link, attached.string(), "-o", "OUT", "--target-spec", "/b", "--target-spec", "{TEMP}/a", "--reuse", "stat"},
       "\"name\": \"out\",\n  \"target_spec\": \"/b\",\n  \"target_specs\": [\"/b\", \"{TEMP}/a\"],\n"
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
    std::string expected = "{\n  " + c.expected +
                           "\"stop_signal\": \"interrupt\",\n  \"stop_grace_seconds\": 5,\n  \"forward_signals\": [],\n"
                           "  \"progress\": \"terminal\",\n  \"architecture\": \"x86-64\",\n  \"argv0\": \"launcher\",\n  \"arguments\": [],\n"
                           "  \"environment\": [],\n  ";
    size_t v = expected.find("\"version\": \"V\"");
    if (v != std::string::npos) {
      EXPECT_TRUE(std::regex_match(version, std::regex("[0-9a-f]{12}"))) << version;
      expected.replace(v, 14, "\"version\": \"" + version + "\"");
    }
    EXPECT_EQ(head, expected);
  }
}

// The name an output gives: every release of a tool is the same
// application, whatever version and platform its file name carries.
TEST(DefaultName, DropsTheExtensionAndATrailingVersion) {
  const struct {
    const char* output;
    const char* name;
  } cases[] = {
      {"tool.run", "tool"},
      {"dir/Tool.RUN", "Tool"},
      {"tool-1.4.2.run", "tool"},
      {"tool-v1.5.0-linux-x86_64.run", "tool"},
      {"tool_1.2", "tool"},
      {"tool-V2.0.bin", "tool"},
      {"tool-1.2rc1.run", "tool"},
      {"tool-2024.05.01", "tool"},
      {"my-tool-1.2-3.4.run", "my-tool"},
      {"node-x86_64-20.11.0", "node-x86_64"},
      {"tool--1.2", "tool"},
      // No version: digits without a dot, a dot as the separator, no
      // separator, or nothing but the version.
      {"tool-2.run", "tool-2"},
      {"tool-v2", "tool-v2"},
      {"tool-version.run", "tool-version"},
      {"tool-1.", "tool-1."},
      {"tool.1.2", "tool.1.2"},
      {"python3.11.run", "python3.11"},
      {"python3.11.4", "python3.11.4"},
      {"1.4.2.run", "1.4.2"},
      {"v1.4.2", "v1.4.2"},
      {"-1.4.2", "-1.4.2"},
      {".run", ".run"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_output(c.output), c.name) << c.output;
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
  // A name taken from the output is checked the same way.
  RunResult result = pack_plain(app, temp_ / "odd{out}.run");
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_NE(result.err.find("application name 'odd{out}' (from the output's name) contains a brace; give one with "
                            "--name"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(temp_ / "odd{out}.run"));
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
  // The name it chose, since none was given.
  std::string where = "; named 'out'; unpacks into " + (temp_ / "home/.cache/out" / version).string() +
                      ", else /var/tmp/out-" + std::to_string(getuid()) + "/" + version + "\n";
  EXPECT_TRUE(result.err.ends_with(where)) << result.err;
  result = pack_plain(app, temp_ / "out", {"--name", "tool"}, options);
  EXPECT_NE(result.err.find("; unpacks into " + (temp_ / "home/.cache/tool").string()), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("named"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);

  // What only the running launcher knows stays a placeholder.
  result = pack_plain(app, temp_ / "out", {"--target-spec", "{PROGRAM_DIR}/x-{VERSION}", "--app-version", "9"},
                      options);
  EXPECT_TRUE(result.err.ends_with("; unpacks into {PROGRAM_DIR}/x-{VERSION}\n")) << result.err;

  result = pack_plain(app, temp_ / "out", {"--quiet"}, options);
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.err, "");
}

// Where HOME is unset and the user database has no entry for the user,
// list says the default specs cannot be expanded and why, not that they
// differ at every start.
TEST_F(PackerDefaults, ListSaysWhyASpecCannotBeExpanded) {
  fs::path app = application("tool");
  ASSERT_EQ(pack_plain(app, temp_ / "tool.run", {"--quiet"}).exit_code(), 0);
  const fs::path unshare = "/usr/bin/unshare";
  std::vector<std::string> as_unknown_user = {"-U", "--map-user=54321", "--map-group=54321"};
  std::vector<std::string> trial = as_unknown_user;
  trial.push_back("true");
  if (!fs::exists(unshare) || vt::run(unshare, trial).exit_code() != 0) GTEST_SKIP() << "no user namespace here";
  if (vt::run("/usr/bin/getent", {"passwd", "54321"}).exit_code() == 0) GTEST_SKIP() << "uid 54321 has an entry";
  std::vector<std::string> args = as_unknown_user;
  args.insert(args.end(), {vt::pack_exe().string(), "list", (temp_ / "tool.run").string()});
  RunOptions options;
  options.env = {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"TMPDIR", "/var/tmp"}};
  RunResult listed_text = vt::run(unshare, args, options);
  ASSERT_EQ(listed_text.exit_code(), 0) << listed_text.err;
  EXPECT_NE(listed_text.out.find("\n  {CACHE_DIR}/tool/{VERSION}: cannot be expanded here: {CACHE_DIR} has no value: "
                                 "HOME is not set and the user database has no entry for uid 54321\n"),
            std::string::npos)
      << listed_text.out;
  EXPECT_NE(listed_text.out.find("\n  /var/tmp/tool-54321/"), std::string::npos) << listed_text.out;
  // A spec that differs at every start still says so.
  ASSERT_EQ(pack_plain(app, temp_ / "pid.run", {"--quiet", "--target-spec", "/tmp/{PID}"}).exit_code(), 0);
  RunResult per_start = vt::run(vt::pack_exe(), {"list", (temp_ / "pid.run").string()});
  EXPECT_NE(per_start.out.find("\n  /tmp/{PID}: differs at every start\n"), std::string::npos) << per_start.out;
}

// A pack, payload or link whose output cannot be written fails before any
// other work: not after collecting (which would have warned of the empty
// directory, or refused the pipe) and compressing the tree.
TEST_F(PackerDefaults, AnOutputThatCannotBeWrittenIsSaidFirst) {
  fs::path app = application("tool");
  fs::create_directories(app / "empty");
  ASSERT_EQ(mkfifo((app / "pipe").c_str(), 0600), 0);
  fs::path out = temp_ / "missing/tool.run";
  const std::string expected = "vorlan-pack: error: cannot create '" + out.string() + "': " + strerror(ENOENT) + "\n";
  const std::vector<std::vector<std::string>> commands = {
      {"pack", app.string(), "--main", "app", "-o", out.string()},
      {"payload", app.string(), "--main", "app", "-o", out.string()},
      {"link", (temp_ / "no-such-data").string(), "-o", out.string()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult result = vt::run(vt::pack_exe(), args);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, expected);
  }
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
    args.insert(args.end(), {"--quiet", "--name", "app"});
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

  // Every build's last start moved back past the age below which no build
  // is removed, their order kept: as if they had been started long ago.
  void backdate_starts() {
    for (const auto& entry : fs::directory_iterator(cache())) {
      fs::path mark = entry.path() / BUILD_MARK_NAME;
      struct stat status;
      if (lstat(mark.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      struct timespec times[2] = {status.st_atim, status.st_mtim};
      times[1].tv_sec -= BUILD_MIN_AGE_SECONDS + 60;
      EXPECT_EQ(utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
    }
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
      backdate_starts();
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

// The application holds the build's lock as well, by a read-only
// descriptor that the variable names; the launcher's own stays its own.
TEST_F(Pruning, TheApplicationHoldsTheBuildsLock) {
  fs::path launcher = build(1);
  RunOptions options = home_options();
  options.env.erase("PROBE_CHECK");
  options.env["PROBE_FDS"] = "1";
  RunResult result = vt::run(launcher, {}, options);
  ASSERT_EQ(result.exit_code(), 0) << result.out << result.err;
  std::smatch named;
  ASSERT_TRUE(std::regex_search(result.out, named, std::regex("VORLAN_ONEFILE_BUILD_LOCK=([0-9]+)\n"))) << result.out;
  // Of what the launcher opened, nothing else: whatever else it was given
  // itself, it passes on as it is.
  std::string launchers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(temp_.path().string()) != std::string::npos) launchers += line + "\n";
  }
  EXPECT_EQ(launchers,
            "fd " + named[1].str() + " " + (tree_of(launcher) / BUILD_MARK_NAME).string() + " read-only locked\n");
}

// A build counts as in use while anything started from it runs: its
// launcher, its application after the launcher was killed, a worker the
// application left behind (which holds the lock it inherited), and one that
// let go of the lock but still works in the build's directory. Each time the
// next build's first start leaves it, and the first one after the last of
// them has ended removes it.
TEST_F(Pruning, ABuildInUseIsNeverRemoved) {
  // The worker waits for a file to appear and checks meanwhile that the
  // build's data are still there.
  fs::path worker_app = temp_ / "src/worker-app";
  vt::write_file(worker_app / "lib/data.txt", "data\n");
  vt::write_file(worker_app / "app",
                 "#!/bin/sh\n"
                 "dir=$(dirname \"$0\")\n"
                 "if [ \"$WORKER\" = closes-the-lock ]; then\n"
                 "  eval \"exec ${VORLAN_ONEFILE_BUILD_LOCK}<&-\"\n"
                 "  cd \"$dir\"\n"
                 "else\n"
                 "  cd /\n"
                 "fi\n"
                 "nohup sh -c 'while [ ! -e \"$2\" ]; do [ -e \"$1/lib/data.txt\" ] || echo GONE > \"$2.gone\"; "
                 "sleep 0.05; done' worker \"$dir\" \"$STOP\" > /dev/null 2>&1 &\n"
                 "echo $! > \"$STOP.pid\"\n",
                 fs::perms::owner_all);
  struct Case {
    const char* what;
    bool worker;
    const char* worker_kind;
  } cases[] = {
      {"its launcher runs", false, ""},
      {"its launcher was killed, its application runs on", false, ""},
      {"a worker holding the lock", true, "holds-the-lock"},
      {"a worker that closed the lock, in the build's directory", true, "closes-the-lock"},
  };
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp_ / "home");
    fs::path stop = temp_ / "stop";
    fs::remove(stop);
    fs::path first = c.worker ? temp_ / "worker" : build(next++, {"--keep-builds", "0"});
    if (c.worker) {
      vt::write_file(worker_app / "build.txt", std::to_string(next++));
      ASSERT_EQ(pack_plain(worker_app, first, {"--quiet", "--name", "app", "--keep-builds", "0"}).exit_code(), 0);
    }
    RunOptions options = home_options();
    options.env.erase("PROBE_CHECK");
    options.env["PROBE_SIGNALS"] = "1";
    options.env["PROBE_EXIT_AFTER_SIGNAL_MS"] = "0";
    options.env["STOP"] = stop.string();
    options.env["WORKER"] = c.worker_kind;
    std::optional<vt::Spawned> running;
    pid_t application = -1;
    bool killed = std::string(c.what).find("killed") != std::string::npos;
    if (c.worker) {
      EXPECT_EQ(vt::run(first, {}, options).exit_code(), 0);
    } else {
      running.emplace(first, std::vector<std::string>{}, options);
      ASSERT_TRUE(running->wait_for_output("ready", 20000));
      application = vt::child_of(running->pid());
      ASSERT_GT(application, 0);
      // Killed, it stays a zombie until finish() below: its pid is not
      // reused meanwhile.
      if (killed) kill(running->pid(), SIGKILL);
    }
    backdate_starts();

    fs::path second = build(next++, {"--keep-builds", "0"});
    EXPECT_EQ(vt::run(second, {}, home_options()).exit_code(), 0);
    EXPECT_TRUE(fs::exists(tree_of(first) / "app")) << "removed while in use";
    EXPECT_EQ(builds_left().size(), 2u);

    // It ends.
    if (c.worker) {
      vt::write_file(stop, "");
      pid_t worker = std::stoi(vt::read_file(fs::path(stop.string() + ".pid")));
      for (int i = 0; i < 500 && vt::process_state(worker) != 0 && vt::process_state(worker) != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(fs::exists(stop.string() + ".gone")) << "the worker lost its files";
    } else if (killed) {
      kill(application, SIGTERM);
      EXPECT_TRUE(running->finish().signaled());
    } else {
      kill(running->pid(), SIGTERM);
      EXPECT_EQ(running->finish().exit_code(), 0);
    }
    backdate_starts();
    fs::path third = build(next++, {"--keep-builds", "0"});
    EXPECT_EQ(vt::run(third, {}, home_options()).exit_code(), 0);
    EXPECT_EQ(builds_left(), std::vector<std::string>{tree_of(third).filename()});
  }
}

// A build started a moment ago may have processes that no look finds
// (another pid namespace sharing the directory): it stays until it is old
// enough.
TEST_F(Pruning, ABuildStartedLatelyStays) {
  fs::path first = build(1, {"--keep-builds", "0"});
  ASSERT_EQ(vt::run(first, {}, home_options()).exit_code(), 0);
  fs::path second = build(2, {"--keep-builds", "0"});
  ASSERT_EQ(vt::run(second, {}, home_options()).exit_code(), 0);
  EXPECT_TRUE(fs::exists(tree_of(first) / "app"));
  backdate_starts();
  fs::path third = build(3, {"--keep-builds", "0"});
  ASSERT_EQ(vt::run(third, {}, home_options()).exit_code(), 0);
  EXPECT_EQ(builds_left(), std::vector<std::string>{tree_of(third).filename()});
}

// Whether pid has a descriptor open on a path that starts with prefix.
bool opens_below(pid_t pid, const std::string& prefix) {
  std::vector<std::string> targets = vt::open_files(pid);
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string& target) { return target.compare(0, prefix.size(), prefix) == 0; });
}

// A first start stopped (Ctrl-Z, a cgroup freezer) while it removes the
// oldest build holds that build alone: the previous build it keeps starts
// and runs meanwhile, and the removal goes on once the start is let go.
TEST_F(Pruning, AStartOfAKeptBuildRunsWhileThePruneIsStopped) {
  // Many files in many directories: a removal that lasts long enough to be
  // stopped in.
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 50; ++f) {
      vt::write_file(temp_ / "src/app" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(f));
    }
  }
  fs::path first = build(1), second = build(2), third = build(3);
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    fs::remove_all(temp_ / "home");
    ASSERT_EQ(vt::run(first, {}, home_options()).exit_code(), 0);
    ASSERT_EQ(vt::run(second, {}, home_options()).exit_code(), 0);
    backdate_starts();
    fs::path oldest = tree_of(first);
    vt::Spawned pruner(third, {}, vt::signal_probe_options(temp_ / "home", {{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}}));
    // In a directory of the oldest build, emptying it.
    bool stopped = vt::watch_for(
                       pruner.pid(), [&] { return opens_below(pruner.pid(), oldest.string() + "/d"); },
                       [&] { return fs::exists(oldest); }) == vt::Watch::kStopped;
    if (!stopped) {
      kill(pruner.pid(), SIGCONT);
      kill(pruner.pid(), SIGTERM);
      pruner.finish(30);
      ASSERT_LT(attempt, kAttempts) << "the removal was never caught under way";
      continue;
    }
    // A timeout only as the failure: a start that waited for the prune
    // would wait as long as it stays stopped.
    RunOptions kept = home_options();
    kept.timeout_seconds = 30;
    RunResult started = vt::run(second, {}, kept);
    EXPECT_EQ(started.exit_code(), 0) << started.err;
    EXPECT_NE(started.out.find("check: ok"), std::string::npos) << started.out;
    EXPECT_EQ(vt::process_state(pruner.pid()), 'T') << "the prune went on meanwhile";
    EXPECT_TRUE(fs::exists(oldest / BUILD_MARK_NAME)) << "the removal went on meanwhile";

    kill(pruner.pid(), SIGCONT);
    ASSERT_TRUE(pruner.wait_for_output("ready", 20000));
    kill(pruner.pid(), SIGTERM);
    pruner.finish(30);
    EXPECT_FALSE(fs::exists(oldest)) << "the stopped removal did not finish";
    EXPECT_EQ(vt::read_file(tree_of(second) / "build.txt"), "2\n");
    std::vector<std::string> left = {tree_of(second).filename(), tree_of(third).filename()};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(builds_left(), left);
    break;
  }
}

// --- The lock, the mark and the removal, on directories made here ---

class OldBuilds : public testing::Test {
 protected:
  fs::path parent() { return temp_ / "cache/app"; }

  // A build directory with a few files, a subdirectory tree, and a mark
  // holding mark_text (none when nullopt), last used age seconds before
  // the time below which no build is removed.
  fs::path build(const std::string& name, std::optional<std::string> mark_text, int age) {
    fs::path dir = parent() / name;
    vt::write_file(dir / "run", "#!/bin/sh\n");
    vt::write_file(dir / "lib/deep/er/file.so", std::string(5000, 'x'));
    fs::create_symlink("../run", dir / "lib/run-link");
    if (mark_text) {
      vt::write_file(dir / BUILD_MARK_NAME, *mark_text);
      time_t used = time(nullptr) - BUILD_MIN_AGE_SECONDS - age;
      struct timespec times[2] = {{used, 0}, {used, 0}};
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

// The builds kept are chosen by their last starts alone, without a look at
// their locks (which a prune never takes but to remove one): a running
// build among the most recent is one of those kept, and the rest go.
TEST_F(OldBuilds, TheKeptAreTheMostRecentlyStartedInUseOrNot) {
  build("older", "app", 300);
  build("newer", "app", 100);
  build("newest", "app", 10);
  int running = open((parent() / "newest" / BUILD_MARK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_SH), 0);
  BuildLock lock;
  int target_fd = start_target("current", &lock);
  prune_old_builds(target_fd, "app", 1);
  EXPECT_EQ(left(), (std::vector<std::string>{"current", "newest"}));
  close(running);
  build_lock_release(&lock);
  close(target_fd);
}

// A process seen working in an old build keeps it, whoever started it and
// whether or not it holds the lock: its working directory there, a file of
// it open, its program from there.
TEST_F(OldBuilds, ABuildAProcessWorksInStays) {
  struct Case {
    const char* what;
    std::function<vt::Spawned(const fs::path& build)> start;
  } cases[] = {
      {"working directory",
       [](const fs::path& build) {
         RunOptions options;
         options.cwd = build / "lib";
         return vt::Spawned("/bin/sleep", {"30"}, options);
       }},
      {"an open file",
       [](const fs::path& build) {
         return vt::Spawned("/bin/sh", {"-c", "exec 3< '" + (build / "lib/deep/er/file.so").string() + "'; cd /; exec sleep 30"});
       }},
      {"its program",
       [](const fs::path& build) {
         fs::copy_file("/bin/sleep", build / "lib/sleep");
         fs::permissions(build / "lib/sleep", fs::perms::owner_all);
         RunOptions options;
         options.cwd = "/";
         return vt::Spawned(build / "lib/sleep", {"30"}, options);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp_ / "cache");
    fs::path old = build("old", "app", 100);
    vt::Spawned process = c.start(old);
    for (int i = 0; i < 200 && vt::process_state(process.pid()) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Started by its shell: wait until it has become what it is to be.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    BuildLock lock;
    int target_fd = start_target("current", &lock);
    prune_old_builds(target_fd, "app", 0);
    EXPECT_EQ(left(), (std::vector<std::string>{"current", "old"}));
    kill(process.pid(), SIGKILL);
    process.finish();
    prune_old_builds(target_fd, "app", 0);
    EXPECT_EQ(left(), std::vector<std::string>{"current"});
    build_lock_release(&lock);
    close(target_fd);
  }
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
  struct stat mark;
  ASSERT_EQ(stat((parent() / "v1" / BUILD_MARK_NAME).c_str(), &mark), 0);
  EXPECT_LT(mark.st_mtim.tv_sec, BUILD_STARTED_SINCE) << "made as never started";
  // Until an application has run from it, every start is its first.
  BuildLock second;
  ASSERT_EQ(build_lock_take(&second, fd, "other"), BuildLockResult::kHeld);
  EXPECT_TRUE(second.fresh);
  build_lock_release(&second);
  build_lock_note_start(&first);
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

namespace {

// What a user sees of the builds and how they go: list names, for each
// target, this launcher's tree and the application's other builds beside
// it; clean removes this launcher's build (with --all, every one of the
// application's) unless something runs from it, whenever it was started.
TEST_F(Pruning, ListShowsTheBuildsAndCleanRemovesTheUnusedOnes) {
  fs::path one = build(1, {"--keep-builds", "all"});
  fs::path two = build(2, {"--keep-builds", "all"});
  RunOptions options = home_options();
  options.env["TMPDIR"] = (temp_ / "tmp").string();
  ASSERT_EQ(vt::run(one, {}, options).exit_code(), 0);
  ASSERT_EQ(vt::run(two, {}, options).exit_code(), 0);
  fs::path tree_one = tree_of(one), tree_two = tree_of(two);
  auto packer = [&](const std::vector<std::string>& args) { return vt::run(vt::pack_exe(), args, options); };

  RunResult text = packer({"list", two.string()});
  ASSERT_EQ(text.exit_code(), 0) << text.err;
  std::string version_two = tree_two.filename().string();
  // Build two took the probe from build one: what each has of its own, and
  // what they share.
  const std::string sizes = "[0-9.]+ (bytes|KiB|MiB)( of its own, [0-9.]+ (KiB|MiB) shared)?";
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\nfor this user \\(uid [0-9]+\\):\n  " + tree_two.string() +
                                                     ": this build, " + sizes + ", last started [-0-9]+ [:0-9]+\n"
                                                     "    other build " + tree_one.string() + ": " + sizes +
                                                     ", last started [-0-9]+ [:0-9]+\n  " +
                                                     (temp_ / "tmp/app-").string() + "[0-9]+/" + version_two +
                                                     ": not unpacked here\n$")))
      << text.out;
  RunResult json = packer({"list", "--json", two.string()});
  EXPECT_NE(json.out.find("\"this_build\": {\"path\": \"" + tree_two.string() + "\", \"bytes\": "), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"other_builds\": [{\"path\": \"" + tree_one.string() + "\", \"bytes\": "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"in_use\": false}]"), std::string::npos) << json.out;

  // Build one runs: listed as in use, and kept.
  vt::Spawned running(one, {}, vt::signal_probe_options(temp_ / "home", {{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"}}));
  ASSERT_TRUE(running.wait_for_output("ready", 20000));
  text = packer({"list", two.string()});
  EXPECT_NE(text.out.find("    other build " + tree_one.string() + ": "), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with(", in use\n  " + (temp_ / "tmp/app-").string() + std::to_string(getuid()) + "/" +
                                 version_two + ": not unpacked here\n"))
      << text.out;
  RunResult kept = packer({"clean", one.string()});
  EXPECT_EQ(kept.exit_code(), 1) << kept.err;
  EXPECT_EQ(kept.out, "kept '" + tree_one.string() +
                          "': in use (a launcher or a process started from it runs)\nfreed 0 bytes\n");
  EXPECT_TRUE(fs::exists(tree_one / "build.txt"));

  RunResult cleaned = packer({"clean", two.string(), "--all"});
  EXPECT_EQ(cleaned.exit_code(), 1);
  EXPECT_TRUE(std::regex_match(cleaned.out, std::regex("removed '" + tree_two.string() + "' \\(([0-9.]+ KiB)\\)\n"
                                                        "kept '" + tree_one.string() + "': in use [^\n]*\n"
                                                        "freed \\1\n")))
      << cleaned.out;
  EXPECT_FALSE(fs::exists(tree_two));
  EXPECT_TRUE(fs::exists(tree_one / "build.txt"));

  kill(running.pid(), SIGTERM);
  running.finish();
  // Once nothing runs from it, it goes too, and with it the application's
  // own folder.
  cleaned = packer({"clean", two.string(), "--all"});
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.out << cleaned.err;
  EXPECT_EQ(cleaned.out.rfind("removed '" + tree_one.string() + "' (", 0), 0u) << cleaned.out;
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(fs::exists(temp_ / "home/.cache"));
  cleaned = packer({"clean", two.string()});
  EXPECT_EQ(cleaned.exit_code(), 0);
  EXPECT_EQ(cleaned.out, "nothing to remove for this user\n");
}

// Two builds sharing all but one file (an upgrade links what did not
// change): each lists what it has of its own and what it shares, and clean
// frees what the removals really free, each shared file once, as du counts
// the two trees together.
TEST_F(Pruning, ListAndCleanCountEachSharedFileOnce) {
  vt::write_file(temp_ / "src/app/big", vt::noise(3 << 20, 7));
  fs::path one = build(1, {"--keep-builds", "all"});
  fs::path two = build(2, {"--keep-builds", "all"});
  ASSERT_EQ(vt::run(one, {}, home_options()).exit_code(), 0);
  ASSERT_EQ(vt::run(two, {}, home_options()).exit_code(), 0);
  fs::path tree_one = tree_of(one), tree_two = tree_of(two);
  if (fs::hard_link_count(tree_two / "big") != 2) GTEST_SKIP() << "files are taken as clones or copies here";
  RunResult du = vt::run("/usr/bin/du", {"-s", "-c", "-B1", tree_one.string(), tree_two.string()});
  std::smatch total;
  ASSERT_TRUE(std::regex_search(du.out, total, std::regex("\n([0-9]+)\ttotal\n"))) << du.out;
  uint64_t both = std::stoull(total[1]);

  RunResult json = vt::run(vt::pack_exe(), {"list", "--json", two.string()}, home_options());
  std::smatch this_build, other_build;
  std::regex numbers("\"bytes\": ([0-9]+), \"shared_bytes\": ([0-9]+), \"partial\": false");
  std::string installed = json.out.substr(json.out.find("\"installed\""));
  ASSERT_TRUE(std::regex_search(installed, this_build, numbers)) << json.out;
  std::string rest = this_build.suffix();
  ASSERT_TRUE(std::regex_search(rest, other_build, numbers)) << json.out;
  uint64_t own_two = std::stoull(this_build[1]), own_one = std::stoull(other_build[1]);
  uint64_t shared = std::stoull(this_build[2]);
  EXPECT_LT(own_two, 1u << 20);
  EXPECT_LT(own_one, 1u << 20);
  EXPECT_GE(shared, 3u << 20);
  EXPECT_EQ(std::stoull(other_build[2]), shared);
  EXPECT_EQ(own_one + own_two + shared, both);

  // Build two alone frees what it has of its own; build one then takes the
  // shared file with it.
  RunResult cleaned = vt::run(vt::pack_exe(), {"clean", two.string(), "--all"}, home_options());
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
  char freed[32];
  snprintf(freed, sizeof freed, "%.1f MiB", static_cast<double>(both) / 1048576);
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(cleaned.out, lines,
                               std::regex("removed '" + tree_two.string() + "' \\(([0-9.]+) KiB\\)\n"
                                          "removed '" + tree_one.string() + "' \\(([0-9.]+) MiB\\)\n"
                                          "freed ([0-9.]+ MiB)\n")))
      << cleaned.out;
  EXPECT_EQ(lines[3].str(), freed);
}

// A first start cut short leaves a tree marked as the application's from
// its first write: list says it is partly unpacked, clean removes it, and a
// later build's first start prunes it as an old build. While a start still
// writes it, it is in use: neither clean nor pruning takes it from under
// that start, which then completes.
TEST_F(Pruning, AFirstStartCutShortIsListedCleanedAndPruned) {
  vt::write_file(temp_ / "src/app/big", vt::noise(24 << 20, 8));
  fs::path one = build(1);
  fs::path two = build(2, {"--keep-builds", "0"});
  fs::path three = build(3, {"--keep-builds", "0"});
  fs::path tree_one = tree_of(one);
  auto packer = [&](const std::vector<std::string>& args) { return vt::run(vt::pack_exe(), args, home_options()); };
  // Starts build one and holds it stopped once it writes its tree.
  auto stopped_start = [&]() -> std::unique_ptr<vt::Spawned> {
    for (int attempt = 1; attempt <= 20; ++attempt) {
      fs::remove_all(tree_one);
      auto start = std::make_unique<vt::Spawned>(one, std::vector<std::string>{}, home_options());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      if (vt::watch_for(
              start->pid(), [&] { return fs::exists(tree_one / WRITING_MARK_NAME); },
              [&] { return std::chrono::steady_clock::now() < deadline; }) == vt::Watch::kStopped) {
        return start;
      }
      start->finish(30);
    }
    ADD_FAILURE() << "the start was never caught writing";
    return nullptr;
  };

  std::unique_ptr<vt::Spawned> writing = stopped_start();
  ASSERT_TRUE(writing);
  RunResult listing = packer({"list", one.string()});
  EXPECT_NE(listing.out.find(tree_one.string() + ": this build, partly unpacked, "), std::string::npos) << listing.out;
  EXPECT_TRUE(listing.out.find(", never started, in use\n") != std::string::npos) << listing.out;
  RunResult kept = packer({"clean", one.string()});
  EXPECT_EQ(kept.exit_code(), 1) << kept.out;
  EXPECT_EQ(vt::run(two, {}, home_options()).exit_code(), 0);
  EXPECT_TRUE(fs::exists(tree_one / BUILD_MARK_NAME)) << "pruned while it was written";
  kill(writing->pid(), SIGCONT);
  RunResult completed = writing->finish(60);
  EXPECT_EQ(completed.exit_code(), 0) << completed.err;
  EXPECT_NE(completed.out.find("check: ok"), std::string::npos) << completed.out;

  // Cut short by Ctrl-C: listed, then cleaned.
  writing = stopped_start();
  ASSERT_TRUE(writing);
  kill(writing->pid(), SIGINT);
  kill(writing->pid(), SIGCONT);
  EXPECT_NE(writing->finish(60).exit_code(), 0);
  ASSERT_TRUE(fs::exists(tree_one / BUILD_MARK_NAME)) << "no mark on the tree left behind";
  listing = packer({"list", one.string()});
  EXPECT_TRUE(std::regex_search(listing.out, std::regex(tree_one.string() +
                                                        ": this build, partly unpacked, [0-9.]+ (KiB|MiB), "
                                                        "never started\n")))
      << listing.out;
  listing = packer({"list", "--json", one.string()});
  EXPECT_NE(listing.out.find("\"partial\": true, \"last_start\": null, \"in_use\": false"), std::string::npos)
      << listing.out;
  RunResult cleaned = packer({"clean", one.string()});
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.out;
  EXPECT_EQ(cleaned.out.rfind("removed '" + tree_one.string() + "', partly unpacked (", 0), 0u) << cleaned.out;
  EXPECT_FALSE(fs::exists(tree_one));

  // Cut short again, then a later build's first start prunes it, though
  // it was written a moment ago: it never ran.
  writing = stopped_start();
  ASSERT_TRUE(writing);
  kill(writing->pid(), SIGINT);
  kill(writing->pid(), SIGCONT);
  writing->finish(60);
  ASSERT_TRUE(fs::exists(tree_one / BUILD_MARK_NAME));
  EXPECT_EQ(vt::run(three, {}, home_options()).exit_code(), 0);
  EXPECT_FALSE(fs::exists(tree_one)) << "the tree cut short was not pruned";
  EXPECT_TRUE(fs::exists(tree_of(two) / "build.txt")) << "a build started lately went";
}

// Only marked builds of the same application go: a directory beside them
// without the mark, or with another application's, and a link are left.
TEST_F(Pruning, CleanLeavesWhatIsNotTheApplicationsBuild) {
  fs::path one = build(1, {"--keep-builds", "all"});
  RunOptions options = home_options();
  ASSERT_EQ(vt::run(one, {}, options).exit_code(), 0);
  vt::write_file(cache() / "unmarked/file", "x");
  vt::write_file(cache() / "other/file", "x");
  vt::write_file(cache() / "other" / BUILD_MARK_NAME, "another");
  fs::create_directories(temp_ / "elsewhere");
  vt::write_file(temp_ / "elsewhere" / BUILD_MARK_NAME, "app");
  fs::create_directory_symlink(temp_ / "elsewhere", cache() / "linked");
  RunResult cleaned = vt::run(vt::pack_exe(), {"clean", one.string(), "--all"}, options);
  EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
  EXPECT_EQ(std::count(cleaned.out.begin(), cleaned.out.end(), '\n'), 2) << cleaned.out;
  EXPECT_EQ(builds_left(), (std::vector<std::string>{"linked", "other", "unmarked"}));
  EXPECT_TRUE(fs::exists(temp_ / "elsewhere" / BUILD_MARK_NAME));
}

}  // namespace
