#include "pack/attached.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression, ZSTD_c_overlapLog
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "pack/output.h"
#include "pack/progress.h"
#include "format/format.h"

namespace {

using Sink = std::function<void(std::string_view)>;

struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

[[noreturn]] void throw_compress_error(std::string_view why) {
  throw PackError("cannot compress: " + std::string(why));
}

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

constexpr uint64_t kMinJobSize = uint64_t{1} << 20;
constexpr uint64_t kMaxJobSize = uint64_t{64} << 20;
constexpr int kOverlapLog = 6;  // an eighth of the window

int job_size_for(uint64_t stream_size) {
  uint64_t size = kMinJobSize;
  while (size < kMaxJobSize && size < stream_size) size <<= 1;
  return static_cast<int>(size);
}

int online_cpus() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

// One frame, fed in pieces. The frame never declares its content size and
// carries no checksum: records carry their own checksums, and the launcher
// must not depend on knowing the total in advance. Input is only ever given
// with ZSTD_e_continue, because a first call with ZSTD_e_end would let the
// library pledge the size itself.
class FrameCompressor {
 public:
  FrameCompressor(const CompressOptions& options, uint64_t stream_size, Sink sink,
                  PackProgress* progress = nullptr)
      : cctx_(ZSTD_createCCtx()),
        buffer_(ZSTD_CStreamOutSize()),
        sink_(std::move(sink)),
        progress_(progress) {
    check_options(options);
    if (!cctx_) throw_compress_error("out of memory");
    int window_log = options.window_log != 0 ? options.window_log
                                             : static_cast<int>(window_log_for(stream_size));
    set(ZSTD_c_compressionLevel, options.level, "level");
    set(ZSTD_c_windowLog, window_log, "window log");
    set(ZSTD_c_contentSizeFlag, 0, "content size flag");
    set(ZSTD_c_checksumFlag, 0, "checksum flag");
    if (int workers = compression_workers(options)) {
      set(ZSTD_c_nbWorkers, workers, "threads");
      // The library's own job size for a 2^27 window is 512 MiB, buffered
      // several times over. This is the geometry the zstd command line uses
      // with --long=27: 64 MiB jobs, each starting with the last 16 MiB of
      // the one before as its history. A smaller stream is one job just
      // large enough, which compresses best and reserves little memory.
      set(ZSTD_c_jobSize, job_size_for(stream_size), "job size");
      set(ZSTD_c_overlapLog, kOverlapLog, "overlap");
    }
  }

  void add(std::string_view data) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) step(in, ZSTD_e_continue);
  }

  void finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (step(in, ZSTD_e_end) != 0) {
    }
  }

  uint64_t frame_size() const { return frame_size_; }

 private:
  void set(ZSTD_cParameter parameter, int value, const char* what) {
    size_t result = ZSTD_CCtx_setParameter(cctx_.get(), parameter, value);
    if (ZSTD_isError(result)) {
      throw_compress_error(std::string(what) + " " + std::to_string(value) + ": " +
                           ZSTD_getErrorName(result));
    }
  }

  size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in, directive);
    if (ZSTD_isError(left)) throw_compress_error(ZSTD_getErrorName(left));
    if (out.pos != 0) {
      sink_(std::string_view(buffer_.data(), out.pos));
      frame_size_ += out.pos;
    }
    // Input is taken long before workers compress it; "consumed" counts
    // what has really been compressed.
    if (progress_) progress_->update(ZSTD_getFrameProgression(cctx_.get()).consumed);
    return left;
  }

  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  std::vector<char> buffer_;
  Sink sink_;
  PackProgress* progress_;
  uint64_t frame_size_ = 0;
};

std::string magic() { return std::string(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE); }

std::string trailer(uint64_t frame_size) {
  unsigned char bytes[PAYLOAD_TRAILER_SIZE];
  store_little_endian(bytes, PAYLOAD_MAGIC_SIZE + frame_size, PAYLOAD_TRAILER_SIZE);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

int compression_workers(const CompressOptions& options) {
  ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (ZSTD_isError(bounds.error) || bounds.upperBound < 1) return 0;
  int wanted = options.threads > 0 ? options.threads : online_cpus();
  return std::clamp(wanted, 1, bounds.upperBound);
}

unsigned window_log_for(uint64_t stream_size) {
  unsigned log = PAYLOAD_MIN_WINDOW_LOG;
  while (log < PAYLOAD_DEFAULT_MAX_WINDOW_LOG && (uint64_t{1} << log) < stream_size) ++log;
  return log;
}

std::string attached_data_from_stream(std::string_view entry_stream,
                                      const CompressOptions& options) {
  std::string out = magic();
  FrameCompressor frame(options, entry_stream.size(),
                        [&](std::string_view bytes) { out += bytes; });
  frame.add(entry_stream);
  frame.finish();
  out += trailer(frame.frame_size());
  return out;
}

void write_attached_data(const std::vector<PackEntry>& entries,
                         const CompressOptions& options,
                         const std::filesystem::path& out,
                         PackProgress* progress) {
  uint64_t stream_size = entry_stream_size(entries);
  OutputFile file(out);
  file.write(magic());
  FrameCompressor frame(options, stream_size,
                        [&](std::string_view bytes) { file.write(bytes); }, progress);
  uint64_t written = 0;
  write_entry_stream(entries, [&](std::string_view piece) {
    frame.add(piece);
    written += piece.size();
  });
  // The window was chosen from stream_size; a mismatch would mean the
  // records and the size computation disagree.
  if (written != stream_size) {
    throw PackError("internal error: the entry stream has " + std::to_string(written) +
                    " bytes, " + std::to_string(stream_size) + " were expected");
  }
  frame.finish();
  file.write(trailer(frame.frame_size()));
  file.commit(default_file_mode());
  if (progress) progress->finish();
}
