#include "pack/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "format/format.h"
#include "pack/fd.h"

namespace fs = std::filesystem;

namespace {

// Files may be far larger than memory, so contents only ever pass through a
// buffer of this size.
constexpr size_t kChunkSize = size_t{1} << 20;

void append_little_endian(std::string& out, uint64_t value, int count) {
  unsigned char bytes[8];
  store_little_endian(bytes, value, count);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

// A regular file opened for reading. Opening never blocks and never follows
// a link, so a file swapped for a FIFO or a link between collecting and
// writing is refused instead of hanging or escaping the tree.
class InputFile {
 public:
  explicit InputFile(const fs::path& path)
      : path_(path), fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd_.is_open()) throw_errno_error("cannot read", path, errno);
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) throw_errno_error("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw_pack_error("cannot read", path, "it is no longer a regular file");
  }

  // Reads up to size bytes; 0 only at end of file.
  size_t read_some(char* buffer, size_t size) { return ::read_some(fd_.get(), buffer, size, path_); }

 private:
  fs::path path_;
  FileDescriptor fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

const char* special_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of unknown type";
}

void check_name(const std::string& name, const fs::path& path) {
  if (name.empty()) throw_pack_error("cannot carry", path, "its name is empty");
  if (name.size() >= ENTRY_NAME_CAPACITY) {
    throw_pack_error("name too long", path,
                     std::to_string(name.size()) + " bytes, at most " +
                         std::to_string(ENTRY_NAME_CAPACITY - 1) +
                         " are allowed");
  }
  // The launcher keeps its reuse record under this name.
  if (name == REUSE_RECORD_NAME) {
    throw_pack_error("cannot carry", path, "the name is reserved for the launcher's reuse record");
  }
  // A running launcher holds this file locked; it names the application.
  if (name == BUILD_MARK_NAME) {
    throw_pack_error("cannot carry", path, "the name is reserved for the launcher's build mark");
  }
  // The one start that unpacks holds this file locked while it writes.
  if (name == UNPACK_LOCK_NAME) {
    throw_pack_error("cannot carry", path, "the name is reserved for the launcher's unpacking lock");
  }
  // A start that is writing the tree holds this file; its presence later
  // says the tree is to be swept of temporaries.
  if (name == WRITING_MARK_NAME) {
    throw_pack_error("cannot carry", path, "the name is reserved for the launcher's writing mark");
  }
  // A start would take a file of this form for a temporary a killed start
  // left, and remove it.
  size_t slash = name.rfind('/');
  if (is_temporary_name(name.c_str() + (slash == std::string::npos ? 0 : slash + 1))) {
    throw_pack_error("cannot carry", path, "the name has the form of the launcher's temporary files");
  }
}

class TreeWalker {
 public:
  TreeWalker(const fs::path& root, const ExcludeRules& excludes)
      : root_(root), excludes_(excludes), buffer_(kChunkSize) {}

  std::vector<PackEntry> take() { return std::move(entries_); }
  uint64_t excluded() const { return excluded_; }

  void walk(const std::string& relative) {
    fs::path dir_path = relative.empty() ? root_ : root_ / relative;
    std::vector<std::string> names = list_directory(dir_path);
    // Applications expect an empty logs/ or run/ to be there. One that
    // --exclude emptied is left out like what it held, as git would.
    if (names.empty() && !relative.empty()) {
      check_name(relative, dir_path);
      PackEntry entry;
      entry.name = relative;
      entry.source = dir_path;
      entry.flags = ENTRY_DIRECTORY;
      entries_.push_back(std::move(entry));
      return;
    }
    for (const std::string& name : names) {
      std::string child = relative.empty() ? name : relative + "/" + name;
      add(child, root_ / child);
    }
  }

