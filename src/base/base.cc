#include "base/base.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Overridden by the strong definitions of the embedding step.
extern "C" __attribute__((weak)) const char TARGET_DIRECTORY_SPEC[] = VORLAN_DEFAULT_TARGET_DIRECTORY_SPEC;
extern "C" __attribute__((weak)) const char BUILD_VERSION[] = VORLAN_DEFAULT_BUILD_VERSION;
extern "C" __attribute__((weak)) const unsigned char REUSE_MODE = REUSE_CHECKSUM;
extern "C" __attribute__((weak)) const unsigned char ATTACHED_DATA_IDENTITY[ATTACHED_DATA_IDENTITY_SIZE] = {};
extern "C" __attribute__((weak)) const uint32_t KEEP_BUILDS = KEEP_BUILDS_ALL;
extern "C" __attribute__((weak)) const char APPLICATION_NAME[] = "";
// The literal's own NUL ends the one spec, the explicit one ends the list.
extern "C" __attribute__((weak)) const char TARGET_DIRECTORY_SPECS[] = VORLAN_DEFAULT_TARGET_DIRECTORY_SPEC "\0";
extern "C" __attribute__((weak)) const unsigned char STOP_GRACE_SECONDS[STOP_GRACE_BYTES] = {
    DEFAULT_STOP_GRACE_SECONDS};
extern "C" __attribute__((weak)) const unsigned char FORWARD_SIGNALS[FORWARD_SIGNALS_BYTES] = {};
extern "C" __attribute__((weak)) const unsigned char STOP_SIGNAL_MODE = STOP_SIGNAL_INTERRUPT;
extern "C" __attribute__((weak)) const unsigned char PROGRESS_MODE = PROGRESS_TERMINAL;
extern "C" __attribute__((weak)) const unsigned char ATTACHED_INDEX[1] = {};
extern "C" __attribute__((weak)) const uint64_t ATTACHED_INDEX_SIZE = 0;
extern "C" __attribute__((weak)) const unsigned char APPLICATION_COMMAND[1] = {};
extern "C" __attribute__((weak)) const uint64_t APPLICATION_COMMAND_SIZE = 0;

#ifdef VORLAN_FUZZING
// Defined by the fuzzing harness, which must get control back.
extern "C" [[noreturn]] void vorlan_fuzz_exit(int status);
#endif

void launcher_exit(int status) {
#ifdef VORLAN_FUZZING
  vorlan_fuzz_exit(status);
#else
  exit(status);
#endif
}

volatile sig_atomic_t pending_stop_signal = 0;

namespace {

// The signal end_by_signal ends the process with; 0 for an ordinary exit.
int exit_signal = 0;

// The last exit handler to run: everything the others clean up is gone by
// then, and what stdio holds is written out before the process dies.
void raise_exit_signal() {
  if (exit_signal == 0) return;
  fflush(nullptr);
  // A crash of the application leaves the application's core, not a second
  // one of the launcher that only waited for it.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(exit_signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, exit_signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(exit_signal);
  // Still here: the kernel dropped it (process 1 of a pid namespace) or its
  // default action is not to end a process; exit goes on with 128 + N.
}

bool end_handler_registered = false;

}  // namespace

void prepare_end_by_signal() {
  if (end_handler_registered) return;
  end_handler_registered = atexit(raise_exit_signal) == 0;
}

void end_by_signal(int signal_number) {
  prepare_end_by_signal();
  exit_signal = signal_number;
  launcher_exit(128 + signal_number);
}

bool progress_line_shown = false;

void progress_erase() {
  if (!progress_line_shown) return;
  progress_line_shown = false;
  (void)write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>("\r\033[K"), 4);
}

void fatal_exit(const char* message) {
  progress_erase();
  fputs(message, stdout);
  fputc('\n', stdout);
  launcher_exit(2);
}

void report_errno(const char* what, int error_number) {
  progress_erase();
  fprintf(stderr, "%s: %s\n", what, strerror(error_number));
}

void format_size(char* text, uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    snprintf(text, SIZE_TEXT_SIZE, "%llu bytes", static_cast<unsigned long long>(bytes));
    return;
  }
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Rounded to one decimal, 1023.96 KiB would read "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    ++unit;
  }
  snprintf(text, SIZE_TEXT_SIZE, "%.1f %s", value, units[unit]);
}

void setenv_number(const char* name, long value) {
  char text[128];
  snprintf(text, sizeof text, "%ld", value);
  setenv(name, text, 1);
}

void copy_string_bounded(char* destination, const char* source, size_t capacity) {
  size_t length = strlen(source);
  if (length >= capacity) abort();
  if (destination != source) memcpy(destination, source, length + 1);
}

bool append_string_bounded(char* destination, const char* text, size_t capacity) {
  size_t existing = strlen(destination);
  size_t added = strlen(text);
  if (existing + added >= capacity) return false;
  memcpy(destination + existing, text, added + 1);
  return true;
}

bool join_path(char* path, const char* directory, const char* name) {
  path[0] = '\0';
  return append_string_bounded(path, directory, PATH_BUFFER_SIZE) &&
         append_string_bounded(path, "/", PATH_BUFFER_SIZE) && append_string_bounded(path, name, PATH_BUFFER_SIZE);
}

int usable_cpus() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int count = online > 0 ? static_cast<int>(online) : 1;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < count) {
    count = CPU_COUNT(&allowed);
  }
  return count < 1 ? 1 : count;
}

int work_mark_fd = -1;

namespace {

// When the last mark was written (CLOCK_MONOTONIC, in nanoseconds), and how
// many threads are writing one at this moment.
int64_t work_marked = 0;
int work_marks_writing = 0;

int64_t monotonic_nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The file gets another size: a change a waiter sees whatever the file
// system keeps of times (whole seconds, or none, would show a new time
// once a second at best), which costs no block where files can have
// holes. Where the size cannot be set, the time has to do.
void write_work_mark(int fd) {
  struct stat status;
  off_t size = fstat(fd, &status) == 0 ? status.st_size % UNPACK_LOCK_MARK_SIZES + 1 : 1;
  if (ftruncate(fd, size) != 0) futimens(fd, nullptr);
}

}  // namespace

void work_marks_begin(int fd) {
  int64_t now = monotonic_nanoseconds();
  __atomic_store_n(&work_marked, now, __ATOMIC_RELAXED);
  write_work_mark(fd);
  __atomic_store_n(&work_mark_fd, fd, __ATOMIC_SEQ_CST);
}

void work_marks_end() {
  // Either a writer counted itself before this store, and is waited for,
  // or it loads the -1 (both sequentially consistent).
  __atomic_store_n(&work_mark_fd, -1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&work_marks_writing, __ATOMIC_SEQ_CST) != 0) sched_yield();
}

void mark_work_when_due() {
  int64_t now = monotonic_nanoseconds();
  int64_t last = __atomic_load_n(&work_marked, __ATOMIC_RELAXED);
  if (now - last < WORK_MARK_INTERVAL_NS) return;
  // One thread writes the mark that is due; the others go on working.
  if (!__atomic_compare_exchange_n(&work_marked, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  __atomic_add_fetch(&work_marks_writing, 1, __ATOMIC_SEQ_CST);
  int fd = __atomic_load_n(&work_mark_fd, __ATOMIC_SEQ_CST);
  if (fd >= 0) write_work_mark(fd);
  __atomic_sub_fetch(&work_marks_writing, 1, __ATOMIC_SEQ_CST);
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}
