/*
 * Handles the commands a launcher takes from one environment variable instead of running its
 * application. self_service_command reads and removes the variable, then either returns kNone or
 * kUnpack to its caller or runs list, verify, extract or info, each of which prints and ends the
 * process through launcher_exit. list, verify and extract read records from the attached index or
 * by decoding the attached data between open_attached_data and payload_close, folding each into a
 * Totals. Names and other bytes taken from the file reach the terminal through put_printable.
 * self_service_unpacked finishes an unpack that the start itself performed.
 */
#include "launcher/self_service.h"

#include <unistd.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"
#include "child/child.h"
#include "launcher/command.h"
#include "pathspec/pathspec.h"
#include "payload/payload.h"
#include "unpack/unpack.h"

namespace {

// Running counts over the records seen; stream_bytes rebuilds, record by record, the size of the
// uncompressed entry stream, so list can set it against the compressed size for its ratio.
struct Totals {
  uint64_t records = 0;
  uint64_t files = 0;
  uint64_t links = 0;
  uint64_t content_bytes = 0;
  uint64_t stream_bytes = 1;  // the end record
};

// Adds one record. A name costs its bytes plus 2 (its NUL and the flags byte); a link adds its
// target and NUL; a file adds the size and checksum fields and its content. Example: a file 'a' of
// 10 bytes adds 3 + ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES + 10.
void count(Totals* totals, const EntryRecord& record) {
  ++totals->records;
  totals->stream_bytes += strlen(record.name) + 2;
  if (entry_is_link(record)) {
    ++totals->links;
    totals->stream_bytes += strlen(record.link_target) + 1;
  } else {
    ++totals->files;
    totals->content_bytes += record.size;
    totals->stream_bytes += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES + record.size;
  }
}

// Bytes from the file that may not be meant for a terminal: control
// characters and backslashes as \xNN, as vorlan-pack shows them.
void put_printable(const char* text, FILE* out) {
  // Bytes are read as unsigned, so those from 0x80 up pass through unchanged. Escaping the
  // backslash too keeps the output unambiguous: a literal backslash prints as \x5c, so every \x
  // seen was written here.
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != '\0'; ++at) {
    if (*at < 0x20 || *at == 0x7f || *at == '\\') {
      fprintf(out, "\\x%02x", *at);
    } else {
      fputc(*at, out);
    }
  }
}

// Label, escaped text and newline on standard output; used for settings whose text comes from the
// file.
void put_line(const char* label, const char* text) {
  fputs(label, stdout);
  put_printable(text, stdout);
  fputc('\n', stdout);
}

// Singular or plural words by count, e.g. '1 entry (1 file, 0 links)'; no newline, so callers
// append more.
void put_counts(const Totals& totals, FILE* out) {
  fprintf(out, "%" PRIu64 " %s (%" PRIu64 " %s, %" PRIu64 " %s)", totals.records,
          totals.records == 1 ? "entry" : "entries", totals.files, totals.files == 1 ? "file" : "files", totals.links,
          totals.links == 1 ? "link" : "links");
}

// The names vorlan-pack gives the signals a launcher may forward.
const char* signal_name(int number, char* buffer, size_t capacity) {
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "HUP"},   {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},     {SIGALRM, "ALRM"},
               {SIGSTKFLT, "STKFLT"}, {SIGURG, "URG"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},
               {SIGWINCH, "WINCH"}, {SIGIO, "IO"},    {SIGPWR, "PWR"}};
  // Named signals first; any other number is taken to be real-time.
  for (const auto& entry : names) {
    if (entry.number == number) return entry.name;
  }
  // Real-time signals up to 49 count up from RTMIN, the rest down from
  // RTMAX, as kill -l names them.
  if (number == LAST_SIGNAL) return "RTMAX";
  // Example: FIRST_REAL_TIME_SIGNAL + 2 prints RTMIN+2 and LAST_SIGNAL - 3 prints RTMAX-3. Only
  // these cases write into buffer, which is returned, so the caller's buffer must outlive its use
  // of the name.
  if (number <= 49) {
    snprintf(buffer, capacity, "RTMIN+%d", number - FIRST_REAL_TIME_SIGNAL);
  } else {
    snprintf(buffer, capacity, "RTMAX-%d", LAST_SIGNAL - number);
  }
  return buffer;
}

