// libFuzzer target: the index of entry records, read by the launcher
// (index_matches, against a small tree made once, index_fixture.h) and by
// the packer (records_of_index, parse_index_records, behind verify); both
// are held against a reference reader of the layout in format.h written
// here.
//
// Input: one byte of mode, then the index. Mode bit 0: the index's checksum
// is made right before it is read; bit 1: its body size too; bit 2: the
// launcher is told to expect other attached data than the index names;
// bits 3-4: the check's threads (as the machine allows, 1, 2, 4). Without
// bit 2, the identity expected is the one the index names, so inputs reach
// the records.
//
// Checked, besides what the sanitizers report:
// - the packer's records, when it reads them, are the reference's, and it
//   refuses only what the reference refuses or what holds unknown flag bits
//   (which verify reports and the launcher ignores);
// - index_matches says yes exactly when the reference reads at least one
//   record, no file with checksum 0, and every record, its name stripped of
//   empty and "." components, is a fixture entry of the same kind with the
//   same size and checksum (an empty file whatever its checksum) or link
//   target, and a record marked executable names an executable file; for names that are not plain (leading, doubled or trailing
//   slashes, "." components) only the yes is checked, since the kernel's and
//   the one-level-at-a-time lookups take those differently; never with a
//   ".." component or an identity it was not told to expect;
// - program_path holds the target, "/" and the first name on a yes, and is
//   empty on a no;
// - no descriptor is left open, and the tree is as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "format/format.h"
#include "index/index.h"
#include "index_fixture.h"
#include "pack/index.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr int kWatchedDescriptors = 24;
constexpr size_t kIdentityAt = INDEX_MAGIC_SIZE;
constexpr size_t kEncodingAt = INDEX_MAGIC_SIZE + ATTACHED_DATA_IDENTITY_SIZE;
constexpr size_t kBodySizeAt = kEncodingAt + 1 + 8;
// Records the mutator decodes at most, to keep each input quick.
constexpr uint64_t kMutableRecords = 1 << 20;

std::string fixture_path;
int fixture_fd = -1;
std::string fixture_state;

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "index_fuzz: %s\n", message.c_str());
  abort();
}

void write_fixture_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || close(fd) != 0)
    fail("cannot write " + path);
}

// Names, kinds and contents of everything in the fixture.
std::string describe_fixture(const std::string& directory, const std::string& relative = "") {
  std::string out;
  DIR* listing = opendir((directory + relative).c_str());
  if (listing == nullptr) fail("cannot list " + directory + relative);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = relative + "/" + name;
    struct stat status;
    if (lstat((directory + path).c_str(), &status) != 0) fail("cannot stat " + path);
    out += path + " " + std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + "\n";
    if (S_ISDIR(status.st_mode)) out += describe_fixture(directory, path);
  }
  return out;
}

void make_fixture() {
  const char* parent = getenv("VORLAN_FUZZ_SANDBOX_PARENT");
  std::string pattern = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/index-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a directory like " + pattern);
  fixture_path = pattern;
  for (const FixtureEntry& entry : index_fixture()) {
    std::string path = fixture_path + "/" + entry.name;
    for (size_t slash = path.find('/', fixture_path.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir(path.substr(0, slash).c_str(), 0700);
    }
    if (entry.flags & ENTRY_SYMLINK) {
      if (symlink(entry.data.c_str(), path.c_str()) != 0) fail("cannot link " + path);
    } else {
      write_fixture_file(path, entry.data, (entry.flags & ENTRY_EXECUTABLE) ? 0700 : 0600);
    }
  }
  fixture_fd = open(fixture_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fixture_fd < 0) fail("cannot open " + fixture_path);
  fixture_state = describe_fixture(fixture_path);
}

void remove_fixture() {
  std::string command = "rm -rf '" + fixture_path + "'";
  if (!fixture_path.empty() && system(command.c_str()) != 0) fprintf(stderr, "index_fuzz: cannot remove %s\n", fixture_path.c_str());
}

uint64_t open_descriptors() {
  uint64_t open = 0;
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) open |= uint64_t{1} << fd;
  }
  return open;
}

uint64_t le_at(std::string_view bytes, size_t at, int count) {
  return load_little_endian(reinterpret_cast<const unsigned char*>(bytes.data() + at), count);
}

void put_le(std::string& bytes, size_t at, uint64_t value, int count) {
  store_little_endian(reinterpret_cast<unsigned char*>(bytes.data() + at), value, count);
}

// One record as format.h lays it out.
struct ReferenceRecord {
  std::string name;
  uint8_t flags = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  std::string target;
  bool is_link() const { return (flags & ENTRY_SYMLINK) != 0; }
};

