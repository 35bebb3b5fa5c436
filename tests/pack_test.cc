// The packer: the entry stream it collects from a tree, the attached data it
// compresses that into, the launcher it links, and what the command line
// refuses.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pack/attached.h"
#include "pack/embed.h"
#include "pack/identity.h"
#include "pack/index.h"
#include "pack/entries.h"
#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string le64(uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

std::string le32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

uint64_t read_le64(std::string_view bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The record layout, written out independently of the packer's encoder.
std::string file_record(std::string_view name, uint8_t flags, std::string_view content) {
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return std::string(name) + '\0' + static_cast<char>(flags) + le64(content.size()) +
         le32(crc == 0 ? 1 : crc) + std::string(content);
}

std::string link_record(std::string_view name, std::string_view target) {
  return std::string(name) + '\0' + static_cast<char>(ENTRY_SYMLINK) + std::string(target) + '\0';
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// Checks the magic and the trailer around the attached data and returns
// what lies between: frames, back to back, filling it exactly.
std::string frame_of(const std::string& attached) {
  EXPECT_GE(attached.size(), PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE);
  if (attached.size() < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) return {};
  EXPECT_EQ(attached.substr(0, PAYLOAD_MAGIC_SIZE), std::string(PAYLOAD_MAGIC));
  size_t frame_size = attached.size() - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE;
  EXPECT_EQ(read_le64(std::string_view(attached).substr(attached.size() - PAYLOAD_TRAILER_SIZE)),
            PAYLOAD_MAGIC_SIZE + frame_size);
  std::string frames = attached.substr(PAYLOAD_MAGIC_SIZE, frame_size);
  size_t at = 0;
  while (at < frames.size()) {
    size_t size = ZSTD_findFrameCompressedSize(frames.data() + at, frames.size() - at);
    if (ZSTD_isError(size)) {
      ADD_FAILURE() << "no whole frame at byte " << at << ": " << ZSTD_getErrorName(size);
      break;
    }
    at += size;
  }
  return frames;
}

// The content of each frame of frames, decoded on its own: what a reader
// that takes one frame at a time sees. Every frame must declare its size.
std::vector<std::string> decode_each_frame(const std::string& frames) {
  std::vector<std::string> contents;
  size_t at = 0;
  while (at < frames.size()) {
    const char* frame = frames.data() + at;
    size_t size = ZSTD_findFrameCompressedSize(frame, frames.size() - at);
    unsigned long long content_size = ZSTD_getFrameContentSize(frame, frames.size() - at);
    if (ZSTD_isError(size) || content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR) {
      ADD_FAILURE() << "frame at byte " << at << " cannot be taken alone";
      break;
    }
    std::string content(content_size, '\0');
    size_t got = ZSTD_decompress(content.data(), content.size(), frame, size);
    EXPECT_EQ(got, content_size) << (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "");
    contents.push_back(std::move(content));
    at += size;
  }
  return contents;
}

std::string decompress(const std::string& frames) {
  std::string out;
  for (const std::string& content : decode_each_frame(frames)) out += content;
  return out;
}

// Section contents of an ELF64 file, by name.
std::optional<std::string> elf_section(const std::string& elf, const std::string& name) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header || elf.compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  memcpy(&header, elf.data(), sizeof header);
  auto section = [&](size_t index) {
    Elf64_Shdr shdr;
    memcpy(&shdr, elf.data() + header.e_shoff + index * header.e_shentsize, sizeof shdr);
    return shdr;
  };
  Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr shdr = section(i);
    if (elf.compare(names.sh_offset + shdr.sh_name, name.size() + 1,
                    std::string(name) + '\0') == 0) {
      return elf.substr(shdr.sh_offset, shdr.sh_size);
    }
  }
  return std::nullopt;
}

std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename());
  return names;
}

// A small tree covering the kinds of record every packer wrote and the
// ordering traps: '-' sorts before '/', so "a-b" precedes "a/c" although a
// depth-first walk would visit "a/c" first, and a name starting with a byte
// above 0x7f sorts after plain ASCII only when bytes compare unsigned. It
// has no hard link, no two files of the same content and no empty
// directory, so its stream, spelt out here from the record layout alone,
// is the one packers wrote before those had records of their own.
class PackTree : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_.path() / "app";
    vt::write_file(app_ / "bin/run", "#!/bin/sh\necho run\n", fs::perms::owner_all);
    vt::write_file(app_ / "a-b", "dash");
    vt::write_file(app_ / "a/c", "slash", fs::perms::owner_all | fs::perms::group_read);
    vt::write_file(app_ / "\xc3\xa9t\xc3\xa9", "summer");
    vt::write_file(app_ / "empty", "");
    // Execute bits for group and others alone do not make a file executable.
    vt::write_file(app_ / "others-x", "x",
                   fs::perms::owner_read | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_symlink("a/c", app_ / "z");

    expected_ = file_record("bin/run", ENTRY_EXECUTABLE, "#!/bin/sh\necho run\n") +
                file_record("a-b", 0, "dash") + file_record("a/c", ENTRY_EXECUTABLE, "slash") +
                file_record("empty", 0, "") + file_record("others-x", 0, "x") +
                link_record("z", "a/c") + file_record("\xc3\xa9t\xc3\xa9", 0, "summer") +
                std::string(1, '\0');
  }

  vt::TempDir temp_;
  fs::path app_;
  std::string expected_;
};

TEST_F(PackTree, EntryStreamHasMainFirstThenByteOrder) {
  std::vector<std::string> warnings;
  std::vector<PackEntry> entries = collect_entries(app_, "./bin//run", &warnings);

  std::string stream;
  write_entry_stream(entries, [&](std::string_view piece) { stream += piece; });
  EXPECT_EQ(stream, expected_);
  EXPECT_EQ(entry_stream_size(entries), expected_.size());
  EXPECT_TRUE(warnings.empty());
}

