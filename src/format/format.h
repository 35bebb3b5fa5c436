// The bytes the packer writes and the launcher reads: the attached data and
// its entry stream, the launcher's info section, the reuse modes, and the
// checksum both sides compute. Header-only and free of any other module, so
// the launcher, the packer, the fuzz targets and the seed generator all hold
// the same rules and cannot drift apart.
#ifndef VORLAN_SRC_FORMAT_FORMAT_H_
#define VORLAN_SRC_FORMAT_FORMAT_H_

#include <libdeflate.h>
#include <signal.h>
#include <time.h>

#include <stddef.h>
#include <stdint.h>

// --- Attached data ---
// MAGIC, Zstandard frames back to back whose contents, one after the other,
// are the entry stream, then an 8-byte little-endian trailer holding
// MAGIC_SIZE + the frames' length. A reader that decodes frame after frame
// (zstd -d, a streaming decoder) sees one stream; a reader that knows where
// each frame begins (the index says) can decode them side by side.
//
// The packer cuts the entry stream into frames of PAYLOAD_FRAME_SIZE bytes
// of content at most, at record boundaries: a frame begins with a record,
// except that a record longer than PAYLOAD_FRAME_SIZE begins a run of
// frames of its own, each but the last exactly PAYLOAD_FRAME_SIZE long,
// and the record after it begins a new frame. Every frame declares its
// content size and carries no checksum (records carry their own).
inline constexpr char PAYLOAD_MAGIC[] = "QVZ";
inline constexpr size_t PAYLOAD_MAGIC_SIZE = 3;
inline constexpr size_t PAYLOAD_TRAILER_SIZE = 8;

// Largest window the launcher's decoder accepts with default parameters.
inline constexpr unsigned PAYLOAD_MAX_WINDOW_LOG = 27;
// Largest window the packer chooses on its own: the history a cold start
// keeps in memory, which beyond 2^23 buys a fraction of a percent of size.
inline constexpr unsigned PAYLOAD_DEFAULT_MAX_WINDOW_LOG = 23;
inline constexpr unsigned PAYLOAD_MIN_WINDOW_LOG = 10;

// Content bytes of a frame. Chosen by measurement: on the bench corpus at
// the default level, frames of this size cost about 1 % of size against one
// frame, and a launcher that decodes frames side by side holds one frame
// per thread and one for the reader.
inline constexpr uint64_t PAYLOAD_FRAME_SIZE = uint64_t{4} << 20;
// Frames larger than this (made by a packer with another frame size) are
// decoded as one stream, as before frames: the memory side by side decoding
// takes is a few of them.
inline constexpr uint64_t PAYLOAD_MAX_PARALLEL_FRAME_SIZE = uint64_t{16} << 20;

// --- Entry stream ---
// Entry record: name NUL, flags, then either link_target NUL (ENTRY_SYMLINK)
// or size (u64 LE), checksum (u32 LE) and size content bytes. An empty name
// is the end record.
inline constexpr uint8_t ENTRY_EXECUTABLE = 1;
inline constexpr uint8_t ENTRY_SYMLINK = 2;

// A name or link target holds at most ENTRY_NAME_CAPACITY - 1 bytes.
inline constexpr size_t ENTRY_NAME_CAPACITY = 1024;

// Bytes of a file record between its flags and its content: size, checksum.
inline constexpr size_t ENTRY_SIZE_BYTES = 8;
inline constexpr size_t ENTRY_CHECKSUM_BYTES = 4;

// CRC-32 (ISO 3309 / ITU-T V.42, the values zlib's crc32 gives) of length
// bytes, continuing from crc (0 to start). libdeflate's is several times
// faster on processors with carry-less multiplication and takes any length.
inline uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  return libdeflate_crc32(crc, data, length);
}

// A stored checksum is never 0: the launcher uses 0 for "no readable file at
// the target path", which a stored 0 would match. A CRC of 0 is stored as 1.
inline constexpr uint32_t CHECKSUM_NO_FILE = 0;
inline constexpr uint32_t stored_checksum_of(uint32_t crc) { return crc == CHECKSUM_NO_FILE ? 1 : crc; }
inline constexpr bool is_valid_stored_checksum(uint32_t checksum) { return checksum != CHECKSUM_NO_FILE; }

