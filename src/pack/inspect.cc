#include "pack/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "format/format.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kInputChunk = size_t{1} << 20;
constexpr size_t kOutputChunk = size_t{1} << 20;
constexpr uint8_t kKnownFlags = ENTRY_EXECUTABLE | ENTRY_SYMLINK;

struct DCtxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

std::string hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

// Decodes the frame and parses the records in it, keeping track of where it
// is so that every problem can be named precisely.
class AttachedReader {
 public:
  AttachedReader(int fd, const fs::path& path, const LauncherImage& image, RecordVisitor& visitor,
                 bool check_checksums)
      : fd_(fd),
        path_(path),
        image_(image),
        visitor_(visitor),
        check_checksums_(check_checksums),
        dctx_(ZSTD_createDCtx()),
        input_(kInputChunk),
        output_(kOutputChunk) {
    if (!dctx_) throw PackError("cannot decode: out of memory");
  }

  StreamTotals run() {
    totals_.attached_bytes = image_.attached_size;
    check_magic();
    next_input_ = image_.attached_offset + PAYLOAD_MAGIC_SIZE;
    end_input_ = image_.attached_offset + image_.attached_size;
    read_records();
    check_after_end_record();
    check_trailer();
    return totals_;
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

  void check_magic() {
    if (image_.attached_size < PAYLOAD_MAGIC_SIZE) {
      damaged("the attached data (" + std::to_string(image_.attached_size) +
              " bytes) are too short to hold even the magic");
    }
    char magic[PAYLOAD_MAGIC_SIZE];
    pread_exact(magic, sizeof magic, image_.attached_offset);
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
        pread_exact(input_.data(), want, next_input_);
        next_input_ += want;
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
      frame_done_ = result == 0;
      out_pos_ = 0;
      out_size_ = out.pos;
    }
    size_t take = std::min(size, out_size_ - out_pos_);
    memcpy(destination, output_.data() + out_pos_, take);
    out_pos_ += take;
    totals_.stream_bytes += take;
    return take;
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
    std::vector<char> buffer(kOutputChunk);
    for (uint64_t number = 1;; ++number) {
      record_ = Record{};
      record_.number = number;
      place_ = Place::kBetweenRecords;
      std::string name = decode_text("the name of record " + std::to_string(number));
      if (name.empty()) break;
      record_.name = std::move(name);
      place_ = Place::kInRecord;
      record_.flags = decode_byte();
      if (record_.flags & ~kKnownFlags) {
        damaged(record_text() + " has unknown flag bits: 0x" + hex32(record_.flags).substr(6));
      }
      if (record_.is_link()) {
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
      }
      visitor_.end(record_);
      ++totals_.records;
      previous_name_ = record_.name;
    }
  }

  void check_after_end_record() {
    place_ = Place::kAfterEndRecord;
    uint64_t extra = 0;
    std::vector<char> scratch(kOutputChunk);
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
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    pread_exact(reinterpret_cast<char*>(trailer), sizeof trailer, frame_end);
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
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  std::vector<char> input_;
  std::vector<char> output_;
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
  std::string previous_name_;
  StreamTotals totals_;
};

// ---------------------------------------------------------------- extract

// Checks every name before anything is written: each must be a plain
// relative path, and no record may go through, or replace a directory with,
// a file or link that an earlier record made.
class ExtractPlan : public RecordVisitor {
 public:
  explicit ExtractPlan(const fs::path& path) : path_(path) {}

  void begin(const Record& record) override {
    if (auto why = unsafe_entry_name(record.name)) refuse(record, *why);
    for (size_t slash = record.name.find('/'); slash != std::string::npos;
         slash = record.name.find('/', slash + 1)) {
      std::string parent = record.name.substr(0, slash);
      if (leaves_.count(parent)) {
        refuse(record, "it lies below '" + printable(parent) +
                           "', which an earlier record made a file or link; nothing is written through it");
      }
      directories_.insert(parent);
    }
    if (directories_.count(record.name))
      refuse(record, "an earlier record needs it to be a directory");
    leaves_.insert(record.name);
  }

 private:
  [[noreturn]] void refuse(const Record& record, const std::string& why) const {
    throw DamagedLauncher(quote_path(path_) + ": unsafe name in record " + std::to_string(record.number) +
                          " '" + printable(record.name) + "': " + why);
  }

  fs::path path_;
  std::set<std::string> leaves_;
  std::set<std::string> directories_;
};

// Writes records below a directory descriptor. Paths are walked one
// component at a time with O_NOFOLLOW, and files and links are made under a
// temporary name and renamed over theirs, which replaces a link rather than
// writing through it.
class ExtractWriter : public RecordVisitor {
 public:
  ExtractWriter(const fs::path& dir, int root_fd)
      : dir_(dir), root_fd_(root_fd), temp_name_(".vorlan-extract-" + std::to_string(getpid()) + ".tmp") {}
  ~ExtractWriter() override { remove_temp(); }

