/*
 * Finds the launcher image built into the packer for an architecture, as the bytes between that
 * image's start and end symbols; an unknown architecture gets an empty view.
 */
#include <cstddef>

#include "pack/embed.h"

// VORLAN_PREBUILT_IMAGES: X(symbol, label) for each architecture whose image
// the build carries (CMakeLists.txt).
#define X(symbol, label) extern "C" const char vorlan_prebuilt_##symbol[], vorlan_prebuilt_##symbol##_end[];
VORLAN_PREBUILT_IMAGES
#undef X

std::string_view prebuilt_launcher_image(const Architecture& architecture) {
// The same list expanded again, now as one name comparison per image.
#define X(symbol, label)                                                                        \
  if (architecture.name == label)                                                              \
    return {vorlan_prebuilt_##symbol,                                                          \
            static_cast<size_t>(vorlan_prebuilt_##symbol##_end - vorlan_prebuilt_##symbol)};
  VORLAN_PREBUILT_IMAGES
#undef X
  return {};
}
