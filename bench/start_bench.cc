// Start-up times of packed launchers set against what the same work costs
// with stock tools, each run as its own process the way a user meets it:
//   warm  - target already unpacked: check every file, against a read-based
//           CRC-32 pass over the tree on one thread (and, for scale, on every
//           core, and an in-process decode of the frame);
//   cold  - empty target: decode and write every file, against
//           `tar --zstd -xf` of the same tree (and, for scale, `zstd -d` plus
//           `tar -xf`);
//   tiny  - a launcher carrying a static program that exits at once,
//           against a static program that only forks, runs it and waits
//           (the floor any launcher has), and against running it directly.
// The warm and tiny cases are also measured for launchers built with
// `--reuse stat`, against running the main program directly.
//   prune - a build's first start that removes two older builds of the
//           same application beside its target, against the same first
//           start with nothing beside it.
//   upgrade - build 2 of the tree (1 % of the files changed, one added)
//           started for the first time beside build 1, taking the files
//           that are the same there, against a warm start of build 2; and
//           the disk both builds use against one.
//   python - Debian's Python interpreter and standard library packed with
//           their times and started twice with bytecode writing on: files
//           the second start writes (none), and warm starts against the
//           tree run directly.
// The page cache cannot be dropped here, so every run is hot-cache.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_FRAMEHEADERSIZE_MAX
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "format/format.h"
#include "payload/payload.h"
#include "process_timing.h"
#include "synthetic.h"


namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSeed = 0x766f726c616e3032ULL;

// Removed by die() too, so a failed run leaves no 64 MB trees behind.
fs::path scratch_root;
bool keep_scratch = false;

void remove_scratch() {
  if (!scratch_root.empty() && !keep_scratch) {
    std::error_code ignored;
    fs::remove_all(scratch_root, ignored);
  }
}

// --- The floors run as programs of their own, in the same harness.

// Reads each file listed in list_path through one buffer per thread and runs
// libdeflate's CRC-32 over it, on threads threads taking files in turn: the
// least a warm start that checks every file must do, done plainly.
int crc_files_main(const char* list_path, const char* threads_text) {
  std::vector<std::string> files;
  {
    std::ifstream list(list_path);
    if (!list) die(std::string("cannot open ") + list_path);
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) files.push_back(line);
    }
  }
  int threads = atoi(threads_text);
  if (threads < 1) die("--crc-files needs a thread count of at least 1");
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> combined{0};
  auto work = [&] {
    std::vector<unsigned char> buffer(size_t{128} << 10);
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("cannot open " + files[i]);
      uint32_t crc = 0;
      for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) die("cannot read " + files[i]);
        if (got == 0) break;
        crc = crc32_update(crc, buffer.data(), static_cast<size_t>(got));
      }
      close(fd);
      combined ^= crc;
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  // Printed (to /dev/null in the bench) so the work has an observable result.
  printf("%08x\n", combined.load());
  return 0;
}

// Decodes the frame in frame_path in this process, from a mapping, through
// one 128 KiB buffer with the library the launcher links: what a full pass
// pays for decoding alone, without the zstd tool's start-up and output.
int decode_frame_main(const char* frame_path) {
  int fd = open(frame_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + frame_path);
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) die(std::string("empty frame ") + frame_path);
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) die(std::string("cannot map ") + frame_path);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<unsigned char> window(size_t{128} << 10);
  ZSTD_inBuffer in{mapping, static_cast<size_t>(size), 0};
  uint64_t produced = 0;
  for (;;) {
    ZSTD_outBuffer out{window.data(), window.size(), 0};
    size_t result = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(result)) die(std::string("cannot decode ") + frame_path);
    produced += out.pos;
    if (result == 0 || (in.pos == in.size && out.pos < out.size)) break;
  }
  ZSTD_freeDCtx(dctx);
  printf("%llu\n", static_cast<unsigned long long>(produced));
  return 0;
}

// --- The application tree.

struct TreeInfo {
  fs::path root;
  std::string main_relative;
  size_t files = 0;
  size_t directories = 0;
  size_t links = 0;
  uint64_t bytes = 0;
  std::vector<std::string> regular_files;  // relative, sorted
};

void write_bytes(const fs::path& path, const std::string& content, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) die("cannot write " + path.string());
  fs::permissions(path, perms);
}

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read;

void copy_true(const fs::path& destination) {
  fs::copy_file("/bin/true", destination, fs::copy_options::overwrite_existing);
  fs::permissions(destination, kExecutable);
}

// Shaped like a desktop application bundle: many small sources and data
// files, a few larger libraries and assets, two big blobs, some empty
// marker files and a few library-version symlinks.
void generate_tree(const fs::path& root) {
  synthetic::Rng rng(kSeed);
  std::vector<std::string> words = synthetic::make_vocabulary(rng);
  std::vector<std::string> directories = {"bin/", "lib/", "share/", "resources/", "plugins/"};
  while (directories.size() < 160) {
    const std::string& parent = directories[rng.below(directories.size())];
    if (std::count(parent.begin(), parent.end(), '/') >= 5) continue;
    directories.push_back(parent + words[rng.below(words.size())] +
                          std::to_string(directories.size()) + "/");
  }
  for (const std::string& directory : directories) fs::create_directories(root / directory);
  copy_true(root / "bin/app");

  std::vector<uint64_t> sizes;
  for (int i = 0; i < 3400; ++i) sizes.push_back(rng.log_uniform(1024, 20480));
  for (int i = 0; i < 42; ++i) sizes.push_back(rng.log_uniform(100 << 10, 2 << 20));
  sizes.push_back(8 << 20);
  sizes.push_back(8 << 20);
  for (int i = 0; i < 30; ++i) sizes.push_back(0);

  static const char* const kExtensions[] = {".py", ".so", ".json", ".txt", ".dat", ".png"};
  std::vector<fs::path> created;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const char* extension = kExtensions[rng.below(std::size(kExtensions))];
    fs::path path = root / (directories[rng.below(directories.size())] +
                            words[rng.below(words.size())] + "_" + std::to_string(i) +
                            extension);
    bool executable = strcmp(extension, ".so") == 0 || rng.below(30) == 0;
    write_bytes(path, synthetic::file_content(rng, words, sizes[i]),
                executable ? kExecutable : kReadable);
    created.push_back(path);
  }
  for (int i = 0; i < 8; ++i) {
    const fs::path& target = created[rng.below(created.size())];
    fs::path link = target;
    link += ".alias";
    fs::create_symlink(target.filename(), link);
  }
}