// --- Little-endian integers, as every integer of the formats is stored ---

// The count low bytes of bytes, least significant first.
inline uint64_t load_little_endian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The count low bytes of value into bytes, least significant first.
inline void store_little_endian(unsigned char* bytes, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// --- Reuse modes: how a start decides the target directory is complete ---
// REUSE_CHECKSUM: every start compares the CRC-32 of every file, against
// the index when the launcher has a usable one, else while decoding the
// attached data (which a difference also calls for, to repair it). REUSE_STAT: a start whose record of file identities
// still matches the disk runs the application without decoding anything.
inline constexpr unsigned char REUSE_CHECKSUM = 0;
inline constexpr unsigned char REUSE_STAT = 1;
inline constexpr const char* REUSE_MODE_NAMES[] = {"checksum", "stat"};
inline constexpr unsigned char REUSE_MODE_COUNT = 2;

// The name of a stored mode byte among names; a value no launcher knows
// reads as the first, the mode every launcher honours.
template <size_t N>
inline constexpr const char* mode_name(const char* const (&names)[N], unsigned char mode) {
  return mode < N ? names[mode] : names[0];
}

inline constexpr const char* reuse_mode_name(unsigned char mode) {
  return mode_name(REUSE_MODE_NAMES, mode);
}

// Name of the record of file identities in the target directory; the packer
// refuses an entry of this name.
inline constexpr char REUSE_RECORD_NAME[] = ".vorlan-reuse";

// --- Signals: the stop grace period and the signals passed on as they are ---
// A stop signal gives the application STOP_GRACE_SECONDS (u32) before
// SIGKILL; 0 never kills. FORWARD_SIGNALS is a set of signals 1 to 64, bit
// N-1 for signal N, that the launcher sends on to the application unchanged.
inline constexpr uint32_t DEFAULT_STOP_GRACE_SECONDS = 5;
inline constexpr size_t STOP_GRACE_BYTES = 4;
inline constexpr size_t FORWARD_SIGNALS_BYTES = 8;
inline constexpr int LAST_SIGNAL = 64;  // SIGRTMAX
// What a stop signal becomes for the application: STOP_SIGNAL_INTERRUPT
// passes SIGINT on whichever stop signal came, STOP_SIGNAL_SAME the signal
// itself (a server that cleans up on SIGTERM gets SIGTERM). One byte; an
// unknown value reads as STOP_SIGNAL_INTERRUPT.
inline constexpr unsigned char STOP_SIGNAL_INTERRUPT = 0;
inline constexpr unsigned char STOP_SIGNAL_SAME = 1;
inline constexpr const char* STOP_SIGNAL_MODE_NAMES[] = {"interrupt", "same"};
inline constexpr unsigned char STOP_SIGNAL_MODE_COUNT = 2;
inline constexpr const char* stop_signal_mode_name(unsigned char mode) {
  return mode_name(STOP_SIGNAL_MODE_NAMES, mode);
}
// Whether a first start shows, on a terminal, how far its unpacking has come
// and which targets it passed over: PROGRESS_TERMINAL when standard error is
// a terminal, PROGRESS_NEVER not at all. One byte; an unknown value reads as
// PROGRESS_TERMINAL.
inline constexpr unsigned char PROGRESS_TERMINAL = 0;
inline constexpr unsigned char PROGRESS_NEVER = 1;
inline constexpr const char* PROGRESS_MODE_NAMES[] = {"terminal", "never"};
inline constexpr unsigned char PROGRESS_MODE_COUNT = 2;
inline constexpr const char* progress_mode_name(unsigned char mode) { return mode_name(PROGRESS_MODE_NAMES, mode); }
// SIGRTMIN as the system's tools name it (kill -l, after the GNU C library).
// The launcher's own C library, musl, keeps it for itself, as both keep 32
// and 33.
inline constexpr int FIRST_REAL_TIME_SIGNAL = 34;

inline constexpr uint64_t signal_bit(int signal_number) {
  return uint64_t{1} << (signal_number - 1);
}

// The signals that may be in FORWARD_SIGNALS. Left out: what cannot be
// caught (KILL, STOP), what the launcher itself relies on (INT, QUIT, TERM,
// CHLD), job control (TSTP, TTIN, TTOU, CONT), what the kernel raises at the
// launcher for the launcher's own doing (ILL, TRAP, ABRT, BUS, FPE, SEGV,
// SYS, PIPE, XCPU, XFSZ) and the C libraries' own 32 to 34.
inline constexpr uint64_t FORWARDABLE_SIGNALS =
    signal_bit(SIGHUP) | signal_bit(SIGUSR1) | signal_bit(SIGUSR2) | signal_bit(SIGALRM) |
    signal_bit(SIGSTKFLT) | signal_bit(SIGURG) | signal_bit(SIGVTALRM) | signal_bit(SIGPROF) |
    signal_bit(SIGWINCH) | signal_bit(SIGIO) | signal_bit(SIGPWR) |
    ~(signal_bit(FIRST_REAL_TIME_SIGNAL + 1) - 1);

// --- The launcher's temporaries ---
// TEMPORARY_PREFIX, TEMPORARY_DIGITS lower-case hexadecimal digits (random),
// TEMPORARY_SUFFIX. A start removes stale ones of this form from the
// directories it writes, so the packer refuses an entry named so.
inline constexpr char TEMPORARY_PREFIX[] = ".vorlan-";
inline constexpr size_t TEMPORARY_DIGITS = 16;
inline constexpr char TEMPORARY_SUFFIX[] = ".tmp";
inline constexpr size_t TEMPORARY_NAME_LENGTH = sizeof TEMPORARY_PREFIX - 1 + TEMPORARY_DIGITS + sizeof TEMPORARY_SUFFIX - 1;

// Whether the name (one path component) has the launcher's temporary form.
inline bool is_temporary_name(const char* name) {
  for (size_t i = 0; i < TEMPORARY_NAME_LENGTH; ++i) {
    char c = name[i];
    if (i < sizeof TEMPORARY_PREFIX - 1) {
      if (c != TEMPORARY_PREFIX[i]) return false;
    } else if (i < sizeof TEMPORARY_PREFIX - 1 + TEMPORARY_DIGITS) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    } else if (c != TEMPORARY_SUFFIX[i - (sizeof TEMPORARY_PREFIX - 1 + TEMPORARY_DIGITS)]) {
      return false;
    }
  }
  return name[TEMPORARY_NAME_LENGTH] == '\0';
}