 private:
  static std::vector<std::string> list_directory(const fs::path& path) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) throw_errno_error("cannot read directory", path, errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* item = readdir(dir.get());
      if (!item) {
        if (errno != 0) throw_errno_error("cannot read directory", path, errno);
        break;
      }
      if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
        continue;
      names.emplace_back(item->d_name);
    }
    return names;
  }

  void add(const std::string& name, const fs::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw_errno_error("cannot read", path, errno);
    if (excludes_.match(name, S_ISDIR(st.st_mode)) != nullptr) {
      excluded_ += S_ISDIR(st.st_mode) ? files_below(path) : 1;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(name);
      return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      throw_pack_error("cannot carry special file", path,
                       std::string(special_file_kind(st.st_mode)) +
                           " is neither a regular file nor a symbolic link");
    }
    check_name(name, path);
    PackEntry entry;
    entry.name = name;
    entry.source = path;
    if (S_ISLNK(st.st_mode)) {
      entry.flags = ENTRY_SYMLINK;
      entry.link_target = read_link(path);
    } else {
      if (st.st_mode & S_IXUSR) entry.flags = ENTRY_EXECUTABLE;
      entry.modified = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
      entry.device = st.st_dev;
      entry.inode = st.st_ino;
      entry.linked = st.st_nlink > 1;
      measure(entry);
    }
    entries_.push_back(std::move(entry));
  }

  // What a directory left out held, for the count: everything but
  // directories, whatever could be seen.
  static uint64_t files_below(const fs::path& path) {
    uint64_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (!it->is_directory(error) || it->is_symlink(error)) ++count;
    }
    return count;
  }

  static std::string read_link(const fs::path& path) {
    // The kernel keeps link targets below PATH_MAX; anything that fills the
    // buffer is too long to carry in any case.
    char target[PATH_MAX + 1];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) throw_errno_error("cannot read symbolic link", path, errno);
    if (length == 0) throw_pack_error("cannot carry", path, "its link target is empty");
    if (static_cast<size_t>(length) >= ENTRY_NAME_CAPACITY) {
      throw_pack_error("symbolic link target too long", path,
                       (static_cast<size_t>(length) >= sizeof target
                            ? std::string("more than ") + std::to_string(PATH_MAX)
                            : std::to_string(length)) +
                           " bytes, at most " +
                           std::to_string(ENTRY_NAME_CAPACITY - 1) +
                           " are allowed");
    }
    return std::string(target, static_cast<size_t>(length));
  }

  // Size and checksum come from reading the content, not from stat, so they
  // describe exactly the bytes that were seen.
  void measure(PackEntry& entry) {
    InputFile file(entry.source);
    uint64_t size = 0;
    uint32_t crc = 0;
    while (size_t got = file.read_some(buffer_.data(), buffer_.size())) {
      crc = crc32_update(crc, buffer_.data(), got);
      size += got;
    }
    entry.size = size;
    entry.checksum = stored_checksum_of(crc);
  }

  fs::path root_;
  const ExcludeRules& excludes_;
  uint64_t excluded_ = 0;
  std::vector<char> buffer_;
  std::vector<PackEntry> entries_;
};

// Whether two files hold the same bytes, read side by side.
bool same_content(const fs::path& a, const fs::path& b, uint64_t size) {
  InputFile first(a);
  InputFile second(b);
  std::vector<char> left(kChunkSize), right(kChunkSize);
  for (uint64_t done = 0; done < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, kChunkSize));
    size_t got = 0;
    while (got < want) {
      size_t n = first.read_some(left.data() + got, want - got);
      if (n == 0) return false;
      got += n;
    }
    for (size_t matched = 0; matched < want;) {
      size_t n = second.read_some(right.data() + matched, want - matched);
      if (n == 0) return false;
      matched += n;
    }
    if (memcmp(left.data(), right.data(), want) != 0) return false;
    done += want;
  }
  return true;
}

// Each file stored once: a later name of a file an earlier entry has
// becomes a hard link to that entry, and a later file with an earlier
// file's bytes a copy of it (with its own execute bit: a copy is a file of
// its own). Decided in stream order, so the source always comes first;
// empty files stay files, which cost nothing.
void store_each_file_once(std::vector<PackEntry>& entries) {
  std::map<std::pair<uint64_t, uint64_t>, size_t> first_of_inode;
  std::map<std::pair<uint64_t, uint32_t>, std::vector<size_t>> holders;
  for (size_t i = 0; i < entries.size(); ++i) {
    PackEntry& entry = entries[i];
    if (entry.flags & (ENTRY_SYMLINK | ENTRY_DIRECTORY)) continue;
    if (entry.linked) {
      auto [at, fresh] = first_of_inode.try_emplace({entry.device, entry.inode}, i);
      if (!fresh) {
        const PackEntry& source = entries[at->second];
        entry.flags = static_cast<uint8_t>(ENTRY_HARDLINK | (source.flags & ENTRY_EXECUTABLE));
        entry.link_target = source.name;
        entry.size = source.size;
        entry.checksum = source.checksum;
        entry.modified = source.modified;
        continue;
      }
    }
    if (entry.size == 0) continue;
    std::vector<size_t>& same_key = holders[{entry.size, entry.checksum}];
    for (size_t candidate : same_key) {
      if (same_content(entries[candidate].source, entry.source, entry.size)) {
        entry.flags = static_cast<uint8_t>(ENTRY_COPY | (entry.flags & ENTRY_EXECUTABLE));
        entry.link_target = entries[candidate].name;
        break;
      }
    }
    if (!entry_flags_refer(entry.flags)) same_key.push_back(i);
  }
}

