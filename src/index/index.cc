#include "index/index.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <stdlib.h>
#include <string.h>

#include "payload/payload.h"
#include "tree/tree.h"

namespace {

// Read in pieces this large: few enough calls for large files, and small
// beside the launcher's memory limit even once per thread.
constexpr size_t CHECK_BUFFER_SIZE = 131072;
unsigned char check_buffers[INDEX_CHECK_MAX_THREADS][CHECK_BUFFER_SIZE];

// Fewer records than this are checked on the calling thread alone: a thread
// costs more to start than a few small files take to read.
constexpr size_t RECORDS_PER_THREAD = 64;
// Records a thread takes at a time.
constexpr size_t CHECK_BATCH = 8;

constexpr size_t HELPER_STACK_SIZE = 256 * 1024;

uint64_t load_at(const unsigned char* bytes, int count) { return load_little_endian(bytes, count); }

// Decodes the part of an index at at (its encoding byte, decoded size,
// body size, then the body) that lies before end: *decoded then points at
// the decoded bytes, in the read-only data when stored raw, else in a heap
// block *owned. *next is where the part ends. False for anything that does
// not add up.
bool decode_part(const unsigned char* at, const unsigned char* end, const unsigned char** decoded,
                 uint64_t* decoded_size, unsigned char** owned, const unsigned char** next) {
  *owned = nullptr;
  if (end - at < 17) return false;
  unsigned char encoding = at[0];
  uint64_t size = load_at(at + 1, 8);
  uint64_t body_size = load_at(at + 9, 8);
  const unsigned char* body = at + 17;
  if (body_size > static_cast<uint64_t>(end - body)) return false;
  if (size == 0 || size > INDEX_MAX_RECORDS_SIZE) return false;
  *next = body + body_size;
  *decoded_size = size;
  if (encoding == INDEX_RAW) {
    *decoded = body;
    return size == body_size;
  }
  if (encoding != INDEX_ZSTD) return false;
  *owned = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
  if (*owned == nullptr) return false;
  size_t got = ZSTD_decompress(*owned, static_cast<size_t>(size), body, static_cast<size_t>(body_size));
  if (ZSTD_isError(got) || got != size) {
    free(*owned);
    *owned = nullptr;
    return false;
  }
  *decoded = *owned;
  return true;
}

// The part with magic at *at, when one is there (otherwise nothing is
// done); false when it is there and does not decode.
bool optional_part(const unsigned char** at, const unsigned char* end, const char* magic,
                   const unsigned char** decoded, uint64_t* decoded_size, unsigned char** owned) {
  if (end - *at < static_cast<long>(INDEX_MAGIC_SIZE) || memcmp(*at, magic, INDEX_MAGIC_SIZE) != 0) return true;
  return decode_part(*at + INDEX_MAGIC_SIZE, end, decoded, decoded_size, owned, at);
}

// The records and the times; the times are checked against the records'
// count once those are listed.
bool decode_index(const unsigned char* index, uint64_t length, const unsigned char* identity, OpenIndex* open,
                  uint64_t* times_size) {
  *open = OpenIndex{};
  *times_size = 0;
  if (length < INDEX_HEADER_SIZE + INDEX_CHECKSUM_BYTES) return false;
  uint64_t end = length - INDEX_CHECKSUM_BYTES;
  if (load_at(index + end, INDEX_CHECKSUM_BYTES) != crc32_update(0, index, end)) return false;
  if (memcmp(index, INDEX_MAGIC, INDEX_MAGIC_SIZE) != 0) return false;
  if (memcmp(index + INDEX_MAGIC_SIZE, identity, ATTACHED_DATA_IDENTITY_SIZE) != 0) return false;
  const unsigned char* at = index + INDEX_MAGIC_SIZE + ATTACHED_DATA_IDENTITY_SIZE;
  const unsigned char* stop = index + end;
  if (!decode_part(at, stop, &open->bytes, &open->size, &open->owned, &at)) return false;
  // A times part, a frames part, both in that order, or nothing: anything
  // else is damage.
  uint64_t frames_size = 0;
  if (!optional_part(&at, stop, INDEX_TIMES_MAGIC, &open->times, times_size, &open->owned_times) ||
      !optional_part(&at, stop, INDEX_FRAMES_MAGIC, &open->frames, &frames_size, &open->owned_frames) ||
      at != stop || frames_size % INDEX_FRAME_BYTES != 0) {
    index_close(open);
    return false;
  }
  open->frame_count = static_cast<size_t>(frames_size / INDEX_FRAME_BYTES);
  return true;
}

// Length of the text at at, 1 to ENTRY_NAME_CAPACITY - 1 bytes before its NUL
// and within end; 0 when there is none such.
size_t text_length(const unsigned char* at, const unsigned char* end) {
  size_t limit = static_cast<size_t>(end - at);
  if (limit > ENTRY_NAME_CAPACITY) limit = ENTRY_NAME_CAPACITY;
  const void* nul = memchr(at, 0, limit);
  return nul == nullptr ? 0 : static_cast<size_t>(static_cast<const unsigned char*>(nul) - at);
}

// The record starting at at, or nullptr when it is malformed; *next is the
// start of the following one. An end record gives an empty name.
const unsigned char* parse_record(const unsigned char* at, const unsigned char* end, EntryRecord* record) {
  if (at >= end) return nullptr;
  if (*at == 0) {
    record->name[0] = '\0';
    return at + 1;
  }
  size_t name_length = text_length(at, end);
  if (name_length == 0) return nullptr;
  memcpy(record->name, at, name_length + 1);
  at += name_length + 1;
  if (at >= end) return nullptr;
  record->flags = *at++;
  if (!entry_flags_valid(record->flags)) return nullptr;
  record->size = 0;
  if (entry_is_directory(*record)) return at;
  if (entry_is_link(*record)) {
    size_t target_length = text_length(at, end);
    if (target_length == 0) return nullptr;
    memcpy(record->link_target, at, target_length + 1);
    return at + target_length + 1;
  }
  if (static_cast<size_t>(end - at) < ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES) return nullptr;
  record->size = load_at(at, ENTRY_SIZE_BYTES);
  record->checksum = static_cast<uint32_t>(load_at(at + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
  if (!is_valid_stored_checksum(record->checksum)) return nullptr;
  at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
  if (entry_flags_refer(record->flags)) {
    size_t source_length = text_length(at, end);
    if (source_length == 0) return nullptr;
    memcpy(record->link_target, at, source_length + 1);
    at += source_length + 1;
  }
  return at;
}

// Every record well formed, the end record exactly at the end, at least one
// record before it; then starts lists them.
bool list_records(OpenIndex* records) {
  const unsigned char* end = records->bytes + records->size;
  static EntryRecord record;
  size_t count = 0;
  for (const unsigned char* at = records->bytes;;) {
    at = parse_record(at, end, &record);
    if (at == nullptr) return false;
    if (entry_is_end(record)) {
      if (at != end || count == 0) return false;
      break;
    }
    ++count;
  }
  records->starts = static_cast<const unsigned char**>(malloc(count * sizeof *records->starts));
  if (records->starts == nullptr) return false;
  const unsigned char* at = records->bytes;
  for (size_t i = 0; i < count; ++i) {
    records->starts[i] = at;
    at = parse_record(at, end, &record);
  }
  records->count = count;
  return true;
}

// --- The check of one entry. Runs on several threads: nothing here may
// touch process-wide state but the flag below, read and written atomically.

// 0: not known yet; 1: openat2 works; -1: missing (an older kernel) or
// filtered (some sandboxes), so paths are walked one level at a time.
int openat2_state = 0;

// Opens name below target_fd with flags (O_NOFOLLOW among them), never
// through a link or above the target; -1 otherwise.
int open_beneath(int target_fd, const char* name, int flags) {
  if (__atomic_load_n(&openat2_state, __ATOMIC_RELAXED) >= 0) {
    OpenHow how = {static_cast<uint64_t>(flags | O_CLOEXEC), 0,
                   RESOLVE_BENEATH_FLAG | RESOLVE_NO_SYMLINKS_FLAG | RESOLVE_NO_MAGICLINKS_FLAG};
    int fd = static_cast<int>(syscall(SYS_openat2, target_fd, name, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
      if (fd >= 0) __atomic_store_n(&openat2_state, 1, __ATOMIC_RELAXED);
      return fd;
    }
    if (__atomic_load_n(&openat2_state, __ATOMIC_RELAXED) == 1) return -1;
    __atomic_store_n(&openat2_state, -1, __ATOMIC_RELAXED);
  }
  char level[ENTRY_NAME_CAPACITY];
  int directory = target_fd;
  const char* at = name;
  for (;;) {
    while (*at == '/') ++at;
    size_t length = strcspn(at, "/");
    if (length == 0) break;
    memcpy(level, at, length);
    level[length] = '\0';
    at += length;
    while (*at == '/') ++at;
    bool last = *at == '\0';
    if (strcmp(level, "..") == 0) break;
    if (strcmp(level, ".") == 0 && !last) continue;
    int next = openat(directory, level, last ? flags | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory != target_fd) close(directory);
    if (next < 0 || last) return next;
    directory = next;
  }
  if (directory != target_fd) close(directory);
  return -1;
}

bool link_in_place(int target_fd, const EntryRecord& record) {
  int fd = open_beneath(target_fd, record.name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return false;
  char target[ENTRY_NAME_CAPACITY];
  struct stat status;
  ssize_t length = -1;
  if (fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) length = readlinkat(fd, "", target, sizeof target);
  close(fd);
  return length > 0 && static_cast<size_t>(length) < sizeof target &&
         static_cast<size_t>(length) == strlen(record.link_target) &&
         memcmp(target, record.link_target, static_cast<size_t>(length)) == 0;
}

// Whether the record's size in bytes, read from fd, have the record's
// checksum; a stop signal ends the reading with false.
bool content_matches(int fd, const EntryRecord& record, unsigned char* buffer) {
  uint64_t total = 0;
  uint32_t crc = 0;
  while (total < record.size) {
    if (stop_requested()) return false;
    mark_work();
    uint64_t left = record.size - total;
    ssize_t n = read(fd, buffer, left < CHECK_BUFFER_SIZE ? static_cast<size_t>(left) : CHECK_BUFFER_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    crc = crc32_update(crc, buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  return stored_checksum_of(crc) == record.checksum;
}

// Read, never mapped: a file that shrinks meanwhile gives a short read, not
// a fault. A lost execute bit is a difference (the full pass puts it back);
// a time that differs alone is put back here, on the descriptor read. Where
// it cannot be (a tree on read-only media), the file is used as it is.
bool file_in_place(int target_fd, const EntryRecord& record, const struct timespec* time, unsigned char* buffer) {
  int fd = open_beneath(target_fd, record.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  bool same = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<uint64_t>(status.st_size) == record.size &&
              (!(record.flags & ENTRY_EXECUTABLE) || (status.st_mode & S_IXUSR));
  // An empty file needs no checksum: being there, empty, is all it records.
  same = same && (record.size == 0 || content_matches(fd, record, buffer));
  if (same && time != nullptr && !time_kept(status, *time)) set_modification_time(fd, *time);
  close(fd);
  return same;
}

// A directory, not a link to one; what it holds is the application's.
bool directory_in_place(int target_fd, const EntryRecord& record) {
  int fd = open_beneath(target_fd, record.name, O_PATH | O_NOFOLLOW | O_DIRECTORY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The identity of the regular file name below target_fd, without following
// links; false when there is none.
bool file_identity(int target_fd, const char* name, struct stat* status) {
  int fd = open_beneath(target_fd, name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return false;
  bool regular = fstat(fd, status) == 0 && S_ISREG(status->st_mode);
  close(fd);
  return regular;
}

// Another name of its source's file, which the source's own record
// checks; or, where the two are not linked (a file system without hard
// links, a link broken since), a file of the recorded content.
bool hard_link_in_place(int target_fd, const EntryRecord& record, unsigned char* buffer) {
  struct stat linked, source;
  if (file_identity(target_fd, record.name, &linked) && file_identity(target_fd, record.link_target, &source) &&
      linked.st_dev == source.st_dev && linked.st_ino == source.st_ino) {
    return true;
  }
  return file_in_place(target_fd, record, nullptr, buffer);
}

// Whether the entry record describes is in place below target_fd.
bool entry_in_place(int target_fd, const EntryRecord& record, const struct timespec* time, unsigned char* buffer) {
  if (entry_is_link(record)) return link_in_place(target_fd, record);
  if (entry_is_directory(record)) return directory_in_place(target_fd, record);
  if (entry_is_hard_link(record)) return hard_link_in_place(target_fd, record, buffer);
  return file_in_place(target_fd, record, time, buffer);
}

struct CheckJob {
  const OpenIndex* records;
  int target_fd;
  size_t next;   // the first record nobody has taken yet; atomic
  int differs;   // set once any entry is not in place; atomic
};

struct Worker {
  CheckJob* job;
  unsigned char* buffer;
};

// Starts count helper threads, the i-th running run on the argument at
// arguments + i * stride, and returns how many started (those that could
// not be leave their share to the others). Stop signals stay with the main
// thread, whose handler they are for.
int start_helpers(pthread_t* threads, int count, void* (*run)(void*), void* arguments, size_t stride) {
  sigset_t blocked, previous;
  sigfillset(&blocked);
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  pthread_attr_t attributes;
  bool attributes_ready = pthread_attr_init(&attributes) == 0;
  if (attributes_ready) pthread_attr_setstacksize(&attributes, HELPER_STACK_SIZE);
  int started = 0;
  for (; started < count; ++started) {
    void* argument = static_cast<unsigned char*>(arguments) + static_cast<size_t>(started) * stride;
    if (pthread_create(&threads[started], attributes_ready ? &attributes : nullptr, run, argument) != 0) break;
  }
  if (attributes_ready) pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// Takes batches of records until all are taken or any differs. Which
// thread finds a difference first does not matter: one is enough to call
// for the full pass, which decides alone what is written.
void* check_entries(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  CheckJob* job = worker->job;
  const unsigned char* end = job->records->bytes + job->records->size;
  EntryRecord record;
  for (;;) {
    if (__atomic_load_n(&job->differs, __ATOMIC_RELAXED) || stop_requested()) return nullptr;
    size_t first = __atomic_fetch_add(&job->next, CHECK_BATCH, __ATOMIC_RELAXED);
    if (first >= job->records->count) return nullptr;
    size_t last = first + CHECK_BATCH < job->records->count ? first + CHECK_BATCH : job->records->count;
    for (size_t i = first; i < last; ++i) {
      mark_work();
      parse_record(job->records->starts[i], end, &record);
      struct timespec time;
      bool timed = job->records->times != nullptr && load_recorded_time(job->records->times + i * INDEX_TIME_BYTES, &time);
      if (!entry_in_place(job->target_fd, record, timed ? &time : nullptr, worker->buffer)) {
        __atomic_store_n(&job->differs, 1, __ATOMIC_RELAXED);
        return nullptr;
      }
    }
  }
}

// Helpers that cannot be started leave their share to the others.
bool all_in_place(const OpenIndex* records, int target_fd, int threads) {
  CheckJob job = {records, target_fd, 0, 0};
  Worker workers[INDEX_CHECK_MAX_THREADS];
  size_t wanted = records->count / RECORDS_PER_THREAD;
  if (wanted < 2) {
    threads = 1;
  } else {
    // Asked only when it matters: finding the processors costs a system
    // call or two, more than a tiny application's whole check.
    if (threads == 0) threads = index_check_threads();
    if (threads > INDEX_CHECK_MAX_THREADS) threads = INDEX_CHECK_MAX_THREADS;
    if (wanted < static_cast<size_t>(threads)) threads = static_cast<int>(wanted);
  }
  for (int i = 0; i < threads; ++i) workers[i] = Worker{&job, check_buffers[i]};
  pthread_t helpers[INDEX_CHECK_MAX_THREADS];
  int started = 1;
  if (threads > 1) started += start_helpers(helpers + 1, threads - 1, check_entries, &workers[1], sizeof *workers);
  check_entries(&workers[0]);
  for (int i = 1; i < started; ++i) pthread_join(helpers[i], nullptr);
  stop_point();
  return !__atomic_load_n(&job.differs, __ATOMIC_RELAXED);
}

// The donor's file of record's name, when it is what record describes with
// time as its modification time; its identity then in *identity.
bool donor_file_matches(int donor_fd, const EntryRecord& record, const struct timespec& time, unsigned char* buffer,
                        DonorIdentity* identity) {
  int fd = open_beneath(donor_fd, record.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat before, after;
  bool executable = (record.flags & ENTRY_EXECUTABLE) != 0;
  bool same = fstat(fd, &before) == 0 && S_ISREG(before.st_mode) &&
              static_cast<uint64_t>(before.st_size) == record.size && time_kept(before, time) &&
              ((before.st_mode & S_IXUSR) != 0) == executable;
  same = same && content_matches(fd, record, buffer) && fstat(fd, &after) == 0 && same_identity(before, after, true);
  close(fd);
  if (same) *identity = DonorIdentity{before.st_dev, before.st_ino, before.st_ctim};
  return same;
}

// The check of one record: 1 when the donor's file can be taken, 2 when
// the record needs its content.
unsigned char check_donor_record(DonorCheck* check, size_t ordinal, unsigned char* buffer) {
  const OpenIndex* index = check->index;
  EntryRecord record;
  parse_record(index->starts[ordinal], index->bytes + index->size, &record);
  struct timespec time;
  // A hard link is made from its source in the target, whatever the
  // source's own answer; a copy is a file of its own, and taken as one.
  if (!entry_is_sized(record) || entry_is_hard_link(record) || record.size == 0 ||
      !load_recorded_time(index->times + ordinal * INDEX_TIME_BYTES, &time)) {
    return 2;
  }
  return donor_file_matches(check->donor_fd, record, time, buffer, &check->identities[ordinal]) ? 1 : 2;
}

struct DonorHelper {
  DonorCheck* check;
  int number;
};
DonorHelper donor_helpers[INDEX_CHECK_MAX_THREADS];

// Batches in stream order, so the records the reader asks for next are
// the ones being checked.
// Checks batches of records no one has taken yet, until none is left.
void check_donor_batches(DonorCheck* check, unsigned char* buffer) {
  size_t count = check->index->count;
  for (;;) {
    if (__atomic_load_n(&check->stop, __ATOMIC_RELAXED) || stop_requested()) return;
    size_t first = __atomic_fetch_add(&check->next, CHECK_BATCH, __ATOMIC_RELAXED);
    if (first >= count) return;
    size_t last = first + CHECK_BATCH < count ? first + CHECK_BATCH : count;
    for (size_t i = first; i < last; ++i) {
      mark_work();
      unsigned char state = check_donor_record(check, i, buffer);
      __atomic_store_n(&check->states[i], state, __ATOMIC_RELEASE);
    }
  }
}

void* check_donor_records(void* argument) {
  DonorHelper* helper = static_cast<DonorHelper*>(argument);
  check_donor_batches(helper->check, helper->check->buffers[helper->number]);
  return nullptr;
}

// The answer for ordinal, checked here when no helper runs.
unsigned char donor_state(DonorCheck* check, size_t ordinal) {
  if (check->started == 0) {
    if (check->states[ordinal] == 0) check->states[ordinal] = check_donor_record(check, ordinal, check_buffers[0]);
    return check->states[ordinal];
  }
  for (;;) {
    unsigned char state = __atomic_load_n(&check->states[ordinal], __ATOMIC_ACQUIRE);
    if (state != 0) return state;
    stop_point();
    struct timespec pause = {0, 20000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool index_donor_check_begin(DonorCheck* check, const OpenIndex* index, int donor_fd) {
  *check = DonorCheck{};
  if (index->times == nullptr || index->count == 0 || donor_fd < 0) return false;
  check->states = static_cast<unsigned char*>(calloc(index->count, 1));
  check->identities = static_cast<DonorIdentity*>(calloc(index->count, sizeof *check->identities));
  if (check->states == nullptr || check->identities == nullptr) {
    free(check->states);
    free(check->identities);
    *check = DonorCheck{};
    return false;
  }
  check->index = index;
  check->donor_fd = donor_fd;
  // The reader decodes on a thread of its own meanwhile: one core is left
  // to it where there are few.
  int threads = index_check_threads() - 1;
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    // The warm check's buffers: it never runs at the same time.
    check->buffers[i] = check_buffers[i];
    donor_helpers[i] = DonorHelper{check, i};
  }
  check->started = start_helpers(check->helpers, threads, check_donor_records, donor_helpers, sizeof *donor_helpers);
  return true;
}

bool index_donor_takes(DonorCheck* check, size_t ordinal, const EntryRecord& record, DonorIdentity* identity) {
  if (check->index == nullptr || ordinal >= check->index->count || !entry_is_sized(record)) return false;
  // The stream's record must be the index's, or an index that does not
  // belong to the stream could have a file taken for another.
  EntryRecord listed;
  parse_record(check->index->starts[ordinal], check->index->bytes + check->index->size, &listed);
  if (strcmp(listed.name, record.name) != 0 || listed.flags != record.flags || listed.size != record.size ||
      listed.checksum != record.checksum ||
      (entry_flags_refer(record.flags) && strcmp(listed.link_target, record.link_target) != 0)) {
    return false;
  }
  if (donor_state(check, ordinal) != 1) return false;
  *identity = check->identities[ordinal];
  return true;
}

void index_donor_wait_all(DonorCheck* check) {
  if (check->index == nullptr) return;
  // The caller has nothing else to do meanwhile: it checks records too,
  // with the buffer the helpers leave free (they are one fewer than
  // INDEX_CHECK_MAX_THREADS at most).
  if (check->started > 0) check_donor_batches(check, check_buffers[check->started]);
  for (size_t i = 0; i < check->index->count; ++i) donor_state(check, i);
}

bool index_donor_can_take(DonorCheck* check, size_t ordinal) {
  return check->index != nullptr && ordinal < check->index->count && donor_state(check, ordinal) == 1;
}

void index_record_at(const OpenIndex* index, size_t ordinal, EntryRecord* record) {
  if (ordinal >= index->count) {
    record->name[0] = '\0';
    return;
  }
  parse_record(index->starts[ordinal], index->bytes + index->size, record);
}

void index_donor_check_end(DonorCheck* check) {
  if (check->index == nullptr) return;
  __atomic_store_n(&check->stop, 1, __ATOMIC_RELAXED);
  for (int i = 0; i < check->started; ++i) pthread_join(check->helpers[i], nullptr);
  free(check->states);
  free(check->identities);
  *check = DonorCheck{};
}

// The temporaries of the launcher's naming in the target directory and in
// each directory holding entries: every place a temporary is ever made.
// Records come sorted by name, so a directory's entries mostly come
// together and most of its repeats are skipped.
bool index_sweep_tree(int target_fd, const void* index) {
  const OpenIndex* records = static_cast<const OpenIndex*>(index);
  bool complete = true;
  int fd = openat(target_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    complete = sweep_stale_temporaries(fd);
    close(fd);
  }
  static EntryRecord record;
  static char previous[ENTRY_NAME_CAPACITY];
  previous[0] = '\0';
  for (size_t i = 0; i < records->count; ++i) {
    parse_record(records->starts[i], records->bytes + records->size, &record);
    char* slash = strrchr(record.name, '/');
    if (slash == nullptr || slash == record.name) continue;
    *slash = '\0';
    if (strcmp(record.name, previous) == 0) continue;
    memcpy(previous, record.name, static_cast<size_t>(slash - record.name) + 1);
    stop_point();
    mark_work();
    fd = open_beneath(target_fd, record.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) continue;
    if (!sweep_stale_temporaries(fd)) complete = false;
    close(fd);
  }
  return complete;
}

bool index_open(OpenIndex* index, const unsigned char* bytes, uint64_t length, const unsigned char* identity) {
  uint64_t times_size = 0;
  if (!decode_index(bytes, length, identity, index, &times_size)) return false;
  if (!list_records(index) || (index->times != nullptr && times_size != index->count * INDEX_TIME_BYTES)) {
    index_close(index);
    return false;
  }
  return true;
}

void index_close(OpenIndex* index) {
  free(index->owned);
  free(index->owned_times);
  free(index->owned_frames);
  free(index->starts);
  *index = OpenIndex{};
}

bool index_tree_matches(const OpenIndex* index, const char* target_directory, int target_fd, int threads,
                        char* program_path) {
  program_path[0] = '\0';
  if (target_fd < 0 || index->count == 0) return false;
  // The first record names the program, whatever its kind, as in a full
  // pass; a path too long for it is the full pass's to report.
  static EntryRecord first;
  parse_record(index->starts[0], index->bytes + index->size, &first);
  bool matches = join_path(program_path, target_directory, first.name) &&
                 all_in_place(index, target_fd, threads < 0 ? 1 : threads);
  // Stale temporaries exist only in a tree marked as written by a start
  // that may have been killed: one openat tells, in every other tree.
  if (matches) writing_mark_settle(target_fd, index_sweep_tree, index);
  if (!matches) program_path[0] = '\0';
  return matches;
}

bool index_matches(const unsigned char* index, uint64_t length, const unsigned char* identity,
                   const char* target_directory, int target_fd, int threads, char* program_path) {
  program_path[0] = '\0';
  if (target_fd < 0) return false;
  OpenIndex open;
  if (!index_open(&open, index, length, identity)) return false;
  bool matches = index_tree_matches(&open, target_directory, target_fd, threads, program_path);
  index_close(&open);
  return matches;
}

bool index_file_time(const OpenIndex* index, size_t ordinal, const EntryRecord& record, struct timespec* time) {
  // A hard link has its source's time, which that record gives.
  if (index->times == nullptr || ordinal >= index->count || !entry_is_sized(record) || entry_is_hard_link(record)) {
    return false;
  }
  // Compared by name, so that an index that does not belong to the stream
  // read can give no file another's time.
  const unsigned char* at = index->starts[ordinal];
  size_t length = strlen(record.name);
  const unsigned char* end = index->bytes + index->size;
  if (static_cast<size_t>(end - at) < length + 2 || memcmp(at, record.name, length + 1) != 0 ||
      (at[length + 1] & (ENTRY_SYMLINK | ENTRY_DIRECTORY | ENTRY_HARDLINK))) {
    return false;
  }
  return load_recorded_time(index->times + ordinal * INDEX_TIME_BYTES, time);
}

uint64_t index_bytes_needed(const OpenIndex* index, int target_fd, uint64_t block_size) {
  if (block_size == 0) block_size = 1;
  const unsigned char* end = index->bytes + index->size;
  static EntryRecord record;
  uint64_t needed = 0;
  for (size_t i = 0; i < index->count; ++i) {
    parse_record(index->starts[i], end, &record);
    // A hard link takes no room; a copy is as large as its source.
    if (!entry_is_sized(record) || entry_is_hard_link(record) || record.size == 0) continue;
    if (target_fd >= 0) {
      stop_point();
      int fd = open_beneath(target_fd, record.name, O_PATH | O_NOFOLLOW);
      struct stat status;
      bool there = fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                   static_cast<uint64_t>(status.st_size) == record.size;
      if (fd >= 0) close(fd);
      if (there) continue;
    }
    uint64_t blocks = record.size / block_size + (record.size % block_size != 0);
    needed += blocks * block_size;
  }
  return needed;
}

int index_check_threads() {
  int count = usable_cpus();
  return count > INDEX_CHECK_MAX_THREADS ? INDEX_CHECK_MAX_THREADS : count;
}

const OpenIndex* attached_index() {
  static OpenIndex index;
  static int state = 0;  // 0: not decoded yet; 1: usable; -1: none
  if (state == 0) {
    state = ATTACHED_INDEX_SIZE > 0 &&
                    index_open(&index, ATTACHED_INDEX, ATTACHED_INDEX_SIZE, ATTACHED_DATA_IDENTITY)
                ? 1
                : -1;
  }
  return state > 0 ? &index : nullptr;
}

bool attached_index_matches(const char* target_directory, char* program_path) {
  program_path[0] = '\0';
  const OpenIndex* index = attached_index();
  if (index == nullptr) return false;
  // Refused like a full pass would refuse it; a target that does not exist
  // yet cannot match.
  int target_fd = open_target_directory(target_directory, false);
  if (target_fd < 0) return false;
  bool matches = index_tree_matches(index, target_directory, target_fd, 0, program_path);
  close(target_fd);
  return matches;
}
