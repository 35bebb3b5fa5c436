#include <cstddef>

#include "pack/image.h"

extern "C" const char vorlan_prebuilt_launcher[];
extern "C" const char vorlan_prebuilt_launcher_end[];

std::string_view prebuilt_launcher_image() {
  return {vorlan_prebuilt_launcher, static_cast<size_t>(vorlan_prebuilt_launcher_end - vorlan_prebuilt_launcher)};
}
