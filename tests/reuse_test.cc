// Reuse by file identity: a start whose record still matches the disk runs
// the application without decoding the attached data; any difference falls
// back to the full pass, which repairs and records afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "pack/identity.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 pieces;
  std::string million(1000000, 'a');
  for (size_t at = 0; at < million.size(); at += 999) {
    pieces.update(million.data() + at, std::min<size_t>(999, million.size() - at));
  }
  EXPECT_EQ(hex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

const std::vector<std::string>& kShipped = vt::kSampleShipped;

class ReuseTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_ / "app-dir";
    vt::make_sample_app(app_);
    // The attached data on its own, then linked, so the test can find it
    // inside the executable and damage it there.
    attached_file_ = temp_ / "attached.qvz";
    launcher_ = temp_ / "launcher";
    vt::pack_in_two_steps(app_, "app", attached_file_, launcher_, {"--reuse", "stat"});
  }

  RunOptions options() {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    result.env["PROBE_CHECK"] = "1";
    return result;
  }

  fs::path target() { return temp_ / "home/.cache/quorvel/0.21.0"; }
  fs::path record() { return target() / ".vorlan-reuse"; }

  RunResult start(const fs::path& launcher) { return vt::run(launcher, {}, options()); }

  void expect_whole_start(const fs::path& launcher) {
    RunResult result = start(launcher);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok 5"), std::string::npos) << result.out;
    EXPECT_TRUE(vt::temporary_files(temp_ / "home").empty());
  }

  // A copy of the launcher whose attached data fail to decode past the first
  // block, while its embedded identity stays that of the good data.
  fs::path damaged_launcher() {
    fs::path damaged = temp_ / "damaged";
    vt::write_damaged_copy(launcher_, attached_file_, damaged);
    return damaged;
  }

  vt::TempDir temp_;
  fs::path app_;
  fs::path attached_file_;
  fs::path launcher_;
};

TEST_F(ReuseTest, WarmStartDoesNotReadTheAttachedData) {
  expect_whole_start(launcher_);
  ASSERT_TRUE(fs::exists(record()));
  fs::path damaged = damaged_launcher();
  // The record matches: the damaged stream is never decoded.
  expect_whole_start(damaged);
  // A missing file forces the full pass, which meets the damage.
  fs::remove(target() / "data/one.txt");
  RunResult result = start(damaged);
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.out, vt::decode_failure(damaged));
}

TEST_F(ReuseTest, ChangesOnDiskAreRepaired) {
  struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"content edited", [](const fs::path& t) { vt::write_file(t / "data/one.txt", "edited\n"); }},
      {"same size content", [](const fs::path& t) { vt::write_file(t / "data/one.txt", "eno\n"); }},
      {"execute bit removed", [](const fs::path& t) { chmod((t / "app").c_str(), 0644); }},
      {"deleted", [](const fs::path& t) { fs::remove_all(t / "data/deep"); }},
      {"replaced by a link", [](const fs::path& t) {
         fs::remove(t / "data/one.txt");
         fs::create_symlink("/etc/hostname", t / "data/one.txt");
       }},
      {"link retargeted", [](const fs::path& t) {
         fs::remove(t / "one-link");
         fs::create_symlink("data/deep/two.txt", t / "one-link");
       }},
      {"link replaced by a file", [](const fs::path& t) {
         fs::remove(t / "one-link");
         vt::write_file(t / "one-link", "one\n");
       }},
  };
  expect_whole_start(launcher_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(target());
    expect_whole_start(launcher_);
    EXPECT_EQ(fs::read_symlink(target() / "one-link"), "data/one.txt");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "data/one.txt")));
    struct stat status;
    ASSERT_EQ(stat((target() / "app").c_str(), &status), 0);
    EXPECT_TRUE(status.st_mode & S_IXUSR);
  }
}

TEST_F(ReuseTest, UnusableRecordsFallBackToTheFullPass) {
  expect_whole_start(launcher_);
  const std::string good = vt::read_file(record());
  ASSERT_GT(good.size(), 50u);
  // Another build: different attached data with the same target.
  vt::write_file(app_ / "data/one.txt", "one, version two\n");
  vt::write_manifest(app_, kShipped);
  fs::path other = temp_ / "other";
  vt::pack_launcher(app_, "app", other, {"--reuse", "stat"});

  struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"garbage", std::string(good.size(), '\x5a')},
      {"flipped byte", [&] { std::string r = good; r[r.size() / 2] ^= 1; return r; }()},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vt::write_file(record(), c.record);
    expect_whole_start(launcher_);
    EXPECT_EQ(vt::read_file(record()).size(), good.size()) << "a fresh record replaces the bad one";
  }
  // The other build's record is not taken for this one's, and back.
  expect_whole_start(other);
  EXPECT_EQ(vt::read_file(target() / "data/one.txt"), "one, version two\n");
  expect_whole_start(launcher_);
  EXPECT_EQ(vt::read_file(target() / "data/one.txt"), "one\n");
}

TEST_F(ReuseTest, PackerRefusesTheReservedNames) {
  // The record's name, the build's mark, the unpacking lock, the mark of a
  // tree being written, and the form a start takes for a stale temporary.
  for (const char* name : {".vorlan-reuse", ".vorlan-build", ".vorlan-unpack", ".vorlan-writing",
                           "data/.vorlan-0123456789abcdef.tmp"}) {
    SCOPED_TRACE(name);
    vt::write_file(app_ / name, "mine");
    RunResult result = vt::run(vt::pack_exe(), {"pack", app_.string(), "--main", "app", "-o",
                                                (temp_ / "refused").string(), "--reuse", "stat"});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_NE(result.err.find(fs::path(name).filename().string()), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(temp_ / "refused"));
    fs::remove(app_ / name);
  }
  // Merely alike is fine.
  vt::write_file(app_ / "data/.vorlan-notes.tmp", "mine");
  vt::pack_launcher(app_, "app", temp_ / "accepted");
}

}  // namespace
