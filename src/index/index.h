// The warm start: the target directory checked against the index of entry
// records the packer put beside the attached data (format.h), so that a
// start whose tree is complete decodes nothing. Any doubt (no index, a
// damaged or foreign one, anything missing or different on disk) answers
// "no", and the caller reads the attached data as a full pass would.
#ifndef VORLAN_SRC_INDEX_INDEX_H_
#define VORLAN_SRC_INDEX_INDEX_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "base/base.h"
#include "payload/payload.h"

// Threads the check runs on at most, whatever the processor count: reading
// files from the page cache stops scaling after a few.
inline constexpr int INDEX_CHECK_MAX_THREADS = 4;

// An index decoded once for a start: its records and, when it carries
// them, the files' modification times. Memory of its own, released by
// index_close.
struct OpenIndex {
  const unsigned char* bytes;  // the records, end record included
  uint64_t size;
  unsigned char* owned;  // bytes, when they had to be decoded
  // Where each record starts, in stream order; the end record is not one.
  const unsigned char** starts;
  size_t count;
  // INDEX_TIME_BYTES per record, or nullptr when the index has no times.
  const unsigned char* times;
  unsigned char* owned_times;
  // INDEX_FRAME_BYTES per frame of the attached data (format.h), or
  // nullptr when the index lists none.
  const unsigned char* frames;
  size_t frame_count;
  unsigned char* owned_frames;
};

// Decodes index (length bytes) when it is whole and describes the attached
// data with identity; false otherwise, with nothing to release.
bool index_open(OpenIndex* index, const unsigned char* bytes, uint64_t length, const unsigned char* identity);
void index_close(OpenIndex* index);

// True when every entry index lists is in place below target_fd (a
// directory descriptor): each file a regular file of the recorded size
// whose CRC-32, read, matches, and that has the owner's execute bit when
// its record asks for it; each link a link with the recorded target; no
// link on the way to any of them. Then program_path (PATH_BUFFER_SIZE
// bytes) holds target_directory, "/" and the first entry's name.
// Otherwise false, with program_path empty. A file whose content matches
// but whose modification time is not the one recorded gets the recorded
// time back on the way, and counts as in place. A tree that matches and
// carries the writing mark (a start that wrote it may have been killed) is
// swept of stale temporaries and the mark removed, unless a writer holds it. The check runs on up to
// threads threads (0: index_check_threads(); at most
// INDEX_CHECK_MAX_THREADS, and one for a small tree); the answer does not
// depend on how many, or on which difference is found first.
bool index_tree_matches(const OpenIndex* index, const char* target_directory, int target_fd, int threads,
                        char* program_path);

// Sweeps stale temporaries from the target directory and every directory
// holding an entry of index (an OpenIndex): a TreeSweep. True when each
// was swept completely.
bool index_sweep_tree(int target_fd, const void* index);

// index_open, index_tree_matches, index_close.
bool index_matches(const unsigned char* index, uint64_t length, const unsigned char* identity,
                   const char* target_directory, int target_fd, int threads, char* program_path);

// The launcher's own index (ATTACHED_INDEX, of ATTACHED_DATA_IDENTITY),
// decoded at its first use (a warm start by identity never needs it);
// nullptr when there is none or it cannot be trusted.
const OpenIndex* attached_index();

// The default warm start: target_directory checked against attached_index()
// with index_tree_matches, no decoding. Only a target that exists can be
// complete, so a first start goes straight to the full pass; one that
// exists must pass the same check of its owner and mode (the walk of
// open_target_directory) that a full pass makes before it touches anything.
bool attached_index_matches(const char* target_directory, char* program_path);

// The ordinal-th record (from 0) as the index lists it; the end record for
// an ordinal past the last.
void index_record_at(const OpenIndex* index, size_t ordinal, EntryRecord* record);

// The modification time recorded for record, the ordinal-th of the stream
// (from 0), when the index has times and its ordinal-th record is a file of
// the same name; false otherwise.
bool index_file_time(const OpenIndex* index, size_t ordinal, const EntryRecord& record, struct timespec* time);

// Bytes a full pass needs free to write what is not in place below
// target_fd (-1: nothing is there yet): every file that is missing, no
// regular file or of another size, each rounded up to block_size. A file
// of the right size whose content differs is not read for this and not
// counted.
uint64_t index_bytes_needed(const OpenIndex* index, int target_fd, uint64_t block_size);

// --- Files an older build already has ---

// Which entries of the index a first start can take from an older build of
// the application (a donor) instead of writing them: checked before the
// records are decoded, on helper threads, record by record in stream order,
// while the caller reads the stream. An entry can be taken when it is a
// file with content, the index has its time, and the donor's file of the
// same name (reached below donor_fd without following links) is a regular
// file of the same size, the recorded modification time exactly, the
// owner's execute bit exactly as the record asks, and content whose CRC-32,
// read, is the record's. Taking it then never needs a change to the shared
// file. The answer for every record is known once index_donor_wait_all
// returns: the per-record "needs content" list a reader that can skip
// parts of the stream goes by.
struct DonorIdentity {
  dev_t device;
  ino_t inode;
  struct timespec change_time;
};

struct DonorCheck {
  const OpenIndex* index = nullptr;
  int donor_fd = -1;
  // Per record: 0 not checked yet, 1 can be taken, 2 needs its content.
  unsigned char* states = nullptr;
  DonorIdentity* identities = nullptr;
  size_t next = 0;       // the first record no helper has taken; atomic
  int stop = 0;          // atomic
  int started = 0;       // helpers running
  pthread_t helpers[INDEX_CHECK_MAX_THREADS];
  unsigned char* buffers[INDEX_CHECK_MAX_THREADS];
};

// Starts the check of index (with times; false otherwise, nothing started)
// against the donor tree at donor_fd, which stays open until
// index_donor_check_end. Where no helper can be started, each record is
// checked when it is asked for.
bool index_donor_check_begin(DonorCheck* check, const OpenIndex* index, int donor_fd);

// Whether the ordinal-th record (from 0), which must be record as read
// from the stream, can be taken from the donor, waiting for its check;
// *identity then says which file was checked (taking it, the caller
// makes sure it is still that file, unchanged).
bool index_donor_takes(DonorCheck* check, size_t ordinal, const EntryRecord& record, DonorIdentity* identity);

// Waits until every record has its answer, checking records meanwhile.
void index_donor_wait_all(DonorCheck* check);

// Whether the ordinal-th record can be taken from the donor, waiting for
// its check.
bool index_donor_can_take(DonorCheck* check, size_t ordinal);

// Stops the helpers and releases what the check holds.
void index_donor_check_end(DonorCheck* check);

// Threads worth starting for the check here: the processors this process
// may run on, at most INDEX_CHECK_MAX_THREADS.
int index_check_threads();

#endif  // VORLAN_SRC_INDEX_INDEX_H_
