// The attached data's payload stream and the unpacking stage that turns its
// entry records into files below the target directory.
#ifndef VORLAN_SRC_PAYLOAD_PAYLOAD_H_
#define VORLAN_SRC_PAYLOAD_PAYLOAD_H_

#include <stddef.h>
#include <stdint.h>

#include "launcher/launcher.h"
#include "payload/format.h"

inline constexpr size_t PAYLOAD_WINDOW_SIZE = 131072;
inline constexpr size_t COPY_CHUNK_SIZE = 32768;
inline constexpr int DIRECTORY_REGISTRY_CAPACITY = 1024;

// --- Payload stream: one per process, read once front to back. ---
// Every failure ends the process through fatal_exit with status 2; none of
// these functions returns on failure.

// Checks the magic, allocates the decode window and the decompression
// context. data stays borrowed and must outlive the stream.
void payload_open(const unsigned char* data, uint64_t length);

// Next byte of the entry stream.
void payload_read_byte(unsigned char* out);

// Next n bytes (n >= 1) of the entry stream, across any number of windows.
void payload_read_bytes(void* destination, size_t n);

// Reads a NUL-terminated name or link target into a buffer of
// ENTRY_NAME_CAPACITY bytes. A text that does not end within the buffer is
// undecodable data; nothing is stored past the buffer.
void payload_read_text(char* buffer);

// Releases the context and the window. Nothing of the attached data is used
// afterwards.
void payload_close();

// --- Unpacking stage. ---

// Path of the record being unpacked: target_directory, "/", the name.
extern char target_path[PATH_BUFFER_SIZE];
// Target path of the first record: the program the launcher runs. Empty
// until the first record is read.
extern char exec_target[PATH_BUFFER_SIZE];

// Reads records from the open stream up to the end record and makes every
// target path hold what its record describes. Ends the process on failure.
void unpack_entries();

// True when path is remembered, exists, or was just created (mode 0700).
bool ensure_directory(const char* path);

// Makes sure every ancestor of path exists. Failures show up later, as the
// failure of whatever is then created below.
void create_parent_directories(const char* path);

// CRC-32 (ISO 3309 / ITU-T V.42, as zlib computes it) of length bytes,
// continuing from crc (0 to start).
uint32_t checksum_update(uint32_t crc, const void* data, size_t length);

// CRC-32 of the whole file at path, with 0 reported as 1; 0 when the file
// cannot be opened, sized or mapped (an empty file included).
uint32_t file_checksum(const char* path);

[[noreturn]] void open_failure_exit();
[[noreturn]] void unpack_failure_exit();

// Refuses (status 2) a target directory that another user owns or that group
// or others may write, after creating its missing levels. Checked once per
// process; later calls return at once.
void check_target_directory();

// --- Reuse by file identity (REUSE_STAT builds). ---

// Name of the record in the target directory; the packer refuses an entry of
// this name.
inline constexpr char REUSE_RECORD_NAME[] = ".vorlan-reuse";

// True when the target directory holds a record written by a complete
// unpacking of this very attached data and every entry it lists still has
// the identity recorded (device, inode, size, mode, modification and change
// times; a link's target text). Then exec_target is set and the attached
// data need not be read. Any doubt gives false.
bool reuse_record_matches();

// Record keeping during a full unpacking: begin once the target directory is
// known good, note each entry after it has been written or verified (path is
// target_path, name the entry's name), commit after the end record. A record
// that cannot be written is simply not kept.
void reuse_record_begin();
void reuse_record_note(const char* name, bool is_link, const char* link_target);
void reuse_record_commit();
void reuse_record_abandon();

// Forgets remembered directories and exec_target, for tests that unpack more
// than once in one process.
void unpack_reset();

#endif  // VORLAN_SRC_PAYLOAD_PAYLOAD_H_
