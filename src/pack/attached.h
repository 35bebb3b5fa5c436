// The attached data: the entry stream compressed into a single Zstandard
// frame between the magic and the trailer the launcher looks for.
#ifndef VORLAN_SRC_PACK_ATTACHED_H_
#define VORLAN_SRC_PACK_ATTACHED_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/entries.h"

class PackProgress;

struct CompressOptions {
  int level = 19;      // 1..22
  // 0: the smallest window that holds the whole stream, at most
  // 2^PAYLOAD_DEFAULT_MAX_WINDOW_LOG
  int window_log = 0;
  int threads = 0;     // compression workers; 0: one per online CPU
};

// Worker threads options asks for, at least 1: the frame is always made by
// the library's multithreaded compressor, whose output does not depend on
// the number of workers, so every thread count gives the same bytes. 0 when
// the Zstandard library was built without threads.
int compression_workers(const CompressOptions& options);

// log2 of the window for a stream of stream_size bytes: a window never needs
// to exceed the data, and beyond 2^PAYLOAD_DEFAULT_MAX_WINDOW_LOG every cold
// start would pay in memory and time for a fraction of a percent of size.
unsigned window_log_for(uint64_t stream_size);

// The whole attached data for entry_stream, built in memory.
std::string attached_data_from_stream(std::string_view entry_stream,
                                      const CompressOptions& options);

// Writes the attached data for entries to out, reading the files as it goes.
// out appears only when complete. Throws PackError. progress, when not
// null, hears how much of the entry stream has been compressed.
void write_attached_data(const std::vector<PackEntry>& entries,
                         const CompressOptions& options,
                         const std::filesystem::path& out,
                         PackProgress* progress = nullptr);

#endif  // VORLAN_SRC_PACK_ATTACHED_H_