// Hard links, files of the same content and empty directories each take a
// record of their own in their place of the order; the file each refers to
// comes first, whatever its kind of name, and only it carries content.
TEST_F(PackTree, HardLinksCopiesAndEmptyDirectoriesHaveRecordsOfTheirOwn) {
  fs::create_directories(app_ / "hollow/inner");
  fs::create_directories(app_ / "logs");
  fs::create_hard_link(app_ / "a-b", app_ / "b-link");
  fs::create_hard_link(app_ / "a-b", app_ / "0-first-name");
  vt::write_file(app_ / "a/copy", "slash");                          // a/c's bytes, not executable
  vt::write_file(app_ / "others-copy", "x", fs::perms::owner_all);  // others-x's bytes, executable, first
  vt::write_file(app_ / "again-empty", "");                         // empty files stay files

  std::vector<std::string> warnings;
  std::vector<PackEntry> entries = collect_entries(app_, "bin/run", &warnings);
  std::string stream;
  write_entry_stream(entries, [&](std::string_view piece) { stream += piece; });

  auto reference = [](std::string_view name, uint8_t flags, std::string_view source, std::string_view content) {
    EntryStreamWriter writer;
    writer.add_reference(name, flags, source, content);
    return writer.bytes();
  };
  auto directory = [](std::string_view name) { return std::string(name) + '\0' + static_cast<char>(ENTRY_DIRECTORY); };
  std::string expected = file_record("bin/run", ENTRY_EXECUTABLE, "#!/bin/sh\necho run\n") +
                         file_record("0-first-name", 0, "dash") + reference("a-b", ENTRY_HARDLINK, "0-first-name", "dash") +
                         file_record("a/c", ENTRY_EXECUTABLE, "slash") + reference("a/copy", ENTRY_COPY, "a/c", "slash") +
                         file_record("again-empty", 0, "") +
                         reference("b-link", ENTRY_HARDLINK, "0-first-name", "dash") + file_record("empty", 0, "") +
                         directory("hollow/inner") + directory("logs") +
                         file_record("others-copy", ENTRY_EXECUTABLE, "x") +
                         reference("others-x", ENTRY_COPY, "others-copy", "x") + link_record("z", "a/c") +
                         file_record("\xc3\xa9t\xc3\xa9", 0, "summer") + std::string(1, '\0');
  EXPECT_EQ(stream, expected);
  EXPECT_EQ(entry_stream_size(entries), expected.size());
  EXPECT_TRUE(warnings.empty());
}

// --exclude reads a pattern as .gitignore does: without a slash a name at
// any depth, with one the path from the root, a trailing slash directories
// only, a matched directory with everything below it; --main cannot be left
// out.
TEST(Exclude, LeavesOutWhatGitignoreWould) {
  vt::TempDir temp;
  fs::path app = temp / "app";
  const std::vector<std::string> all = {"bin/run",      ".git/config",       ".git/objects/ab", "build",
                                        "docs/a.md",    "lib/__pycache__/m.pyc", "lib/m.py",    "lib/tests/t.py",
                                        "out/build/o.o", "tests/test_a.py",  "x.pyc"};
  for (const std::string& name : all) vt::write_file(app / name, name, fs::perms::owner_all);
  vt::write_file(app / "bin/run", "#!/bin/sh\n", fs::perms::owner_all);
  auto kept_without = [&](std::vector<std::string> gone) {
    std::vector<std::string> kept;
    for (const std::string& name : all)
      if (std::find(gone.begin(), gone.end(), name) == gone.end()) kept.push_back(name);
    std::sort(kept.begin() + 1, kept.end());
    return kept;
  };
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> gone;
  } cases[] = {
      {{".git"}, {".git/config", ".git/objects/ab"}},
      {{"*.pyc"}, {"lib/__pycache__/m.pyc", "x.pyc"}},
      {{"__pycache__/"}, {"lib/__pycache__/m.pyc"}},
      {{"tests"}, {"lib/tests/t.py", "tests/test_a.py"}},
      {{"/tests"}, {"tests/test_a.py"}},
      {{"lib/tests/"}, {"lib/tests/t.py"}},
      {{"build/"}, {"out/build/o.o"}},
      {{"build"}, {"build", "out/build/o.o"}},
      {{"lib/**/*.pyc"}, {"lib/__pycache__/m.pyc"}},
      {{"**/*.pyc"}, {"lib/__pycache__/m.pyc", "x.pyc"}},
      {{"d?cs/*.md", ".g[io]t/"}, {"docs/a.md", ".git/config", ".git/objects/ab"}},
      {{"*.txt", "/m.py"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns[0]);
    uint64_t excluded = 99;
    std::vector<PackEntry> entries = collect_entries(app, "bin/run", nullptr, ExcludeRules(c.patterns), &excluded);
    std::vector<std::string> names;
    for (const PackEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, kept_without(c.gone));
    EXPECT_EQ(excluded, c.gone.size());
  }
  const struct {
    std::vector<std::string> patterns;
    const char* message;
  } refused[] = {
      {{"bin/"}, "--exclude 'bin/' would leave out the main program 'bin/run'"},
      {{"*.md", "run"}, "--exclude 'run' would leave out the main program 'bin/run'"},
      {{""}, "--exclude '' is empty"},
      {{"//"}, "--exclude '//' names nothing but the root"},
      {{"!keep"}, "--exclude '!keep' is a negation, which is not supported"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    try {
      collect_entries(app, "bin/run", nullptr, ExcludeRules(r.patterns));
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(r.message, 0), 0u) << error.what();
    }
  }
  // The summary counts what was left out; a special file left out is
  // never looked at.
  ASSERT_EQ(mkfifo((app / "lib/pipe").c_str(), 0600), 0);
  fs::path out = temp / "app.run";
  vt::RunResult packed = vt::run(vt::pack_exe(), {"pack", app.string(), "--main", "bin/run", "-o", out.string(),
                                                  "--exclude", ".git", "--exclude", "pipe", "--level", "1"});
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  EXPECT_NE(packed.err.find(" bytes, 9 entries (9 files, 0 links), 3 left out by --exclude, ratio "), std::string::npos)
      << packed.err;
}

