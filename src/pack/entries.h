// The packer's view of an application directory: which files and links it
// carries, in which order, and how their records are laid out in the entry
// stream that the launcher unpacks.
#ifndef VORLAN_SRC_PACK_ENTRIES_H_
#define VORLAN_SRC_PACK_ENTRIES_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "pack/errors.h"
#include "pack/exclude.h"

// One record to be written. For a regular file, size and checksum are those
// seen when the tree was collected; writing the stream reads source again and
// refuses to go on if the file no longer matches them.
// A modification time as the index keeps it.
struct ModificationTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const ModificationTime&) const = default;
};

struct PackEntry {
  std::string name;  // relative to the application directory, '/'-separated
  std::filesystem::path source;
  uint8_t flags = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  // A link's target; a hard link's or copy's source: the name of the
  // earlier entry whose file it takes.
  std::string link_target;
  // A file's, as collected; a link or directory has none.
  ModificationTime modified;
  // A file's identity as collected, and whether it has other names.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool linked = false;
};

// The record carries content bytes: a file that is no hard link or copy.
inline bool carries_content(const PackEntry& entry) { return entry_flags_carry_content(entry.flags); }

// Walks app_dir without following symbolic links and returns the record for
// main_relative first, then every other regular file, symbolic link and
// empty directory in byte-wise order of their names. A file that is another
// name of an earlier entry's file becomes a hard link to it, and one with
// the content of an earlier file a copy of it (empty files aside);
// warnings (when not null) hears what is left out. What excludes matches is
// left out unseen, a directory with all below it (one it empties is left
// out too); *excluded (when not null) receives how many
// files and links that left out. A main program that excludes would leave
// out is refused.
std::vector<PackEntry> collect_entries(const std::filesystem::path& app_dir,
                                       const std::string& main_relative,
                                       std::vector<std::string>* warnings,
                                       const ExcludeRules& excludes = {}, uint64_t* excluded = nullptr);

// SOURCE_DATE_EPOCH of environment_value (nullptr: unset) as reproducible
// builds define it: a whole number of seconds since 1970. Throws PackError
// for any other text.
std::optional<int64_t> source_date_epoch(const char* environment_value);

// Every time later than epoch set to epoch, as reproducible-build tools
// clamp them: a tree rebuilt from the same sources packs the same bytes,
// whenever its files were written.
void clamp_modification_times(std::vector<PackEntry>& entries, int64_t epoch);

// Exact length of the entry stream for entries, end record included.
uint64_t entry_stream_size(const std::vector<PackEntry>& entries);

// Produces the entry stream for entries in pieces of bounded size, reading
// file contents as it goes. Throws PackError if a file cannot be read or has
// changed since it was collected.
void write_entry_stream(const std::vector<PackEntry>& entries,
                        const std::function<void(std::string_view)>& sink);

// The record of entry without file content: everything up to and including
// the checksum, or the whole record for a link.
std::string record_header(const PackEntry& entry);

// crc32 of content as stored in a record: 0 is reserved, so it becomes 1.
uint32_t stored_checksum(std::string_view content);

// Builds entry streams from memory, for tests and crafted inputs. Nothing is
// validated, so malformed streams can be made on purpose.
class EntryStreamWriter {
 public:
  void add_file(std::string_view name, uint8_t flags, std::string_view content);
  void add_link(std::string_view name, std::string_view target);
  void add_directory(std::string_view name);
  // A hard link (ENTRY_HARDLINK) or copy (ENTRY_COPY) of source, whose
  // content is content; flags holds the kind and the execute bit.
  void add_reference(std::string_view name, uint8_t flags, std::string_view source, std::string_view content);
  void add_raw(std::string_view bytes);
  void finish();  // appends the end record
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

#endif  // VORLAN_SRC_PACK_ENTRIES_H_
