#include "pack/index.h"

#include <zstd.h>

#include <cstring>

#include "pack/inspect.h"

namespace {

// The index is small and built once per launcher: the strongest level costs
// next to nothing.
constexpr int kIndexLevel = 19;

void append_little_endian(std::string& out, uint64_t value, int count) {
  unsigned char bytes[8];
  store_little_endian(bytes, value, count);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

uint64_t little_endian_at(std::string_view bytes, size_t at, int count) {
  return load_little_endian(reinterpret_cast<const unsigned char*>(bytes.data() + at), count);
}

class RecordCollector : public RecordVisitor {
 public:
  void begin(const Record& record) override {
    records += record.name;
    records += '\0';
    records += static_cast<char>(record.flags);
    if (record.is_link()) {
      records += record.link_target;
      records += '\0';
    } else {
      append_little_endian(records, record.size, ENTRY_SIZE_BYTES);
      append_little_endian(records, record.checksum, ENTRY_CHECKSUM_BYTES);
    }
  }
  std::string records;
};

}  // namespace

std::string index_records_of(const std::vector<PackEntry>& entries) {
  std::string records;
  for (const PackEntry& entry : entries) records += record_header(entry);
  records += '\0';
  return records;
}

std::string index_records_of_attached_file(const std::filesystem::path& path) {
  RecordCollector collector;
  read_attached_file(path, collector, true);
  collector.records += '\0';
  return std::move(collector.records);
}

std::string build_index(std::string_view records, const AttachedIdentity& identity) {
  std::string body(ZSTD_compressBound(records.size()), '\0');
  size_t compressed = ZSTD_compress(body.data(), body.size(), records.data(), records.size(), kIndexLevel);
  unsigned char encoding = INDEX_ZSTD;
  if (ZSTD_isError(compressed) || compressed >= records.size()) {
    encoding = INDEX_RAW;
    body.assign(records);
  } else {
    body.resize(compressed);
  }
  std::string index(INDEX_MAGIC, INDEX_MAGIC_SIZE);
  index.append(reinterpret_cast<const char*>(identity.data()), identity.size());
  index += static_cast<char>(encoding);
  append_little_endian(index, records.size(), 8);
  append_little_endian(index, body.size(), 8);
  index += body;
  append_little_endian(index, crc32_update(0, index.data(), index.size()), INDEX_CHECKSUM_BYTES);
  return index;
}

std::optional<std::string> records_of_index(std::string_view index, const AttachedIdentity& identity,
                                            std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (index.size() < INDEX_HEADER_SIZE + INDEX_CHECKSUM_BYTES) return refuse("too short");
  size_t end = index.size() - INDEX_CHECKSUM_BYTES;
  if (little_endian_at(index, end, INDEX_CHECKSUM_BYTES) != crc32_update(0, index.data(), end))
    return refuse("its checksum does not match");
  if (index.compare(0, INDEX_MAGIC_SIZE, INDEX_MAGIC) != 0) return refuse("no index magic");
  if (memcmp(index.data() + INDEX_MAGIC_SIZE, identity.data(), identity.size()) != 0)
    return refuse("it describes other attached data");
  size_t at = INDEX_MAGIC_SIZE + identity.size();
  unsigned char encoding = static_cast<unsigned char>(index[at]);
  uint64_t records_size = little_endian_at(index, at + 1, 8);
  uint64_t body_size = little_endian_at(index, at + 9, 8);
  if (body_size != end - INDEX_HEADER_SIZE) return refuse("its body size is wrong");
  if (records_size > INDEX_MAX_RECORDS_SIZE) return refuse("its records are too large");
  std::string_view body = index.substr(INDEX_HEADER_SIZE, body_size);
  if (encoding == INDEX_RAW) {
    if (records_size != body_size) return refuse("its records size is wrong");
    return std::string(body);
  }
  if (encoding != INDEX_ZSTD) return refuse("unknown encoding");
  std::string records(records_size, '\0');
  size_t got = ZSTD_decompress(records.data(), records.size(), body.data(), body.size());
  if (ZSTD_isError(got) || got != records_size) return refuse("its records do not decode");
  return records;
}