// The settings, in the words and order of vorlan-pack list.
void print_settings() {
  put_line("name:        ", APPLICATION_NAME);
  // TARGET_DIRECTORY_SPECS is a run of NUL-terminated strings closed by an empty one; each prints
  // on its own line.
  for (const char* spec = TARGET_DIRECTORY_SPECS; *spec != '\0'; spec += strlen(spec) + 1)
    put_line("target spec: ", spec);
  if (KEEP_BUILDS == KEEP_BUILDS_ALL) {
    puts("keep builds: all");
  } else {
    printf("keep builds: %" PRIu32 "\n", KEEP_BUILDS);
  }
  put_line("version:     ", BUILD_VERSION);
  printf("reuse:       %s\n", reuse_mode_name(REUSE_MODE));
  // The grace period and the forwarded signal set are stored as little-endian byte arrays of the
  // given widths and read back here as integers; a grace of 0 is shown as never killed.
  uint32_t grace = static_cast<uint32_t>(load_little_endian(STOP_GRACE_SECONDS, static_cast<int>(STOP_GRACE_BYTES)));
  printf("stop signal: %s\nstop grace:  %" PRIu32 " s%s\nforward:     ", stop_signal_mode_name(STOP_SIGNAL_MODE),
         grace, grace == 0 ? " (never killed)" : "");
  uint64_t forwarded = load_little_endian(FORWARD_SIGNALS, static_cast<int>(FORWARD_SIGNALS_BYTES));
  bool any = false;
  // Walks every signal number in order and prints the set bits comma-separated, e.g. 'HUP,USR1';
  // an empty set prints 'none'.
  for (int number = 1; number <= LAST_SIGNAL; ++number) {
    if (!(forwarded & signal_bit(number))) continue;
    char buffer[16];
    printf("%s%s", any ? "," : "", signal_name(number, buffer, sizeof buffer));
    any = true;
  }
  printf("%s\nprogress:    %s\n", any ? "" : "none", progress_mode_name(PROGRESS_MODE));
  // The machine this launcher was compiled for is the one it runs on.
#if defined(__x86_64__)
  printf("arch:        x86-64\n");
#elif defined(__aarch64__)
  printf("arch:        aarch64\n");
#else
#error "a launcher's architecture needs its name here"
#endif
  // The command the launcher starts: how argv[0] is chosen, then each argument and environment
  // entry, stored as consecutive NUL-terminated strings counted by argument_count and
  // variable_count.
  CommandLayout layout = command_layout();
  printf("argv0:       %s\n", argv0_mode_name(layout.argv0));
  const char* text = layout.arguments;
  for (uint32_t i = 0; i < layout.argument_count; ++i, text += strlen(text) + 1) put_line("argument:    ", text);
  text = layout.variables;
  for (uint32_t i = 0; i < layout.variable_count; ++i, text += strlen(text) + 1) put_line("environment: ", text);
}

// Opens the attached data as a start reads them: by frames, when the
// index lists them.
void open_attached_data(const OpenIndex* index) {
  // Without an index, or with one that lists no frames, the payload opens with no frame list;
  // otherwise the index's frames and their count go along.
  PayloadFrames frames{nullptr, 0, 0};
  if (index != nullptr && index->frames != nullptr) frames = PayloadFrames{index->frames, index->frame_count, 0};
  payload_open(ATTACHED_DATA, ATTACHED_DATA_SIZE, true, frames.list != nullptr ? &frames : nullptr);
}

