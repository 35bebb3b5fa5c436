#include <zstd.h>

#include <stdlib.h>
#include <string.h>

#include "payload/payload.h"

namespace {

constexpr char DECODE_FAILURE[] = "Error, couldn't decode attached data.";

struct PayloadStream {
  ZSTD_inBuffer input;
  ZSTD_DCtx* dctx;
  // Between decodes, size is the fill level and pos the cursor.
  ZSTD_outBuffer window;
  // The last decode filled the window, so the decoder may still hold output
  // even when all input has been consumed.
  bool window_full;
};

PayloadStream stream;

void refill() {
  for (;;) {
    if (stream.input.pos >= stream.input.size && !stream.window_full) {
      fatal_exit(DECODE_FAILURE);
    }
    stream.window.size = PAYLOAD_WINDOW_SIZE;
    stream.window.pos = 0;
    size_t result =
        ZSTD_decompressStream(stream.dctx, &stream.window, &stream.input);
    if (ZSTD_isError(result)) fatal_exit(DECODE_FAILURE);
    size_t produced = stream.window.pos;
    stream.window_full = produced == PAYLOAD_WINDOW_SIZE;
    stream.window.size = produced;
    stream.window.pos = 0;
    if (produced > 0) return;
  }
}

}  // namespace

void payload_open(const unsigned char* data, uint64_t length) {
  if (length < PAYLOAD_MAGIC_SIZE ||
      memcmp(data, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    fatal_exit("Error, couldn't find attached data header.");
  }
  void* window = malloc(PAYLOAD_WINDOW_SIZE);
  if (window == nullptr) fatal_exit("Error, couldn't allocate memory.");
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) fatal_exit("Error, couldn't allocate memory.");
  stream.dctx = dctx;
  stream.window = ZSTD_outBuffer{window, 0, 0};
  stream.window_full = false;
  stream.input = ZSTD_inBuffer{data + PAYLOAD_MAGIC_SIZE,
                               static_cast<size_t>(length - PAYLOAD_MAGIC_SIZE),
                               0};
}

void payload_read_byte(unsigned char* out) {
  if (stream.window.pos >= stream.window.size) refill();
  *out = static_cast<const unsigned char*>(stream.window.dst)[stream.window.pos++];
}

void payload_read_bytes(void* destination, size_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  while (n > 0) {
    if (stream.window.pos >= stream.window.size) refill();
    size_t available = stream.window.size - stream.window.pos;
    size_t k = available < n ? available : n;
    memcpy(out, static_cast<const unsigned char*>(stream.window.dst) +
                    stream.window.pos, k);
    stream.window.pos += k;
    out += k;
    n -= k;
  }
}

void payload_read_text(char* buffer) {
  for (size_t i = 0; i < ENTRY_NAME_CAPACITY; ++i) {
    unsigned char byte;
    payload_read_byte(&byte);
    buffer[i] = static_cast<char>(byte);
    if (byte == 0) return;
  }
  // The format caps names at ENTRY_NAME_CAPACITY - 1 bytes: a longer one is
  // damage, and storing it would overrun the buffer.
  fatal_exit(DECODE_FAILURE);
}

void read_entry_record(EntryRecord* record) {
  payload_read_text(record->name);
  if (entry_is_end(*record)) return;
  payload_read_byte(&record->flags);
  if (entry_is_link(*record)) {
    payload_read_text(record->link_target);
    return;
  }
  unsigned char numbers[ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES];
  payload_read_bytes(numbers, sizeof numbers);
  record->size = load_little_endian(numbers, ENTRY_SIZE_BYTES);
  record->checksum = static_cast<uint32_t>(load_little_endian(numbers + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
  // Taken as it comes, a damaged 0 would pass a missing file as unpacked.
  if (!is_valid_stored_checksum(record->checksum)) fatal_exit(DECODE_FAILURE);
}

void payload_close() {
  ZSTD_freeDCtx(stream.dctx);
  free(stream.window.dst);
  stream = PayloadStream{};
}
