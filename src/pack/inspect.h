// Reading a packed launcher back: the packer's own reader behind list,
// verify and extract (listing.h and extract.h build on it). The launcher's
// reader ends the process at the first problem with one fixed message; this
// one says exactly what is wrong and where, and returns to its caller.
#ifndef VORLAN_SRC_PACK_INSPECT_H_
#define VORLAN_SRC_PACK_INSPECT_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/attached.h"
#include "pack/elf.h"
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
  // Throws DamagedLauncher naming the record and the problem.
  StreamTotals read(RecordVisitor& visitor, bool check_checksums) const;

  // The index of entry records (image().index_size bytes). Throws
  // DamagedLauncher when the file no longer holds them.
  std::string index_bytes() const;

  // The frames of the attached data, found from their headers
  // (attached_frames). Throws DamagedLauncher when they cannot be walked.
  std::vector<AttachedFrame> frames() const;

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  LauncherImage image_;
};

// Decodes attached data stored alone in the file at path, as link is given
// them, handing every record to visitor like LauncherFile::read. Throws
// DamagedLauncher, or PackError when the file cannot be read.
StreamTotals read_attached_file(const std::filesystem::path& path, RecordVisitor& visitor, bool check_checksums);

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
