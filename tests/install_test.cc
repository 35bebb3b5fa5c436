// The installed tree: vorlan-pack finds the installed launcher archive on
// its own, and another CMake project packs an application through
// find_package(vorlan) and vorlan_add_launcher().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = temp_.path() / "prefix";
    vt::RunResult installed =
        vt::run(CMAKE_COMMAND, {"--install", VORLAN_BINARY_DIR, "--prefix", prefix_.string()}, tools());
    ASSERT_EQ(installed.exit_code(), 0) << installed.out << installed.err;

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

  vt::TempDir temp_;
  fs::path prefix_;
  fs::path app_;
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
  vt::RunResult configured =
      vt::run(CMAKE_COMMAND,
              {"-S", VORLAN_SOURCE_DIR "/tests/consumer", "-B", build.string(), "-G", CMAKE_GENERATOR_NAME,
               "-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DAPP_DIR=" + app_.string(), "-DAPP_VERSION=2.5"},
              tools());
  ASSERT_EQ(configured.exit_code(), 0) << configured.out << configured.err;

  for (const char* message : {"one", "two"}) {
    SCOPED_TRACE(message);
    vt::write_file(app_ / "msg.txt", message);
    vt::RunResult built = vt::run(CMAKE_COMMAND, {"--build", build.string()}, tools());
    ASSERT_EQ(built.exit_code(), 0) << built.out << built.err;
    // One written by the packer itself, one linked with the compiler.
    for (const char* launcher : {"greeter-launcher", "greeter-linked"}) {
      vt::RunResult ran = run_launcher(build / launcher);
      EXPECT_EQ(ran.exit_code(), 0) << launcher << ran.err;
      EXPECT_EQ(ran.out, "greeting: " + std::string(message) + "\n") << launcher;
    }
  }
  // The target directory and version the consumer gave reached the launcher.
  EXPECT_TRUE(fs::is_directory(temp_.path() / "tmp/vorlan-consumer-2.5"));
}

}  // namespace
