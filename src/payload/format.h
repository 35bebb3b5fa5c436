// Layout of the attached data and of its entry stream. The packer writes it
// and the launcher reads it; both include this header so they cannot drift.
#ifndef VORLAN_SRC_PAYLOAD_FORMAT_H_
#define VORLAN_SRC_PAYLOAD_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

// Attached data: MAGIC, one Zstandard frame whose content is the entry
// stream, then an 8-byte little-endian trailer holding MAGIC_SIZE + frame
// length.
inline constexpr char PAYLOAD_MAGIC[] = "QVZ";
inline constexpr size_t PAYLOAD_MAGIC_SIZE = 3;
inline constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

// Entry record: name NUL, flags, then either link_target NUL (ENTRY_SYMLINK)
// or size (u64 LE), checksum (u32 LE, never 0) and size content bytes. An
// empty name is the end record.
inline constexpr uint8_t ENTRY_EXECUTABLE = 1;
inline constexpr uint8_t ENTRY_SYMLINK = 2;

// A name or link target holds at most ENTRY_NAME_CAPACITY - 1 bytes.
inline constexpr size_t ENTRY_NAME_CAPACITY = 1024;

// Largest window the launcher's decoder accepts with default parameters.
inline constexpr unsigned PAYLOAD_MAX_WINDOW_LOG = 27;
inline constexpr unsigned PAYLOAD_MIN_WINDOW_LOG = 10;

#endif  // VORLAN_SRC_PAYLOAD_FORMAT_H_