TreeInfo survey_tree(const fs::path& root, const std::string& main_relative) {
  TreeInfo info;
  info.root = root;
  info.main_relative = main_relative;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      ++info.links;
    } else if (fs::is_directory(status)) {
      ++info.directories;
    } else if (fs::is_regular_file(status)) {
      ++info.files;
      info.bytes += entry.file_size();
      info.regular_files.push_back(entry.path().lexically_relative(root).string());
    }
  }
  std::sort(info.regular_files.begin(), info.regular_files.end());
  if (!fs::is_regular_file(fs::symlink_status(root / main_relative))) {
    die("--main '" + main_relative + "' is not a regular file in " + root.string());
  }
  return info;
}

// Attached data is "QVZ", one frame, then 8 bytes of trailer; the zstd tool
// wants the bare frame.
void extract_frame(const fs::path& attached, const fs::path& frame) {
  std::ifstream in(attached, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t framing = PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE;
  if (bytes.size() < framing || bytes.compare(0, PAYLOAD_MAGIC_SIZE, PAYLOAD_MAGIC) != 0) {
    die("no attached data header");
  }
  const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
  uint64_t trailer = load_little_endian(end - PAYLOAD_TRAILER_SIZE, PAYLOAD_TRAILER_SIZE);
  if (trailer != bytes.size() - PAYLOAD_TRAILER_SIZE) die("unexpected attached data trailer");
  std::ofstream out(frame, std::ios::binary | std::ios::trunc);
  out.write(bytes.data() + PAYLOAD_MAGIC_SIZE, static_cast<std::streamsize>(bytes.size() - framing));
  if (!out) die("cannot write " + frame.string());
}

// The launcher's own files in a target (its build mark, its unpacking
// lock, its reuse record): no files of the tree.
bool launchers_own(const fs::path& root, const fs::path& path) {
  return path.parent_path() == root &&
         (path.filename() == BUILD_MARK_NAME || path.filename() == UNPACK_LOCK_NAME ||
          path.filename() == REUSE_RECORD_NAME);
}

// The application's files below root.
size_t count_regular_files(const fs::path& root) {
  size_t count = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (fs::is_regular_file(entry.symlink_status()) && !launchers_own(root, entry.path())) ++count;
  }
  return count;
}

// --- Options and report.

struct Options {
  int runs = 15;
  int level = 19;
  std::string tree;
  std::string main_relative;
  bool keep = false;
  std::string only;
  int wait_idle_seconds = 0;
};

constexpr char kUsage[] =
    "Usage: start_bench [--runs N] [--level N] [--tree DIR --main REL] [--keep]\n"
    "                   [--only warm|cold|tiny|prune|upgrade|python|pack] [--wait-idle S]\n"
    "  --runs N     timed repetitions per case (default 15; the tiny case\n"
    "               does ten times as many, each run taking only milliseconds)\n"
    "  --level N    Zstandard level for the launcher and the tar.zst (default 19;\n"
    "               at 19 each of the two takes about 40 s for 68 MB on two cores)\n"
    "  --tree DIR   measure this application instead of the generated one;\n"
    "  --main REL   its program, relative to DIR (required with --tree)\n"
    "  --keep       leave the scratch directory in place and print its path\n"
    "  --only CASE  run just one case\n"
    "  --wait-idle S  before each timed round, wait up to S seconds for the\n"
    "               machine to be idle (default 0: do not wait)\n";

Options parse_options(int argc, char** argv) {
  Options options;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string("option '") + argv[i] + "' needs a value");
    return argv[++i];
  };
  auto number = [&](int& i, int low, int high) {
    std::string text = value(i);
    char* end = nullptr;
    long parsed = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) {
      die("'" + text + "' is not a number from " + std::to_string(low) + " to " +
          std::to_string(high));
    }
    return static_cast<int>(parsed);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--runs") {
      options.runs = number(i, 1, 100000);
    } else if (arg == "--level") {
      options.level = number(i, 1, 22);
    } else if (arg == "--tree") {
      options.tree = value(i);
    } else if (arg == "--main") {
      options.main_relative = value(i);
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--wait-idle") {
      options.wait_idle_seconds = number(i, 0, 3600);
    } else if (arg == "--only") {
      options.only = value(i);
      if (options.only != "warm" && options.only != "cold" && options.only != "tiny" && options.only != "prune" &&
          options.only != "upgrade" && options.only != "python" && options.only != "pack") {
        die("--only takes warm, cold, tiny, prune, upgrade, python or pack");
      }
    } else if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else {
      die("unknown argument '" + std::string(arg) + "'\n" + kUsage);
    }
  }
  if (options.tree.empty() != options.main_relative.empty()) {
    die("--tree and --main go together");
  }
  return options;
}

