// Reuse by file identity (REUSE_STAT builds): the record a complete
// unpacking leaves in the target directory, and the check that lets a later
// start skip the attached data when the record still matches the disk.
#ifndef VORLAN_SRC_REUSE_REUSE_H_
#define VORLAN_SRC_REUSE_REUSE_H_

#include <sys/stat.h>

#include "base/base.h"
#include "payload/payload.h"

// True when target_directory holds a record written by a complete unpacking
// of this very attached data and every entry it lists still has the
// identity recorded (device, inode, size, mode, modification and change
// times; a link's target text). Then program_path (PATH_BUFFER_SIZE bytes)
// holds the first entry's path and the attached data need not be read. Any
// doubt gives false, with program_path empty. The path to the target is
// checked as open_target_directory does, and an unsafe one refused (status
// 2); nothing missing is made.
bool reuse_record_matches(const char* target_directory, char* program_path);

// Record keeping during a full unpacking: begin once the target directory is
// known good (target_fd, from open_target_directory), note each entry with
// the identity of the descriptor that was written or checksummed, commit
// after the end record. An entry whose identity changed while it was
// checksummed or written is distrusted: then no record is kept from this
// start, so the next one checks everything again. A record that cannot be
// written is simply not kept.
void reuse_record_begin(int target_fd);
void reuse_record_note(const EntryRecord& record, const struct stat& identity);
// Whether a record is being kept, so that identities are worth taking.
bool reuse_record_keeping();
void reuse_record_distrust();
void reuse_record_commit();
void reuse_record_abandon();

#endif  // VORLAN_SRC_REUSE_REUSE_H_
