#include "pack/inspect.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "format/format.h"
#include "pack/index.h"

namespace fs = std::filesystem;

namespace {

// About the decoder's own suggestion (ZSTD_DStreamOutSize, a block): larger
// pieces save nothing measurable and cost a mapping of their own per read.
constexpr size_t kInputChunk = size_t{1} << 17;
constexpr size_t kOutputChunk = size_t{1} << 17;

struct DCtxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// A buffer left uninitialised: only what is written into it is ever read,
// and pages never touched cost nothing, which matters for small launchers
// read many times over (the readers' fuzz target).
class Chunk {
 public:
  explicit Chunk(size_t size) : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Decodes the frame and parses the records in it, keeping track of where it
// is so that every problem can be named precisely.
class AttachedReader {
 public:
  AttachedReader(int fd, const fs::path& path, const LauncherImage& image, RecordVisitor& visitor,
                 bool check_checksums, InputWatcher* watcher)
      : fd_(fd),
        path_(path),
        image_(image),
        visitor_(visitor),
        check_checksums_(check_checksums),
        watcher_(watcher),
        dctx_(ZSTD_createDCtx()),
        input_(static_cast<size_t>(std::clamp<uint64_t>(image.attached_size, 1, kInputChunk))),
        output_(kOutputChunk) {
    if (!dctx_) throw PackError("cannot decode: out of memory");
    next_input_ = image_.attached_offset;
    end_input_ = image_.attached_offset + image_.attached_size;
  }

  StreamTotals run() {
    totals_.attached_bytes = image_.attached_size;
    check_magic();
    read_records();
    check_after_end_record();
    check_trailer();
    return totals_;
  }

  // Reads whatever run left unread, for the watcher: all of the attached
  // data once run has stopped at damage.
  void read_rest() {
    while (next_input_ < end_input_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(input_.size(), end_input_ - next_input_));
      read_input(input_.data(), want);
    }
  }

 private:
  [[noreturn]] void damaged(const std::string& why) const {
    throw DamagedLauncher(quote_path(path_) + ": " + why);
  }

  std::string record_text() const {
    return "record " + std::to_string(record_.number) + " '" + printable(record_.name) + "'";
  }

  // Where the decoder stands, for messages.
  std::string where() const {
    switch (place_) {
      case Place::kBetweenRecords:
        return record_.number <= 1 ? "before the first record"
                                   : "after record " + std::to_string(record_.number - 1) + " '" +
                                         printable(previous_name_) + "', before the end record";
      case Place::kInRecord:
        return "inside " + record_text();
      case Place::kAfterEndRecord:
        return "after the end record";
    }
    return {};
  }

  void pread_exact(char* buffer, size_t size, uint64_t offset) const {
    size_t done = 0;
    while (done < size) {
      ssize_t got = pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno_error("cannot read", path_, errno);
      }
      if (got == 0) damaged("the file shrank while being read");
      done += static_cast<size_t>(got);
    }
  }

  // The next size bytes of the attached data. Nothing is read twice: a
  // byte read again could differ from the one a decision was made on.
  void read_input(char* buffer, size_t size) {
    pread_exact(buffer, size, next_input_);
    next_input_ += size;
    if (watcher_) watcher_->input(std::string_view(buffer, size));
  }

  // Moves what the decoder has not taken to the front of the input buffer
  // and fills the rest from the file.
  void top_up_input() {
    size_t kept = in_.size - in_.pos;
    memmove(input_.data(), static_cast<const char*>(in_.src) + in_.pos, kept);
    size_t want = static_cast<size_t>(std::min<uint64_t>(input_.size() - kept, end_input_ - next_input_));
    read_input(input_.data() + kept, want);
    in_ = ZSTD_inBuffer{input_.data(), kept + want, 0};
  }

