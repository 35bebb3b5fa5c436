// Modification times on file systems that keep them coarser than the
// nanoseconds a launcher records (ext4 with 128-byte inodes: whole seconds;
// FAT: two seconds). A file there has its recorded time as well as that
// file system can keep it, and a start takes it as having it: a warm start
// writes nothing, an upgrade takes the older build's unchanged files, and a
// `--reuse stat` start after a repair finds its record again.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "tree/tree.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

bool kept(const struct timespec& modified, const struct timespec& changed, const struct timespec& time) {
  struct stat status = {};
  status.st_mtim = modified;
  status.st_ctim = changed;
  return time_kept(status, time);
}

// Which unit a file system keeps shows in the change time the kernel
// stamps; a modification time stands for the recorded one when it is that
// time cut down to that unit, never rounded up, never further.
TEST(TimeKept, AsPreciselyAsTheFileSystemKeepsTimes) {
  const struct timespec recorded = {1700000001, 123456789};  // an odd second
  struct Case {
    const char* what;
    struct timespec modified;
    struct timespec changed;
    bool kept;
  };
  const Case cases[] = {
      {"the very time, on any file system", recorded, {1700000500, 0}, true},
      {"nanoseconds kept: the time cut to the second is another", {1700000001, 0}, {1700000500, 987654321}, false},
      {"nanoseconds kept: another time altogether", {1699990001, 0}, {1700000500, 987654321}, false},
      {"seconds kept: the time cut to the second", {1700000001, 0}, {1700000501, 0}, true},
      {"seconds kept: a second earlier is another", {1700000000, 0}, {1700000501, 0}, false},
      {"seconds kept: never rounded up", {1700000002, 0}, {1700000501, 0}, false},
      {"seconds kept: another time altogether", {1699990001, 0}, {1700000501, 0}, false},
      {"FAT: cut to the even second, as its change time is", {1700000000, 0}, {1700000000, 0}, true},
      {"FAT: two seconds earlier is another", {1699999998, 0}, {1699999998, 0}, false},
      {"100 ns kept: cut to 100 ns", {1700000001, 123456700}, {1700000500, 987654300}, true},
      {"100 ns kept: cut to the microsecond is another", {1700000001, 123456000}, {1700000500, 987654300}, false},
      {"10 ms kept: cut to 10 ms", {1700000001, 120000000}, {1700000500, 980000000}, true},
      {"10 ms kept: cut to the second is another", {1700000001, 0}, {1700000500, 980000000}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept(c.modified, c.changed, recorded), c.kept) << c.what;
  }
  // Before 1970 a time is cut towards the past as well.
  const struct timespec early = {-3, 500};  // 2.9999995 s before 1970
  EXPECT_TRUE(kept({-3, 0}, {-100, 0}, early));
  EXPECT_TRUE(kept({-4, 0}, {-4, 0}, early)) << "FAT";
  EXPECT_FALSE(kept({-2, 0}, {-100, 0}, early)) << "rounded up";
}

// A loop-mounted file system of a kind that keeps coarse times.
struct FileSystem {
  const char* label;
  const char* type;                  // as /proc/filesystems lists it
  std::vector<std::string> options;  // of its mkfs
  const char* mount_options;         // beside loop
  time_t unit;                       // what a modification time is cut to, in seconds
  bool hard_links;
  bool modes;                        // keeps each file's mode bits
};

const FileSystem kFileSystems[] = {
    {"Ext4With128ByteInodes", "ext4", {"-q", "-F", "-I", "128"}, "", 1, true, true},
    {"Vfat", "vfat", {}, "umask=077,quiet", 2, false, false},
};

void PrintTo(const FileSystem& kind, std::ostream* out) { *out << kind.label; }

// The files of the application. The noise files are incompressible and
// large enough to land in frames of their own, so a launcher can be
// damaged where only they are: a start that decodes them fails.
constexpr int kNoiseFiles = 12;

std::string noise_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "data/f%02d.bin", i);
  return name;
}

// The frame of launcher that holds content's bytes no longer decodes.
void damage_frame_of(std::string& launcher, const std::string& content) {
  size_t at = launcher.find(content);
  ASSERT_NE(at, std::string::npos) << "the content is not stored as it is";
  size_t frame = launcher.rfind(std::string("\x28\xb5\x2f\xfd", 4), at);
  ASSERT_NE(frame, std::string::npos);
  vt::break_block(launcher, 1, frame);
}

