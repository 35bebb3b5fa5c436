/*
 * Reads a launcher executable through an open descriptor and decodes what its build step left in
 * named ELF sections into a LauncherImage. FileReader records the file size once and bounds every
 * read against it, so each offset or size taken from a header is checked before any byte is read.
 * read_launcher_image reads the ELF header, then the whole section header table, then finds
 * sections by name. It decodes the info section first, because read_targets compares its list
 * against target_text, and read_command fills in the start-up settings. elf_machine and
 * machine_name are lighter helpers that only peek at e_machine or turn it into a name.
 */
#include "image/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "format/format.h"

namespace fs = std::filesystem;

namespace {

// Section names are matched exactly against the texts in the section name table, up to their NUL.
constexpr const char* kAttachedSection = ATTACHED_SECTION_NAME;
constexpr const char* kInfoSection = INFO_SECTION_NAME;
// The info section holds a length and two short texts; anything far larger
// is not ours, and reading it whole would be pointless.
constexpr uint64_t kMaxInfoSize = uint64_t{1} << 20;

// Bounded positional reads of one descriptor. It never opens or closes fd, so the caller keeps
// ownership of it.
class FileReader {
 public:
  // The size is taken once, and every later read is bounded by it: a file that grows afterwards is
  // read only up to this size, and one that shrinks turns up as a zero-byte pread. Anything but a
  // regular file, such as a directory or a pipe, is refused as not a launcher.
  FileReader(int fd, const fs::path& path) : fd_(fd), path_(path) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno_error("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw NotALauncher(quote_path(path) + " is not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
  }

  uint64_t size() const { return size_; }

  // Exactly size bytes at offset; a range past the end of the file means
  // the headers point nowhere.
  std::string read(uint64_t offset, uint64_t size, const char* what) const {
    // This is written so it cannot wrap: it compares size with size_ - offset instead of adding
    // offset + size. For example, with size_ 100, offset 90 and size 20, 20 > 10, so the read is
    // refused.
    if (offset > size_ || size > size_ - offset) {
      throw DamagedLauncher(quote_path(path_) + ": the " + what + " lies beyond the end of the file (" +
                            std::to_string(size_) + " bytes)");
    }
    std::string out(size, '\0');
    uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop resumes from done until all size bytes
    // are in. EINTR is retried, and a zero return before the end means the file is now shorter
    // than fstat said.
    while (done < size) {
      ssize_t got = pread(fd_, out.data() + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno_error("cannot read", path_, errno);
      }
      if (got == 0) throw DamagedLauncher(quote_path(path_) + ": the file shrank while being read");
      done += static_cast<uint64_t>(got);
    }
    return out;
  }

