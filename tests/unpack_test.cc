// The unpacking stage in-process: attached data built with the packer's own
// encoder, unpacked into scratch directories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>

#include "pack/attached.h"
#include "pack/entries.h"
#include "payload/payload.h"
#include "support.h"
#include "tree/tree.h"
#include "unpack/unpack.h"

namespace {

namespace fs = std::filesystem;

// One record handed to the packer's encoder: name is relative to the target directory, flags
// combine ENTRY_SYMLINK and ENTRY_EXECUTABLE, and content holds the file's bytes.
struct Item {
  std::string name;
  uint8_t flags;
  std::string content;  // link target for links
};

// Records are encoded in the order given, and the order matters: the first record names the
// program the launcher runs. finish() comes before bytes() is read, and the stream is compressed
// at level 1.
std::string attached_for(const std::vector<Item>& items) {
  EntryStreamWriter writer;
  for (const Item& item : items) {
    if (item.flags & ENTRY_SYMLINK) {
      writer.add_link(item.name, item.content);
    } else {
      writer.add_file(item.name, item.flags, item.content);
    }
  }
  writer.finish();
  CompressOptions options;
  options.level = 1;
  return attached_data_from_stream(writer.bytes(), options);
}

// Returns the path of the program the launcher would run.
std::string unpack_into(const fs::path& directory, const std::string& data) {
  // Called first on every unpack, because several tests here unpack more than once in the same
  // process.
  unpack_reset();
  // unpack_entries writes the launcher's program path into this buffer, and it is copied into the
  // returned string.
  char program_path[PATH_BUFFER_SIZE];
  // Reads straight from the string's bytes; data stays alive until payload_close below.
  payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unpack_entries(directory.c_str(), program_path);
  payload_close();
  return program_path;
}

// Enough to tell whether a later unpack replaced a file (new inode) or wrote it again (new mtime),
// and to compare modes.
struct Identity {
  ino_t inode;
  struct timespec mtime;
  mode_t mode;
};

// lstat describes a link itself rather than its target. A failed call is reported but does not
// stop the test.
Identity identity(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtim, status.st_mode};
}

// Each test starts under umask 022, so created modes are predictable, and the caller's umask is
// restored afterwards.
class UnpackTest : public testing::Test {
 protected:
  void SetUp() override { saved_umask_ = umask(022); }
  void TearDown() override { umask(saved_umask_); }
  vt::TempDir temp_;
  mode_t saved_umask_;
};

// bin/app is first, so it is the program unpack_into returns. The list covers deep parents, an
// empty file, a 100000-byte file and a relative link.
const std::vector<Item> kTree = {
    {"bin/app", ENTRY_EXECUTABLE, "#!/bin/sh\necho app\n"},
    {"data/deep/nested/file.txt", 0, "nested content"},
    {"data/empty", 0, ""},
    {"lib/libx.so", ENTRY_EXECUTABLE, std::string(100000, 'x')},
    {"lib/link.so", ENTRY_SYMLINK, "libx.so"},
    {"top.txt", 0, "top"},
};

