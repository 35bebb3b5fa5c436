// A build's first start beside an older build of the same application takes
// the files that are the same there instead of writing them: linked where
// the file system allows, so the two builds share them. What is shared
// stays safe: a file that differs in the old build is not taken, a repair
// in either build replaces its own name only, and removing the old build
// removes names only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "format/format.h"
#include "support.h"
#include "tree/tree.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

// The files the old build has and the new one takes unchanged; data/c.txt
// changes and data/new.txt is added.
const std::vector<std::string> kUnchanged = {"app", "bin/tool", "data/a.txt", "data/b.bin"};

using vt::same_file;
using vt::status_of;

class UpgradeTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_ / "app-dir";
    vt::install_probe(app_);
    vt::write_file(app_ / "bin/tool", "#!/bin/sh\necho tool\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    vt::write_file(app_ / "data/a.txt", "a, the same in both builds\n");
    vt::write_file(app_ / "data/b.bin", vt::noise(300000, 7));
    vt::write_file(app_ / "data/c.txt", "c, first build\n");
    vt::write_file(app_ / "data/empty", "");
    fs::create_symlink("a.txt", app_ / "data/a-link");
    vt::write_manifest(app_, {"bin/tool", "data/a.txt", "data/b.bin", "data/c.txt", "data/empty"});
    // The manifest differs between the builds; it is not among kUnchanged.
    packed("v1", keep_);
    vt::write_file(app_ / "data/c.txt", "c, second build, longer\n");
    vt::write_file(app_ / "data/new.txt", "new in the second build\n");
    vt::write_manifest(app_, {"bin/tool", "data/a.txt", "data/b.bin", "data/c.txt", "data/empty", "data/new.txt"});
    packed("v2", keep_);
  }

  // Packs the application as it stands as build version.
  void packed(const std::string& version, const std::string& keep) {
    vt::pack_launcher(app_, "app", temp_ / ("launcher-" + version),
                      {"--name", "demo", "--target-spec", (builds_root() / "{VERSION}").string(), "--app-version",
                       version, "--keep-builds", keep});
  }

  fs::path builds_root() const { return builds_.empty() ? temp_ / "builds" : builds_; }
  fs::path build(const std::string& version) { return builds_root() / version; }

  void expect_good_start(const std::string& version, int files) {
    RunOptions options;
    options.env = vt::home_env(temp_ / "home");
    options.env["PROBE_CHECK"] = "1";
    RunResult result = vt::run(temp_ / ("launcher-" + version), {}, options);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok " + std::to_string(files)), std::string::npos) << result.out;
  }

  vt::TempDir temp_;
  fs::path app_;
  fs::path builds_;  // where the builds go, when not temp_/builds
  std::string keep_ = "all";
};

// Whether files in directory can be cloned (FICLONE): where they can, an
// upgrade takes files as clones, not links.
bool file_system_clones(const fs::path& directory) {
  vt::write_file(directory / "clone-probe", "probe");
  int source = open((directory / "clone-probe").c_str(), O_RDONLY | O_CLOEXEC);
  int clone = open((directory / "clone-probe-2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool clones = source >= 0 && clone >= 0 && ioctl(clone, FICLONE, source) == 0;
  if (source >= 0) close(source);
  if (clone >= 0) close(clone);
  fs::remove(directory / "clone-probe");
  fs::remove(directory / "clone-probe-2");
  return clones;
}

// Whether some extent of file is shared with another file (FIEMAP).
bool shares_extents(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fsync(fd);
  constexpr unsigned kExtents = 32;
  std::vector<unsigned char> buffer(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  bool shared = false;
  if (ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) shared = true;
    }
  }
  close(fd);
  return shared;
}

TEST_F(UpgradeTest, UnchangedFilesAreTakenChangedOnesWritten) {
  if (file_system_clones(temp_.path())) GTEST_SKIP() << "this file system clones: files are not linked";
  expect_good_start("v1", 5);
  expect_good_start("v2", 6);
  for (const std::string& name : kUnchanged) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(same_file(build("v1") / name, build("v2") / name)) << "not taken from the older build";
    EXPECT_EQ(status_of(build("v2") / name).st_nlink, 2u);
  }
  EXPECT_FALSE(same_file(build("v1") / "data/c.txt", build("v2") / "data/c.txt"));
  EXPECT_EQ(vt::read_file(build("v1") / "data/c.txt"), "c, first build\n");
  EXPECT_EQ(vt::read_file(build("v2") / "data/c.txt"), "c, second build, longer\n");
  EXPECT_EQ(vt::read_file(build("v2") / "data/new.txt"), "new in the second build\n");
  EXPECT_EQ(fs::read_symlink(build("v2") / "data/a-link"), "a.txt");
  EXPECT_TRUE(status_of(build("v2") / "bin/tool").st_mode & S_IXUSR);
  // Nothing of the taking is left behind, and a warm start finds it whole.
  EXPECT_TRUE(vt::temporary_files(temp_ / "builds").empty());
  expect_good_start("v2", 6);
  expect_good_start("v1", 5);
}

