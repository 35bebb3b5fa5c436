// The index of entry records: what the packer writes beside the attached
// data, and the default warm start that checks the tree against it instead
// of decoding. A complete tree starts without opening the frame; anything
// missing or different, or an index that cannot be trusted, falls back to
// the full pass, which repairs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "index/index.h"
#include "image/elf.h"
#include "pack/entries.h"
#include "pack/fd.h"
#include "pack/identity.h"
#include "pack/index.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vt::RunOptions;
using vt::RunResult;

const std::vector<std::string>& kShipped = vt::kSampleShipped;

struct IndexBytes {
  uint64_t offset = 0;  // in the executable, past the length field
  uint64_t size = 0;
};

IndexBytes index_of(const fs::path& launcher) {
  FileDescriptor fd(open(launcher.c_str(), O_RDONLY | O_CLOEXEC));
  LauncherImage image = read_launcher_image(fd.get(), launcher);
  return {image.index_offset, image.index_size};
}

AttachedIdentity identity_of(const fs::path& attached_file) { return sha256_of_file(attached_file); }

// The index inside launcher, decoded and checked as a launcher would.
std::optional<std::string> records_in(const fs::path& launcher, const fs::path& attached_file) {
  IndexBytes index = index_of(launcher);
  std::string image = vt::read_file(launcher);
  std::string why;
  return records_of_index(std::string_view(image).substr(index.offset, index.size), identity_of(attached_file),
                          &why);
}

std::optional<std::string> times_in(const fs::path& launcher, const fs::path& attached_file) {
  IndexBytes index = index_of(launcher);
  std::string image = vt::read_file(launcher);
  std::string why;
  return times_of_index(std::string_view(image).substr(index.offset, index.size), identity_of(attached_file), &why);
}

class IndexTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_ / "app-dir";
    vt::make_sample_app(app_);
    attached_file_ = temp_ / "attached.qvz";
    launcher_ = temp_ / "launcher";
    vt::pack_in_two_steps(app_, "app", attached_file_, launcher_);
    damaged_ = temp_ / "damaged";
    vt::write_damaged_copy(launcher_, attached_file_, damaged_);
  }

  RunOptions options() {
    RunOptions result;
    result.env = vt::home_env(temp_ / "home");
    result.env["PROBE_CHECK"] = "1";
    return result;
  }

  fs::path target() { return temp_ / "home/.cache/quorvel/0.21.0"; }

  RunResult start(const fs::path& launcher) { return vt::run(launcher, {}, options()); }

  void expect_whole_start(const fs::path& launcher) {
    RunResult result = start(launcher);
    EXPECT_EQ(result.exit_code(), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("check: ok 5"), std::string::npos) << result.out;
    EXPECT_TRUE(vt::temporary_files(temp_ / "home").empty());
  }

  // A start of launcher whose attached data are damaged past their first
  // record fails as a full pass does: the frame was opened.
  void expect_full_pass(const fs::path& launcher) {
    RunResult result = start(launcher);
    EXPECT_EQ(result.exit_code(), 2) << result.out << result.err;
    EXPECT_EQ(result.out, vt::decode_failure(launcher));
  }

  // A copy of the damaged launcher whose index bytes are changed by edit.
  fs::path with_index(const std::string& name, const std::function<void(std::string&, IndexBytes)>& edit) {
    std::string image = vt::read_file(damaged_);
    edit(image, index_of(damaged_));
    fs::path out = temp_ / name;
    vt::write_file(out, image, fs::perms::owner_all);
    return out;
  }

  vt::TempDir temp_;
  fs::path app_;
  fs::path attached_file_;
  fs::path launcher_;
  fs::path damaged_;
};

