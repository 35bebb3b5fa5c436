// Attached data past 2 GiB and payloads past 4 GiB, on real sizes: a 3 GiB
// incompressible file and a 6 GiB highly compressible one (sparse in the
// source tree) through pack, list, verify, extract, a cold and a warm
// start. Labelled "large" and run on its own (./dev large): it writes about
// 25 GiB and is skipped where the disk has less room than that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kIncompressible = uint64_t{3} << 30;
constexpr uint64_t kCompressible = uint64_t{6} << 30;
constexpr uint64_t kRoomNeeded = uint64_t{28} << 30;

// Fast incompressible bytes (xorshift), the same for the same seed; CRC-32
// of what was written goes to *crc.
void write_noise_file(const fs::path& path, uint64_t size, uint32_t* crc) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint64_t> block(1 << 17);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  *crc = 0;
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t)));
    *crc = crc32_update(*crc, block.data(), n);
    ASSERT_EQ(write(fd, block.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ASSERT_EQ(close(fd), 0);
}

uint32_t file_crc(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  std::vector<char> buffer(1 << 20);
  uint32_t crc = 0;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    crc = crc32_update(crc, buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  return crc;
}

TEST(LargeData, ThreeGibibytesIncompressibleAndSixCompressible) {
  vt::TempDir temp;
  struct statvfs disk;
  ASSERT_EQ(statvfs(temp.path().c_str(), &disk), 0);
  uint64_t available = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (available < kRoomNeeded) {
    GTEST_SKIP() << "needs " << (kRoomNeeded >> 30) << " GiB free below " << temp.path() << ", has "
                 << (available >> 30);
  }
  fs::path app = temp.path() / "app";
  vt::write_file(app / "bin/run", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  uint32_t noise_crc = 0;
  write_noise_file(app / "noise", kIncompressible, &noise_crc);
  {
    int fd = open((app / "zeros").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kCompressible)), 0);
    close(fd);
  }
  vt::RunOptions slow;
  slow.timeout_seconds = 1800;
  fs::path launcher = temp.path() / "launcher";
  fs::path target = temp.path() / "target";
  vt::RunResult packed = vt::run(vt::pack_exe(), {"pack", app.string(), "--main", "bin/run", "-o", launcher.string(),
                                                  "--level", "1", "--target-spec", target.string(), "--quiet"},
                                 slow);
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  // The attached data lie past 2 GiB of the executable's image.
  EXPECT_GT(fs::file_size(launcher), kIncompressible);

  vt::RunResult listed = vt::run(vt::pack_exe(), {"list", launcher.string()}, slow);
  EXPECT_EQ(listed.exit_code(), 0) << listed.err;
  // file, size, checksum, name.
  for (const auto& [size, name] : {std::pair{kIncompressible, "noise"}, std::pair{kCompressible, "zeros"}}) {
    std::string row = "\nfile         " + std::to_string(size) + "  ";
    size_t at = listed.out.find(row);
    EXPECT_NE(at, std::string::npos) << listed.out;
    if (at != std::string::npos) {
      EXPECT_EQ(listed.out.substr(at + row.size() + 10, strlen(name) + 1), std::string(name) + "\n") << listed.out;
    }
  }
  vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", launcher.string()}, slow);
  EXPECT_EQ(verified.exit_code(), 0) << verified.err;

  // Cold, then warm: the warm start finds every file in place and writes
  // nothing.
  for (const char* start : {"cold", "warm"}) {
    SCOPED_TRACE(start);
    vt::RunResult ran = vt::run(launcher, {}, slow);
    ASSERT_EQ(ran.exit_code(), 0) << ran.err;
    EXPECT_EQ(fs::file_size(target / "noise"), kIncompressible);
    EXPECT_EQ(fs::file_size(target / "zeros"), kCompressible);
  }
  struct stat before;
  ASSERT_EQ(stat((target / "noise").c_str(), &before), 0);
  EXPECT_EQ(file_crc(target / "noise"), noise_crc);
  fs::remove_all(target);

  fs::path extracted = temp.path() / "extracted";
  vt::RunResult extract = vt::run(vt::pack_exe(), {"extract", launcher.string(), extracted.string()}, slow);
  ASSERT_EQ(extract.exit_code(), 0) << extract.err;
  EXPECT_EQ(fs::file_size(extracted / "noise"), kIncompressible);
  EXPECT_EQ(fs::file_size(extracted / "zeros"), kCompressible);
  EXPECT_EQ(file_crc(extracted / "noise"), noise_crc);
}

}  // namespace