// --- The launcher's sections ---
// .vorlan.attached holds the attached data. .vorlan.info holds, in order and
// unaligned after the first field:
//   ATTACHED_DATA_SIZE      u64 LE, the length of the attached data
//   TARGET_DIRECTORY_SPEC   text, NUL-terminated
//   BUILD_VERSION           text, NUL-terminated
//   REUSE_MODE              one byte (REUSE_CHECKSUM or REUSE_STAT)
//   ATTACHED_DATA_IDENTITY  ATTACHED_DATA_IDENTITY_SIZE bytes, SHA-256 of the
//                           attached data
//   STOP_GRACE_SECONDS      u32 LE (STOP_GRACE_BYTES)
//   FORWARD_SIGNALS         u64 LE (FORWARD_SIGNALS_BYTES)
//   STOP_SIGNAL_MODE        one byte (STOP_SIGNAL_INTERRUPT or STOP_SIGNAL_SAME)
//   PROGRESS_MODE           one byte (PROGRESS_TERMINAL or PROGRESS_NEVER)
// Launchers older than reuse modes end after the version; readers take such
// a launcher as REUSE_CHECKSUM. Launchers older than the signal settings end
// after the identity; readers take them as DEFAULT_STOP_GRACE_SECONDS and no
// forwarded signals. Launchers older than the stop signal's mode end after
// the forwarded signals; readers take them as STOP_SIGNAL_INTERRUPT.
// Launchers older than the progress mode end after the stop signal's mode;
// readers take them as PROGRESS_TERMINAL.
inline constexpr char ATTACHED_SECTION_NAME[] = ".vorlan.attached";
inline constexpr char INFO_SECTION_NAME[] = ".vorlan.info";
inline constexpr size_t INFO_SIZE_BYTES = 8;
inline constexpr size_t ATTACHED_DATA_IDENTITY_SIZE = 32;

