// The launcher's payload reader against a bare streaming decode of the same
// frame. Both pay for Zstandard alike, so the gap between them is what the
// record-by-record interface (byte reads, copies out of the window) costs.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pack/attached.h"
#include "pack/entries.h"
#include "format/format.h"
#include "payload/payload.h"
#include "unpack/unpack.h"
#include "synthetic.h"

namespace {

using synthetic::Rng;
using synthetic::file_content;
using synthetic::make_vocabulary;

// Fixed so that every run, on every machine, decodes the same bytes.
constexpr uint64_t kSeed = 0x766f726c616e3031ULL;
// Level 3 keeps setup to a fraction of a second; decode speed depends far
// less on the level than encode speed does.
constexpr int kLevel = 3;

// Holds the attached data (magic, compressed frames, trailer) and the size of the uncompressed
// entry stream; every benchmark reports throughput against stream_size, so the MB/s figures count
// decoded bytes, not compressed ones.
struct Corpus {
  std::string attached;
  uint64_t stream_size = 0;
  size_t files = 0;
  size_t links = 0;
};

// Deterministic from kSeed. It makes up to 121 directory prefixes and 2902 files (2800 small, 100
// medium, one 4 MiB, one 3 MiB), about one in 20 executable and about one in 300 followed by a
// link.
Corpus build_corpus() {
  Rng rng(kSeed);
  std::vector<std::string> words = make_vocabulary(rng);
  std::vector<std::string> directories = {""};
  for (int i = 0; i < 120; ++i) {
    const std::string& parent = directories[rng.below(directories.size())];
    // Parents already five levels deep are skipped rather than retried, so fewer than 121 prefixes
    // can result; the index suffix keeps sibling names distinct.
    if (std::count(parent.begin(), parent.end(), '/') >= 5) continue;
    directories.push_back(parent + words[rng.below(words.size())] + std::to_string(i) + "/");
  }

  std::vector<size_t> sizes;
  for (int i = 0; i < 2800; ++i) sizes.push_back(rng.log_uniform(200, 24576));
  for (int i = 0; i < 100; ++i) sizes.push_back(rng.log_uniform(65536, 524288));
  sizes.push_back(4 << 20);
  sizes.push_back(3 << 20);

  EntryStreamWriter writer;
  Corpus corpus;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = directories[rng.below(directories.size())] +
                       words[rng.below(words.size())] + "_" + std::to_string(i) + ".dat";
    uint8_t flags = rng.below(20) == 0 ? ENTRY_EXECUTABLE : 0;
    writer.add_file(name, flags, file_content(rng, words, sizes[i]));
    ++corpus.files;
    if (rng.below(300) == 0) {
      // The link target is the bare file name, relative to the link's own directory. For a file in
      // the root prefix "", rfind returns npos and npos + 1 wraps to 0, so the whole name is used.
      writer.add_link(name + ".link", name.substr(name.rfind('/') + 1));
      ++corpus.links;
    }
  }
  // stream_size is read only after finish, so it includes whatever finish appends.
  writer.finish();
  corpus.stream_size = writer.bytes().size();
  CompressOptions options;
  options.level = kLevel;
  corpus.attached = attached_data_from_stream(writer.bytes(), options);
  return corpus;
}

// Built once, on first call, and shared by every benchmark and by print_overhead; main calls it
// before the benchmarks run so that setup is never timed.
const Corpus& corpus() {
  static const Corpus instance = build_corpus();
  return instance;
}

