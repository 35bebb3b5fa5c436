// The index of entry records a launcher checks its target directory against
// before it decodes anything (layout in format.h).
#ifndef VORLAN_SRC_PACK_INDEX_H_
#define VORLAN_SRC_PACK_INDEX_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "pack/attached.h"
#include "pack/entries.h"
#include "pack/inspect.h"

using AttachedIdentity = std::array<uint8_t, ATTACHED_DATA_IDENTITY_SIZE>;

// The records of entries without their content, end record included: what
// the attached data written for entries hold, less the file bytes.
std::string index_records_of(const std::vector<PackEntry>& entries);

// What link takes from attached data stored alone in a file, all from one
// read of it front to back, so that none of it can describe other bytes
// than the rest: the SHA-256 of the bytes, the frames found among them and,
// when asked for, their records.
struct AttachedInput {
  AttachedIdentity identity{};
  // index_records_of's form, every checksum checked; nullopt when not asked
  // for, or when they do not decode (why in damage).
  std::optional<std::string> records;
  std::string damage;
  // nullopt when the frames cannot be walked (attached data from before
  // frames, or damaged).
  std::optional<std::vector<AttachedFrame>> frames;
};

// Reads the size bytes of the open file fd, named path in messages, once.
// Throws PackError when they cannot be read.
AttachedInput read_attached_input_once(int fd, const std::filesystem::path& path, uint64_t size,
                                       bool decode_records);

// The modification times of entries for the index, one per record in
// stream order (a link's all zero), decoded: INDEX_TIME_BYTES each.
std::string index_times_of(const std::vector<PackEntry>& entries);

// The frames list of the index (INDEX_FRAME_BYTES per frame, decoded) for
// frames, the frames of attached data whose records, the end record not
// among them, are records: each frame's offset and the ordinal of the
// record its first byte belongs to. Throws DamagedLauncher when the frames
// do not add up to the records.
std::string index_frames_of(const std::vector<Record>& records, const std::vector<AttachedFrame>& frames);

// Same for records in index_records_of's form. Throws DamagedLauncher also
// when they do not parse.
std::string index_frames_of_records(std::string_view records, const std::vector<AttachedFrame>& frames);

// The first way in which listed (an index's frames list, decoded) fails to
// list frames, the frames found by walking attached data whose records, the
// end record not among them, are records: a frame whose offset or first
// record differs, or a count that differs. nullopt when it lists them
// exactly. Throws DamagedLauncher when the frames do not add up to the
// records.
std::optional<std::string> frames_difference(std::string_view listed, const std::vector<Record>& records,
                                             const std::vector<AttachedFrame>& frames);

// The index for records, describing the attached data whose SHA-256 is
// identity, with the files' modification times when times is given
// (index_times_of of the same entries) and the list of frames when frames
// is given (index_frames_of_records); each part is compressed when
// that makes it smaller.
std::string build_index(std::string_view records, const AttachedIdentity& identity,
                        const std::string* times = nullptr, const std::string* frames = nullptr);

// The frames list an index holds (decoded, INDEX_FRAME_BYTES per frame),
// when it is whole, describes the attached data with identity and carries
// one; otherwise nullopt, with the reason in *why.
std::optional<std::string> frames_of_index(std::string_view index, const AttachedIdentity& identity,
                                           std::string* why);

// The records an index holds, when it is whole and describes the attached
// data with identity; otherwise nullopt, with the reason in *why.
std::optional<std::string> records_of_index(std::string_view index, const AttachedIdentity& identity,
                                            std::string* why);

// The identity of the attached data an index read from image describes:
// the launcher's own, or for launchers from before that field, the one the
// index gives.
AttachedIdentity described_identity(const LauncherImage& image, std::string_view index);

// The modification times an index holds (decoded, INDEX_TIME_BYTES per
// record), when it is whole, describes the attached data with identity and
// carries times; otherwise nullopt, with the reason in *why.
std::optional<std::string> times_of_index(std::string_view index, const AttachedIdentity& identity,
                                          std::string* why);

// The records an index holds (records_of_index's result), parsed: every
// record whole, the end record last. nullopt, with the reason in *why, for
// records that do not parse.
std::optional<std::vector<Record>> parse_index_records(std::string_view records, std::string* why);

// The first way in which index (the bytes of .vorlan.index after its length)
// fails to describe the records decoded from the attached data whose
// SHA-256 is identity: damage to the index itself, or a record whose name,
// kind, size, checksum or link target differs, or a count that differs.
// nullopt when it describes them exactly.
std::optional<std::string> index_difference(std::string_view index, const AttachedIdentity& identity,
                                            const std::vector<Record>& decoded);

#endif  // VORLAN_SRC_PACK_INDEX_H_
