#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pathspec/pathspec.h"
#include "payload/payload.h"

namespace {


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
    mark_work();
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
  if (window->state != WINDOW_FILLED) payload_damaged_exit();
  stream.cursor = window->data;
  stream.limit = window->data + window->size;
}

// --- Frames decoded side by side ---
// The frames to read, in order, are a list of positions (every frame, until
// the reader leaves some out). Each is decoded whole into a slot by one of
// the threads; the reader takes the slots in order. Position p goes to slot
// p % slot_count, and is taken up only once the reader has let go of
// position p - slot_count, so the threads run at most slot_count - 1 frames
// ahead of the reader. A frame that fails is marked so in its slot and
// reported by the reader when it gets there, exactly where a decoder in
// turn would have reported it.
enum SlotState : unsigned char {
  SLOT_FREE,
  SLOT_FILLED,
  SLOT_FAILED,
};

struct FrameSlot {
  unsigned char* data;
  size_t size;
  size_t position;  // the position it holds, once filled or failed
  SlotState state;
};

constexpr size_t DECODER_STACK_SIZE = 256 * 1024;

struct FrameDecoder {
  bool active;
  const unsigned char* data;
  uint64_t length;
  const unsigned char* list;
  size_t count;
  // The frames to read, in order: order[p] is the frame at position p.
  size_t* order;
  size_t order_count;
  bool skipping;  // some frames are left out
  size_t capacity;  // bytes of each slot: the largest frame's content
  unsigned char* memory;  // within mapping
  void* mapping;
  size_t mapping_size;
  FrameSlot slots[PAYLOAD_MAX_DECODE_THREADS + 1];
  size_t slot_count;
  ZSTD_DCtx* contexts[PAYLOAD_MAX_DECODE_THREADS];
  pthread_t threads[PAYLOAD_MAX_DECODE_THREADS];
  int thread_count;
  int threads_quit;  // threads that left because of a stop signal
  size_t next_claim;    // the next position a thread takes up
  size_t reader_frame;  // the position the reader holds or waits for
  bool holding;
  bool stop;
  bool release_input;  // a frame's pages go back to the kernel once decoded
  pthread_mutex_t lock;
  pthread_cond_t claimable;
  pthread_cond_t decoded;
};

FrameDecoder frames;

uint64_t frame_offset(size_t k) { return listed_frame_offset(frames.list, k); }

uint64_t frame_first_record(size_t k) { return listed_frame_first_record(frames.list, k); }

uint64_t frame_end(size_t k) {
  return k + 1 < frames.count ? frame_offset(k + 1) : frames.length - PAYLOAD_TRAILER_SIZE;
}

// Whether the list fits the data (offsets increasing from just after the
// magic, within the frames' part); *largest receives the largest content
// size the frames declare, which must all be known and small enough.
bool frames_fit(const unsigned char* data, uint64_t length, const PayloadFrames& list, uint64_t* largest) {
  if (list.count == 0 || length < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) return false;
  frames.list = list.list;
  frames.count = list.count;
  frames.length = length;
  *largest = 0;
  uint64_t previous = 0;
  for (size_t k = 0; k < list.count; ++k) {
    uint64_t offset = frame_offset(k);
    uint64_t end = frame_end(k);
    if (k == 0 ? offset != PAYLOAD_MAGIC_SIZE : offset <= previous) return false;
    if (end <= offset || end > length - PAYLOAD_TRAILER_SIZE) return false;
    unsigned long long content = ZSTD_getFrameContentSize(data + offset, static_cast<size_t>(end - offset));
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
        content > PAYLOAD_MAX_PARALLEL_FRAME_SIZE) {
      return false;
    }
    if (content > *largest) *largest = content;
    previous = offset;
  }
  return true;
}

// MADV_POPULATE_READ (Linux 5.14), spelt out for older C library headers.
constexpr int POPULATE_READ_ADVICE = 22;

