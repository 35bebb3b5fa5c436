// Starts that someone else tries to steer: the path to the target checked
// from the root, the tree reached only through its own descriptors,
// temporaries that never collide and never stay behind, checksums that
// survive a file shrinking under them, and reuse records that only trust
// what was checked. Cases that need a second user run as root and hand
// fixture directories to uid 65534 (nobody); they skip for other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

constexpr uid_t kNobody = 65534;
const fs::path kUnshare = "/usr/bin/unshare";

bool is_root() { return geteuid() == 0; }

bool unshare_works(const std::vector<std::string>& args) {
  if (!fs::exists(kUnshare)) return false;
  std::vector<std::string> with_true = args;
  with_true.push_back("/bin/true");
  return vt::run(kUnshare, with_true).exit_code() == 0;
}

void give_to(const fs::path& path, uid_t owner) {
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

void make_directory(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Names and the kind of every entry below root, with inode and content of
// regular files: what "left alone" is compared against.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    lstat(entry.path().c_str(), &status);
    std::string description = std::to_string(status.st_ino) + " " + std::to_string(status.st_mode);
    if (S_ISREG(status.st_mode)) description += " " + vt::read_file(entry.path());
    if (S_ISLNK(status.st_mode)) description += " -> " + fs::read_symlink(entry.path()).string();
    found[entry.path().lexically_relative(root).string()] = description;
  }
  return found;
}

class HardeningTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_ / "app-dir";
    vt::install_probe(app_);
    vt::write_file(app_ / "sub/y.txt", "shipped y\n");
    fs::create_symlink("y.txt", app_ / "sub/y-link");
    vt::write_manifest(app_, {"app", "sub/y.txt", "sub/y-link"});
  }

  fs::path launcher(const std::string& reuse) {
    fs::path out = temp_ / ("launcher-" + reuse);
    if (!fs::exists(out)) vt::pack_launcher(app_, "app", out, {"--reuse", reuse});
    return out;
  }

  // The cache directory is given outright, so each case picks the path the
  // launcher walks.
  RunOptions options(const fs::path& cache, bool check = true) {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    result.env["XDG_CACHE_HOME"] = cache.string();
    if (check) result.env["PROBE_CHECK"] = "1";
    return result;
  }

  static fs::path target(const fs::path& cache) { return cache / "quorvel/0.21.0"; }

  static std::string refusal(const fs::path& cache, const fs::path& component, const std::string& reason) {
    return "Error, refusing to unpack into '" + target(cache).string() + "': '" + component.string() + "' " +
           reason + ".\n";
  }

  void expect_good_start(const fs::path& exe, const fs::path& cache, int files = 3) {
    RunResult result = vt::run(exe, {}, options(cache));
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok " + std::to_string(files)), std::string::npos) << result.out;
  }

  vt::TempDir temp_;
  fs::path app_;
};

