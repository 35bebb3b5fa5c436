/*
 * Builds the index a launcher carries and reads it back. The records without content, the optional
 * modification times and the optional frame list are each stored as a part: an encoding byte, the
 * decoded size and the body size, then the body. An index is the index magic, the 32-byte identity
 * of the attached data, the records part, then a times part and a frames part each behind its own
 * magic, and finally a CRC-32 of everything before it. parts_of_index checks and decodes all of
 * this in one pass, and each public reader runs it again in full. index_difference and
 * frames_difference compare a decoded index with what was found by reading the attached data
 * itself.
 */
#include "pack/index.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "pack/attached.h"
#include "pack/identity.h"
#include "pack/inspect.h"

namespace {

// The index is small and built once per launcher: the strongest level costs
// next to nothing.
constexpr int kIndexLevel = 19;

// Appends the low count bytes of value, least significant first; count may be at most 8, the size
// of the local buffer.
void append_little_endian(std::string& out, uint64_t value, int count) {
  unsigned char bytes[8];
  store_little_endian(bytes, value, count);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

// Does no bounds check: each caller has already made sure that count bytes lie at at.
uint64_t little_endian_at(std::string_view bytes, size_t at, int count) {
  return load_little_endian(reinterpret_cast<const unsigned char*>(bytes.data() + at), count);
}

// Collects each record header as the decoder meets it. The end record's NUL is not included;
// read_attached_input_once adds it to give index_records_of's form.
class RecordCollector : public RecordVisitor {
 public:
  void begin(const Record& record) override {
    records += record_without_content(record);
  }
  std::string records;
};

}  // namespace

// The single NUL at the end is the end record, a record with an empty name. parse_index_records
// stops there and requires it to be the last byte.
std::string index_records_of(const std::vector<PackEntry>& entries) {
  std::string records;
  for (const PackEntry& entry : entries) records += record_header(entry);
  records += '\0';
  return records;
}

namespace {

// Hashing and walking the frames from the same input callback ties the identity and the frame list
// to the very same bytes, since read_attached_input reads each byte only once.
class IdentityAndFrames : public InputWatcher {
 public:
  explicit IdentityAndFrames(uint64_t size) : frames(size) {}
  void input(std::string_view bytes) override {
    hash.update(bytes.data(), bytes.size());
    frames.feed(bytes);
  }
  Sha256 hash;
  FrameWalker frames;
};

}  // namespace

// When decode_records is false, no visitor is passed, so read_attached_input only reads the bytes
// through the watcher and decodes nothing.
AttachedInput read_attached_input_once(int fd, const std::filesystem::path& path, uint64_t size,
                                       bool decode_records) {
  IdentityAndFrames watcher(size);
  RecordCollector collector;
  std::optional<std::string> damage =
      read_attached_input(fd, path, size, decode_records ? &collector : nullptr, watcher);
  AttachedInput input;
  input.identity = watcher.hash.finish();
  // Records are kept only when decoding reached the end without damage; otherwise the collected
  // text would cover only a prefix of the data.
  if (decode_records && !damage) input.records = std::move(collector.records) + '\0';
  if (damage) input.damage = std::move(*damage);
  // finish throws DamagedLauncher when the bytes do not walk as frames; frames then stays nullopt,
  // which marks data from before frames or damaged data, while the identity is still set.
  try {
    input.frames = watcher.frames.finish();
  } catch (const DamagedLauncher&) {
  }
  return input;
}

std::string index_times_of(const std::vector<PackEntry>& entries) {
  std::string times;
  times.reserve((entries.size() + 1) * INDEX_TIME_BYTES);
  for (const PackEntry& entry : entries) {
    // Links and directories store zero times. The result holds one time per record and none for
    // the end record, the count index_difference requires.
    ModificationTime time = (entry.flags & (ENTRY_SYMLINK | ENTRY_DIRECTORY)) ? ModificationTime{} : entry.modified;
    append_little_endian(times, static_cast<uint64_t>(time.seconds), INDEX_TIME_SECONDS_BYTES);
    append_little_endian(times, time.nanoseconds, INDEX_TIME_NANOSECONDS_BYTES);
  }
  return times;
}

namespace {

// One part of the index: its encoding, decoded size and body size, then the
// body, compressed when that makes it smaller.
std::string encoded_part(std::string_view decoded) {
  // The bound is the largest output ZSTD_compress can produce, so a successful compression always
  // fits in body.
  std::string body(ZSTD_compressBound(decoded.size()), '\0');
  size_t compressed = ZSTD_compress(body.data(), body.size(), decoded.data(), decoded.size(), kIndexLevel);
  unsigned char encoding = INDEX_ZSTD;
  // Stored raw when compression fails or saves nothing. For example, 12 bytes that compress to 20
  // are kept as the 12 raw bytes, behind the same 17-byte header.
  if (ZSTD_isError(compressed) || compressed >= decoded.size()) {
    encoding = INDEX_RAW;
    body.assign(decoded);
  } else {
    body.resize(compressed);
  }
  std::string part(1, static_cast<char>(encoding));
  append_little_endian(part, decoded.size(), 8);
  append_little_endian(part, body.size(), 8);
  return part + body;
}

// The part that starts at at (its encoding byte) and lies within end,
// decoded; *next is where the part ends. nullopt, with the reason in *why.
std::optional<std::string> decoded_part(std::string_view index, size_t at, size_t end, size_t* next,
                                        std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // 17 is the header: 1 encoding byte plus two 8-byte sizes. The caller guarantees that at <= end.
  if (end - at < 17) return refuse("a part is cut short");
  unsigned char encoding = static_cast<unsigned char>(index[at]);
  uint64_t decoded_size = little_endian_at(index, at + 1, 8);
  uint64_t body_size = little_endian_at(index, at + 9, 8);
  at += 17;
  // Comparing against end - at, not at + body_size, keeps a huge stored size from overflowing past
  // the check.
  if (body_size > end - at) return refuse("its body size is wrong");
  if (decoded_size > INDEX_MAX_RECORDS_SIZE) return refuse("its records are too large");
  std::string_view body = index.substr(at, body_size);
  *next = at + body_size;
  if (encoding == INDEX_RAW) {
    if (decoded_size != body_size) return refuse("its records size is wrong");
    return std::string(body);
  }
  if (encoding != INDEX_ZSTD) return refuse("unknown encoding");
  std::string decoded(decoded_size, '\0');
  size_t got = ZSTD_decompress(decoded.data(), decoded.size(), body.data(), body.size());
  // got != decoded_size rejects a body that decodes to fewer bytes than its header claims.
  if (ZSTD_isError(got) || got != decoded_size) return refuse("its records do not decode");
  return decoded;
}

struct IndexParts {
  std::string records;
  std::optional<std::string> times;
  std::optional<std::string> frames;
};

// The optional part with magic at at, when one is there: false when none
// is; *part and *at updated when it is and decodes.
bool optional_part(std::string_view index, const char* magic, size_t* at, size_t end,
                   std::optional<std::string>* part, std::string* why) {
  if (end - *at < INDEX_MAGIC_SIZE || index.compare(*at, INDEX_MAGIC_SIZE, magic) != 0) return false;
  *part = decoded_part(index, *at + INDEX_MAGIC_SIZE, end, at, why);
  return true;
}

std::optional<IndexParts> parts_of_index(std::string_view index, const AttachedIdentity& identity,
                                         std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<IndexParts> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The checksum is checked before the magic and identity, so damage anywhere in the index is
  // reported as a checksum mismatch.
  if (index.size() < INDEX_HEADER_SIZE + INDEX_CHECKSUM_BYTES) return refuse("too short");
  size_t end = index.size() - INDEX_CHECKSUM_BYTES;
  if (little_endian_at(index, end, INDEX_CHECKSUM_BYTES) != crc32_update(0, index.data(), end))
    return refuse("its checksum does not match");
  if (index.compare(0, INDEX_MAGIC_SIZE, INDEX_MAGIC) != 0) return refuse("no index magic");
  // The identity sits right after the magic and must match the one the caller expects.
  if (memcmp(index.data() + INDEX_MAGIC_SIZE, identity.data(), identity.size()) != 0)
    return refuse("it describes other attached data");
  size_t at = INDEX_MAGIC_SIZE + identity.size();
  IndexParts parts;
  std::optional<std::string> records = decoded_part(index, at, end, &at, why);
  if (!records) return std::nullopt;
  parts.records = std::move(*records);
  if (optional_part(index, INDEX_TIMES_MAGIC, &at, end, &parts.times, why)) {
    if (!parts.times) return std::nullopt;
    // Only whole entries are checked here; index_difference checks that there is one time per
    // record.
    if (parts.times->size() % INDEX_TIME_BYTES != 0) return refuse("its times size is wrong");
  }
  if (optional_part(index, INDEX_FRAMES_MAGIC, &at, end, &parts.frames, why)) {
    if (!parts.frames) return std::nullopt;
    if (parts.frames->size() % INDEX_FRAME_BYTES != 0) return refuse("its frames size is wrong");
  }
  // Bytes left over between the last part and the checksum.
  if (at != end) return refuse(parts.times || parts.frames ? "its times size is wrong" : "its body size is wrong");
  return parts;
}

}  // namespace

// In the entry stream each record's header is followed by its content when it carries content.
// starts holds where each record begins, plus the end record, and stream_size adds the end
// record's single NUL byte.
std::string index_frames_of(const std::vector<Record>& records, const std::vector<AttachedFrame>& frames) {
  // Where each record begins in the entry stream; the end record last.
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (const Record& record : records) {
    starts.push_back(at);
    at += record_without_content(record).size() + (record.carries_content() ? record.size : 0);
  }
  starts.push_back(at);
  uint64_t stream_size = at + 1;
  std::string list;
  uint64_t content_at = 0;
  size_t record = 0;
  for (const AttachedFrame& frame : frames) {
    while (record + 1 < starts.size() && starts[record + 1] <= content_at) ++record;
    append_little_endian(list, frame.offset, INDEX_FRAME_OFFSET_BYTES);
    append_little_endian(list, record, INDEX_FRAME_RECORD_BYTES);
    content_at += frame.content_size;
  }
  // The frames' content sizes must add up to the whole entry stream, end record included.
  if (content_at != stream_size) {
    throw DamagedLauncher("the frames hold " + std::to_string(content_at) + " bytes, the records " +
                          std::to_string(stream_size));
  }
  return list;
}

std::string index_frames_of_records(std::string_view records, const std::vector<AttachedFrame>& frames) {
  std::string why;
  std::optional<std::vector<Record>> parsed = parse_index_records(records, &why);
  if (!parsed) throw DamagedLauncher("the records do not parse: " + why);
  return index_frames_of(*parsed, frames);
}

namespace {

struct ListedFrame {
  uint64_t offset;
  uint64_t record;
};

// The caller keeps ordinal below list.size() / INDEX_FRAME_BYTES.
ListedFrame listed_frame(std::string_view list, size_t ordinal) {
  size_t at = ordinal * INDEX_FRAME_BYTES;
  return {little_endian_at(list, at, INDEX_FRAME_OFFSET_BYTES),
          little_endian_at(list, at + INDEX_FRAME_OFFSET_BYTES, INDEX_FRAME_RECORD_BYTES)};
}

// A record by its ordinal from 0, numbered from 1 as every message does.
std::string record_label(const std::vector<Record>& records, uint64_t ordinal) {
  // Only a damaged list can name an ordinal beyond the end record.
  if (ordinal < records.size()) {
    return "record " + std::to_string(ordinal + 1) + " '" + printable(records[ordinal].name) + "'";
  }
  if (ordinal == records.size()) return "the end record";
  return "record " + std::to_string(ordinal + 1) + " (beyond the end record)";
}

}  // namespace

std::optional<std::string> frames_difference(std::string_view listed, const std::vector<Record>& records,
                                             const std::vector<AttachedFrame>& frames) {
  // Built from the frames that were walked, so both lists have the same layout; this throws when
  // the frames and records do not add up.
  const std::string found = index_frames_of(records, frames);
  size_t listed_count = listed.size() / INDEX_FRAME_BYTES;
  // Pairs are compared first, so a missing or extra frame shows as the first frame that differs
  // rather than as a bare count.
  for (size_t i = 0; i < listed_count && i < frames.size(); ++i) {
    ListedFrame in_index = listed_frame(listed, i);
    ListedFrame in_data = listed_frame(found, i);
    auto differs = [&](const std::string& what, const std::string& indexed, const std::string& data) {
      return "the index differs from the attached data at frame " + std::to_string(i + 1) + ": " + what + " " +
             indexed + " in the index, " + data + " in the attached data";
    };
    if (in_index.offset != in_data.offset) {
      // A frame left out or added shows as the offset of another frame,
      // damage inside the list as one where no frame begins.
      auto other = std::find_if(frames.begin(), frames.end(),
                                [&](const AttachedFrame& frame) { return frame.offset == in_index.offset; });
      std::string there = other == frames.end()
                              ? "where no frame begins"
                              : "where frame " + std::to_string(other - frames.begin() + 1) + " begins";
      return differs("it begins at byte", std::to_string(in_index.offset) + " (" + there + ")",
                     std::to_string(in_data.offset));
    }
    if (in_index.record != in_data.record) {
      // The frame begins inside the same record as the frame before it, so that record spans more
      // than one frame.
      bool continues = i > 0 && listed_frame(found, i - 1).record == in_data.record;
      return differs("its first record is", record_label(records, in_index.record),
                     record_label(records, in_data.record) + (continues ? " (which it continues)" : ""));
    }
  }
  if (listed_count != frames.size()) {
    return "the index lists " + std::to_string(listed_count) + " frames, the attached data hold " +
           std::to_string(frames.size());
  }
  return std::nullopt;
}

std::string build_index(std::string_view records, const AttachedIdentity& identity, const std::string* times,
                        const std::string* frames) {
  // The (pointer, count) constructor copies exactly INDEX_MAGIC_SIZE bytes, whatever the magic
  // contains.
  std::string index(INDEX_MAGIC, INDEX_MAGIC_SIZE);
  index.append(reinterpret_cast<const char*>(identity.data()), identity.size());
  index += encoded_part(records);
  if (times) {
    index.append(INDEX_TIMES_MAGIC, INDEX_MAGIC_SIZE);
    index += encoded_part(*times);
  }
  if (frames) {
    index.append(INDEX_FRAMES_MAGIC, INDEX_MAGIC_SIZE);
    index += encoded_part(*frames);
  }
  // The checksum covers every byte before it, as parts_of_index checks.
  append_little_endian(index, crc32_update(0, index.data(), index.size()), INDEX_CHECKSUM_BYTES);
  return index;
}

std::optional<std::string> records_of_index(std::string_view index, const AttachedIdentity& identity,
                                            std::string* why) {
  std::optional<IndexParts> parts = parts_of_index(index, identity, why);
  if (!parts) return std::nullopt;
  return std::move(parts->records);
}

namespace {

// One optional part of an index, or nullopt with the reason in *why.
std::optional<std::string> optional_part_of(std::string_view index, const AttachedIdentity& identity,
                                            std::string* why, std::optional<std::string> IndexParts::*part,
                                            const char* missing) {
  // The pointer to member selects times or frames. The whole index is parsed again, so the
  // checksum and identity are checked on every call.
  std::optional<IndexParts> parts = parts_of_index(index, identity, why);
  if (!parts) return std::nullopt;
  if (!((*parts).*part)) {
    if (why) *why = missing;
    return std::nullopt;
  }
  return std::move((*parts).*part);
}

}  // namespace

std::optional<std::string> times_of_index(std::string_view index, const AttachedIdentity& identity,
                                          std::string* why) {
  return optional_part_of(index, identity, why, &IndexParts::times, "it carries no modification times");
}

std::optional<std::string> frames_of_index(std::string_view index, const AttachedIdentity& identity,
                                           std::string* why) {
  return optional_part_of(index, identity, why, &IndexParts::frames, "it lists no frames");
}

namespace {

const char* kind_name(uint8_t flags) { return record_kind_name(flags); }

}  // namespace

std::optional<std::vector<Record>> parse_index_records(std::string_view records, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<std::vector<Record>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::vector<Record> parsed;
  size_t at = 0;
  // A text of 1 to ENTRY_NAME_CAPACITY - 1 bytes ended by a NUL.
  auto take_text = [&](std::string* text) {
    size_t end = records.find('\0', at);
    if (end == std::string_view::npos || end == at || end - at >= ENTRY_NAME_CAPACITY) return false;
    *text = std::string(records.substr(at, end - at));
    at = end + 1;
    return true;
  };
  for (uint64_t number = 1;; ++number) {
    std::string record_name = "record " + std::to_string(number);
    if (at >= records.size()) return refuse("its records end before the end record");
    // A NUL where a name would begin is the end record; anything after it is refused.
    if (records[at] == '\0') {
      if (at + 1 != records.size()) return refuse("bytes follow its end record");
      return parsed;
    }
    Record record;
    record.number = number;
    if (!take_text(&record.name)) return refuse(record_name + " has no name of at most 1023 bytes");
    if (at >= records.size()) return refuse(record_name + " is cut short");
    record.flags = static_cast<uint8_t>(records[at++]);
    if (!entry_flags_valid(record.flags)) return refuse(record_name + " has unknown flag bits");
    // Links are checked before sized kinds. A directory matches neither branch and holds only its
    // name and flags.
    if (record.is_link()) {
      if (!take_text(&record.link_target)) return refuse(record_name + " has no link target of at most 1023 bytes");
    } else if (record.is_sized()) {
      if (records.size() - at < ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES) return refuse(record_name + " is cut short");
      record.size = little_endian_at(records, at, ENTRY_SIZE_BYTES);
      record.checksum = static_cast<uint32_t>(little_endian_at(records, at + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
      at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
      // A hard link or copy stores its source name after its size and checksum.
      if (record.refers() && !take_text(&record.link_target)) {
        return refuse(record_name + " has no source name of at most 1023 bytes");
      }
    }
    parsed.push_back(std::move(record));
  }
}

std::optional<std::string> index_difference(std::string_view index, const AttachedIdentity& identity,
                                            const std::vector<Record>& decoded) {
  std::string why;
  std::optional<std::string> records = records_of_index(index, identity, &why);
  if (!records) return "the index is damaged: " + why;
  std::optional<std::vector<Record>> listed = parse_index_records(*records, &why);
  if (!listed) return "the index is damaged: " + why;
  // A launcher uses no times but for as many records as there are.
  std::optional<std::string> times = times_of_index(index, identity, nullptr);
  if (times && times->size() != listed->size() * INDEX_TIME_BYTES) {
    return "the index is damaged: it holds modification times for " +
           std::to_string(times->size() / INDEX_TIME_BYTES) + " records, not " + std::to_string(listed->size());
  }
  for (size_t i = 0; i < listed->size() && i < decoded.size(); ++i) {
    const Record& in_index = (*listed)[i];
    const Record& in_data = decoded[i];
    auto differs = [&](const std::string& what, const std::string& indexed, const std::string& data) {
      return "the index differs from the attached data at record " + std::to_string(i + 1) + " '" +
             printable(in_data.name) + "': " + what + " " + indexed + " in the index, " + data +
             " in the attached data";
    };
    if (in_index.name != in_data.name) return differs("its name is", "'" + printable(in_index.name) + "'", "'" + printable(in_data.name) + "'");
    // The kind is compared first to give a clearer message; the raw flags then catch the execute
    // bit. substr(6) keeps the last two of hex32's eight digits, the flag byte.
    if (kind_name(in_index.flags) != std::string(kind_name(in_data.flags)))
      return differs("it is a", kind_name(in_index.flags), kind_name(in_data.flags));
    if (in_index.flags != in_data.flags)
      return differs("its flags are", "0x" + hex32(in_index.flags).substr(6), "0x" + hex32(in_data.flags).substr(6));
    // Links and referring records are compared by target or source. Links have no size, and
    // directories have neither target nor size, so both skip the size and checksum checks.
    if (in_data.is_link() || in_data.refers()) {
      if (in_index.link_target != in_data.link_target) {
        return differs(in_data.is_link() ? "its target is" : "its source is",
                       "'" + printable(in_index.link_target) + "'", "'" + printable(in_data.link_target) + "'");
      }
      if (in_data.is_link()) continue;
    }
    if (in_data.is_directory()) continue;
    if (in_index.size != in_data.size)
      return differs("its size is", std::to_string(in_index.size), std::to_string(in_data.size));
    if (in_index.checksum != in_data.checksum)
      return differs("its checksum is", hex32(in_index.checksum), hex32(in_data.checksum));
  }
  if (listed->size() != decoded.size()) {
    return "the index lists " + std::to_string(listed->size()) + " records, the attached data hold " +
           std::to_string(decoded.size());
  }
  return std::nullopt;
}

AttachedIdentity described_identity(const LauncherImage& image, std::string_view index) {
  AttachedIdentity identity{};
  // Launchers older than the identity field cannot tell; the index is then
  // taken at its own word about which data it describes.
  std::string_view known = image.identity;
  // The index's own identity is taken only when the launcher gives none; either one is copied only
  // when it has exactly the identity's size.
  if (known.empty() && index.size() >= INDEX_MAGIC_SIZE + identity.size())
    known = index.substr(INDEX_MAGIC_SIZE, identity.size());
  if (known.size() == identity.size()) memcpy(identity.data(), known.data(), identity.size());
  return identity;
}