// A case compares the launcher with its floor either as a ratio or, for the
// tiny case, as milliseconds added; limit 0 marks a row shown only for scale.
struct Row {
  std::string name;
  Samples launcher;
  double floor_median = 0;
  double floor_cpu_median = 0;
  bool added_ms = false;
  double limit = 0;
  std::string target;
};

// Peak resident memory of a launcher case against its limit.
struct MemoryRow {
  std::string name;
  double median_mib = 0;
  double limit_mib = 0;
};

double compare(const Row& row, double launcher, double floor) {
  return row.added_ms ? launcher - floor : launcher / floor;
}

std::string compare_text(const Row& row, double launcher, double floor) {
  char text[64];
  double value = compare(row, launcher, floor);
  snprintf(text, sizeof text, row.added_ms ? "%+.3f ms" : "%.3f", value);
  return text;
}

bool met(const Row& row, double launcher, double floor) {
  if (row.limit == 0) return true;
  double value = compare(row, launcher, floor);
  return row.added_ms ? value < row.limit : value <= row.limit;
}

void print_part(const char* name, const Samples& samples) {
  printf("  %-46s %9.2f %9.2f %9.2f\n", name, samples.median(), samples.min(),
         samples.cpu_median());
}

std::string self_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) die("cannot read /proc/self/exe");
  return path.string();
}

// What every case needs: the options, the scratch directory, the programs,
// and the report the cases add to.
struct Bench {
  Options options;
  fs::path scratch;
  std::string pack;
  std::string zstd;
  std::string tar;
  std::string self;
  std::string level;
  std::vector<Row> rows;
  std::vector<std::pair<std::string, Samples>> parts;
  std::vector<MemoryRow> memory;
  int cores = 1;
  uintmax_t stub_bytes = 0;
  std::vector<std::string> notes;  // lines printed after the tables
};

// The generated (or given) tree packed into a checksum launcher, unpacked
// once and checked against the source, so that a warm run really finds
// every file in place.
struct PackedTree {
  TreeInfo tree;
  fs::path attached;
  fs::path target;
  fs::path frame;
  std::vector<std::string> launcher_command;
  std::vector<std::string> decode_command;
};

PackedTree pack_tree(const Bench& bench) {
  const fs::path& scratch = bench.scratch;
  PackedTree packed;
  TreeInfo& tree = packed.tree;
  if (bench.options.tree.empty()) {
    double start = now_ms();
    generate_tree(scratch / "app");
    tree = survey_tree(scratch / "app", "bin/app");
    printf("generated tree in %.1f s: ", (now_ms() - start) / 1e3);
  } else {
    tree = survey_tree(fs::absolute(bench.options.tree), bench.options.main_relative);
    printf("tree %s: ", tree.root.c_str());
  }
  printf("%zu files, %zu directories, %zu symlinks, %.1f MB\n", tree.files, tree.directories, tree.links,
         static_cast<double>(tree.bytes) / 1e6);
  fflush(stdout);

  packed.attached = scratch / "attached.bin";
  packed.target = scratch / "target";
  packed.frame = scratch / "frame.zst";
  const fs::path launcher = scratch / "launcher";
  double pack_ms = run_timed({bench.pack, "payload", tree.root.string(), "--main", tree.main_relative, "-o",
                              packed.attached.string(), "--level", bench.level})
                       .wall_ms;
  run_timed({bench.pack, "link", packed.attached.string(), "-o", launcher.string(), "--target-spec",
             packed.target.string(), "--quiet"});
  extract_frame(packed.attached, packed.frame);
  printf("packed at level %d in %.1f s: attached data %.1f MB (%.2fx)\n", bench.options.level, pack_ms / 1e3,
         static_cast<double>(fs::file_size(packed.attached)) / 1e6,
         static_cast<double>(tree.bytes) / static_cast<double>(fs::file_size(packed.attached)));
  fflush(stdout);

  packed.launcher_command = {launcher.string()};
  packed.decode_command = {bench.zstd, "-q", "-d", "-c", packed.frame.string()};
  run_timed(packed.launcher_command);
  size_t unpacked = count_regular_files(packed.target);
  if (unpacked != tree.files) {
    die("target holds " + std::to_string(unpacked) + " files, the tree " + std::to_string(tree.files));
  }
  return packed;
}

