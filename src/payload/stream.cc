#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <stdlib.h>
#include <string.h>

#include "payload/payload.h"

namespace {

constexpr char DECODE_FAILURE[] = "Error, couldn't decode attached data.";

// What a decode left in a window.
enum WindowState : unsigned char {
  WINDOW_FILLED,  // size bytes of the entry stream
  WINDOW_FAILED,  // the decoder failed: the frame is damaged
  WINDOW_ENDED,   // all input consumed and the decoder holds nothing more
};

// Consumed input is handed back to the kernel in steps this large.
constexpr size_t INPUT_RELEASE_STEP = size_t{1} << 20;

struct Window {
  unsigned char* data;
  size_t size;
  WindowState state;
};

// The decoder runs on a thread of its own, PAYLOAD_WINDOW_COUNT windows
// ahead of the reader, so that decoding overlaps with whatever the reader
// does with the bytes (writing files). It only ever touches the stream and
// the ring; a failure it meets is put into the ring in its place and
// reported by the reader when it gets there, on the main thread, exactly
// where a decoder running in turn would have reported it. Where no thread
// can be started, the reader decodes each window itself when it needs one.
struct PayloadStream {
  ZSTD_inBuffer input;
  ZSTD_DCtx* dctx;
  // Input before this address has been released (page-aligned); 0: input
  // is never released.
  uintptr_t input_released;
  // The last decode filled its window, so the decoder may still hold output
  // even when all input has been consumed. The decoder's alone.
  bool window_full;
  unsigned char* memory;  // PAYLOAD_WINDOW_COUNT windows in one block
  Window windows[PAYLOAD_WINDOW_COUNT];
  // Ring of decoded windows: the reader's at head, count of them decoded
  // and not yet released (the reader's current one included).
  size_t head;
  size_t count;
  bool stop;      // the reader is done: the decoder ends
  bool finished;  // the decoder has put its last window
  bool threaded;
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t decoded;
  pthread_cond_t released;
  // The reader's cursor in the window at head.
  const unsigned char* cursor;
  const unsigned char* limit;
  bool holding;  // the reader holds the window at head
};

PayloadStream stream;

// The attached data lie in the executable's read-only mapping, whose pages
// count as the launcher's memory once read: dropping those the decoder is
// done with keeps a cold start's memory near the frame's window, whatever
// the size of the attached data. The pages stay in the page cache.
void release_consumed_input() {
  if (stream.input_released == 0) return;
  uintptr_t consumed = reinterpret_cast<uintptr_t>(stream.input.src) + stream.input.pos;
  if (consumed < stream.input_released || consumed - stream.input_released < INPUT_RELEASE_STEP) return;
  uintptr_t end = consumed & ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
  if (end > stream.input_released &&
      madvise(reinterpret_cast<void*>(stream.input_released), end - stream.input_released, MADV_DONTNEED) == 0) {
    stream.input_released = end;
  }
}

// Decodes the next window into window, as the reader would need it: one
// decode call per window asked for whole, and again when a call produced
// nothing.
void decode_window(Window* window) {
  for (;;) {
    if (stream.input.pos >= stream.input.size && !stream.window_full) {
      window->state = WINDOW_ENDED;
      return;
    }
    ZSTD_outBuffer out = {window->data, PAYLOAD_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(stream.dctx, &out, &stream.input);
    if (ZSTD_isError(result)) {
      window->state = WINDOW_FAILED;
      return;
    }
    stream.window_full = out.pos == PAYLOAD_WINDOW_SIZE;
    release_consumed_input();
    if (out.pos > 0) {
      window->size = out.pos;
      window->state = WINDOW_FILLED;
      return;
    }
  }
}

void* decode_ahead(void*) {
  pthread_mutex_lock(&stream.lock);
  for (;;) {
    while (stream.count == PAYLOAD_WINDOW_COUNT && !stream.stop) pthread_cond_wait(&stream.released, &stream.lock);
    if (stream.stop) break;
    Window* window = &stream.windows[(stream.head + stream.count) % PAYLOAD_WINDOW_COUNT];
    pthread_mutex_unlock(&stream.lock);
    decode_window(window);
    pthread_mutex_lock(&stream.lock);
    ++stream.count;
    pthread_cond_signal(&stream.decoded);
    if (window->state != WINDOW_FILLED) break;
  }
  stream.finished = true;
  pthread_mutex_unlock(&stream.lock);
  return nullptr;
}

void start_decoder() {
  if (pthread_mutex_init(&stream.lock, nullptr) != 0) return;
  if (pthread_cond_init(&stream.decoded, nullptr) != 0) {
    pthread_mutex_destroy(&stream.lock);
    return;
  }
  if (pthread_cond_init(&stream.released, nullptr) != 0) {
    pthread_cond_destroy(&stream.decoded);
    pthread_mutex_destroy(&stream.lock);
    return;
  }
  // Stop signals stay with the main thread, whose handler they are for.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  stream.threaded = pthread_create(&stream.thread, nullptr, decode_ahead, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!stream.threaded) {
    pthread_cond_destroy(&stream.released);
    pthread_cond_destroy(&stream.decoded);
    pthread_mutex_destroy(&stream.lock);
  }
}

void stop_decoder() {
  if (!stream.threaded) return;
  pthread_mutex_lock(&stream.lock);
  stream.stop = true;
  pthread_cond_signal(&stream.released);
  pthread_mutex_unlock(&stream.lock);
  pthread_join(stream.thread, nullptr);
  pthread_cond_destroy(&stream.released);
  pthread_cond_destroy(&stream.decoded);
  pthread_mutex_destroy(&stream.lock);
  stream.threaded = false;
}

// Moves the reader to the next decoded window, or ends the process where
// the decoder failed or ran out although a byte is wanted.
void refill() {
  Window* window;
  if (stream.threaded) {
    pthread_mutex_lock(&stream.lock);
    if (stream.holding) {
      stream.head = (stream.head + 1) % PAYLOAD_WINDOW_COUNT;
      --stream.count;
      pthread_cond_signal(&stream.released);
    }
    while (stream.count == 0) pthread_cond_wait(&stream.decoded, &stream.lock);
    window = &stream.windows[stream.head];
    pthread_mutex_unlock(&stream.lock);
  } else {
    window = &stream.windows[0];
    decode_window(window);
  }
  stream.holding = true;
  if (window->state != WINDOW_FILLED) fatal_exit(DECODE_FAILURE);
  stream.cursor = window->data;
  stream.limit = window->data + window->size;
}

}  // namespace