TEST(EntryStreamWriter, WritesTheRecordLayout) {
  // The empty file doubles as the case whose crc32 is 0 and is stored as 1.
  ASSERT_EQ(crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(stored_checksum(""), 1u);

  EntryStreamWriter writer;
  writer.add_file("bin/run", ENTRY_EXECUTABLE, "body");
  writer.add_file("empty", 0, "");
  writer.add_link("l", "bin/run");
  writer.add_raw("\x01\x02");
  writer.finish();
  EXPECT_EQ(writer.bytes(), file_record("bin/run", ENTRY_EXECUTABLE, "body") +
                                file_record("empty", 0, "") + link_record("l", "bin/run") +
                                "\x01\x02" + std::string(1, '\0'));
}

TEST(WindowLog, SmallestPowerOfTwoWithinLimits) {
  struct Case {
    uint64_t stream_size;
    unsigned log;
  };
  for (const Case& c : std::vector<Case>{{0, 10},
                                         {1, 10},
                                         {1024, 10},
                                         {1025, 11},
                                         {uint64_t{1} << 20, 20},
                                         {(uint64_t{1} << 20) + 1, 21},
                                         {uint64_t{1} << 23, 23},
                                         {(uint64_t{1} << 23) + 1, 24},
                                         {uint64_t{1} << 25, 25},
                                         {uint64_t{1} << 27, 25},
                                         {uint64_t{1} << 40, 25}}) {
    EXPECT_EQ(window_log_for(c.stream_size), c.log) << c.stream_size;
  }
}

TEST(AttachedData, FramesDeclareTheirSizeNoChecksumAndTheRightWindow) {
  struct Case {
    size_t stream_size;
    int window_log_option;
    unsigned long long window_size;
  };
  // A frame that fits its window is one segment: its window is its size.
  for (const Case& c : std::vector<Case>{{1, 0, 1},
                                         {1024, 0, 1024},
                                         {1025, 0, 1025},
                                         {70000, 0, 70000},
                                         {100, 12, 100},
                                         {100, 27, 100},
                                         {(size_t{4} << 20) + 3, 10, 1024}}) {
    SCOPED_TRACE(c.stream_size);
    std::string stream = random_bytes(c.stream_size, static_cast<unsigned>(c.stream_size));
    CompressOptions options;
    options.level = 1;
    options.window_log = c.window_log_option;
    std::string frames = frame_of(attached_data_from_stream(stream, options));

    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frames.data(), frames.size()), 0u);
    EXPECT_EQ(header.frameType, ZSTD_frame);
    EXPECT_EQ(header.frameContentSize, std::min<uint64_t>(c.stream_size, frame_size_for(options, c.stream_size)));
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.windowSize, c.window_size);
    EXPECT_EQ(decompress(frames), stream);
  }
}

// By default a stream of at most PAYLOAD_SINGLE_FRAME_SIZE is one frame and
// a longer one frames of PAYLOAD_DEFAULT_FRAME_SIZE; a window asked for
// sets the frames, PAYLOAD_FRAME_SIZE at least.
TEST(AttachedData, FrameSizeFromTheStreamOrTheWindow) {
  struct Case {
    int window_log;
    uint64_t stream_size;
    uint64_t frame_size;
  };
  for (const Case& c : std::vector<Case>{{0, 1, PAYLOAD_SINGLE_FRAME_SIZE},
                                         {0, PAYLOAD_SINGLE_FRAME_SIZE, PAYLOAD_SINGLE_FRAME_SIZE},
                                         {0, PAYLOAD_SINGLE_FRAME_SIZE + 1, PAYLOAD_DEFAULT_FRAME_SIZE},
                                         {0, uint64_t{1} << 34, PAYLOAD_DEFAULT_FRAME_SIZE},
                                         {12, 1, PAYLOAD_FRAME_SIZE},
                                         {22, uint64_t{1} << 30, PAYLOAD_FRAME_SIZE},
                                         {24, 1, uint64_t{1} << 24},
                                         {27, 1, uint64_t{1} << 27}}) {
    CompressOptions options;
    options.window_log = c.window_log;
    EXPECT_EQ(frame_size_for(options, c.stream_size), c.frame_size) << c.window_log << " " << c.stream_size;
  }
}

// A stream of one frame is the same for every thread count, and decodes
// alone.
TEST(AttachedData, OneFrameIsTheSameForEveryThreadCount) {
  std::string stream;
  for (int i = 0; i < 5; ++i) stream += vt::noise(2 << 20, 3) + vt::noise(2 << 20, i);
  std::vector<std::string> made;
  for (int threads : {1, 2, 3}) {
    CompressOptions options;
    options.level = 1;
    options.threads = threads;
    made.push_back(attached_data_from_stream(stream, options));
  }
  EXPECT_EQ(made[0], made[1]);
  EXPECT_EQ(made[0], made[2]);
  std::vector<std::string> contents = decode_each_frame(frame_of(made[0]));
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0], stream);
  // The repeated halves are found across the whole frame: it holds little
  // more than the five distinct ones.
  EXPECT_LT(frame_of(made[0]).size(), stream.size() * 7 / 10);
}

// The frames as the library finds them in whole frames: what the walk
// alongside a read must give, however the bytes come.
std::vector<AttachedFrame> frames_by_the_library(std::string_view attached, std::string* failure) {
  std::vector<AttachedFrame> frames;
  if (attached.size() < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE) {
    *failure = "the attached data are too short";
    return {};
  }
  uint64_t end = attached.size() - PAYLOAD_TRAILER_SIZE;
  for (uint64_t at = PAYLOAD_MAGIC_SIZE; at < end;) {
    size_t compressed = ZSTD_findFrameCompressedSize(attached.data() + at, end - at);
    unsigned long long content = ZSTD_getFrameContentSize(attached.data() + at, end - at);
    if (ZSTD_isError(compressed) || content == ZSTD_CONTENTSIZE_ERROR) {
      *failure = "no whole Zstandard frame at byte " + std::to_string(at) + " of the attached data";
      return {};
    }
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      *failure = "the frame at byte " + std::to_string(at) + " does not declare its content size";
      return {};
    }
    frames.push_back({at, compressed, content});
    at += compressed;
  }
  return frames;
}

std::string zstd_frame(const std::string& content, const std::vector<std::pair<ZSTD_cParameter, int>>& parameters) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  for (const auto& [parameter, value] : parameters) ZSTD_CCtx_setParameter(cctx.get(), parameter, value);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  size_t size = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

std::string framed(const std::string& frames) {
  return std::string(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) + frames + le64(PAYLOAD_MAGIC_SIZE + frames.size());
}