// Records until the end record, which must come last: each a name of 1 to
// 1023 bytes ended by a NUL and a byte of flags, then a link target of the
// same form or a size (u64) and a checksum (u32).
std::optional<std::vector<ReferenceRecord>> reference_records(std::string_view bytes) {
  std::vector<ReferenceRecord> out;
  size_t at = 0;
  auto text = [&](std::string* into) {
    size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos || end == at || end - at > ENTRY_NAME_CAPACITY - 1) return false;
    *into = std::string(bytes.substr(at, end - at));
    at = end + 1;
    return true;
  };
  for (;;) {
    if (at >= bytes.size()) return std::nullopt;
    if (bytes[at] == '\0') return at + 1 == bytes.size() ? std::optional(out) : std::nullopt;
    ReferenceRecord record;
    if (!text(&record.name) || at >= bytes.size()) return std::nullopt;
    record.flags = static_cast<uint8_t>(bytes[at++]);
    if (record.is_link()) {
      if (!text(&record.target)) return std::nullopt;
    } else if (entry_flags_sized(record.flags)) {
      if (bytes.size() - at < ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES) return std::nullopt;
      record.size = le_at(bytes, at, ENTRY_SIZE_BYTES);
      record.checksum = static_cast<uint32_t>(le_at(bytes, at + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
      at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
      if (entry_flags_refer(record.flags) && !text(&record.target)) return std::nullopt;
    }
    out.push_back(std::move(record));
  }
}

// The name without empty and "." components; plain is cleared when it had
// any, or a leading or trailing slash, and dot_dot set for a ".." component.
std::string normalized(const std::string& name, bool* plain, bool* dot_dot) {
  std::string out;
  size_t at = 0;
  if (name.empty() || name.front() == '/' || name.back() == '/') *plain = false;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") {
      if (end < name.size() || !component.empty()) *plain = false;
      continue;
    }
    if (component == "..") *dot_dot = true;
    out += (out.empty() ? "" : "/") + component;
  }
  return out;
}

bool in_fixture(const ReferenceRecord& record, const std::string& name) {
  for (const FixtureEntry& entry : index_fixture()) {
    if (entry.name != name) continue;
    if (record.is_link() != ((entry.flags & ENTRY_SYMLINK) != 0)) return false;
    if (record.is_link()) return record.target == entry.data;
    // A file recorded executable is a difference when it lacks the bit.
    if ((record.flags & ENTRY_EXECUTABLE) && !(entry.flags & ENTRY_EXECUTABLE)) return false;
    return record.size == entry.data.size() &&
           (record.size == 0 ||
            record.checksum == stored_checksum_of(crc32_update(0, entry.data.data(), entry.data.size())));
  }
  return false;
}

// The index with its checksum (and body size) made right, as mode asks.
std::string prepared_index(const uint8_t* data, size_t size) {
  std::string index(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t mode = data[0];
  if ((mode & 2) && index.size() >= INDEX_HEADER_SIZE + INDEX_CHECKSUM_BYTES)
    put_le(index, kBodySizeAt, index.size() - INDEX_HEADER_SIZE - INDEX_CHECKSUM_BYTES, 8);
  if ((mode & 1) && index.size() >= INDEX_CHECKSUM_BYTES) {
    size_t end = index.size() - INDEX_CHECKSUM_BYTES;
    put_le(index, end, crc32_update(0, index.data(), end), INDEX_CHECKSUM_BYTES);
  }
  return index;
}

}  // namespace

