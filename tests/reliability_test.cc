// What disks, neighbours, signals and damaged files throw at a launcher:
// each case ends in a documented way, leaves no temporary file, and the
// next start repairs what it can.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

const std::vector<std::string> kShipped = {"app", "data/one.txt", "data/deep/two.bin", "data/text.txt",
                                           "empty", "one-link"};

// An application whose every shipped file is listed in its manifest.
fs::path make_checked_app(const fs::path& root) {
  fs::path app = root / "app-dir";
  vt::install_probe(app);
  vt::write_file(app / "data/one.txt", "one\n");
  vt::write_file(app / "data/deep/two.bin", vt::noise(300000, 5));
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  vt::write_file(app / "data/text.txt", text);
  vt::write_file(app / "empty", "");
  fs::create_symlink("data/one.txt", app / "one-link");
  vt::write_manifest(app, kShipped);
  return app;
}

// Every case that races starts or repairs a tree runs under both reuse
// modes: stat skips the attached data only when its record matches, so
// each case must end the same way in either.
const char* const kReuseModes[] = {"checksum", "stat"};

class ReliabilityTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = make_checked_app(temp_.path());
    launcher_ = temp_ / "launcher";
    vt::pack_launcher(app_, "app", launcher_);
  }

  RunOptions options(const fs::path& home, const vt::EnvChanges& more = {}) {
    RunOptions result;
    result.env = vt::home_env(home);
    result.env["PROBE_CHECK"] = "1";
    for (const auto& [k, v] : more) result.env[k] = v;
    return result;
  }

  fs::path target(const fs::path& home) { return home / ".cache/quorvel/0.21.0"; }

  void expect_whole_start(const fs::path& home) { expect_whole_start(launcher_, home); }

  void expect_whole_start(const fs::path& launcher, const fs::path& home) {
    RunResult result = vt::run(launcher, {}, options(home));
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok 6"), std::string::npos) << result.out;
    EXPECT_TRUE(vt::temporary_files(home).empty());
  }

  // The launcher of the app in reuse mode, in two steps so that
  // damaged_for(mode) can find its attached data.
  fs::path launcher_for(const std::string& mode) {
    fs::path launcher = temp_ / ("launcher-" + mode);
    if (!fs::exists(launcher)) {
      vt::pack_in_two_steps(app_, "app", temp_ / ("attached-" + mode), launcher, {"--reuse", mode});
    }
    return launcher;
  }

  // launcher_for(mode) with attached data that fail to decode: it starts
  // whole only when a matching reuse record spares it the decoding.
  fs::path damaged_for(const std::string& mode) {
    fs::path damaged = temp_ / ("damaged-" + mode);
    if (!fs::exists(damaged)) vt::write_damaged_copy(launcher_for(mode), temp_ / ("attached-" + mode), damaged);
    return damaged;
  }

  // Starts `together` copies of launcher at once on a fresh home, `rounds`
  // times over. Every start must run the whole application and no temporary
  // file may be left; settle, when given, then runs on the round's home.
  // Returns the number of failed starts, each also reported.
  int start_together(const fs::path& launcher, int rounds, int together,
                     const std::function<void(const fs::path& home)>& settle = {}) {
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      fs::path home = temp_ / ("together" + std::to_string(round));
      std::vector<std::unique_ptr<vt::Spawned>> runs;
      for (int i = 0; i < together; ++i) {
        runs.push_back(std::make_unique<vt::Spawned>(launcher, std::vector<std::string>{}, options(home)));
      }
      for (auto& spawned : runs) {
        RunResult result = spawned->finish();
        if (result.exit_code() != 0 || result.out.find("check: ok 6") == std::string::npos) {
          ++failures;
          ADD_FAILURE() << "round " << round << ": " << result.out << result.err;
        }
      }
      EXPECT_TRUE(vt::temporary_files(home).empty()) << "round " << round;
      if (settle) settle(home);
      fs::remove_all(home);
    }
    return failures;
  }

  vt::TempDir temp_;
  fs::path app_;
  fs::path launcher_;
};