// Little-endian: the last byte is the most significant. For example, bytes {0x34, 0x12} with count
// 2 give 0x1234.
uint64_t read_le(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Mirrors the unpacker's calls, minus the file system: name, flags, then a
// link target or the size, checksum and content in COPY_CHUNK_SIZE pieces.
void read_with_payload_reader(const std::string& attached, const PayloadFrames* frames = nullptr) {
  // Static, so repeated iterations reuse the same buffers instead of paying for a large stack
  // array each call.
  static char name[ENTRY_NAME_CAPACITY];
  static unsigned char chunk[COPY_CHUNK_SIZE];
  // The same loop serves the single-decoder case (frames null) and the side-by-side case, so the
  // two differ only in what payload_open is given.
  payload_open(reinterpret_cast<const unsigned char*>(attached.data()), attached.size(), false, frames);
  for (;;) {
    payload_read_text(name);
    // An empty name ends the stream.
    if (name[0] == '\0') break;
    unsigned char flags;
    payload_read_byte(&flags);
    // Link records carry a target text in place of size, checksum and content; it lands in name
    // and is overwritten by the next record.
    if (flags & ENTRY_SYMLINK) {
      payload_read_text(name);
      continue;
    }
    unsigned char size_bytes[8];
    unsigned char checksum_bytes[4];
    payload_read_bytes(size_bytes, sizeof size_bytes);
    payload_read_bytes(checksum_bytes, sizeof checksum_bytes);
    benchmark::DoNotOptimize(checksum_bytes);
    uint64_t size = read_le(size_bytes, 8);
    while (size > 0) {
      // Content is pulled in COPY_CHUNK_SIZE pieces as the unpacker does: a size of 2.5 chunks
      // reads two full chunks, then a half one.
      size_t n = size < COPY_CHUNK_SIZE ? static_cast<size_t>(size) : COPY_CHUNK_SIZE;
      payload_read_bytes(chunk, n);
      benchmark::DoNotOptimize(chunk);
      size -= n;
    }
  }
  payload_close();
}

// The floor: the same frame through the same window size, output discarded.
void read_with_plain_decode(const std::string& attached) {
  const auto* data = reinterpret_cast<const unsigned char*>(attached.data());
  // Magic and trailer are cut off so the decoder sees only the compressed frames.
  ZSTD_inBuffer input{data + PAYLOAD_MAGIC_SIZE,
                      attached.size() - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE, 0};
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  void* window = malloc(PAYLOAD_WINDOW_SIZE);
  if (dctx == nullptr || window == nullptr) abort();
  for (;;) {
    // The output buffer restarts at the window's beginning each pass, so output is overwritten and
    // never kept.
    ZSTD_outBuffer output{window, PAYLOAD_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(result)) {
      fprintf(stderr, "decode failed: %s\n", ZSTD_getErrorName(result));
      abort();
    }
    benchmark::DoNotOptimize(window);
    // A result of 0 only ends one frame. With several frames in a row, input is still left at that
    // point, so both conditions are needed to stop after the last frame.
    if (result == 0 && input.pos == input.size) break;
  }
  free(window);
  ZSTD_freeDCtx(dctx);
}

void BM_PayloadReader(benchmark::State& state) {
  const Corpus& data = corpus();
  for (auto _ : state) read_with_payload_reader(data.attached);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.stream_size));
}

void BM_PlainDecompressStream(benchmark::State& state) {
  const Corpus& data = corpus();
  for (auto _ : state) read_with_plain_decode(data.attached);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.stream_size));
}

// The list of frames the index holds, for the reader that decodes them side
// by side.
const std::string& frame_list() {
  // Each index entry is INDEX_FRAME_BYTES of zeros with the frame's offset stored in its first
  // INDEX_FRAME_OFFSET_BYTES; other fields stay zero.
  static const std::string list = [] {
    std::string bytes;
    for (const AttachedFrame& frame : attached_frames(corpus().attached)) {
      unsigned char entry[INDEX_FRAME_BYTES] = {};
      store_little_endian(entry, frame.offset, INDEX_FRAME_OFFSET_BYTES);
      bytes.append(reinterpret_cast<const char*>(entry), sizeof entry);
    }
    return bytes;
  }();
  return list;
}

// The returned PayloadFrames points into the static list, which lives until exit, so the pointer
// stays valid in every benchmark.
PayloadFrames frames_on(int threads) {
  return PayloadFrames{reinterpret_cast<const unsigned char*>(frame_list().data()),
                       frame_list().size() / INDEX_FRAME_BYTES, threads};
}

void BM_FramesSideBySide(benchmark::State& state) {
  const Corpus& data = corpus();
  PayloadFrames frames = frames_on(static_cast<int>(state.range(0)));
  for (auto _ : state) read_with_payload_reader(data.attached, &frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.stream_size));
}