// The content of the file record just read, as its CRC-32 (with check) or
// skipped.
uint32_t read_content(const EntryRecord& record, bool check) {
  uint32_t crc = 0;
  // Content is read in views of at most 1 GiB so each length fits size_t. The CRC starts at 0 and
  // is updated only when check is set; otherwise the bytes are just passed over to reach the next
  // record.
  for (uint64_t left = record.size; left > 0;) {
    const unsigned char* data;
    size_t got = payload_read_view(&data, left < (uint64_t{1} << 30) ? static_cast<size_t>(left) : size_t{1} << 30);
    if (check) crc = crc32_update(crc, data, got);
    left -= got;
  }
  return crc;
}

// The entries and the totals, from the index when there is one (nothing
// to decode), else from the attached data.
[[noreturn]] void list(const OpenIndex* index) {
  print_settings();
  // With an index nothing is decompressed: records come from it alone and the attached data are
  // never opened.
  if (index == nullptr) open_attached_data(nullptr);
  Totals totals;
  EntryRecord record;
  for (size_t ordinal = 0;; ++ordinal) {
    if (index != nullptr) {
      index_record_at(index, ordinal, &record);
    } else {
      // Decoding must consume a file's content before the next record header can be read, hence
      // the unchecked read_content.
      read_entry_record(&record);
      if (!entry_is_end(record) && !entry_is_link(record)) read_content(record, false);
    }
    // The end record stops the walk and is neither counted nor printed; its one byte is already in
    // stream_bytes.
    if (entry_is_end(record)) break;
    count(&totals, record);
    if (entry_is_link(record)) {
      // Columns: kind, size, checksum in hex, name; links have no size or checksum.
      printf("%-10s %12s  %-8s  ", "link", "-", "-");
      put_printable(record.name, stdout);
      fputs(" -> ", stdout);
      put_printable(record.link_target, stdout);
    } else {
      printf("%-10s %12" PRIu64 "  %08" PRIx32 "  ", (record.flags & ENTRY_EXECUTABLE) ? "executable" : "file",
             record.size, record.checksum);
      put_printable(record.name, stdout);
    }
    fputc('\n', stdout);
  }
  if (index == nullptr) payload_close();
  put_counts(totals, stdout);
  // The ratio is uncompressed stream bytes over attached bytes, so a larger ratio means better
  // compression; with no attached data it prints 0.00 instead of dividing by zero.
  printf(", %" PRIu64 " bytes of content; entry stream %" PRIu64 " bytes, compressed %" PRIu64 " bytes, ratio %.2f\n",
         totals.content_bytes, totals.stream_bytes, ATTACHED_DATA_SIZE,
         ATTACHED_DATA_SIZE > 0 ? static_cast<double>(totals.stream_bytes) / static_cast<double>(ATTACHED_DATA_SIZE)
                                : 0.0);
  launcher_exit(0);
}

// Reports the 1-based record number and the escaped name on standard error and exits with status
// 1, the status for attached data that do not verify.
[[noreturn]] void verify_failed(uint64_t number, const EntryRecord& record, const char* why) {
  fprintf(stderr, "Error, '%s': record %" PRIu64 " '", self_executable_path(), number);
  put_printable(record.name, stderr);
  fprintf(stderr, "' %s.\n", why);
  launcher_exit(1);
}

// Name and flags must agree; links then compare targets and files compare size and checksum, never
// content.
bool same_record(const EntryRecord& a, const EntryRecord& b) {
  if (strcmp(a.name, b.name) != 0 || a.flags != b.flags) return false;
  if (entry_is_link(a)) return strcmp(a.link_target, b.link_target) == 0;
  return a.size == b.size && a.checksum == b.checksum;
}

