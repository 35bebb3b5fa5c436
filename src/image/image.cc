/*
 * Rewrites a prebuilt launcher ELF image so that its placeholder sections take the sizes and
 * alignments of caller-supplied TemplateSection contents. lay_out_launcher_image first checks that
 * those sections alone fill the last loadable, read-only, file-backed segment. It then lays them
 * out again from the segment's start and computes where every symbol in them moves. It patches
 * code references to them through the architecture's move_reference, and load-time relative
 * pointers through their addends. It rebuilds a section header table holding only loaded sections.
 * The result is a head ending at the segment's file offset, a tail of names and headers to follow
 * the data, and per-section padding for the writer.
 */
#include "image/image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "image/errors.h"

namespace {

// Reports every flaw as a plain PackError, not as NotALauncher or DamagedLauncher, and points at
// the copy inside vorlan-pack, as the message says.
[[noreturn]] void damaged(const std::string& why) {
  throw PackError("the prebuilt launcher inside vorlan-pack " + why + "; reinstall or rebuild vorlan-pack");
}

// Checks with a subtraction so it cannot wrap, and throws through damaged instead of returning a
// short view.
std::string_view bytes_at(std::string_view image, uint64_t offset, uint64_t size, const std::string& what) {
  if (offset > image.size() || size > image.size() - offset)
    damaged("is truncated: its " + what + " lies beyond its end (" + std::to_string(image.size()) + " bytes)");
  return image.substr(offset, size);
}

template <typename T>
T load_at(std::string_view image, uint64_t offset, const std::string& what) {
  T value;
  memcpy(&value, bytes_at(image, offset, sizeof value, what).data(), sizeof value);
  return value;
}

// There is no bounds check here; the caller must keep offset + sizeof(T) within bytes.
template <typename T>
void store_at(std::string& bytes, uint64_t offset, const T& value) {
  memcpy(bytes.data() + offset, &value, sizeof value);
}

// alignment must be nonzero. For example, align_up(13, 8) is 16 and align_up(16, 8) is 16.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// One placeholder section: its header index, the contents that replace it, and its old and new
// addresses.
struct Moved {
  size_t index;  // in the prebuilt section table
  const TemplateSection* contents;
  size_t order;  // in the caller's list
  uint64_t old_address = 0;
  uint64_t address = 0;
  uint64_t alignment = 1;
};

}  // namespace

const Architecture* image_architecture(std::string_view image) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return nullptr;
  memcpy(&header, image.data(), sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return nullptr;
  return architecture_of_machine(header.e_machine);
}