// A file of the older build that is no longer what its index recorded is
// not taken: it is written from the attached data instead, and the older
// build's file is left as it is.
TEST_F(UpgradeTest, AFileThatDiffersInTheOlderBuildIsNotTaken) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"same size and time, other content", "data/a.txt",
       [](const fs::path& file) {
         struct stat before = status_of(file);
         int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "A", 1, 0), 1);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       }},
      {"another modification time", "data/b.bin",
       [](const fs::path& file) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"execute bit taken away", "bin/tool", [](const fs::path& file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); }},
      {"a link in its place", "data/a.txt",
       [](const fs::path& file) {
         fs::rename(file, file.parent_path() / "moved.txt");
         fs::create_symlink("moved.txt", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp_ / "builds");
    expect_good_start("v1", 5);
    c.change(build("v1") / c.name);
    struct stat old_before = status_of(build("v1") / c.name);
    expect_good_start("v2", 6);
    struct stat taken = status_of(build("v2") / c.name);
    EXPECT_FALSE(old_before.st_ino == taken.st_ino) << "a file that differs was taken";
    EXPECT_EQ(vt::read_file(build("v2") / c.name), vt::read_file(app_ / c.name));
    EXPECT_EQ(status_of(build("v1") / c.name).st_ino, old_before.st_ino) << "the older build's file was replaced";
    for (const std::string& name : kUnchanged) {
      if (name != c.name) {
        EXPECT_TRUE(same_file(build("v1") / name, build("v2") / name)) << name;
      }
    }
  }
}

// A shared file written in place shows in both builds; each build's start
// repairs it by replacing its own name, which leaves the other build's
// file as it is. A file replaced in one build is not seen by the other.
TEST_F(UpgradeTest, ARepairInOneBuildLeavesTheOtherAlone) {
  if (file_system_clones(temp_.path())) GTEST_SKIP() << "this file system clones: files are not linked";
  expect_good_start("v1", 5);
  expect_good_start("v2", 6);
  fs::path old_a = build("v1") / "data/a.txt";
  fs::path new_a = build("v2") / "data/a.txt";
  ASSERT_TRUE(same_file(old_a, new_a));
  {
    int fd = open(new_a.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
  }
  std::string written = vt::read_file(old_a);
  expect_good_start("v2", 6);
  EXPECT_EQ(vt::read_file(new_a), vt::read_file(app_ / "data/a.txt"));
  EXPECT_FALSE(same_file(old_a, new_a)) << "repaired in place";
  EXPECT_EQ(vt::read_file(old_a), written) << "the repair of one build changed the other";
  expect_good_start("v1", 5);
  EXPECT_EQ(vt::read_file(old_a), vt::read_file(app_ / "data/a.txt"));

  // Replaced by name in the older build: the newer one keeps its file.
  fs::path old_b = build("v1") / "data/b.bin";
  fs::path new_b = build("v2") / "data/b.bin";
  ASSERT_TRUE(same_file(old_b, new_b));
  ino_t shared = status_of(new_b).st_ino;
  fs::remove(old_b);
  vt::write_file(old_b, "replaced");
  expect_good_start("v1", 5);
  EXPECT_EQ(status_of(new_b).st_ino, shared);
  EXPECT_EQ(vt::read_file(new_b), vt::read_file(app_ / "data/b.bin"));
  expect_good_start("v2", 6);
  EXPECT_EQ(status_of(new_b).st_ino, shared) << "an intact file was written again";
}

// Removing the older build (the first start of the newer one does, with
// --keep-builds 0) removes its names; the files the newer build took stay.
class UpgradePruneTest : public UpgradeTest {
 protected:
  void SetUp() override {
    keep_ = "0";
    UpgradeTest::SetUp();
  }
};

TEST_F(UpgradePruneTest, RemovingTheOlderBuildLeavesTheNewerWhole) {
  expect_good_start("v1", 5);
  // No build started in the last 15 minutes is removed.
  fs::path mark = build("v1") / BUILD_MARK_NAME;
  const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, mark.c_str(), long_ago, 0), 0);
  expect_good_start("v2", 6);
  EXPECT_FALSE(fs::exists(build("v1"))) << "the older build was not removed";
  for (const std::string& name : kUnchanged) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vt::read_file(build("v2") / name), vt::read_file(app_ / name));
    EXPECT_EQ(status_of(build("v2") / name).st_nlink, 1u);
  }
  expect_good_start("v2", 6);
}