// verify and link walk the frames in the read that decodes or hashes the
// bytes, from pieces of whatever size: every kind of frame and block, and
// each way a walk fails, as the library sees them.
TEST(AttachedData, FramesWalkedPieceByPieceAsTheLibraryFindsThem) {
  const std::string text = random_bytes(3000, 1) + std::string(5000, 'a') + random_bytes(70000, 2);
  const std::string plain = zstd_frame(text, {{ZSTD_c_compressionLevel, 3}});
  const std::string checksummed = zstd_frame(text, {{ZSTD_c_checksumFlag, 1}});
  const std::string unsized = [&] {
    // Streamed without a size given: the frame cannot declare it.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::string frame(ZSTD_compressBound(text.size()) + 64, '\0');
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue);
    EXPECT_EQ(in.pos, in.size);
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end), 0u);
    frame.resize(out.pos);
    return frame;
  }();
  std::string skippable(ZSTD_SKIPPABLEHEADERSIZE + 5, 's');
  EXPECT_EQ(ZSTD_writeSkippableFrame(skippable.data(), skippable.size(), "skip!", 5, 3), skippable.size());
  const std::string empty = zstd_frame("", {});
  std::string reserved_block = plain;
  {
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, plain.data(), plain.size()), 0u);
    reserved_block[header.headerSize] |= 0x06;  // block type 3
  }
  std::string huge_window = zstd_frame(text, {{ZSTD_c_contentSizeFlag, 0}});
  huge_window[5] = '\xff';  // the window descriptor: far beyond any window

  struct Case {
    const char* what;
    std::string attached;
    size_t frames;  // 0: the walk fails
  };
  const std::vector<Case> cases = {
      {"one frame", framed(plain), 1},
      {"frames with checksums, raw, RLE and compressed blocks", framed(checksummed + plain + checksummed), 3},
      {"an empty frame", framed(plain + empty), 2},
      {"a skippable frame", framed(plain + skippable + plain), 3},
      {"too short", std::string(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) + "abc", 0},
      {"a frame without its size", framed(plain + unsized), 0},
      {"a frame cut short", framed(plain + plain.substr(0, plain.size() - 1)), 0},
      {"a frame header cut short", framed(plain + plain.substr(0, 3)), 0},
      {"a frame cut before its checksum", framed(checksummed.substr(0, checksummed.size() - 2)), 0},
      {"bytes that are no frame", framed(plain + "not a frame"), 0},
      {"a reserved block type", framed(reserved_block), 0},
      {"too large a window", framed(plain + huge_window), 0},
  };
  {
    const std::string none = framed("");
    FrameWalker walker(none.size());
    walker.feed(none);
    EXPECT_TRUE(walker.finish().empty()) << "no frames at all";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected_failure;
    const std::vector<AttachedFrame> expected = frames_by_the_library(c.attached, &expected_failure);
    ASSERT_EQ(expected.size(), c.frames) << expected_failure;
    ASSERT_EQ(expected_failure.empty(), c.frames != 0);
    for (size_t piece : {c.attached.size() + 1, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      FrameWalker walker(c.attached.size());
      for (size_t at = 0; at < c.attached.size(); at += piece) walker.feed(std::string_view(c.attached).substr(at, piece));
      try {
        std::vector<AttachedFrame> found = walker.finish();
        EXPECT_EQ(expected_failure, "");
        ASSERT_EQ(found.size(), expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i].offset, expected[i].offset) << i;
          EXPECT_EQ(found[i].compressed_size, expected[i].compressed_size) << i;
          EXPECT_EQ(found[i].content_size, expected[i].content_size) << i;
        }
      } catch (const DamagedLauncher& damage) {
        EXPECT_EQ(damage.what(), expected_failure);
      }
    }
  }
}

// Small files gathered up to the frame size, a file larger than it in a
// run of frames of its own, the next record in a new frame: every frame
// decodes alone, the index names each frame's first record, the zstd
// command line reads the frames as one stream, and the bytes are the same
// for every thread count.
TEST(AttachedData, FramesCutAtRecordBoundaries) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "0-run", "#!/bin/sh\n", fs::perms::owner_all);
  for (int i = 0; i < 40; ++i) {
    vt::write_file(app / ("1-small-" + std::to_string(100 + i)), vt::noise(150000 + 1000 * i, i));
  }
  vt::write_file(app / "2-large", vt::noise(2 * PAYLOAD_FRAME_SIZE + 12345, 99));
  fs::create_symlink("2-large", app / "3-link");
  vt::write_file(app / "4-after", "after the large file");
  std::vector<PackEntry> entries = collect_entries(app, "0-run", nullptr);
  std::string stream;
  write_entry_stream(entries, [&](std::string_view piece) { stream += piece; });
  // Where each record begins, the end record's too.
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (const PackEntry& entry : entries) {
    starts.push_back(at);
    at += record_header(entry).size() + entry.size;
  }
  starts.push_back(at);

  std::vector<std::string> attached;
  for (int threads : {1, 3}) {
    CompressOptions options;
    options.level = 1;
    options.window_log = 22;  // frames of PAYLOAD_FRAME_SIZE
    options.threads = threads;
    fs::path out = temp.path() / ("attached-" + std::to_string(threads));
    write_attached_data(entries, options, out);
    attached.push_back(vt::read_file(out));
  }
  ASSERT_TRUE(attached[0] == attached[1]);
  fs::path file = temp.path() / "attached-1";

  std::vector<std::string> contents = decode_each_frame(frame_of(attached[0]));
  std::string list = index_frames_of_records(index_records_of(entries), attached_frames(vt::read_file(file)));
  ASSERT_EQ(list.size(), contents.size() * INDEX_FRAME_BYTES);
  std::vector<AttachedFrame> frames = attached_frames(attached[0]);
  ASSERT_EQ(frames.size(), contents.size());
  uint64_t content_at = 0;
  uint64_t previous_record = UINT64_MAX;
  size_t runs_of_large = 0;
  for (size_t k = 0; k < contents.size(); ++k) {
    SCOPED_TRACE(k);
    auto field = [&](size_t offset) {
      return read_le64(std::string_view(list).substr(k * INDEX_FRAME_BYTES + offset, 8));
    };
    uint64_t record = field(0 + INDEX_FRAME_OFFSET_BYTES);
    EXPECT_EQ(field(0), frames[k].offset);
    EXPECT_EQ(frames[k].content_size, contents[k].size());
    EXPECT_LE(contents[k].size(), PAYLOAD_FRAME_SIZE);
    ASSERT_LT(record, starts.size());
    if (record == previous_record) {
      // Only the large file's content continues into another frame.
      EXPECT_EQ(entries[record].name, "2-large");
      ++runs_of_large;
    } else {
      EXPECT_EQ(starts[record], content_at) << "the frame does not begin with its record";
    }
    // A frame holds whole records up to the frame size: the next record
    // would not have fitted.
    if (k + 1 < contents.size() && record + 1 < entries.size() && record != previous_record &&
        field(INDEX_FRAME_BYTES + INDEX_FRAME_OFFSET_BYTES) != record) {
      uint64_t next_record = field(INDEX_FRAME_BYTES + INDEX_FRAME_OFFSET_BYTES);
      uint64_t next_length = starts[next_record + 1] - starts[next_record];
      if (next_length <= PAYLOAD_FRAME_SIZE) {
        EXPECT_GT(contents[k].size() + next_length, PAYLOAD_FRAME_SIZE);
      }
    }
    previous_record = record;
    content_at += contents[k].size();
  }
  EXPECT_EQ(runs_of_large, 2u);
  EXPECT_GE(contents.size(), 5u);
  std::string joined;
  for (const std::string& content : contents) joined += content;
  EXPECT_TRUE(joined == stream);

  // The command line decodes the frames as one stream.
  if (fs::exists("/usr/bin/zstd")) {
    vt::write_file(temp.path() / "frames.zst", frame_of(attached[0]));
    vt::RunResult result = vt::run("/usr/bin/zstd", {"-d", "-q", "-c", (temp.path() / "frames.zst").string()});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_TRUE(result.out == stream);
  }
}