// Maps a frame's input in one call rather than a fault at a time; where the
// kernel cannot, the faults do it as before.
void populate_input(const unsigned char* source, size_t size) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(source) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(source) + size;
  madvise(reinterpret_cast<void*>(start), end - start, POPULATE_READ_ADVICE);
}

// Decodes frame k into destination (frames.capacity bytes); its content
// size, or false where it fails.
bool decode_frame(ZSTD_DCtx* dctx, size_t k, unsigned char* destination, size_t* size) {
  uint64_t offset = frame_offset(k);
  const unsigned char* source = frames.data + offset;
  size_t source_size = static_cast<size_t>(frame_end(k) - offset);
  populate_input(source, source_size);
  unsigned long long content = ZSTD_getFrameContentSize(source, source_size);
  // The declared size was checked when the stream was opened; getting it
  // says once more that the bytes between the list's offsets are one whole
  // frame.
  size_t result = ZSTD_decompressDCtx(dctx, destination, frames.capacity, source, source_size);
  *size = ZSTD_isError(result) ? 0 : result;
  return !ZSTD_isError(result) && result == content;
}

// The pages that hold nothing but frame k's input, which its thread has
// read whole: dropped at once, so the launcher's memory holds the input of
// the frames being decoded only, whatever their count.
void release_frame_pages(size_t k) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = (reinterpret_cast<uintptr_t>(frames.data + frame_offset(k)) + page - 1) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(frames.data + frame_end(k)) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void* decode_frames(void* argument) {
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(argument);
  pthread_mutex_lock(&frames.lock);
  for (;;) {
    while (!frames.stop && !stop_requested() &&
           !(frames.next_claim < frames.order_count &&
             frames.next_claim < frames.reader_frame + frames.slot_count)) {
      pthread_cond_wait(&frames.claimable, &frames.lock);
    }
    if (frames.stop) break;
    // The reader is woken so that it sees the stop too, wherever it waits.
    if (stop_requested()) {
      ++frames.threads_quit;
      pthread_cond_broadcast(&frames.decoded);
      break;
    }
    size_t position = frames.next_claim++;
    size_t k = frames.order[position];
    FrameSlot* slot = &frames.slots[position % frames.slot_count];
    unsigned char* destination = slot->data;
    pthread_mutex_unlock(&frames.lock);
    size_t size;
    bool decoded = decode_frame(dctx, k, destination, &size);
    mark_work();
    if (frames.release_input) release_frame_pages(k);
    pthread_mutex_lock(&frames.lock);
    slot->size = size;
    slot->state = decoded ? SLOT_FILLED : SLOT_FAILED;
    slot->position = position;
    pthread_cond_broadcast(&frames.decoded);
  }
  pthread_mutex_unlock(&frames.lock);
  return nullptr;
}

void release_frame_input(size_t k) {
  if (stream.input_released == 0) return;
  uintptr_t end = reinterpret_cast<uintptr_t>(frames.data + frame_end(k)) &
                  ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
  if (end > stream.input_released &&
      madvise(reinterpret_cast<void*>(stream.input_released), end - stream.input_released, MADV_DONTNEED) == 0) {
    stream.input_released = end;
  }
}

// The slots, in memory of their own on huge pages where the system gives
// them: a frame's first decode into a slot would otherwise fault in a page
// every 4 KiB, a thousand times a frame. nullptr where there is no memory.
// 2 MiB is the huge page of x86-64 and of aarch64 with 4 KiB pages; a
// kernel with larger pages has larger huge pages, finds none here and
// leaves the slots on its ordinary pages, which fault as rarely.
constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

