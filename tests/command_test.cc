// How the application is started (its argv[0], fixed arguments and
// variables), and what a launcher answers for itself when asked through
// VORLAN_ONEFILE_COMMAND, with no packer anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

const char kCommandVariable[] = "VORLAN_ONEFILE_COMMAND";

class CommandTest : public testing::Test {
 protected:
  // The probe as "app", a file one directory down, an empty file, a link.
  fs::path make_app() {
    fs::path app = temp_ / "app";
    if (fs::exists(app)) return app;
    vt::install_probe(app);
    vt::write_file(app / "data/one.txt", "one\n");
    vt::write_file(app / "data/deep/two.bin", std::string(70000, '\x02'));
    vt::write_file(app / "empty", "");
    fs::create_symlink("data/one.txt", app / "one-link");
    vt::write_manifest(app, {"app", "data/one.txt", "data/deep/two.bin", "empty", "one-link"});
    return app;
  }

  fs::path home() {
    fs::create_directories(temp_ / "home");
    return temp_ / "home";
  }
  // Where launchers packed with the tests' pinned spec unpack.
  fs::path target() { return home() / ".cache/quorvel/0.21.0"; }

  // HOME in the scratch directory, and a PATH where no vorlan-pack (nor
  // anything else) can be found.
  RunOptions options(const vt::EnvChanges& more = {}) {
    RunOptions result;
    result.env = vt::home_env(home());
    fs::create_directories(temp_ / "empty-path");
    result.env["PATH"] = (temp_ / "empty-path").string();
    for (const auto& [name, value] : more) result.env[name] = value;
    return result;
  }

  RunResult start(const fs::path& launcher, const vt::EnvChanges& more = {},
                  const std::vector<std::string>& args = {}) {
    return vt::run(launcher, args, options(more));
  }

  vt::TempDir temp_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines of out that begin with prefix.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(out))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

TEST_F(CommandTest, Argv0FixedArgumentsAndVariablesReachTheApplication) {
  fs::path app = make_app();
  const std::string t = target().string();
  struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> argv;  // as the application sees it, after the caller's "x y"
    std::vector<std::string> shown;
  } cases[] = {
      {"defaults", {}, {"@launcher", "x", "y"}, {"GREETING unset", "WHERE unset"}},
      {"program's path as argv[0]", {"--argv0", "program"}, {t + "/app", "x", "y"}, {}},
      {"fixed arguments before the caller's, {TARGET} replaced, an empty one kept",
       {"--arg", "-s", "--arg", "{TARGET}/main.py", "--arg", "", "--arg=--at={TARGET}{TARGET}"},
       {"@launcher", "-s", t + "/main.py", "", "--at=" + t + t, "x", "y"},
       {}},
      {"variables, {TARGET} replaced in their values",
       {"--env", "GREETING=hi=there", "--env", "WHERE={TARGET}/lib:{TARGET}", "--env", "EMPTY="},
       {"@launcher", "x", "y"},
       {"GREETING=hi=there", "WHERE=" + t + "/lib:" + t, "EMPTY="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path launcher = temp_ / "launcher";
    fs::remove(launcher);
    fs::remove_all(home());
    vt::pack_launcher(app, "app", launcher, c.options);
    RunResult result = start(launcher, {{"PROBE_SHOW", "GREETING,WHERE,EMPTY"}}, {"x", "y"});
    ASSERT_EQ(result.exit_code(), 0) << result.out << result.err;
    std::vector<std::string> argv = lines_starting(result.out, "argv[");
    ASSERT_EQ(argv.size(), c.argv.size()) << result.out;
    for (size_t i = 0; i < argv.size(); ++i) {
      std::string expected = c.argv[i] == "@launcher" ? launcher.string() : c.argv[i];
      EXPECT_EQ(argv[i], "argv[" + std::to_string(i) + "]=" + expected);
    }
    for (const std::string& line : c.shown)
      EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << result.out;
    // The caller's argv[0] is still told, whatever the application gets.
    EXPECT_NE(result.out.find("VORLAN_ORIGINAL_ARGV0=" + launcher.string() + "\n"), std::string::npos);
  }
}

// Started with no argument at all, the application still gets the fixed
// ones after its argv[0].
TEST_F(CommandTest, FixedArgumentsWithAnEmptyArgv) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher, {"--arg", "first", "--argv0", "program"});
  RunOptions run_options = options();
  run_options.empty_argv = true;
  RunResult result = vt::run(launcher, {}, run_options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(lines_starting(result.out, "argv["),
            (std::vector<std::string>{"argv[0]=" + (target() / "app").string(), "argv[1]=first"}));
}

