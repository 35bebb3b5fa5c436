// The launcher's bottom layer: the build-time constants, the error printers
// every module reports through, and the bounded string operations. It uses
// nothing of the launcher but the format.
#ifndef VORLAN_SRC_BASE_BASE_H_
#define VORLAN_SRC_BASE_BASE_H_

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "format/format.h"

// Fixed when a launcher is linked: the embedding step (src/pack/embed.S)
// defines these symbols in the executable's read-only data, laid out as
// format.h describes. Weak defaults in the core library
// (DEFAULT_TARGET_DIRECTORY_SPEC, DEFAULT_BUILD_VERSION, REUSE_CHECKSUM,
// DEFAULT_STOP_GRACE_SECONDS, no forwarded signals, STOP_SIGNAL_INTERRUPT,
// PROGRESS_TERMINAL) serve tests and tools
// that link the modules without an embedding step.
//
// Hidden: defined in the same executable, so the code reaches them
// PC-relative rather than through the global offset table, on every
// architecture; the packer moves those references when it lays out a
// launcher (src/image/image.cc).
#pragma GCC visibility push(hidden)
extern "C" const char TARGET_DIRECTORY_SPEC[];
extern "C" const char BUILD_VERSION[];
extern "C" const unsigned char REUSE_MODE;
// SHA-256 of the attached data, computed by the packer, so that a record
// left by another build is never taken for this one's.
extern "C" const unsigned char ATTACHED_DATA_IDENTITY[ATTACHED_DATA_IDENTITY_SIZE];
// Little-endian integers at unaligned places: read with load_little_endian.
extern "C" const unsigned char STOP_GRACE_SECONDS[STOP_GRACE_BYTES];
extern "C" const unsigned char FORWARD_SIGNALS[FORWARD_SIGNALS_BYTES];
extern "C" const unsigned char STOP_SIGNAL_MODE;
extern "C" const unsigned char PROGRESS_MODE;

// The index of entry records (layout in format.h): start and length; length
// 0 when the launcher carries none, as in the weak defaults.
extern "C" const unsigned char ATTACHED_INDEX[];
extern "C" const uint64_t ATTACHED_INDEX_SIZE;

// How the application is started (layout in format.h, .vorlan.command):
// start and length; length 0 for the defaults, as in the weak defaults.
extern "C" const unsigned char APPLICATION_COMMAND[];
extern "C" const uint64_t APPLICATION_COMMAND_SIZE;

// Where to unpack and which older builds to remove (format.h, .vorlan.targets):
// the count of unused older builds a first start keeps (KEEP_BUILDS_ALL:
// none is removed), the application's name that marks its builds (empty:
// none), and the target specs to try in order, each NUL-terminated, the
// list ended by an empty one. The weak defaults hold TARGET_DIRECTORY_SPEC's
// default alone, no name and KEEP_BUILDS_ALL.
extern "C" const uint32_t KEEP_BUILDS;
extern "C" const char APPLICATION_NAME[];
extern "C" const char TARGET_DIRECTORY_SPECS[];

// The attached data: start and length, defined only by the embedding step.
extern "C" const unsigned char ATTACHED_DATA[];
extern "C" const uint64_t ATTACHED_DATA_SIZE;
#pragma GCC visibility pop

inline constexpr size_t PATH_BUFFER_SIZE = 4096;

// Ends the process with status; every failure of the launcher's modules
// leaves through here. Fuzzing builds return to the harness instead.
[[noreturn]] void launcher_exit(int status);

// The first stop signal (SIGINT, SIGQUIT, SIGTERM) that arrived while the
// application did not exist yet, 0 while none has. Only the stop-signal
// handler writes it; the start reads it at its safe points.
extern volatile sig_atomic_t pending_stop_signal;

// Ends the launcher the way signal_number would end a process that left it
// at its default action, so that its caller (a shell, a service manager)
// sees the same death: the exit handlers run first (temporaries go), then
// the signal is raised with its default action, unblocked, and without a
// core dump of the launcher. Where the kernel drops the signal (process 1
// of a pid namespace), the launcher exits with 128 + signal_number.
[[noreturn]] void end_by_signal(int signal_number);