// Every directory from the root down is checked, the first one that fails
// is named, and nothing is created or run before the refusal.
TEST_F(HardeningTest, EveryDirectoryOnTheWayIsChecked) {
  struct Case {
    const char* what;
    bool needs_root;
    // Prepares the case below root and returns the cache directory.
    std::function<fs::path(const fs::path& root)> prepare;
    std::string component;  // relative to root; empty: the start succeeds
    const char* reason;
  };
  const Case cases[] = {
      {"world-writable parent of another user", true,
       [](const fs::path& r) {
         make_directory(r / "shared", 0777);
         give_to(r / "shared", kNobody);
         return r / "shared";
       },
       "shared", "is owned by another user"},
      {"parent of another user that only they may write", true,
       [](const fs::path& r) {
         make_directory(r / "theirs", 0755);
         give_to(r / "theirs", kNobody);
         return r / "theirs";
       },
       "theirs", "is owned by another user"},
      {"own group-writable directory far above", false,
       [](const fs::path& r) {
         make_directory(r / "open", 0775);
         make_directory(r / "open/a/b", 0755);
         return r / "open/a/b";
       },
       "open", "is writable by group or others"},
      {"own world-writable directory without the sticky bit", false,
       [](const fs::path& r) {
         make_directory(r / "public", 0777);
         return r / "public";
       },
       "public", "is writable by group or others"},
      {"sticky shared directory, own next level", false,
       [](const fs::path& r) {
         make_directory(r / "sticky", 01777);
         return r / "sticky";
       },
       "", nullptr},
      {"sticky shared directory, next level of another user", true,
       [](const fs::path& r) {
         make_directory(r / "sticky", 01777);
         make_directory(r / "sticky/quorvel", 0755);
         give_to(r / "sticky/quorvel", kNobody);
         return r / "sticky";
       },
       "sticky/quorvel", "is owned by another user"},
      {"link of another user on the way", true,
       [](const fs::path& r) {
         make_directory(r / "real", 0755);
         fs::create_symlink("real", r / "via");
         give_to(r / "via", kNobody);
         return r / "via";
       },
       "via", "is a symbolic link owned by another user"},
      {"own link into a directory of another user", true,
       [](const fs::path& r) {
         make_directory(r / "theirs", 0755);
         give_to(r / "theirs", kNobody);
         fs::create_symlink(r / "theirs", r / "mine");
         return r / "mine";
       },
       "theirs", "is owned by another user"},
      {"own link into an own directory", false,
       [](const fs::path& r) {
         make_directory(r / "real", 0755);
         fs::create_symlink("real", r / "mine");
         return r / "mine";
       },
       "", nullptr},
  };
  fs::path exe = launcher("checksum");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !is_root()) continue;
    fs::path root = temp_ / ("case" + std::to_string(index++));
    make_directory(root, 0755);
    fs::path cache = c.prepare(root);
    if (HasFatalFailure()) return;
    RunResult result = vt::run(exe, {}, options(cache));
    if (c.reason == nullptr) {
      EXPECT_EQ(result.exit_code(), 0) << result.err;
      EXPECT_NE(result.out.find("check: ok 3"), std::string::npos) << result.out;
      continue;
    }
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, refusal(cache, root / c.component, c.reason));
    EXPECT_EQ(result.out, "") << "the application ran";
    EXPECT_FALSE(fs::exists(fs::symlink_status(target(cache)))) << "created before the refusal";
  }
}

// A record proves only what was on disk; whether the path to it can be
// trusted is checked at every start, the fast one included.
TEST_F(HardeningTest, StatFastPathRunsTheSameCheck) {
  fs::path exe = launcher("stat");
  fs::path parent = temp_ / "parent";
  make_directory(parent, 0755);
  fs::path cache = parent / "cache";
  expect_good_start(exe, cache);
  ASSERT_TRUE(fs::exists(target(cache) / ".vorlan-reuse"));
  ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
  RunResult result = vt::run(exe, {}, options(cache));
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, refusal(cache, parent, "is writable by group or others"));
  EXPECT_EQ(result.out, "");
  ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
  expect_good_start(exe, cache);
}

