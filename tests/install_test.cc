// The installed tree: vorlan-pack finds the installed launcher archive on
// its own, and another CMake project packs an application through
// find_package(vorlan) and vorlan_add_launcher(). Installed with `cmake
// --install` into a scratch prefix, and as root the Debian package of
// `./dev release` with dpkg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

// An application to pack, and the consumer project built against an
// installed vorlan.
class WithApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_.path() / "app";
    vt::write_file(app_ / "bin/greet", "#!/bin/sh\necho \"greeting: $(cat \"$(dirname \"$0\")/../msg.txt\")\"\n",
                   fs::perms::owner_all);
    vt::write_file(app_ / "msg.txt", "one");
    fs::create_directories(temp_.path() / "tmp");
  }

  // Nothing may point the tools at the build tree.
  vt::RunOptions tools() const {
    vt::RunOptions options;
    options.env["VORLAN_LAUNCHER_ARCHIVE"] = std::nullopt;
    options.timeout_seconds = 180;
    return options;
  }

  vt::RunResult run_launcher(const fs::path& launcher) const {
    vt::RunOptions options;
    options.env = vt::home_env(temp_.path() / "home");
    options.env["TMPDIR"] = (temp_.path() / "tmp").string();
    return vt::run(launcher, {}, options);
  }

  // Configures tests/consumer into build with more arguments.
  void configure_consumer(const fs::path& build, const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"-S", VORLAN_SOURCE_DIR "/tests/consumer", "-B", build.string(),
                                     "-G", CMAKE_GENERATOR_NAME, "-DAPP_DIR=" + app_.string()};
    args.insert(args.end(), more.begin(), more.end());
    vt::RunResult configured = vt::run(CMAKE_COMMAND, args, tools());
    ASSERT_EQ(configured.exit_code(), 0) << configured.out << configured.err;
  }

  // Builds the consumer and runs both its launchers, which must greet with
  // message.
  void build_and_run_consumer(const fs::path& build, const std::string& message) const {
    vt::RunResult built = vt::run(CMAKE_COMMAND, {"--build", build.string()}, tools());
    ASSERT_EQ(built.exit_code(), 0) << built.out << built.err;
    // One written by the packer itself, one linked with the compiler.
    for (const char* launcher : {"greeter-launcher", "greeter-linked"}) {
      vt::RunResult ran = run_launcher(build / launcher);
      EXPECT_EQ(ran.exit_code(), 0) << launcher << ran.err;
      EXPECT_EQ(ran.out, "greeting: " + message + "\n") << launcher;
    }
  }

  vt::TempDir temp_;
  fs::path app_;
};

class Installed : public WithApp {
 protected:
  void SetUp() override {
    WithApp::SetUp();
    prefix_ = temp_.path() / "prefix";
    vt::RunResult installed =
        vt::run(CMAKE_COMMAND, {"--install", VORLAN_BINARY_DIR, "--prefix", prefix_.string()}, tools());
    ASSERT_EQ(installed.exit_code(), 0) << installed.out << installed.err;
  }

  fs::path prefix_;
};

