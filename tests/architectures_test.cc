// The launcher's core behaviour on every architecture vorlan-pack carries a
// launcher for, each case run against that architecture's launcher and
// probe programs. Another architecture's programs run where the kernel
// hands them to an emulator (binfmt_misc, which ./dev registers); the
// read-only tools and the refusals need none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "image/arch.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

// The probe and the dependency-free program of an architecture: this
// machine's from the main build, another's from its cross build.
fs::path program_for(const Architecture& architecture, const std::string& name) {
  if (&architecture == &host_architecture()) return name == "probe_app" ? PROBE_APP_EXE : STATIC_APP_EXE;
  return fs::path(VORLAN_BINARY_DIR) / std::string(architecture.name) / name;
}

std::string architecture_name(const testing::TestParamInfo<const Architecture*>& info) {
  std::string name(info.param->name);
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::vector<const Architecture*> all_architectures() {
  std::vector<const Architecture*> list;
  for (const Architecture& architecture : architectures()) list.push_back(&architecture);
  return list;
}

class Architectures : public testing::TestWithParam<const Architecture*> {
 protected:
  void SetUp() override {
    const Architecture& architecture = *GetParam();
    name_ = std::string(architecture.name);
    probe_ = program_for(architecture, "probe_app");
    static_app_ = program_for(architecture, "static_app");
    if (!fs::exists(probe_))
      GTEST_SKIP() << "no " << name_ << " programs in this build (its cross toolchain is missing; ./dev installs it)";
    app_ = temp_ / "app";
    fs::create_directories(app_);
    fs::copy_file(probe_, app_ / "app");
    fs::permissions(app_ / "app", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    vt::write_file(app_ / "data/one.txt", "one\n");
    vt::write_file(app_ / "data/deep/big.bin", vt::noise(3 << 20, 7));
    vt::write_file(app_ / "empty", "");
    fs::create_symlink("data/one.txt", app_ / "one-link");
    vt::write_manifest(app_, shipped_);
  }

  // Skips the test where this machine cannot run the architecture's
  // programs.
  void need_to_run() {
    if (GetParam() == &host_architecture()) return;
    RunResult result = vt::run(static_app_, {"x"});
    if (result.exit_code() != 42) {
      GTEST_SKIP() << "this machine does not run " << name_ << " programs (exit status " << result.exit_code()
                   << "): binfmt_misc cannot hand them to an emulator here";
    }
  }

  fs::path packed(const std::string& file, const std::vector<std::string>& extra = {}) {
    fs::path out = temp_ / file;
    std::vector<std::string> args = {"--arch", name_};
    args.insert(args.end(), extra.begin(), extra.end());
    vt::pack_launcher(app_, "app", out, args);
    return out;
  }

  RunOptions options(const vt::EnvChanges& more = {}) {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    result.env["PROBE_CHECK"] = "1";
    for (const auto& [key, value] : more) result.env[key] = value;
    return result;
  }

  // The probe checks every file it ships against the manifest.
  void expect_good_start(const fs::path& launcher, const RunOptions& run_options) {
    RunResult result = vt::run(launcher, {}, run_options);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
  }

  vt::TempDir temp_;
  std::string name_;
  fs::path probe_, static_app_, app_;
  const std::vector<std::string> shipped_ = {"app", "data/one.txt", "data/deep/big.bin", "empty", "one-link"};
};

// A cold start unpacks and runs, a warm one runs what is there, and a start
// after a file there was changed puts it back first.
TEST_P(Architectures, ColdWarmAndRepairedStarts) {
  need_to_run();
  fs::path target = temp_ / "target";
  fs::path launcher = packed("launcher", {"--target-spec", target.string()});
  expect_good_start(launcher, options());
  EXPECT_EQ(vt::read_file(target / "data/one.txt"), "one\n");
  RunResult warm = vt::run(launcher, {"first", "second"}, options({{"PROBE_CHECK", std::nullopt}}));
  EXPECT_EQ(warm.exit_code(), 0) << warm.err;
  EXPECT_NE(warm.out.find("argv[1]=first\nargv[2]=second\n"), std::string::npos) << warm.out;
  vt::write_file(target / "data/one.txt", "changed\n");
  expect_good_start(launcher, options());
  EXPECT_EQ(vt::read_file(target / "data/one.txt"), "one\n");
}

// A warm start finds the tree whole through the index alone: a copy whose
// attached data no longer decode starts all the same, while a cold start
// of that copy fails.
TEST_P(Architectures, IndexWarmStartDecodesNothing) {
  need_to_run();
  fs::path target = temp_ / "target";
  fs::path attached = temp_ / "attached";
  fs::path launcher = temp_ / "launcher";
  vt::pack_in_two_steps(app_, "app", attached, launcher, {"--arch", name_, "--target-spec", target.string()});
  fs::path damaged = temp_ / "damaged";
  vt::write_damaged_copy(launcher, attached, damaged);
  expect_good_start(launcher, options());
  expect_good_start(damaged, options());
  fs::remove_all(target);
  RunResult cold = vt::run(damaged, {}, options());
  EXPECT_NE(cold.exit_code(), 0) << cold.out;
}

// A newer build takes the files it shares with an older one from there
// rather than from its attached data.
TEST_P(Architectures, AnUpgradeTakesFilesFromTheOlderBuild) {
  need_to_run();
  fs::path builds = temp_ / "builds";
  auto options_for = [&](const std::string& version) {
    return std::vector<std::string>{"--name", "demo", "--target-spec", (builds / "{VERSION}").string(),
                                    "--app-version", version, "--keep-builds", "all"};
  };
  fs::path first = packed("v1", options_for("v1"));
  vt::write_file(app_ / "data/one.txt", "one, second build\n");
  vt::write_manifest(app_, shipped_);
  fs::path second = packed("v2", options_for("v2"));
  expect_good_start(first, options());
  expect_good_start(second, options());
  EXPECT_EQ(vt::read_file(builds / "v2/data/one.txt"), "one, second build\n");
  struct stat older, newer;
  ASSERT_EQ(lstat((builds / "v1/data/deep/big.bin").c_str(), &older), 0);
  ASSERT_EQ(lstat((builds / "v2/data/deep/big.bin").c_str(), &newer), 0);
  EXPECT_EQ(newer.st_ino, older.st_ino) << "not taken from the older build";
}

// The application's exit status is the launcher's, and its death by a
// signal is the launcher's death by that signal.
TEST_P(Architectures, ExitStatusesAndDeathBySignal) {
  need_to_run();
  fs::path launcher = packed("launcher", {"--target-spec", (temp_ / "target").string()});
  for (int status : {0, 3, 255}) {
    RunResult result =
        vt::run(launcher, {}, options({{"PROBE_CHECK", std::nullopt}, {"PROBE_EXIT", std::to_string(status)}}));
    EXPECT_EQ(result.exit_code(), status) << result.err;
  }
  for (int signal_number : {SIGTERM, SIGSEGV}) {
    RunResult result =
        vt::run(launcher, {}, options({{"PROBE_CHECK", std::nullopt}, {"PROBE_RAISE", std::to_string(signal_number)}}));
    ASSERT_TRUE(result.signaled()) << result.out << result.err;
    EXPECT_EQ(result.signal(), signal_number);
  }
}

// A stop signal after the exec reaches the application as one SIGINT; one
// during the unpacking ends the start there, and the next start completes.
TEST_P(Architectures, StopSignals) {
  need_to_run();
  fs::path target = temp_ / "target";
  // A larger file, so that the unpacking lasts long enough to be caught.
  vt::write_file(app_ / "data/large.bin", vt::noise(24 << 20, 11));
  fs::path launcher = packed("launcher", {"--target-spec", target.string()});
  {
    vt::Spawned spawned(launcher, {},
                        vt::signal_probe_options(temp_ / "home", {{"PROBE_EXIT_AFTER_SIGNAL_MS", "0"},
                                                                  {"PROBE_EXIT", "7"}}));
    ASSERT_TRUE(spawned.wait_for_output("ready\n", 60000));
    kill(spawned.pid(), SIGTERM);
    RunResult result = spawned.finish();
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    EXPECT_EQ(result.out, "ready\nsignal 2\n");
  }
  fs::remove_all(target);
  // Stopped once the target directory exists and before the application
  // does; a start that ended first is made again.
  bool stopped = false;
  for (int start = 0; start < 50 && !stopped; ++start) {
    fs::remove_all(target);
    vt::Spawned spawned(launcher, {}, vt::signal_probe_options(temp_ / "home"));
    pid_t pid = spawned.pid();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    vt::Watch watch = vt::watch_for(
        pid, [&] { return fs::exists(target) && vt::children_of(pid).empty(); },
        [&] { return Clock::now() <= deadline; });
    if (watch != vt::Watch::kStopped) {
      spawned.finish();
      continue;
    }
    stopped = true;
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    RunResult result = spawned.finish();
    EXPECT_TRUE(result.signaled() && result.signal() == SIGTERM) << result.wait_status << result.out << result.err;
    EXPECT_EQ(result.out.find("ready"), std::string::npos) << "the application ran";
  }
  EXPECT_TRUE(stopped) << "the unpacking was never caught";
  expect_good_start(launcher, options());
}

// A target that cannot be made is passed over for the next one.
TEST_P(Architectures, FallsBackToTheNextTarget) {
  need_to_run();
  vt::write_file(temp_ / "a-file", "");
  fs::path fallback = temp_ / "fallback";
  fs::path launcher = packed("launcher", {"--target-spec", (temp_ / "a-file/below").string(), "--target-spec",
                                          fallback.string(), "--progress", "never"});
  expect_good_start(launcher, options());
  EXPECT_EQ(vt::read_file(fallback / "data/one.txt"), "one\n");
}

// A root holding nothing but the packed executable and /proc: the static
// program of the architecture runs there.
TEST_P(Architectures, RunsInAnEmptyRoot) {
  if (GetParam() == &host_architecture() && VORLAN_SANITIZED)
    GTEST_SKIP() << "sanitizer builds link this machine's launcher dynamically";
  need_to_run();
  fs::path app = temp_ / "static-app";
  fs::create_directories(app);
  fs::copy_file(static_app_, app / "run");
  vt::write_file(app / "data/notes.txt", "packed data\n");
  fs::path root = temp_ / "root";
  fs::create_directories(root);
  vt::pack_launcher(app, "run", root / "launcher", {"--target-spec", "/unpacked"});
  RunOptions run_options;
  run_options.root = root;
  RunResult result = vt::run("/launcher", {"inside"}, run_options);
  if (result.exit_code() == vt::kCannotMakeRoot) GTEST_SKIP() << "cannot make a new root here";
  EXPECT_EQ(result.exit_code(), 42) << result.out << result.err;
  EXPECT_EQ(result.out, "argument inside\n");
  EXPECT_EQ(vt::read_file(root / "unpacked/data/notes.txt"), "packed data\n");
}

// The read-only tools read every architecture's launcher on this machine,
// and the launcher is the main program's architecture without --arch.
TEST_P(Architectures, ToolsReadTheLauncher) {
  fs::path launcher = temp_ / "launcher";
  vt::pack_launcher(app_, "app", launcher);
  RunResult list = vt::run(vt::pack_exe(), {"list", launcher.string()});
  EXPECT_EQ(list.exit_code(), 0) << list.err;
  EXPECT_NE(list.out.find("arch:        " + name_ + "\n"), std::string::npos) << list.out;
  RunResult json = vt::run(vt::pack_exe(), {"list", "--json", launcher.string()});
  EXPECT_NE(json.out.find("\"architecture\": \"" + name_ + "\""), std::string::npos) << json.out;
  RunResult verify = vt::run(vt::pack_exe(), {"verify", launcher.string()});
  EXPECT_EQ(verify.exit_code(), 0) << verify.out << verify.err;
  fs::path extracted = temp_ / "extracted";
  RunResult extract = vt::run(vt::pack_exe(), {"extract", launcher.string(), extracted.string()});
  ASSERT_EQ(extract.exit_code(), 0) << extract.err;
  EXPECT_EQ(vt::read_file(extracted / "app"), vt::read_file(probe_));
  EXPECT_EQ(vt::read_file(extracted / "data/deep/big.bin"), vt::read_file(app_ / "data/deep/big.bin"));
}

// A main program of one architecture is refused for a launcher of another,
// in one line naming both and the option.
TEST_P(Architectures, RefusesAnotherArchitecturesMainProgram) {
  for (const Architecture& other : architectures()) {
    if (&other == GetParam()) continue;
    fs::path out = temp_ / "refused";
    RunResult result = vt::run(vt::pack_exe(), {"pack", app_.string(), "--main", "app", "-o", out.string(), "--arch",
                                                std::string(other.spellings[0])});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, "vorlan-pack: error: the main program '" + (app_ / "app").string() + "' is for " + name_ +
                              ", the launcher for " + std::string(other.name) +
                              "; choose the launcher's with --arch\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

// --link-with-compiler links the architecture's own archive with its own
// compiler driver, a cross compiler for another architecture than the
// packer's; without one in reach, it is refused in one line.
TEST_P(Architectures, LinksWithTheCompiler) {
  need_to_run();
  fs::path target = temp_ / "target";
  fs::path launcher = packed("linked", {"--link-with-compiler", "--target-spec", target.string()});
  expect_good_start(launcher, options());
  RunResult list = vt::run(vt::pack_exe(), {"list", launcher.string()});
  EXPECT_NE(list.out.find("arch:        " + name_ + "\n"), std::string::npos) << list.out;
  if (GetParam() == &host_architecture()) return;
  fs::path empty_path = temp_ / "no-compilers";
  fs::create_directories(empty_path);
  RunOptions no_driver;
  no_driver.env = {{"PATH", empty_path.string()}, {"VORLAN_CROSS_CXX", std::nullopt}};
  fs::path refused = temp_ / "refused";
  RunResult result = vt::run(vt::pack_exe(), {"pack", app_.string(), "--main", "app", "-o", refused.string(),
                                              "--link-with-compiler", "--quiet"},
                             no_driver);
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "vorlan-pack: error: --link-with-compiler for " + name_ + " needs a cross compiler driver: " +
                            std::string(GetParam()->gnu_triplet) + "-g++ is not in PATH; set VORLAN_CROSS_CXX\n");
  EXPECT_FALSE(fs::exists(refused));
}

INSTANTIATE_TEST_SUITE_P(All, Architectures, testing::ValuesIn(all_architectures()), architecture_name);

TEST(ArchitectureOption, SpellingsAndUnknownNames) {
  struct {
    const char* given;
    const char* expected;  // nullptr: refused
  } cases[] = {{"x86-64", "x86-64"}, {"x86_64", "x86-64"}, {"amd64", "x86-64"},
               {"aarch64", "aarch64"}, {"arm64", "aarch64"}, {"riscv64", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const Architecture* found = architecture_named(c.given);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, c.expected);
  }
  vt::TempDir temp;
  vt::write_file(temp / "attached", "");
  RunResult result = vt::run(vt::pack_exe(), {"link", (temp / "attached").string(), "-o", (temp / "out").string(),
                                              "--arch", "riscv64"});
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "vorlan-pack: error: --arch: no such architecture 'riscv64' (x86-64, aarch64)\n");
}

}  // namespace
