// Writing a launcher executable without a linker: the prebuilt launcher
// image that vorlan-pack carries, with its placeholder sections replaced by
// the sections the embedding template gives.
//
// The prebuilt image is linked with every section of the template last in
// memory, in a read-only loadable segment of their own, and keeps its
// symbol table and relocations (--emit-relocs). Writing a launcher lays the
// new sections out from the start of that segment and grows it; the code's
// PC-relative references to the template's labels move by as much as their
// label moved. The symbol table, the relocations and everything else the
// program never loads are left out, as strip would; the build id is
// recomputed from the output.
#ifndef VORLAN_SRC_PACK_IMAGE_H_
#define VORLAN_SRC_PACK_IMAGE_H_

#include <filesystem>
#include <string_view>
#include <vector>

#include "pack/assemble.h"

// The prebuilt launcher image carried inside this program.
std::string_view prebuilt_launcher_image();

// Writes to fd (named path in messages) the launcher made of image and
// sections. Throws PackError: for an image that is damaged, truncated or
// not laid out as above ("the prebuilt launcher ..."), and for a failed
// read or write.
void write_launcher_image(std::string_view image, const std::vector<AssembledSection>& sections, int fd,
                          const std::filesystem::path& path);

#endif  // VORLAN_SRC_PACK_IMAGE_H_
