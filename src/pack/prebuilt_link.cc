// Links the prebuilt launcher image at build time, before the packer that
// carries it exists: the same embedding code, with the compiler.
#include <cstdio>
#include <exception>

#include "pack/embed.h"
#include "pack/errors.h"
#include "pack/image.h"

// This program only links the image, so it carries none.
std::string_view prebuilt_launcher_image() { throw PackError("no prebuilt launcher while linking one"); }

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  try {
    link_prebuilt_launcher(argv[1]);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "%s: error: %s\n", argv[0], error.what());
    return 2;
  }
}