BENCHMARK(BM_PayloadReader)->Unit(benchmark::kMillisecond);
// Real time is used because decoding on helper threads would not show in the main thread's CPU
// time.
BENCHMARK(BM_FramesSideBySide)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDecompressStream)->Unit(benchmark::kMillisecond);

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's samples untouched. An even count averages the
// middle pair: {1, 3, 4, 9} gives 3.5. Callers always pass at least one value, since runs is at
// least 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Alternating the two readers run by run spreads slow drift (frequency,
// other load) over both instead of biasing whichever ran second.
void print_overhead(int runs) {
  const Corpus& data = corpus();
  std::vector<double> reader;
  std::vector<double> plain;
  // One untimed pass of each first, so first-touch costs fall outside the samples.
  read_with_payload_reader(data.attached);
  read_with_plain_decode(data.attached);
  for (int i = 0; i < runs; ++i) {
    double start = now_ms();
    read_with_payload_reader(data.attached);
    double middle = now_ms();
    read_with_plain_decode(data.attached);
    double end = now_ms();
    reader.push_back(middle - start);
    plain.push_back(end - middle);
  }
  double reader_median = median(reader);
  double plain_median = median(plain);
  double reader_min = *std::min_element(reader.begin(), reader.end());
  double plain_min = *std::min_element(plain.begin(), plain.end());
  double mb = static_cast<double>(data.stream_size) / 1e6;
  printf("\n%d alternating runs of each:\n", runs);
  printf("  payload reader      median %8.2f ms  min %8.2f ms  (%7.1f MB/s at median)\n",
         reader_median, reader_min, mb / reader_median * 1e3);
  printf("  ZSTD_decompressStream median %6.2f ms  min %8.2f ms  (%7.1f MB/s at median)\n",
         plain_median, plain_min, mb / plain_median * 1e3);
  // For example, medians of 10.5 ms for the reader and 10.0 ms plain print 5.00%.
  printf("reader overhead: %.2f%% (medians), %.2f%% (minimums); target < 5%%\n",
         (reader_median / plain_median - 1) * 100, (reader_min / plain_min - 1) * 100);

  // The frames decoded side by side on 1, 2 and 4 threads, in turns.
  const int counts[] = {1, 2, 4};
  std::vector<double> times[3];
  for (int i = 0; i < runs; ++i) {
    // Each run cycles through all three thread counts, so drift is spread over them as in the
    // alternating loop above.
    for (int t = 0; t < 3; ++t) {
      PayloadFrames frames = frames_on(counts[t]);
      double start = now_ms();
      read_with_payload_reader(data.attached, &frames);
      times[t].push_back(now_ms() - start);
    }
  }
  printf("\nframes decoded side by side (%zu frames, %u online CPUs), %d runs in turns:\n",
         frame_list().size() / INDEX_FRAME_BYTES, std::thread::hardware_concurrency(), runs);
  for (int t = 0; t < 3; ++t) {
    double m = median(times[t]);
    // Speed-up is given against the one-thread median of this loop and against the single-decoder
    // reader median measured earlier.
    printf("  %d thread%s  median %8.2f ms  (%7.1f MB/s)  speed-up %.2fx over 1 thread, %.2fx over one decoder\n",
           counts[t], counts[t] == 1 ? " " : "s", m, mb / m * 1e3, median(times[0]) / m, reader_median / m);
  }
}

}  // namespace

// Initialize removes the flags it recognises from argv, so only leftovers reach this loop; a
// non-numeric run count becomes 0 under atoi and is raised to 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--overhead-runs=")) {
      runs = std::max(1, atoi(argv[i] + strlen("--overhead-runs=")));
    } else {
      fprintf(stderr, "payload_bench: unknown argument '%s'\n", argv[i]);
      return 1;
    }
  }
  // Building the corpus here keeps its cost out of every timing and prints the stream-to-attached
  // ratio first.
  const Corpus& data = corpus();
  printf("entry stream: %zu files, %zu links, %.1f MB; attached data at level %d: "
         "%.1f MB (ratio %.2f)\n",
         data.files, data.links, static_cast<double>(data.stream_size) / 1e6, kLevel,
         static_cast<double>(data.attached.size()) / 1e6,
         static_cast<double>(data.stream_size) / static_cast<double>(data.attached.size()));
  // Flushed so the summary line appears before the benchmark library's own output.
  fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The alternating comparison runs after the library's benchmarks, reusing the same cached
  // corpus.
  print_overhead(runs);
  return 0;
}