unsigned char* allocate_slots(size_t size) {
  size_t mapped = (size + 2 * HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
  madvise(reinterpret_cast<void*>(start), mapped - (start - reinterpret_cast<uintptr_t>(mapping)), MADV_HUGEPAGE);
  frames.mapping = mapping;
  frames.mapping_size = mapped;
  return reinterpret_cast<unsigned char*>(start);
}

// Starts the threads over a list that fits; false, with nothing left
// allocated or running, where that cannot be done.
bool start_frame_decoder(const unsigned char* data, uint64_t length, const PayloadFrames& list) {
  frames = FrameDecoder{};
  uint64_t largest;
  if (!frames_fit(data, length, list, &largest)) return false;
  int threads = list.threads > 0 ? list.threads : payload_decode_threads();
  if (threads > PAYLOAD_MAX_DECODE_THREADS) threads = PAYLOAD_MAX_DECODE_THREADS;
  if (static_cast<size_t>(threads) > list.count) threads = static_cast<int>(list.count);
  frames.data = data;
  frames.release_input = stream.input_released != 0;
  frames.capacity = largest > 0 ? static_cast<size_t>(largest) : 1;
  // As many threads as their frames and the reader's fit in the memory
  // allowed; one frame alone needs no slot beside the reader's.
  uint64_t fitting = PAYLOAD_MAX_DECODE_MEMORY / frames.capacity;
  if (fitting < 2) fitting = 2;
  if (static_cast<uint64_t>(threads) + 1 > fitting) threads = static_cast<int>(fitting - 1);
  frames.slot_count = static_cast<size_t>(threads) + 1;
  if (frames.slot_count > list.count) frames.slot_count = list.count;
  frames.memory = allocate_slots(frames.capacity * frames.slot_count);
  frames.order = static_cast<size_t*>(malloc(list.count * sizeof *frames.order));
  if (frames.memory == nullptr || frames.order == nullptr) fatal_exit("Error, couldn't allocate memory.");
  for (size_t k = 0; k < list.count; ++k) frames.order[k] = k;
  frames.order_count = list.count;
  for (size_t i = 0; i < frames.slot_count; ++i) {
    frames.slots[i] = FrameSlot{frames.memory + i * frames.capacity, 0, 0, SLOT_FREE};
  }
  for (int i = 0; i < threads; ++i) {
    frames.contexts[i] = ZSTD_createDCtx();
    if (frames.contexts[i] == nullptr) fatal_exit("Error, couldn't allocate memory.");
  }
  pthread_mutex_init(&frames.lock, nullptr);
  pthread_cond_init(&frames.claimable, nullptr);
  pthread_cond_init(&frames.decoded, nullptr);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, DECODER_STACK_SIZE);
  // Stop signals stay with the main thread, whose handler they are for.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (int i = 0; i < threads; ++i) {
    if (pthread_create(&frames.threads[i], &attributes, decode_frames, frames.contexts[i]) != 0) break;
    ++frames.thread_count;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  frames.active = frames.thread_count > 0;
  return true;
}

void stop_frame_decoder() {
  if (frames.thread_count > 0) {
    pthread_mutex_lock(&frames.lock);
    frames.stop = true;
    pthread_cond_broadcast(&frames.claimable);
    pthread_mutex_unlock(&frames.lock);
    for (int i = 0; i < frames.thread_count; ++i) pthread_join(frames.threads[i], nullptr);
  }
  if (frames.memory != nullptr) {
    pthread_cond_destroy(&frames.decoded);
    pthread_cond_destroy(&frames.claimable);
    pthread_mutex_destroy(&frames.lock);
  }
  for (ZSTD_DCtx* dctx : frames.contexts) ZSTD_freeDCtx(dctx);
  if (frames.memory != nullptr) munmap(frames.mapping, frames.mapping_size);
  free(frames.order);
  frames = FrameDecoder{};
}

void open_stream_decoder(const unsigned char* data, uint64_t length);