// Target already unpacked: the launcher against a read-based CRC-32 pass
// over the tree (one thread, every core) and an in-process decode of the
// frame; then the same attached data with reuse by identity against running
// the main program directly.
void measure_warm(Bench& bench, const PackedTree& packed) {
  const fs::path& scratch = bench.scratch;
  const fs::path list = scratch / "crc-list.txt";
  {
    std::ofstream out(list);
    for (const std::string& name : packed.tree.regular_files) out << (packed.target / name).string() << '\n';
  }
  const std::vector<std::string> crc_one = {bench.self, "--crc-files", list.string(), "1"};
  const std::vector<std::string> crc_all = {bench.self, "--crc-files", list.string(), std::to_string(bench.cores)};
  const std::vector<std::string> decode_command = {bench.self, "--decode-frame", packed.frame.string()};
  begin_timing();
  run_timed(packed.launcher_command);
  run_timed(decode_command);
  run_timed(crc_one);
  run_timed(crc_all);
  Samples warm;
  Samples decode;
  Samples crc;
  Samples crc_cores;
  for (int i = 0; i < bench.options.runs; ++i) {
    end_timing();
    wait_for_idle();
    begin_timing();
    warm.add(run_timed(packed.launcher_command));
    decode.add(run_timed(decode_command));
    crc.add(run_timed(crc_one));
    crc_cores.add(run_timed(crc_all));
  }
  end_timing();
  bench.rows.push_back({"warm start / crc, 1 thread", warm, crc.median(), crc.cpu_median(), false, 1.10, "<= 1.10"});
  if (bench.cores >= 2) {
    bench.rows.push_back({"warm start / crc, 1 thread (" + std::to_string(bench.cores) + " cores)", warm,
                          crc.median(), crc.cpu_median(), false, 0.75, "< 0.75"});
  }
  bench.rows.push_back({"warm start / crc, all cores", warm, crc_cores.median(), crc_cores.cpu_median(), false, 0,
                        "(for scale)"});
  bench.rows.push_back({"warm start / decode + crc", warm, decode.median() + crc.median(),
                        decode.cpu_median() + crc.cpu_median(), false, 0, "(for scale)"});
  bench.parts.push_back({"decode of the frame, in-process", decode});
  bench.parts.push_back({"crc32 (read) of " + std::to_string(packed.tree.files) + " files, 1 thread", crc});
  bench.parts.push_back({"crc32 (read), " + std::to_string(bench.cores) + " threads", crc_cores});
  bench.memory.push_back({"warm start", warm.rss_median_mib(), 8});

  // In a target of its own: a checksum launcher remakes links at every
  // start, which would make every record stale.
  const fs::path stat_launcher = scratch / "launcher-stat";
  const fs::path stat_target = scratch / "target-stat";
  run_timed({bench.pack, "link", packed.attached.string(), "-o", stat_launcher.string(), "--target-spec",
             stat_target.string(), "--reuse", "stat", "--quiet"});
  const std::vector<std::string> stat_command = {stat_launcher.string()};
  const std::vector<std::string> main_command = {(stat_target / packed.tree.main_relative).string()};
  auto timed = alternate({stat_command, main_command}, bench.options.runs, 4);
  const Samples& stat_warm = timed[0];
  const Samples& main_direct = timed[1];
  bench.rows.push_back({"warm start, --reuse stat", stat_warm, main_direct.median(), main_direct.cpu_median(), true,
                        5.0, "< 5 ms"});
  bench.parts.push_back({"main program run directly", main_direct});
}

// Empty target: the launcher against zstd -d plus tar -xf of the same tree,
// and, for scale, tar --zstd.
void measure_cold(Bench& bench, const PackedTree& packed, bool after_warm) {
  const fs::path& scratch = bench.scratch;
  const fs::path tar_file = scratch / "tree.tar";
  const fs::path tar_zst = scratch / "tree.tar.zst";
  const fs::path extract = scratch / "extract";
  run_timed({bench.tar, "-cf", tar_file.string(), "-C", packed.tree.root.string(), "."});
  double start = now_ms();
  std::vector<std::string> compress = {bench.zstd, "-q", "-" + bench.level, "--long=27", "-T0"};
  if (bench.options.level > 19) compress.push_back("--ultra");
  compress.insert(compress.end(), {tar_file.string(), "-o", tar_zst.string()});
  run_timed(compress);
  printf("tar.zst at level %d --long=27 in %.1f s: %.1f MB\n", bench.options.level, (now_ms() - start) / 1e3,
         static_cast<double>(fs::file_size(tar_zst)) / 1e6);
  fflush(stdout);

  const std::vector<std::string> untar = {bench.tar, "-xf", tar_file.string(), "-C", extract.string()};
  const std::vector<std::string> untar_zstd = {bench.tar, "--zstd", "-xf", tar_zst.string(), "-C",
                                               extract.string()};
  Samples cold;
  Samples tar_x;
  Samples tar_zstd_x;
  Samples cold_decode;
  begin_timing();
  for (int i = -1; i < bench.options.runs; ++i) {
    // Run -1 only warms up; removal and sync are never timed.
    fs::remove_all(packed.target);
    settle();
    end_timing();
    wait_for_idle();
    begin_timing();
    Timing cold_run = run_timed(packed.launcher_command);
    fresh_directory(extract);
    settle();
    Timing tar_run = run_timed(untar);
    Timing decode_run = run_timed(packed.decode_command);
    fresh_directory(extract);
    settle();
    Timing tar_zstd_run = run_timed(untar_zstd);
    if (i < 0) continue;
    cold.add(cold_run);
    tar_x.add(tar_run);
    cold_decode.add(decode_run);
    tar_zstd_x.add(tar_zstd_run);
  }
  end_timing();
  fs::remove_all(extract);
  bench.rows.push_back({"cold start / tar -xf (uncompressed)", cold, tar_x.median(), tar_x.cpu_median(), false,
                        1.0, "<= 1.00"});
  bench.rows.push_back({"cold start / tar --zstd -xf", cold, tar_zstd_x.median(), tar_zstd_x.cpu_median(), false,
                        0, "(for scale)"});
  bench.rows.push_back({"cold start / zstd -d + tar -xf", cold, cold_decode.median() + tar_x.median(),
                        cold_decode.cpu_median() + tar_x.cpu_median(), false, 0, "(for scale)"});
  // Frames decode whole, one per decoding thread and one for the reader,
  // within the memory allowed them; one frame of a whole small stream
  // decodes with its window.
  int decoders = std::min(bench.cores, PAYLOAD_MAX_DECODE_THREADS);
  double frames_mib = std::min((decoders + 1) * static_cast<double>(PAYLOAD_DEFAULT_FRAME_SIZE >> 20),
                               static_cast<double>(PAYLOAD_MAX_DECODE_MEMORY >> 20));
  frames_mib = std::max(frames_mib, static_cast<double>(PAYLOAD_SINGLE_FRAME_SIZE >> 20));
  bench.memory.push_back({"cold start", cold.rss_median_mib(), frames_mib + 8});
  bench.parts.push_back(
      {after_warm ? "zstd -d frame > /dev/null (cold loop)" : "zstd -d frame > /dev/null", cold_decode});
  bench.parts.push_back({"tar -xf tree.tar", tar_x});
  bench.parts.push_back({"tar --zstd -xf tree.tar.zst", tar_zstd_x});
}