// Nothing these readers run may end the process.
extern "C" [[noreturn]] void vorlan_fuzz_exit(int status) { fail("exit with status " + std::to_string(status)); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_fixture();
  atexit(remove_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string index = prepared_index(data, size);
  AttachedIdentity named{};
  if (index.size() >= kIdentityAt + named.size()) memcpy(named.data(), index.data() + kIdentityAt, named.size());
  AttachedIdentity expected = named;
  if (mode & 4) expected[0] ^= 0x5a;
  const int thread_choices[] = {0, 1, 2, 4};
  int threads = thread_choices[(mode >> 3) & 3];

  uint64_t descriptors_before = open_descriptors();
  static char program_path[PATH_BUFFER_SIZE];
  bool matched = index_matches(reinterpret_cast<const unsigned char*>(index.data()), index.size(), expected.data(),
                               fixture_path.c_str(), fixture_fd, threads, program_path);
  uint64_t leaked = open_descriptors() & ~descriptors_before;
  if (leaked != 0) fail("descriptors left open: mask " + std::to_string(leaked));

  std::string why;
  std::optional<std::string> records = records_of_index(index, expected, &why);
  std::optional<std::vector<ReferenceRecord>> reference;
  if (records) {
    reference = reference_records(*records);
    std::optional<std::vector<Record>> parsed = parse_index_records(*records, &why);
    if (parsed) {
      if (!reference || reference->size() != parsed->size()) fail("the packer reads records the reference refuses");
      for (size_t i = 0; i < parsed->size(); ++i) {
        const Record& got = (*parsed)[i];
        const ReferenceRecord& want = (*reference)[i];
        if (got.name != want.name || got.flags != want.flags || got.size != want.size ||
            got.checksum != want.checksum || got.link_target != want.target || got.number != i + 1) {
          fail("the packer reads record " + std::to_string(i + 1) + " otherwise than the reference");
        }
      }
    } else if (reference) {
      bool unknown_flags = false;
      for (const ReferenceRecord& record : *reference) unknown_flags |= !entry_flags_valid(record.flags);
      if (!unknown_flags) fail("the packer refuses records the reference reads: " + why);
    }
  }

  bool expect = reference && !reference->empty();
  bool plain = true;
  bool dot_dot = false;
  if (expect) {
    for (const ReferenceRecord& record : *reference) {
      std::string name = normalized(record.name, &plain, &dot_dot);
      if ((entry_flags_sized(record.flags) && !is_valid_stored_checksum(record.checksum)) ||
          !entry_flags_valid(record.flags) || !in_fixture(record, name)) {
        expect = false;
      }
    }
  }
  if (dot_dot || (mode & 4)) {
    if (matched) fail("matched an index it must refuse");
  } else if (plain ? matched != expect : matched && !expect) {
    fail(std::string("index_matches says ") + (matched ? "yes" : "no") + " where the reference says otherwise");
  }
  std::string program = matched ? fixture_path + "/" + (*reference)[0].name : "";
  if (program_path != program) fail("program_path is '" + std::string(program_path) + "', not '" + program + "'");
  if (matched && describe_fixture(fixture_path) != fixture_state) fail("the fixture changed");
  return 0;
}

// Decodes the records of either encoding, whatever the checksum says,
// mutates them and writes the index again, raw or compressed, with its
// sizes and checksum right; a quarter of the time the bytes themselves.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (size < 1 + INDEX_HEADER_SIZE + INDEX_CHECKSUM_BYTES || random() % 4 == 0)
    return LLVMFuzzerMutate(data, size, max_size);
  std::string_view index(reinterpret_cast<const char*>(data + 1), size - 1);
  uint64_t records_size = le_at(index, kEncodingAt + 1, 8);
  std::string_view body = index.substr(INDEX_HEADER_SIZE, index.size() - INDEX_HEADER_SIZE - INDEX_CHECKSUM_BYTES);
  std::string records;
  if (index[kEncodingAt] == INDEX_RAW) {
    records = std::string(body);
  } else if (records_size <= kMutableRecords) {
    records.resize(records_size);
    size_t got = ZSTD_decompress(records.data(), records.size(), body.data(), body.size());
    if (ZSTD_isError(got)) return LLVMFuzzerMutate(data, size, max_size);
    records.resize(got);
  } else {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (records.empty()) records.push_back('\0');
  size_t used = records.size();
  records.resize(used + (max_size > size ? max_size - size : 0));
  records.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(records.data()), used, records.size()));
  std::string rebuilt(index.substr(0, INDEX_HEADER_SIZE));
  std::string new_body = records;
  unsigned char encoding = INDEX_RAW;
  if (random() % 3 == 0) {
    std::string compressed(ZSTD_compressBound(records.size()), '\0');
    size_t length = ZSTD_compress(compressed.data(), compressed.size(), records.data(), records.size(),
                                  1 + static_cast<int>(random() % 3));
    if (!ZSTD_isError(length)) {
      compressed.resize(length);
      new_body = compressed;
      encoding = INDEX_ZSTD;
    }
  }
  rebuilt[kEncodingAt] = static_cast<char>(encoding);
  put_le(rebuilt, kEncodingAt + 1, records.size(), 8);
  put_le(rebuilt, kBodySizeAt, new_body.size(), 8);
  rebuilt += new_body;
  rebuilt.append(INDEX_CHECKSUM_BYTES, '\0');
  put_le(rebuilt, rebuilt.size() - INDEX_CHECKSUM_BYTES, crc32_update(0, rebuilt.data(), rebuilt.size() - INDEX_CHECKSUM_BYTES),
         INDEX_CHECKSUM_BYTES);
  if (1 + rebuilt.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  if (random() % 8 == 0) data[0] = static_cast<uint8_t>(random());
  memcpy(data + 1, rebuilt.data(), rebuilt.size());
  return 1 + rebuilt.size();
}