TEST_F(UnpackTest, FirstStartMakesTheTreeForEachUmask) {
  struct {
    mode_t umask_value;
    mode_t file_mode;
    mode_t exec_mode;
  } cases[] = {{022, 0644, 0755}, {077, 0600, 0700}, {027, 0640, 0750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask_value);
    umask(c.umask_value);
    // Each umask gets a root of its own, named from the decimal value: umask 022 is 18, so "t18".
    fs::path root = temp_ / ("t" + std::to_string(c.umask_value)) / "target";
    EXPECT_EQ(unpack_into(root, attached_for(kTree)), (root / "bin/app").string());
    for (const Item& item : kTree) {
      fs::path path = root / item.name;
      if (item.flags & ENTRY_SYMLINK) {
        EXPECT_EQ(fs::read_symlink(path), item.content);
        continue;
      }
      EXPECT_EQ(vt::read_file(path), item.content) << item.name;
      // For umask 027 an executable is expected at 0777 & ~027 = 0750 and a plain file at 0666 &
      // ~027 = 0640.
      mode_t expected = (item.flags & ENTRY_EXECUTABLE) ? c.exec_mode : c.file_mode;
      // & 07777 drops the file-type bits that st_mode also carries.
      EXPECT_EQ(identity(path).mode & 07777, expected) << item.name;
    }
    // Every directory the launcher made, the target included, is 0700
    // less the umask.
    for (const char* directory : {"", "bin", "data", "data/deep", "data/deep/nested", "lib"}) {
      // For all three cases this comes to 0700, since none of these umasks clears an owner bit.
      EXPECT_EQ(identity(root / directory).mode & 07777, 0700 & ~c.umask_value) << directory;
    }
    EXPECT_TRUE(vt::temporary_files(root).empty());
  }
}

// The same data is unpacked twice into one root.
TEST_F(UnpackTest, SecondStartRewritesNothingWithContent) {
  fs::path root = temp_ / "target";
  std::string data = attached_for(kTree);
  unpack_into(root, data);
  std::map<std::string, Identity> before;
  for (const Item& item : kTree) before[item.name] = identity(root / item.name);
  sleep(0);  // mtimes have nanoseconds; a rewrite would show anyway
  unpack_into(root, data);
  for (const Item& item : kTree) {
    SCOPED_TRACE(item.name);
    Identity after = identity(root / item.name);
    // Only regular files with bytes keep their inode and mtime; links and empty files are expected
    // to be made again.
    bool has_content = !(item.flags & ENTRY_SYMLINK) && !item.content.empty();
    if (has_content) {
      EXPECT_EQ(after.inode, before[item.name].inode);
      EXPECT_EQ(after.mtime.tv_sec, before[item.name].mtime.tv_sec);
      EXPECT_EQ(after.mtime.tv_nsec, before[item.name].mtime.tv_nsec);
    } else {
      // Links and empty files carry nothing to compare and are made again.
      EXPECT_NE(after.inode, before[item.name].inode);
    }
  }
}

// Damages an unpacked tree in several ways, then checks that one more unpack restores it.
TEST_F(UnpackTest, ChangedAndDeletedFilesAreRestored) {
  fs::path root = temp_ / "target";
  std::string data = attached_for(kTree);
  unpack_into(root, data);
  // One byte changed, same size; a file deleted with its parents; the link
  // pointed elsewhere.
  std::string changed = kTree[3].content;
  // Offset 5000 is inside the 100000-byte file, so the size stays 100000 and only the content
  // differs.
  changed[5000] = 'y';
  vt::write_file(root / "lib/libx.so", changed);
  fs::remove_all(root / "data/deep");
  fs::remove(root / "lib/link.so");
  // The new link points to an absolute path outside the tree; the next unpack must put back
  // "libx.so".
  fs::create_symlink("/etc/passwd", root / "lib/link.so");
  // Leaves bin/app at 0600 with its content untouched.
  fs::permissions(root / "bin/app", fs::perms::owner_read | fs::perms::owner_write);
  ino_t app_inode = identity(root / "bin/app").inode;

  unpack_into(root, data);
  EXPECT_EQ(vt::read_file(root / "lib/libx.so"), kTree[3].content);
  // 0755 is 0777 less the 022 umask set in SetUp.
  EXPECT_EQ(identity(root / "lib/libx.so").mode & 0777, 0755u);
  EXPECT_EQ(vt::read_file(root / "data/deep/nested/file.txt"), "nested content");
  EXPECT_EQ(identity(root / "data/deep").mode & 0777, 0700u);
  EXPECT_EQ(fs::read_symlink(root / "lib/link.so"), "libx.so");
  // Content matches: the removed execute bit is put back on the file as it
  // is, not by writing it again.
  EXPECT_EQ(identity(root / "bin/app").mode & 0777, 0700u);
  EXPECT_EQ(identity(root / "bin/app").inode, app_inode);
  // Files no record names survive.
  vt::write_file(root / "mine.txt", "user data");
  unpack_into(root, data);
  EXPECT_EQ(vt::read_file(root / "mine.txt"), "user data");
}