  void check_magic() {
    if (image_.attached_size < PAYLOAD_MAGIC_SIZE) {
      damaged("the attached data (" + std::to_string(image_.attached_size) +
              " bytes) are too short to hold even the magic");
    }
    char magic[PAYLOAD_MAGIC_SIZE];
    read_input(magic, sizeof magic);
    if (memcmp(magic, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) != 0)
      damaged("the attached data do not start with the magic '" + std::string(PAYLOAD_MAGIC) + "'");
  }

  // Up to size bytes of the entry stream; 0 once the frame is complete.
  size_t decode_some(char* destination, size_t size) {
    while (out_pos_ == out_size_) {
      if (frame_done_) return 0;
      if (in_.pos == in_.size && !output_full_) {
        if (next_input_ == end_input_) {
          damaged("truncated: the attached data end inside the compressed frame, " + where());
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(input_.size(), end_input_ - next_input_));
        read_input(input_.data(), want);
        in_ = ZSTD_inBuffer{input_.data(), want, 0};
      }
      ZSTD_outBuffer out{output_.data(), output_.size(), 0};
      size_t before = in_.pos;
      size_t result = ZSTD_decompressStream(dctx_.get(), &out, &in_);
      if (ZSTD_isError(result)) {
        damaged("the Zstandard decoder fails " + where() + ", near byte " +
                std::to_string(frame_bytes_ + in_.pos) + " of the frame: " + ZSTD_getErrorName(result));
      }
      frame_bytes_ += in_.pos - before;
      // A full output buffer may leave decoded bytes inside the decoder
      // even when every input byte has been taken.
      output_full_ = out.pos == out.size;
      // A frame has ended; another may follow it, back to back.
      frame_done_ = result == 0 && !next_frame_follows();
      out_pos_ = 0;
      out_size_ = out.pos;
    }
    size_t take = std::min(size, out_size_ - out_pos_);
    memcpy(destination, output_.data() + out_pos_, take);
    out_pos_ += take;
    totals_.stream_bytes += take;
    return take;
  }

  // Whether a frame begins where the decoder stands: more than the trailer
  // is left, and it starts with a Zstandard frame's magic number.
  bool next_frame_follows() {
    uint64_t at = image_.attached_offset + PAYLOAD_MAGIC_SIZE + frame_bytes_;
    if (end_input_ - at <= PAYLOAD_TRAILER_SIZE) return false;
    if (in_.size - in_.pos < 4) top_up_input();
    const auto* magic = static_cast<const unsigned char*>(in_.src) + in_.pos;
    return load_little_endian(magic, 4) == ZSTD_MAGICNUMBER;
  }

  void decode_exact(char* destination, size_t size) {
    while (size > 0) {
      size_t got = decode_some(destination, size);
      if (got == 0) damaged("truncated: the frame ends " + where());
      destination += got;
      size -= got;
    }
  }

  uint8_t decode_byte() {
    char byte;
    decode_exact(&byte, 1);
    return static_cast<uint8_t>(byte);
  }

  uint64_t decode_le(size_t bytes) {
    unsigned char buffer[8];
    decode_exact(reinterpret_cast<char*>(buffer), bytes);
    return load_little_endian(buffer, static_cast<int>(bytes));
  }

  // A NUL-terminated text of at most ENTRY_NAME_CAPACITY - 1 bytes.
  std::string decode_text(const std::string& what) {
    std::string text;
    for (;;) {
      char byte = static_cast<char>(decode_byte());
      if (byte == '\0') return text;
      if (text.size() == ENTRY_NAME_CAPACITY - 1) {
        damaged(what + " does not end within " + std::to_string(ENTRY_NAME_CAPACITY - 1) + " bytes");
      }
      text.push_back(byte);
    }
  }