class CoarseTimes : public testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    const FileSystem& kind = GetParam();
    mount_ = std::make_unique<vt::LoopMount>(kind.type, kind.options, uint64_t{192} << 20, kind.mount_options);
    if (mount_->path().empty()) GTEST_SKIP() << mount_->why();
    make_app();
  }

  fs::path mount_point() { return mount_->path(); }

  // The application, on /tmp, each file with a time of odd seconds and odd
  // nanoseconds, so that every unit a file system may keep cuts it.
  void make_app() {
    app_ = temp_ / "app-dir";
    vt::install_probe(app_);
    vt::write_file(app_ / "data/a.txt", "a, the same in both builds\n");
    vt::write_file(app_ / "data/deep/b.txt", "b, the same in both builds\n");
    vt::write_file(app_ / "data/changed.txt", "first build\n");
    vt::write_file(app_ / "data/empty", "");
    shipped_ = {"data/a.txt", "data/deep/b.txt", "data/changed.txt", "data/empty"};
    for (int i = 0; i < kNoiseFiles; ++i) {
      // Even seeds: noise() gives one sequence for 2k and 2k + 1, and files
      // of the same content would be stored once.
      vt::write_file(app_ / noise_name(i), vt::noise(2500000, static_cast<uint32_t>(200 + 2 * i)));
      shipped_.push_back(noise_name(i));
    }
    vt::write_manifest(app_, shipped_);
    entries_ = shipped_;
    entries_.push_back("app");
    entries_.push_back("manifest.txt");
    // Where every file has one mode (FAT: executable, so that the
    // application runs), every entry is executable: an older build's file
    // is taken only with the execute bit its entry asks for.
    if (!GetParam().modes) {
      for (const std::string& name : entries_) fs::permissions(app_ / name, fs::perms::owner_all);
    }
    base_ = (time(nullptr) - 100000) | 1;
    set_odd_times();
  }

  // The same times whenever it is called: a file left as it was keeps its
  // time from one build to the next.
  void set_odd_times() {
    const time_t base = base_;
    long step = 0;
    for (const std::string& name : entries_) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {base + 2 * step, 100000001 + 2000002 * step}};
      ASSERT_EQ(utimensat(AT_FDCWD, (app_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
      ++step;
    }
  }

  fs::path packed(const std::string& name, const std::vector<std::string>& options) {
    fs::path launcher = temp_ / name;
    vt::pack_launcher(app_, "app", launcher, options);
    return launcher;
  }

  // A copy of launcher whose frame holding the last noise file but one
  // (late in the stream, past what a start decodes ahead, and alone in its
  // frame: the last one shares its frame with the manifest, which changes)
  // fails to decode.
  fs::path damaged_copy(const fs::path& launcher) {
    std::string bytes = vt::read_file(launcher);
    damage_frame_of(bytes, vt::read_file(app_ / noise_name(kNoiseFiles - 2)).substr(1000000, 4096));
    fs::path damaged = launcher.string() + "-damaged";
    vt::write_file(damaged, bytes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    return damaged;
  }

  void expect_good_start(const fs::path& launcher) {
    RunOptions options;
    options.env = vt::home_env(temp_ / "home");
    options.env["PROBE_CHECK"] = "1";
    RunResult result = vt::run(launcher, {}, options);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok " + std::to_string(shipped_.size())), std::string::npos) << result.out;
  }

  // The premise: every file below target has its time as the file system
  // keeps it, which is not the time recorded.
  void expect_times_cut(const fs::path& target) {
    const time_t unit = GetParam().unit;
    for (const std::string& name : entries_) {
      struct stat source, unpacked;
      ASSERT_EQ(lstat((app_ / name).c_str(), &source), 0) << name;
      ASSERT_EQ(lstat((target / name).c_str(), &unpacked), 0) << name;
      EXPECT_EQ(unpacked.st_mtim.tv_sec, source.st_mtim.tv_sec - source.st_mtim.tv_sec % unit) << name;
      EXPECT_EQ(unpacked.st_mtim.tv_nsec, 0) << name;
    }
  }

  std::map<std::string, struct timespec> change_times(const fs::path& target) {
    std::map<std::string, struct timespec> times;
    for (const std::string& name : entries_) {
      struct stat status;
      EXPECT_EQ(lstat((target / name).c_str(), &status), 0) << name;
      times[name] = status.st_ctim;
    }
    return times;
  }

  vt::TempDir temp_;
  std::unique_ptr<vt::LoopMount> mount_;
  fs::path app_;
  time_t base_ = 0;
  std::vector<std::string> shipped_;  // in the manifest
  std::vector<std::string> entries_;  // every file packed
};

// Every change made to a name below a tree (attributes, content, names
// made, moved or removed), seen through inotify: it shows a time set
// again even where the change time stays (FAT keeps no change time of its
// own).
class TreeWatch {
 public:
  explicit TreeWatch(const fs::path& root) : root_(root) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0) << strerror(errno);
    watch(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory() && !entry.is_symlink()) watch(entry.path());
    }
  }
  ~TreeWatch() { close(fd_); }

  // The paths changed since the watch began, relative to the root.
  std::set<std::string> changed() {
    std::set<std::string> paths;
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(at);
        fs::path directory = directories_[event->wd];
        paths.insert((event->len > 0 ? directory / event->name : directory).lexically_normal().string());
        at += sizeof *event + event->len;
      }
    }
    return paths;
  }

 private:
  void watch(const fs::path& directory) {
    int wd = inotify_add_watch(fd_, directory.c_str(),
                               IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO);
    ASSERT_GE(wd, 0) << strerror(errno);
    directories_[wd] = directory.lexically_relative(root_);
  }

  fs::path root_;
  int fd_ = -1;
  std::map<int, fs::path> directories_;
};