TEST_F(CommandTest, ListShowsHowTheApplicationStarts) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher,
                    {"--argv0", "program", "--arg", "-s", "--arg", "{TARGET}/a b", "--env", "A=1", "--env",
                     "B={TARGET}"});
  RunResult text = vt::run(vt::pack_exe(), {"list", launcher.string()});
  ASSERT_EQ(text.exit_code(), 0) << text.err;
  EXPECT_NE(text.out.find("progress:    terminal\narch:        x86-64\nargv0:       program\nargument:    -s\nargument:    {TARGET}/a b\n"
                          "environment: A=1\nenvironment: B={TARGET}\n"),
            std::string::npos)
      << text.out;
  RunResult json = vt::run(vt::pack_exe(), {"list", "--json", launcher.string()});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  EXPECT_NE(json.out.find("\"argv0\": \"program\",\n  \"arguments\": [\"-s\", \"{TARGET}/a b\"],\n"
                          "  \"environment\": [\"A=1\", \"B={TARGET}\"]"),
            std::string::npos)
      << json.out;

  // A launcher packed without them shows the defaults.
  fs::path plain = temp_ / "plain";
  vt::pack_launcher(make_app(), "app", plain);
  RunResult defaults = vt::run(vt::pack_exe(), {"list", "--json", plain.string()});
  EXPECT_NE(defaults.out.find("\"argv0\": \"launcher\",\n  \"arguments\": [],\n  \"environment\": []"),
            std::string::npos)
      << defaults.out;
  EXPECT_EQ(lines_starting(vt::run(vt::pack_exe(), {"list", plain.string()}).out, "argument"),
            std::vector<std::string>{});
}

// A launcher from before the settings (no such section) reads as started
// the default way; settings that do not hold together are refused by the
// packer's readers and by the launcher itself.
TEST_F(CommandTest, LaunchersWithoutOrWithDamagedSettings) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher, {"--argv0", "program", "--arg", "x"});
  const std::string image = vt::read_file(launcher);
  // The section as packed: its length, the mode, one argument, no variable.
  const std::string settings("\x0b\0\0\0\0\0\0\0\x01\x01\0\0\0x\0\0\0\0\0", 19);
  ASSERT_EQ(image.find(settings), image.rfind(settings));
  ASSERT_NE(image.find(settings), std::string::npos);

  std::string older = image;
  // The section names come last in the file; the launcher's own messages
  // name the section too.
  size_t name_at = older.rfind(".vorlan.command");
  ASSERT_NE(name_at, std::string::npos);
  older[name_at + 14] = 'x';
  vt::write_file(temp_ / "older", older, fs::perms::owner_all);
  RunResult listed = vt::run(vt::pack_exe(), {"list", "--json", (temp_ / "older").string()});
  EXPECT_EQ(listed.exit_code(), 0) << listed.err;
  EXPECT_NE(listed.out.find("\"argv0\": \"launcher\",\n  \"arguments\": [],\n  \"environment\": []"),
            std::string::npos)
      << listed.out;

  std::string damaged = image;
  damaged[damaged.find(settings)] = '\x0c';  // one byte more than the section holds
  vt::write_file(temp_ / "damaged", damaged, fs::perms::owner_all);
  for (const char* command : {"list", "verify"}) {
    RunResult result = vt::run(vt::pack_exe(), {command, (temp_ / "damaged").string()});
    EXPECT_EQ(result.exit_code(), 1) << command;
    EXPECT_NE(result.err.find("the .vorlan.command section does not hold together"), std::string::npos) << result.err;
  }
  RunResult started = start(temp_ / "damaged");
  EXPECT_EQ(started.exit_code(), 2);
  EXPECT_EQ(started.err, "Error, the launcher's command settings (.vorlan.command) are damaged.\n");
  EXPECT_EQ(started.out.find("argv["), std::string::npos) << started.out;
}