void payload_open(const unsigned char* data, uint64_t length, bool release_read_input) {
  if (length < PAYLOAD_MAGIC_SIZE ||
      memcmp(data, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    fatal_exit("Error, couldn't find attached data header.");
  }
  stream = PayloadStream{};
  stream.memory = static_cast<unsigned char*>(malloc(PAYLOAD_WINDOW_SIZE * PAYLOAD_WINDOW_COUNT));
  if (stream.memory == nullptr) fatal_exit("Error, couldn't allocate memory.");
  for (size_t i = 0; i < PAYLOAD_WINDOW_COUNT; ++i) {
    stream.windows[i] = Window{stream.memory + i * PAYLOAD_WINDOW_SIZE, 0, WINDOW_ENDED};
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) fatal_exit("Error, couldn't allocate memory.");
  stream.dctx = dctx;
  stream.window_full = false;
  stream.input = ZSTD_inBuffer{data + PAYLOAD_MAGIC_SIZE,
                               static_cast<size_t>(length - PAYLOAD_MAGIC_SIZE),
                               0};
  // Only whole pages that hold nothing but attached data are ever released.
  if (release_read_input) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    stream.input_released = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  }
  start_decoder();
}

void payload_read_byte(unsigned char* out) {
  if (stream.cursor >= stream.limit) refill();
  *out = *stream.cursor++;
}

void payload_read_bytes(void* destination, size_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  while (n > 0) {
    if (stream.cursor >= stream.limit) refill();
    size_t available = static_cast<size_t>(stream.limit - stream.cursor);
    size_t k = available < n ? available : n;
    memcpy(out, stream.cursor, k);
    stream.cursor += k;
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
  stop_decoder();
  ZSTD_freeDCtx(stream.dctx);
  free(stream.memory);
  stream = PayloadStream{};
}
