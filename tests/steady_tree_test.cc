// Trees that stay put: unpacked files keep the modification times they were
// packed with, a lost execute bit is put back, nothing is run while it is
// open for writing, starts at the same time write one tree, and nothing is
// written where it would not fit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "builds/builds.h"
#include "format/format.h"
#include "index/index.h"
#include "pack/entries.h"
#include "pack/index.h"
#include "support.h"
#include "tree/tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::RunOptions;
using vt::RunResult;

void set_time(const fs::path& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct FileState {
  ino_t inode = 0;
  struct timespec modified = {0, 0};
  struct timespec changed = {0, 0};
  mode_t mode = 0;
  bool operator==(const FileState& other) const {
    return inode == other.inode && same_time(modified, other.modified) && same_time(changed, other.changed) &&
           mode == other.mode;
  }
};

FileState state_of(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtim, status.st_ctim, status.st_mode};
}

// Every regular file below root, by its relative name, but the launcher's
// own (the build's mark, whose time says when it was last started, and the
// like).
std::map<std::string, FileState> states_below(const fs::path& root) {
  std::map<std::string, FileState> states;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".vorlan-")) continue;
    if (entry.is_regular_file() && !entry.is_symlink()) {
      states[fs::relative(entry.path(), root).string()] = state_of(entry.path());
    }
  }
  return states;
}

class SteadyTree : public testing::Test {
 protected:
  fs::path home() { return temp_ / "home"; }
  fs::path target() { return home() / ".cache/quorvel/0.21.0"; }
  RunOptions options() {
    RunOptions result;
    result.env = vt::home_env(home());
    return result;
  }
  vt::TempDir temp_;
};

// --- Modification times ---

