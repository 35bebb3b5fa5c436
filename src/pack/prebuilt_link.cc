// Links a prebuilt launcher image at build time, before the packer that
// carries it exists: the same embedding code, with the compiler.
#include <cstdio>
#include <exception>

#include "pack/embed.h"
#include "pack/errors.h"

// This program only links images, so it carries none.
std::string_view prebuilt_launcher_image(const Architecture&) { return {}; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s OUT ARCHITECTURE\n", argv[0]);
    return 2;
  }
  try {
    const Architecture* architecture = architecture_named(argv[2]);
    if (!architecture) throw PackError(std::string("no such architecture: ") + argv[2]);
    link_prebuilt_launcher(argv[1], *architecture);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "%s: error: %s\n", argv[0], error.what());
    return 2;
  }
}
