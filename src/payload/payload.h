// The attached data's payload stream: one reader per process over the
// compressed entry stream, and the entry records read from it.
#ifndef VORLAN_SRC_PAYLOAD_PAYLOAD_H_
#define VORLAN_SRC_PAYLOAD_PAYLOAD_H_

#include <stddef.h>
#include <stdint.h>

#include "base/base.h"
#include "format/format.h"

inline constexpr size_t PAYLOAD_WINDOW_SIZE = 131072;

// What a start says first, and ends with, when the attached data do not
// decode to what they should.
inline constexpr char PAYLOAD_DECODE_FAILURE[] = "Error, couldn't decode attached data.";

// Says PAYLOAD_DECODE_FAILURE on standard output, then which file is
// damaged and that `vorlan-pack verify` on it tells what is wrong, and
// exits with status 2.
[[noreturn]] void payload_damaged_exit();
// Windows the decoder may run ahead of the reader by, on a thread of its
// own: enough to keep it busy while the reader writes a few files.
inline constexpr size_t PAYLOAD_WINDOW_COUNT = 16;

// Threads that decode frames side by side at most, whatever the processor
// count: beyond a few, writing the files is what a start waits for.
inline constexpr int PAYLOAD_MAX_DECODE_THREADS = 4;

// Where the attached data's frames begin, as the index lists them
// (INDEX_FRAME_BYTES per frame, format.h), so that they can be decoded side
// by side. The list must stay valid while the stream is open.
struct PayloadFrames {
  const unsigned char* list;
  size_t count;
  // Decoding threads; 0: payload_decode_threads().
  int threads;
};

// Threads worth decoding frames on here: the processors this process may
// run on, at most PAYLOAD_MAX_DECODE_THREADS.
int payload_decode_threads();

// One record of the entry stream up to its content, which follows in the
// stream. Fixed storage: reading a record allocates nothing.
struct EntryRecord {
  // Relative path below the target directory; empty for the end record.
  char name[ENTRY_NAME_CAPACITY];
  uint8_t flags;
  // Links: the text the link holds. Hard links and copies: the name of the
  // earlier record whose file they take.
  char link_target[ENTRY_NAME_CAPACITY];
  // Files, hard links and copies: content length and stored checksum (never
  // CHECKSUM_NO_FILE).
  uint64_t size;
  uint32_t checksum;
};

inline bool entry_is_end(const EntryRecord& record) { return record.name[0] == '\0'; }
inline bool entry_is_link(const EntryRecord& record) { return (record.flags & ENTRY_SYMLINK) != 0; }
inline bool entry_is_directory(const EntryRecord& record) { return (record.flags & ENTRY_DIRECTORY) != 0; }
inline bool entry_is_hard_link(const EntryRecord& record) { return (record.flags & ENTRY_HARDLINK) != 0; }
inline bool entry_is_copy(const EntryRecord& record) { return (record.flags & ENTRY_COPY) != 0; }
// A file of content: a file, a hard link or a copy (not a link, not a
// directory).
inline bool entry_is_sized(const EntryRecord& record) { return entry_flags_sized(record.flags); }
// Content bytes of the record that the stream holds: a file's size, else 0.
inline uint64_t entry_streamed_size(const EntryRecord& record) {
  return entry_flags_carry_content(record.flags) ? record.size : 0;
}

// --- Payload stream: one per process, read once front to back. ---
// Every failure ends the process through fatal_exit with status 2; none of
// these functions returns on failure.

// Checks the magic, allocates the decode windows and the decompression
// context, and starts the decoder's thread (where none can be started, the
// reads decode in turn). data stays borrowed and must outlive the stream.
// Every failure, the decoder's too, is reported by the read that needs the
// bytes, on the calling thread. release_read_input: data lie in a read-only
// file mapping (the launcher's own attached data), whose pages the decoder
// may hand back to the kernel once it has read them; never for data in
// writable memory, which that would clear.
//
// With frames (a list that fits data: increasing offsets within it, each
// frame declaring a content size of at most PAYLOAD_MAX_PARALLEL_FRAME_SIZE)
// the frames are decoded whole, each by one of up to frames->threads
// threads, into one buffer per thread and one more for the reader (no more
// buffers than frames): the memory is (threads + 1) times the largest
// frame, plus a decompression context per thread, and the threads are
// fewer where that would exceed PAYLOAD_MAX_DECODE_MEMORY. The reader still reads the stream in order, and a
// failure is still reported by the read that needs the bytes. Without
// frames, or with a list that does not fit, the stream is decoded front to
// back as one.
void payload_open(const unsigned char* data, uint64_t length, bool release_read_input = false,
                  const PayloadFrames* frames = nullptr);

// Next byte of the entry stream.
void payload_read_byte(unsigned char* out);

// Next n bytes (n >= 1) of the entry stream, across any number of windows.
void payload_read_bytes(void* destination, size_t n);

// The next bytes of the entry stream where they lie decoded, without a
// copy: *data receives them, between 1 and n (n >= 1) of them, as many as
// the current window holds; valid until the next read of the stream.
size_t payload_read_view(const unsigned char** data, size_t n);

// Reads a NUL-terminated name or link target into a buffer of
// ENTRY_NAME_CAPACITY bytes. A text that does not end within the buffer is
// undecodable data; nothing is stored past the buffer.
void payload_read_text(char* buffer);

// Reads the next record into record: for a file everything up to its
// content, which the caller then reads or skips; for any other record all
// of it. A stored checksum of CHECKSUM_NO_FILE, or flags no reader knows,
// are damage.
void read_entry_record(EntryRecord* record);

// Leaves out of the stream the frames of the list needed (one byte per
// frame) does not ask for, among those no thread has taken up yet; a frame
// that continues a record's content stays with the frame before it. The
// stream then reads the frames kept, one after the other: a reader that
// calls this knows from the list where records begin and takes those of a
// frame left out from elsewhere. in_stream (one byte per frame) receives
// which frames are read, those before the reader's place included. False,
// with nothing changed, where the stream is not read by frames.
bool payload_skip_frames(const unsigned char* needed, unsigned char* in_stream);

// Starts the stream over from its first byte, every frame in it: for a
// reader that left frames out and needs one after all.
void payload_rewind();

// Stops the decoder's thread, releases the context and the windows. Nothing
// of the attached data is used afterwards. Safe after a failed open or read.
void payload_close();

#endif  // VORLAN_SRC_PAYLOAD_PAYLOAD_H_
