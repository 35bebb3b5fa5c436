#include "image/arch.h"

#include <elf.h>

#include <cstring>

namespace {

uint32_t load_field(const unsigned char field[4]) {
  uint32_t value;
  memcpy(&value, field, sizeof value);
  return value;
}

void store_field(unsigned char field[4], uint32_t value) { memcpy(field, &value, sizeof value); }

// A signed 32-bit offset from the place: code and data alike.
MovedReference move_x86_64(unsigned type, uint64_t, uint64_t old_target, uint64_t target, unsigned char field[4]) {
  if (type != R_X86_64_PC32 && type != R_X86_64_PLT32) return MovedReference::kUnknownKind;
  int64_t value = static_cast<int32_t>(load_field(field)) + static_cast<int64_t>(target - old_target);
  if (value < INT32_MIN || value > INT32_MAX) return MovedReference::kOutOfReach;
  store_field(field, static_cast<uint32_t>(static_cast<int32_t>(value)));
  return MovedReference::kMoved;
}

// Code reaches data in two instructions: adrp gives the 4 KiB page relative
// to its own, then an add or a load gives the low 12 bits, scaled by the
// size of what a load reads. The instructions are rewritten for the new
// target rather than shifted, since a page boundary may fall differently.
MovedReference move_aarch64(unsigned type, uint64_t place, uint64_t old_target, uint64_t target,
                            unsigned char field[4]) {
  uint32_t instruction = load_field(field);
  unsigned scale = 0;
  switch (type) {
    case R_AARCH64_PREL32: {
      int64_t value = static_cast<int32_t>(instruction) + static_cast<int64_t>(target - old_target);
      if (value < INT32_MIN || value > INT32_MAX) return MovedReference::kOutOfReach;
      store_field(field, static_cast<uint32_t>(static_cast<int32_t>(value)));
      return MovedReference::kMoved;
    }
    case R_AARCH64_ADR_PREL_PG_HI21: {
      int64_t pages = static_cast<int64_t>(target >> 12) - static_cast<int64_t>(place >> 12);
      if (pages < -(int64_t{1} << 20) || pages >= (int64_t{1} << 20)) return MovedReference::kOutOfReach;
      uint32_t bits = static_cast<uint32_t>(pages) & 0x1fffff;
      instruction &= ~((uint32_t{3} << 29) | (uint32_t{0x7ffff} << 5));
      instruction |= (bits & 3) << 29 | (bits >> 2) << 5;
      store_field(field, instruction);
      return MovedReference::kMoved;
    }
    case R_AARCH64_ADD_ABS_LO12_NC:
    case R_AARCH64_LDST8_ABS_LO12_NC: scale = 0; break;
    case R_AARCH64_LDST16_ABS_LO12_NC: scale = 1; break;
    case R_AARCH64_LDST32_ABS_LO12_NC: scale = 2; break;
    case R_AARCH64_LDST64_ABS_LO12_NC: scale = 3; break;
    case R_AARCH64_LDST128_ABS_LO12_NC: scale = 4; break;
    default: return MovedReference::kUnknownKind;
  }
  uint64_t low = target & 0xfff;
  // A load of 2^scale bytes names only such multiples.
  if (low & ((uint64_t{1} << scale) - 1)) return MovedReference::kOutOfReach;
  instruction &= ~(uint32_t{0xfff} << 10);
  instruction |= static_cast<uint32_t>(low >> scale) << 10;
  store_field(field, instruction);
  return MovedReference::kMoved;
}

// x86-64 kernels use 4 KiB pages alone; aarch64 kernels may use 4, 16 or
// 64 KiB.
constexpr Architecture kArchitectures[] = {
    {"x86-64", {"x86_64", "amd64", ""}, "x86_64-linux-gnu", EM_X86_64, uint64_t{4} << 10, R_X86_64_64, R_X86_64_RELATIVE, move_x86_64},
    {"aarch64", {"arm64", "", ""}, "aarch64-linux-gnu", EM_AARCH64, uint64_t{64} << 10, R_AARCH64_ABS64, R_AARCH64_RELATIVE,
     move_aarch64},
};

#if defined(__x86_64__)
constexpr std::string_view kHost = "x86-64";
#elif defined(__aarch64__)
constexpr std::string_view kHost = "aarch64";
#else
#error "no row in the architecture table for the machine this is built for"
#endif

}  // namespace

std::span<const Architecture> architectures() { return kArchitectures; }

const Architecture* architecture_of_machine(uint16_t machine) {
  for (const Architecture& architecture : kArchitectures)
    if (architecture.machine == machine) return &architecture;
  return nullptr;
}

const Architecture* architecture_named(std::string_view name) {
  for (const Architecture& architecture : kArchitectures) {
    if (architecture.name == name) return &architecture;
    for (std::string_view spelling : architecture.spellings)
      if (!spelling.empty() && spelling == name) return &architecture;
  }
  return nullptr;
}

const Architecture& host_architecture() { return *architecture_named(kHost); }

std::string architecture_names() {
  std::string names;
  for (const Architecture& architecture : kArchitectures) {
    if (!names.empty()) names += ", ";
    names += architecture.name;
  }
  return names;
}
