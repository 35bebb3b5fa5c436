// SHA-256, for the identity of attached data that a launcher compares with
// the record of an earlier unpacking.
#ifndef VORLAN_SRC_PACK_IDENTITY_H_
#define VORLAN_SRC_PACK_IDENTITY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t length);
  std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t block[64]);
  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

std::array<uint8_t, 32> sha256(std::string_view data);
// Streams the file; throws PackError, with the system's reason, when it
// cannot be read.
std::array<uint8_t, 32> sha256_of_file(const std::filesystem::path& path);
std::string hex(const std::array<uint8_t, 32>& digest);

#endif  // VORLAN_SRC_PACK_IDENTITY_H_