// In a user namespace, directories of users it does not map show the
// overflow uid; they count like root's, so a rootless container starts.
TEST_F(HardeningTest, OverflowUidCountsAsRootInAUserNamespace) {
  if (!is_root()) GTEST_SKIP() << "needs root to hand a directory to an unmapped user";
  if (!unshare_works({"-U", "-r"})) GTEST_SKIP() << "no user namespace here";
  fs::path foreign = temp_ / "foreign";
  make_directory(foreign, 0755);
  make_directory(foreign / "quorvel", 0755);
  give_to(foreign, 4242);
  fs::path exe = launcher("checksum");
  RunResult outside = vt::run(exe, {}, options(foreign));
  EXPECT_EQ(outside.exit_code(), 2);
  EXPECT_EQ(outside.err, refusal(foreign, foreign, "is owned by another user"));
  RunResult inside = vt::run(kUnshare, {"-U", "-r", exe.string()}, options(foreign));
  EXPECT_EQ(inside.exit_code(), 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("check: ok 3"), std::string::npos) << inside.out;

  // Choosing among several specs judges the path by the same rule: the
  // first candidate is taken inside the namespace, not passed over.
  fs::path listed = temp_ / "launcher-listed";
  fs::path second = temp_ / "second";
  vt::pack_launcher(app_, "app", listed,
                    {"--target-spec", "{CACHE_DIR}/quorvel/{VERSION}", "--target-spec", second.string()});
  fs::remove_all(target(foreign));
  RunResult chosen = vt::run(kUnshare, {"-U", "-r", listed.string()}, options(foreign));
  EXPECT_EQ(chosen.exit_code(), 0) << chosen.out << chosen.err;
  EXPECT_TRUE(fs::exists(target(foreign) / "app"));
  EXPECT_FALSE(fs::exists(second));
}

// A link where the tree needs a directory is damage: it is replaced by the
// directory, and nothing is read, written or removed through it.
TEST_F(HardeningTest, LinkInPlaceOfADirectoryIsReplaced) {
  struct Case {
    const char* what;
    const char* reuse;
    bool move_original;  // the real sub/ moved out, so identities still match
  };
  const Case cases[] = {
      {"checksum, other content outside", "checksum", false},
      {"checksum, original moved outside", "checksum", true},
      {"stat, other content outside", "stat", false},
      {"stat, original moved outside", "stat", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path cache = temp_ / ("cache" + std::to_string(index));
    fs::path elsewhere = temp_ / ("elsewhere" + std::to_string(index++));
    fs::path exe = launcher(c.reuse);
    expect_good_start(exe, cache);
    fs::path sub = target(cache) / "sub";
    fs::create_directories(elsewhere);
    if (c.move_original) {
      fs::rename(sub, elsewhere / "sub");
    } else {
      vt::write_file(elsewhere / "sub/y.txt", "outside bytes\n");
      fs::create_symlink("other", elsewhere / "sub/y-link");
      fs::remove_all(sub);
    }
    fs::create_symlink(elsewhere / "sub", sub);
    auto before = snapshot(elsewhere);

    expect_good_start(exe, cache);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(sub))) << "still a link";
    EXPECT_EQ(vt::read_file(sub / "y.txt"), "shipped y\n");
    EXPECT_EQ(fs::read_symlink(sub / "y-link"), "y.txt");
    EXPECT_EQ(snapshot(elsewhere), before) << "something outside the target changed";
    EXPECT_TRUE(vt::temporary_files(elsewhere).empty());
  }
}

// Two containers sharing one cache volume are both pid 1: their
// temporaries must still never meet.
TEST_F(HardeningTest, LaunchersInSeparatePidNamespaces) {
  if (!unshare_works({"-pf", "--mount-proc"})) GTEST_SKIP() << "no new pid namespace here";
  vt::write_file(app_ / "big.bin", vt::noise(24 << 20, 11));
  vt::write_manifest(app_, {"app", "sub/y.txt", "sub/y-link", "big.bin"});
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(cache);
    std::vector<std::unique_ptr<vt::Spawned>> runs;
    for (int i = 0; i < 2; ++i) {
      runs.push_back(std::make_unique<vt::Spawned>(
          kUnshare, std::vector<std::string>{"-pf", "--mount-proc", exe.string()}, options(cache)));
    }
    for (auto& spawned : runs) {
      RunResult result = spawned->finish();
      EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
      EXPECT_NE(result.out.find("check: ok 4"), std::string::npos) << result.out;
    }
    EXPECT_TRUE(vt::temporary_files(cache).empty());
  }
}