// A frame that fails whole may still hold records before its damage, which
// one decoder in turn would have given the reader (and written) before it
// failed: from that frame on, the reader decodes in turn, so the failure is
// met, and reported, at the same byte of the stream.
// With frames left out, only that frame is decoded in turn: what follows it
// in the data is not what the reader reads next.
void decode_rest_in_turn(size_t k) {
  const unsigned char* data = frames.data;
  uint64_t offset = frame_offset(k);
  uint64_t end = frames.skipping ? frame_end(k) : frames.length;
  stop_frame_decoder();
  open_stream_decoder(data + offset - PAYLOAD_MAGIC_SIZE, end - offset + PAYLOAD_MAGIC_SIZE);
  refill();
}

// The reader's next frame, in order; ends the process where it failed,
// where none is left although a byte is wanted, or where a stop signal
// came while the reader waited.
void refill_from_frames() {
  pthread_mutex_lock(&frames.lock);
  if (frames.holding) {
    frames.slots[frames.reader_frame % frames.slot_count].state = SLOT_FREE;
    release_frame_input(frames.order[frames.reader_frame]);
    ++frames.reader_frame;
    frames.holding = false;
    pthread_cond_broadcast(&frames.claimable);
  }
  for (;;) {
    if (frames.reader_frame >= frames.order_count) break;
    FrameSlot* slot = &frames.slots[frames.reader_frame % frames.slot_count];
    if (slot->state != SLOT_FREE && slot->position == frames.reader_frame) {
      if (slot->state == SLOT_FAILED || slot->size > 0) {
        frames.holding = true;
        break;
      }
      // An empty frame: nothing to read in it.
      slot->state = SLOT_FREE;
      ++frames.reader_frame;
      pthread_cond_broadcast(&frames.claimable);
      continue;
    }
    if (stop_requested() || frames.threads_quit == frames.thread_count) {
      pthread_mutex_unlock(&frames.lock);
      stop_point();
      payload_damaged_exit();
    }
    pthread_cond_wait(&frames.decoded, &frames.lock);
  }
  FrameSlot* slot = frames.holding ? &frames.slots[frames.reader_frame % frames.slot_count] : nullptr;
  pthread_mutex_unlock(&frames.lock);
  if (slot == nullptr) payload_damaged_exit();
  if (slot->state == SLOT_FAILED) {
    decode_rest_in_turn(frames.order[frames.reader_frame]);
    return;
  }
  stream.cursor = slot->data;
  stream.limit = slot->data + slot->size;
}

}  // namespace

namespace {

// What the stream was opened with, for payload_rewind.
struct OpenArguments {
  const unsigned char* data;
  uint64_t length;
  bool release_read_input;
  bool framed;
  PayloadFrames frames;
};
OpenArguments opened;

void next_window() {
  if (frames.active) {
    refill_from_frames();
  } else {
    refill();
  }
}

}  // namespace

int payload_decode_threads() {
  int count = usable_cpus();
  return count > PAYLOAD_MAX_DECODE_THREADS ? PAYLOAD_MAX_DECODE_THREADS : count;
}

void payload_open(const unsigned char* data, uint64_t length, bool release_read_input,
                  const PayloadFrames* frame_list) {
  if (length < PAYLOAD_MAGIC_SIZE ||
      memcmp(data, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0) {
    fatal_exit("Error, couldn't find attached data header.");
  }
  opened = OpenArguments{data, length, release_read_input, frame_list != nullptr,
                         frame_list != nullptr ? *frame_list : PayloadFrames{nullptr, 0, 0}};
  stream = PayloadStream{};
  // Only whole pages that hold nothing but attached data are ever released.
  if (release_read_input) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    stream.input_released = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  }
  if (frame_list != nullptr && start_frame_decoder(data, length, *frame_list)) {
    if (frames.active) return;
    // Not a thread to be had: the frames are one stream all the same.
    stop_frame_decoder();
  }
  open_stream_decoder(data, length);
}

namespace {

// The decoder in turn over data (magic, frames), on a thread of its own
// where one can be started.
void open_stream_decoder(const unsigned char* data, uint64_t length) {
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
  start_decoder();
}

}  // namespace