TEST_F(CommandTest, PackerRefusesMalformedSettings) {
  fs::path app = make_app();
  struct {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--argv0", "self"}, "--argv0 takes 'launcher'"},
      {{"--env", "NOVALUE"}, "--env takes NAME=VALUE, not 'NOVALUE'"},
      {{"--env", "=value"}, "--env takes NAME=VALUE, not '=value'"},
      {{"--arg", std::string(70000, 'a')}, "more than the 65536 a launcher carries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"pack", app.string(), "--main", "app", "-o", (temp_ / "out").string(),
                                     "--level", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult result = vt::run(vt::pack_exe(), args);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(temp_ / "out"));
  }
}

// A packed interpreter started by its own path finds its library beside it
// in the target, not the host's, and needs no wrapper script: the host's
// library is hidden under an empty file system for the start.
TEST_F(CommandTest, PythonRunsWithItsOwnLibraryWhereTheHostsIsHidden) {
  const fs::path python = "/usr/bin/python3";
  const fs::path library = "/usr/lib/python3.11";
  if (!fs::exists(python) || !fs::exists(library / "os.py")) GTEST_SKIP() << "no Python 3.11 at " << library;
  if (geteuid() != 0) GTEST_SKIP() << "hiding the host's library takes a mount namespace, made as root";
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) || vt::run(unshare, {"-m", "true"}).exit_code() != 0)
    GTEST_SKIP() << "unshare cannot make a mount namespace here";

  fs::path app = temp_ / "py";
  fs::create_directories(app / "bin");
  fs::copy_file(fs::canonical(python), app / "bin/python3");
  fs::path packed_library = app / "lib/python3.11";
  fs::create_directories(packed_library);
  // Enough of the standard library for a start and for json.
  for (const auto& entry : fs::directory_iterator(library)) {
    if (entry.is_regular_file() && entry.path().extension() == ".py")
      fs::copy_file(entry.path(), packed_library / entry.path().filename());
  }
  for (const char* package : {"encodings", "collections", "importlib", "json", "re", "lib-dynload"}) {
    fs::create_directories(packed_library / package);
    for (auto it = fs::recursive_directory_iterator(library / package); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == "__pycache__") {
        it.disable_recursion_pending();
        continue;
      }
      fs::path copy = packed_library / fs::relative(it->path(), library);
      if (it->is_directory()) {
        fs::create_directories(copy);
      } else if (it->is_regular_file()) {
        fs::copy_file(it->path(), copy);
      }
    }
  }
  vt::write_file(app / "app/main.py",
                 "import sys, encodings, json\n"
                 "print('prefix', sys.prefix)\n"
                 "print('encodings', encodings.__file__)\n"
                 "print('json', json.dumps(sys.argv[1:]))\n"
                 "print('no user site', sys.flags.no_user_site)\n");
  fs::path launcher = temp_ / "py.run";
  vt::pack_launcher(app, "bin/python3", launcher,
                    {"--argv0", "program", "--arg", "-s", "--arg", "{TARGET}/app/main.py"});

  RunOptions run_options = options({{"PYTHONHOME", std::nullopt},
                                    {"PYTHONPATH", std::nullopt},
                                    {"PYTHONDONTWRITEBYTECODE", "1"},
                                    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  RunResult result = vt::run(unshare,
                             {"-m", "sh", "-c",
                              "mount -t tmpfs none " + library.string() + " && test ! -e " + library.string() +
                                  "/os.py && exec \"$0\" \"$@\"",
                              launcher.string(), "one", "two words"},
                             run_options);
  ASSERT_EQ(result.exit_code(), 0) << result.out << result.err;
  EXPECT_EQ(result.out, "prefix " + target().string() + "\nencodings " + target().string() +
                            "/lib/python3.11/encodings/__init__.py\njson [\"one\", \"two words\"]\nno user site 1\n")
      << result.err;
}

// What a file stands at below root: every entry but the launcher's own
// marks, with its inode and times, so a write, a replacement, a new time,
// a new or removed entry all show.
std::map<std::string, std::string> states_below(const fs::path& root) {
  std::map<std::string, std::string> states;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".vorlan-")) continue;
    struct stat status;
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    states[fs::relative(entry.path(), root).string()] =
        std::to_string(status.st_ino) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
        std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
        std::to_string(status.st_ctim.tv_nsec) + " " + std::to_string(status.st_mode);
  }
  return states;
}

