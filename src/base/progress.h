// The line a first start keeps on standard error while it unpacks, when
// that is a terminal: how many bytes are in place of how many, and whose.
// It appears only once the pass has run for PROGRESS_DELAY_NS (a quick
// start shows nothing), is redrawn at most every PROGRESS_INTERVAL_NS, and
// is erased before anything else is written and before the application
// starts, so that what follows begins on a clean line.
#ifndef VORLAN_SRC_BASE_PROGRESS_H_
#define VORLAN_SRC_BASE_PROGRESS_H_

#include <stdint.h>

inline constexpr long PROGRESS_DELAY_NS = 1000000000;
inline constexpr long PROGRESS_INTERVAL_NS = 100000000;

// Whether feedback of a first start goes to standard error at all: the
// launcher's PROGRESS_MODE allows it and standard error is a terminal.
bool progress_wanted();

// Starts counting a full pass towards total bytes (0: unknown) for the
// application called name; called only where progress_wanted().
void progress_begin(const char* name, uint64_t total);

// Set while a pass is counted; read on every chunk, so that a launcher
// whose standard error is no terminal pays one test per chunk.
extern bool progress_counting;
void progress_count(uint64_t bytes);

// bytes more of the pass are in place (written, or found there already).
inline void progress_advance(uint64_t bytes) {
  if (progress_counting) progress_count(bytes);
}

// The pass starts over from its first byte (the count does, the clock
// does not).
void progress_restart();

// progress_erase (base.h) erases the line before a message.

// Erases the line and ends the pass: nothing is drawn after this, so
// nothing can be drawn in the application's child either.
void progress_end();

#endif  // VORLAN_SRC_BASE_PROGRESS_H_