// Every file gets the time it was packed with, to the nanosecond; a warm
// start puts back a time that alone was changed, and a lost execute bit,
// without writing the file again; by index check or by identity alike.
TEST_F(SteadyTree, FilesKeepTheirTimesAndTheirExecuteBit) {
  fs::path app = temp_ / "app";
  vt::install_probe(app);
  vt::write_file(app / "data/a.txt", "a\n");
  vt::write_file(app / "lib/b.bin", vt::noise(70000, 3));
  set_time(app / "app", 1500000000, 0);
  set_time(app / "data/a.txt", 1600000000, 123456789);
  set_time(app / "lib/b.bin", 1234567890, 999999999);
  const std::vector<std::string> files = {"app", "data/a.txt", "lib/b.bin"};
  for (const char* mode : {"checksum", "stat"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(home());
    fs::path launcher = temp_ / (std::string("launcher-") + mode);
    vt::pack_launcher(app, "app", launcher, {"--reuse", mode});
    ASSERT_EQ(vt::run(launcher, {}, options()).exit_code(), 0);
    for (const std::string& name : files) {
      EXPECT_TRUE(same_time(state_of(target() / name).modified, state_of(app / name).modified)) << name;
    }

    // Touched (the same content, another time), and the program's execute
    // bit taken away: the next start runs, and puts both back in place.
    std::map<std::string, FileState> before = states_below(target());
    set_time(target() / "data/a.txt", 1700000000, 5);
    fs::permissions(target() / "app", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    RunResult result = vt::run(launcher, {}, options());
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("argv[0]="), std::string::npos);
    std::map<std::string, FileState> after = states_below(target());
    for (const std::string& name : files) {
      EXPECT_EQ(after[name].inode, before[name].inode) << name << " was written again";
      EXPECT_TRUE(same_time(after[name].modified, state_of(app / name).modified)) << name;
    }
    EXPECT_EQ(after["app"].mode & 0777, before["app"].mode & 0777);

    // Nothing differs now: a start changes nothing at all.
    before = states_below(target());
    ASSERT_EQ(vt::run(launcher, {}, options()).exit_code(), 0);
    for (auto& [name, state] : states_below(target())) EXPECT_TRUE(state == before[name]) << name;
  }
}

// Python compares the time a .pyc records with its .py: with the times kept,
// a packed interpreter's bytecode stays valid, so a start with bytecode
// writing on rewrites nothing, and the next start finds nothing to repair.
TEST_F(SteadyTree, APackedPyAndPycPairIsNeverRewritten) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
  fs::path app = temp_ / "app";
  vt::write_file(app / "lib/mod.py", "VALUE = 42\n");
  set_time(app / "lib/mod.py", 1600000000, 250000000);
  RunResult compiled = vt::run(python, {"-m", "compileall", "-q", (app / "lib").string()});
  ASSERT_EQ(compiled.exit_code(), 0) << compiled.err;
  vt::write_file(app / "run",
                 "#!/bin/sh\n"
                 "exec " + python.string() + " -c \"import sys; sys.path.insert(0, '$(dirname \"$0\")/lib'); "
                 "import mod; print('value', mod.VALUE)\"\n",
                 fs::perms::owner_all);
  vt::pack_launcher(app, "run", temp_ / "launcher");
  RunOptions with_bytecode = options();
  with_bytecode.env["PYTHONDONTWRITEBYTECODE"] = std::nullopt;
  with_bytecode.env["PYTHONPYCACHEPREFIX"] = std::nullopt;
  RunResult first = vt::run(temp_ / "launcher", {}, with_bytecode);
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_EQ(first.out, "value 42\n");
  std::map<std::string, FileState> before = states_below(target());
  ASSERT_EQ(before.size(), 3u) << "the interpreter wrote bytecode of its own";
  RunResult second = vt::run(temp_ / "launcher", {}, with_bytecode);
  EXPECT_EQ(second.out, "value 42\n");
  EXPECT_EQ(states_below(target()), before) << "a file was written";

  // The .pyc records its source's modification time (bytes 8 to 11), which
  // is the .py's as unpacked.
  fs::path pyc;
  for (const auto& entry : fs::directory_iterator(target() / "lib/__pycache__")) pyc = entry.path();
  std::string header = vt::read_file(pyc).substr(0, 16);
  uint32_t recorded = static_cast<uint32_t>(load_little_endian(reinterpret_cast<const unsigned char*>(header.data()) + 8, 4));
  EXPECT_EQ(recorded, static_cast<uint32_t>(state_of(target() / "lib/mod.py").modified.tv_sec));
}

