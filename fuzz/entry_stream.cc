/*
 * Turns attached data (magic, then one zstd frame) into an entry stream and back, and rewrites
 * record checksums after a mutation. Decoding and encoding each keep one static zstd context and
 * buffer that every call shares. repair_checksums walks records laid out as a name, a NUL and a
 * flags byte, followed by a link target, nothing (directories), or size and checksum fields with
 * content or a source name.
 */
#include "entry_stream.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/format.h"

bool decode_entry_stream(const uint8_t* data, size_t size, std::string* stream) {
  if (size < PAYLOAD_MAGIC_SIZE || memcmp(data, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    return false;
  }
  // Made once and reused across inputs. Resetting the session first drops any state that an
  // earlier failed decode left behind.
  static ZSTD_DCtx* dctx = ZSTD_createDCtx();
  static std::vector<char> decoded(ENTRY_STREAM_DECODE_LIMIT);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_inBuffer input{data + PAYLOAD_MAGIC_SIZE, size - PAYLOAD_MAGIC_SIZE, 0};
  ZSTD_outBuffer output{decoded.data(), decoded.size(), 0};
  size_t result;
  do {
    size_t progress = input.pos + output.pos;
    result = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(result)) return false;
    // A pass that moves neither input nor output means the input ran out mid-frame, or the fixed
    // buffer is full. This is what caps streams at ENTRY_STREAM_DECODE_LIMIT.
    if (input.pos + output.pos == progress) return false;  // truncated, or too large
  } while (result != 0);
  stream->assign(decoded.data(), output.pos);
  return true;
}

uint32_t zlib_stored_checksum(std::string_view content) {
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()),
                    static_cast<uInt>(content.size()));
  return stored_checksum_of(static_cast<uint32_t>(crc));
}

void repair_checksums(std::string& stream) {
  constexpr size_t header = ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    // An empty name is the end record's NUL, so the walk stops there, at the end of the data, or
    // when no flags byte follows the name.
    if (name_end == std::string::npos || name_end == at || name_end + 1 >= stream.size()) return;
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    at = name_end + 2;
    if (flags & ENTRY_SYMLINK) {
      size_t target_end = stream.find('\0', at);
      if (target_end == std::string::npos) return;
      at = target_end + 1;
      continue;
    }
    // Valid directory records carry no size or checksum, so the next record begins right after the
    // flags byte.
    if (entry_flags_valid(flags) && (flags & ENTRY_DIRECTORY)) continue;
    if (stream.size() - at < header) return;
    auto* bytes = reinterpret_cast<unsigned char*>(stream.data());
    uint64_t size = load_little_endian(bytes + at, ENTRY_SIZE_BYTES);
    // A hard link or copy names its source instead of holding content,
    // whose checksum a fuzzer cannot know to be the source's.
    if (entry_flags_valid(flags) && entry_flags_refer(flags)) {
      size_t source_end = stream.find('\0', at + header);
      if (source_end == std::string::npos) return;
      at = source_end + 1;
      continue;
    }
    size_t content = at + header;
    // This compares against the bytes left rather than computing content + size, so a huge size
    // cannot overflow. For example, 10 bytes left and a size of 20 stops the repair.
    if (size > stream.size() - content) return;
    uint32_t stored = zlib_stored_checksum(std::string_view(stream).substr(content, size));
    store_little_endian(bytes + at + ENTRY_SIZE_BYTES, stored, ENTRY_CHECKSUM_BYTES);
    at = content + size;
  }
}

size_t encode_attached(const std::string& stream, const FrameParameters& parameters, uint8_t* out,
                       size_t max_size) {
  static ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, parameters.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, parameters.window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, parameters.checksum_flag ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, parameters.content_size_flag ? 1 : 0);
  // Checked before the subtraction below, which would otherwise wrap around.
  if (max_size < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) return 0;
  // Straight into the output: a frame that does not fit fails to compress.
  size_t n = ZSTD_compress2(cctx, out + PAYLOAD_MAGIC_SIZE, max_size - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE,
                            stream.data(), stream.size());
  if (ZSTD_isError(n)) return 0;
  memcpy(out, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
  // The trailer holds the length of magic plus frame, which is the trailer's own offset. For
  // example, magic of size M and a 100-byte frame store M+100.
  store_little_endian(out + PAYLOAD_MAGIC_SIZE + n, PAYLOAD_MAGIC_SIZE + n, PAYLOAD_TRAILER_SIZE);
  return PAYLOAD_MAGIC_SIZE + n + PAYLOAD_TRAILER_SIZE;
}

std::string attached_data(const std::string& stream, const FrameParameters& parameters) {
  // compressBound leaves room for any frame, so a failure here comes from compression itself, not
  // from lack of space.
  std::string out(PAYLOAD_MAGIC_SIZE + ZSTD_compressBound(stream.size()) + PAYLOAD_TRAILER_SIZE, '\0');
  size_t n = encode_attached(stream, parameters, reinterpret_cast<uint8_t*>(out.data()), out.size());
  if (n == 0) {
    fprintf(stderr, "entry stream: cannot compress %zu bytes\n", stream.size());
    abort();
  }
  out.resize(n);
  return out;
}
