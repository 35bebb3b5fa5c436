// Turning the embedding template (src/pack/embed.S) and its named inputs
// into section contents without an assembler. The packer writes launchers
// from a prebuilt image and needs, for every section the template defines,
// its bytes and where each of its labels lies; reading the template itself
// keeps both ways of making a launcher on the one description of the
// launcher's sections, so a field added there needs no change here.
//
// The template may use: .section, .balign, .p2align, .incbin "name",
// .byte/.short/.2byte/.long/.4byte/.quad/.8byte with integers, labels and
// differences of labels of one section, .zero/.skip, .ascii/.asciz/.string,
// labels, and .globl/.global/.type/.size/.hidden (no effect on bytes).
// Anything else is refused, never guessed at.
#ifndef VORLAN_SRC_PACK_ASSEMBLE_H_
#define VORLAN_SRC_PACK_ASSEMBLE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "pack/fd.h"

// Bytes held in memory, or a whole file streamed when written (attached
// data can be gigabytes).
struct SectionPiece {
  std::string bytes;
  std::filesystem::path file;  // empty: the piece is bytes; else its name in messages
  // The file, open since it was read: written from this descriptor, never
  // opened again by its name, which may meanwhile name another file.
  std::shared_ptr<const FileDescriptor> source;
  uint64_t file_size = 0;

  bool is_file() const { return !file.empty(); }
  uint64_t size() const { return is_file() ? file_size : bytes.size(); }
};

// Its name, alignment, size and labels are what the image layout needs.
struct AssembledSection : TemplateSection {
  std::vector<SectionPiece> pieces;
};

// What each .incbin name stands for.
using TemplateInputs = std::map<std::string, SectionPiece>;

// A piece for the first size bytes of the open file source, named path.
SectionPiece file_piece(std::shared_ptr<const FileDescriptor> source, const std::filesystem::path& path,
                        uint64_t size);

// Copies the whole file of piece to fd, at fd's position. Throws PackError.
void copy_file_piece(const SectionPiece& piece, int fd, const std::filesystem::path& path);

// The sections of source, in the order they first appear, that hold bytes
// or labels. Throws PackError naming the line for anything unsupported, an
// unknown input, or a label defined twice.
std::vector<AssembledSection> assemble_template(std::string_view source, const TemplateInputs& inputs);

#endif  // VORLAN_SRC_PACK_ASSEMBLE_H_