  void read_records() {
    Chunk buffer(kOutputChunk);
    for (uint64_t number = 1;; ++number) {
      record_ = Record{};
      record_.number = number;
      place_ = Place::kBetweenRecords;
      std::string name = decode_text("the name of record " + std::to_string(number));
      if (name.empty()) break;
      record_.name = std::move(name);
      place_ = Place::kInRecord;
      record_.flags = decode_byte();
      if (record_.flags & ~(ENTRY_KIND_BITS | ENTRY_EXECUTABLE)) {
        damaged(record_text() + " has unknown flag bits: 0x" + hex32(record_.flags).substr(6));
      }
      if (!entry_flags_valid(record_.flags)) {
        damaged(record_text() + " has flags of no one kind: 0x" + hex32(record_.flags).substr(6));
      }
      if (record_.is_directory()) {
        visitor_.begin(record_);
        ++totals_.directories;
      } else if (record_.refers()) {
        record_.size = decode_le(ENTRY_SIZE_BYTES);
        record_.checksum = static_cast<uint32_t>(decode_le(ENTRY_CHECKSUM_BYTES));
        if (!is_valid_stored_checksum(record_.checksum)) damaged(record_text() + " stores checksum 0, which is never written");
        record_.link_target = decode_text("the source of " + record_text());
        check_source();
        visitor_.begin(record_);
        ++totals_.files;
        ++(record_.flags & ENTRY_HARDLINK ? totals_.hard_links : totals_.copies);
        if (record_.flags & ENTRY_HARDLINK) totals_.hard_link_bytes += record_.size;
        totals_.content_bytes += record_.size;
      } else if (record_.is_link()) {
        if (record_.flags & ENTRY_EXECUTABLE) damaged(record_text() + " is a link marked executable");
        record_.link_target = decode_text("the link target of " + record_text());
        if (record_.link_target.empty()) damaged(record_text() + " is a link with an empty target");
        visitor_.begin(record_);
        ++totals_.links;
      } else {
        record_.size = decode_le(ENTRY_SIZE_BYTES);
        record_.checksum = static_cast<uint32_t>(decode_le(ENTRY_CHECKSUM_BYTES));
        if (!is_valid_stored_checksum(record_.checksum)) damaged(record_text() + " stores checksum 0, which is never written");
        visitor_.begin(record_);
        uint32_t crc = 0;
        for (uint64_t left = record_.size; left > 0;) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
          size_t got = decode_some(buffer.data(), want);
          if (got == 0) {
            damaged("truncated: the frame ends " + where() + ", " + std::to_string(left) + " of its " +
                    std::to_string(record_.size) + " bytes missing");
          }
          if (check_checksums_)
            crc = crc32_update(crc, buffer.data(), got);
          visitor_.content(std::string_view(buffer.data(), got));
          left -= got;
        }
        if (check_checksums_) {
          uint32_t stored = stored_checksum_of(crc);
          if (stored != record_.checksum) {
            damaged(record_text() + ": its content has checksum " + hex32(stored) + ", the record says " +
                    hex32(record_.checksum));
          }
        }
        ++totals_.files;
        totals_.content_bytes += record_.size;
        totals_.stored_bytes += record_.size;
      }
      if (record_.is_sized()) files_[record_.name] = record_;
      visitor_.end(record_);
      ++totals_.records;
      previous_name_ = record_.name;
    }
  }

  // A hard link or copy takes the file of an earlier record, which must be
  // one that holds what it records: a file or (for a hard link) a copy,
  // of the same size and checksum, a hard link's with its execute bit.
  void check_source() {
    auto source = files_.find(record_.link_target);
    std::string source_text = "its source '" + printable(record_.link_target) + "'";
    if (source == files_.end()) damaged(record_text() + ": " + source_text + " is no earlier file");
    const Record& earlier = source->second;
    bool hard = (record_.flags & ENTRY_HARDLINK) != 0;
    if (earlier.flags & (hard ? ENTRY_HARDLINK : (ENTRY_HARDLINK | ENTRY_COPY))) {
      damaged(record_text() + ": " + source_text + " is a " + record_kind_name(earlier.flags) + " itself");
    }
    if (earlier.size != record_.size || earlier.checksum != record_.checksum) {
      damaged(record_text() + ": " + source_text + " has size " + std::to_string(earlier.size) + " and checksum " +
              hex32(earlier.checksum) + ", the record says " + std::to_string(record_.size) + " and " +
              hex32(record_.checksum));
    }
    if (hard && (earlier.flags & ENTRY_EXECUTABLE) != (record_.flags & ENTRY_EXECUTABLE)) {
      damaged(record_text() + ": " + source_text + " differs in its execute bit, which a hard link shares");
    }
  }

  void check_after_end_record() {
    place_ = Place::kAfterEndRecord;
    uint64_t extra = 0;
    Chunk scratch(kOutputChunk);
    while (size_t got = decode_some(scratch.data(), scratch.size())) extra += got;
    if (extra != 0) {
      damaged(std::to_string(extra) + " bytes of entry stream follow the end record inside the frame");
    }
  }

  void check_trailer() {
    uint64_t frame_end = image_.attached_offset + PAYLOAD_MAGIC_SIZE + frame_bytes_;
    uint64_t after = end_input_ - frame_end;
    if (after != PAYLOAD_TRAILER_SIZE) {
      damaged(after < PAYLOAD_TRAILER_SIZE
                  ? "the trailer is cut short: " + std::to_string(after) + " bytes follow the frame, " +
                        std::to_string(PAYLOAD_TRAILER_SIZE) + " expected"
                  : "bytes after the frame: " + std::to_string(after) + " bytes follow it where only the " +
                        std::to_string(PAYLOAD_TRAILER_SIZE) + "-byte trailer belongs");
    }
    // What the decoder left of the last piece read, then the rest.
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    size_t buffered = std::min(in_.size - in_.pos, sizeof trailer);
    if (buffered > 0) memcpy(trailer, static_cast<const char*>(in_.src) + in_.pos, buffered);
    read_input(reinterpret_cast<char*>(trailer) + buffered, sizeof trailer - buffered);
    uint64_t value = load_little_endian(trailer, PAYLOAD_TRAILER_SIZE);
    uint64_t expected = PAYLOAD_MAGIC_SIZE + frame_bytes_;
    if (value != expected) {
      damaged("the trailer says " + std::to_string(value) + " bytes of magic and frame, but the frame is " +
              std::to_string(frame_bytes_) + " bytes, so it should say " + std::to_string(expected));
    }
  }

  enum class Place { kBetweenRecords, kInRecord, kAfterEndRecord };

  int fd_;
  const fs::path& path_;
  const LauncherImage& image_;
  RecordVisitor& visitor_;
  bool check_checksums_;
  InputWatcher* watcher_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Chunk input_;
  Chunk output_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  size_t out_pos_ = 0;
  size_t out_size_ = 0;
  bool output_full_ = false;
  bool frame_done_ = false;
  uint64_t next_input_ = 0;
  uint64_t end_input_ = 0;
  uint64_t frame_bytes_ = 0;
  Place place_ = Place::kBetweenRecords;
  Record record_;
  // The records of files so far, by name: what a hard link or copy may take.
  std::map<std::string, Record> files_;
  std::string previous_name_;
  StreamTotals totals_;
};

