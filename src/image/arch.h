// The architectures a launcher is made for, one row each: everything the
// reading and writing of images, the packer's options and its listings need
// to tell them apart. A further architecture is a further row here and a
// toolchain in the build (cmake/Architectures.cmake).
#ifndef VORLAN_SRC_IMAGE_ARCH_H_
#define VORLAN_SRC_IMAGE_ARCH_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What became of a reference the image writer moved.
enum class MovedReference {
  kMoved,
  kUnknownKind,  // a relocation kind the writer cannot move
  kOutOfReach,   // the instruction or field cannot express the new target
};

struct Architecture {
  std::string_view name;  // as --arch takes it and listings show it
  // Other names a user may know it by (uname -m, Debian, other tools).
  std::string_view spellings[3];
  // The GNU triplet, which names its cross compiler driver (TRIPLET-g++).
  std::string_view gnu_triplet;
  uint16_t machine;  // e_machine
  // What a launcher's segments are aligned to: the largest page size a
  // kernel of the architecture may run with (64 KiB on aarch64), so that
  // every such kernel can map them.
  uint64_t segment_alignment;
  // Relocation kinds the image writer meets: a pointer stored whole, and
  // the one the program's start applies to such a pointer.
  unsigned absolute_pointer;
  unsigned relative_pointer;
  // Rewrites the 4-byte field at address place (an instruction or a
  // PC-relative offset, of relocation kind type) that reached old_target
  // so that it reaches target.
  MovedReference (*move_reference)(unsigned type, uint64_t place, uint64_t old_target, uint64_t target,
                                   unsigned char field[4]);
};

// Every architecture a launcher can be made for.
std::span<const Architecture> architectures();

// The row for an ELF machine number, or for a name or any spelling of it;
// nullptr when there is none.
const Architecture* architecture_of_machine(uint16_t machine);
const Architecture* architecture_named(std::string_view name);

// The architecture this program runs on.
const Architecture& host_architecture();

// "x86-64, aarch64": the names, for messages.
std::string architecture_names();

#endif  // VORLAN_SRC_IMAGE_ARCH_H_