TEST_F(Installed, PackerFindsTheInstalledArchive) {
  for (const char* file : {"bin/vorlan-pack", VORLAN_INSTALL_LIBDIR "/vorlan/libvorlan_launcher.a",
                           VORLAN_INSTALL_LIBDIR "/cmake/vorlan/vorlanConfig.cmake",
                           VORLAN_INSTALL_LIBDIR "/cmake/vorlan/vorlanConfigVersion.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
  }
  fs::path launcher = temp_.path() / "greeter";
  vt::RunResult packed = vt::run(prefix_ / "bin/vorlan-pack",
                                 {"pack", app_.string(), "--main", "bin/greet", "-o", launcher.string(),
                                  "--level", "3", "--link-with-compiler"},
                                 tools());
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  vt::RunResult ran = run_launcher(launcher);
  EXPECT_EQ(ran.exit_code(), 0) << ran.err;
  EXPECT_EQ(ran.out, "greeting: one\n");
}

// The packer copied alone to a machine without a toolchain: no archive
// beside it or below its prefix, no compiler in PATH, CXX unset.
TEST_F(Installed, PackerAloneIsAllAUserNeeds) {
  fs::path alone = temp_.path() / "alone/vorlan-pack";
  fs::create_directories(alone.parent_path());
  fs::copy_file(prefix_ / "bin/vorlan-pack", alone);
  fs::create_directories(temp_.path() / "empty-bin");
  vt::RunOptions options = tools();
  options.env["PATH"] = (temp_.path() / "empty-bin").string();
  options.env["CXX"] = std::nullopt;
  options.env["TMPDIR"] = (temp_.path() / "tmp").string();
  fs::path launcher = temp_.path() / "greeter";
  vt::RunResult packed =
      vt::run(alone, {"pack", app_.string(), "--main", "bin/greet", "-o", launcher.string(), "--level", "3"}, options);
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  vt::RunResult ran = run_launcher(launcher);
  EXPECT_EQ(ran.exit_code(), 0) << ran.err;
  EXPECT_EQ(ran.out, "greeting: one\n");
}

TEST_F(Installed, ConsumerProjectPacksAndRepacksOnChange) {
  fs::path build = temp_.path() / "consumer-build";
  // With the aarch64 launcher installed too, the consumer links one for
  // it (ARCH) with the cross compiler and the archive installed for it.
  bool other = fs::exists(prefix_ / VORLAN_INSTALL_LIBDIR / "vorlan/aarch64/libvorlan_launcher.a");
  ASSERT_NO_FATAL_FAILURE(configure_consumer(build, {"-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DAPP_VERSION=2.5",
                                                     other ? "-DOTHER_ARCH=arm64" : "-DOTHER_ARCH="}));

  for (const char* message : {"one", "two"}) {
    SCOPED_TRACE(message);
    vt::write_file(app_ / "msg.txt", message);
    ASSERT_NO_FATAL_FAILURE(build_and_run_consumer(build, message));
  }
  // The target directory and version the consumer gave reached the launcher.
  EXPECT_TRUE(fs::is_directory(temp_.path() / "tmp/vorlan-consumer-2.5"));
  if (other) {
    vt::RunResult listed = vt::run(prefix_ / "bin/vorlan-pack", {"list", (build / "greeter-other").string()});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    EXPECT_NE(listed.out.find("arch:        aarch64\n"), std::string::npos) << listed.out;
  }
}

// The Debian package of `./dev release`, installed the way a user would:
// dpkg, the example packed with /usr/bin/vorlan-pack, the consumer project
// built against /usr; after dpkg -r nothing of it may be left. Root only;
// it leaves alone a machine where the package is installed already.
class DebianPackage : public WithApp {
 protected:
  void SetUp() override {
    if (VORLAN_SANITIZED) GTEST_SKIP() << "the release artifacts are checked by the default build";
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    std::optional<vt::ReleaseArtifacts> found;
    std::string absent;
    ASSERT_NO_FATAL_FAILURE(vt::find_release_artifacts(&found, &absent));
    if (!found) GTEST_SKIP() << absent;
    package_ = found->package;
    if (package_status() == "install ok installed") {
      GTEST_SKIP() << "a vorlan package is installed on this machine; not replacing it";
    }
    WithApp::SetUp();
  }

  void TearDown() override {
    if (installed_) dpkg({"--remove", "vorlan"});
  }

  // The package's status as dpkg-query tells it; empty when dpkg knows no
  // such package.
  static std::string package_status() {
    vt::RunResult queried = vt::run("/usr/bin/dpkg-query", {"--show", "--showformat=${Status}", "vorlan"});
    return queried.exit_code() == 0 ? queried.out : "";
  }

  // Runs dpkg, waiting while another dpkg or apt holds its lock.
  static vt::RunResult dpkg(const std::vector<std::string>& args) {
    vt::RunOptions options;
    options.timeout_seconds = 180;
    for (int attempt = 1;; ++attempt) {
      vt::RunResult result = vt::run("/usr/bin/dpkg", args, options);
      if (result.exit_code() == 0 || attempt == 60 || result.err.find("lock") == std::string::npos) return result;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }

  fs::path package_;
  bool installed_ = false;
};

TEST_F(DebianPackage, InstallsWorksAndLeavesCleanly) {
  // What the package adds: its paths that are not on the system yet.
  vt::RunResult listing = vt::run("/usr/bin/dpkg-deb", {"--contents", package_.string()});
  ASSERT_EQ(listing.exit_code(), 0) << listing.err;
  std::vector<fs::path> added;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    fs::path path = fs::path("/") / fs::path(line.substr(line.rfind(' ') + 1)).lexically_normal();
    if (!fs::exists(fs::symlink_status(path))) added.push_back(path);
  }
  ASSERT_NE(std::find(added.begin(), added.end(), fs::path("/usr/bin/vorlan-pack")), added.end()) << listing.out;

  installed_ = true;
  vt::RunResult installed = dpkg({"--install", package_.string()});
  ASSERT_EQ(installed.exit_code(), 0) << installed.out << installed.err;
  EXPECT_EQ(package_status(), "install ok installed");
  for (const fs::path& path : added) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;

  // man finds both pages where the package put them.
  if (fs::exists("/usr/bin/man")) {
    struct Page {
      const char* name;
      const char* file;
      const char* title;
    } pages[] = {
        {"vorlan-pack", "/usr/share/man/man1/vorlan-pack.1.gz", "vorlan-pack - pack an application directory"},
        {"vorlan", "/usr/share/man/man7/vorlan.7.gz", "vorlan - what an executable packed by vorlan-pack does"},
    };
    vt::RunOptions wide;
    wide.env = {{"MANWIDTH", "200"}, {"MANPAGER", "cat"}, {"LC_ALL", "C"}};
    for (const Page& page : pages) {
      vt::RunResult where = vt::run("/usr/bin/man", {"-w", page.name}, wide);
      EXPECT_EQ(where.out, std::string(page.file) + "\n") << where.err;
      vt::RunResult shown = vt::run("/usr/bin/man", {page.name}, wide);
      EXPECT_EQ(shown.exit_code(), 0) << shown.err;
      EXPECT_NE(shown.out.find(page.title), std::string::npos) << shown.out.substr(0, 400);
    }
  }

  fs::path hello = temp_.path() / "hello";
  vt::RunResult packed = vt::run(
      "/usr/bin/vorlan-pack",
      {"pack", VORLAN_SOURCE_DIR "/examples/hello", "--main", "hello", "-o", hello.string(), "--quiet"}, tools());
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  vt::RunResult greeted = run_launcher(hello);
  EXPECT_EQ(greeted.exit_code(), 0) << greeted.err;
  EXPECT_NE(greeted.out.find("Greeting: Hello from inside a single file.\n"), std::string::npos) << greeted.out;

  // Found where CMake looks by itself, not in a prefix given to it.
  fs::path build = temp_.path() / "consumer-build";
  ASSERT_NO_FATAL_FAILURE(configure_consumer(build, {"-DAPP_VERSION=3.0"}));
  EXPECT_NE(vt::read_file(build / "CMakeCache.txt").find("\nvorlan_DIR:PATH=/usr/lib/cmake/vorlan\n"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(build_and_run_consumer(build, "one"));

  vt::RunResult removed = dpkg({"--remove", "vorlan"});
  ASSERT_EQ(removed.exit_code(), 0) << removed.out << removed.err;
  installed_ = false;
  EXPECT_EQ(package_status().find("install"), std::string::npos) << package_status();
  EXPECT_EQ(package_status().find("config-files"), std::string::npos) << package_status();
  for (const fs::path& path : added) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left";
}

}  // namespace
