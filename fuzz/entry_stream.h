// Entry streams for the fuzz targets and their seeds: decoding attached
// data back to the stream, putting the records' checksums right after a
// mutation, and encoding a stream as attached data again. Checksums here
// come from zlib, apart from the libdeflate code under test.
#ifndef VORLAN_FUZZ_ENTRY_STREAM_H_
#define VORLAN_FUZZ_ENTRY_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Streams decoded for mutation stop at this size.
inline constexpr size_t ENTRY_STREAM_DECODE_LIMIT = 1 << 20;

// The entry stream of attached data (magic, one frame); false when it does
// not decode or is larger than ENTRY_STREAM_DECODE_LIMIT.
bool decode_entry_stream(const uint8_t* data, size_t size, std::string* stream);

// Rewrites every file record's checksum to match its content, as far as
// the records parse.
void repair_checksums(std::string& stream);

// zlib's CRC-32 of content as a record stores it (never 0).
uint32_t zlib_stored_checksum(std::string_view content);

struct FrameParameters {
  int level = 19;
  int window_log = 17;
  bool checksum_flag = false;
  bool content_size_flag = true;
};

// Magic, one frame of stream and the trailer, written to out; 0 when they
// do not fit in max_size bytes.
size_t encode_attached(const std::string& stream, const FrameParameters& parameters, uint8_t* out,
                       size_t max_size);

// The same, as a string; aborts when the stream does not compress.
std::string attached_data(const std::string& stream, const FrameParameters& parameters);

#endif  // VORLAN_FUZZ_ENTRY_STREAM_H_