// A shipped file that shrinks while it is checksummed must not kill the
// launcher (a mapped file raises SIGBUS past its new end).
TEST_F(HardeningTest, FileShrinkingWhileChecksummed) {
  const std::string big = vt::noise(8 << 20, 3);
  vt::write_file(app_ / "big.bin", big);
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  expect_good_start(exe, cache);  // manifest of the fixture: 3 files
  fs::path path = target(cache) / "big.bin";
  std::atomic<bool> stop{false};
  std::atomic<long> cuts{0};
  std::thread hammer([&] {
    while (!stop) {
      if (truncate(path.c_str(), 0) == 0 && truncate(path.c_str(), static_cast<off_t>(big.size())) == 0) ++cuts;
    }
  });
  int signaled = 0;
  for (int i = 0; i < 30; ++i) {
    RunResult result = vt::run(exe, {}, options(cache, false));
    if (result.signaled()) ++signaled;
    EXPECT_EQ(result.exit_code(), 0) << "wait status " << result.wait_status << " " << result.err;
  }
  stop = true;
  hammer.join();
  EXPECT_EQ(signaled, 0);
  EXPECT_GT(cuts.load(), 0);
  expect_good_start(exe, cache);
}

// A file written to right after its checksum was taken must not be recorded
// as verified: the identity recorded is the one the checksum saw.
TEST_F(HardeningTest, WriteAfterTheChecksumIsNotTrusted) {
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += "line " + std::to_string(i % 9973) + " of the text\n";
  vt::write_file(app_ / "data/big.txt", text);
  vt::write_manifest(app_, {"app", "sub/y.txt", "sub/y-link", "data/big.txt"});
  fs::path exe = launcher("stat");
  fs::path cache = temp_ / "cache";
  expect_good_start(exe, cache, 4);
  // A record that does not match sends the next start through the full
  // pass, which checksums big.txt and finds it good.
  vt::write_file(target(cache) / ".vorlan-reuse", "not a record");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later time stamp for the write

  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (target(cache) / "data").c_str(), IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  fs::path big = target(cache) / "data/big.txt";
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (!stop && writes == 0) {
      struct pollfd ready = {watch, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == "big.txt" && writes == 0) {
          int fd = open(big.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0 && pwrite(fd, "XXXXX", 5, 100) == 5) ++writes;
          if (fd >= 0) close(fd);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  RunResult second = vt::run(exe, {}, options(cache, false));
  stop = true;
  watcher.join();
  close(watch);
  EXPECT_EQ(second.exit_code(), 0) << second.err;
  ASSERT_EQ(writes.load(), 1) << "the watcher never saw the checksum";
  expect_good_start(exe, cache, 4);
  EXPECT_TRUE(vt::read_file(big) == text) << "big.txt was not repaired";
}

// A launcher killed at any moment may leave a temporary behind; the next
// start that completes leaves none.
TEST_F(HardeningTest, KilledMidUnpackLeavesNoTemporary) {
  std::vector<std::string> files = {"app", "sub/y.txt", "sub/y-link"};
  for (uint32_t f = 0; f < 12; ++f) {
    std::string name = "blobs/b" + std::to_string(f);
    vt::write_file(app_ / name, vt::noise(1 << 20, 29 + f));
    files.push_back(name);
  }
  vt::write_manifest(app_, files);
  struct Case {
    int signal;
    const char* reuse;
  };
  const Case cases[] = {{SIGKILL, "checksum"}, {SIGHUP, "checksum"}, {SIGKILL, "stat"}, {SIGHUP, "stat"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + c.reuse);
    fs::path exe = launcher(c.reuse);
    fs::path cache = temp_ / ("cache" + std::to_string(index++));
    // Mid-file first, then at a spread of moments from the very start.
    for (int attempt = 0; attempt < 6; ++attempt) {
      vt::Spawned spawned(exe, {}, options(cache));
      ASSERT_GT(spawned.pid(), 0);
      if (attempt == 0) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(target(cache) / "blobs/b3") && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * attempt));
      }
      kill(spawned.pid(), c.signal);
      spawned.finish();
      if (attempt % 2 == 1) fs::remove_all(target(cache) / "blobs");
    }
    expect_good_start(exe, cache, static_cast<int>(files.size()));
    EXPECT_TRUE(vt::temporary_files(cache).empty());
  }
}

