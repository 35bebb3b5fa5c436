// Laying out a launcher executable without a linker: the prebuilt launcher
// image that vorlan-pack carries, with its placeholder sections replaced by
// the sections the embedding template gives.
//
// The prebuilt image is linked with every section of the template last in
// memory, in a read-only loadable segment of their own, and keeps its
// symbol table and relocations (--emit-relocs). Writing a launcher lays the
// new sections out from the start of that segment and grows it; the code's
// PC-relative references to the template's labels are rewritten for where
// their label now lies, in the way of the image's architecture (arch.h).
// The symbol table, the relocations and everything else the program never
// loads are left out, as strip would.
#ifndef VORLAN_SRC_IMAGE_IMAGE_H_
#define VORLAN_SRC_IMAGE_IMAGE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/arch.h"

// What the layout needs of a section of the embedding template: not its
// bytes, which may be a file of gigabytes that only the writer streams.
struct TemplateSection {
  std::string name;
  uint64_t alignment = 1;  // the largest .balign inside
  uint64_t size = 0;
  std::map<std::string, uint64_t> labels;  // offset within the section
};

// A launcher's bytes are head, then for each of order: padding zero bytes
// and the bytes of sections[section], then tail.
struct LaidOutImage {
  const Architecture* architecture = nullptr;
  std::string head;
  struct Placed {
    size_t section;
    uint64_t padding;
  };
  std::vector<Placed> order;
  std::string tail;
  // The build id note's bytes within head, zeroed: the writer fills them
  // in from the whole output.
  std::optional<uint64_t> build_id_offset;
  uint64_t build_id_size = 0;
};

// The layout of the launcher made of image and sections. Throws PackError
// for an image that is damaged, truncated or not laid out as above ("the
// prebuilt launcher ...").
LaidOutImage lay_out_launcher_image(std::string_view image, const std::vector<const TemplateSection*>& sections);

// The architecture of the ELF image; nullptr when it is none of the table's
// or no 64-bit little-endian ELF file at all.
const Architecture* image_architecture(std::string_view image);

#endif  // VORLAN_SRC_IMAGE_IMAGE_H_