 private:
  int fd_;
  fs::path path_;
  uint64_t size_ = 0;
};

// Copies sizeof(T) bytes at at into a T by memcpy, so unaligned data are fine. Nothing here checks
// that bytes holds at + sizeof(T) bytes; the caller must.
template <typename T>
T load(const std::string& bytes, size_t at = 0) {
  T value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Text up to the first NUL at or after at; advances at past the NUL.
std::optional<std::string> take_text(const std::string& bytes, size_t& at) {
  // With no NUL from at onward, it returns nullopt and leaves at unchanged. An empty text (a NUL
  // right at at) is a valid result. For example, with bytes "ab\0\0" and at 0, it returns "ab"
  // with at 3; the next call returns "" with at 4.
  size_t end = bytes.find('\0', at);
  if (end == std::string::npos) return std::nullopt;
  std::string text = bytes.substr(at, end - at);
  at = end + 1;
  return text;
}

// The keep count, the name and the list of specs. A launcher from before
// the section has the info section's spec alone, no name and keeps all.
void read_targets(const FileReader& file, const Elf64_Shdr& section, const fs::path& path, LauncherImage* image) {
  // The layout is a KEEP_BUILDS_BYTES little-endian count, a NUL-terminated name, then
  // NUL-terminated specs closed by an empty one. It overwrites keep_builds, name and target_specs,
  // and must run after target_text has been set from the info section.
  const std::string damaged = quote_path(path) + ": the " + TARGETS_SECTION_NAME + " section ";
  // A SHT_NOBITS section has no bytes in the file, so its sh_offset cannot be read. The size cap
  // keeps a damaged header from making it allocate a huge string.
  if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxInfoSize) throw DamagedLauncher(damaged + "is unreadable");
  std::string bytes = file.read(section.sh_offset, section.sh_size, "targets section");
  if (bytes.size() < KEEP_BUILDS_BYTES) throw DamagedLauncher(damaged + "is too short to hold a count");
  image->keep_builds = static_cast<uint32_t>(
      load_little_endian(reinterpret_cast<const unsigned char*>(bytes.data()), KEEP_BUILDS_BYTES));
  size_t at = KEEP_BUILDS_BYTES;
  std::optional<std::string> name = take_text(bytes, at);
  if (!name) throw DamagedLauncher(damaged + "lacks the NUL-terminated application name");
  image->name = std::move(*name);
  std::vector<std::string> specs;
  for (;;) {
    std::optional<std::string> spec = take_text(bytes, at);
    if (!spec) throw DamagedLauncher(damaged + "lacks the end of its list of target specs");
    if (spec->empty()) break;
    specs.push_back(std::move(*spec));
  }
  // The list must open with the very spec the info section holds. An empty list, a bare terminator
  // right after the name, is refused as well.
  if (specs.empty() || specs.front() != image->target_text)
    throw DamagedLauncher(damaged + "does not start with the target spec of " + kInfoSection);
  image->target_specs = std::move(specs);
}

// argv[0]'s mode, the fixed arguments and the variables.
void read_command(const FileReader& file, const Elf64_Shdr& section, const fs::path& path, LauncherImage* image) {
  // The layout is a COMMAND_SIZE_BYTES little-endian length, then that many bytes, which
  // read_command_layout checks and describes in layout.
  const std::string damaged = quote_path(path) + ": the " + COMMAND_SECTION_NAME + " section ";
  if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxInfoSize) throw DamagedLauncher(damaged + "is unreadable");
  std::string bytes = file.read(section.sh_offset, section.sh_size, "command section");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < COMMAND_SIZE_BYTES) throw DamagedLauncher(damaged + "is too short to hold a length");
  uint64_t size = load_little_endian(data, COMMAND_SIZE_BYTES);
  CommandLayout layout;
  // size is bounded by the bytes left after the length field before read_command_layout sees it,
  // so the range it is given lies inside bytes.
  if (size > bytes.size() - COMMAND_SIZE_BYTES || !read_command_layout(data + COMMAND_SIZE_BYTES, size, &layout))
    throw DamagedLauncher(damaged + "does not hold together");
  image->argv0 = argv0_mode_name(layout.argv0);
  const char* text = layout.arguments;
  // Each walk takes argument_count or variable_count NUL-terminated texts lying back to back from
  // the pointer in layout; each step skips one text and its NUL.
  for (uint32_t i = 0; i < layout.argument_count; ++i, text += strlen(text) + 1) image->arguments.emplace_back(text);
  text = layout.variables;
  for (uint32_t i = 0; i < layout.variable_count; ++i, text += strlen(text) + 1) image->environment.emplace_back(text);
}

}  // namespace