// Every record decoded and every file checked against its checksum, and
// the index, when the launcher carries one, against the records. Data the
// decoder refuses end the process as they end a start.
[[noreturn]] void verify(const OpenIndex* index) {
  // A launcher built with an index section whose index did not open is refused outright rather
  // than verified without it.
  if (ATTACHED_INDEX_SIZE > 0 && index == nullptr) {
    fprintf(stderr, "Error, '%s': the index (%s) is damaged or describes other attached data.\n",
            self_executable_path(), INDEX_SECTION_NAME);
    launcher_exit(1);
  }
  open_attached_data(index);
  Totals totals;
  EntryRecord record;
  static EntryRecord listed;
  // Every record is decoded from the attached data even when an index exists; the index record at
  // the same ordinal must match it, and both must end at the same place. When only one side has
  // ended, the message names the record from the side that still has one.
  for (size_t ordinal = 0;; ++ordinal) {
    read_entry_record(&record);
    if (index != nullptr) {
      index_record_at(index, ordinal, &listed);
      if (entry_is_end(record) != entry_is_end(listed) || !same_record(record, listed)) {
        verify_failed(ordinal + 1, entry_is_end(record) ? listed : record,
                      entry_is_end(record) ? "is in the index but not in the attached data"
                                           : "is not the one the index lists there");
      }
    }
    if (entry_is_end(record)) break;
    // The CRC of the content just read, through stored_checksum_of, must equal the stored
    // checksum; links carry no content to check.
    if (!entry_is_link(record) && stored_checksum_of(read_content(record, true)) != record.checksum)
      verify_failed(ordinal + 1, record, "does not match its checksum");
    count(&totals, record);
  }
  payload_close();
  printf("OK: '%s': ", self_executable_path());
  put_counts(totals, stdout);
  printf(", %" PRIu64 " bytes, every checksum matches\n", totals.content_bytes);
  launcher_exit(0);
}

// A start's unpacking into directory, for nobody to run: no lock, no older
// build to take from, and no record of file identities left behind.
[[noreturn]] void extract(const OpenIndex* index, const char* directory) {
  // An empty directory after 'extract:' is a usage error, status 2.
  if (directory[0] == '\0') {
    fprintf(stderr, "Error, %s=extract: needs a directory after the colon.\n", SELF_SERVICE_VARIABLE);
    launcher_exit(2);
  }
  // A stop signal ends the extraction between files, as it ends a start,
  // with no temporary left behind.
  install_stop_signal_handler(0, false);
  static char program_path[PATH_BUFFER_SIZE];
  UnpackOptions options;
  options.index = index;
  open_attached_data(index);
  unpack_entries(directory, program_path, options);
  payload_close();
  // Under stat-based reuse the unpack leaves a record of file identities in the directory; it is
  // removed, as extraction keeps none. When join_path fails, nothing is removed.
  if (REUSE_MODE == REUSE_STAT) {
    char record_path[PATH_BUFFER_SIZE];
    if (join_path(record_path, directory, REUSE_RECORD_NAME)) unlink(record_path);
  }
  fputs("extracted ", stdout);
  // Counts come from the index alone; without one the entries were streamed by unpack_entries and
  // the line reads just 'extracted into ...'.
  if (index != nullptr) {
    Totals totals;
    EntryRecord record;
    for (size_t ordinal = 0; ordinal < index->count; ++ordinal) {
      index_record_at(index, ordinal, &record);
      count(&totals, record);
    }
    put_counts(totals, stdout);
    printf(", %" PRIu64 " bytes ", totals.content_bytes);
  }
  fputs("into '", stdout);
  put_printable(directory, stdout);
  puts("'");
  launcher_exit(0);
}