TEST_F(IndexTest, MatchingTreeStartsWithoutDecoding) {
  // The first start has nothing to check against and decodes.
  expect_full_pass(damaged_);
  expect_whole_start(launcher_);
  struct stat before[5];
  for (size_t i = 0; i < kShipped.size(); ++i) {
    ASSERT_EQ(lstat((target() / kShipped[i]).c_str(), &before[i]), 0);
  }
  // The damage lies past the first record, where a full pass would meet it.
  expect_whole_start(damaged_);
  expect_whole_start(damaged_);
  // Nothing was made again: not the link, not the empty file.
  for (size_t i = 0; i < kShipped.size(); ++i) {
    SCOPED_TRACE(kShipped[i]);
    struct stat after;
    ASSERT_EQ(lstat((target() / kShipped[i]).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before[i].st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
  }
}

TEST_F(IndexTest, EachDifferenceLeadsToTheFullPassThatRepairsIt) {
  struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"content, same size", [](const fs::path& t) { vt::write_file(t / "data/one.txt", "eno\n"); }},
      {"content, other size", [](const fs::path& t) { vt::write_file(t / "data/one.txt", "edited!\n"); }},
      {"a file missing", [](const fs::path& t) { fs::remove(t / "data/deep/two.txt"); }},
      {"a link retargeted", [](const fs::path& t) {
         fs::remove(t / "one-link");
         fs::create_symlink("data/deep/two.txt", t / "one-link");
       }},
      {"a link where a file was", [](const fs::path& t) {
         fs::remove(t / "data/one.txt");
         fs::create_symlink("/etc/hostname", t / "data/one.txt");
       }},
      {"a file where a link was", [](const fs::path& t) {
         fs::remove(t / "one-link");
         vt::write_file(t / "one-link", "one\n");
       }},
      {"the empty file missing", [](const fs::path& t) { fs::remove(t / "empty"); }},
      {"the empty file filled", [](const fs::path& t) { vt::write_file(t / "empty", "x"); }},
      {"a directory missing", [](const fs::path& t) { fs::remove_all(t / "data/deep"); }},
  };
  expect_whole_start(launcher_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(target());
    expect_full_pass(damaged_);
    expect_whole_start(launcher_);
    EXPECT_EQ(fs::read_symlink(target() / "one-link"), "data/one.txt");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "data/one.txt")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "data/deep")));
    EXPECT_EQ(fs::file_size(target() / "empty"), 0u);
    // Repaired, the tree matches again.
    expect_whole_start(damaged_);
  }
}