// An application of many frames where build 2 changes one small file: its
// first start beside build 1 decodes only the frames holding what changed.
// The proof: frames that hold nothing but unchanged files (one of a run of
// frames of a large file among them) are damaged in build 2's launcher,
// which a cold start of it reports, and which the upgrade never notices.
class FrameSkipTest : public UpgradeTest {
 protected:
  void SetUp() override {
    app_ = temp_ / "app-dir";
    vt::install_probe(app_);
    vt::write_file(app_ / "data/changed.txt", "first build\n");
    std::vector<std::string> shipped = {"data/changed.txt"};
    // Incompressible, so each lands in a frame of its own (and the large
    // one in a run of frames), and its bytes stand in the attached data
    // as they are.
    for (int i = 0; i < 12; ++i) {
      char name[32];
      snprintf(name, sizeof name, "data/f%02d.bin", i);
      vt::write_file(app_ / name, vt::noise(2500000, static_cast<uint32_t>(100 + i)));
      shipped.push_back(name);
    }
    vt::write_file(app_ / "data/zbig.bin", vt::noise(9000000, 99));
    shipped.push_back("data/zbig.bin");
    vt::write_manifest(app_, shipped);
    packed("v1", "all");
    vt::write_file(app_ / "data/changed.txt", "second build, longer\n");
    vt::write_manifest(app_, shipped);
    packed("v2", "all");
    files_ = static_cast<int>(shipped.size());
  }

  // Frames of 4 MiB, so that a few files make several of them.
  void packed(const std::string& version, const std::string& keep) {
    vt::pack_launcher(app_, "app", temp_ / ("launcher-" + version),
                      {"--name", "demo", "--target-spec", (temp_ / "builds/{VERSION}").string(), "--app-version",
                       version, "--keep-builds", keep, "--window-log", "22"});
  }

  // Damages the frame of the launcher that holds content's bytes so that
  // it no longer decodes (content passed over unread is never checked).
  static void damage_frame_of(std::string& launcher, const std::string& content) {
    size_t at = launcher.find(content);
    ASSERT_NE(at, std::string::npos) << "the content is not stored as it is";
    size_t frame = launcher.rfind(std::string("\x28\xb5\x2f\xfd", 4), at);
    ASSERT_NE(frame, std::string::npos);
    vt::break_block(launcher, 1, frame);
  }

  int files_ = 0;
};