LaidOutImage lay_out_launcher_image(std::string_view image, const std::vector<const TemplateSection*>& sections) {
  auto header = load_at<Elf64_Ehdr>(image, 0, "ELF header");
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) damaged("is not an ELF file");
  const Architecture* architecture = image_architecture(image);
  if (!architecture || header.e_type != ET_DYN)
    damaged("is not a position-independent executable for " + architecture_names());
  // The tables are read with the struct size as stride, so entry sizes must match exactly.
  // e_shstrndx must name an existing entry, since extended numbering is not handled here.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
    damaged("has malformed ELF headers");
  }

  std::vector<Elf64_Phdr> segments;
  for (uint64_t i = 0; i < header.e_phnum; ++i)
    segments.push_back(load_at<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr), "program header table"));
  std::vector<Elf64_Shdr> headers;
  for (uint64_t i = 0; i < header.e_shnum; ++i)
    headers.push_back(load_at<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr), "section header table"));
  std::string_view names = bytes_at(image, headers[header.e_shstrndx].sh_offset,
                                    headers[header.e_shstrndx].sh_size, "section name table");
  auto name_of = [&](const Elf64_Shdr& section) -> std::string {
    if (section.sh_name >= names.size()) damaged("has a section name outside its name table");
    std::string_view rest = names.substr(section.sh_name);
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) damaged("has an unterminated section name");
    return std::string(rest.substr(0, end));
  };

  // The template's sections, in the order they lie in memory.
  std::vector<Moved> moved;
  // Each requested name must match an allocated PROGBITS section; if several match, the last in
  // the table is taken. old_address keeps the prebuilt sh_addr, which drives the sort and the
  // symbol moves.
  for (size_t k = 0; k < sections.size(); ++k) {
    const TemplateSection& contents = *sections[k];
    std::optional<size_t> found;
    for (size_t i = 0; i < headers.size(); ++i)
      if ((headers[i].sh_flags & SHF_ALLOC) && headers[i].sh_type == SHT_PROGBITS && name_of(headers[i]) == contents.name)
        found = i;
    if (!found) damaged("has no placeholder section " + contents.name);
    moved.push_back({*found, &contents, k, headers[*found].sh_addr});
  }
  // Layout follows the prebuilt memory order, not the caller's; order still records the caller's
  // position for out.order.
  std::sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.old_address < b.old_address; });
  // A linear search by prebuilt section index. It finds nothing for any index not chosen above,
  // including special symbol indices and the null entry 0, which is never allocated.
  auto moved_at = [&](size_t index) -> Moved* {
    for (Moved& m : moved)
      if (m.index == index) return &m;
    return nullptr;
  };

  // They fill the loadable segment that lies last in memory.
  std::optional<size_t> last;
  // The last loadable segment is the PT_LOAD with the highest p_vaddr.
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].p_type == PT_LOAD && (!last || segments[i].p_vaddr > segments[*last].p_vaddr)) last = i;
  if (!last || moved.empty()) damaged("has no loadable segment for the attached data");
  Elf64_Phdr segment = segments[*last];
  uint64_t old_end = segment.p_vaddr + segment.p_memsz;
  // The segment must be fully backed by file bytes with no zero-filled tail, neither writable nor
  // executable, and must start exactly at the lowest placeholder section.
  if (segment.p_filesz != segment.p_memsz || (segment.p_flags & (PF_W | PF_X)) ||
      moved.front().old_address != segment.p_vaddr) {
    damaged("does not keep its placeholder sections in a read-only segment of their own");
  }
  // The segment must sit on the row's alignment. For example, aarch64's 64 KiB requires p_vaddr
  // and p_offset to be multiples of 65536 and p_align to be at least that.
  if (segment.p_align < architecture->segment_alignment || segment.p_vaddr % architecture->segment_alignment != 0 ||
      segment.p_offset % architecture->segment_alignment != 0) {
    damaged("does not align its placeholder segment to " + std::to_string(architecture->segment_alignment >> 10) +
            " KiB pages");
  }
  // No other non-empty segment may overlap the old range from p_vaddr to old_end, since that range
  // is laid out anew.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i == *last || segments[i].p_memsz == 0) continue;
    uint64_t end = segments[i].p_vaddr + segments[i].p_memsz;
    if (end > segment.p_vaddr && segments[i].p_vaddr < old_end)
      damaged("has another segment overlapping its placeholder sections");
  }
  // Every other allocated, non-empty section must lie outside the segment in memory. Unless it is
  // NOBITS, it must also end in the file by the segment's offset, because head keeps only the
  // bytes before p_offset.
  for (size_t i = 0; i < headers.size(); ++i) {
    const Elf64_Shdr& section = headers[i];
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_size == 0 || moved_at(i)) continue;
    bool in_segment = section.sh_addr + section.sh_size > segment.p_vaddr && section.sh_addr < old_end;
    bool past_segment_start = section.sh_type != SHT_NOBITS && section.sh_offset + section.sh_size > segment.p_offset;
    if (in_segment || past_segment_start) damaged("has section " + name_of(section) + " among its placeholder sections");
  }
  // head is cut at p_offset, so the program headers it carries and patches must end before it.
  if (header.e_phoff + segments.size() * sizeof(Elf64_Phdr) > segment.p_offset)
    damaged("has its program headers after its placeholder sections");

  // Sections are packed from the segment's start, each aligned to the largest of its prebuilt
  // alignment, the template's and 1. For example, cursor 0x10005 with alignment 8 gives address
  // 0x10008, and a size of 0x20 moves the cursor to 0x10028.
  uint64_t cursor = segment.p_vaddr;
  for (Moved& m : moved) {
    m.alignment = std::max<uint64_t>({headers[m.index].sh_addralign, m.contents->alignment, 1});
    if ((m.alignment & (m.alignment - 1)) != 0) damaged("has a section alignment that is no power of two");
    m.address = align_up(cursor, m.alignment);
    cursor = m.address + m.contents->size;
  }
  uint64_t segment_size = cursor - segment.p_vaddr;

  // How far each label of the template moved.
  std::optional<size_t> symbols_index;
  for (size_t i = 0; i < headers.size(); ++i)
    if (headers[i].sh_type == SHT_SYMTAB) symbols_index = i;
  if (!symbols_index || headers[*symbols_index].sh_link >= headers.size()) damaged("keeps no symbol table");
  const Elf64_Shdr& symbols = headers[*symbols_index];
  std::string_view symbol_names = bytes_at(image, headers[symbols.sh_link].sh_offset,
                                           headers[symbols.sh_link].sh_size, "symbol name table");
  struct SymbolMove {
    uint64_t old_value;
    uint64_t value;
  };
  // The key is the symbol's index in the symbol table, which is the value ELF64_R_SYM yields in a
  // relocation.
  std::map<uint64_t, SymbolMove> moved_by;  // symbol index -> where it was, where it is
  for (uint64_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
    auto symbol = load_at<Elf64_Sym>(image, symbols.sh_offset + k * sizeof(Elf64_Sym), "symbol table");
    Moved* m = moved_at(symbol.st_shndx);
    if (!m) continue;
    uint64_t new_value;
    // A section symbol keeps its offset within the section, so old_address + 0x10 becomes address
    // + 0x10. Any other symbol must be a template label, the section's old end (giving the new
    // end) or its start; a label is checked first.
    if (ELF64_ST_TYPE(symbol.st_info) == STT_SECTION) {
      new_value = symbol.st_value - m->old_address + m->address;
    } else {
      if (symbol.st_name >= symbol_names.size()) damaged("has a symbol name outside its name table");
      std::string name(symbol_names.substr(symbol.st_name, symbol_names.substr(symbol.st_name).find('\0')));
      auto label = m->contents->labels.find(name);
      uint64_t old_size = headers[m->index].sh_size;
      if (label != m->contents->labels.end()) {
        new_value = m->address + label->second;
      } else if (symbol.st_value == m->old_address + old_size) {
        // The linker's own marks, such as _end, stay at the section's end.
        new_value = m->address + m->contents->size;
      } else if (symbol.st_value == m->old_address) {
        new_value = m->address;
      } else {
        damaged("has symbol " + name + " in " + m->contents->name + ", which the embedding template does not define");
      }
    }
    moved_by[k] = {symbol.st_value, new_value};
  }

  // Exported symbols would keep their old values: none may name a label.
  for (const Elf64_Shdr& table : headers) {
    if (table.sh_type != SHT_DYNSYM) continue;
    for (uint64_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
      auto symbol = load_at<Elf64_Sym>(image, table.sh_offset + k * sizeof(Elf64_Sym), "dynamic symbols");
      if (moved_at(symbol.st_shndx)) damaged("exports a symbol of its placeholder sections");
    }
  }

  // A copy of everything before the segment's file offset. All patches below go into this copy,
  // and the bytes_at calls on head bound them.
  std::string head(image.substr(0, segment.p_offset));

  // The code's references to those labels, and pointers that the program's
  // start relocates.
  std::map<uint64_t, int64_t> pointer_moves;  // address of a pointer -> distance
  // Only static relocation sections are used here: not loaded, linked to this symbol table, and
  // applying to a loaded section outside the placeholders. Relocations of unmoved symbols are
  // skipped. An absolute pointer is not patched here; its distance is stored by address for the
  // load-time pass.
  for (const Elf64_Shdr& relocations : headers) {
    if (relocations.sh_type != SHT_RELA || relocations.sh_link != *symbols_index ||
        relocations.sh_info >= headers.size() || (relocations.sh_flags & SHF_ALLOC))
      continue;
    const Elf64_Shdr& target = headers[relocations.sh_info];
    if (!(target.sh_flags & SHF_ALLOC) || moved_at(relocations.sh_info)) continue;
    for (uint64_t r = 0; r < relocations.sh_size / sizeof(Elf64_Rela); ++r) {
      auto rela = load_at<Elf64_Rela>(image, relocations.sh_offset + r * sizeof(Elf64_Rela), "relocations");
      auto symbol = moved_by.find(ELF64_R_SYM(rela.r_info));
      if (symbol == moved_by.end() || symbol->second.value == symbol->second.old_value) continue;
      unsigned type = ELF64_R_TYPE(rela.r_info);
      if (type == architecture->absolute_pointer) {
        pointer_moves[rela.r_offset] = static_cast<int64_t>(symbol->second.value - symbol->second.old_value);
        continue;
      }
      if (target.sh_type == SHT_NOBITS || rela.r_offset < target.sh_addr ||
          rela.r_offset + 4 > target.sh_addr + target.sh_size)
        damaged("has a relocation outside its section");
      // Turns the relocated address into a file offset through the target section; bytes_at then
      // checks that all 4 bytes lie in head.
      uint64_t place = target.sh_offset + (rela.r_offset - target.sh_addr);
      bytes_at(head, place, 4, "relocated code");
      uint64_t addend = static_cast<uint64_t>(rela.r_addend);
      // Both targets include the addend. For example, a symbol moved from 0x20000 to 0x20040 with
      // addend 8 gives old 0x20008 and new 0x20048.
      switch (architecture->move_reference(type, rela.r_offset, symbol->second.old_value + addend,
                                           symbol->second.value + addend,
                                           reinterpret_cast<unsigned char*>(head.data() + place))) {
        case MovedReference::kMoved: break;
        case MovedReference::kUnknownKind:
          damaged("refers to a label of the embedding template with relocation type " + std::to_string(type) +
                  ", which cannot be moved");
        case MovedReference::kOutOfReach: damaged("cannot reach the attached data from its code");
      }
    }
  }
  // Allocated RELA sections hold the relocations applied at start. A relative one whose addend
  // lies in the old range, end included, gets the distance recorded above. One with no static
  // relocation recorded at its address cannot be moved and is refused.
  for (const Elf64_Shdr& relocations : headers) {
    if (relocations.sh_type != SHT_RELA || !(relocations.sh_flags & SHF_ALLOC)) continue;
    for (uint64_t r = 0; r < relocations.sh_size / sizeof(Elf64_Rela); ++r) {
      uint64_t at = relocations.sh_offset + r * sizeof(Elf64_Rela);
      auto rela = load_at<Elf64_Rela>(head, at, "load-time relocations");
      if (ELF64_R_TYPE(rela.r_info) != architecture->relative_pointer) continue;
      uint64_t addend = static_cast<uint64_t>(rela.r_addend);
      if (addend < segment.p_vaddr || addend > old_end) continue;
      auto distance = pointer_moves.find(rela.r_offset);
      if (distance == pointer_moves.end()) damaged("has a load-time pointer into its placeholder sections");
      rela.r_addend += distance->second;
      store_at(head, at, rela);
    }
  }

  // Section headers of what is loaded, and a name table for them: what
  // strip would leave.
  std::vector<size_t> new_index(headers.size(), 0);
  std::vector<size_t> kept = {0};
  for (size_t i = 1; i < headers.size(); ++i)
    if (headers[i].sh_flags & SHF_ALLOC) {
      new_index[i] = kept.size();
      kept.push_back(i);
    }
  uint64_t data_end = segment.p_offset + segment_size;
  std::string name_table(1, '\0');
  std::string table;
  auto add_name = [&](const std::string& name) {
    uint32_t at = static_cast<uint32_t>(name_table.size());
    name_table += name;
    name_table += '\0';
    return at;
  };
  for (size_t i : kept) {
    Elf64_Shdr section = headers[i];
    if (i != 0) {
      section.sh_name = add_name(name_of(headers[i]));
      // sh_info is an index only when SHF_INFO_LINK says so, so only then is it remapped.
      section.sh_link = section.sh_link < headers.size() ? static_cast<uint32_t>(new_index[section.sh_link]) : 0;
      if (section.sh_flags & SHF_INFO_LINK)
        section.sh_info = section.sh_info < headers.size() ? static_cast<uint32_t>(new_index[section.sh_info]) : 0;
    }
    // The file offset keeps the same distance from p_offset that the address has from p_vaddr, the
    // same as inside the segment.
    if (Moved* m = moved_at(i)) {
      section.sh_addr = m->address;
      section.sh_offset = segment.p_offset + (m->address - segment.p_vaddr);
      section.sh_size = m->contents->size;
      section.sh_addralign = m->alignment;
    }
    table.append(reinterpret_cast<const char*>(&section), sizeof section);
  }
  // A fresh, unloaded name table goes last, and e_shstrndx below points at it.
  Elf64_Shdr names_header{};
  names_header.sh_name = add_name(".shstrtab");
  names_header.sh_type = SHT_STRTAB;
  names_header.sh_offset = data_end;
  names_header.sh_size = name_table.size();
  names_header.sh_addralign = 1;
  table.append(reinterpret_cast<const char*>(&names_header), sizeof names_header);
  // The name table follows the data directly, and the header table starts at the next multiple of
  // 8, with zeros between. For example, data_end 0x12345 and a 0x40-byte name table give 0x12388.
  uint64_t table_offset = align_up(data_end + name_table.size(), 8);
  std::string tail = name_table + std::string(table_offset - data_end - name_table.size(), '\0') + table;

  header.e_shoff = table_offset;
  header.e_shnum = static_cast<uint16_t>(kept.size() + 1);
  header.e_shstrndx = static_cast<uint16_t>(kept.size());
  store_at(head, 0, header);
  // File size equals memory size, since the checks above allow no zero-filled tail.
  segment.p_filesz = segment.p_memsz = segment_size;
  store_at(head, header.e_phoff + *last * sizeof(Elf64_Phdr), segment);

  // The build id is the writer's, from the whole output: here its place,
  // zeroed.
  std::optional<uint64_t> id_at;
  uint64_t id_size = 0;
  for (const Elf64_Shdr& section : headers) {
    if (section.sh_type != SHT_NOTE || name_of(section) != ".note.gnu.build-id") continue;
    auto note = load_at<Elf64_Nhdr>(head, section.sh_offset, "build id");
    // A note is its header, the name padded to 4 bytes, then the descriptor. The descriptor is
    // capped at 32 bytes, and the whole note must fit in the section.
    if (note.n_type != NT_GNU_BUILD_ID || note.n_descsz > 32 ||
        sizeof note + align_up(note.n_namesz, 4) + note.n_descsz > section.sh_size)
      damaged("has a malformed build id");
    id_at = section.sh_offset + sizeof note + align_up(note.n_namesz, 4);
    id_size = note.n_descsz;
    // Every such note is zeroed, but only the last one's place is reported.
    memset(head.data() + *id_at, 0, id_size);
  }
  LaidOutImage out;
  out.architecture = architecture;
  out.head = std::move(head);
  out.tail = std::move(tail);
  out.build_id_offset = id_at;
  out.build_id_size = id_size;
  // Each entry gives the caller's index and the zero padding before that section's contents,
  // counted from the end of the previous section, or from the segment's start for the first. For
  // example, a 5-byte section at 0x10000 followed by an 8-aligned one gives a gap of 3.
  uint64_t position = segment.p_vaddr;
  for (const Moved& m : moved) {
    out.order.push_back({m.order, m.address - position});
    position = m.address + m.contents->size;
  }
  return out;
}