// With a link as the first record, the returned path is the link's own, not that of its target
// "real".
TEST_F(UnpackTest, FirstRecordThatIsALinkBecomesExecTarget) {
  fs::path root = temp_ / "target";
  EXPECT_EQ(unpack_into(root, attached_for({{"run", ENTRY_SYMLINK, "real"}, {"real", ENTRY_EXECUTABLE, "x"}})),
            (root / "run").string());
}

// 1100 top-level directories with one file each. Every 99th is checked (0, 99, ... 1089), and the
// last one, d1099, as well.
TEST_F(UnpackTest, ManyDirectoriesBeyondTheRegistry) {
  fs::path root = temp_ / "target";
  std::vector<Item> items = {{"app", ENTRY_EXECUTABLE, "app"}};
  for (int i = 0; i < 1100; ++i) {
    items.push_back({"d" + std::to_string(i) + "/f", 0, std::to_string(i)});
  }
  unpack_into(root, attached_for(items));
  for (int i = 0; i < 1100; i += 99) {
    EXPECT_EQ(vt::read_file(root / ("d" + std::to_string(i)) / "f"), std::to_string(i));
  }
  EXPECT_EQ(vt::read_file(root / "d1099/f"), "1099");
}

TEST_F(UnpackTest, TargetPathOfTheLongestLength) {
  // Components of 200 bytes stay below the file name limit; names are capped
  // at 1023 bytes, so most of the length sits in the target directory.
  std::string base = (temp_ / "target").string();
  while (base.size() < 4095 - 600) base += "/" + std::string(200, 'd');
  // The 1 leaves room for the slash that joins base and name.
  size_t name_length = 4095 - base.size() - 1;
  std::string name;
  while (name_length - name.size() > 201) name += std::string(200, 'n') + "/";
  // Fills the rest with one last component of at most 201 bytes, so base, slash and name come to
  // exactly 4095.
  name += std::string(name_length - name.size(), 'f');
  ASSERT_EQ(base.size() + 1 + name.size(), 4095u);

  unpack_into(base, attached_for({{"app", ENTRY_EXECUTABLE, "a"}, {name, 0, "longest"}}));
  EXPECT_EQ(vt::read_file(fs::path(base) / name), "longest");

  // One byte more makes 4096. The child must exit with code 2, and nothing may appear at that
  // path.
  std::string too_long = name + "g";
  EXPECT_EXIT(unpack_into(base, attached_for({{"app", ENTRY_EXECUTABLE, "a"}, {too_long, 0, "x"}})),
              testing::ExitedWithCode(2), "longer than 4095");
  EXPECT_NE(access((base + "/" + too_long).c_str(), F_OK), 0);
}