// The texts a launcher carries when its build names none. Macros as well,
// because a character array can only be initialised from a literal.
#define VORLAN_DEFAULT_TARGET_DIRECTORY_SPEC "{CACHE_DIR}/quorvel/{VERSION}"
#define VORLAN_DEFAULT_BUILD_VERSION "0.21.0"
inline constexpr char DEFAULT_TARGET_DIRECTORY_SPEC[] = VORLAN_DEFAULT_TARGET_DIRECTORY_SPEC;
inline constexpr char DEFAULT_BUILD_VERSION[] = VORLAN_DEFAULT_BUILD_VERSION;

// --- The index of entry records ---
// .vorlan.index lets a start check the target directory without decoding
// the attached data. The section holds INDEX_SIZE_BYTES (u64 LE, the length
// of what follows; 0: no index), then the index:
//   INDEX_MAGIC             4 bytes
//   identity                ATTACHED_DATA_IDENTITY_SIZE bytes, SHA-256 of the
//                           attached data the index describes
//   encoding                one byte: INDEX_RAW or INDEX_ZSTD
//   records size            u64 LE, the length of the records once decoded
//   body size               u64 LE
//   body                    the records, as encoding says
//   checksum                u32 LE, CRC-32 of every byte of the index before it
// The records are the entry stream's records without content, in stream
// order, ended by the end record: name NUL, flags, then link_target NUL or
// size and checksum. An index that fails any check is not used: the start
// reads the attached data instead.
// Between the body and the checksum an index may carry the modification
// times of the files (an index without them, as `link` of bare attached
// data makes, leaves every file the time it is written at):
//   INDEX_TIMES_MAGIC       4 bytes
//   encoding                one byte: INDEX_RAW or INDEX_ZSTD
//   times size              u64 LE, the length of the times once decoded:
//                           INDEX_TIME_BYTES for every record
//   body size               u64 LE
//   body                    the times, as encoding says: for each record in
//                           stream order, seconds (i64 LE) and nanoseconds
//                           (u32 LE, below 10^9) of the modification time;
//                           all zero for a link, whose time is not kept
// Kept beside the records rather than in them, so the records stay the
// entry stream's own and every reader of them stays as it is.
// After the times (or the body, when there are none) an index may list the
// frames of the attached data (an index without them is read as before;
// a start then decodes the frames as one stream):
//   INDEX_FRAMES_MAGIC      4 bytes
//   encoding                one byte: INDEX_RAW or INDEX_ZSTD
//   frames size             u64 LE, the length of the list once decoded:
//                           INDEX_FRAME_BYTES for every frame
//   body size               u64 LE
//   body                    the list, as encoding says: for each frame in
//                           order, its offset in the attached data (u64 LE,
//                           from the magic's first byte; the first frame's
//                           is PAYLOAD_MAGIC_SIZE, each next one's larger)
//                           and its first record (u64 LE): the ordinal, from
//                           0, of the record its first content byte belongs
//                           to; the end record's ordinal is the count of
//                           records. A frame whose first record is the one
//                           of the frame before continues that record's
//                           content; any other frame begins with its record.
inline constexpr char INDEX_SECTION_NAME[] = ".vorlan.index";
inline constexpr size_t INDEX_SIZE_BYTES = 8;
inline constexpr char INDEX_MAGIC[] = "QVI1";
inline constexpr size_t INDEX_MAGIC_SIZE = 4;
inline constexpr unsigned char INDEX_RAW = 0;
inline constexpr unsigned char INDEX_ZSTD = 1;
inline constexpr size_t INDEX_HEADER_SIZE = INDEX_MAGIC_SIZE + ATTACHED_DATA_IDENTITY_SIZE + 1 + 8 + 8;
inline constexpr size_t INDEX_CHECKSUM_BYTES = 4;
// Records beyond this size are not decoded by a launcher, whose memory must
// stay small; such an index is ignored.
inline constexpr uint64_t INDEX_MAX_RECORDS_SIZE = uint64_t{64} << 20;
inline constexpr char INDEX_TIMES_MAGIC[] = "QVT1";
inline constexpr size_t INDEX_TIMES_HEADER_SIZE = INDEX_MAGIC_SIZE + 1 + 8 + 8;
inline constexpr size_t INDEX_TIME_SECONDS_BYTES = 8;
inline constexpr size_t INDEX_TIME_NANOSECONDS_BYTES = 4;
inline constexpr size_t INDEX_TIME_BYTES = INDEX_TIME_SECONDS_BYTES + INDEX_TIME_NANOSECONDS_BYTES;
inline constexpr uint32_t NANOSECONDS_PER_SECOND = 1000000000;
inline constexpr char INDEX_FRAMES_MAGIC[] = "QVF1";
inline constexpr size_t INDEX_FRAME_OFFSET_BYTES = 8;
inline constexpr size_t INDEX_FRAME_RECORD_BYTES = 8;
inline constexpr size_t INDEX_FRAME_BYTES = INDEX_FRAME_OFFSET_BYTES + INDEX_FRAME_RECORD_BYTES;

