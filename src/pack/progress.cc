/*
 * Draws a one-line progress display of a pack. The constructor sums each entry's record size into
 * the stream offset where that record ends. update() stores the count of compressed bytes and
 * redraws at most every 200 ms, and finish() draws the totals and ends the line. Nothing is drawn
 * when the display is disabled.
 */
#include "pack/progress.h"

#include <algorithm>
#include <string>

#include "format/format.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

std::string mebibytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string duration(double seconds) {
  // Rounds to the nearest second: 3725.4 s shows as 1:02:05, and 125 s as 2:05.
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

PackProgress::PackProgress(const std::vector<PackEntry>& entries, bool enabled, FILE* out)
    : enabled_(enabled), out_(out), start_(std::chrono::steady_clock::now()), last_draw_(start_) {
  if (!enabled_) return;
  uint64_t end = 0;
  for (const PackEntry& entry : entries) {
    // Running sum of record sizes; an entry's content counts only when carries_content says it has
    // any.
    end += record_header(entry).size() + (carries_content(entry) ? entry.size : 0);
    record_ends_.push_back(end);
  }
  total_bytes_ = entry_stream_size(entries);
}

void PackProgress::update(uint64_t stream_bytes) {
  if (!enabled_) return;
  // Clamped so that the subtraction of remaining bytes in draw cannot underflow.
  done_bytes_ = std::min(stream_bytes, total_bytes_);
  auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw(false);
}

void PackProgress::finish() {
  if (!enabled_) return;
  done_bytes_ = total_bytes_;
  draw(true);
}

// With record ends 10, 30 and 60 and 30 bytes done, upper_bound stops at 60's index 2, so two
// files show as done.
void PackProgress::draw(bool final_line) {
  // A record counts as done once every byte of it has been compressed.
  size_t files = static_cast<size_t>(
      std::upper_bound(record_ends_.begin(), record_ends_.end(), done_bytes_) - record_ends_.begin());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double rate = elapsed > 0 ? static_cast<double>(done_bytes_) / elapsed : 0;
  std::string line = "packing: " + std::to_string(files) + "/" + std::to_string(record_ends_.size()) +
                     " files, " + mebibytes(done_bytes_) + " of " + mebibytes(total_bytes_) + ", " +
                     mebibytes(static_cast<uint64_t>(rate)) + "/s";
  if (final_line) {
    line += ", took " + duration(elapsed);
  } else if (rate > 0) {
    // Remaining bytes over the average rate so far: 50 MiB left at 10 MiB/s shows 0:05 left.
    line += ", " + duration(static_cast<double>(total_bytes_ - done_bytes_) / rate) + " left";
  }
  // Pads over the rest of a longer previous line.
  size_t width = line.size();
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = width;
  fprintf(out_, "\r%s%s", line.c_str(), final_line ? "\n" : "");
  fflush(out_);
}
