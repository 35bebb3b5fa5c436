/*
 * Builds the compressed attached data and reads their frame layout back. The output is the payload
 * magic, the entry stream cut into independently compressed Zstandard frames, and a trailer giving
 * the length of magic plus frames. plan_frames chooses frame boundaries from record lengths, so no
 * record that fits a frame is split, and FramePipeline compresses frames on worker threads while
 * writing them strictly in order. FrameWalker walks attached data fed in arbitrary pieces, checks
 * each frame header and block, and returns every frame's offset and sizes.
 */
#include "pack/attached.h"

#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "pack/fd.h"
#include "pack/output.h"
#include "pack/progress.h"
#include "format/format.h"

namespace {

using Sink = std::function<void(std::string_view)>;

// Deleter, so a worker's compression context is freed when its unique_ptr goes.
struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

[[noreturn]] void throw_compress_error(std::string_view why) {
  throw PackError("cannot compress: " + std::string(why));
}

// Level 1 to the library's maximum; window_log 0 means chosen per frame, otherwise it must lie
// within the payload's window bounds; 0 threads means one per online CPU.
void check_options(const CompressOptions& options) {
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    throw_compress_error("level " + std::to_string(options.level) +
                         " is not between 1 and " + std::to_string(ZSTD_maxCLevel()));
  }
  if (options.window_log != 0 &&
      (options.window_log < static_cast<int>(PAYLOAD_MIN_WINDOW_LOG) ||
       options.window_log > static_cast<int>(PAYLOAD_MAX_WINDOW_LOG))) {
    throw_compress_error("window log " + std::to_string(options.window_log) +
                         " is not between " + std::to_string(PAYLOAD_MIN_WINDOW_LOG) +
                         " and " + std::to_string(PAYLOAD_MAX_WINDOW_LOG));
  }
  if (options.threads < 0) throw_compress_error("the number of threads is negative");
}

// Falls back to 1 when sysconf reports no count.
int online_cpus() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

// Content bytes of each frame for records of record_lengths (the end
// record last), as format.h lays them out: records gathered up to
// frame_size, a longer record cut into a run of frames of its own.
std::vector<uint64_t> plan_frames(const std::vector<uint64_t>& record_lengths, uint64_t frame_size) {
  std::vector<uint64_t> frames;
  uint64_t current = 0;
  auto close_current = [&] {
    if (current != 0) frames.push_back(current);
    current = 0;
  };
  // Example with frame_size 100 and lengths 30, 50, 40, 250, 1: 30 and 50 share a frame of 80; 40
  // starts another; 250 closes it and becomes 100, 100 and 50; the end record starts afresh.
  // Result: 80, 40, 100, 100, 50, 1. A record of frame_size or less is never split.
  for (uint64_t length : record_lengths) {
    if (length > frame_size) {
      close_current();
      for (; length > frame_size; length -= frame_size) frames.push_back(frame_size);
      if (length != 0) frames.push_back(length);
      continue;
    }
    if (current + length > frame_size) close_current();
    current += length;
  }
  close_current();
  // Even an empty stream is a frame, which every decoder takes for one.
  if (frames.empty()) frames.push_back(0);
  return frames;
}

// Length of each record of stream as far as it parses; whatever does not
// (crafted streams for tests) is one record to the end.
std::vector<uint64_t> record_lengths_of_stream(std::string_view stream) {
  std::vector<uint64_t> lengths;
  size_t at = 0;
  // Parses each record as the format lays it out: name and NUL (an empty name is the one-byte end
  // record), a flags byte, then a link target, nothing for a directory, or size and checksum
  // fields followed by either a source name or size bytes of content. Any truncation stops the
  // walk.
  while (at < stream.size()) {
    size_t start = at;
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string_view::npos) break;
    if (name_end == at) {  // the end record
      lengths.push_back(1);
      at += 1;
      continue;
    }
    at = name_end + 1;
    if (at >= stream.size()) break;
    uint8_t flags = static_cast<uint8_t>(stream[at++]);
    if (flags & ENTRY_SYMLINK) {
      size_t target_end = stream.find('\0', at);
      if (target_end == std::string_view::npos) break;
      at = target_end + 1;
    } else if (entry_flags_valid(flags) && (flags & ENTRY_DIRECTORY)) {
      // Nothing follows a directory's flags.
    } else {
      if (stream.size() - at < ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES) break;
      uint64_t size = load_little_endian(reinterpret_cast<const unsigned char*>(stream.data() + at),
                                         ENTRY_SIZE_BYTES);
      at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
      if (entry_flags_valid(flags) && entry_flags_refer(flags)) {
        size_t source_end = stream.find('\0', at);
        if (source_end == std::string_view::npos) break;
        at = source_end + 1;
      } else {
        if (size > stream.size() - at) break;
        at += static_cast<size_t>(size);
      }
    }
    lengths.push_back(at - start);
  }
  // The unparsed rest becomes one final length, so the lengths always sum to the stream size,
  // which add needs to fill exactly the planned frames.
  uint64_t parsed = 0;
  for (uint64_t length : lengths) parsed += length;
  if (parsed < stream.size()) lengths.push_back(stream.size() - parsed);
  return lengths;
}