  void begin(const Record& record) override {
    size_t slash = record.name.rfind('/');
    parent_ = open_parent(record.name, slash);
    leaf_ = slash == std::string::npos ? record.name : record.name.substr(slash + 1);
    target_ = dir_ / record.name;
    if (record.is_link()) {
      if (symlinkat(record.link_target.c_str(), parent_.get(), temp_name_.c_str()) != 0) {
        if (errno != EEXIST) throw_errno_error("cannot write", target_, errno);
        discard_stale_temp();
        if (symlinkat(record.link_target.c_str(), parent_.get(), temp_name_.c_str()) != 0)
          throw_errno_error("cannot write", target_, errno);
      }
      temp_pending_ = true;
      return;
    }
    mode_t mode = (record.flags & ENTRY_EXECUTABLE) ? 0777 : 0666;  // less the umask
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    file_ = FileDescriptor(openat(parent_.get(), temp_name_.c_str(), flags, mode));
    if (!file_.is_open() && errno == EEXIST) {
      discard_stale_temp();
      file_ = FileDescriptor(openat(parent_.get(), temp_name_.c_str(), flags, mode));
    }
    if (file_.get() < 0) throw_errno_error("cannot write", target_, errno);
    temp_pending_ = true;
  }

  void content(std::string_view bytes) override { write_all(file_.get(), bytes, target_); }

  void end(const Record& record) override {
    // A full disk may only show when the file is closed.
    if (!record.is_link() && file_.close() != 0) throw_errno_error("cannot write", target_, errno);
    if (renameat(parent_.get(), temp_name_.c_str(), parent_.get(), leaf_.c_str()) != 0)
      throw_errno_error("cannot write", target_, errno);
    temp_pending_ = false;
  }

 private:
  void remove_temp() {
    if (temp_pending_) unlinkat(parent_.get(), temp_name_.c_str(), 0);
    temp_pending_ = false;
  }

  // A temporary left by an earlier run of the same process id.
  void discard_stale_temp() {
    if (unlinkat(parent_.get(), temp_name_.c_str(), 0) != 0) throw_errno_error("cannot write", target_, errno);
  }

  FileDescriptor open_parent(const std::string& name, size_t last_slash) {
    FileDescriptor current(fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throw_errno_error("cannot open", dir_, errno);
    if (last_slash == std::string::npos) return current;
    fs::path walked = dir_;
    size_t start = 0;
    while (start <= last_slash) {
      size_t end = name.find('/', start);
      std::string component = name.substr(start, end - start);
      walked /= component;
      current = FileDescriptor(step_into(current.get(), component, walked));
      start = end + 1;
    }
    return current;
  }

  static int step_into(int dir_fd, const std::string& component, const fs::path& walked) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, component.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(dir_fd, component.c_str(), 0777) != 0 && errno != EEXIST)
        throw_errno_error("cannot create directory", walked, errno);
      fd = openat(dir_fd, component.c_str(), flags);
    }
    if (fd >= 0) return fd;
    int error_number = errno;
    struct stat st;
    if (fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        throw DamagedLauncher("refusing to write below " + quote_path(walked) +
                              ": it is a symbolic link, and nothing is written through links");
      }
      if (!S_ISDIR(st.st_mode)) throw_pack_error("cannot write below", walked, "it is not a directory");
    }
    throw_errno_error("cannot open directory", walked, error_number);
  }

  fs::path dir_;
  int root_fd_;
  std::string temp_name_;
  FileDescriptor parent_;
  FileDescriptor file_;
  std::string leaf_;
  fs::path target_;
  bool temp_pending_ = false;
};

class NoVisitor : public RecordVisitor {
 public:
  void begin(const Record&) override {}
};

// ---------------------------------------------------------------- listing

const char* kind_of(const Record& record) {
  if (record.is_link()) return "link";
  return (record.flags & ENTRY_EXECUTABLE) ? "executable" : "file";
}

std::string ratio_text(const StreamTotals& totals) {
  if (totals.attached_bytes == 0) return "0";
  char text[32];
  snprintf(text, sizeof text, "%.2f",
           static_cast<double>(totals.stream_bytes) / static_cast<double>(totals.attached_bytes));
  return text;
}

// JSON string of bytes that may not be UTF-8: valid sequences pass, each
// byte of an invalid one becomes \udcXX, the "surrogate escape" that a
// reader can map back to the original byte.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  auto escape = [&](unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20 || byte == 0x7f) {
        escape(byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    bool valid = length != 0 && i + length <= text.size() && byte >= 0xc2 && byte <= 0xf4;
    uint32_t code = valid ? byte & (0x7f >> length) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = code << 6 | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kMinimum[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      escape(0xdc00 | byte);
      ++i;
    }
  }
  return out + "\"";
}