// A non-empty directory already stands where a file and a link should go, so renaming over it
// fails with EISDIR.
TEST_F(UnpackTest, DirectoryInTheWay) {
  fs::path root = temp_ / "target";
  fs::create_directories(root / "file/sub");
  fs::create_directories(root / "link/sub");
  struct {
    Item item;
  } cases[] = {{{"file", 0, "content"}}, {{"link", ENTRY_SYMLINK, "elsewhere"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.name);
    std::string data = attached_for({{"app", ENTRY_EXECUTABLE, "a"}, c.item});
    // The message is built from strerror so it matches the platform's own wording. ^ and $ make it
    // the whole of the output.
    std::string expected = "^Error, failed to rename a temporary file to '" + (root / c.item.name).string() +
                           "': " + strerror(EISDIR) + ".\n$";
    EXPECT_EXIT(unpack_into(root, data), testing::ExitedWithCode(2), expected);
    // The refused rename leaves the directory and its contents in place.
    EXPECT_TRUE(fs::is_directory(root / c.item.name / "sub"));
    EXPECT_TRUE(vt::temporary_files(root).empty());
  }
}

TEST_F(UnpackTest, WriteFailureLeavesNoTemporaryFileAndNextStartRepairs) {
  fs::path root = temp_ / "target";
  std::string big(600000, 'b');
  // Every seventh byte is set from its index, so the file is not a single repeated byte.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  std::string data = attached_for({{"app", ENTRY_EXECUTABLE, "a"}, {"big", 0, big}});
  // Runs only inside the death-test child. With SIGXFSZ ignored, a write past the 100000-byte
  // limit fails with EFBIG instead of killing the process.
  auto unpack_with_small_file_limit = [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 100000;
    setrlimit(RLIMIT_FSIZE, &limit);
    unpack_into(root, data);
  };
  EXPECT_EXIT(unpack_with_small_file_limit(),
      testing::ExitedWithCode(2),
      "^Error, couldn't unpack file to target path '" + (root / "big").string() + "': " + strerror(EFBIG) + ".\n$");
  EXPECT_TRUE(vt::temporary_files(root).empty());
  // The failed file leaves no name behind. The unpack below runs in this process without the limit
  // and writes it whole.
  EXPECT_FALSE(fs::exists(root / "big"));
  unpack_into(root, data);
  EXPECT_EQ(vt::read_file(root / "big"), big);
}

TEST_F(UnpackTest, DecodeFailureMidFileLeavesNoTemporaryFile) {
  fs::path root = temp_ / "target";
  std::string data = attached_for({{"app", ENTRY_EXECUTABLE, "a"}, {"big", 0, vt::noise(400000, 7)}});
  // Damages the attached data with vt::break_block, so decoding fails partway. The empty pattern
  // accepts any output.
  vt::break_block(data, 2);
  EXPECT_EXIT(unpack_into(root, data), testing::ExitedWithCode(2), "");
  // app, the record before the damage, is already in place.
  EXPECT_TRUE(fs::exists(root / "app"));
  EXPECT_FALSE(fs::exists(root / "big"));
  EXPECT_TRUE(vt::temporary_files(root).empty());
}

// Content that decodes cleanly but does not match its record's checksum (as
// damage inside a stored block does), and a stored checksum of 0 (which a
// missing file would match), never pass for a good entry.
TEST_F(UnpackTest, DamagedChecksumsAreRefused) {
  // Each case hand-builds a record whose content decodes cleanly but whose checksum is wrong.
  const std::string content = "the content";
  struct {
    const char* what;
    uint32_t stored;
    bool existing_file;
  } cases[] = {
      {"checksum of other content", stored_checksum(content) ^ 1, false},
      {"checksum 0, nothing on disk", 0, false},
      {"checksum 0, file on disk", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = temp_ / "target";
    fs::remove_all(root);
    if (c.existing_file) vt::write_file(root / "data", "something");
    EntryStreamWriter writer;
    writer.add_file("app", ENTRY_EXECUTABLE, "a");
    // The name "data" followed by two zero bytes.
    std::string record("data\0\0", 6);
    uint64_t size = content.size();
    // Size in little-endian order: 11 for "the content" gives 0x0b and then seven zero bytes.
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>(size >> (8 * i)));
    // The stored checksum as four little-endian bytes. Flipping its low bit (^ 1) makes it differ
    // from the content's.
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>(c.stored >> (8 * i)));
    writer.add_raw(record + content);
    writer.finish();
    std::string data = attached_data_from_stream(writer.bytes(), CompressOptions{});
    auto unpack_reporting_on_stderr = [&] {
      // EXPECT_EXIT matches stderr, so the child's stdout is sent there to make the report visible
      // to the pattern.
      dup2(2, 1);
      unpack_into(root, data);
    };
    EXPECT_EXIT(unpack_reporting_on_stderr(), testing::ExitedWithCode(2), vt::kDecodeFailurePattern);
    // A file that was already on disk keeps its old content.
    EXPECT_EQ(vt::read_file(root / "data"), c.existing_file ? "something" : "");
    EXPECT_TRUE(vt::temporary_files(root).empty());
  }
}