// A warm start sets no time again: no file's change time moves, and
// nothing below the tree changes but the launcher's own marks.
TEST_P(CoarseTimes, AWarmStartWritesNothing) {
  const fs::path target = mount_point() / "target";
  fs::path launcher = packed("launcher", {"--target-spec", target.string()});
  expect_good_start(launcher);
  expect_times_cut(target);
  std::map<std::string, struct timespec> before = change_times(target);
  // Past the second of every change time, so that a time set again would
  // show in it (on ext4; FAT's change time is its modification time).
  time_t newest = 0;
  for (const auto& [name, changed] : before) newest = std::max(newest, changed.tv_sec);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > newest) break;
    usleep(20000);
  }
  TreeWatch watch(target);
  expect_good_start(launcher);
  std::set<std::string> changed;
  for (const std::string& path : watch.changed()) {
    if (path.rfind(".vorlan-", 0) != 0) changed.insert(path);
  }
  EXPECT_TRUE(changed.empty()) << "changed: " << testing::PrintToString(changed);
  std::map<std::string, struct timespec> after = change_times(target);
  for (const std::string& name : entries_) {
    EXPECT_TRUE(same_time(after[name], before[name])) << name;
  }
}

// A second build's first start beside the first takes every unchanged
// file: decoding nothing of them (the second launcher is damaged where
// only a taken file lies) and, where the file system has hard links,
// sharing the older build's file.
TEST_P(CoarseTimes, AnUpgradeTakesTheUnchangedFiles) {
  const fs::path builds = mount_point() / "builds";
  auto options = [&](const std::string& version) {
    // Frames of 4 MiB, so that the changed files' frames are not the taken
    // files' frames.
    return std::vector<std::string>{"--name",        "demo",  "--target-spec", (builds / "{VERSION}").string(),
                                    "--app-version", version, "--keep-builds", "all",
                                    "--window-log",  "22"};
  };
  fs::path first = packed("launcher-v1", options("v1"));
  vt::write_file(app_ / "data/changed.txt", "second build, longer\n");
  vt::write_manifest(app_, shipped_);
  set_odd_times();
  fs::path second = damaged_copy(packed("launcher-v2", options("v2")));
  expect_good_start(first);
  expect_times_cut(builds / "v1");
  expect_good_start(second);
  EXPECT_EQ(vt::read_file(builds / "v2/data/changed.txt"), "second build, longer\n");
  std::vector<std::string> unchanged = {"app", "data/a.txt", "data/deep/b.txt"};
  for (int i = 0; i < kNoiseFiles; ++i) unchanged.push_back(noise_name(i));
  for (const std::string& name : unchanged) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vt::read_file(builds / "v2" / name), vt::read_file(app_ / name));
    if (!GetParam().hard_links) continue;
    struct stat older, newer;
    ASSERT_EQ(lstat((builds / "v1" / name).c_str(), &older), 0);
    ASSERT_EQ(lstat((builds / "v2" / name).c_str(), &newer), 0);
    EXPECT_EQ(newer.st_ino, older.st_ino) << "not taken from the older build";
    EXPECT_EQ(newer.st_nlink, 2u);
  }
  expect_times_cut(builds / "v2");
  expect_good_start(second);
}

// With --reuse stat, the start that repairs a change keeps a record the
// next start matches: that one decodes nothing (its launcher is damaged).
TEST_P(CoarseTimes, StatReuseFindsItsRecordAfterARepair) {
  const fs::path target = mount_point() / "target";
  fs::path launcher = packed("launcher", {"--target-spec", target.string(), "--reuse", "stat"});
  fs::path damaged = damaged_copy(launcher);
  struct Repair {
    const char* what;
    bool needs_modes;
    std::function<void()> change;
  };
  const Repair repairs[] = {
      {"content edited", false, [&] { vt::write_file(target / "data/a.txt", "edited\n"); }},
      {"file removed", false, [&] { fs::remove(target / "data/deep/b.txt"); }},
      {"another time", false,
       [&] {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, (target / "data/changed.txt").c_str(), times, 0), 0);
       }},
      {"execute bit removed", true, [&] { ASSERT_EQ(chmod((target / "app").c_str(), 0600), 0); }},
  };
  expect_good_start(launcher);
  expect_times_cut(target);
  expect_good_start(damaged);
  for (const Repair& repair : repairs) {
    if (repair.needs_modes && !GetParam().modes) continue;
    SCOPED_TRACE(repair.what);
    repair.change();
    expect_good_start(launcher);
    expect_times_cut(target);
    expect_good_start(damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CoarseTimes, testing::ValuesIn(kFileSystems),
                         [](const testing::TestParamInfo<FileSystem>& info) { return info.param.label; });

}  // namespace
