// A tree as it was packed: names of one file unpacked as hard links of each
// other, files of the same content stored once and written as files of
// their own, empty directories kept. Each start that finds the tree whole
// writes nothing, and a repair replaces only the name that differs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

// Names of one file, in stream order: the first holds the content.
const std::vector<std::string> kLinked = {"data/big", "data/big-link", "lib/other-name"};
// Files of the same content as data/big, each a file of its own.
const std::vector<std::string> kCopies = {"data/copy", "tools/copy-x"};
const std::vector<std::string> kEmptyDirectories = {"logs", "var/run"};

using vt::same_file;
using vt::status_of;

// Inode, modification and change time of a name: what tells one that was
// written, replaced or touched since (a new link to a file changes its
// change time alone).
struct Identity {
  ino_t inode = 0;
  int64_t modified[2] = {};
  int64_t changed[2] = {};
  bool operator==(const Identity&) const = default;
  bool same_file_unwritten(const Identity& other) const {
    return inode == other.inode && modified[0] == other.modified[0] && modified[1] == other.modified[1];
  }
};

// Every file and link of the application below root (the launcher's own
// files aside).
std::map<std::string, Identity> identities(const fs::path& root) {
  std::map<std::string, Identity> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if ((item.is_directory() && !item.is_symlink()) || item.path().filename().string().starts_with(".vorlan-")) {
      continue;
    }
    struct stat status = status_of(item.path());
    found[fs::relative(item.path(), root).string()] = {
        status.st_ino, {status.st_mtim.tv_sec, status.st_mtim.tv_nsec}, {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
  }
  return found;
}

void write_in_place(const fs::path& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

class SharedFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_.path() / "app";
    content_ = vt::noise(300000, 17);
    vt::write_file(app_ / "run", "#!/bin/sh\necho ran\n", fs::perms::owner_all);
    vt::write_file(app_ / kLinked[0], content_);
    for (size_t i = 1; i < kLinked.size(); ++i) {
      fs::create_directories((app_ / kLinked[i]).parent_path());
      fs::create_hard_link(app_ / kLinked[0], app_ / kLinked[i]);
    }
    vt::write_file(app_ / kCopies[0], content_);
    vt::write_file(app_ / kCopies[1], content_, fs::perms::owner_all);
    for (const std::string& directory : kEmptyDirectories) fs::create_directories(app_ / directory);
    fs::create_symlink("big", app_ / "data/big-symlink");
  }

  RunResult start(const fs::path& launcher) {
    RunOptions options;
    options.env = vt::home_env(temp_.path() / "home");
    return vt::run(launcher, {}, options);
  }

  void expect_started(const fs::path& launcher) {
    RunResult result = start(launcher);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
  }

  // The tree below root is the application's, hard links linked, copies
  // and directories each their own.
  void expect_tree(const fs::path& root) {
    for (const std::string& name : kLinked) {
      EXPECT_EQ(vt::read_file(root / name), content_) << name;
      EXPECT_TRUE(same_file(root / kLinked[0], root / name)) << name;
    }
    for (const std::string& name : kCopies) {
      EXPECT_EQ(vt::read_file(root / name), content_) << name;
      EXPECT_FALSE(same_file(root / kLinked[0], root / name)) << name;
    }
    EXPECT_FALSE(same_file(root / kCopies[0], root / kCopies[1]));
    EXPECT_TRUE(status_of(root / kCopies[1]).st_mode & S_IXUSR);
    EXPECT_FALSE(status_of(root / kCopies[0]).st_mode & S_IXUSR);
    for (const std::string& directory : kEmptyDirectories) {
      EXPECT_TRUE(S_ISDIR(status_of(root / directory).st_mode)) << directory;
    }
  }

  vt::TempDir temp_;
  fs::path app_;
  std::string content_;
};

