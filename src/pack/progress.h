// The one-line progress display of a pack on a terminal.
#ifndef VORLAN_SRC_PACK_PROGRESS_H_
#define VORLAN_SRC_PACK_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pack/entries.h"

class PackProgress {
 public:
  // Draws on out only when enabled; entries give the totals and where in
  // the entry stream each file ends.
  PackProgress(const std::vector<PackEntry>& entries, bool enabled, FILE* out = stderr);
  PackProgress(const PackProgress&) = delete;
  PackProgress& operator=(const PackProgress&) = delete;

  // stream_bytes of the entry stream have been compressed. Redraws at most
  // a few times a second.
  void update(uint64_t stream_bytes);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw(bool final_line);

  bool enabled_;
  FILE* out_;
  std::vector<uint64_t> record_ends_;
  uint64_t total_bytes_ = 0;
  uint64_t done_bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  size_t last_width_ = 0;
};

#endif  // VORLAN_SRC_PACK_PROGRESS_H_