TEST_F(CommandTest, UnpackWarmsTheTargetAndRunsNothing) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher);
  RunResult unpacked = start(launcher, {{kCommandVariable, "unpack"}}, {"never", "seen"});
  ASSERT_EQ(unpacked.exit_code(), 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, "unpacked into '" + target().string() + "'\n");
  EXPECT_EQ(vt::read_file(target() / "data/deep/two.bin"), std::string(70000, '\x02'));
  EXPECT_EQ(fs::read_symlink(target() / "one-link"), "data/one.txt");

  // The next start finds the tree complete: it runs the application and
  // writes nothing there.
  std::map<std::string, std::string> before = states_below(target());
  RunResult warm = start(launcher, {{"PROBE_CHECK", "1"}});
  EXPECT_EQ(warm.exit_code(), 0) << warm.out << warm.err;
  EXPECT_EQ(states_below(target()), before);
  // Unpacking again is a warm start too.
  EXPECT_EQ(start(launcher, {{kCommandVariable, "unpack"}}).exit_code(), 0);
  EXPECT_EQ(states_below(target()), before);
}

// An unpack is a build's first start like any other: the older build
// beside it goes once nothing uses it.
TEST_F(CommandTest, UnpackPrunesOlderBuilds) {
  fs::path app = make_app();
  const std::vector<std::string> common = {"--name", "tool", "--target-spec", "{CACHE_DIR}/tool/{VERSION}",
                                           "--keep-builds", "0"};
  std::vector<std::string> first = common, second = common;
  first.insert(first.end(), {"--app-version", "1"});
  second.insert(second.end(), {"--app-version", "2"});
  vt::pack_launcher(app, "app", temp_ / "v1", first);
  vt::pack_launcher(app, "app", temp_ / "v2", second);
  fs::path old_build = home() / ".cache/tool/1";
  ASSERT_EQ(start(temp_ / "v1").exit_code(), 0);
  ASSERT_TRUE(fs::exists(old_build / "app"));
  // Started long enough ago to be removed.
  fs::last_write_time(old_build / ".vorlan-build", fs::file_time_type::clock::now() - std::chrono::hours(1));

  RunResult unpacked = start(temp_ / "v2", {{kCommandVariable, "unpack"}});
  EXPECT_EQ(unpacked.exit_code(), 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, "unpacked into '" + (home() / ".cache/tool/2").string() + "'\n");
  EXPECT_TRUE(fs::exists(home() / ".cache/tool/2/app"));
  EXPECT_FALSE(fs::exists(old_build));
}

// The commands a receiver runs on the file alone, where no vorlan-pack can
// be found: list and verify say what the packer says, extract writes the
// tree and nothing of the launcher's own, info tells where a start unpacks.
TEST_F(CommandTest, SelfServiceAnswersWithoutThePacker) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher, {"--reuse", "stat", "--arg", "{TARGET}", "--env", "A=b"});

  RunResult packer_list = vt::run(vt::pack_exe(), {"list", launcher.string()});
  ASSERT_EQ(packer_list.exit_code(), 0) << packer_list.err;
  RunResult list = start(launcher, {{kCommandVariable, "list"}});
  EXPECT_EQ(list.exit_code(), 0) << list.err;
  // The packer goes on to tell what this user has unpacked, which info
  // tells from the launcher.
  EXPECT_EQ(list.out, packer_list.out.substr(0, packer_list.out.find("for this user")));
  EXPECT_NE(list.out.find("6 entries (5 files, 1 link)"), std::string::npos) << list.out;

  RunResult packer_verify = vt::run(vt::pack_exe(), {"verify", launcher.string()});
  ASSERT_EQ(packer_verify.exit_code(), 0) << packer_verify.err;
  RunResult verify = start(launcher, {{kCommandVariable, "verify"}});
  EXPECT_EQ(verify.exit_code(), 0) << verify.err;
  EXPECT_EQ(verify.out, packer_verify.out);

  RunResult info = start(launcher, {{kCommandVariable, "info"}});
  EXPECT_EQ(info.exit_code(), 0) << info.err;
  EXPECT_NE(info.out.find("reuse:       stat\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("argument:    {TARGET}\nenvironment: A=b\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("unpacks into: " + target().string() + " (not complete"), std::string::npos) << info.out;
  EXPECT_FALSE(fs::exists(target())) << "info unpacked";

  fs::path extracted = temp_ / "extracted";
  RunResult extract = start(launcher, {{kCommandVariable, "extract:" + extracted.string()}});
  EXPECT_EQ(extract.exit_code(), 0) << extract.err;
  fs::path by_packer = temp_ / "by-packer";
  RunResult packer_extract = vt::run(vt::pack_exe(), {"extract", launcher.string(), by_packer.string()});
  ASSERT_EQ(packer_extract.exit_code(), 0) << packer_extract.err;
  std::string expected = packer_extract.out;
  expected.replace(expected.find(by_packer.string()), by_packer.string().size(), extracted.string());
  EXPECT_EQ(extract.out, expected);
  EXPECT_FALSE(fs::exists(target())) << "extract unpacked into the target too";
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(extracted))
    names.push_back(entry.path().lexically_relative(extracted).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app", "data", "data/deep", "data/deep/two.bin", "data/one.txt", "empty",
                                             "manifest.txt", "one-link"}));
  EXPECT_EQ(vt::read_file(extracted / "data/deep/two.bin"), std::string(70000, '\x02'));
  EXPECT_EQ(fs::read_symlink(extracted / "one-link"), "data/one.txt");
  EXPECT_NE(fs::status(extracted / "app").permissions() & fs::perms::owner_exec, fs::perms::none);

  ASSERT_EQ(start(launcher, {{kCommandVariable, "unpack"}}).exit_code(), 0);
  info = start(launcher, {{kCommandVariable, "info"}});
  EXPECT_NE(info.out.find("unpacks into: " + target().string() + " (complete"), std::string::npos) << info.out;
}