// The modification time recorded at at (INDEX_TIME_BYTES); false for
// nanoseconds out of range, which no file system gives.
inline bool load_recorded_time(const unsigned char* at, struct timespec* time) {
  uint64_t nanoseconds =
      load_little_endian(at + INDEX_TIME_SECONDS_BYTES, static_cast<int>(INDEX_TIME_NANOSECONDS_BYTES));
  if (nanoseconds >= NANOSECONDS_PER_SECOND) return false;
  time->tv_sec = static_cast<time_t>(
      static_cast<int64_t>(load_little_endian(at, static_cast<int>(INDEX_TIME_SECONDS_BYTES))));
  time->tv_nsec = static_cast<long>(nanoseconds);
  return true;
}

// Frame k of a list of frames (INDEX_FRAME_BYTES each): where it begins,
// and the ordinal of its first record.
inline uint64_t listed_frame_offset(const unsigned char* list, size_t k) {
  return load_little_endian(list + k * INDEX_FRAME_BYTES, static_cast<int>(INDEX_FRAME_OFFSET_BYTES));
}
inline uint64_t listed_frame_first_record(const unsigned char* list, size_t k) {
  return load_little_endian(list + k * INDEX_FRAME_BYTES + INDEX_FRAME_OFFSET_BYTES,
                            static_cast<int>(INDEX_FRAME_RECORD_BYTES));
}

// --- Where a launcher unpacks, and which of its older builds it removes ---
// .vorlan.targets holds, in order and unaligned after the first field:
//   KEEP_BUILDS             u32 LE: how many unused older builds of the same
//                           application a first start leaves beside its
//                           target; KEEP_BUILDS_ALL removes none
//   APPLICATION_NAME        text, NUL-terminated; the mark of its builds,
//                           empty for none (then nothing is ever removed)
//   TARGET_DIRECTORY_SPECS  texts, each NUL-terminated, then an empty text:
//                           the target specs a start tries in order; the
//                           first is TARGET_DIRECTORY_SPEC
// Launchers without this section have TARGET_DIRECTORY_SPEC alone, no name
// and KEEP_BUILDS_ALL.
inline constexpr char TARGETS_SECTION_NAME[] = ".vorlan.targets";
inline constexpr size_t KEEP_BUILDS_BYTES = 4;
inline constexpr uint32_t KEEP_BUILDS_ALL = 0xffffffff;
inline constexpr uint32_t DEFAULT_KEEP_BUILDS = 1;
// Every build kept is held locked while the others are looked at, so the
// count stays far below any descriptor limit.
inline constexpr uint32_t KEEP_BUILDS_MAX = 64;
// An application name is one path component: at most this many bytes with
// its NUL, none of them '/', '{', '}' or a control character, not "." or "..".
inline constexpr size_t APPLICATION_NAME_CAPACITY = 256;

// The file a running launcher holds locked (shared) in its target directory
// and whose content, the application's name, marks the directory as one of
// that application's builds. The packer refuses an entry of this name.
inline constexpr char BUILD_MARK_NAME[] = ".vorlan-build";

// The file whose exclusive lock (flock) the one start that unpacks into a
// target holds while it writes, so that others starting at the same time
// wait for its tree instead of writing one each. The packer refuses an
// entry of this name. Its holder keeps giving it another size (1 to
// UNPACK_LOCK_MARK_SIZES bytes, none of them written) as it works; only
// that the size changes means anything.
inline constexpr char UNPACK_LOCK_NAME[] = ".vorlan-unpack";
inline constexpr long UNPACK_LOCK_MARK_SIZES = 64;