TEST_F(FrameSkipTest, FramesOfTakenFilesOnlyAreNeverDecoded) {
  std::string launcher = vt::read_file(temp_ / "launcher-v2");
  // A late frame (past those the decoding threads take up before the
  // older build has been checked) and the middle of a run of frames.
  damage_frame_of(launcher, vt::read_file(app_ / "data/f10.bin").substr(1000000, 4096));
  damage_frame_of(launcher, vt::read_file(app_ / "data/zbig.bin").substr(5000000, 4096));
  vt::write_file(temp_ / "launcher-v2", launcher,
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);

  RunOptions options;
  options.env = vt::home_env(temp_ / "home");
  options.env["PROBE_CHECK"] = "1";
  RunResult cold = vt::run(temp_ / "launcher-v2", {}, options);
  EXPECT_EQ(cold.exit_code(), 2) << "the damage goes unnoticed where it is decoded";
  EXPECT_EQ(cold.out, vt::decode_failure(temp_ / "launcher-v2"));
  fs::remove_all(temp_ / "builds");

  expect_good_start("v1", files_);
  expect_good_start("v2", files_);
  EXPECT_EQ(vt::read_file(build("v2") / "data/changed.txt"), "second build, longer\n");
  for (const char* name : {"data/f10.bin", "data/zbig.bin", "data/f03.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(same_file(build("v1") / name, build("v2") / name));
    EXPECT_EQ(vt::read_file(build("v2") / name), vt::read_file(app_ / name));
  }
  EXPECT_TRUE(vt::temporary_files(temp_ / "builds").empty());
  expect_good_start("v2", files_);
}

// A file of a frame left out that cannot be taken after all (here: its
// change time keeps moving, as a chmod to the same mode does) sends the
// start back to the beginning of the stream, every frame decoded: the tree
// is whole whichever way each start went.
TEST_F(FrameSkipTest, AFileThatCannotBeTakenAfterAllIsWritten) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(temp_ / "builds");
    expect_good_start("v1", files_);
    const fs::path moving = build("v1") / "data/f09.bin";
    std::atomic<bool> done{false};
    std::thread toucher([&] {
      while (!done.load()) chmod(moving.c_str(), 0600);
    });
    expect_good_start("v2", files_);
    done = true;
    toucher.join();
    for (const char* name : {"data/f09.bin", "data/f10.bin", "data/changed.txt"}) {
      EXPECT_EQ(vt::read_file(build("v2") / name), vt::read_file(app_ / name)) << name;
    }
    EXPECT_TRUE(vt::temporary_files(temp_ / "builds").empty());
    expect_good_start("v2", files_);
  }
}

// Where the file system clones (btrfs here), the files taken are clones:
// files of their own that share the older build's extents, so a write in
// place in one build never shows in the other, and nothing needs repair.
class CloningUpgradeTest : public UpgradeTest {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<vt::LoopMount>("btrfs", std::vector<std::string>{"-q"}, uint64_t{256} << 20);
    if (mount_->path().empty()) GTEST_SKIP() << mount_->why();
    builds_ = mount_->path() / "builds";
    UpgradeTest::SetUp();
  }
  std::unique_ptr<vt::LoopMount> mount_;
};