// Pack, a first start, a start that writes nothing, repairs of a linked
// name and of a copy that touch no other name, then verify and extract.
TEST_F(SharedFilesTest, RoundTripsThroughStartsRepairsAndExtract) {
  fs::path launcher = temp_.path() / "launcher";
  fs::path target = temp_.path() / "target";
  vt::pack_launcher(app_, "run", launcher, {"--target-spec", target.string()});

  // The content (incompressible) is stored once.
  RunResult listed = vt::run(vt::pack_exe(), {"list", launcher.string(), "--json"});
  std::smatch compressed;
  ASSERT_TRUE(std::regex_search(listed.out, compressed, std::regex("\"compressed_bytes\": ([0-9]+)"))) << listed.out;
  EXPECT_LT(std::stoull(compressed[1]), content_.size() * 3 / 2);

  expect_started(launcher);
  expect_tree(target);

  auto before = identities(target);
  expect_started(launcher);
  EXPECT_EQ(identities(target), before) << "a start of a whole tree wrote";

  // Another file of the content put under a linked name: that name alone
  // is replaced by a link again, the others are left as they are.
  fs::remove(target / kLinked[1]);
  vt::write_file(target / kLinked[1], "something else");
  expect_started(launcher);
  expect_tree(target);
  EXPECT_TRUE(identities(target)[kLinked[0]].same_file_unwritten(before[kLinked[0]]));
  EXPECT_EQ(identities(target)[kCopies[0]], before[kCopies[0]]);

  // Written in place through one name, the file is damaged under all of
  // them. The repair writes a new file and links the names to it; the
  // damaged file, which another build could share, is never written.
  fs::path outside = temp_.path() / "shared-elsewhere";
  fs::create_hard_link(target / kLinked[2], outside);
  write_in_place(target / kLinked[2], "damage");
  std::string damaged = vt::read_file(outside);
  expect_started(launcher);
  expect_tree(target);
  EXPECT_EQ(vt::read_file(outside), damaged);
  EXPECT_FALSE(same_file(outside, target / kLinked[0]));

  // A damaged copy is replaced by a copy; its source stays as it is.
  before = identities(target);
  write_in_place(target / kCopies[1], "damage");
  expect_started(launcher);
  expect_tree(target);
  auto after = identities(target);
  EXPECT_EQ(after[kLinked[0]], before[kLinked[0]]);
  EXPECT_TRUE(after[kCopies[0]].same_file_unwritten(before[kCopies[0]]));
  EXPECT_NE(after[kCopies[1]].inode, before[kCopies[1]].inode);

  RunResult verified = vt::run(vt::pack_exe(), {"verify", launcher.string()});
  EXPECT_EQ(verified.exit_code(), 0) << verified.err;
  EXPECT_NE(verified.out.find("2 directories"), std::string::npos) << verified.out;

  fs::path extracted = temp_.path() / "extracted";
  RunResult extract = vt::run(vt::pack_exe(), {"extract", launcher.string(), extracted.string()});
  ASSERT_EQ(extract.exit_code(), 0) << extract.err;
  expect_tree(extracted);
  EXPECT_EQ(fs::read_symlink(extracted / "data/big-symlink"), "big");
}

// With --reuse stat, the record trusts an empty directory the application
// has filled since: a start then decodes nothing, which the link, made
// afresh by every decoding pass, shows.
TEST_F(SharedFilesTest, ADirectoryFilledByTheApplicationNeedsNoRepair) {
  for (const char* reuse : {"checksum", "stat"}) {
    SCOPED_TRACE(reuse);
    fs::path launcher = temp_.path() / (std::string("launcher-") + reuse);
    fs::path target = temp_.path() / (std::string("target-") + reuse);
    vt::pack_launcher(app_, "run", launcher, {"--target-spec", target.string(), "--reuse", reuse});
    expect_started(launcher);
    expect_started(launcher);  // the reuse record is in place
    vt::write_file(target / "logs/app.log", "started\n");
    ino_t link = status_of(target / "data/big-symlink").st_ino;
    expect_started(launcher);
    EXPECT_EQ(status_of(target / "data/big-symlink").st_ino, link);
    EXPECT_EQ(vt::read_file(target / "logs/app.log"), "started\n");

    // A directory removed is made again.
    fs::remove(target / "var/run");
    expect_started(launcher);
    expect_tree(target);
  }
}

// A build's first start beside an older one takes the files that are the
// same there; its own names of one file are still links of each other, its
// copies still files of their own, and the older build stays as it was.
TEST_F(SharedFilesTest, AnUpgradeKeepsLinksCopiesAndDirectories) {
  fs::path builds = temp_.path() / "builds";
  auto pack = [&](const std::string& version) {
    vt::pack_launcher(app_, "run", temp_.path() / ("launcher-" + version),
                      {"--name", "demo", "--target-spec", (builds / "{VERSION}").string(), "--app-version", version,
                       "--keep-builds", "all"});
  };
  pack("v1");
  vt::write_file(app_ / "changed", "second build\n");
  pack("v2");
  expect_started(temp_.path() / "launcher-v1");
  auto old_build = identities(builds / "v1");
  expect_started(temp_.path() / "launcher-v2");
  expect_tree(builds / "v2");
  expect_tree(builds / "v1");
  // Files taken as links gain a link, which changes nothing else of them.
  for (const auto& [name, identity] : identities(builds / "v1")) {
    EXPECT_TRUE(identity.same_file_unwritten(old_build[name])) << name;
  }
  auto before = identities(builds / "v2");
  expect_started(temp_.path() / "launcher-v2");
  EXPECT_EQ(identities(builds / "v2"), before) << "a start of a whole tree wrote";
}

}  // namespace