// The records without their content, as the index lists them.
class RecordKeeper : public RecordVisitor {
 public:
  void begin(const Record& record) override { records.push_back(record); }
  std::vector<Record> records;
};

class FrameWatcher : public InputWatcher {
 public:
  explicit FrameWatcher(uint64_t size) : walker(size) {}
  void input(std::string_view bytes) override { walker.feed(bytes); }
  FrameWalker walker;
};

class NoRecords : public RecordVisitor {
 public:
  void begin(const Record&) override {}
};

}  // namespace

std::string hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

bool Record::is_link() const { return (flags & ENTRY_SYMLINK) != 0; }
bool Record::is_directory() const { return (flags & ENTRY_DIRECTORY) != 0; }
bool Record::refers() const { return entry_flags_refer(flags); }
bool Record::is_sized() const { return entry_flags_sized(flags); }
bool Record::carries_content() const { return entry_flags_carry_content(flags); }

const char* record_kind_name(uint8_t flags) {
  if (flags & ENTRY_SYMLINK) return "link";
  if (flags & ENTRY_DIRECTORY) return "directory";
  if (flags & ENTRY_HARDLINK) return "hardlink";
  if (flags & ENTRY_COPY) return "copy";
  return (flags & ENTRY_EXECUTABLE) ? "executable" : "file";
}

