// The small tree the index target checks its inputs against, shared with
// the seed generator so that some seeds describe it exactly: a program, a
// file one and two directories down, an empty file and a link.
#ifndef VORLAN_FUZZ_INDEX_FIXTURE_H_
#define VORLAN_FUZZ_INDEX_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"

struct FixtureEntry {
  std::string name;
  uint8_t flags;     // ENTRY_EXECUTABLE, ENTRY_SYMLINK or 0
  std::string data;  // a file's content or a link's target
};

inline const std::vector<FixtureEntry>& index_fixture() {
  static const std::vector<FixtureEntry> entries = {
      {"app", ENTRY_EXECUTABLE, "#!/bin/sh\necho app\n"},
      {"data/a.txt", 0, "some data\n"},
      {"data/deep/b.bin", 0, std::string("\x01\x02\x03\x00\xff", 5)},
      {"data/empty", 0, ""},
      {"link", ENTRY_SYMLINK, "data/a.txt"},
  };
  return entries;
}

// The index records of entries (see format.h), end record included.
inline std::string fixture_records(const std::vector<FixtureEntry>& entries) {
  std::string records;
  for (const FixtureEntry& entry : entries) {
    records += entry.name;
    records += '\0';
    records += static_cast<char>(entry.flags);
    if (entry.flags & ENTRY_SYMLINK) {
      records += entry.data;
      records += '\0';
      continue;
    }
    unsigned char field[8];
    store_little_endian(field, entry.data.size(), ENTRY_SIZE_BYTES);
    records.append(reinterpret_cast<const char*>(field), ENTRY_SIZE_BYTES);
    uint32_t crc = stored_checksum_of(crc32_update(0, entry.data.data(), entry.data.size()));
    store_little_endian(field, crc, ENTRY_CHECKSUM_BYTES);
    records.append(reinterpret_cast<const char*>(field), ENTRY_CHECKSUM_BYTES);
  }
  records += '\0';
  return records;
}

#endif  // VORLAN_FUZZ_INDEX_FIXTURE_H_