// Registers what end_by_signal needs at exit; called once at the start,
// before any other exit handler, so that it runs after all of them.
void prepare_end_by_signal();

// A safe point of the start: a pending stop signal ends it here. Cheap
// enough for every record and every chunk.
inline void stop_point() {
  int signal_number = pending_stop_signal;
  if (signal_number != 0) end_by_signal(signal_number);
}

// Whether a stop signal is pending, for threads other than the main one:
// they block the stop signals, so the main thread records them, and they
// look at the record at their own safe points and end their work; the main
// thread ends the start.
inline bool stop_requested() {
  return __atomic_load_n(&pending_stop_signal, __ATOMIC_RELAXED) != 0;
}

// --- Work a waiting neighbour can see ---

// A start that holds a lock other starts wait on (the target's unpacking
// lock) shows them that it still gets on by changing the lock's file.
// Every loop of work that can take long (a chunk read, checked, copied or
// written, a frame decoded, a record or a directory done) calls mark_work()
// as it goes, on whichever thread it runs; at most every
// WORK_MARK_INTERVAL_NS one of those calls gives the file another size,
// which a waiter sees change whatever the file system keeps of times.
// Loops that wait for something else mark nothing: a holder that is
// stopped, hung in a read, or waiting for a thread that is, shows no work
// (a thread of its own beating on regardless would keep such a holder's
// waiters waiting for ever). One holder per process.
inline constexpr long WORK_MARK_INTERVAL_NS = 250000000;

// The file marks go to while work_marks_begin..work_marks_end; -1 outside.
// Atomic.
extern int work_mark_fd;

// Writes the first mark to fd at once; later ones come from mark_work().
void work_marks_begin(int fd);

// No mark is written after this returns (a thread writing one is waited
// for): fd can then be closed.
void work_marks_end();

// Writes a mark when one is due.
void mark_work_when_due();

// Cheap enough for every chunk: one load while nothing is held.
inline void mark_work() {
  if (__atomic_load_n(&work_mark_fd, __ATOMIC_RELAXED) >= 0) mark_work_when_due();
}

// The processors this process may run on (its affinity mask, which a
// container or taskset narrows), at least 1.
int usable_cpus();

// --- Messages ---

// Set while the progress line (base/progress.h) is shown on standard error.
extern bool progress_line_shown;

// Erases the progress line, when one is shown, so that a message starts at
// the beginning of a line; the pass may draw it again later. The printers
// below call it first.
void progress_erase();

// Writes message and a newline to standard output and exits with status 2.
[[noreturn]] void fatal_exit(const char* message);

// Writes "what: strerror(error_number)\n" to standard error and returns.
// Callers that must stop call exit(2) afterwards.
void report_errno(const char* what, int error_number);

// bytes in units a person reads, binary, with one decimal: "512 bytes",
// "80.0 KiB", "105.6 MiB", "2.1 GiB"; text holds SIZE_TEXT_SIZE bytes.
inline constexpr size_t SIZE_TEXT_SIZE = 32;
void format_size(char* text, uint64_t bytes);

// Sets the environment variable name to value in decimal, overwriting.
void setenv_number(const char* name, long value);

// Copies source with its NUL into destination; aborts when strlen(source)
// is not below capacity. Same buffer for both: nothing moves.
void copy_string_bounded(char* destination, const char* source, size_t capacity);

// Appends text to the NUL-terminated destination when both fit with the NUL
// in capacity bytes; otherwise writes nothing and returns false.
bool append_string_bounded(char* destination, const char* text, size_t capacity);

// Writes all of data to fd, going on after a signal interrupted it. False,
// with errno, when a write fails.
bool write_all(int fd, const unsigned char* data, size_t length);

// Nanoseconds from one reading of a clock to a later one.
inline long nanoseconds_between(const struct timespec& from, const struct timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

// directory, "/" and name into path (PATH_BUFFER_SIZE bytes); false, with
// path unusable, when that would not fit. A "/" is always inserted, whatever
// directory ends with.
bool join_path(char* path, const char* directory, const char* name);

#endif  // VORLAN_SRC_BASE_BASE_H_