// Consecutive slashes make a level of every slash; a file among them stops
// every level below it.
TEST_F(UnpackTest, ThousandsOfEmptyLevelsBelowAFile) {
  vt::write_file(temp_ / "file", "x");
  // 2100 slashes after a regular file, with "c" at the end.
  std::string root = (temp_ / "file").string() + std::string(2100, '/') + "c";
  std::string data = attached_for({{"app", ENTRY_EXECUTABLE, "a"}});
  EXPECT_EXIT(unpack_into(root, data), testing::ExitedWithCode(2), "^Error, failed to open '");
}

TEST(Checksum, KnownValuesAndPieces) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  std::string data(100003, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
  uint32_t whole = crc32_update(0, data.data(), data.size());
  // Cut points include the first and last byte and the 4096 and 65536 boundaries. Passing the
  // first part's CRC as the seed must continue to the same result.
  for (size_t cut : {1ul, 7ul, 4096ul, 65536ul, 100002ul}) {
    uint32_t first = crc32_update(0, data.data(), cut);
    EXPECT_EQ(crc32_update(first, data.data() + cut, data.size() - cut), whole) << cut;
  }
  // stored_checksum turns a CRC of 0 into 1, so no content ever stores 0, the value an unopened
  // file yields.
  EXPECT_EQ(whole == 0 ? 1 : whole, stored_checksum(data));
}

// The checksum of what open_tree_file opens at path; 0 when it opens nothing.
uint32_t checksum_at(const fs::path& path, size_t capacity = COPY_CHUNK_SIZE) {
  // A negative descriptor means nothing was opened, and 0 is returned.
  int fd = open_tree_file(AT_FDCWD, path.c_str());
  if (fd < 0) return 0;
  // One static buffer serves every call. capacity lets a caller read in smaller pieces, such as 7
  // bytes at a time.
  static unsigned char buffer[COPY_CHUNK_SIZE];
  FileChecksum found = checksum_open_file(fd, buffer, capacity);
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0);
  // The file that was checksummed must be the one lstat sees at that path.
  EXPECT_EQ(found.identity.st_ino, status.st_ino) << path;
  EXPECT_TRUE(found.steady || found.checksum == 0) << path;
  close(fd);
  return found.checksum;
}

TEST(FileChecksum, MatchesStoredChecksums) {
  vt::TempDir temp;
  struct {
    const char* name;
    std::string content;
  } cases[] = {{"check", "123456789"}, {"one", "a"}, {"big", std::string(1 << 20, 'q') + "tail"}};
  for (const auto& c : cases) {
    vt::write_file(temp / c.name, c.content);
    EXPECT_EQ(checksum_at(temp / c.name), stored_checksum(c.content)) << c.name;
    // Reading in pieces of 7 must give the same checksum as reading whole chunks.
    EXPECT_EQ(checksum_at(temp / c.name, 7), stored_checksum(c.content)) << c.name << " in pieces of 7";
  }
  // Nonzero, so it equals the plain CRC-32 unchanged.
  EXPECT_EQ(checksum_at(temp / "check"), 0xCBF43926u);
  vt::write_file(temp / "empty", "");
  // An empty file, a missing path, a fifo, a link and a directory all give 0.
  EXPECT_EQ(checksum_at(temp / "empty"), 0u);
  EXPECT_EQ(checksum_at(temp / "missing"), 0u);
  EXPECT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(checksum_at(temp / "fifo"), 0u);
  fs::create_symlink("check", temp / "link");
  EXPECT_EQ(checksum_at(temp / "link"), 0u) << "a link is never followed";
  fs::create_directory(temp / "directory");
  EXPECT_EQ(checksum_at(temp / "directory"), 0u);
}

}  // namespace
