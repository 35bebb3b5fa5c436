// The artifacts of `./dev release` for each architecture: the static
// vorlan-pack, which must work as one file on any Linux of its
// architecture, and the Debian package. Skipped when they have not been
// built (the package's install is tested in install_test). The aarch64 ones
// run where binfmt_misc hands aarch64 programs to an emulator, and skip
// where it cannot.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* debian;        // the package's architecture
  const char* architecture;  // vorlan's name for it
  const char* other;         // the other architecture, whose launcher archive the package holds too
};

class Release : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (VORLAN_SANITIZED) GTEST_SKIP() << "the release artifacts are checked by the default build";
    std::optional<vt::ReleaseArtifacts> found;
    std::string absent;
    ASSERT_NO_FATAL_FAILURE(vt::find_release_artifacts(&found, &absent, GetParam().debian));
    if (!found) GTEST_SKIP() << absent;
    artifacts_ = *found;
  }

  // Skips the test where this machine cannot run the packer.
  void need_to_run() {
    vt::RunResult version = vt::run(artifacts_.packer, {"--version"});
    if (version.exit_code() != 0 && std::string(GetParam().debian) != "amd64") {
      GTEST_SKIP() << "this machine does not run " << GetParam().architecture
                   << " programs: binfmt_misc cannot hand them to an emulator here";
    }
  }

  vt::RunResult in_root(const fs::path& root, const std::string& program, const std::vector<std::string>& args,
                        const vt::EnvChanges& env = {}) {
    vt::RunOptions options;
    options.root = root;
    options.env = env;
    options.timeout_seconds = 120;
    return vt::run(program, args, options);
  }

  vt::TempDir temp_;
  vt::ReleaseArtifacts artifacts_;
};

TEST_P(Release, PackerIsOneStaticFile) {
  EXPECT_EQ(vt::needed_libraries(artifacts_.packer), std::vector<std::string>{});
  EXPECT_FALSE(vt::has_program_interpreter(artifacts_.packer));
  need_to_run();
  vt::RunResult version = vt::run(artifacts_.packer, {"--version"});
  EXPECT_EQ(version.exit_code(), 0) << version.err;
  EXPECT_EQ(version.out, "vorlan-pack " VORLAN_VERSION "\n");
}

