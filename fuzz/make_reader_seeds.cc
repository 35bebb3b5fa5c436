// Writes the seeds of the readers' fuzz targets from real launchers: for
// launcher_fuzz each launcher cut down to its ELF header, its section
// headers and the sections the packer's readers use (the others keep their
// headers but no bytes), and for index_fuzz each launcher's index of entry
// records, besides indexes of the target's own small tree (index_fixture.h)
// in both encodings. Every index seed starts with the target's mode byte.
//
// Usage: make_reader_seeds LAUNCHER_CORPUS_DIR INDEX_CORPUS_DIR LAUNCHER...
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/format.h"
#include "index_fixture.h"
#include "pack/index.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "make_reader_seeds: %s\n", message.c_str());
  exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) fail("cannot write " + path);
}

template <typename T>
T load(const std::string& bytes, uint64_t at) {
  if (at > bytes.size() || sizeof(T) > bytes.size() - at) fail("a header lies beyond the file");
  T value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The launcher with only what list, verify and extract read: the ELF
// header, the section name table, the .vorlan sections and every section
// header. The index section's bytes go to *index.
std::string cut_down(const std::string& launcher, std::string* index) {
  auto header = load<Elf64_Ehdr>(launcher, 0);
  std::vector<Elf64_Shdr> sections;
  for (uint64_t i = 0; i < header.e_shnum; ++i)
    sections.push_back(load<Elf64_Shdr>(launcher, header.e_shoff + i * header.e_shentsize));
  const Elf64_Shdr& names = sections.at(header.e_shstrndx);
  std::string out(sizeof header, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr& section = sections[i];
    std::string name = launcher.c_str() + names.sh_offset + section.sh_name;
    bool kept = i == header.e_shstrndx || name.rfind(".vorlan.", 0) == 0;
    if (!kept || section.sh_type == SHT_NOBITS) {
      section.sh_offset = 0;
      if (!kept) section.sh_size = 0;
      continue;
    }
    std::string bytes = launcher.substr(section.sh_offset, section.sh_size);
    if (name == INDEX_SECTION_NAME && bytes.size() >= INDEX_SIZE_BYTES) {
      uint64_t length = load_little_endian(reinterpret_cast<const unsigned char*>(bytes.data()), INDEX_SIZE_BYTES);
      *index = bytes.substr(INDEX_SIZE_BYTES, length);
    }
    out.resize((out.size() + 7) / 8 * 8, '\0');
    section.sh_offset = out.size();
    out += bytes;
  }
  out.resize((out.size() + 7) / 8 * 8, '\0');
  header.e_shoff = out.size();
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_phoff = 0;
  header.e_phnum = 0;
  for (const Elf64_Shdr& section : sections) out.append(reinterpret_cast<const char*>(&section), sizeof section);
  memcpy(out.data(), &header, sizeof header);
  return out;
}

// frame_count > 0: with a list of that many frames, each 1000 bytes after
// the one before, the first records spread over the entries.
std::string fixture_index(const std::vector<FixtureEntry>& entries, uint8_t mode, size_t frame_count = 0) {
  AttachedIdentity identity;
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string frames;
  for (size_t k = 0; k < frame_count; ++k) {
    unsigned char entry[INDEX_FRAME_BYTES];
    store_little_endian(entry, PAYLOAD_MAGIC_SIZE + 1000 * k, INDEX_FRAME_OFFSET_BYTES);
    store_little_endian(entry + INDEX_FRAME_OFFSET_BYTES, k * entries.size() / frame_count, INDEX_FRAME_RECORD_BYTES);
    frames.append(reinterpret_cast<const char*>(entry), sizeof entry);
  }
  return std::string(1, static_cast<char>(mode)) +
         build_index(fixture_records(entries), identity, nullptr, frame_count > 0 ? &frames : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: make_reader_seeds LAUNCHER_CORPUS_DIR INDEX_CORPUS_DIR LAUNCHER...");
  const std::string launchers = argv[1];
  const std::string indexes = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string path = argv[i];
    std::string base = path.substr(path.rfind('/') + 1);
    std::string index;
    write_file(launchers + "/" + base + ".elf", cut_down(read_file(path), &index));
    if (!index.empty()) write_file(indexes + "/" + base + ".idx", std::string(1, '\0') + index);
  }
  const std::vector<FixtureEntry>& all = index_fixture();
  write_file(indexes + "/fixture.idx", fixture_index(all, 0));
  write_file(indexes + "/fixture_program_and_link.idx", fixture_index({all[0], all[4]}, 0));
  write_file(indexes + "/fixture_frames.idx", fixture_index(all, 0, 3));
  // Records enough to be checked on several threads (two per mode).
  std::vector<FixtureEntry> many;
  for (int round = 0; round < 40; ++round) many.insert(many.end(), all.begin(), all.end());
  write_file(indexes + "/fixture_many.idx", fixture_index(many, 3 << 3));
  write_file(indexes + "/fixture_many_two_threads.idx", fixture_index(many, 2 << 3));
  std::vector<FixtureEntry> unusual = {all[0], {"./data//a.txt", 0, all[1].data}, {"data/empty", 0, ""}};
  write_file(indexes + "/fixture_unusual_names.idx", fixture_index(unusual, 0));
  return 0;
}
