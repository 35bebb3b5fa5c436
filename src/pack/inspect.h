// Reading a packed launcher back: the packer's own reader behind list,
// verify and extract (listing.h and extract.h build on it). The launcher's
// reader ends the process at the first problem with one fixed message; this
// one says exactly what is wrong and where, and returns to its caller.
#ifndef VORLAN_SRC_PACK_INSPECT_H_
#define VORLAN_SRC_PACK_INSPECT_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/attached.h"
#include "image/elf.h"
#include "pack/fd.h"

struct Record {
  uint64_t number = 0;  // 1-based position in the entry stream
  std::string name;
  uint8_t flags = 0;
  uint64_t size = 0;      // files only
  uint32_t checksum = 0;  // files only, as stored
  std::string link_target;
  bool is_link() const;
};

class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  // A record's header is read; a file's content follows in pieces.
  virtual void begin(const Record& record) = 0;
  virtual void content(std::string_view bytes) { (void)bytes; }
  // The record is complete, and its content matched the stored checksum
  // when checksums are checked.
  virtual void end(const Record& record) { (void)record; }
};

// Hears every byte of attached data a reader reads, each once and in order,
// so that whatever it works out comes from the bytes the records came from.
class InputWatcher {
 public:
  virtual ~InputWatcher() = default;
  virtual void input(std::string_view bytes) = 0;
};

struct StreamTotals {
  uint64_t records = 0;
  uint64_t files = 0;
  uint64_t links = 0;
  uint64_t content_bytes = 0;   // sum of the files' sizes
  uint64_t stream_bytes = 0;    // the entry stream, end record included
  uint64_t attached_bytes = 0;  // magic, frame and trailer
};

// An open launcher executable and what its headers say.
class LauncherFile {
 public:
  // Throws NotALauncher, DamagedLauncher or PackError.
  explicit LauncherFile(const std::filesystem::path& path);
  LauncherFile(const LauncherFile&) = delete;
  LauncherFile& operator=(const LauncherFile&) = delete;

  const LauncherImage& image() const { return image_; }
  const std::filesystem::path& path() const { return path_; }

  // Decodes the whole attached data front to back, handing every record to
  // visitor, and checks the frame, the end record and the trailer. With
  // check_checksums, every file's content must match its stored checksum.
  // Every byte is read once, and each decision rests on that read alone;
  // watcher, when given, hears the bytes as they are read. Throws
  // DamagedLauncher naming the record and the problem.
  StreamTotals read(RecordVisitor& visitor, bool check_checksums, InputWatcher* watcher = nullptr) const;

  // The index of entry records (image().index_size bytes). Throws
  // DamagedLauncher when the file no longer holds them.
  std::string index_bytes() const;

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  LauncherImage image_;
};

// Reads the size bytes of attached data stored alone in the open file fd
// (named path in messages), as link is given them, front to back once:
// every byte goes to watcher, and, when visitor is given, every record to
// it as LauncherFile::read hands them, checksums checked. Returns why the
// records do not decode, when they do not; watcher hears every byte all the
// same. Throws PackError when the file cannot be read whole.
std::optional<std::string> read_attached_input(int fd, const std::filesystem::path& path, uint64_t size,
                                               RecordVisitor* visitor, InputWatcher& watcher);

// Decodes everything, checks every record against its checksum and the
// index of entry records, when the launcher carries one, against the
// records, and its list of frames, when it carries one, against the frames.
// Throws DamagedLauncher naming the first problem.
StreamTotals verify_launcher(const LauncherFile& launcher);

// The checksum as eight hexadecimal digits, the way messages show it.
std::string hex32(uint32_t value);

// Printable form of bytes from a file that may have been tampered with:
// control characters and backslashes become \xNN escapes.
std::string printable(std::string_view text);

#endif  // VORLAN_SRC_PACK_INSPECT_H_