void payload_read_byte(unsigned char* out) {
  if (stream.cursor >= stream.limit) next_window();
  *out = *stream.cursor++;
}

void payload_read_bytes(void* destination, size_t n) {
  auto* out = static_cast<unsigned char*>(destination);
  while (n > 0) {
    if (stream.cursor >= stream.limit) next_window();
    size_t available = static_cast<size_t>(stream.limit - stream.cursor);
    size_t k = available < n ? available : n;
    memcpy(out, stream.cursor, k);
    stream.cursor += k;
    out += k;
    n -= k;
  }
}

size_t payload_read_view(const unsigned char** data, size_t n) {
  if (stream.cursor >= stream.limit) next_window();
  size_t available = static_cast<size_t>(stream.limit - stream.cursor);
  size_t k = available < n ? available : n;
  *data = stream.cursor;
  stream.cursor += k;
  return k;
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
  payload_damaged_exit();
}

void read_entry_record(EntryRecord* record) {
  payload_read_text(record->name);
  if (entry_is_end(*record)) return;
  payload_read_byte(&record->flags);
  if (!entry_flags_valid(record->flags)) payload_damaged_exit();
  record->size = 0;
  if (entry_is_directory(*record)) return;
  if (entry_is_link(*record)) {
    payload_read_text(record->link_target);
    return;
  }
  unsigned char numbers[ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES];
  payload_read_bytes(numbers, sizeof numbers);
  record->size = load_little_endian(numbers, ENTRY_SIZE_BYTES);
  record->checksum = static_cast<uint32_t>(load_little_endian(numbers + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
  // Taken as it comes, a damaged 0 would pass a missing file as unpacked.
  if (!is_valid_stored_checksum(record->checksum)) payload_damaged_exit();
  if (entry_flags_refer(record->flags)) {
    payload_read_text(record->link_target);
    if (record->link_target[0] == '\0') payload_damaged_exit();
  }
}

bool payload_skip_frames(const unsigned char* needed, unsigned char* in_stream) {
  if (!frames.active) return false;
  pthread_mutex_lock(&frames.lock);
  // Positions a thread has taken up stay: their frames are read whatever
  // they hold. So does a frame that continues the content of one kept.
  memset(in_stream, 0, frames.count);
  for (size_t p = 0; p < frames.next_claim; ++p) in_stream[frames.order[p]] = 1;
  size_t kept = frames.next_claim;
  for (size_t p = frames.next_claim; p < frames.order_count; ++p) {
    size_t k = frames.order[p];
    bool continues_kept = k > 0 && in_stream[k - 1] && frame_first_record(k) == frame_first_record(k - 1);
    if (needed[k] || continues_kept) {
      in_stream[k] = 1;
      frames.order[kept++] = k;
    }
  }
  frames.skipping = kept < frames.order_count;
  frames.order_count = kept;
  pthread_mutex_unlock(&frames.lock);
  return true;
}

void payload_rewind() {
  OpenArguments again = opened;
  payload_close();
  payload_open(again.data, again.length, again.release_read_input, again.framed ? &again.frames : nullptr);
}

void payload_close() {
  stop_frame_decoder();
  stop_decoder();
  ZSTD_freeDCtx(stream.dctx);
  free(stream.memory);
  stream = PayloadStream{};
}

void payload_damaged_exit() {
  progress_erase();
  const char* self = self_executable_path();
  if (self[0] != '\0') {
    printf("%s\n'%s' is damaged; vorlan-pack verify '%s' tells what is wrong.\n", PAYLOAD_DECODE_FAILURE, self, self);
  } else {
    printf("%s\nThis launcher's file is damaged; vorlan-pack verify on it tells what is wrong.\n", PAYLOAD_DECODE_FAILURE);
  }
  launcher_exit(2);
}