TEST_F(CommandTest, UnknownCommandsFailAndRunNothing) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(make_app(), "app", launcher);
  for (const char* value : {"bogus", "LIST", "extract:", "extract", "unpack ", "list:x"}) {
    SCOPED_TRACE(value);
    RunResult result = start(launcher, {{kCommandVariable, value}});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Error, "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(kCommandVariable), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(target()));
  }
}

TEST_F(CommandTest, VerifyFindsDamagedData) {
  fs::path attached = temp_ / "attached.bin";
  fs::path launcher = temp_ / "launcher";
  vt::pack_in_two_steps(make_app(), "app", attached, launcher);
  fs::path damaged = temp_ / "damaged";
  vt::write_damaged_copy(launcher, attached, damaged);
  RunResult result = start(damaged, {{kCommandVariable, "verify"}});
  EXPECT_NE(result.exit_code(), 0);
  EXPECT_EQ(result.out.find("OK"), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(target()));
}

// The variable is the launcher's alone: an application, and a launcher it
// starts in turn, never see it. Set empty, it asks for nothing.
TEST_F(CommandTest, NestedLaunchersNeverSeeTheVariable) {
  fs::path inner_app = temp_ / "inner-app";
  vt::install_probe(inner_app);
  fs::path outer_app = temp_ / "outer-app";
  fs::create_directories(outer_app);
  vt::pack_launcher(inner_app, "app", outer_app / "inner",
                    {"--target-spec", (home() / "inner").string(), "--env",
                     "PROBE_SHOW=" + std::string(kCommandVariable)});
  vt::write_file(outer_app / "run", "#!/bin/sh\nexec \"$VORLAN_ONEFILE_TARGET/inner\" \"$@\"\n", fs::perms::owner_all);
  fs::path launcher = temp_ / "outer";
  vt::pack_launcher(outer_app, "run", launcher);

  RunResult result = start(launcher, {{kCommandVariable, ""}}, {"through"});
  ASSERT_EQ(result.exit_code(), 0) << result.out << result.err;
  EXPECT_NE(result.out.find("argv[1]=through\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(std::string("\n") + kCommandVariable + " unset\n"), std::string::npos) << result.out;

  // Asked to unpack, the outer one starts nothing, so the inner one never
  // runs and never unpacks.
  fs::remove_all(home());
  result = start(launcher, {{kCommandVariable, "unpack"}});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out.find("argv["), std::string::npos) << result.out;
  EXPECT_TRUE(fs::exists(target() / "inner"));
  EXPECT_FALSE(fs::exists(home() / "inner"));
}

}  // namespace