TEST_F(ReliabilityTest, FileSizeLimitWhileWritingThenRepair) {
  fs::path home = temp_ / "home";
  RunOptions limited = options(home);
  limited.file_size_limit = 100000;
  RunResult result = vt::run(launcher_, {}, limited);
  EXPECT_EQ(result.exit_code(), 2);
  // The file that could not be written, and why.
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path '" + (target(home) / "app").string() + "': " +
                            strerror(EFBIG) + ".\n");
  EXPECT_TRUE(vt::temporary_files(home).empty());
  expect_whole_start(home);
}

// Decoding runs ahead of writing. Damage the decoder meets early must not be
// reported before a write failure that comes first in the stream, and
// either failure stops the start with nothing half-written left behind.
TEST_F(ReliabilityTest, FailuresReportedInStreamOrderWhileDecodingAhead) {
  // The first file (the program, over 100,000 bytes) fails to be written
  // long before the last block, where the damage lies.
  ASSERT_GT(fs::file_size(app_ / "app"), 100000u);
  fs::path damaged = temp_ / "damaged-last-block";
  vt::write_damaged_copy(launcher_for("checksum"), temp_ / "attached-checksum", damaged, -1);
  fs::path home = temp_ / "home";
  RunOptions limited = options(home);
  limited.file_size_limit = 100000;
  RunResult result = vt::run(damaged, {}, limited);
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path '" + (target(home) / "app").string() + "': " +
                            strerror(EFBIG) + ".\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(vt::temporary_files(home).empty());

  result = vt::run(damaged, {}, options(home));
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.out, vt::decode_failure(damaged));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(vt::temporary_files(home).empty());
}

TEST_F(ReliabilityTest, TargetThatCannotBeCreated) {
  // Not even root can make a directory below /proc/1.
  fs::path home = temp_ / "home";
  RunResult result = vt::run(launcher_, {}, options(home, {{"XDG_CACHE_HOME", "/proc/1/nowhere"}}));
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "Error, failed to open '/proc/1/nowhere/quorvel/0.21.0/app' for writing.\n");
}

TEST_F(ReliabilityTest, ReadOnlyTargetDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  fs::path home = temp_ / "home";
  fs::create_directories(target(home));
  fs::permissions(target(home), fs::perms::owner_read | fs::perms::owner_exec);
  RunResult result = vt::run(launcher_, {}, options(home));
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "Error, failed to open '" + (target(home) / "app").string() + "' for writing.\n");
}