// Copied alone into a root that holds nothing else but the example to pack,
// /proc and a scratch directory: no loader, no C library, no /etc, no /tmp,
// and no environment but TMPDIR, where packing keeps the attached data while
// it works. What it packs then runs in the same root, given a static shell
// for the example's script.
TEST_P(Release, StaticPackerPacksInAnEmptyRoot) {
  need_to_run();
  fs::path root = temp_ / "root";
  fs::create_directories(root / "scratch");
  fs::copy_file(artifacts_.packer, root / "vorlan-pack");
  fs::create_directories(root / "examples");
  fs::copy(fs::path(VORLAN_SOURCE_DIR) / "examples/hello", root / "examples/hello",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  vt::RunResult packed =
      in_root(root, "/vorlan-pack", {"pack", "/examples/hello", "--main", "hello", "-o", "/scratch/hello"},
              {{"TMPDIR", "/scratch"}});
  if (packed.exit_code() == vt::kCannotMakeRoot) GTEST_SKIP() << "cannot make a new root here";
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  EXPECT_NE(packed.err.find("vorlan-pack: wrote '/scratch/hello': "), std::string::npos) << packed.err;
  std::vector<fs::path> scratch(fs::directory_iterator(root / "scratch"), fs::directory_iterator{});
  EXPECT_EQ(scratch, std::vector<fs::path>{root / "scratch/hello"});
  vt::RunResult verified = in_root(root, "/vorlan-pack", {"verify", "/scratch/hello"});
  EXPECT_EQ(verified.exit_code(), 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("OK: ", 0), 0u) << verified.out;
  // A script has no architecture: the launcher is the packer's own.
  vt::RunResult listed = in_root(root, "/vorlan-pack", {"list", "/scratch/hello"});
  EXPECT_NE(listed.out.find("arch:        " + std::string(GetParam().architecture) + "\n"), std::string::npos)
      << listed.out;

  const fs::path busybox = "/bin/busybox";
  if (!fs::is_regular_file(busybox) || !vt::needed_libraries(busybox).empty()) {
    GTEST_SKIP() << "no static busybox to run the example's script with (./dev release installs busybox-static)";
  }
  fs::create_directories(root / "bin");
  fs::copy_file(busybox, root / "bin/busybox");
  for (const char* applet : {"sh", "find", "sort", "sed", "cat", "dirname"}) {
    fs::create_symlink("busybox", root / "bin" / applet);
  }
  vt::RunResult ran = in_root(root, "/scratch/hello", {"in root"}, {{"HOME", "/scratch/home"}, {"PATH", "/bin"}});
  EXPECT_EQ(ran.exit_code(), 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("Hello from /scratch/home/.cache/hello/", 0), 0u) << ran.out;
  EXPECT_NE(ran.out.find("Greeting: Hello from inside a single file.\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Arguments (1):\n  [in root]\n"), std::string::npos) << ran.out;
}

// The static packer compresses with another build of the library than the
// packer built for the tests: its attached data must be the same bytes, for
// every thread count.
TEST_P(Release, StaticPackerCompressesAsTheBuiltOne) {
  need_to_run();
  fs::path app = temp_ / "app";
  vt::write_file(app / "main", "#!/bin/sh\n", fs::perms::owner_all);
  // Repeats 1 MiB apart: found only by a compressor that looks back across
  // a frame's whole window; frames are compressed apart, so repeats in
  // another frame do not count.
  std::string block = vt::noise(1 << 20, 7);
  for (int i = 0; i < 17; ++i) {
    vt::write_file(app / ("part" + std::to_string(i)), std::to_string(i) + block);
  }
  struct Run {
    fs::path packer;
    const char* threads;
    fs::path output;
  } runs[] = {
      {vt::pack_exe(), "2", temp_ / "built-2"},
      {artifacts_.packer, "2", temp_ / "static-2"},
      {artifacts_.packer, "1", temp_ / "static-1"},
  };
  for (const Run& run : runs) {
    vt::RunOptions options;
    options.timeout_seconds = 180;
    vt::RunResult made = vt::run(run.packer, {"payload", app.string(), "--main", "main", "-o", run.output.string(),
                                              "--level", "1", "--threads", run.threads, "--quiet"},
                                 options);
    ASSERT_EQ(made.exit_code(), 0) << run.output << made.err;
  }
  const std::string built = vt::read_file(runs[0].output);
  EXPECT_GT(built.size(), 1u << 20);
  EXPECT_LT(built.size(), 8u << 20) << "the repeats were not found";
  EXPECT_TRUE(vt::read_file(runs[1].output) == built) << "static packer, 2 threads";
  EXPECT_TRUE(vt::read_file(runs[2].output) == built) << "static packer, 1 thread";
}

// What the package holds, where, and the fields a package manager reads.
TEST_P(Release, PackageHoldsTheInstallTree) {
  vt::RunResult fields = vt::run("/usr/bin/dpkg-deb", {"--field", artifacts_.package.string()});
  ASSERT_EQ(fields.exit_code(), 0) << fields.err;
  for (const std::string& field : {std::string("Package: vorlan\n"), std::string("Version: " VORLAN_VERSION "\n"),
                                   "Architecture: " + std::string(GetParam().debian) + "\n"}) {
    EXPECT_NE(fields.out.find(field), std::string::npos) << field << fields.out;
  }
  // Every program in it is static, so it depends on nothing.
  EXPECT_EQ(fields.out.find("Depends:"), std::string::npos) << fields.out;

  fs::path tree = temp_ / "tree";
  vt::RunResult extracted = vt::run("/usr/bin/dpkg-deb", {"--extract", artifacts_.package.string(), tree.string()});
  ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_directory()) files.insert("/" + fs::relative(entry.path(), tree).string());
  }
  const std::string cmake_dir = "/usr/lib/cmake/vorlan/";
  // The guide, as the README links to it.
  std::set<std::string> guide;
  const fs::path docs = fs::path(VORLAN_SOURCE_DIR) / "docs";
  for (const auto& entry : fs::recursive_directory_iterator(docs)) {
    if (entry.path().extension() == ".md") {
      guide.insert("/usr/share/doc/vorlan/docs/" + fs::relative(entry.path(), docs).string());
    }
  }
  ASSERT_TRUE(guide.count("/usr/share/doc/vorlan/docs/format.md"));
  for (const std::string& page : guide) EXPECT_TRUE(files.erase(page)) << page << " is not in the package";
  EXPECT_EQ(files, (std::set<std::string>{
                       "/usr/bin/vorlan-pack",
                       "/usr/lib/vorlan/libvorlan_launcher.a",
                       "/usr/lib/vorlan/" + std::string(GetParam().other) + "/libvorlan_launcher.a",
                       cmake_dir + "VorlanAddLauncher.cmake",
                       cmake_dir + "vorlanConfig.cmake",
                       cmake_dir + "vorlanConfigVersion.cmake",
                       cmake_dir + "vorlanTargets.cmake",
                       cmake_dir + "vorlanTargets-release.cmake",
                       "/usr/share/bash-completion/completions/vorlan-pack",
                       "/usr/share/doc/vorlan/README.md",
                       "/usr/share/doc/vorlan/changelog.gz",
                       "/usr/share/doc/vorlan/copyright",
                       "/usr/share/man/man1/vorlan-pack.1.gz",
                       "/usr/share/man/man7/vorlan.7.gz",
                   }));
  EXPECT_TRUE(vt::read_file(tree / "usr/bin/vorlan-pack") == vt::read_file(artifacts_.packer))
      << "the package's vorlan-pack is not the one-file packer";
  vt::RunResult changelog = vt::run("/bin/gzip", {"-dc", (tree / "usr/share/doc/vorlan/changelog.gz").string()});
  EXPECT_EQ(changelog.out.rfind("vorlan (" VORLAN_VERSION ") ", 0), 0u) << changelog.out;
  // vorlan's own licence, whole, then each linked library's.
  const std::string copyright = vt::read_file(tree / "usr/share/doc/vorlan/copyright");
  const std::string licence = vt::read_file(fs::path(VORLAN_SOURCE_DIR) / "LICENSE");
  EXPECT_NE(copyright.find("released under the MIT licence"), std::string::npos) << copyright.substr(0, 400);
  EXPECT_NE(copyright.find(licence), std::string::npos) << "LICENSE is not in the copyright file";
  for (const char* library : {"libzstd-dev", "libdeflate-dev", "musl-dev"}) {
    EXPECT_NE(copyright.find("from Debian's " + std::string(library)), std::string::npos) << library;
  }
}

TEST_P(Release, LintianFindsNoErrors) {
  const fs::path lintian = "/usr/bin/lintian";
  if (!fs::exists(lintian)) GTEST_SKIP() << "lintian is not installed (./dev release installs it)";
  vt::RunOptions options;
  options.timeout_seconds = 240;
  vt::RunResult checked = vt::run(lintian, {"--fail-on", "error", artifacts_.package.string()}, options);
  EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.err;
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_EQ(line.find("no-manual-page"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, Release,
                         testing::Values(Target{"amd64", "x86-64", "aarch64"}, Target{"arm64", "aarch64", "x86-64"}),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.debian); });

}  // namespace