// In a tree marked as written by a start that was killed, stale
// temporaries of the launcher's own naming go; those of a launcher still at
// work (which holds its directory locked) and files that merely look alike
// stay, and so does the mark until a sweep has been complete.
TEST_F(HardeningTest, StaleTemporariesGoLiveOnesStay) {
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  expect_good_start(exe, cache);
  fs::path sub = target(cache) / "sub";
  fs::path mark = target(cache) / WRITING_MARK_NAME;
  vt::write_file(mark, "");
  const std::string stale_top = ".vorlan-0123456789abcdef.tmp";
  const std::string stale_sub = ".vorlan-00112233445566ff.tmp";
  const std::string live = ".vorlan-fedcba9876543210.tmp";
  const std::string look_alike = ".vorlan-notes.tmp";
  vt::write_file(target(cache) / stale_top, "left by a killed start");
  fs::create_symlink("y.txt", sub / stale_sub);
  vt::write_file(sub / look_alike, "mine");
  int held = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  vt::write_file(sub / live, "being written");

  expect_good_start(exe, cache);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target(cache) / stale_top)));
  EXPECT_TRUE(fs::exists(sub / live)) << "removed while its launcher works";
  EXPECT_TRUE(fs::exists(fs::symlink_status(sub / stale_sub))) << "its directory is in use";
  EXPECT_EQ(vt::read_file(sub / look_alike), "mine");
  EXPECT_TRUE(fs::exists(mark)) << "cleared though a directory could not be swept";

  close(held);
  expect_good_start(exe, cache);
  EXPECT_FALSE(fs::exists(sub / live));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub / stale_sub)));
  EXPECT_EQ(vt::read_file(sub / look_alike), "mine");
  EXPECT_FALSE(fs::exists(mark));
}

// A temporary can only be left by a start killed while it wrote, which
// leaves the tree marked: only a marked tree is swept, so a warm start of
// an unmarked one reads no directory (a temporary-named file planted there
// shows it, left alone), while the start after a killed one clears what it
// left and the mark with it.
TEST_F(HardeningTest, OnlyATreeMarkedAsWrittenIsSwept) {
  std::vector<std::string> files = {"app", "sub/y.txt", "sub/y-link"};
  // Enough that the kill lands while the start still writes, however fast
  // the writing.
  constexpr uint32_t kBlobs = 40;
  for (uint32_t f = 0; f < kBlobs; ++f) {
    std::string name = "blobs/b" + std::to_string(f);
    vt::write_file(app_ / name, vt::noise(1 << 20, 41 + f));
    files.push_back(name);
  }
  vt::write_manifest(app_, files);
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  fs::path mark = target(cache) / WRITING_MARK_NAME;
  fs::path planted = target(cache) / "sub" / ".vorlan-0123456789abcdef.tmp";
  int count = static_cast<int>(files.size());

  // Killed while writing (the mark is made before the first file): the
  // mark stays. On a file system without unnamed files, its temporary
  // would have had a name all along: planted here.
  vt::Spawned spawned(exe, {}, options(cache));
  ASSERT_GT(spawned.pid(), 0);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
  kill(spawned.pid(), SIGKILL);
  spawned.finish();
  ASSERT_FALSE(fs::exists(target(cache) / ("blobs/b" + std::to_string(kBlobs - 1))))
      << "the start completed before it was killed";
  EXPECT_TRUE(fs::exists(mark)) << "a start killed while writing left no mark";
  vt::write_file(planted, "left by the killed start");
  expect_good_start(exe, cache, count);
  EXPECT_FALSE(fs::exists(planted)) << "the start after a killed one left its temporary";
  EXPECT_FALSE(fs::exists(mark)) << "a complete pass left the mark";

  // A clean tree: nothing is swept, nor marked.
  vt::write_file(planted, "planted in a clean tree");
  expect_good_start(exe, cache, count);
  EXPECT_TRUE(fs::exists(planted)) << "a warm start of an unmarked tree swept it";
  EXPECT_FALSE(fs::exists(mark));

  // Marked, complete: a warm start sweeps and clears.
  vt::write_file(mark, "");
  expect_good_start(exe, cache, count);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(mark));
}