TEST_F(CloningUpgradeTest, UnchangedFilesAreClonedNotLinked) {
  ASSERT_TRUE(file_system_clones(mount_->path()));
  expect_good_start("v1", 5);
  expect_good_start("v2", 6);
  for (const std::string& name : kUnchanged) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(same_file(build("v1") / name, build("v2") / name)) << "linked where a clone could be made";
    EXPECT_EQ(status_of(build("v2") / name).st_nlink, 1u);
    EXPECT_EQ(vt::read_file(build("v2") / name), vt::read_file(app_ / name));
  }
  // Taken, not written again: the larger file's extents are the older
  // build's.
  EXPECT_TRUE(shares_extents(build("v2") / "data/b.bin"));
  EXPECT_TRUE(status_of(build("v2") / "bin/tool").st_mode & S_IXUSR);
  EXPECT_TRUE(vt::temporary_files(builds_).empty());

  // A write in place in one build stays there.
  const std::string original = vt::read_file(build("v2") / "data/b.bin");
  {
    int fd = open((build("v1") / "data/b.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
  }
  EXPECT_EQ(vt::read_file(build("v2") / "data/b.bin"), original);
  expect_good_start("v2", 6);
  expect_good_start("v1", 5);
  EXPECT_EQ(vt::read_file(build("v1") / "data/b.bin"), original);
}

// A build's first start on slow storage (a cold cache, a network home)
// checks the older build for longer than a waiting start gives a holder
// that shows no work. Here strace delays each of its reads, on one
// processor (so the check runs on two threads, whatever the machine), long
// enough that the check alone lasts well past UNPACK_STALL_SECONDS (one
// read of each file, kFiles of them, on two threads). A second
// start of the same build waits it out, never going on without the lock:
// it writes and links nothing, so the tree is written, and each unchanged
// file linked, once. strace of the second start tells what it did.
class SlowUpgrade : public testing::Test {
 protected:
  static constexpr int kFiles = 160;
  static constexpr const char* kReadDelayMicroseconds = "200000";

  void SetUp() override {
    strace_ = "/usr/bin/strace";
    taskset_ = "/usr/bin/taskset";
    if (!fs::exists(strace_) || !fs::exists(taskset_)) GTEST_SKIP() << "needs strace and taskset";
    if (vt::run(strace_, {"-qq", "-o", "/dev/null", "/bin/true"}).exit_code() != 0) {
      GTEST_SKIP() << "strace cannot trace here (ptrace not allowed)";
    }
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        cpu_ = std::to_string(cpu);
        break;
      }
    }
    app_ = temp_ / "app-dir";
    vt::install_probe(app_);
    std::vector<std::string> shipped;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "data/f" + std::to_string(i) + ".txt";
      vt::write_file(app_ / name, "unchanged file " + std::to_string(i) + "\n");
      shipped.push_back(name);
    }
    shipped.push_back("data/changed.txt");
    vt::write_file(app_ / "data/changed.txt", "first build\n");
    vt::write_manifest(app_, shipped);
    packed("v1");
    vt::write_file(app_ / "data/changed.txt", "second build, longer\n");
    vt::write_manifest(app_, shipped);
    packed("v2");
    files_ = static_cast<int>(shipped.size());
  }

  void packed(const std::string& version) {
    vt::pack_launcher(app_, "app", temp_ / ("launcher-" + version),
                      {"--name", "demo", "--target-spec", (temp_ / "builds/{VERSION}").string(), "--app-version",
                       version, "--keep-builds", "all"});
  }

  // checked: the application reads every file and says whether all are
  // right (not asked of the slowed start, whose every read is slow).
  RunOptions options(bool checked) {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    if (checked) result.env["PROBE_CHECK"] = "1";
    vt::leak_check_off_for_tracing(&result);
    result.timeout_seconds = 180;
    return result;
  }

  fs::path build(const std::string& version) { return temp_ / "builds" / version; }

  vt::TempDir temp_;
  fs::path app_, strace_, taskset_;
  std::string cpu_ = "0";
  int files_ = 0;
};