class TextListing : public RecordVisitor {
 public:
  explicit TextListing(FILE* out) : out_(out) {}
  void begin(const Record& record) override {
    if (record.is_link()) {
      fprintf(out_, "%-10s %12s  %-8s  %s -> %s\n", kind_of(record), "-", "-", printable(record.name).c_str(),
              printable(record.link_target).c_str());
    } else {
      fprintf(out_, "%-10s %12" PRIu64 "  %s  %s\n", kind_of(record), record.size, hex32(record.checksum).c_str(),
              printable(record.name).c_str());
    }
  }

 private:
  FILE* out_;
};

class JsonListing : public RecordVisitor {
 public:
  void begin(const Record& record) override {
    std::string line = "    {\"kind\": \"" + std::string(kind_of(record)) + "\", ";
    if (record.is_link()) {
      line += "\"name\": " + json_string(record.name) + ", \"target\": " + json_string(record.link_target);
    } else {
      line += "\"size\": " + std::to_string(record.size) + ", \"crc32\": \"" + hex32(record.checksum) +
              "\", \"name\": " + json_string(record.name);
    }
    lines_.push_back(line + "}");
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

bool Record::is_link() const { return (flags & ENTRY_SYMLINK) != 0; }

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

std::string entry_counts(const StreamTotals& totals) {
  auto counted = [](uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  return counted(totals.records, "entry", "entries") + " (" + counted(totals.files, "file", "files") + ", " +
         counted(totals.links, "link", "links") + ")";
}

std::optional<std::string> unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.front() == '/') return "it is an absolute path";
  for (size_t start = 0;;) {
    size_t end = name.find('/', start);
    std::string_view component = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty()) return "it has an empty component";
    if (component == "..") return "it has a '..' component";
    if (component == ".") return "it has a '.' component";
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

LauncherFile::LauncherFile(const fs::path& path) : path_(path) {
  fd_ = FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd_.is_open()) throw_errno_error("cannot open", path, errno);
  image_ = read_launcher_image(fd_.get(), path);
}


StreamTotals LauncherFile::read(RecordVisitor& visitor, bool check_checksums) const {
  return AttachedReader(fd_.get(), path_, image_, visitor, check_checksums).run();
}

StreamTotals extract_launcher(const LauncherFile& launcher, const fs::path& dir) {
  ExtractPlan plan(dir);
  launcher.read(plan, true);

  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw_pack_error("cannot create directory", dir, error.message());
  FileDescriptor root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw_errno_error("cannot open directory", dir, errno);
  ExtractWriter writer(dir, root.get());
  return launcher.read(writer, true);
}

StreamTotals verify_launcher(const LauncherFile& launcher) {
  NoVisitor none;
  return launcher.read(none, true);
}

void print_listing(const LauncherFile& launcher, bool json, FILE* out) {
  const LauncherImage& image = launcher.image();
  if (!json) {
    fprintf(out, "target spec: %s\nversion:     %s\nreuse:       %s\n", printable(image.target_text).c_str(),
            printable(image.version).c_str(), image.reuse.c_str());
    TextListing listing(out);
    StreamTotals totals = launcher.read(listing, false);
    fprintf(out, "%s, %" PRIu64 " bytes of content; entry stream %" PRIu64 " bytes, compressed %" PRIu64
            " bytes, ratio %s\n",
            entry_counts(totals).c_str(), totals.content_bytes, totals.stream_bytes, totals.attached_bytes,
            ratio_text(totals).c_str());
    return;
  }
  JsonListing listing;
  StreamTotals totals = launcher.read(listing, false);
  std::string text = "{\n  \"target_spec\": " + json_string(image.target_text) +
                     ",\n  \"version\": " + json_string(image.version) +
                     ",\n  \"reuse\": " + json_string(image.reuse) + ",\n  \"entries\": [";
  for (size_t i = 0; i < listing.lines().size(); ++i) text += (i ? ",\n" : "\n") + listing.lines()[i];
  text += listing.lines().empty() ? "],\n" : "\n  ],\n";
  text += "  \"totals\": {\"entries\": " + std::to_string(totals.records) +
          ", \"files\": " + std::to_string(totals.files) + ", \"links\": " + std::to_string(totals.links) +
          ", \"content_bytes\": " + std::to_string(totals.content_bytes) +
          ", \"stream_bytes\": " + std::to_string(totals.stream_bytes) +
          ", \"compressed_bytes\": " + std::to_string(totals.attached_bytes) + ", \"ratio\": " +
          ratio_text(totals) + "}\n}\n";
  fputs(text.c_str(), out);
}