std::string record_without_content(const Record& record) {
  std::string out = record.name;
  out.push_back('\0');
  out.push_back(static_cast<char>(record.flags));
  if (record.is_directory()) return out;
  if (record.is_link()) return out + record.link_target + '\0';
  unsigned char numbers[ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES];
  store_little_endian(numbers, record.size, ENTRY_SIZE_BYTES);
  store_little_endian(numbers + ENTRY_SIZE_BYTES, record.checksum, ENTRY_CHECKSUM_BYTES);
  out.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
  if (record.refers()) out += record.link_target + '\0';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      char buffer[8];
      snprintf(buffer, sizeof buffer, "\\x%02x", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

LauncherFile::LauncherFile(const fs::path& path) : path_(path) {
  fd_ = FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd_.is_open()) throw_errno_error("cannot open", path, errno);
  image_ = read_launcher_image(fd_.get(), path);
}

StreamTotals LauncherFile::read(RecordVisitor& visitor, bool check_checksums, InputWatcher* watcher) const {
  return AttachedReader(fd_.get(), path_, image_, visitor, check_checksums, watcher).run();
}

std::optional<std::string> read_attached_input(int fd, const fs::path& path, uint64_t size, RecordVisitor* visitor,
                                               InputWatcher& watcher) {
  LauncherImage image;
  image.attached_size = size;
  NoRecords none;
  AttachedReader reader(fd, path, image, visitor ? *visitor : none, true, &watcher);
  std::optional<std::string> damage;
  try {
    if (visitor) reader.run();
  } catch (const DamagedLauncher& error) {
    damage = error.what();
  }
  try {
    reader.read_rest();
  } catch (const DamagedLauncher& error) {
    throw PackError(error.what());
  }
  return damage;
}

std::string LauncherFile::index_bytes() const {
  std::string bytes(image_.index_size, '\0');
  for (uint64_t done = 0; done < bytes.size();) {
    ssize_t got = pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(image_.index_offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno_error("cannot read", path_, errno);
    if (got == 0) throw DamagedLauncher(quote_path(path_) + ": the file shrank while being read");
    done += static_cast<uint64_t>(got);
  }
  return bytes;
}

StreamTotals verify_launcher(const LauncherFile& launcher) {
  RecordKeeper keeper;
  const LauncherImage& image = launcher.image();
  // The frames are walked in the same read that decodes them: a second read
  // could find other bytes, and a mapping would end the process with SIGBUS
  // where the file is cut short meanwhile.
  FrameWatcher frames(image.attached_size);
  StreamTotals totals = launcher.read(keeper, true, &frames);
  // Launchers older than the index carry no section; one linked from data
  // that did not decode carries an empty one.
  if (!image.index_section) return totals;
  if (!image.index_readable) {
    throw DamagedLauncher(quote_path(launcher.path()) + ": the " + INDEX_SECTION_NAME +
                          " section is cut short or gives a length beyond it");
  }
  if (image.index_size == 0) return totals;
  std::string index = launcher.index_bytes();
  AttachedIdentity identity = described_identity(image, index);
  if (std::optional<std::string> difference = index_difference(index, identity, keeper.records))
    throw DamagedLauncher(quote_path(launcher.path()) + ": " + *difference);
  // Launchers from before frames, and those linked from attached data made
  // before them, list none; their starts decode the data as one stream.
  std::optional<std::string> listed = frames_of_index(index, identity, nullptr);
  if (!listed) return totals;
  std::optional<std::string> difference;
  try {
    difference = frames_difference(*listed, keeper.records, frames.walker.finish());
  } catch (const DamagedLauncher& damage) {
    difference = std::string("the index lists frames, but ") + damage.what();
  }
  if (difference) throw DamagedLauncher(quote_path(launcher.path()) + ": " + *difference);
  return totals;
}