// Packing: vorlan-pack payload against tar piped into the zstd command
// line on one thread at the same level, in turns, and the attached data's
// size against the entry stream compressed as one frame (what the packer
// wrote before frames: one thread, the same level).
void measure_pack(Bench& bench, const PackedTree& packed) {
  const fs::path& scratch = bench.scratch;
  const fs::path attached = scratch / "pack-attached.bin";
  const fs::path tar_zst = scratch / "pack-tree.tar.zst";
  const fs::path stream = scratch / "entry-stream";
  const fs::path one_frame = scratch / "entry-stream.zst";
  run_timed({"/bin/sh", "-c", "'" + bench.zstd + "' -q -d -c '" + packed.frame.string() + "' > '" +
                                  stream.string() + "'"});
  run_timed({bench.zstd, "-q", "-f", "-" + bench.level, "--single-thread", stream.string(), "-o",
             one_frame.string()});
  const std::vector<std::string> pack = {bench.pack, "payload", packed.tree.root.string(), "--main",
                                         packed.tree.main_relative, "-o", attached.string(), "--level",
                                         bench.level, "--quiet"};
  const std::vector<std::string> tar_zstd = {
      "/bin/sh", "-c",
      "'" + bench.tar + "' -cf - -C '" + packed.tree.root.string() + "' . | '" + bench.zstd + "' -q -" +
          bench.level + " --single-thread -o '" + tar_zst.string() + "' -f"};
  int rounds = std::max(1, std::min(bench.options.runs, 3));
  Samples packing;
  Samples floor;
  begin_timing();
  for (int i = 0; i < rounds; ++i) {
    end_timing();
    wait_for_idle();
    begin_timing();
    packing.add(run_timed(pack));
    floor.add(run_timed(tar_zstd));
  }
  end_timing();
  bench.rows.push_back({"pack / tar | zstd --single-thread", packing, floor.median(), floor.cpu_median(), false,
                        0.55, "<= 0.55"});
  double size = static_cast<double>(fs::file_size(attached));
  double one = static_cast<double>(fs::file_size(one_frame) + PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE);
  printf("attached data %.0f bytes in frames, %.0f in one frame: %.4fx (target <= 1.015)\n", size, one,
         size / one);
  fflush(stdout);
  fs::remove(stream);
}

// Moves the build's last start (its mark's time) an hour back: no build
// started in the last 15 minutes is removed.
void backdate_start(const fs::path& build) {
  fs::path mark = build / BUILD_MARK_NAME;
  struct stat status;
  if (stat(mark.c_str(), &status) != 0) die("no build mark in " + build.string());
  struct timespec times[2] = {status.st_atim, status.st_mtim};
  times[1].tv_sec -= 3600;
  if (utimensat(AT_FDCWD, mark.c_str(), times, 0) != 0) die("cannot set the time of " + mark.string());
}

// A first start that finds two older builds of its application beside its
// target and removes them, against the same first start with none there.
// The old builds are made by their own launchers (same data, other
// versions) before each round, untimed.
void measure_prune(Bench& bench, const PackedTree& packed) {
  const fs::path& scratch = bench.scratch;
  const fs::path builds = scratch / "builds";
  const std::string spec = (builds / "{VERSION}").string();
  auto link = [&](const std::string& version) {
    fs::path launcher = scratch / ("launcher-" + version);
    run_timed({bench.pack, "link", packed.attached.string(), "-o", launcher.string(), "--target-spec", spec,
               "--app-version", version, "--name", "bench", "--keep-builds", "0", "--quiet"});
    return std::vector<std::string>{launcher.string()};
  };
  const std::vector<std::string> newest = link("new");
  const std::vector<std::string> old_builds[] = {link("old1"), link("old2")};
  Samples with_old;
  Samples alone;
  begin_timing();
  for (int i = -1; i < bench.options.runs; ++i) {
    end_timing();
    // Untimed: the old builds as their own first starts left them, started
    // long enough ago to be removed.
    fs::remove_all(builds / "new");
    for (const auto& old : old_builds) run_timed(old);
    for (const char* name : {"old1", "old2"}) backdate_start(builds / name);
    fs::remove_all(builds / "new");
    settle();
    wait_for_idle();
    begin_timing();
    Timing pruning = run_timed(newest);
    if (fs::exists(builds / "old1") || fs::exists(builds / "old2")) die("the old builds were not removed");
    fs::remove_all(builds / "new");
    settle();
    Timing first = run_timed(newest);
    if (i < 0) continue;
    with_old.add(pruning);
    alone.add(first);
  }
  end_timing();
  fs::remove_all(builds);
  bench.rows.push_back({"first start, 2 old builds go", with_old, alone.median(), alone.cpu_median(), true, 0,
                        "(cost shown)"});
  bench.parts.push_back({"first start, nothing beside it", alone});
}