TEST_F(ReliabilityTest, KilledWhileUnpackingThenStartedAgain) {
  // Large enough that the kill lands mid-way.
  fs::path big_app = temp_ / "big";
  fs::copy(app_, big_app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::string> files = kShipped;
  for (uint32_t f = 0; f < 20; ++f) {
    std::string name = "blobs/b" + std::to_string(f);
    vt::write_file(big_app / name, vt::noise(1 << 20, 17 + f));
    files.push_back(name);
  }
  vt::write_manifest(big_app, files);
  fs::path launcher = temp_ / "big-launcher";
  vt::pack_launcher(big_app, "app", launcher);

  fs::path home = temp_ / "home";
  {
    vt::Spawned spawned(launcher, {}, options(home));
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(target(home) / "blobs/b3") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(spawned.pid(), SIGKILL);
    EXPECT_EQ(spawned.finish().signal(), SIGKILL);
  }
  RunResult result = vt::run(launcher, {}, options(home));
  EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
  EXPECT_NE(result.out.find("check: ok " + std::to_string(files.size())), std::string::npos) << result.out;
}

TEST_F(ReliabilityTest, EditedAndDeletedFilesAreRestored) {
  for (const std::string mode : kReuseModes) {
    SCOPED_TRACE(mode);
    fs::path launcher = launcher_for(mode);
    fs::path home = temp_ / ("home-" + mode);
    expect_whole_start(launcher, home);
    vt::write_file(target(home) / "data/text.txt", "edited");
    fs::remove_all(target(home) / "data/deep");
    fs::remove(target(home) / "one-link");
    vt::write_file(target(home) / "one-link", "a file where a link was");
    expect_whole_start(launcher, home);
  }
}

// Launchers started together on an empty target all run the whole
// application. With reuse by identity, racing starts may leave a record that
// no longer matches (one replaced a file another had recorded); the next
// start settles it for good, so that the damaged copy, which cannot decode
// anything, then starts whole on the record alone.
TEST_F(ReliabilityTest, ConcurrentFirstStartsAllSucceed) {
  struct {
    std::string mode;
    int rounds;
    bool record_settles;
  } cases[] = {{"checksum", 6, false}, {"stat", 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path launcher = launcher_for(c.mode);
    start_together(launcher, c.rounds, 8, [&](const fs::path& home) {
      expect_whole_start(launcher, home);
      if (c.record_settles) expect_whole_start(damaged_for(c.mode), home);
    });
  }
}

TEST_F(ReliabilityTest, UnsafeTargetDirectoriesAreRefused) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const fs::path& target)> prepare;
    const char* reason;  // nullptr: the start succeeds
  };
  const Case cases[] = {
      {"writable by group", false,
       [](const fs::path& t) { fs::create_directories(t); chmod(t.c_str(), 0770); },
       "is writable by group or others"},
      {"writable by others", false,
       [](const fs::path& t) { fs::create_directories(t); chmod(t.c_str(), 0707); },
       "is writable by group or others"},
      {"owned by another user", true,
       [](const fs::path& t) { fs::create_directories(t); chmod(t.c_str(), 0755); ASSERT_EQ(chown(t.c_str(), 65534, 65534), 0); },
       "is owned by another user"},
      {"link planted by another user", true,
       [](const fs::path& t) {
         fs::create_directories(t.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", t);
         ASSERT_EQ(lchown(t.c_str(), 65534, 65534), 0);
       },
       "is a symbolic link owned by another user"},
      {"own link to own directory", false,
       [](const fs::path& t) {
         fs::create_directories(t.parent_path() / "mine");
         chmod((t.parent_path() / "mine").c_str(), 0700);
         fs::create_symlink("mine", t);
       },
       nullptr},
      {"own directory, group may read", false,
       [](const fs::path& t) { fs::create_directories(t); chmod(t.c_str(), 0750); }, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    fs::path home = temp_ / ("home" + std::to_string(index++));
    c.prepare(target(home));
    RunResult result = vt::run(launcher_, {}, options(home));
    if (c.reason == nullptr) {
      EXPECT_EQ(result.exit_code(), 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, "Error, refusing to unpack into '" + target(home).string() + "': '" +
                              target(home).string() + "' " + c.reason + ".\n");
    EXPECT_FALSE(fs::exists(target(home) / "app"));
  }
}

TEST_F(ReliabilityTest, SharedStickyParentGetsAPrivateTarget) {
  fs::path shared = temp_ / "shared-tmp";
  fs::create_directories(shared);
  chmod(shared.c_str(), 01777);
  fs::path launcher = temp_ / "tmp-launcher";
  vt::pack_launcher(app_, "app", launcher, {"--target-spec", "{TEMP}/app-{VERSION}"});
  RunResult result = vt::run(launcher, {}, options(temp_ / "home", {{"TMPDIR", shared.string()}}));
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  struct stat status;
  ASSERT_EQ(lstat((shared / "app-0.21.0").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

int soak_rounds() {
  const char* value = getenv("VORLAN_SOAK_ROUNDS");
  return value != nullptr ? atoi(value) : 20;
}

TEST_F(ReliabilityTest, ConcurrencySoak) {
  const int rounds = soak_rounds();
  const int together = 16;
  for (const std::string mode : kReuseModes) {
    SCOPED_TRACE(mode);
    int failures = start_together(launcher_for(mode), rounds, together);
    std::cout << "concurrency soak (" << mode << "): " << rounds << " rounds, " << rounds * together
              << " launches, " << failures << " failures\n";
  }
}

// Starts made while the application is running and checking its files: links
// and empty files are replaced at every start, and never go missing for it.
TEST_F(ReliabilityTest, StartsWhileTheApplicationReadsItsFiles) {
  fs::path home = temp_ / "home";
  expect_whole_start(home);
  vt::Spawned reader(launcher_, {}, options(home, {{"PROBE_CHECK_FOR_MS", "3000"}}));
  ASSERT_TRUE(reader.wait_for_output("check: ok", 20000));
  auto deadline = Clock::now() + std::chrono::milliseconds(2500);
  int starts = 0;
  while (Clock::now() < deadline) {
    std::vector<std::unique_ptr<vt::Spawned>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::make_unique<vt::Spawned>(launcher_, std::vector<std::string>{}, options(home)));
    }
    for (auto& spawned : runs) EXPECT_EQ(spawned->finish().exit_code(), 0);
    starts += 4;
  }
  RunResult result = reader.finish();
  EXPECT_EQ(result.exit_code(), 0) << result.out;
  EXPECT_EQ(result.out.find("mismatch"), std::string::npos) << result.out;
  EXPECT_GT(starts, 0);
}

// Flips bytes of the attached data inside a packed executable: the magic,
// the frame header, a sample across the frame and the trailer.
TEST_F(ReliabilityTest, DamagedExecutableSweep) {
  fs::path attached_file = temp_ / "attached.qvz";
  RunResult made = vt::run(vt::pack_exe(), {"payload", app_.string(), "--main", "app", "-o",
                                            attached_file.string(), "--level", "3"});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  std::string attached = vt::read_file(attached_file);
  fs::path launcher = temp_ / "sweep-launcher";
  vt::link_launcher_bytes(attached, launcher);
  std::string image = vt::read_file(launcher);
  size_t base = image.find(attached);
  ASSERT_NE(base, std::string::npos);

  std::vector<size_t> positions;
  for (size_t i = 0; i < 16; ++i) positions.push_back(i);  // magic, frame header, first block
  for (size_t i = 16; i + 8 < attached.size(); i += attached.size() / 48) positions.push_back(i);
  for (size_t i = attached.size() - 8; i < attached.size(); ++i) positions.push_back(i);

  std::map<std::string, int> outcomes;
  for (size_t position : positions) {
    SCOPED_TRACE(position);
    std::string damaged = image;
    damaged[base + position] = static_cast<char>(damaged[base + position] ^ 0xA5);
    fs::path exe = temp_ / "damaged";
    vt::write_file(exe, damaged, fs::perms::owner_all);
    fs::path home = temp_ / "sweep-home";
    fs::remove_all(home);
    RunOptions run_options = options(home);
    run_options.timeout_seconds = 30;
    RunResult result = vt::run(exe, {}, run_options);
    EXPECT_TRUE(vt::temporary_files(home).empty());
    if (result.exit_code() == 0 && result.out.find("check: ok 6") != std::string::npos) {
      ++outcomes["runs normally"];
    } else if (result.exit_code() == 2 && result.out == "Error, couldn't find attached data header.\n") {
      ++outcomes["header message, status 2"];
    } else if (result.exit_code() == 2 && result.out == vt::decode_failure(exe)) {
      ++outcomes["decode message, status 2"];
    } else if (result.exit_code() == 2 && result.out.empty() &&
               result.err.rfind("Error, failed to open '", 0) == 0) {
      // Names carry no checksum of their own: a flip inside a compressed
      // block that still decodes can turn one into a name the file system
      // refuses. Refusing it is the sound end; writing through it is not.
      ++outcomes["name refused, status 2"];
    } else {
      ++outcomes["UNEXPECTED"];
      ADD_FAILURE() << "status " << result.wait_status << " out " << result.out << " err " << result.err;
    }
  }
  std::cout << "damaged executable sweep: " << positions.size() << " cases\n";
  for (const auto& [kind, n] : outcomes) std::cout << "  " << kind << ": " << n << "\n";
}

}  // namespace