// Whether the file starts the way an executable the kernel runs does: the
// ELF magic or a script's "#!". Formats registered with binfmt_misc on
// the packing machine are not assumed on the user's.
bool runnable_content(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno_error("main program", path, errno);
  char start[4] = {};
  ssize_t got = pread(fd, start, sizeof start, 0);
  int error_number = errno;
  close(fd);
  if (got < 0) throw_errno_error("main program", path, error_number);
  return (got == 4 && memcmp(start, "\x7f" "ELF", 4) == 0) || (got >= 2 && memcmp(start, "#!", 2) == 0);
}

// Checks --main before walking, so a mistyped name is reported as such and
// not as some unrelated problem deeper in the tree. Returns the record name.
std::string main_entry_name(const fs::path& app_dir, const std::string& main_relative) {
  if (main_relative.empty())
    throw_pack_error("main program", main_relative, "no name given");
  fs::path given(main_relative);
  if (given.is_absolute()) {
    throw_pack_error("main program", given,
                     "must be given relative to the application directory " +
                         quote_path(app_dir));
  }
  fs::path normal = given.lexically_normal();
  if (normal == "." || *normal.begin() == "..") {
    throw_pack_error("main program", given,
                     "lies outside the application directory " + quote_path(app_dir));
  }
  fs::path full = app_dir / normal;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) throw_errno_error("main program", full, errno);
  if (S_ISDIR(st.st_mode))
    throw_pack_error("main program", full, "is a directory, not a regular file");
  if (S_ISLNK(st.st_mode))
    throw_pack_error("main program", full, "is a symbolic link, not a regular file");
  if (!S_ISREG(st.st_mode))
    throw_pack_error("main program", full, "is not a regular file");
  // What the launcher would only find out on the user's machine, as
  // "Permission denied" or "Exec format error" from its exec.
  if (!(st.st_mode & S_IXUSR)) {
    throw_pack_error("main program", full,
                     "is not executable (its owner has no execute permission): run 'chmod u+x' on it, "
                     "or name the program to run with --main");
  }
  if (!runnable_content(full)) {
    throw_pack_error("main program", full,
                     "is neither an ELF executable nor a script starting with '#!': name the program to run "
                     "with --main, or give the script its '#!' line");
  }
  return normal.generic_string();
}

}  // namespace

uint32_t stored_checksum(std::string_view content) {
  return stored_checksum_of(crc32_update(0, content.data(), content.size()));
}

std::vector<PackEntry> collect_entries(const fs::path& app_dir,
                                       const std::string& main_relative,
                                       std::vector<std::string>* warnings, const ExcludeRules& excludes,
                                       uint64_t* excluded) {
  struct stat st;
  if (stat(app_dir.c_str(), &st) != 0)
    throw_errno_error("application directory", app_dir, errno);
  if (!S_ISDIR(st.st_mode))
    throw_pack_error("application directory", app_dir, "is not a directory");

  std::string main_name = main_entry_name(app_dir, main_relative);
  // The program the launcher runs cannot be left out, nor can a directory
  // on its way.
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = main_name.find('/', slash + 1);
    std::string prefix = main_name.substr(0, slash);
    if (const std::string* pattern = excludes.match(prefix, slash != std::string::npos)) {
      throw PackError("--exclude '" + *pattern + "' would leave out the main program '" + main_name +
                      "'; the program to run is always packed");
    }
  }

    // Nothing of the tree is left out with a warning today: empty
  // directories are carried too.
  (void)warnings;
  TreeWalker walker(app_dir, excludes);
  walker.walk("");
  if (excluded != nullptr) *excluded = walker.excluded();
  std::vector<PackEntry> entries = walker.take();
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values like memcmp: the order the launcher expects.
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });

  auto main_entry = std::find_if(entries.begin(), entries.end(),
                                 [&](const PackEntry& e) { return e.name == main_name; });
  if (main_entry == entries.end() || (main_entry->flags & ENTRY_SYMLINK)) {
    // It passed lstat, so some directory on the way is a link and the walk
    // never went there.
    throw_pack_error("main program", app_dir / main_name,
                     "is reached through a symbolic link; it must lie inside the "
                     "application directory");
  }
  std::rotate(entries.begin(), main_entry, main_entry + 1);
  store_each_file_once(entries);
  return entries;
}