// Blocks of the distinct files below the roots together: a file two
// builds share (a hard link) counts once.
uintmax_t disk_bytes(const std::vector<fs::path>& roots) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uintmax_t bytes = 0;
  for (const fs::path& root : roots) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      struct stat status;
      if (lstat(entry.path().c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
      if (seen.insert({status.st_dev, status.st_ino}).second) bytes += static_cast<uintmax_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// An upgrade: the tree as build 1, then build 2 with 1 % of its files
// changed and one added, both packed with their times and unpacked beside
// each other. Build 2's first start, which takes the unchanged files from
// build 1, against a warm start of build 2, in turns; and the disk both
// builds use against one. The files changed are spread evenly over the
// tree (every 100th: a changed file in about every frame, so every frame
// is decoded) for the target; for scale, the same number changed side by
// side (a few frames decoded), as when one part of an application changes.
void measure_upgrade_case(Bench& bench, const PackedTree& packed, bool spread) {
  const fs::path& scratch = bench.scratch;
  const fs::path second = scratch / "app-2";
  fs::remove_all(second);
  run_timed({find_program("cp"), "-a", packed.tree.root.string(), second.string()});
  const std::vector<std::string>& files = packed.tree.regular_files;
  const size_t wanted = (files.size() + 99) / 100;
  size_t changed = 0;
  for (size_t i = spread ? 0 : files.size() / 2; i < files.size() && changed < wanted; i += spread ? 100 : 1) {
    const std::string& name = files[i];
    if (name == packed.tree.main_relative) continue;
    std::ofstream out(second / name, std::ios::binary | std::ios::app);
    out << "changed in build 2\n";
    ++changed;
  }
  write_bytes(second / "added-in-build-2.txt", "added in build 2\n", kReadable);
  const fs::path builds = scratch / "upgrade";
  const std::string spec = (builds / "{VERSION}").string();
  auto pack = [&](const fs::path& tree, const std::string& version) {
    fs::path launcher = scratch / ("launcher-upgrade-" + version);
    run_timed({bench.pack, "pack", tree.string(), "--main", packed.tree.main_relative, "-o", launcher.string(),
               "--target-spec", spec, "--app-version", version, "--name", "upgrade", "--keep-builds", "all",
               "--level", bench.level, "--quiet"});
    return std::vector<std::string>{launcher.string()};
  };
  const std::vector<std::string> first = pack(packed.tree.root, "1");
  const std::vector<std::string> upgraded = pack(second, "2");
  printf("upgrade: build 2 has %zu of %zu files changed (%s) and one added\n", changed, packed.tree.files,
         spread ? "every 100th" : "side by side");
  fflush(stdout);
  run_timed(first);
  Samples upgrade;
  Samples warm;
  double both_over_one = 0;
  size_t taken = 0;
  begin_timing();
  for (int i = -1; i < bench.options.runs; ++i) {
    end_timing();
    fs::remove_all(builds / "2");
    settle();
    wait_for_idle();
    begin_timing();
    Timing upgrade_run = run_timed(upgraded);
    Timing warm_run = run_timed(upgraded);
    if (i < 0) {
      end_timing();
      uintmax_t one = disk_bytes({builds / "2"});
      both_over_one = static_cast<double>(disk_bytes({builds / "1", builds / "2"})) / static_cast<double>(one);
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(builds / "2")) {
        struct stat status;
        if (lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1) ++taken;
      }
      begin_timing();
      continue;
    }
    upgrade.add(upgrade_run);
    warm.add(warm_run);
  }
  end_timing();
  fs::remove_all(builds);
  fs::remove_all(second);
  if (!spread) {
    bench.rows.push_back({"upgrade start, changes side by side / warm", upgrade, warm.median(), warm.cpu_median(),
                          false, 0, "(for scale)"});
    return;
  }
  bench.rows.push_back({"upgrade start / warm start", upgrade, warm.median(), warm.cpu_median(), false, 2.0,
                        "<= 2.00"});
  bench.parts.push_back({"warm start of build 2", warm});
  char line[256];
  snprintf(line, sizeof line, "upgrade: files build 2 shares with build 1: %zu; disk used by both builds / one: %.3f "
           "(target <= 1.10)%s", taken, both_over_one, both_over_one <= 1.10 ? "" : "  MISSED");
  bench.notes.push_back(line);
}

void measure_upgrade(Bench& bench, const PackedTree& packed) {
  measure_upgrade_case(bench, packed, true);
  measure_upgrade_case(bench, packed, false);
}

// Inode, modification and change time of every file below root, the
// launcher's own left out: a file written (or replaced) shows in all three.
std::map<std::string, std::string> file_states(const fs::path& root) {
  std::map<std::string, std::string> states;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!fs::is_regular_file(entry.symlink_status()) || launchers_own(root, entry.path())) continue;
    struct stat status;
    if (lstat(entry.path().c_str(), &status) != 0) continue;
    char text[128];
    snprintf(text, sizeof text, "%ju %lld.%09ld %lld.%09ld", static_cast<uintmax_t>(status.st_ino),
             static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
             static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec);
    states[entry.path().lexically_relative(root).string()] = text;
  }
  return states;
}

// Files written (changed or new) between two states of a tree.
size_t files_written(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  size_t written = 0;
  for (const auto& [name, state] : after) {
    auto found = before.find(name);
    if (found == before.end() || found->second != state) ++written;
  }
  return written;
}