TEST_F(PackTree, AttachedDataFileDecodesToTheStream) {
  std::vector<PackEntry> entries = collect_entries(app_, "bin/run", nullptr);
  fs::path out = temp_.path() / "out/attached.bin";
  fs::create_directories(out.parent_path());
  CompressOptions options;
  options.level = 3;
  write_attached_data(entries, options, out);

  EXPECT_EQ(decompress(frame_of(vt::read_file(out))), expected_);
  EXPECT_EQ(names_below(out.parent_path()), std::vector<std::string>{"attached.bin"});
}

// Sizes and checksums are fixed at collection; a file that differs when it
// is read again must stop the pack rather than produce a stream whose
// records no longer line up.
TEST_F(PackTree, FileChangedAfterCollectingIsRefused) {
  struct Case {
    const char* what;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{{"grown", "slash!"}, {"shrunk", "sla"}, {"edited", "SLASH"}}) {
    SCOPED_TRACE(c.what);
    vt::write_file(app_ / "a/c", "slash", fs::perms::owner_all);
    std::vector<PackEntry> entries = collect_entries(app_, "bin/run", nullptr);
    vt::write_file(app_ / "a/c", c.content, fs::perms::owner_all);

    fs::path out_dir = temp_.path() / "out";
    fs::create_directories(out_dir);
    try {
      write_attached_data(entries, CompressOptions{}, out_dir / "attached.bin");
      ADD_FAILURE() << "no error";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find((app_ / "a/c").string()), std::string::npos)
          << error.what();
    }
    EXPECT_TRUE(names_below(out_dir).empty());
  }
}