TEST_F(SlowUpgrade, ASecondStartWaitsForAFirstThatReadsSlowly) {
  RunResult first_build = vt::run(temp_ / "launcher-v1", {}, options(false));
  ASSERT_EQ(first_build.exit_code(), 0) << first_build.err;

  vt::Spawned holder(taskset_,
                     {"-c", cpu_, strace_.string(), "-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                      std::string("inject=read:delay_exit=") + kReadDelayMicroseconds,
                      (temp_ / "launcher-v2").string()},
                     options(false));
  const fs::path lock = build("v2") / UNPACK_LOCK_NAME;
  bool held = false;
  for (int i = 0; i < 6000 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
  }
  ASSERT_TRUE(held) << "the first start never took the unpacking lock";

  const fs::path trace = temp_ / "second.trace";
  RunResult second = vt::run(strace_,
                             {"-f", "-qq", "-o", trace.string(), "-e", "trace=openat,flock,linkat",
                              (temp_ / "launcher-v2").string()},
                             options(true));
  RunResult first = holder.finish(180);
  EXPECT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_NE(second.out.find("check: ok " + std::to_string(files_)), std::string::npos) << second.out;

  // The second start met the lock held, and took it once the first let
  // go: it never gave up on a holder at work.
  const std::string calls = vt::read_file(trace);
  std::smatch opened;
  ASSERT_TRUE(std::regex_search(calls, opened, std::regex(R"(openat\([^,]+, "\.vorlan-unpack", [^)]*\) = (\d+))")))
      << calls;
  const std::string fd = opened[1];
  EXPECT_TRUE(std::regex_search(calls, std::regex("flock\\(" + fd + R"(, LOCK_EX\|LOCK_NB\) += -1 E)")))
      << "never found the lock held";
  EXPECT_TRUE(std::regex_search(calls, std::regex("flock\\(" + fd + R"(, LOCK_EX\|LOCK_NB\) += 0)")))
      << "went on without the lock";
  // It wrote nothing: no mark of a writer, no file, no link.
  EXPECT_FALSE(std::regex_search(calls, std::regex(R"("\.vorlan-writing", [^)]*O_CREAT)"))) << "wrote the tree too";
  EXPECT_EQ(calls.find("O_TMPFILE"), std::string::npos) << "wrote a file too";
  EXPECT_EQ(calls.find("linkat("), std::string::npos) << "linked a file too";

  // Every unchanged file taken once, from the older build: linked, or
  // where the file system clones, a clone with a name of its own.
  const bool clones = file_system_clones(temp_.path());
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "data/f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(name);
    EXPECT_NE(same_file(build("v1") / name, build("v2") / name), clones);
    EXPECT_EQ(status_of(build("v2") / name).st_nlink, clones ? 1u : 2u);
  }
  EXPECT_EQ(vt::read_file(build("v2") / "data/changed.txt"), "second build, longer\n");
  EXPECT_TRUE(vt::temporary_files(temp_ / "builds").empty());
}

// The ways a file is taken, in-process: a hard link only to the very file
// checked, else a copy that is a file of its own.
TEST(TakingAFile, LinkedOnlyWhenItIsTheFileCheckedElseCloned) {
  vt::TempDir temp;
  fs::path from = temp / "old", to = temp / "new";
  fs::create_directories(from);
  fs::create_directories(to);
  const std::string content = vt::noise(200000, 3);
  vt::write_file(from / "f", content);
  int from_fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to_fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int source = open((from / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from_fd, 0);
  ASSERT_GE(to_fd, 0);
  ASSERT_GE(source, 0);
  struct stat checked;
  ASSERT_EQ(fstat(source, &checked), 0);

  TreeTemporary temporary;
  struct stat another = checked;
  another.st_ino += 1;
  EXPECT_FALSE(link_temporary(&temporary, to_fd, from_fd, "f", another)) << "linked a file other than the one checked";
  EXPECT_TRUE(vt::temporary_files(to).empty());

  ASSERT_TRUE(link_temporary(&temporary, to_fd, from_fd, "f", checked));
  ASSERT_TRUE(rename_temporary(&temporary, "linked"));
  EXPECT_TRUE(same_file(from / "f", to / "linked"));

  // Without a temporary, where the name is free.
  EXPECT_TRUE(link_in_place(to_fd, "direct", from_fd, "f", checked));
  EXPECT_TRUE(same_file(from / "f", to / "direct"));
  EXPECT_FALSE(link_in_place(to_fd, "linked", from_fd, "f", checked)) << "a name in use was taken over";
  EXPECT_FALSE(link_in_place(to_fd, "other", from_fd, "f", another)) << "took a file other than the one checked";

  ASSERT_TRUE(copy_temporary(&temporary, to_fd, 0600, source, content.size()));
  ASSERT_TRUE(rename_temporary(&temporary, "cloned"));
  EXPECT_FALSE(same_file(from / "f", to / "cloned"));
  EXPECT_EQ(vt::read_file(to / "cloned"), content);
  // A file of its own: a write to the source does not show in it.
  vt::write_file(from / "f", "changed");
  EXPECT_EQ(vt::read_file(to / "cloned"), content);
  EXPECT_TRUE(vt::temporary_files(to).empty());
  close(source);
  close(from_fd);
  close(to_fd);
}

}  // namespace