// Reads only EI_NIDENT + 4 bytes: the identification, then e_type and e_machine at two bytes each.
// That offset is the same for 32- and 64-bit files, so the class is not checked. Unlike
// read_launcher_image, it never throws: an open failure, a short read or a bad magic gives
// nullopt.
std::optional<uint16_t> elf_machine(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char header[EI_NIDENT + 4];
  ssize_t got = pread(fd, header, sizeof header, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // e_machine follows e_type, in the file's byte order.
  bool little = header[EI_DATA] == ELFDATA2LSB;
  const unsigned char* field = header + EI_NIDENT + 2;
  // Any EI_DATA other than ELFDATA2LSB is read as big-endian. For example, the bytes 0x12 0x34
  // give 0x3412 in a little-endian file and 0x1234 otherwise.
  return static_cast<uint16_t>(little ? field[0] | field[1] << 8 : field[1] | field[0] << 8);
}

std::string machine_name(uint16_t machine) {
  if (const Architecture* architecture = architecture_of_machine(machine)) return std::string(architecture->name);
  return "ELF machine " + std::to_string(machine);
}

// Checks go from what the file is (NotALauncher) to whether its parts agree (DamagedLauncher).
// Only 64-bit little-endian ELF files of a machine in the architecture table pass, and after that
// the header structs are read by plain memcpy.
LauncherImage read_launcher_image(int fd, const fs::path& path) {
  FileReader file(fd, path);
  const std::string not_launcher = quote_path(path) + " is not a vorlan launcher: ";
  if (file.size() < sizeof(Elf64_Ehdr)) throw NotALauncher(not_launcher + "too short for an ELF file");
  std::string header_bytes = file.read(0, sizeof(Elf64_Ehdr), "ELF header");
  if (header_bytes.compare(0, SELFMAG, ELFMAG) != 0) throw NotALauncher(not_launcher + "not an ELF file");
  auto header = load<Elf64_Ehdr>(header_bytes);
  const Architecture* architecture = header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB
                                         ? architecture_of_machine(header.e_machine)
                                         : nullptr;
  if (!architecture) throw NotALauncher(not_launcher + "not an ELF file for " + architecture_names());
  if (header.e_shoff == 0) throw NotALauncher(not_launcher + "the ELF file has no section headers");
  if (header.e_shentsize < sizeof(Elf64_Shdr))
    throw DamagedLauncher(quote_path(path) + ": ELF section headers are too small");

  // Reads one entry straight from the file. It is used only for entry 0, before the count is known
  // and the whole table has been bounded.
  auto section_header = [&](uint64_t index) {
    return load<Elf64_Shdr>(file.read(header.e_shoff + index * header.e_shentsize,
                                      sizeof(Elf64_Shdr), "section header table"));
  };
  // Counts that do not fit the ELF header live in the first section header.
  uint64_t count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  // This is ELF extended numbering: e_shnum 0 means the count is in entry 0's sh_size, and
  // e_shstrndx SHN_XINDEX means the name table's index is in entry 0's sh_link.
  if (count == 0 || names_index == SHN_XINDEX) {
    Elf64_Shdr first = section_header(0);
    if (count == 0) count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  }
  // Bounded by the file before it is multiplied: a count taken from a
  // damaged header may be anything up to 2^64 - 1.
  if (header.e_shoff > file.size()) {
    throw DamagedLauncher(quote_path(path) + ": the section header table lies beyond the end of the file (" +
                          std::to_string(file.size()) + " bytes)");
  }
  // Dividing instead of multiplying avoids overflow, and e_shentsize is at least
  // sizeof(Elf64_Shdr) from the check above, so the divisor is nonzero. For example, a 4096-byte
  // file with e_shoff 4000 and 64-byte entries allows at most 1 header.
  if (count > (file.size() - header.e_shoff) / header.e_shentsize) {
    throw DamagedLauncher(quote_path(path) + ": the ELF header gives " + std::to_string(count) +
                          " section headers, more than the file holds");
  }
  if (names_index >= count) throw DamagedLauncher(quote_path(path) + ": ELF section names are missing");
  std::string table = file.read(header.e_shoff, count * header.e_shentsize, "section header table");
  // Entries use e_shentsize as their stride, so larger entries are accepted and their extra bytes
  // ignored.
  auto section_at = [&](uint64_t index) { return load<Elf64_Shdr>(table, index * header.e_shentsize); };
  Elf64_Shdr names = section_at(names_index);
  std::string name_bytes = file.read(names.sh_offset, names.sh_size, "section name table");

  std::optional<Elf64_Shdr> attached, info, index, targets, command;
  // A name offset outside the name table, or a name that reaches the table's end without a NUL, is
  // skipped rather than treated as an error. When two sections share one of these names, the later
  // one in the table wins.
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr section = section_at(i);
    size_t at = section.sh_name;
    if (at >= name_bytes.size()) continue;
    std::optional<std::string> name = take_text(name_bytes, at);
    if (!name) continue;
    if (*name == kAttachedSection) attached = section;
    if (*name == kInfoSection) info = section;
    if (*name == INDEX_SECTION_NAME) index = section;
    if (*name == TARGETS_SECTION_NAME) targets = section;
    if (*name == COMMAND_SECTION_NAME) command = section;
  }
  if (!attached || !info) {
    throw NotALauncher(not_launcher + "it has no " +
                       (!attached ? std::string(kAttachedSection) : std::string(kInfoSection)) +
                       " section");
  }
  // Both must have bytes in the file: info is read just below, and attached_offset is taken as the
  // file offset of the attached data.
  if (attached->sh_type == SHT_NOBITS || info->sh_type == SHT_NOBITS)
    throw DamagedLauncher(quote_path(path) + ": the vorlan sections hold no bytes in the file");
  if (info->sh_size > kMaxInfoSize)
    throw DamagedLauncher(quote_path(path) + ": the " + kInfoSection + " section is implausibly large");

  std::string info_bytes = file.read(info->sh_offset, info->sh_size, "info section");
  const std::string damaged_info = quote_path(path) + ": the " + kInfoSection + " section ";
  if (info_bytes.size() < INFO_SIZE_BYTES) throw DamagedLauncher(damaged_info + "is too short to hold a length");
  LauncherImage image;
  image.architecture = architecture;
  // After the length and the two texts, newer launchers append optional fields: a reuse byte, the
  // identity, the stop grace and forwarded signals, then a stop signal byte and a progress byte.
  // Each is read only if its bytes are present; otherwise the LauncherImage default stays.
  image.attached_size =
      load_little_endian(reinterpret_cast<const unsigned char*>(info_bytes.data()), INFO_SIZE_BYTES);
  size_t at = INFO_SIZE_BYTES;
  std::optional<std::string> target = take_text(info_bytes, at);
  std::optional<std::string> version = target ? take_text(info_bytes, at) : std::nullopt;
  if (!target || !version) throw DamagedLauncher(damaged_info + "lacks the NUL-terminated target spec and version");
  image.target_text = std::move(*target);
  image.version = std::move(*version);
  // Launchers that know reuse modes store one byte for it, then the identity;
  // those that know the signal settings store them after that.
  if (at < info_bytes.size()) image.reuse = reuse_mode_name(static_cast<unsigned char>(info_bytes[at]));
  if (at + 1 + ATTACHED_DATA_IDENTITY_SIZE <= info_bytes.size())
    image.identity = info_bytes.substr(at + 1, ATTACHED_DATA_IDENTITY_SIZE);
  // at moves past the reuse byte and the identity even when they were absent. The bound check
  // below then fails, and the signal settings keep their defaults.
  at += 1 + ATTACHED_DATA_IDENTITY_SIZE;
  if (at + STOP_GRACE_BYTES + FORWARD_SIGNALS_BYTES <= info_bytes.size()) {
    const auto* settings = reinterpret_cast<const unsigned char*>(info_bytes.data()) + at;
    image.stop_grace_seconds = static_cast<uint32_t>(load_little_endian(settings, STOP_GRACE_BYTES));
    image.forward_signals = load_little_endian(settings + STOP_GRACE_BYTES, FORWARD_SIGNALS_BYTES);
    at += STOP_GRACE_BYTES + FORWARD_SIGNALS_BYTES;
    // The stop signal and progress bytes are optional one by one, so a launcher may carry the
    // first without the second.
    if (at < info_bytes.size()) image.stop_signal = stop_signal_mode_name(static_cast<unsigned char>(info_bytes[at]));
    if (at + 1 < info_bytes.size()) image.progress = progress_mode_name(static_cast<unsigned char>(info_bytes[at + 1]));
  }
  // The recorded size may be smaller than what its section holds, but never larger.
  if (image.attached_size > attached->sh_size) {
    throw DamagedLauncher(damaged_info + "gives the attached data " + std::to_string(image.attached_size) +
                          " bytes, but their section holds " + std::to_string(attached->sh_size));
  }
  // The default list is the info section's single spec. read_targets replaces it when that section
  // exists.
  image.target_specs = {image.target_text};
  if (targets) read_targets(file, *targets, path, &image);
  if (command) read_command(file, *command, path, &image);
  image.attached_offset = attached->sh_offset;
  // Launchers older than the index have no such section; a damaged one is
  // the launcher's business (it then reads the attached data), not a reason
  // to refuse the rest: verify alone reports it.
  if (index) {
    image.index_section = true;
    // All four conditions must hold before the length field is read. Otherwise index_readable
    // stays false, the offset and size stay 0, and nothing is thrown. A section of N bytes allows
    // a recorded size up to N - INDEX_SIZE_BYTES.
    if (index->sh_type != SHT_NOBITS && index->sh_size >= INDEX_SIZE_BYTES && index->sh_offset <= file.size() &&
        index->sh_size <= file.size() - index->sh_offset) {
      std::string length = file.read(index->sh_offset, INDEX_SIZE_BYTES, "index section");
      uint64_t size = load_little_endian(reinterpret_cast<const unsigned char*>(length.data()), INDEX_SIZE_BYTES);
      if (size <= index->sh_size - INDEX_SIZE_BYTES) {
        image.index_offset = index->sh_offset + INDEX_SIZE_BYTES;
        image.index_size = size;
        image.index_readable = true;
      }
    }
  }
  // The attached data themselves are never read here, so this is the only bound on their range
  // against the file. Like the reads above, it compares with a subtraction so it cannot wrap.
  if (image.attached_offset > file.size() || image.attached_size > file.size() - image.attached_offset) {
    throw DamagedLauncher(quote_path(path) + ": the attached data run past the end of the file (" +
                          std::to_string(file.size()) + " bytes)");
  }
  return image;
}