TEST_F(PackTree, PayloadCommandWritesTheStreamAlone) {
  fs::path out = temp_.path() / "attached.bin";
  vt::RunResult result =
      vt::run(vt::pack_exe(), {"payload", app_.string(), "--main", "bin/run", "-o",
                               out.string(), "--level", "3"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
  EXPECT_EQ(decompress(frame_of(vt::read_file(out))), expected_);
}

TEST_F(PackTree, PackedLauncherCarriesTheStream) {
  fs::path tmp = temp_.path() / "tmp";
  fs::create_directories(tmp);
  fs::path out = temp_.path() / "launcher";
  vt::RunOptions options;
  options.env["TMPDIR"] = tmp.string();
  vt::RunResult result = vt::run(
      vt::pack_exe(),
      {"pack", app_.string(), "--main", "bin/run", "-o", out.string(), "--level", "3"}, options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;

  std::optional<std::string> attached = elf_section(vt::read_file(out), ".vorlan.attached");
  ASSERT_TRUE(attached);
  EXPECT_EQ(decompress(frame_of(*attached)), expected_);
  EXPECT_TRUE(names_below(tmp).empty());
}

// link takes any bytes, so launchers can be made around corrupt data; the
// executable must carry them exactly, with the texts the launcher reads
// beside them, and must not depend on where the temporary files were.
TEST(Link, EmbedsTheBytesExactlyAndReproducibly) {
  vt::TempDir temp;
  std::string bytes = "not attached data" + random_bytes(5000, 7);
  fs::path data = temp.path() / "data.bin";
  vt::write_file(data, bytes);

  std::vector<std::string> launchers;
  for (const char* name : {"first", "second"}) {
    fs::path tmp = temp.path() / ("tmp-" + std::string(name));
    fs::create_directories(tmp);
    vt::RunOptions options;
    options.env["TMPDIR"] = tmp.string();
    fs::path out = temp.path() / name;
    vt::RunResult result =
        vt::run(vt::pack_exe(),
                {"link", data.string(), "-o", out.string(), "--target-spec", "/x/{VERSION}",
                 "--app-version", "1.2.3", "--stop-grace", "300", "--forward-signals", "USR2,HUP", "--name",
                 "app", "--progress", "never"},
                options);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_TRUE(names_below(tmp).empty());
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    launchers.push_back(vt::read_file(out));
  }

  EXPECT_EQ(elf_section(launchers[0], ".vorlan.attached"), bytes);
  // Then the reuse mode (checksum), the SHA-256 of the attached data, the
  // stop grace period (u32), the forwarded signals (bits 0 and 11 of a
  // u64 for signals 1 and 12), the stop signal's mode (interrupt) and the
  // progress mode (never).
  std::array<uint8_t, 32> identity = sha256(bytes);
  EXPECT_EQ(elf_section(launchers[0], ".vorlan.info"),
            le64(bytes.size()) + "/x/{VERSION}" + std::string(1, '\0') + "1.2.3" +
                std::string(1, '\0') + std::string(1, '\0') + std::string(identity.begin(), identity.end()) +
                le64(300).substr(0, 4) + le64(0x801) + std::string(1, '\0') + std::string(1, '\x01'));
  // .vorlan.targets: the count of builds kept (all, for a spec given), the
  // name and the list of specs with its closing empty text.
  EXPECT_EQ(elf_section(launchers[0], ".vorlan.targets"),
            std::string("\xff\xff\xff\xff", 4) + "app" + std::string(1, '\0') + "/x/{VERSION}" +
                std::string(2, '\0'));
  EXPECT_TRUE(launchers[0] == launchers[1]) << "the two links differ";
}

// link opens its input once and takes the identity, the index and the
// bytes it writes all from that open file, reading the first two in one
// read: a name that meanwhile names another file changes nothing, and bytes
// changed in place between that read and the copy are refused rather than
// carried under an identity and an index that describe others.
TEST(Link, IdentityIndexAndBytesComeFromTheFileReadOnce) {
  auto stream_of = [](uint32_t seed) {
    EntryStreamWriter writer;
    writer.add_file("run", ENTRY_EXECUTABLE, "#!/bin/sh\n");
    writer.add_file("noise", 0, vt::noise(100000, seed));
    writer.finish();
    return attached_data_from_stream(writer.bytes(), {});
  };
  const std::string first = stream_of(1);
  const std::string second = stream_of(2);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_NE(first, second);

  struct Case {
    const char* what;
    std::function<void(const fs::path& input, const fs::path& other)> change;
    bool with_compiler;
    bool refused;
  };
  auto rename_over = [](const fs::path& input, const fs::path& other) { fs::rename(other, input); };
  auto rewrite = [](const fs::path& input, const fs::path& other) {
    int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = vt::read_file(other);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  const std::vector<Case> cases = {
      {"another file renamed over the input", rename_over, false, false},
      {"another file renamed over the input, linked with the compiler", rename_over, true, false},
      {"the input rewritten in place", rewrite, false, true},
      {"the input rewritten in place, linked with the compiler", rewrite, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::TempDir temp;
    const fs::path input = temp.path() / "attached";
    const fs::path other = temp.path() / "other";
    vt::write_file(input, first);
    vt::write_file(other, second);
    const fs::path out = temp.path() / "out";
    LinkOptions options;
    options.with_compiler = c.with_compiler;
    bool changed = false;
    options.after_reading_input = [&] {
      c.change(input, other);
      changed = true;
    };
    if (c.refused) {
      try {
        link_launcher(input, out, options);
        ADD_FAILURE() << "linked";
      } catch (const PackError& error) {
        EXPECT_NE(std::string(error.what()).find("'" + input.string() + "': the file changed while it was being read"),
                  std::string::npos)
            << error.what();
      }
      EXPECT_TRUE(changed);
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(names_below(temp.path()).size(), 2u) << "a temporary is left";
      continue;
    }
    link_launcher(input, out, options);
    EXPECT_TRUE(changed);
    const std::string launcher = vt::read_file(out);
    EXPECT_EQ(elf_section(launcher, ".vorlan.attached"), first);
    std::array<uint8_t, 32> identity = sha256(first);
    std::optional<std::string> info = elf_section(launcher, ".vorlan.info");
    ASSERT_TRUE(info);
    EXPECT_NE(info->find(std::string(identity.begin(), identity.end())), std::string::npos);
    // verify compares the index with the records and the frames decoded.
    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", out.string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.err;
  }
}

// The launcher reads both texts as C strings, so a NUL would cut them short.
TEST(Link, RefusesTextsTheLauncherCannotRead) {
  vt::TempDir temp;
  fs::path data = temp.path() / "data.bin";
  vt::write_file(data, "data");
  struct Case {
    const char* what;
    LinkOptions options;
  };
  auto options = [](std::string name, std::string spec, std::string version) {
    LinkOptions options;
    options.name = std::move(name);
    options.target_specs = {std::move(spec)};
    options.app_version = std::move(version);
    return options;
  };
  for (const Case& c : {Case{"empty spec", options("", "", "1")},
                        Case{"NUL in spec", options("", std::string("/a\0b", 4), "1")},
                        Case{"NUL in version", options("", "/a", std::string("1\0", 2))},
                        Case{"NUL in name", options(std::string("a\0b", 3), "/a", "1")}}) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(link_launcher(data, temp.path() / "out", c.options), PackError);
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
  }
}

struct Refusal {
  const char* what;
  // Prepares root/app (which holds an executable bin/run) and returns the
  // arguments; OUT stands for the output path.
  std::function<std::vector<std::string>(const fs::path& root)> setup;
  std::string expected;  // in the message, usually the offending path
  bool needs_non_root = false;
  vt::EnvChanges env = {};
};

std::vector<std::string> payload_args(const fs::path& root, const std::string& main,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"payload", (root / "app").string(), "--main", main,
                                   "-o", "OUT"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> pack_args(const fs::path& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"pack", (root / "app").string(), "--main", "bin/run",
                                   "-o", "OUT", "--level", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Nested directories giving a relative name of exactly length bytes.
std::string long_name(size_t length) {
  std::string name;
  while (length - name.size() > 201) name += std::string(200, 'd') + "/";
  return name + std::string(length - name.size(), 'f');
}

std::vector<Refusal> refusals() {
  return {
      {"missing main", [](const fs::path& root) { return payload_args(root, "bin/nope"); },
       "app/bin/nope"},
      {"main is a directory", [](const fs::path& root) { return payload_args(root, "bin"); },
       "app/bin'"},
      {"main is a symbolic link",
       [](const fs::path& root) {
         fs::create_symlink("run", root / "app/bin/alias");
         return payload_args(root, "bin/alias");
       },
       "app/bin/alias"},
      // A main program the launcher could never start is refused when
      // packing, not found out on the user's machine.
      {"main without its owner's execute bit",
       [](const fs::path& root) {
         vt::write_file(root / "app/bin/plain", "#!/bin/sh\n",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_exec | fs::perms::others_exec);
         return payload_args(root, "bin/plain");
       },
       "app/bin/plain': is not executable (its owner has no execute permission): run 'chmod u+x' on it"},
      {"main neither ELF nor a script",
       [](const fs::path& root) {
         vt::write_file(root / "app/bin/text", "echo hello\n", fs::perms::owner_all);
         std::vector<std::string> args = pack_args(root);
         args[3] = "bin/text";
         return args;
       },
       "app/bin/text': is neither an ELF executable nor a script starting with '#!'"},
      {"main of one byte",
       [](const fs::path& root) {
         vt::write_file(root / "app/bin/short", "#", fs::perms::owner_all);
         return payload_args(root, "bin/short");
       },
       "app/bin/short': is neither an ELF executable nor a script"},
      {"main empty",
       [](const fs::path& root) {
         vt::write_file(root / "app/bin/empty", "", fs::perms::owner_all);
         return payload_args(root, "bin/empty");
       },
       "app/bin/empty': is neither an ELF executable nor a script"},
      {"main with an ELF magic cut short",
       [](const fs::path& root) {
         vt::write_file(root / "app/bin/cut", "\x7f" "EL", fs::perms::owner_all);
         return payload_args(root, "bin/cut");
       },
       "app/bin/cut': is neither an ELF executable nor a script"},
      {"main outside the tree",
       [](const fs::path& root) {
         vt::write_file(root / "outside", "x", fs::perms::owner_all);
         return payload_args(root, "../outside");
       },
       "../outside"},
      {"main behind a linked directory",
       [](const fs::path& root) {
         vt::write_file(root / "elsewhere/prog", "x", fs::perms::owner_all);
         fs::create_symlink("../elsewhere", root / "app/linked");
         return payload_args(root, "linked/prog");
       },
       "app/linked/prog"},
      {"FIFO in the tree",
       [](const fs::path& root) {
         fs::create_directories(root / "app/sub");
         EXPECT_EQ(mkfifo((root / "app/sub/pipe").c_str(), 0600), 0);
         return payload_args(root, "bin/run");
       },
       "app/sub/pipe"},
      {"name of 1024 bytes",
       [](const fs::path& root) {
         vt::write_file(root / "app" / long_name(1024), "x");
         return payload_args(root, "bin/run");
       },
       "app/" + long_name(1024)},
      {"link target of 1024 bytes",
       [](const fs::path& root) {
         fs::create_symlink(std::string(1024, 't'), root / "app/far");
         return payload_args(root, "bin/run");
       },
       "app/far"},
      {"unreadable file",
       [](const fs::path& root) {
         vt::write_file(root / "app/secret", "x", fs::perms::none);
         return payload_args(root, "bin/run");
       },
       "app/secret", true},
      {"unreadable directory",
       [](const fs::path& root) {
         vt::write_file(root / "app/closed/file", "x");
         fs::permissions(root / "app/closed", fs::perms::none);
         return payload_args(root, "bin/run");
       },
       "app/closed", true},
      {"level out of range",
       [](const fs::path& root) { return payload_args(root, "bin/run", {"--level", "23"}); },
       "--level"},
      {"window log out of range",
       [](const fs::path& root) { return payload_args(root, "bin/run", {"--window-log", "9"}); },
       "--window-log"},
      {"empty target spec", [](const fs::path& root) { return pack_args(root, {"--target-spec="}); },
       "target spec: empty"},
      {"compiler fails",
       [](const fs::path& root) {
         vt::write_file(root / "fakecc", "#!/bin/sh\necho fake compiler broke >&2\nexit 1\n",
                        fs::perms::owner_all);
         return pack_args(root, {"--link-with-compiler"});
       },
       "fake compiler broke", false, {{"CXX", "FAKECC"}}},
      {"missing launcher archive", [](const fs::path& root) { return pack_args(root, {"--link-with-compiler"}); },
       "/nowhere/libvorlan_launcher.a", false,
       {{"VORLAN_LAUNCHER_ARCHIVE", "/nowhere/libvorlan_launcher.a"}}},
      // Whatever the machine, these abort every start of the launcher.
      {"unknown placeholder",
       [](const fs::path& root) { return pack_args(root, {"--target-spec", "{HOME}/{VERSIN}"}); },
       "unknown placeholder '{VERSIN}'"},
      {"empty placeholder", [](const fs::path& root) { return pack_args(root, {"--target-spec", "/x/{}"}); },
       "empty placeholder name '{}'"},
      {"stray closing brace",
       [](const fs::path& root) { return pack_args(root, {"--target-spec", "/x}/{VERSION}"}); },
       "'}' outside a placeholder"},
      {"placeholder name of 1024 bytes",
       [](const fs::path& root) {
         return pack_args(root, {"--target-spec", "/x/{" + std::string(1024, 'N') + "}"});
       },
       "placeholder name longer than 1023 bytes"},
      {"relative path", [](const fs::path& root) { return pack_args(root, {"--target-spec", "cache/app"}); },
       "does not give an absolute path"},
      {"starting with a relative placeholder",
       [](const fs::path& root) { return pack_args(root, {"--target-spec", "{VERSION}/{HOME}"}); },
       "does not give an absolute path"},
      {"checked by link too",
       [](const fs::path& root) {
         vt::write_file(root / "data.bin", "x");
         return std::vector<std::string>{"link", (root / "data.bin").string(), "-o", "OUT", "--target-spec",
                                         "{PID}/x"};
       },
       "does not give an absolute path"},
  };
}

TEST(Refusals, ExitTwoNamingTheCauseAndLeaveNoOutput) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.what);
    if (refusal.needs_non_root && geteuid() == 0) continue;  // root reads anything
    vt::TempDir temp;
    vt::write_file(temp.path() / "app/bin/run", "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_directories(temp.path() / "out");
    fs::create_directories(temp.path() / "tmp");
    fs::path out = temp.path() / "out/result";

    std::vector<std::string> args = refusal.setup(temp.path());
    for (std::string& arg : args)
      if (arg == "OUT") arg = out.string();
    vt::RunOptions options;
    options.env = refusal.env;
    options.env["TMPDIR"] = (temp.path() / "tmp").string();
    for (auto& [name, value] : options.env)
      if (value == "FAKECC") value = (temp.path() / "fakecc").string();

    vt::RunResult result = vt::run(vt::pack_exe(), args, options);
    EXPECT_EQ(result.exit_code(), 2) << result.err;
    EXPECT_EQ(result.err.rfind("vorlan-pack: error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(refusal.expected), std::string::npos) << result.err;
    EXPECT_TRUE(names_below(temp.path() / "out").empty());
    EXPECT_TRUE(names_below(temp.path() / "tmp").empty());
  }
}

// One byte short of each limit is still carried.
TEST(Limits, NamesAndLinkTargetsOf1023BytesAreCarried) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "bin/run", "#!/bin/sh\n", fs::perms::owner_all);
  std::string name = long_name(1023);
  vt::write_file(app / name, "x");
  fs::create_symlink(std::string(1023, 't'), app / "far");

  std::vector<PackEntry> entries = collect_entries(app, "bin/run", nullptr);
  std::string stream;
  write_entry_stream(entries, [&](std::string_view piece) { stream += piece; });
  EXPECT_EQ(stream, file_record("bin/run", ENTRY_EXECUTABLE, "#!/bin/sh\n") +
                        file_record(name, 0, "x") + link_record("far", std::string(1023, 't')) +
                        std::string(1, '\0'));
}

// The message quotes the text and points at the offending byte, counting
// characters so the caret stands right under UTF-8 text too.
TEST(TargetCheck, PointsAtTheOffendingPlaceholder) {
  vt::TempDir temp;
  vt::write_file(temp.path() / "data.bin", "x");
  vt::RunResult result = vt::run(vt::pack_exe(), {"link", (temp.path() / "data.bin").string(), "-o",
                                                  (temp.path() / "out").string(), "--target-spec",
                                                  "/caf\xc3\xa9/{HOME}/{TMP}/x"});
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_NE(result.err.find("\n  /caf\xc3\xa9/{HOME}/{TMP}/x\n               ^\n"), std::string::npos) << result.err;
}

// What depends on the machine the launcher runs on is no mistake in the
// text, so the packing machine's own environment must not decide.
TEST(TargetCheck, AcceptsWhatOnlySomeMachinesCannotExpand) {
  struct Case {
    const char* target;
    vt::EnvChanges env;
  };
  for (const Case& c : std::vector<Case>{
           {"{HOME}/x", {{"HOME", std::string(5000, 'h')}}},
           {"{CACHE_DIR}/x", {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", "relative"}}},
           {"/x/{PID}", {{"VORLAN_ONEFILE_PARENT", "not digits"}}},
           {"{TEMP}/{TIME}-{RANDOM}", {{"TMPDIR", "tmp"}}},
           {"{PROGRAM_DIR}/data", {}},
           {"/x/{HOME", {}}}) {
    SCOPED_TRACE(c.target);
    vt::TempDir temp;
    vt::write_file(temp.path() / "data.bin", "x");
    fs::create_directories(temp.path() / "tmp");
    vt::RunOptions options;
    options.env = c.env;
    options.cwd = temp.path();
    vt::RunResult result = vt::run(vt::pack_exe(),
                                   {"link", (temp.path() / "data.bin").string(), "-o",
                                    (temp.path() / "out").string(), "--target-spec", c.target},
                                   options);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
  }
}

TEST(Compression, TheLibraryHasWorkerThreads) {
  ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  ASSERT_FALSE(ZSTD_isError(workers.error));
  EXPECT_GT(workers.upperBound, 0);
  EXPECT_GE(compression_workers(CompressOptions{}), 1);
}

// A stream of many frames is compressed on several threads; the bytes must
// still not depend on how many threads there are.
TEST(Compression, SameBytesForEveryThreadCount) {
  std::string stream;
  std::mt19937 generator(1);
  while (stream.size() < (size_t{70} << 20)) stream += "line " + std::to_string(generator() % 50000) + "\n";
  std::vector<std::string> results;
  for (int threads : {1, 2, 3}) {
    CompressOptions options;
    options.level = 1;
    options.threads = threads;
    results.push_back(attached_data_from_stream(stream, options));
  }
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_TRUE(results[0] == results[2]);
  EXPECT_EQ(decompress(frame_of(results[0])), stream);
}

// Same tree, same toolchain: the same executable, whatever the thread
// count, the temporary directory or where the output goes.
TEST_F(PackTree, PackingIsReproducible) {
  std::vector<std::string> launchers;
  for (const char* threads : {"1", "2"}) {
    fs::path run_dir = temp_.path() / (std::string("run-") + threads);
    fs::create_directories(run_dir / "tmp");
    vt::RunOptions options;
    options.env["TMPDIR"] = (run_dir / "tmp").string();
    fs::path out = run_dir / "launcher";
    vt::RunResult result = vt::run(vt::pack_exe(),
                                   {"pack", app_.string(), "--main", "bin/run", "-o", out.string(), "--level",
                                    "3", "--threads", threads},
                                   options);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    launchers.push_back(vt::read_file(out));
  }
  EXPECT_TRUE(launchers[0] == launchers[1]) << "the two packs differ";
}

// Everything a program writes to a terminal, read from the pseudo-terminal
// it runs on.
std::string run_on_terminal(const std::vector<std::string>& args, int* exit_code) {
  std::vector<std::string> argv_text = {vt::pack_exe().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int terminal;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;  // EIO once the program and its terminal are gone
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST_F(PackTree, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  fs::remove_all(app_ / "hollow");
  std::vector<std::string> args = {"payload", app_.string(), "--main", "bin/run", "-o",
                                   (temp_.path() / "attached").string()};
  int exit_code;
  std::string shown = run_on_terminal(args, &exit_code);
  EXPECT_EQ(exit_code, 0) << shown;
  // At least the final state, redrawn over the line it started.
  EXPECT_NE(shown.find("\rpacking: 7/7 files, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(", took "), std::string::npos) << shown;

  args.push_back("--quiet");
  EXPECT_EQ(run_on_terminal(args, &exit_code), "");
  EXPECT_EQ(exit_code, 0);

  args.pop_back();
  vt::RunResult piped = vt::run(vt::pack_exe(), args);
  EXPECT_EQ(piped.exit_code(), 0);
  EXPECT_EQ(piped.err, "");
}

// Sizes past 32 bits survive the whole path: collecting, the record's u64
// size field, streaming through the compressor, and reading back.
TEST(LargeFiles, OverFourGibibytesPackAndVerify) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "run", "#!/bin/sh\n", fs::perms::owner_all);
  const uint64_t size = (uint64_t{4} << 30) + 5;
  {
    // Sparse: the file costs no disk space, only reading time.
    int fd = open((app / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail!", 5, static_cast<off_t>(size - 5)), 5);
    close(fd);
  }
  fs::path exe = temp.path() / "exe";
  vt::RunOptions slow;
  slow.timeout_seconds = 240;
  vt::RunResult packed = vt::run(vt::pack_exe(), {"pack", app.string(), "--main", "run", "-o", exe.string(),
                                                  "--level", "1"},
                                 slow);
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  EXPECT_LT(fs::file_size(exe), uint64_t{64} << 20);

  vt::RunResult listed = vt::run(vt::pack_exe(), {"list", exe.string()}, slow);
  EXPECT_EQ(listed.exit_code(), 0) << listed.err;
  EXPECT_NE(listed.out.find("\nfile         4294967301  "), std::string::npos) << listed.out;
  vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", exe.string()}, slow);
  EXPECT_EQ(verified.exit_code(), 0) << verified.err;
}

TEST(CommandLine, HelpAndVersionExitZero) {
  struct Case {
    const char* arg;
    const char* output_start;
  };
  for (const Case& c : {Case{"--help", "Usage:"}, Case{"--version", "vorlan-pack "}}) {
    vt::RunResult result = vt::run(vt::pack_exe(), {c.arg});
    EXPECT_EQ(result.exit_code(), 0) << c.arg;
    EXPECT_EQ(result.out.rfind(c.output_start, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