// The same tree with the same times packs to the same bytes; a newer time
// changes them, unless SOURCE_DATE_EPOCH clamps every later time to it, as
// reproducible builds do. A text that is no such time is refused.
TEST_F(SteadyTree, SameTimesSameBytesAndSourceDateEpochClamps) {
  fs::path app = temp_ / "app";
  vt::install_probe(app);
  vt::write_file(app / "data.txt", "data\n");
  set_time(app / "app", 1400000000, 0);
  set_time(app / "data.txt", 1600000000, 0);
  auto with_epoch = [](std::optional<std::string> epoch) {
    RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = epoch;
    return options;
  };
  auto pack = [&](const std::string& name, std::optional<std::string> epoch) {
    RunResult result = vt::run(vt::pack_exe(), {"pack", app.string(), "--main", "app", "-o", (temp_ / name).string(),
                                                "--level", "3", "--quiet", "--target-spec", target().string(),
                                                "--name", "app"},
                               with_epoch(epoch));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return vt::read_file(temp_ / name);
  };
  std::string first = pack("first", std::nullopt);
  EXPECT_EQ(pack("again", std::nullopt), first);
  std::string clamped = pack("clamped", "1500000000");
  EXPECT_NE(clamped, first) << "the newer time is clamped";
  set_time(app / "data.txt", 1650000000, 7);
  EXPECT_NE(pack("touched", std::nullopt), first);
  EXPECT_EQ(pack("touched-clamped", "1500000000"), clamped);

  ASSERT_EQ(vt::run(temp_ / "touched-clamped", {}, options()).exit_code(), 0);
  EXPECT_EQ(state_of(target() / "data.txt").modified.tv_sec, 1500000000);
  EXPECT_EQ(state_of(target() / "data.txt").modified.tv_nsec, 0);
  EXPECT_EQ(state_of(target() / "app").modified.tv_sec, 1400000000) << "an older time stays";

  RunResult refused = vt::run(vt::pack_exe(), {"pack", app.string(), "--main", "app", "-o", (temp_ / "no").string()},
                              with_epoch("12 May"));
  EXPECT_EQ(refused.exit_code(), 2);
  EXPECT_NE(refused.err.find("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not '12 May'"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(temp_ / "no"));
}

// --- Nothing run while open for writing ---

// A file gets its final name only once the launcher has closed it, so it can
// be run the moment it is there: the kernel refuses to run a file that any
// process holds open for writing (ETXTBSY).
TEST(FinalName, AFileCanBeRunTheMomentItHasItsName) {
  vt::TempDir temp;
  int directory_fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory_fd, 0);
  TreeTemporary temporary;
  ASSERT_TRUE(create_temporary_file(&temporary, directory_fd, 0755));
  const std::string script = "#!/bin/sh\nexit 7\n";
  ASSERT_EQ(write(temporary.fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ASSERT_TRUE(rename_temporary(&temporary, "program"));
  std::string path = (temp.path() / "program").string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0) << "still open for writing";
  int status = 0;
  if (pid > 0) {
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  }
  discard_temporary(&temporary);
  close(directory_fd);
}

// --- One unpacking per target ---

// An application whose program is a script that runs a large unpacked
// binary, as many interpreters and runtimes are shipped.
class OneUnpacking : public SteadyTree {
 protected:
  void SetUp() override {
    fs::path app = temp_ / "app";
    fs::create_directories(app / "bin");
    vt::install_probe(app, "bin/big");
    // Anything after an executable's last segment is never loaded: a
    // large program that still runs.
    std::ofstream(app / "bin/big", std::ios::app | std::ios::binary) << vt::noise(kPadding, 11);
    vt::write_file(app / "run", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/big\" \"$@\"\n", fs::perms::owner_all);
    tree_bytes_ = fs::file_size(app / "bin/big") + fs::file_size(app / "run");
    vt::pack_launcher(app, "run", launcher());
  }
  fs::path launcher() { return temp_ / "launcher"; }

  static constexpr size_t kPadding = 24 << 20;
  uintmax_t tree_bytes_ = 0;
};

// Bytes the process has written, its reaped children included; read while
// it is a zombie, before anything reaps it.
long long written_by(pid_t pid) {
  for (int i = 0; i < 30000 && vt::process_state(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Ten first starts at once: all run the application, and the tree is
// written once, by one of them; the others wait and use it.
TEST_F(OneUnpacking, TenFirstStartsAtOnceWriteTheTreeOnce) {
  std::vector<std::unique_ptr<vt::Spawned>> starts;
  for (int i = 0; i < 10; ++i) starts.push_back(std::make_unique<vt::Spawned>(launcher(), std::vector<std::string>{"x"}, options()));
  long long written = 0;
  for (auto& start : starts) {
    long long bytes = written_by(start->pid());
    ASSERT_GE(bytes, 0);
    written += bytes;
  }
  for (auto& start : starts) {
    RunResult result = start->finish();
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("argv[1]=x"), std::string::npos);
  }
  EXPECT_GE(written, static_cast<long long>(tree_bytes_));
  EXPECT_LT(written, static_cast<long long>(tree_bytes_ + tree_bytes_ / 2)) << "written more than once";
  EXPECT_TRUE(vt::temporary_files(home()).empty());
}

// A start that holds the lock and stops getting on (stopped, hung) holds the
// others only until its marks stop coming for UNPACK_STALL_SECONDS; one that
// dies lets them go at once.
TEST_F(OneUnpacking, AHolderThatStopsOrDiesHoldsNobodyForEver) {
  for (bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "the holder dies" : "the holder is stopped");
    fs::remove_all(home());
    vt::Spawned holder(launcher(), {}, options());
    // Stopped while it writes, lock held.
    fs::path lock = target() / UNPACK_LOCK_NAME;
    bool writing = false;
    for (int i = 0; i < 5000 && !writing; ++i) {
      kill(holder.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      writing = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) close(fd);
      if (!writing) {
        kill(holder.pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(writing) << "never caught holding the lock";
    auto started = Clock::now();
    vt::Spawned waiter(launcher(), {}, options());
    if (dies) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(vt::process_state(waiter.pid()) == 'Z', false) << "did not wait";
      kill(holder.pid(), SIGKILL);
    }
    RunResult result = waiter.finish(60);
    auto waited = Clock::now() - started;
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    if (dies) {
      EXPECT_LT(waited, std::chrono::seconds(5));
    } else {
      EXPECT_GE(waited, std::chrono::seconds(UNPACK_STALL_SECONDS));
      EXPECT_LT(waited, std::chrono::seconds(UNPACK_STALL_SECONDS + 15));
      kill(holder.pid(), SIGCONT);
    }
    RunResult held = holder.finish(60);
    if (dies) {
      EXPECT_TRUE(held.signaled());
    } else {
      EXPECT_EQ(held.exit_code(), 0) << held.err;
    }
    EXPECT_TRUE(vt::temporary_files(home()).empty());
  }
}

// Every phase of a holder's work that can take long shows on the lock's
// file, whichever thread does it; waiting does not. In-process: the lock
// held here, a mark made due before each phase, which then runs once over
// a small tree.
TEST(WorkMarks, EveryLongPhaseOfAHolderMarksTheLock) {
  vt::TempDir temp;
  const fs::path tree = temp / "tree", target = temp / "target";
  vt::install_probe(tree);
  const std::string large = vt::noise(300000, 5);
  vt::write_file(tree / "data/large.bin", large);
  vt::write_file(tree / "data/small.txt", "small\n");
  fs::create_symlink("small.txt", tree / "data/link");
  fs::create_directories(target);
  std::vector<PackEntry> entries = collect_entries(tree, "app", nullptr);
  std::string times = index_times_of(entries);
  const AttachedIdentity identity = {};
  std::string bytes = build_index(index_records_of(entries), identity, &times);
  OpenIndex index;
  ASSERT_TRUE(index_open(&index, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), identity.data()));
  int tree_fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int target_fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(tree_fd, 0);
  ASSERT_GE(target_fd, 0);
  UnpackLock lock;
  ASSERT_EQ(unpack_lock_take(&lock, target_fd), UnpackLockResult::kHeld);

  struct Phase {
    const char* what;
    std::function<void()> run;
    bool works;
  };
  const Phase phases[] = {
      {"the checksum of a file already there",
       [&] {
         int fd = open((tree / "data/large.bin").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         static unsigned char buffer[32768];
         EXPECT_EQ(checksum_open_file(fd, buffer, sizeof buffer).checksum, stored_checksum(large));
         close(fd);
       },
       true},
      {"a copy of a file",
       [&] {
         int source = open((tree / "data/large.bin").c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(source, 0);
         TreeTemporary temporary;
         EXPECT_TRUE(copy_temporary(&temporary, target_fd, 0600, source, large.size()));
         discard_temporary(&temporary);
         close(source);
       },
       true},
      {"the sweep of a directory", [&] { EXPECT_TRUE(sweep_stale_temporaries(tree_fd)); }, true},
      {"the sweep of a whole tree", [&] { EXPECT_TRUE(index_sweep_tree(tree_fd, &index)); }, true},
      {"the check of a whole tree",
       [&] {
         char program[PATH_BUFFER_SIZE];
         EXPECT_TRUE(index_tree_matches(&index, tree.c_str(), tree_fd, 1, program));
       },
       true},
      // Asked record by record, the main thread only waits: the helpers
      // check, and mark.
      {"the check of an older build on helper threads",
       [&] {
         DonorCheck check;
         ASSERT_TRUE(index_donor_check_begin(&check, &index, tree_fd));
         ASSERT_GT(check.started, 0);
         for (size_t i = 0; i < index.count; ++i) index_donor_can_take(&check, i);
         EXPECT_TRUE(index_donor_can_take(&check, 1));
         index_donor_check_end(&check);
       },
       true},
      {"the check of an older build waited for",
       [&] {
         DonorCheck check;
         ASSERT_TRUE(index_donor_check_begin(&check, &index, tree_fd));
         index_donor_wait_all(&check);
         index_donor_check_end(&check);
       },
       true},
      {"a wait, no work", [] {}, false},
  };
  // The mark a waiter goes by (the size; the time stays out of this, as
  // it may not move on every file system).
  const fs::path lock_file = target / UNPACK_LOCK_NAME;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    const uintmax_t before = fs::file_size(lock_file);
    std::this_thread::sleep_for(std::chrono::nanoseconds(WORK_MARK_INTERVAL_NS + 50000000));
    phase.run();
    if (phase.works) {
      EXPECT_NE(fs::file_size(lock_file), before) << "the work did not show";
    } else {
      EXPECT_EQ(fs::file_size(lock_file), before) << "marked without working";
    }
  }
  // Let go of: no mark reaches the file any more.
  unpack_lock_release(&lock);
  const uintmax_t released = fs::file_size(lock_file);
  std::this_thread::sleep_for(std::chrono::nanoseconds(WORK_MARK_INTERVAL_NS + 50000000));
  mark_work();
  EXPECT_EQ(fs::file_size(lock_file), released);
  // Nothing is written in it: where files can have holes, marks cost no
  // block.
  struct stat marked;
  ASSERT_EQ(stat(lock_file.c_str(), &marked), 0);
  EXPECT_EQ(marked.st_blocks, 0);
  index_close(&index);
  close(tree_fd);
  close(target_fd);
}

// A waiter goes by the size the holder gives the file, not only by its
// time: here the time never changes (as on a file system that keeps whole
// seconds, or none), the size does, and the waiter waits past
// UNPACK_STALL_SECONDS until the lock is let go. A holder that writes
// nothing at all is given up on (AHolderThatStopsOrDiesHoldsNobodyForEver).
TEST(WorkMarks, AWaiterSeesTheSizeChangeWhereTimesStandStill) {
  vt::TempDir temp;
  int target_fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(target_fd, 0);
  const fs::path lock_file = temp / UNPACK_LOCK_NAME;
  int held = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const struct timespec still[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(futimens(held, still), 0);
  std::atomic<bool> waiting_done{false};
  std::thread holder([&] {
    // Past the stall time by a few marks, then let go.
    for (off_t size = 1; size <= 4 * (UNPACK_STALL_SECONDS + 3) && !waiting_done; ++size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      EXPECT_EQ(ftruncate(held, size), 0);
      EXPECT_EQ(futimens(held, still), 0);
    }
    close(held);
  });
  UnpackLock lock;
  UnpackLockResult result = unpack_lock_take(&lock, target_fd);
  waiting_done = true;
  holder.join();
  EXPECT_EQ(result, UnpackLockResult::kHeldAfterWait) << "gave up on a holder at work";
  unpack_lock_release(&lock);
  close(target_fd);
}

// --- Room to write ---

// Runs script with sh in a mount namespace of its own (and a user namespace
// when not root), where a tmpfs of size bytes lies at mount_point; nullopt
// where no such namespace can be made.
std::optional<RunResult> with_small_file_system(const fs::path& mount_point, size_t size, const std::string& script,
                                                const RunOptions& options) {
  std::vector<std::string> unshare = {"-m", "--propagation", "private"};
  if (getuid() != 0) unshare.push_back("-r");
  static int possible = -1;
  if (possible < 0) {
    std::vector<std::string> trial = unshare;
    trial.push_back("true");
    possible = fs::exists("/usr/bin/unshare") && vt::run("/usr/bin/unshare", trial).exit_code() == 0;
  }
  if (possible == 0) return std::nullopt;
  fs::create_directories(mount_point);
  unshare.insert(unshare.end(), {"/bin/sh", "-c",
                                 "mount -t tmpfs -o size=" + std::to_string(size) + ",mode=0700 tmpfs '" +
                                     mount_point.string() + "' || exit 99\n" + script});
  return vt::run("/usr/bin/unshare", unshare, options);
}

// Too little room for what is missing: one line with the target, the need
// and the free space, status 2 and nothing written; with a second target
// spec, that one is used instead. A repair that fits goes ahead, however
// large the whole tree.
TEST_F(SteadyTree, NothingIsWrittenWhereItWouldNotFit) {
  fs::path app = temp_ / "app";
  vt::install_probe(app);
  vt::write_file(app / "big1", vt::noise(1500000, 1));
  vt::write_file(app / "big2", vt::noise(1500000, 2));
  vt::write_file(app / "small", "small\n");
  vt::write_manifest(app, {"big1", "big2", "small"});
  fs::path small = temp_ / "small";
  fs::path elsewhere = temp_ / "elsewhere";
  vt::pack_launcher(app, "app", temp_ / "one", {"--target-spec", small.string() + "/t"});
  vt::pack_launcher(app, "app", temp_ / "two",
                    {"--target-spec", small.string() + "/t", "--target-spec", elsewhere.string() + "/t"});
  auto rounded = [](uintmax_t size) { return (size + 4095) / 4096 * 4096; };
  const uintmax_t whole = rounded(fs::file_size(app / "app")) + 2 * rounded(1500000) + 4096 +
                          rounded(fs::file_size(app / "manifest.txt"));
  // A tree unpacked whole, then some of it removed, and all but 1 MiB of
  // what is free taken by a filler.
  auto unpacked_less = [](const std::string& removed) {
    return "\"$ONE\" > /dev/null && rm " + removed +
           " && head -c $(( $(stat -f -c '%a*%S' \"$SMALL\") - 1048576 )) /dev/zero > \"$SMALL/filler\"\n";
  };
  struct Case {
    const char* what;
    const char* launcher;
    size_t size;
    std::string prepare;            // shell commands inside the namespace
    std::optional<uintmax_t> need;  // the need reported; nullopt: the start succeeds
  } cases[] = {
      {"a first start, one spec", "one", 2 << 20, "", whole},
      {"a first start, two specs", "two", 2 << 20, "", std::nullopt},
      {"a repair too large, one spec", "one", whole + (1 << 20),
       unpacked_less("\"$SMALL/t/big2\" \"$SMALL/t/small\""), rounded(1500000) + 4096},
      {"a repair too large, two specs", "two", whole + (1 << 20),
       unpacked_less("\"$SMALL/t/big2\" \"$SMALL/t/small\""), std::nullopt},
      {"a repair that fits", "one", whole + (1 << 20), unpacked_less("\"$SMALL/t/small\""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(elsewhere);
    RunOptions run = options();
    run.env["SMALL"] = small.string();
    run.env["ONE"] = (temp_ / "one").string();
    run.env["PROBE_CHECK"] = "1";
    const std::string listing = "find \"$SMALL\" -printf '%p %i %s %T@\\n' | sort";
    std::string script = c.prepare + listing + " > \"$SMALL.before\"\nstat -f -c '%a*%S' \"$SMALL\" > \"$SMALL.free\"\n\"" +
                         (temp_ / c.launcher).string() + "\"\nstatus=$?\n" + listing +
                         " > \"$SMALL.after\"\nexit $status\n";
    std::optional<RunResult> result = with_small_file_system(small, c.size, script, run);
    if (!result) GTEST_SKIP() << "no mount namespace here";
    ASSERT_NE(result->exit_code(), 99) << result->err;
    std::string before = vt::read_file(small.string() + ".before");
    std::string after = vt::read_file(small.string() + ".after");
    bool passed_over = std::string(c.launcher) == "two";
    if (!c.need) {
      EXPECT_EQ(result->exit_code(), 0) << result->out << result->err;
      EXPECT_NE(result->out.find("check: ok 3"), std::string::npos) << result->out;
      EXPECT_EQ(fs::exists(elsewhere / "t/app"), passed_over);
      if (passed_over) {
        EXPECT_EQ(after, before) << "written where it did not fit";
      }
      continue;
    }
    std::smatch product;
    std::string free_text = vt::read_file(small.string() + ".free");
    ASSERT_TRUE(std::regex_search(free_text, product, std::regex("([0-9]+)\\*([0-9]+)")));
    uintmax_t available = std::stoull(product[1]) * std::stoull(product[2]);
    EXPECT_EQ(result->exit_code(), 2);
    // Both are past a MiB here and far enough apart to read differently.
    auto mebibytes = [](uintmax_t bytes) {
      char text[32];
      snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576);
      return std::string(text);
    };
    EXPECT_EQ(result->err, "Error, can't unpack into '" + (small / "t").string() + "': it needs " +
                               mebibytes(*c.need) + " free, its file system has " + mebibytes(available) + ".\n");
    EXPECT_EQ(result->out, "") << "the application ran";
    EXPECT_EQ(after, before) << "written where it did not fit";
  }
}

// Every target refused, and the private directory then too small: the
// start says why each target was passed over before it says the private
// directory lacks the room, as when no private directory can be made.
TEST_F(SteadyTree, APrivateDirectoryShortOfRoomSaysWhyTheTargetsWerePassedOver) {
  fs::path app = temp_ / "app";
  vt::install_probe(app);
  vt::write_file(app / "big", vt::noise(1500000, 1));
  vt::write_manifest(app, {"big"});
  fs::path open_to_all = temp_ / "open";
  fs::create_directories(open_to_all);
  fs::permissions(open_to_all, fs::perms::all);  // writable by others, not sticky
  vt::pack_launcher(app, "app", temp_ / "launcher",
                    {"--target-spec", (open_to_all / "a").string(), "--target-spec", (open_to_all / "b").string()});
  fs::path small = temp_ / "small";
  RunOptions run = options();
  run.env["TMPDIR"] = small.string();
  std::optional<RunResult> result = with_small_file_system(small, 1 << 20, "\"" + (temp_ / "launcher").string() + "\"\n", run);
  if (!result) GTEST_SKIP() << "no mount namespace here";
  ASSERT_NE(result->exit_code(), 99) << result->err;
  EXPECT_EQ(result->exit_code(), 2);
  EXPECT_EQ(result->out, "") << "the application ran";
  std::string refused = "' is writable by group or others.\n";
  std::regex expected("Warning, no target directory can be used; unpacking into '(" + small.string() +
                      "/launcher-[0-9]+\\.[0-9A-Za-z]{8})' for this start only\\.\n"
                      "Error, refusing to unpack into '" + (open_to_all / "a").string() + "': '" +
                      open_to_all.string() + refused + "Error, refusing to unpack into '" +
                      (open_to_all / "b").string() + "': '" + open_to_all.string() + refused +
                      "Error, can't unpack into '\\1': it needs [0-9.]+ MiB free, its file system has [0-9.]+ KiB\\.\n");
  EXPECT_TRUE(std::regex_match(result->err, expected)) << result->err;
}

}  // namespace