// Debian's Python interpreter with its standard library (the .py files and
// the bytecode compiled when it was installed), copied with their times,
// and run by a script beside them: the interpreter finds its library from
// the path it was started by, which for a packed program's main is the
// launcher's. nullopt where it is not installed.
std::optional<TreeInfo> python_corpus(const Bench& bench) {
  std::error_code error;
  fs::path interpreter = fs::canonical("/usr/bin/python3", error);
  if (error) return std::nullopt;
  fs::path library = fs::path("/usr/lib") / interpreter.filename();
  if (!fs::is_directory(library) || !fs::exists(library / "os.py")) return std::nullopt;
  fs::path root = bench.scratch / "python";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  run_timed({find_program("cp"), "-p", interpreter.string(), (root / "bin/python3").string()});
  run_timed({find_program("cp"), "-a", library.string(), (root / "lib").string()});
  write_bytes(root / "run", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/python3\" \"$@\"\n", kExecutable);
  return survey_tree(root, "run");
}

// The packed interpreter started twice with bytecode writing on: the second
// start writes no file (the interpreter finds every .pyc valid, so the
// launcher finds nothing to repair), and a warm start against the same tree
// run directly, by index check and by identity.
void measure_python(Bench& bench) {
  std::optional<TreeInfo> corpus = python_corpus(bench);
  if (!corpus) {
    printf("python case skipped: no /usr/bin/python3 with its library in /usr/lib\n");
    return;
  }
  printf("python corpus %s: %zu files, %.1f MB\n", corpus->root.c_str(), corpus->files,
         static_cast<double>(corpus->bytes) / 1e6);
  const std::vector<std::string> direct = {(corpus->root / "run").string(), "-c", "pass"};
  // Run once in place, so whatever bytecode it lacks is written before it
  // is packed: the tree run directly writes nothing either.
  run_timed(direct);
  *corpus = survey_tree(corpus->root, "run");
  struct Mode {
    const char* reuse;
    const char* row;
    Samples warm;
  } modes[] = {{"checksum", "python -c pass, warm / run directly", {}},
               {"stat", "python -c pass, --reuse stat / directly", {}}};
  std::vector<std::vector<std::string>> commands;
  for (Mode& mode : modes) {
    fs::path launcher = bench.scratch / (std::string("python-") + mode.reuse);
    fs::path target = bench.scratch / (std::string("python-target-") + mode.reuse);
    run_timed({bench.pack, "pack", corpus->root.string(), "--main", "run", "-o", launcher.string(),
               "--target-spec", target.string(), "--reuse", mode.reuse, "--level", bench.level, "--quiet"});
    const std::vector<std::string> start = {launcher.string(), "-c", "pass"};
    Timing first = run_timed(start);
    std::map<std::string, std::string> after_first = file_states(target);
    Timing second = run_timed(start);
    size_t written = files_written(after_first, file_states(target));
    printf("python, --reuse %s: first start %.1f ms, second start %.1f ms, files written by the second start: %zu "
           "(target 0)%s\n",
           mode.reuse, first.wall_ms, second.wall_ms, written, written == 0 ? "" : "  MISSED");
    commands.push_back(start);
  }
  commands.push_back(direct);
  fflush(stdout);
  std::vector<Samples> timed = alternate(commands, bench.options.runs, 4);
  for (size_t i = 0; i < std::size(modes); ++i) {
    bench.rows.push_back({modes[i].row, timed[i], timed.back().median(), timed.back().cpu_median(), false, 0,
                          "(for scale)"});
  }
  bench.parts.push_back({"python -c pass, the tree run directly", timed.back()});
}

// A launcher carrying a static program that exits at once, in both reuse
// modes, against the static fork-exec-wait floor and running it directly.
void measure_tiny(Bench& bench) {
  const fs::path& scratch = bench.scratch;
  const fs::path app = scratch / "tiny-app";
  const fs::path attached = scratch / "tiny-attached.bin";
  const fs::path launcher = scratch / "tiny-launcher";
  const fs::path target = scratch / "tiny-target";
  fs::create_directories(app);
  fs::copy_file(VORLAN_TINY_APP, app / "tiny", fs::copy_options::overwrite_existing);
  fs::permissions(app / "tiny", kExecutable);
  run_timed({bench.pack, "payload", app.string(), "--main", "tiny", "-o", attached.string(), "--level",
             bench.level});
  run_timed({bench.pack, "link", attached.string(), "-o", launcher.string(), "--target-spec", target.string(),
             "--quiet"});
  // The attached data is its own section, so the rest is the stub.
  bench.stub_bytes = fs::file_size(launcher) - fs::file_size(attached);
  const std::vector<std::string> launcher_command = {launcher.string()};
  const std::vector<std::string> direct_command = {(target / "tiny").string()};
  const std::vector<std::string> floor_command = {VORLAN_EXEC_FLOOR, (target / "tiny").string()};
  run_timed(launcher_command);
  auto timed = alternate({launcher_command, floor_command, direct_command}, bench.options.runs, 10);
  bench.rows.push_back({"tiny start over exec floor", timed[0], timed[1].median(), timed[1].cpu_median(), true, 0.3,
                        "<= 0.3 ms"});
  bench.rows.push_back({"tiny start overhead", timed[0], timed[2].median(), timed[2].cpu_median(), true, 2.0,
                        "< 2 ms"});
  bench.parts.push_back({"static fork-exec-wait floor", timed[1]});
  bench.parts.push_back({"unpacked tiny program run directly", timed[2]});

  const fs::path stat_launcher = scratch / "tiny-launcher-stat";
  const fs::path stat_target = scratch / "tiny-target-stat";
  run_timed({bench.pack, "link", attached.string(), "-o", stat_launcher.string(), "--target-spec",
             stat_target.string(), "--reuse", "stat", "--quiet"});
  const std::vector<std::string> stat_command = {stat_launcher.string()};
  run_timed(stat_command);
  auto stat_timed = alternate({stat_command, direct_command}, bench.options.runs, 10);
  bench.rows.push_back({"tiny start, --reuse stat", stat_timed[0], stat_timed[1].median(),
                        stat_timed[1].cpu_median(), true, 1.0, "< 1 ms"});
}