// Two writers at once (one went on without the unpacking lock): the mark
// goes only with the last of them, and one that joins records it, so that
// the writer that made the mark sweeps before it clears it. The test
// process stands in for the other writer, holding the mark shared.
TEST_F(HardeningTest, TheMarkStaysWhileAnotherWriterHoldsIt) {
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  expect_good_start(exe, cache);
  fs::path mark = target(cache) / WRITING_MARK_NAME;
  fs::path planted = target(cache) / "sub" / ".vorlan-0123456789abcdef.tmp";
  int other = open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  vt::write_file(planted, "left by a killed start");

  // A warm start leaves a mark a writer holds: that writer's end clears it.
  expect_good_start(exe, cache);
  EXPECT_TRUE(fs::exists(mark));
  // A start that writes joins it, sweeps as it goes, records that it came
  // and cannot clear it.
  fs::remove(target(cache) / "sub/y.txt");
  expect_good_start(exe, cache);
  EXPECT_EQ(vt::read_file(target(cache) / "sub/y.txt"), "shipped y\n");
  EXPECT_FALSE(fs::exists(planted)) << "the joining writer did not sweep";
  EXPECT_TRUE(fs::exists(mark)) << "cleared while another writer held it";
  struct stat status;
  ASSERT_EQ(fstat(other, &status), 0);
  EXPECT_GT(status.st_size, 0) << "the joining writer left no record of itself";
  ASSERT_EQ(fstat(other, &status), 0);
  EXPECT_EQ(status.st_nlink, 1u);

  // The other writer has gone (killed, say): the next start clears it.
  close(other);
  vt::write_file(planted, "left by the other writer");
  expect_good_start(exe, cache);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(mark));
}

// An application may lock its own directories; a start that has to make a
// link there goes on without the lock instead of waiting for it, and sweeps
// nothing there meanwhile.
TEST_F(HardeningTest, DirectoryLockedByTheApplicationDoesNotHoldUpAStart) {
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  expect_good_start(exe, cache);
  fs::path sub = target(cache) / "sub";
  const std::string stale = ".vorlan-0123456789abcdef.tmp";
  vt::write_file(sub / stale, "left by a killed start");
  vt::write_file(target(cache) / WRITING_MARK_NAME, "");
  int held = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunOptions run_options = options(cache);
  run_options.timeout_seconds = 20;
  RunResult result = vt::run(exe, {}, run_options);
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("check: ok 3"), std::string::npos) << result.out;
  EXPECT_EQ(fs::read_symlink(sub / "y-link"), "y.txt");
  EXPECT_TRUE(fs::exists(sub / stale)) << "swept while another held the directory";
  close(held);
  expect_good_start(exe, cache);
  EXPECT_FALSE(fs::exists(sub / stale));
}

// A rename that fails says so, with the system's reason.
TEST_F(HardeningTest, FailedRenameGivesTheReason) {
  fs::path exe = launcher("checksum");
  fs::path cache = temp_ / "cache";
  fs::create_directories(target(cache) / "sub/y.txt/inside");
  RunResult result = vt::run(exe, {}, options(cache));
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "Error, failed to rename a temporary file to '" + (target(cache) / "sub/y.txt").string() +
                            "': " + strerror(EISDIR) + ".\n");
  EXPECT_TRUE(vt::temporary_files(cache).empty());
}

}  // namespace
