// The attached data: the entry stream cut into frames, each compressed on
// its own, between the magic and the trailer the launcher looks for.
#ifndef VORLAN_SRC_PACK_ATTACHED_H_
#define VORLAN_SRC_PACK_ATTACHED_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "pack/entries.h"

class PackProgress;

struct CompressOptions {
  int level = 19;      // 1..22
  // 0: the smallest window that holds each frame. Otherwise the largest
  // window; frames are then at least that large, so that it can be used.
  int window_log = 0;
  int threads = 0;     // compression threads; 0: one per online CPU
};

// The most compression threads a packer runs, whatever the machine.
inline constexpr int MAX_COMPRESSION_THREADS = 256;

// Threads options asks for, from 1 to MAX_COMPRESSION_THREADS. Frames are
// compressed side by side, each by one thread with the same parameters, so
// every thread count gives the same bytes. A stream of one frame is
// compressed on one thread: the library's own threads would cut it into
// jobs, and the static libzstd the release packer links has none, so the
// packers' bytes would differ.
int compression_workers(const CompressOptions& options);

// log2 of the window for a frame of stream_size bytes, at most largest: a
// window never needs to exceed the data, and the default frames need no
// more than 2^PAYLOAD_DEFAULT_MAX_WINDOW_LOG.
unsigned window_log_for(uint64_t stream_size, unsigned largest = PAYLOAD_DEFAULT_MAX_WINDOW_LOG);

// Content bytes of a frame of a stream of stream_size bytes for options
// (format.h): by default the whole stream when it is at most
// PAYLOAD_SINGLE_FRAME_SIZE, else PAYLOAD_DEFAULT_FRAME_SIZE; with a window
// asked for, PAYLOAD_FRAME_SIZE or the window when that is larger.
uint64_t frame_size_for(const CompressOptions& options, uint64_t stream_size);

// The whole attached data for entry_stream, built in memory.
std::string attached_data_from_stream(std::string_view entry_stream,
                                      const CompressOptions& options);

// Writes the attached data for entries to out, reading the files as it goes.
// out appears only when complete. Throws PackError. progress, when not
// null, hears how much of the entry stream has been compressed.
void write_attached_data(const std::vector<PackEntry>& entries,
                         const CompressOptions& options,
                         const std::filesystem::path& out,
                         PackProgress* progress = nullptr);

// One frame of attached data: where it begins (from the magic's first byte),
// its compressed length and its content length.
struct AttachedFrame {
  uint64_t offset = 0;
  uint64_t compressed_size = 0;
  uint64_t content_size = 0;
};

// The frames of attached data (magic, frames, trailer), in order, found
// from their headers without decoding them. Throws DamagedLauncher when
// they cannot be walked to the trailer or a frame does not declare its
// content size (attached data from before frames).
std::vector<AttachedFrame> attached_frames(std::string_view attached);

// Same, for attached data handed over front to back in pieces of any size:
// the walk reads nothing itself, so the frames it finds come from the very
// bytes the caller decodes, hashes or copies, whatever the file holds by
// then.
class FrameWalker {
 public:
  // size: the whole attached data, magic to trailer.
  explicit FrameWalker(uint64_t size);

  // The next bytes, in order; those past size are ignored.
  void feed(std::string_view bytes);

  // The frames, once every byte was fed; throws DamagedLauncher as
  // attached_frames does.
  std::vector<AttachedFrame> finish() const;

 private:
  enum class Step { kMagic, kSkippableSize, kDescriptor, kHeader, kBlockHeader, kSkip };
  void take(Step step, size_t count);
  void parse();
  void fail(const std::string& why);
  void end_frame();

  uint64_t size_;
  uint64_t end_;  // where the trailer begins
  uint64_t at_ = 0;
  Step step_ = Step::kMagic;
  unsigned char header_[32] = {};
  size_t header_size_ = 0;  // bytes of the current frame's header
  size_t need_ = 0;         // header bytes wanted before the next step
  uint64_t skip_ = 0;       // bytes passed over, then a block header
  bool last_block_ = false;
  bool checksum_ = false;
  uint64_t frame_start_ = 0;
  std::vector<AttachedFrame> frames_;
  std::string failure_;
};

#endif  // VORLAN_SRC_PACK_ATTACHED_H_