// The file that every start writing into a target holds (flock, shared)
// from before its first temporary until its pass completes, when the last
// of them removes it: a target without it has no temporary a killed start
// left, so only a target that carries it is swept. The packer refuses an
// entry of this name.
inline constexpr char WRITING_MARK_NAME[] = ".vorlan-writing";

// --- How the application is started ---
// .vorlan.command holds COMMAND_SIZE_BYTES (u64 LE, the length of what
// follows), then, unaligned:
//   ARGV0_MODE              one byte: the application's argv[0] is the
//                           launcher's path (ARGV0_LAUNCHER) or the
//                           program's own in the target (ARGV0_PROGRAM)
//   ARGUMENT_COUNT          u32 LE, then that many texts, each
//                           NUL-terminated: arguments put before the caller's
//   VARIABLE_COUNT          u32 LE, then that many NAME=VALUE texts, each
//                           NUL-terminated: variables set for the application
// In the texts COMMAND_TARGET_PLACEHOLDER stands for the target directory.
// A length of 0, like a launcher without the section, means ARGV0_LAUNCHER
// and no arguments or variables: the packer writes it so, and a launcher
// started the usual way carries the bytes it always did.
inline constexpr char COMMAND_SECTION_NAME[] = ".vorlan.command";
inline constexpr size_t COMMAND_SIZE_BYTES = 8;
inline constexpr size_t COMMAND_COUNT_BYTES = 4;
inline constexpr unsigned char ARGV0_LAUNCHER = 0;
inline constexpr unsigned char ARGV0_PROGRAM = 1;
inline constexpr const char* ARGV0_MODE_NAMES[] = {"launcher", "program"};
inline constexpr unsigned char ARGV0_MODE_COUNT = 2;
inline constexpr const char* argv0_mode_name(unsigned char mode) { return mode_name(ARGV0_MODE_NAMES, mode); }
inline constexpr char COMMAND_TARGET_PLACEHOLDER[] = "{TARGET}";
// What the packer writes at most, so that a launcher's copy of it stays
// small beside the caller's own arguments.
inline constexpr uint64_t COMMAND_MAX_SIZE = uint64_t{1} << 16;

// The command settings (size bytes at bytes, without the length field) as
// they lie: the mode, and where the arguments and the variables begin.
// False when they do not hold together: a count of texts past the end, a
// text without its NUL, or bytes after the last text.
struct CommandLayout {
  unsigned char argv0 = ARGV0_LAUNCHER;
  uint32_t argument_count = 0;
  const char* arguments = nullptr;  // the first text; each next one after the NUL
  uint32_t variable_count = 0;
  const char* variables = nullptr;
};

inline bool read_command_layout(const unsigned char* bytes, uint64_t size, CommandLayout* layout) {
  *layout = CommandLayout{};
  if (size == 0) return true;
  uint64_t at = 1;
  layout->argv0 = bytes[0];
  // Skips count texts from at; false when they run past the end.
  auto skip_texts = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      while (at < size && bytes[at] != 0) ++at;
      if (at == size) return false;
      ++at;
    }
    return true;
  };
  if (size - at < COMMAND_COUNT_BYTES) return false;
  layout->argument_count = static_cast<uint32_t>(load_little_endian(bytes + at, static_cast<int>(COMMAND_COUNT_BYTES)));
  at += COMMAND_COUNT_BYTES;
  layout->arguments = reinterpret_cast<const char*>(bytes + at);
  if (!skip_texts(layout->argument_count) || size - at < COMMAND_COUNT_BYTES) return false;
  layout->variable_count = static_cast<uint32_t>(load_little_endian(bytes + at, static_cast<int>(COMMAND_COUNT_BYTES)));
  at += COMMAND_COUNT_BYTES;
  layout->variables = reinterpret_cast<const char*>(bytes + at);
  return skip_texts(layout->variable_count) && at == size;
}

// The default version of a named application: this many hexadecimal digits
// of the SHA-256 of its attached data, so every different build has its own
// directory and the same inputs always the same one.
inline constexpr size_t DEFAULT_VERSION_DIGITS = 12;

#endif  // VORLAN_SRC_FORMAT_FORMAT_H_