void print_report(const Bench& bench) {
  printf("\nwall time\n%-38s %10s %9s %16s %12s %12s\n", "case", "median ms", "min ms", "floor median ms", "ratio",
         "target");
  for (const Row& row : bench.rows) {
    double launcher = row.launcher.median();
    printf("%-38s %10.2f %9.2f %16.2f %12s %12s%s\n", row.name.c_str(), launcher, row.launcher.min(),
           row.floor_median, compare_text(row, launcher, row.floor_median).c_str(), row.target.c_str(),
           met(row, launcher, row.floor_median) ? "" : "  MISSED");
  }
  printf("\nCPU time (user + system of each program and what it waited for)\n"
         "%-38s %10s %16s %12s %12s\n", "case", "median ms", "floor median ms", "ratio", "target");
  for (const Row& row : bench.rows) {
    double launcher = row.launcher.cpu_median();
    printf("%-38s %10.2f %16.2f %12s %12s%s\n", row.name.c_str(), launcher, row.floor_cpu_median,
           compare_text(row, launcher, row.floor_cpu_median).c_str(), row.target.c_str(),
           met(row, launcher, row.floor_cpu_median) ? "" : "  MISSED");
  }
  printf("\nfloor parts %37s %9s %9s\n", "median ms", "min ms", "cpu ms");
  for (const auto& [name, samples] : bench.parts) print_part(name.c_str(), samples);
  if (!bench.memory.empty()) {
    printf("\npeak resident memory %19s %12s\n", "median MiB", "limit MiB");
    for (const MemoryRow& row : bench.memory) {
      printf("  %-36s %10.2f %12.2f%s\n", row.name.c_str(), row.median_mib, row.limit_mib,
             row.median_mib <= row.limit_mib ? "" : "  MISSED");
    }
  }
  printf("\nwarm floor = read-based libdeflate CRC-32 pass over the unpacked files, its\n"
         "own process; cold floor = tar -xf of the tree uncompressed. Ratio = launcher\n"
         "median / floor median. The cold memory limit is one frame per decoding thread\n"
         "and one for the reader + 8 MiB.\n");
  if (bench.stub_bytes > 0) {
    constexpr uintmax_t kStubLimit = 200 * 1024;
    printf("\nstub (launcher without its attached data): %ju bytes = %.1f KiB, target <= 200 KiB%s\n",
           bench.stub_bytes, static_cast<double>(bench.stub_bytes) / 1024,
           bench.stub_bytes <= kStubLimit ? "" : "  MISSED");
  }
  for (const std::string& note : bench.notes) printf("\n%s\n", note.c_str());
  print_disturbance();
}

}  // namespace

void die(const std::string& message) {
  fprintf(stderr, "start_bench: %s\n", message.c_str());
  remove_scratch();
  exit(1);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--crc-files") == 0) return crc_files_main(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "--decode-frame") == 0) return decode_frame_main(argv[2]);
  Bench bench;
  bench.options = parse_options(argc, argv);
  const Options& options = bench.options;
  keep_scratch = options.keep;
  set_wait_for_idle(options.wait_idle_seconds);
  bool want_warm = options.only.empty() || options.only == "warm";
  bool want_cold = options.only.empty() || options.only == "cold";
  bool want_tiny = options.only.empty() || options.only == "tiny";
  bool want_prune = options.only.empty() || options.only == "prune";
  bool want_python = options.only.empty() || options.only == "python";
  bool want_pack = options.only.empty() || options.only == "pack";
  bool want_upgrade = options.only.empty() || options.only == "upgrade";

  char scratch_template[] = "/tmp/vorlan-start-bench-XXXXXX";
  if (mkdtemp(scratch_template) == nullptr) die("mkdtemp failed");
  scratch_root = scratch_template;
  bench.scratch = scratch_root;
  fs::create_directories(bench.scratch / "home");
  timing_setup(bench.scratch / "home");
  bench.pack = VORLAN_PACK_EXE;
  bench.zstd = find_program("zstd");
  bench.tar = find_program("tar");
  bench.self = self_path();
  bench.level = std::to_string(options.level);
  bench.cores = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  printf("start_bench: %d runs per case, Zstandard level %d, scratch %s\n", options.runs, options.level,
         bench.scratch.c_str());
  printf("All runs are hot-cache: the page cache cannot be dropped here, so inputs\n"
         "are read from memory; 'cold' means an empty target directory, not a cold\n"
         "cache. Writes are not flushed to disk inside any timed run.\n\n");
  fflush(stdout);

  if (want_warm || want_cold || want_prune || want_upgrade || want_pack) {
    PackedTree packed = pack_tree(bench);
    if (want_pack) measure_pack(bench, packed);
    if (want_warm) measure_warm(bench, packed);
    if (want_cold) measure_cold(bench, packed, want_warm);
    if (want_prune) measure_prune(bench, packed);
    if (want_upgrade) measure_upgrade(bench, packed);
  }
  if (want_tiny) measure_tiny(bench);
  if (want_python) measure_python(bench);
  print_report(bench);

  if (options.keep) {
    printf("scratch directory kept: %s\n", bench.scratch.c_str());
  } else {
    remove_scratch();
  }
  return 0;
}