// The settings, then where a start would unpack and whether the tree
// there is complete.
[[noreturn]] void info(TreeComplete tree_complete, uint64_t (*bytes_needed)(int, uint64_t)) {
  print_settings();
  // Flushed before the target is chosen, so the settings are written out ahead of anything the
  // choice itself produces.
  fflush(stdout);
  static char target_directory[PATH_BUFFER_SIZE];
  static char program_path[PATH_BUFFER_SIZE];
  static TargetSpace space;
  // bytes_needed reaches the target search through space, which also brings back the text on
  // targets passed over.
  space.bytes_needed = bytes_needed;
  BuildLock lock;
  TargetChoice choice = choose_target_directory(TARGET_DIRECTORY_SPECS, target_directory, tree_complete, program_path,
                                                &lock, APPLICATION_NAME, &space);
  fputs(space.passed_over, stdout);
  // No usable target: a start would unpack into a private directory, so there is no tree to check.
  if (choice == TargetChoice::kPrivate) {
    puts("unpacks into: a private directory for each start, removed when it ends (no target is usable)");
    launcher_exit(0);
  }
  fputs("unpacks into: ", stdout);
  put_printable(target_directory, stdout);
  // kComplete already says the tree is whole; otherwise tree_complete is asked directly about the
  // chosen directory.
  puts(choice == TargetChoice::kComplete || tree_complete(target_directory, program_path)
           ? " (complete: a start runs the application at once)"
           : " (not complete: a start unpacks there first)");
  launcher_exit(0);
}

}  // namespace

SelfService self_service_command(TreeComplete tree_complete,
                                 uint64_t (*bytes_needed)(int target_fd, uint64_t block_size)) {
  const char* value = getenv(SELF_SERVICE_VARIABLE);
  if (value == nullptr) return SelfService::kNone;
  static char command[PATH_BUFFER_SIZE + 16];
  // At most sizeof command - 1 characters; a longer value ends the process with status 2 rather
  // than being cut short.
  if (strlen(value) >= sizeof command) {
    fprintf(stderr, "Error, %s is longer than %zu characters.\n", SELF_SERVICE_VARIABLE, sizeof command - 1);
    launcher_exit(2);
  }
  // Copied before unsetenv, which may invalidate the string getenv returned, and removed before
  // any command runs so nothing started later inherits it.
  copy_string_bounded(command, value, sizeof command);
  unsetenv(SELF_SERVICE_VARIABLE);
  // Set empty, as a script may leave it, it asks for nothing.
  if (command[0] == '\0') return SelfService::kNone;
  static const char kExtract[] = "extract:";
  // list, verify, extract and info never return, so each later test runs only when the earlier
  // ones did not match. extract takes the text after the colon as its directory, possibly empty.
  if (strcmp(command, "list") == 0) list(attached_index());
  if (strcmp(command, "verify") == 0) verify(attached_index());
  if (strncmp(command, kExtract, sizeof kExtract - 1) == 0) extract(attached_index(), command + sizeof kExtract - 1);
  if (strcmp(command, "info") == 0) info(tree_complete, bytes_needed);
  // unpack goes back to the start, which calls self_service_unpacked once the tree is in place.
  if (strcmp(command, "unpack") == 0) return SelfService::kUnpack;
  fprintf(stderr, "Error, unknown %s '", SELF_SERVICE_VARIABLE);
  put_printable(command, stderr);
  fprintf(stderr, "': use list, verify, extract:DIR, unpack or info, or unset it to run the application.\n");
  launcher_exit(2);
}

int self_service_unpacked(TargetChoice choice, const char* target_directory, BuildLock* lock) {
  // Older builds are pruned, with KEEP_BUILDS as the limit, only when this run made the build
  // fresh.
  if (lock->fresh) prune_old_builds(lock->directory_fd, APPLICATION_NAME, KEEP_BUILDS);
  // A private directory is removed at exit, so the unpack leaves nothing behind; status 1.
  if (choice == TargetChoice::kPrivate) {
    fputs("Error, no target is usable: the tree went into a private directory, removed now.\n", stderr);
    return 1;
  }
  fputs("unpacked into '", stdout);
  put_printable(target_directory, stdout);
  puts("'");
  return 0;
}
