#include "base/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"

bool progress_counting = false;

namespace {

constexpr size_t LINE_SIZE = 512;
// Names longer than this are cut, so the line fits an ordinary terminal.
constexpr int NAME_SHOWN = 40;
constexpr uint64_t MEBIBYTE = 1048576;

const char* progress_name = "";
uint64_t progress_total = 0;
uint64_t progress_done = 0;
struct timespec progress_started;
struct timespec progress_drawn;
bool progress_drawn_once = false;
// Terminal width at the start; 0 when unknown. A line that wrapped could
// not be erased with a carriage return.
int progress_columns = 0;

// A terminal gone away has nothing to show: a failed write is dropped.
void write_text(const char* text, size_t length) {
  (void)write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>(text), length);
}

// "12.3" for bytes in MiB, with one decimal.
void format_mebibytes(char* text, size_t size, uint64_t bytes) {
  uint64_t tenths = bytes / (MEBIBYTE / 10);
  snprintf(text, size, "%llu.%llu", static_cast<unsigned long long>(tenths / 10),
           static_cast<unsigned long long>(tenths % 10));
}

void draw() {
  char done[32], total[32];
  format_mebibytes(done, sizeof done, progress_done);
  char line[LINE_SIZE];
  // Back to the line's start, the text, then the rest of the line cleared.
  int length = 0;
  if (progress_total > 0) {
    format_mebibytes(total, sizeof total, progress_total);
    unsigned percent = static_cast<unsigned>(progress_done >= progress_total ? 100 : progress_done * 100 / progress_total);
    length = snprintf(line, sizeof line, "\rUnpacking %.*s: %s of %s MiB (%u%%)", NAME_SHOWN, progress_name, done, total,
                      percent);
  } else {
    length = snprintf(line, sizeof line, "\rUnpacking %.*s: %s MiB", NAME_SHOWN, progress_name, done);
  }
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof line) length = sizeof line - 1;
  // The carriage return takes no column; one column stays free so the
  // cursor never wraps.
  if (progress_columns > 1 && length > progress_columns) length = progress_columns;
  memcpy(line + length, "\033[K", 4);
  write_text(line, static_cast<size_t>(length) + 3);
  progress_line_shown = true;
}

}  // namespace

bool progress_wanted() { return PROGRESS_MODE != PROGRESS_NEVER && isatty(STDERR_FILENO); }

void progress_begin(const char* name, uint64_t total) {
  static bool registered = false;
  // A start that ends during the pass (a failure, a stop signal) leaves no
  // line behind for the shell's prompt.
  if (!registered) registered = atexit(progress_end) == 0;
  progress_name = name;
  progress_total = total;
  progress_done = 0;
  progress_drawn_once = false;
  struct winsize size;
  progress_columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  clock_gettime(CLOCK_MONOTONIC, &progress_started);
  progress_counting = true;
}

void progress_restart() { progress_done = 0; }

void progress_count(uint64_t bytes) {
  progress_done += bytes;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (nanoseconds_between(progress_started, now) <= PROGRESS_DELAY_NS) return;
  if (progress_drawn_once && nanoseconds_between(progress_drawn, now) < PROGRESS_INTERVAL_NS) return;
  progress_drawn = now;
  progress_drawn_once = true;
  draw();
}

void progress_end() {
  progress_counting = false;
  progress_erase();
}