std::optional<int64_t> source_date_epoch(const char* environment_value) {
  if (environment_value == nullptr) return std::nullopt;
  std::string_view text(environment_value);
  int64_t seconds = 0;
  bool whole = !text.empty() && text.size() <= 18 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) {
    throw PackError("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not '" + std::string(text) +
                    "'");
  }
  for (char c : text) seconds = seconds * 10 + (c - '0');
  return seconds;
}

void clamp_modification_times(std::vector<PackEntry>& entries, int64_t epoch) {
  for (PackEntry& entry : entries) {
    if (entry.flags & (ENTRY_SYMLINK | ENTRY_DIRECTORY)) continue;
    ModificationTime& time = entry.modified;
    if (time.seconds > epoch || (time.seconds == epoch && time.nanoseconds > 0)) time = {epoch, 0};
  }
}

uint64_t entry_stream_size(const std::vector<PackEntry>& entries) {
  uint64_t total = 1;  // end record
  for (const PackEntry& entry : entries) {
    total += record_header(entry).size();
    if (carries_content(entry)) total += entry.size;
  }
  return total;
}

std::string record_header(const PackEntry& entry) {
  std::string out;
  out.reserve(entry.name.size() + entry.link_target.size() + 16);
  out += entry.name;
  out.push_back('\0');
  out.push_back(static_cast<char>(entry.flags));
  if (entry.flags & ENTRY_DIRECTORY) return out;
  if (entry.flags & ENTRY_SYMLINK) {
    out += entry.link_target;
    out.push_back('\0');
    return out;
  }
  append_little_endian(out, entry.size, ENTRY_SIZE_BYTES);
  append_little_endian(out, entry.checksum, ENTRY_CHECKSUM_BYTES);
  if (entry_flags_refer(entry.flags)) {
    out += entry.link_target;
    out.push_back('\0');
  }
  return out;
}

void write_entry_stream(const std::vector<PackEntry>& entries,
                        const std::function<void(std::string_view)>& sink) {
  std::vector<char> buffer(kChunkSize);
  for (const PackEntry& entry : entries) {
    sink(record_header(entry));
    if (!carries_content(entry)) continue;

    // The size is already in the stream, so the content must match it to
    // the byte; anything else would shift every record after it.
    InputFile file(entry.source);
    uint64_t remaining = entry.size;
    uint32_t crc = 0;
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
      size_t got = file.read_some(buffer.data(), want);
      if (got == 0) {
        throw_pack_error("file changed while packing", entry.source,
                         "it is now shorter than the " + std::to_string(entry.size) +
                             " bytes it had");
      }
      crc = crc32_update(crc, buffer.data(), got);
      sink(std::string_view(buffer.data(), got));
      remaining -= got;
    }
    if (file.read_some(buffer.data(), 1) != 0) {
      throw_pack_error("file changed while packing", entry.source,
                       "it is now longer than the " + std::to_string(entry.size) +
                           " bytes it had");
    }
    if (stored_checksum_of(crc) != entry.checksum) {
      throw_pack_error("file changed while packing", entry.source,
                       "its content is no longer what was checksummed");
    }
  }
  sink(std::string_view("\0", 1));
}

void EntryStreamWriter::add_file(std::string_view name, uint8_t flags,
                                 std::string_view content) {
  PackEntry entry;
  entry.name = name;
  entry.flags = flags;
  entry.size = content.size();
  entry.checksum = stored_checksum(content);
  bytes_ += record_header(entry);
  bytes_ += content;
}

void EntryStreamWriter::add_link(std::string_view name, std::string_view target) {
  PackEntry entry;
  entry.name = name;
  entry.flags = ENTRY_SYMLINK;
  entry.link_target = target;
  bytes_ += record_header(entry);
}

void EntryStreamWriter::add_directory(std::string_view name) {
  PackEntry entry;
  entry.name = name;
  entry.flags = ENTRY_DIRECTORY;
  bytes_ += record_header(entry);
}

void EntryStreamWriter::add_reference(std::string_view name, uint8_t flags, std::string_view source,
                                      std::string_view content) {
  PackEntry entry;
  entry.name = name;
  entry.flags = flags;
  entry.size = content.size();
  entry.checksum = stored_checksum(content);
  entry.link_target = source;
  bytes_ += record_header(entry);
}

void EntryStreamWriter::add_raw(std::string_view bytes) { bytes_ += bytes; }

void EntryStreamWriter::finish() { bytes_.push_back('\0'); }