// The same lengths taken from the entries without building the stream: header plus content where
// carries_content holds, and 1 for the end record.
std::vector<uint64_t> record_lengths_of(const std::vector<PackEntry>& entries) {
  std::vector<uint64_t> lengths;
  lengths.reserve(entries.size() + 1);
  for (const PackEntry& entry : entries) {
    lengths.push_back(record_header(entry).size() + (carries_content(entry) ? entry.size : 0));
  }
  lengths.push_back(1);
  return lengths;
}

// The entry stream, fed in pieces, cut into the planned frames, each
// compressed on its own on a pool of threads and written in order. Each
// frame is compressed by one thread with the same parameters whatever the
// pool's size, so the bytes never depend on the thread count. At most two
// frames per thread are held at once, read or compressed.
class FramePipeline {
 public:
  // Options are checked before any thread starts. Threads number the lesser of the workers and the
  // frames, at least 1; limit_ caps frames submitted but not yet written at twice that.
  FramePipeline(const CompressOptions& options, std::vector<uint64_t> frame_sizes, Sink sink,
                PackProgress* progress = nullptr)
      : options_(options), frame_sizes_(std::move(frame_sizes)), sink_(std::move(sink)), progress_(progress) {
    check_options(options);
    // Frames are compressed side by side, each on one thread; more threads
    // than frames would idle.
    int pipelines = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(std::max(1, compression_workers(options))), std::max<size_t>(1, frame_sizes_.size())));
    limit_ = static_cast<size_t>(2 * pipelines);
    for (int i = 0; i < pipelines; ++i) workers_.emplace_back([this] { work(); });
  }

  // Workers still waiting take any queued job before they see stopping_, so joining also waits for
  // jobs in flight; this runs when add or finish throws as well.
  ~FramePipeline() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wanted_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Fills the current frame to its planned size, then submits it; data beyond the last planned
  // frame is an error.
  void add(std::string_view data) {
    while (!data.empty()) {
      if (next_frame_ >= frame_sizes_.size()) throw_compress_error("more data than the frames planned");
      uint64_t want = frame_sizes_[next_frame_] - current_.size();
      size_t take = static_cast<size_t>(std::min<uint64_t>(want, data.size()));
      if (current_.empty()) current_.reserve(static_cast<size_t>(frame_sizes_[next_frame_]));
      current_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (current_.size() == frame_sizes_[next_frame_]) submit();
    }
  }

  // Every planned frame must have been filled; the frames still pending are then written in order.
  void finish() {
    if (next_frame_ != frame_sizes_.size()) throw_compress_error("less data than the frames planned");
    while (!in_order_.empty()) write_front();
  }

  uint64_t compressed_size() const { return compressed_size_; }

 private:
  // One frame: its input until compressed (then freed), and the output or an error; done and error
  // are set by the worker under lock_.
  struct Job {
    std::string input;
    uint64_t input_size = 0;
    std::string output;
    bool done = false;
    std::string error;
  };

  // Before queueing, the oldest frames are written until fewer than limit_ are pending, which
  // bounds memory held at once.
  void submit() {
    ++next_frame_;
    auto job = std::make_shared<Job>();
    job->input = std::move(current_);
    job->input_size = job->input.size();
    current_ = std::string();
    while (in_order_.size() >= limit_) write_front();
    std::lock_guard<std::mutex> hold(lock_);
    in_order_.push_back(job);
    queue_.push_back(job);
    wanted_.notify_one();
  }

  // Waits for the oldest frame alone, so output order is submission order whichever worker
  // finishes first; a worker's error is thrown here on the calling thread. progress receives the
  // uncompressed bytes written so far.
  void write_front() {
    std::shared_ptr<Job> job = in_order_.front();
    {
      std::unique_lock<std::mutex> hold(lock_);
      finished_.wait(hold, [&] { return job->done; });
      in_order_.pop_front();
    }
    if (!job->error.empty()) throw_compress_error(job->error);
    sink_(job->output);
    compressed_size_ += job->output.size();
    compressed_input_ += job->input_size;
    if (progress_) progress_->update(compressed_input_);
  }

  // Each worker keeps one context for its life; if it could not be made, every job it takes fails
  // with 'out of memory'. The loop ends only once stopping_ is set and the queue is empty.
  void work() {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wanted_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      std::string error = cctx ? compress(cctx.get(), job.get()) : "out of memory";
      {
        std::lock_guard<std::mutex> hold(lock_);
        job->error = std::move(error);
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  // The frame for job's input, or the reason it could not be made.
  std::string compress(ZSTD_CCtx* cctx, Job* job) const {
    // Resetting session and parameters makes each frame independent of what this context
    // compressed before, so the bytes do not depend on which worker took the job.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    // The smallest window that holds the frame, up to the one asked for.
    unsigned window_log = options_.window_log != 0
                              ? window_log_for(job->input.size(), static_cast<unsigned>(options_.window_log))
                              : window_log_for(job->input.size());
    // The content size is written into every frame header, which FrameWalker requires; no frame
    // checksum is written.
    const std::pair<ZSTD_cParameter, int> parameters[] = {
        {ZSTD_c_compressionLevel, options_.level},
        {ZSTD_c_windowLog, static_cast<int>(window_log)},
        {ZSTD_c_contentSizeFlag, 1},
        {ZSTD_c_checksumFlag, 0},
    };
    for (const auto& [parameter, value] : parameters) {
      size_t result = ZSTD_CCtx_setParameter(cctx, parameter, value);
      if (ZSTD_isError(result)) return ZSTD_getErrorName(result);
    }
    // Output is sized to the bound for the input so one ZSTD_compress2 call fits; it is then
    // trimmed and the input released.
    job->output.resize(ZSTD_compressBound(job->input.size()));
    size_t size = ZSTD_compress2(cctx, job->output.data(), job->output.size(), job->input.data(),
                                 job->input.size());
    if (ZSTD_isError(size)) return ZSTD_getErrorName(size);
    job->output.resize(size);
    job->output.shrink_to_fit();
    job->input = std::string();
    return {};
  }

  CompressOptions options_;
  std::vector<uint64_t> frame_sizes_;
  Sink sink_;
  PackProgress* progress_;
  size_t limit_;
  size_t next_frame_ = 0;
  std::string current_;
  uint64_t compressed_size_ = 0;
  uint64_t compressed_input_ = 0;
  std::deque<std::shared_ptr<Job>> in_order_;  // the main thread's alone

  std::mutex lock_;
  std::condition_variable wanted_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

std::string magic() { return std::string(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE); }

// Little-endian size of the magic plus all frames: the distance from the start of the attached
// data to the trailer.
std::string trailer(uint64_t frame_size) {
  unsigned char bytes[PAYLOAD_TRAILER_SIZE];
  store_little_endian(bytes, PAYLOAD_MAGIC_SIZE + frame_size, PAYLOAD_TRAILER_SIZE);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

// Explicit threads, else online CPUs, clamped to 1 through MAX_COMPRESSION_THREADS.
int compression_workers(const CompressOptions& options) {
  int wanted = options.threads > 0 ? options.threads : online_cpus();
  return std::clamp(wanted, 1, MAX_COMPRESSION_THREADS);
}

// Smallest log from PAYLOAD_MIN_WINDOW_LOG whose window covers stream_size, capped at largest.
// Example: 3 MiB gives 22 (4 MiB) when the minimum is at most 21 and largest at least 22.
unsigned window_log_for(uint64_t stream_size, unsigned largest) {
  unsigned log = PAYLOAD_MIN_WINDOW_LOG;
  while (log < largest && (uint64_t{1} << log) < stream_size) ++log;
  return log;
}

// Without an explicit window, streams up to PAYLOAD_SINGLE_FRAME_SIZE use that size and so fit one
// frame, larger ones the default; with one, frames are at least the window's size.
uint64_t frame_size_for(const CompressOptions& options, uint64_t stream_size) {
  if (options.window_log == 0) {
    return stream_size <= PAYLOAD_SINGLE_FRAME_SIZE ? PAYLOAD_SINGLE_FRAME_SIZE : PAYLOAD_DEFAULT_FRAME_SIZE;
  }
  return std::max(PAYLOAD_FRAME_SIZE, uint64_t{1} << options.window_log);
}

// In-memory form for a stream already built; its frame boundaries come from parsing the stream
// itself.
std::string attached_data_from_stream(std::string_view entry_stream,
                                      const CompressOptions& options) {
  std::string out = magic();
  FramePipeline frames(options,
                       plan_frames(record_lengths_of_stream(entry_stream), frame_size_for(options, entry_stream.size())),
                       [&](std::string_view bytes) { out += bytes; });
  frames.add(entry_stream);
  frames.finish();
  out += trailer(frames.compressed_size());
  return out;
}

void write_attached_data(const std::vector<PackEntry>& entries,
                         const CompressOptions& options,
                         const std::filesystem::path& out,
                         PackProgress* progress) {
  // The size is computed first so the frames are planned before anything is written; the file is
  // committed only after the trailer.
  uint64_t stream_size = entry_stream_size(entries);
  OutputFile file(out);
  file.write(magic());
  FramePipeline frames(options, plan_frames(record_lengths_of(entries), frame_size_for(options, stream_size)),
                       [&](std::string_view bytes) { file.write(bytes); }, progress);
  uint64_t written = 0;
  write_entry_stream(entries, [&](std::string_view piece) {
    frames.add(piece);
    written += piece.size();
  });
  // The frames were planned from the entries; a mismatch would mean the
  // records and the size computation disagree.
  if (written != stream_size) {
    throw PackError("internal error: the entry stream has " + std::to_string(written) +
                    " bytes, " + std::to_string(stream_size) + " were expected");
  }
  frames.finish();
  file.write(trailer(frames.compressed_size()));
  file.commit(default_file_mode());
  if (progress) progress->finish();
}

std::vector<AttachedFrame> attached_frames(std::string_view attached) {
  FrameWalker walker(attached.size());
  walker.feed(attached);
  return walker.finish();
}

// The walk follows the frame format itself rather than asking the library
// for whole frames: it then needs no more than a header in memory at a time,
// however the bytes arrive, and never reads a byte the caller did not.
FrameWalker::FrameWalker(uint64_t size)
    : size_(size), end_(size >= PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE ? size - PAYLOAD_TRAILER_SIZE : 0) {
  // end_ is where the trailer begins, or 0 when the data cannot hold magic and trailer; frames
  // start after the payload magic, each opened by a 4-byte frame magic.
  frame_start_ = PAYLOAD_MAGIC_SIZE;
  take(Step::kMagic, 4);
}

// need_ counts from the start of the frame, as header_ accumulates magic, descriptor and the rest,
// so ZSTD_getFrameContentSize later sees the whole header.
void FrameWalker::take(Step step, size_t count) {
  step_ = step;
  need_ = count;
}

void FrameWalker::fail(const std::string& why) {
  // Only the first failure is kept.
  if (failure_.empty()) failure_ = why;
}

// Bytes may arrive split anywhere. Payload magic bytes pass unexamined, trailer bytes and anything
// after a failure are only counted, skipped content is counted down, and header bytes are copied
// into header_ up to need_; parse runs each time a step completes.
void FrameWalker::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t count = bytes.size();
    if (at_ < PAYLOAD_MAGIC_SIZE) {
      count = static_cast<size_t>(std::min<uint64_t>(count, PAYLOAD_MAGIC_SIZE - at_));
    } else if (at_ >= end_ || !failure_.empty()) {
      // The trailer, or anything after the first problem.
    } else if (step_ == Step::kSkip) {
      count = static_cast<size_t>(std::min<uint64_t>({count, end_ - at_, skip_}));
      skip_ -= count;
    } else {
      count = static_cast<size_t>(std::min<uint64_t>({count, end_ - at_, need_ - header_size_}));
      memcpy(header_ + header_size_, bytes.data(), count);
      header_size_ += count;
    }
    at_ += count;
    bytes.remove_prefix(count);
    // Steps complete only within the frames region, never inside the magic or the trailer.
    if (at_ > PAYLOAD_MAGIC_SIZE && at_ <= end_ && failure_.empty()) {
      if (step_ == Step::kSkip ? skip_ == 0 : header_size_ == need_) parse();
    }
  }
}

void FrameWalker::parse() {
  auto whole_frame_missing = [&] {
    fail("no whole Zstandard frame at byte " + std::to_string(frame_start_) + " of the attached data");
  };
  switch (step_) {
    // A Zstandard frame, or a skippable frame whose 4-byte size follows its magic; anything else
    // fails.
    case Step::kMagic: {
      uint64_t magic = load_little_endian(header_, 4);
      if (magic == ZSTD_MAGICNUMBER) return take(Step::kDescriptor, 5);
      if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) return take(Step::kSkippableSize, 8);
      return whole_frame_missing();
    }
    // Bits 6-7 give the content-size width 0, 2, 4 or 8 (0 with single segment means 1), bit 5
    // single segment drops the window byte, bit 2 adds a checksum, bits 0-1 give the dictionary ID
    // width. Example: 0xA4 needs 5 + 0 + 0 + 4 = 9 header bytes and has a checksum.
    case Step::kDescriptor: {
      unsigned descriptor = header_[4];
      bool single_segment = descriptor & 0x20;
      static const size_t kDictionaryIdBytes[] = {0, 1, 2, 4};
      static const size_t kContentSizeBytes[] = {0, 2, 4, 8};
      size_t content_size_bytes = kContentSizeBytes[descriptor >> 6];
      if (content_size_bytes == 0 && single_segment) content_size_bytes = 1;
      checksum_ = descriptor & 0x04;
      return take(Step::kHeader, 5 + (single_segment ? 0 : 1) + kDictionaryIdBytes[descriptor & 3] + content_size_bytes);
    }
    case Step::kHeader:
    case Step::kSkippableSize: {
      // The library's own reading of the header: the same sizes, and the
      // same refusals (reserved bits, too large a window).
      unsigned long long content = ZSTD_getFrameContentSize(header_, header_size_);
      if (content == ZSTD_CONTENTSIZE_ERROR) return whole_frame_missing();
      // The frame is recorded at its header with its start and content size; its compressed size
      // is filled in at its end.
      frames_.push_back({frame_start_, 0, content});
      header_size_ = 0;
      if (step_ == Step::kHeader) return take(Step::kBlockHeader, 3);
      uint64_t skippable = load_little_endian(header_ + 4, 4);
      // A size that would take the frame past 32-bit bounds is refused; a zero-length skippable
      // frame ends at once.
      if (skippable > UINT32_MAX - 8) return whole_frame_missing();
      last_block_ = true;
      checksum_ = false;
      skip_ = skippable;
      step_ = Step::kSkip;
      if (skip_ == 0) end_frame();
      return;
    }
    case Step::kBlockHeader: {
      // Block header: bit 0 marks the last block, bits 1-2 the type, the rest the size. An RLE
      // block (type 1) stores one byte whatever its size; the checksum's 4 bytes follow the last
      // block. Example: 0x145 is a last compressed block of 40 bytes, 44 to skip with a checksum.
      uint64_t block = load_little_endian(header_, 3);
      unsigned type = (block >> 1) & 3;
      if (type == 3) return whole_frame_missing();  // reserved
      last_block_ = block & 1;
      skip_ = (type == 1 ? 1 : block >> 3) + (last_block_ && checksum_ ? 4 : 0);
      header_size_ = 0;
      step_ = Step::kSkip;
      // An empty block has nothing to wait for, so the next step is taken now rather than on a
      // next byte that may never come.
      if (skip_ == 0) parse();
      return;
    }
    case Step::kSkip:
      if (last_block_) return end_frame();
      return take(Step::kBlockHeader, 3);
  }
}

// The frame spans from its magic to here; one without a declared content size is refused.
void FrameWalker::end_frame() {
  AttachedFrame& frame = frames_.back();
  frame.compressed_size = at_ - frame_start_;
  if (frame.content_size == ZSTD_CONTENTSIZE_UNKNOWN) {
    fail("the frame at byte " + std::to_string(frame_start_) + " does not declare its content size");
  }
  frame_start_ = at_;
  header_size_ = 0;
  take(Step::kMagic, 4);
}

std::vector<AttachedFrame> FrameWalker::finish() const {
  // Too short, a recorded failure, or a frame stopping short of the trailer or running into it all
  // throw DamagedLauncher.
  if (size_ < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) throw DamagedLauncher("the attached data are too short");
  if (!failure_.empty()) throw DamagedLauncher(failure_);
  if (at_ < end_ || step_ != Step::kMagic || header_size_ != 0) {
    throw DamagedLauncher("no whole Zstandard frame at byte " + std::to_string(frame_start_) +
                          " of the attached data");
  }
  return frames_;
}