TEST_F(IndexTest, UntrustedIndexFallsBackToTheFullPass) {
  expect_whole_start(launcher_);
  expect_whole_start(damaged_);
  std::optional<std::string> records = records_in(damaged_, attached_file_);
  ASSERT_TRUE(records.has_value());
  AttachedIdentity foreign = identity_of(attached_file_);
  foreign[0] ^= 1;
  const std::string frames = index_frames_of_records(*records, attached_frames(vt::read_file(attached_file_)));
  const std::string foreign_index = build_index(*records, foreign, nullptr, &frames);

  struct {
    const char* what;
    std::function<void(std::string&, IndexBytes)> edit;
  } cases[] = {
      {"a flipped byte", [](std::string& image, IndexBytes index) { image[index.offset + index.size / 2] ^= 0x10; }},
      {"the checksum changed", [](std::string& image, IndexBytes index) { image[index.offset + index.size - 1] ^= 1; }},
      {"truncated", [](std::string& image, IndexBytes index) {
         unsigned char length[INDEX_SIZE_BYTES];
         store_little_endian(length, index.size - 5, INDEX_SIZE_BYTES);
         image.replace(index.offset - INDEX_SIZE_BYTES, INDEX_SIZE_BYTES, reinterpret_cast<char*>(length),
                       INDEX_SIZE_BYTES);
       }},
      {"from another build", [&](std::string& image, IndexBytes index) {
         ASSERT_EQ(foreign_index.size(), index.size);
         image.replace(index.offset, index.size, foreign_index);
       }},
      {"no magic", [](std::string& image, IndexBytes index) { image.replace(index.offset, 4, "XXXX"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path edited = with_index(c.what, c.edit);
    expect_full_pass(edited);
  }
}

TEST_F(IndexTest, LinkOfBareAttachedDataWritesTheIndex) {
  std::vector<PackEntry> entries = collect_entries(app_, "app", nullptr);
  std::optional<std::string> linked = records_in(launcher_, attached_file_);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, index_records_of(entries));
  // Packed in one step, from the entries and not by decoding: the same
  // records, and the files' modification times beside them, which bare
  // attached data do not carry.
  fs::path packed = temp_ / "packed";
  vt::pack_launcher(app_, "app", packed, {"--name", launcher_.filename().string()});
  EXPECT_EQ(records_in(packed, attached_file_), linked);
  EXPECT_EQ(times_in(packed, attached_file_), index_times_of(entries));
  EXPECT_EQ(times_in(launcher_, attached_file_), std::nullopt);
  // Both list the frames of the attached data, found from their headers.
  std::string why;
  std::string frames = index_frames_of_records(*linked, attached_frames(vt::read_file(attached_file_)));
  EXPECT_EQ(frames.size() % INDEX_FRAME_BYTES, 0u);
  EXPECT_FALSE(frames.empty());
  for (const fs::path& launcher : {launcher_, packed}) {
    IndexBytes index = index_of(launcher);
    EXPECT_EQ(frames_of_index(vt::read_file(launcher).substr(index.offset, index.size), identity_of(attached_file_),
                              &why),
              frames)
        << why;
  }

  // An index without the list, as before frames, serves as it did: the
  // frames decode as one stream on a first start, the index checks the
  // tree on the next.
  {
    std::string image = vt::read_file(launcher_);
    IndexBytes index = index_of(launcher_);
    std::string plain = build_index(*linked, identity_of(attached_file_));
    ASSERT_LT(plain.size(), index.size);
    EXPECT_EQ(frames_of_index(plain, identity_of(attached_file_), &why), std::nullopt);
    image.replace(index.offset, plain.size(), plain);
    unsigned char length[INDEX_SIZE_BYTES];
    store_little_endian(length, plain.size(), INDEX_SIZE_BYTES);
    image.replace(index.offset - INDEX_SIZE_BYTES, INDEX_SIZE_BYTES, reinterpret_cast<char*>(length),
                  INDEX_SIZE_BYTES);
    fs::path without_frames = temp_ / "without-frames";
    vt::write_file(without_frames, image, fs::perms::owner_all);
    fs::remove_all(temp_ / "home");
    expect_whole_start(without_frames);
    expect_whole_start(without_frames);
  }

  // Attached data that do not decode get no index, and the packer says so.
  fs::path broken = temp_ / "broken.qvz";
  std::string bytes = vt::read_file(attached_file_);
  vt::break_block(bytes, 1);
  vt::write_file(broken, bytes);
  RunResult result = vt::run(vt::pack_exe(), {"link", broken.string(), "-o", (temp_ / "no-index").string()});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.err.find("no index"), std::string::npos) << result.err;
  EXPECT_EQ(index_of(temp_ / "no-index").size, 0u);
  expect_full_pass(temp_ / "no-index");
}

// In process, over a tree large enough for every thread to take part: the
// answer is the same for every thread count and wherever the difference is.
TEST(IndexCheck, SameAnswerOnEveryThreadCount) {
  vt::TempDir temp;
  fs::path app = temp / "app";
  for (int i = 0; i < 600; ++i) {
    vt::write_file(app / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                   std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
  }
  fs::create_symlink("d0/f0", app / "link");
  // The main program must be one that can run.
  vt::write_file(app / "d1/f1", "#!/bin/sh\n", fs::perms::owner_all);
  std::vector<PackEntry> entries = collect_entries(app, "d1/f1", nullptr);
  AttachedIdentity identity{};
  identity[3] = 7;
  std::string index = build_index(index_records_of(entries), identity);
  const auto* bytes = reinterpret_cast<const unsigned char*>(index.data());
  FileDescriptor target(open(app.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  char program[PATH_BUFFER_SIZE];

  auto answers = [&] {
    std::vector<bool> out;
    for (int threads = 1; threads <= INDEX_CHECK_MAX_THREADS; ++threads) {
      out.push_back(index_matches(bytes, index.size(), identity.data(), app.c_str(), target.get(), threads, program));
    }
    return out;
  };
  EXPECT_EQ(answers(), std::vector<bool>(INDEX_CHECK_MAX_THREADS, true));
  EXPECT_EQ(std::string(program), (app / "d1/f1").string());
  for (const std::string& name : {std::string("d1/f1"), std::string("d6/f300"), std::string("d4/f599")}) {
    SCOPED_TRACE(name);
    std::string good = vt::read_file(app / name);
    vt::write_file(app / name, good + "!");
    EXPECT_EQ(answers(), std::vector<bool>(INDEX_CHECK_MAX_THREADS, false));
    EXPECT_EQ(program[0], '\0');
    vt::write_file(app / name, good);
  }
  AttachedIdentity other = identity;
  other[0] ^= 1;
  EXPECT_FALSE(index_matches(bytes, index.size(), other.data(), app.c_str(), target.get(), 2, program));
}

}  // namespace
