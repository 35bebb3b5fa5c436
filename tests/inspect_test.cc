// Reading launchers back: list, verify and extract on real packs (stripped
// too), on damaged copies, on crafted attached data that tries to write
// outside the extraction directory, and on files that are no launchers.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pack/attached.h"
#include "image/elf.h"
#include "pack/entries.h"
#include "pack/extract.h"
#include "pack/index.h"
#include "pack/inspect.h"
#include "format/format.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Seeding the generator makes the bytes the same for a given seed on every run, so a failing case
// repeats exactly. Each character keeps only the low byte of a 32-bit draw, and such random bytes
// barely compress.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// Matches how the listing prints a checksum: zlib's CRC-32 as eight lowercase hex digits. A CRC of
// 0 is shown as 1, so empty content, whose CRC-32 is 0, prints as "00000001", as the JSON listing
// expects for empty files.
std::string crc_hex(const std::string& content) {
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  char text[16];
  // Eight hex digits and the terminating zero fit easily in the 16-byte buffer.
  snprintf(text, sizeof text, "%08x", crc == 0 ? 1 : crc);
  return text;
}

// What a tree holds, as the launcher would recreate it: kind, content or
// link target, and whether the owner may execute.
struct Item {
  // The owner's execute bit alone separates "executable" from "file"; group and other bits play no
  // part.
  std::string kind;  // "file", "executable" or "link"
  std::string data;  // content or link target
  // The defaulted equality lets whole maps of items be compared with ==, which the extract round
  // trip relies on.
  bool operator==(const Item&) const = default;
};

// Only files and links become items; a directory shows up only through what lies below it. Names
// are relative to root with forward slashes, so they match the names a listing prints.
std::map<std::string, Item> tree_items(const fs::path& root) {
  std::map<std::string, Item> items;
  // By default the iterator does not follow links to directories, so a link to a folder is
  // recorded once, as a link, and its target is not walked twice.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(root).generic_string();
    // The link test comes first because is_regular_file follows the link, so a link to a file
    // would otherwise be taken for the file itself.
    if (it->is_symlink()) {
      items[name] = {"link", fs::read_symlink(it->path()).string()};
    } else if (it->is_regular_file()) {
      // fs::status follows links, but only regular files reach this line, so it reads the file's
      // own permissions.
      bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      items[name] = {exec ? "executable" : "file", vt::read_file(it->path())};
    }
  }
  return items;
}

// The modification time of every regular file below root, to the
// nanosecond.
std::map<std::string, std::pair<time_t, long>> file_times(const fs::path& root) {
  // Keeping the nanoseconds means an extract that rounds times to whole seconds still shows up as
  // a difference.
  std::map<std::string, std::pair<time_t, long>> times;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status;
    // lstat does not follow links, so a link to a file is skipped here; entries that cannot be
    // examined are skipped as well.
    if (lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    times[it->path().lexically_relative(root).generic_string()] = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  }
  return times;
}

// getline drops each newline and yields no empty line after a final one, so "a\nb\n" gives two
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A tree with every kind of record, empty files, nested folders and links
// to files and to folders.
void make_mixed_tree(const fs::path& app) {
  // The main program needs owner execute, which owner_all grants, and a shebang so it can run.
  vt::write_file(app / "bin/start", "#!/bin/sh\necho started\n", fs::perms::owner_all);
  vt::write_file(app / "empty", "");
  vt::write_file(app / "a/b/c/deep.txt", "deep");
  vt::write_file(app / "a/b/also-empty", "");
  // 70000 random bytes give one file large enough that compression cannot shrink it much.
  vt::write_file(app / "a/blob", random_bytes(70000, 3));
  // All links are relative, so they keep pointing inside the tree wherever it is extracted.
  fs::create_symlink("a/b/c/deep.txt", app / "to-file");
  fs::create_symlink("a/b", app / "to-folder");
  // Seen from a/b, "../../empty" climbs back to the top-level empty file.
  fs::create_symlink("../../empty", app / "a/b/up");
  // A dangling link must be packed and recreated as it is, with nothing at its target.
  fs::create_symlink("nowhere", app / "dangling");
}

// One way to build a launcher for the round-trip tests: the tree, its main program, and whether to
// strip the result.
struct Sample {
  const char* what;
  // Takes the test's temporary directory; the mixed tree is built inside it, while the example
  // tree is only named and ignores it.
  std::function<fs::path(const fs::path& temp)> app;  // makes or names the tree
  std::string main;
  bool strip;
};

// Each tree is packed both as built and after /usr/bin/strip has rewritten the file, so every
// reader is checked on both.
std::vector<Sample> samples() {
  // The hello example comes from the source tree and is never changed, so it needs no temporary
  // copy.
  auto hello = [](const fs::path&) { return fs::path(VORLAN_SOURCE_DIR) / "examples/hello"; };
  auto mixed = [](const fs::path& temp) {
    make_mixed_tree(temp / "app");
    return temp / "app";
  };
  return {{"hello", hello, "hello", false},
          {"hello, stripped", hello, "hello", true},
          {"mixed tree", mixed, "bin/start", false},
          {"mixed tree, stripped", mixed, "bin/start", true}};
}

// Packs the sample into temp/launcher with a target spec and a version, which the listing shows in
// its settings and expands to /opt/7.1/x. Also returns, through app_out, the tree that was packed.
fs::path packed(const Sample& sample, const vt::TempDir& temp, fs::path* app_out) {
  fs::path app = sample.app(temp.path());
  fs::path exe = temp.path() / "launcher";
  vt::pack_launcher(app, sample.main, exe, {"--target-spec", "/opt/{VERSION}/x", "--app-version", "7.1"});
  if (sample.strip) {
    // strip rewrites the file in place; a failure is recorded without stopping, and the later
    // checks then report on whatever file is left.
    vt::RunResult stripped = vt::run("/usr/bin/strip", {exe.string()});
    EXPECT_EQ(stripped.exit_code(), 0) << stripped.err;
  }
  *app_out = app;
  return exe;
}

TEST(RoundTrip, ListShowsEveryEntryInStreamOrderWithTotals) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.what);
    vt::TempDir temp;
    fs::path app;
    fs::path exe = packed(sample, temp, &app);
    vt::RunResult result = vt::run(vt::pack_exe(), {"list", exe.string()});
    ASSERT_EQ(result.exit_code(), 0) << result.err;

    // Lines are compared one by one below, so a setting added or moved fails here with the whole
    // output shown.
    std::vector<std::string> lines = lines_of(result.out);
    std::map<std::string, Item> items = tree_items(app);
    // Eleven lines of settings, the entries, the totals, and where the
    // launcher would unpack for this user.
    ASSERT_EQ(lines.size(), items.size() + 14) << result.out;
    EXPECT_EQ(lines[0], "name:        launcher") << "the output names the application";
    EXPECT_EQ(lines[1], "target spec: /opt/{VERSION}/x");
    EXPECT_EQ(lines[2], "keep builds: all");
    EXPECT_EQ(lines[3], "version:     7.1");
    EXPECT_EQ(lines[4], "reuse:       checksum");
    EXPECT_EQ(lines[5], "stop signal: interrupt");
    EXPECT_EQ(lines[6], "stop grace:  5 s");
    EXPECT_EQ(lines[7], "forward:     none");
    EXPECT_EQ(lines[8], "progress:    terminal");
    EXPECT_EQ(lines[9], "arch:        x86-64");
    EXPECT_EQ(lines[10], "argv0:       launcher");
    // The path on the last line is the target spec with {VERSION} replaced by 7.1, the version
    // given to the packer.
    EXPECT_EQ(lines[lines.size() - 2], "for this user (uid " + std::to_string(getuid()) + "):");
    EXPECT_EQ(lines.back(), "  /opt/7.1/x: not unpacked here");
    // With the two user lines dropped, the last remaining line is the totals line.
    lines.resize(lines.size() - 2);
    std::vector<std::string> names;
    uint64_t content_bytes = 0;
    // Starting past the 11 settings lines and stopping before the totals line leaves only entry
    // lines.
    for (size_t i = 11; i + 1 < lines.size(); ++i) {
      std::istringstream fields(lines[i]);
      std::string kind, size, crc, name, arrow, target;
      // Every entry line is read with the same four leading fields; for a link only kind and name
      // are compared, then the target after the arrow.
      fields >> kind >> size >> crc >> name;
      ASSERT_TRUE(items.count(name)) << lines[i];
      const Item& item = items[name];
      EXPECT_EQ(kind, item.kind) << lines[i];
      if (kind == "link") {
        fields >> arrow >> target;
        EXPECT_EQ(target, item.data) << lines[i];
      } else {
        // For files, the size and checksum fields must match the tree's content, with the checksum
        // computed as crc_hex does.
        EXPECT_EQ(size, std::to_string(item.data.size())) << lines[i];
        EXPECT_EQ(crc, crc_hex(item.data)) << lines[i];
        // Only file content counts toward the total; link targets do not.
        content_bytes += item.data.size();
      }
      names.push_back(name);
    }
    // The main program first, then byte order.
    EXPECT_EQ(names.front(), sample.main);
    // std::string compares characters as unsigned char, so being sorted here means being in byte
    // order.
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
    // rfind with position 0 succeeds only at the start, so this checks that the totals line begins
    // with the entry count.
    EXPECT_EQ(lines.back().rfind(std::to_string(items.size()) + " entries", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(", " + std::to_string(content_bytes) + " bytes of content"), std::string::npos)
        << lines.back();
  }
}

TEST(RoundTrip, VerifyAndExtractGiveBackTheTreeWithItsTimes) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.what);
    vt::TempDir temp;
    fs::path app;
    fs::path exe = packed(sample, temp, &app);

    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", exe.string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.err;
    // verify reports success on stdout with a line starting "OK: ".
    EXPECT_EQ(verified.out.rfind("OK: ", 0), 0u) << verified.out;

    // Neither out nor out/nested exists beforehand, so extract has to create both levels.
    fs::path out = temp.path() / "out/nested";
    vt::RunResult extracted = vt::run(vt::pack_exe(), {"extract", exe.string(), out.string()});
    ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
    // The comparison covers every file and link with its kind, content or target, and owner
    // execute bit.
    EXPECT_TRUE(tree_items(app) == tree_items(out));
    // Files get back the times they were packed with, as a start gives them.
    EXPECT_TRUE(file_times(app) == file_times(out));
    EXPECT_TRUE(vt::temporary_files(out).empty());
    // Only the top level of the output is checked for names containing ".vorlan"; deeper levels
    // are not walked.
    for (const auto& entry : fs::directory_iterator(out)) {
      std::string name = entry.path().filename();
      EXPECT_EQ(name.find(".vorlan"), std::string::npos) << name;
    }
  }
}

TEST(List, JsonEscapesNamesThatAreNoPlainText) {
  vt::TempDir temp;
  // The names cover a quote and a backslash, a newline, valid UTF-8, a byte that is not UTF-8, and
  // a link target holding a control byte.
  EntryStreamWriter writer;
  writer.add_file("run", ENTRY_EXECUTABLE, "x");
  writer.add_file("quote\"back\\slash", 0, "");
  writer.add_file("line\nbreak", 0, "");
  writer.add_file("caf\xc3\xa9", 0, "");
  writer.add_link("raw\xff", "t\x01");
  writer.finish();
  fs::path exe = temp.path() / "exe";
  // Two target specs, the first with quotes in it, and keep-builds 3, so the JSON must escape a
  // spec and list both specs.
  vt::link_launcher_bytes(attached_data_from_stream(writer.bytes(), {}), exe,
                          {"--target-spec", "/t/\"{VERSION}\"", "--target-spec", "/u", "--app-version", "1",
                           "--keep-builds", "3"});

  vt::RunResult result = vt::run(vt::pack_exe(), {"list", "--json", exe.string()});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  // The same call on the same stream gives the attached data whose size the listing reports as
  // compressed_bytes.
  const std::string attached = attached_data_from_stream(writer.bytes(), {});
  const std::string expected_start =
            "{\n"
            "  \"name\": \"exe\",\n"
            "  \"target_spec\": \"/t/\\\"{VERSION}\\\"\",\n"
            "  \"target_specs\": [\"/t/\\\"{VERSION}\\\"\", \"/u\"],\n"
            "  \"keep_builds\": 3,\n"
            "  \"version\": \"1\",\n"
            "  \"reuse\": \"checksum\",\n"
            "  \"stop_signal\": \"interrupt\",\n"
            "  \"stop_grace_seconds\": 5,\n"
            "  \"forward_signals\": [],\n"
            "  \"progress\": \"terminal\",\n"
            "  \"architecture\": \"x86-64\",\n"
            "  \"argv0\": \"launcher\",\n"
            "  \"arguments\": [],\n"
            "  \"environment\": [],\n"
            "  \"entries\": [\n"
            "    {\"kind\": \"executable\", \"size\": 1, \"crc32\": \"" + crc_hex("x") + "\", \"name\": \"run\"},\n"
            "    {\"kind\": \"file\", \"size\": 0, \"crc32\": \"00000001\", \"name\": \"quote\\\"back\\\\slash\"},\n"
            "    {\"kind\": \"file\", \"size\": 0, \"crc32\": \"00000001\", \"name\": \"line\\u000abreak\"},\n"
            "    {\"kind\": \"file\", \"size\": 0, \"crc32\": \"00000001\", \"name\": \"caf\xc3\xa9\"},\n"
            "    {\"kind\": \"link\", \"name\": \"raw\\udcff\", \"target\": \"t\\u0001\"}\n"
            "  ],\n"
            "  \"totals\": {\"entries\": 5, \"files\": 4, \"links\": 1, \"content_bytes\": 1, \"stream_bytes\": " +
                std::to_string(writer.bytes().size()) + ", \"compressed_bytes\": " +
                std::to_string(attached.size()) + ", \"ratio\": ";
  // Only the prefix is compared; the ratio and the list of installed paths after it are checked
  // separately.
  EXPECT_EQ(result.out.substr(0, expected_start.size()), expected_start);
  // Where it would unpack, for the user listing it: nothing there.
  EXPECT_TRUE(result.out.ends_with(
      "},\n  \"installed\": [\n"
      "    {\"spec\": \"/t/\\\"{VERSION}\\\"\", \"path\": \"/t/\\\"1\\\"\", \"unexpanded\": null, "
      "\"this_build\": null, \"other_builds\": []},\n"
      "    {\"spec\": \"/u\", \"path\": \"/u\", \"unexpanded\": null, \"this_build\": null, \"other_builds\": []}\n"
      "  ]\n}\n"))
      << result.out;
  // The text listing shows control bytes escaped, never raw.
  vt::RunResult text = vt::run(vt::pack_exe(), {"list", exe.string()});
  // In the text listing, control bytes appear as \x escapes, while the byte 0xff is printed raw.
  EXPECT_NE(text.out.find("line\\x0abreak"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("raw\xff -> t\\x01"), std::string::npos) << text.out;
}

// Attached data around a stream, with the frame reached for damage.
struct Damage {
  // Names the damage for SCOPED_TRACE, so a failure says which case it was.
  const char* what;
  // Builds the complete attached data on each call, so cases share no state.
  std::function<std::string()> attached;
  // A part of the error text that verify must print, not the whole line.
  std::string message;
  bool list_passes = false;  // list does not check checksums
};

// The payload magic is copied with its explicit size, so it does not depend on a terminating zero.
std::string magic() { return std::string(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE); }

// The trailer stores, little endian, the length of the magic plus the frame. A damage case can
// pass a size that is not the real one to make the trailer lie.
std::string trailer_for(uint64_t frame_size) {
  std::string out;
  for (size_t i = 0; i < PAYLOAD_TRAILER_SIZE; ++i)
    out.push_back(static_cast<char>((PAYLOAD_MAGIC_SIZE + frame_size) >> (8 * i)));
  return out;
}

// Removes the magic in front and the trailer at the end, leaving the bytes between them for a case
// to cut or extend.
std::string frame_of(const std::string& attached) {
  return attached.substr(PAYLOAD_MAGIC_SIZE, attached.size() - PAYLOAD_MAGIC_SIZE - PAYLOAD_TRAILER_SIZE);
}

// Three records, run, blob and link. The 300000 random bytes of blob are where most of the frame
// goes, so cuts near the end of the frame, or 1000 bytes into the stream, fall inside record 2.
std::string good_stream() {
  EntryStreamWriter writer;
  writer.add_file("run", ENTRY_EXECUTABLE, "#!/bin/sh\n");
  writer.add_file("blob", 0, random_bytes(300000, 11));
  writer.add_link("link", "run");
  writer.finish();
  return writer.bytes();
}

// Attached data built the normal way from a stream, with default options.
std::string compressed(const std::string& stream) { return attached_data_from_stream(stream, {}); }

std::vector<Damage> damages() {
  return {
      {"magic", [] { return "XYZ" + compressed(good_stream()).substr(3); }, "do not start with the magic 'QVZ'"},
      {"frame cut short",
       [] {
         // The trailer is rewritten to match the shortened frame, so the only fault left is a
         // frame that ends too soon.
         std::string frame = frame_of(compressed(good_stream()));
         frame.resize(frame.size() - 100);
         return magic() + frame + trailer_for(frame.size());
       },
       "truncated: the attached data end inside the compressed frame, inside record 2 'blob'"},
      {"no end record",
       [] {
         // Dropping the last byte that finish wrote leaves a frame that decodes cleanly yet ends
         // after record 3, as the expected message says.
         std::string stream = good_stream();
         stream.pop_back();
         return compressed(stream);
       },
       "truncated: the frame ends after record 3 'link', before the end record"},
      {"record cut short",
       [] { return compressed(good_stream().substr(0, 1000)); },
       "truncated: the frame ends inside record 2 'blob'"},
      {"bytes after the frame",
       [] {
         // The trailer still counts only the magic and the frame, so the junk and the trailer
         // after it are both counted as bytes that follow the frame.
         std::string frame = frame_of(compressed(good_stream()));
         return magic() + frame + "junk" + trailer_for(frame.size());
       },
       "bytes after the frame: 12 bytes follow it"},
      {"trailer missing",
       [] { return magic() + frame_of(compressed(good_stream())); }, "the trailer is cut short: 0 bytes"},
      {"trailer wrong",
       [] {
         // A trailer off by one byte, with everything else intact.
         std::string frame = frame_of(compressed(good_stream()));
         return magic() + frame + trailer_for(frame.size() + 1);
       },
       "the trailer says"},
      {"decoder error",
       [] {
         // The damage is put into the compressed bytes themselves, so decoding fails before the
         // first record is complete.
         std::string attached = compressed(good_stream());
         vt::break_block(attached, 0);
         return attached;
       },
       "the Zstandard decoder fails before the first record"},
      {"stream after the end record",
       [] { return compressed(good_stream() + "more"); }, "4 bytes of entry stream follow the end record"},
      {"checksum 0",
       [] {
         EntryStreamWriter writer;
         // A hand-written file record named run: a zero flag byte, an all-zero size field and an
         // all-zero checksum field. A zero checksum is never stored, as crc_hex shows, so the
         // record is refused.
         writer.add_raw(std::string("run\0\0", 5) + std::string(8, '\0') + std::string(4, '\0'));
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 1 'run' stores checksum 0"},
      {"unknown flags",
       [] {
         EntryStreamWriter writer;
         // Flag bit 0x40 belongs to no kind the reader knows.
         writer.add_file("run", 0x40, "x");
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 1 'run' has unknown flag bits: 0x40"},
      {"two kinds at once",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", ENTRY_EXECUTABLE, "x");
         // The directory and executable flags together name no single kind; the message shows the
         // combined byte.
         writer.add_raw(std::string("dir\0", 4) + static_cast<char>(ENTRY_DIRECTORY | ENTRY_EXECUTABLE));
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 2 'dir' has flags of no one kind: 0x05"},
      {"hard link to a later file",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", ENTRY_EXECUTABLE, "x");
         // Record a names b as its source before b appears, and a source must come earlier in the
         // stream.
         writer.add_reference("a", ENTRY_HARDLINK, "b", "y");
         writer.add_file("b", 0, "y");
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 2 'a': its source 'b' is no earlier file"},
      {"copy of a file of other content",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", ENTRY_EXECUTABLE, "x");
         writer.add_file("b", 0, "y");
         // The copy claims content "z", but its source b holds "y", so size or checksum cannot
         // match; the reader reports the source's values.
         writer.add_reference("c", ENTRY_COPY, "b", "z");
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 3 'c': its source 'b' has size 1 and checksum"},
      {"hard link to a hard link",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", ENTRY_EXECUTABLE, "x");
         writer.add_reference("a", ENTRY_HARDLINK, "run", "x");
         // Record a is already wrong, since it drops the execute bit of run; the message names
         // record 2, so the first faulty record is what gets reported.
         writer.add_reference("b", ENTRY_HARDLINK | ENTRY_EXECUTABLE, "a", "x");
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 2 'a': its source 'run' differs in its execute bit"},
      {"hard link to a link",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", ENTRY_EXECUTABLE, "x");
         writer.add_link("l", "run");
         // A hard link may only refer to an earlier file, not to a symbolic link.
         writer.add_reference("a", ENTRY_HARDLINK | ENTRY_EXECUTABLE, "l", "x");
         writer.finish();
         return compressed(writer.bytes());
       },
       "record 3 'a': its source 'l' is no earlier file"},
      {"name without end",
       [] {
         EntryStreamWriter writer;
         // A name that fills the whole name capacity with no terminating zero.
         writer.add_raw(std::string(ENTRY_NAME_CAPACITY, 'n'));
         writer.finish();
         return compressed(writer.bytes());
       },
       "the name of record 1 does not end within 1023 bytes"},
      {"content differs from its checksum",
       [] {
         EntryStreamWriter writer;
         writer.add_file("run", 0, "x");
         std::string stream = writer.bytes();
         // Before finish, the last byte of the stream is the content "x"; changing it to "y"
         // leaves the stored checksum describing "x". The appended zero byte takes the place of
         // finish's end record.
         stream.back() = 'y';
         return compressed(stream + std::string(1, '\0'));
       },
       "record 1 'run': its content has checksum " + crc_hex("y") + ", the record says " + crc_hex("x"), true},
  };
}

// Every damaged launcher fails verify with status 1, nothing on stdout, and the named fault on
// stderr. list also fails unless the damage is only in a checksum, which list does not check.
TEST(Verify, NamesExactlyWhatIsWrong) {
  vt::TempDir temp;
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.what);
    fs::path exe = temp.path() / "exe";
    vt::link_launcher_bytes(damage.attached(), exe);
    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", exe.string()});
    EXPECT_EQ(verified.exit_code(), 1) << verified.err;
    EXPECT_EQ(verified.out, "");
    EXPECT_NE(verified.err.find(damage.message), std::string::npos) << verified.err;
    vt::RunResult listed = vt::run(vt::pack_exe(), {"list", exe.string()});
    EXPECT_EQ(listed.exit_code(), damage.list_passes ? 0 : 1) << listed.err;
  }
}

// Raw blocks carry no checksum of their own: a byte flipped in the middle of
// incompressible content decodes without complaint, and only the record's
// checksum shows the damage.
TEST(Verify, CatchesAFlippedByteInACopyOfALauncher) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "run", "#!/bin/sh\n", fs::perms::owner_all);
  vt::write_file(app / "noise", random_bytes(200000, 5));
  fs::path exe = temp.path() / "exe";
  vt::pack_launcher(app, "run", exe);

  // Reading the image gives the offset and size of the attached data inside the launcher file.
  LauncherImage image;
  {
    int fd = open(exe.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    image = read_launcher_image(fd, exe);
    close(fd);
  }
  std::string bytes = vt::read_file(exe);
  // Checking that the magic sits at the reported offset makes sure the flipped byte lands inside
  // the attached data.
  ASSERT_EQ(bytes.compare(image.attached_offset, PAYLOAD_MAGIC_SIZE, PAYLOAD_MAGIC), 0);
  // The middle byte of the attached data is inside the 200000 random bytes of noise, so the damage
  // hits that record's content.
  bytes[image.attached_offset + image.attached_size / 2] ^= 0x20;
  fs::path copy = temp.path() / "copy";
  vt::write_file(copy, bytes, fs::perms::owner_all);

  // The untouched original still verifies, so the failure below comes from the flip alone.
  EXPECT_EQ(vt::run(vt::pack_exe(), {"verify", exe.string()}).exit_code(), 0);
  vt::RunResult result = vt::run(vt::pack_exe(), {"verify", copy.string()});
  EXPECT_EQ(result.exit_code(), 1) << result.err;
  // noise is record 2 because the main program run is always placed first.
  EXPECT_NE(result.err.find("record 2 'noise': its content has checksum"), std::string::npos) << result.err;
}

// A file cut short while it is read, wherever the cut falls, is reported
// as damage: every byte is read, none mapped, so no cut can end verify
// with a signal.
TEST(Verify, AFileCutShortWhileReadIsReported) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "run", "#!/bin/sh\n", fs::perms::owner_all);
  // Content longer than one frame, so the attached data span more than one frame and a cut can
  // fall between frames.
  vt::write_file(app / "noise", vt::noise(PAYLOAD_FRAME_SIZE + 300000, 4));
  fs::path exe = temp.path() / "exe";
  vt::pack_launcher(app, "run", exe);
  // All copies have the same layout, so offsets taken once from the original hold for each copy.
  const LauncherImage image = LauncherFile(exe).image();
  const uint64_t start = image.attached_offset;
  const uint64_t end = image.attached_offset + image.attached_size;
  // The cuts fall inside the magic, just inside the first frame, in the middle, just before the
  // trailer, and inside the trailer.
  for (uint64_t cut : {start + 3, start + PAYLOAD_MAGIC_SIZE + 10, start + image.attached_size / 2,
                       end - PAYLOAD_TRAILER_SIZE - 1, end - 3}) {
    SCOPED_TRACE(cut - start);
    fs::path copy = temp.path() / "copy";
    fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
    // The launcher is opened before the file is cut, so verify meets a file that got shorter after
    // opening rather than one that was short from the start.
    LauncherFile launcher(copy);
    ASSERT_EQ(truncate(copy.c_str(), static_cast<off_t>(cut)), 0);
    try {
      verify_launcher(launcher);
      ADD_FAILURE() << "verified";
    } catch (const DamagedLauncher& damage) {
      EXPECT_NE(std::string(damage.what()).find("': the file shrank while being read"), std::string::npos)
          << damage.what();
    }
  }
}

TEST(Inspect, FilesThatAreNoLaunchersExitTwo) {
  vt::TempDir temp;
  vt::write_file(temp.path() / "text", std::string(200, 't'));
  // The literal is split in two so that \x7f does not swallow the hex digits E and F that follow
  // it.
  vt::write_file(temp.path() / "short", "\x7f" "ELF");
  struct Case {
    fs::path file;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {temp.path() / "text", "is not a vorlan launcher: not an ELF file"},
           {temp.path() / "short", "is not a vorlan launcher: too short"},
           {vt::probe_app_exe(), "is not a vorlan launcher: it has no .vorlan.attached section"},
           {temp.path(), "is not a regular file"},
           {temp.path() / "missing", "cannot open"}}) {
    for (const char* command : {"list", "verify", "extract"}) {
      SCOPED_TRACE(c.file.string() + " " + command);
      std::vector<std::string> args = {command, c.file.string()};
      // extract needs an output directory; it must never be created, for any of these inputs.
      if (std::string(command) == "extract") args.push_back((temp.path() / "out").string());
      vt::RunResult result = vt::run(vt::pack_exe(), args);
      EXPECT_EQ(result.exit_code(), 2) << result.err;
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(temp.path() / "out"));
    }
  }
}

// A launcher whose ELF headers were damaged: every reader stops with status
// 1 and one line naming the problem, reads nothing it was not given and
// writes nothing.
struct HeaderDamage {
  // Describes the damage for SCOPED_TRACE.
  const char* what;
  // Changes a copy of a good launcher in place.
  std::function<void(std::string& bytes)> damage;
  // The part of the single error line the readers must print.
  std::string message;
};

template <typename T>
T load_at(const std::string& bytes, size_t at) {
  // memcpy reads from any offset without the alignment and aliasing problems of casting a pointer
  // into the string.
  T value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
void store_at(std::string& bytes, size_t at, T value) {
  // The caller must make sure at + sizeof value lies within bytes; memcpy checks nothing.
  memcpy(bytes.data() + at, &value, sizeof value);
}

Elf64_Ehdr elf_header(const std::string& bytes) { return load_at<Elf64_Ehdr>(bytes, 0); }

// Where section index's header lies, and where the section named name does.
size_t section_header_at(const std::string& bytes, size_t index) {
  // A header's place is the table offset plus index times the entry size given in the ELF header.
  Elf64_Ehdr header = elf_header(bytes);
  return header.e_shoff + index * header.e_shentsize;
}

size_t section_named(const std::string& bytes, const std::string& name) {
  Elf64_Ehdr header = elf_header(bytes);
  // e_shstrndx selects the header of the section holding all section names; each sh_name is an
  // offset into that section.
  auto names = load_at<Elf64_Shdr>(bytes, section_header_at(bytes, header.e_shstrndx));
  for (size_t i = 0; i < header.e_shnum; ++i) {
    auto section = load_at<Elf64_Shdr>(bytes, section_header_at(bytes, i));
    // The terminating zero is compared too, so a section whose name only starts with name does not
    // match.
    if (bytes.compare(names.sh_offset + section.sh_name, name.size() + 1, name.c_str(), name.size() + 1) == 0)
      return section_header_at(bytes, i);
  }
  // Records a non-fatal failure and returns 0, so a case that uses the result writes into the ELF
  // header and the test reports the missing section.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

std::vector<HeaderDamage> header_damages() {
  // Field offsets from the standard ELF structures, so each case can overwrite exactly one field.
  const size_t shnum = offsetof(Elf64_Ehdr, e_shnum);
  const size_t shoff = offsetof(Elf64_Ehdr, e_shoff);
  const size_t shentsize = offsetof(Elf64_Ehdr, e_shentsize);
  const size_t shstrndx = offsetof(Elf64_Ehdr, e_shstrndx);
  const size_t size = offsetof(Elf64_Shdr, sh_size);
  const size_t offset = offsetof(Elf64_Shdr, sh_offset);
  const size_t link = offsetof(Elf64_Shdr, sh_link);
  return {
      {"count from the first section header, so large that its table size wraps",
       [=](std::string& b) {
         // An e_shnum of 0 means the real count is in the sh_size field of section header 0. With
         // 64-byte entries, (2^58 + 23) * 64 wraps to 23 * 64 = 1472 bytes, a table size that
         // would fit if the product were not checked.
         store_at<uint16_t>(b, shnum, 0);
         store_at<uint64_t>(b, section_header_at(b, 0) + size, (uint64_t{1} << 58) + 23);
       },
       "section headers, more than the file holds"},
      {"count from the first section header, just too large",
       [=](std::string& b) {
         // Computed before any change: the number of whole entries between the table offset and
         // the end of the file. One more than that must already be refused.
         uint64_t fits = (b.size() - elf_header(b).e_shoff) / elf_header(b).e_shentsize;
         store_at<uint16_t>(b, shnum, 0);
         store_at<uint64_t>(b, section_header_at(b, 0) + size, fits + 1);
       },
       "section headers, more than the file holds"},
      {"largest entry size", [=](std::string& b) { store_at<uint16_t>(b, shentsize, 0xffff); },
       "section headers, more than the file holds"},
      {"entry size too small", [=](std::string& b) { store_at<uint16_t>(b, shentsize, 8); },
       "ELF section headers are too small"},
      {"table beyond the end", [=](std::string& b) { store_at<uint64_t>(b, shoff, b.size() + 64); },
       "the section header table lies beyond the end of the file"},
      {"table at the largest offset", [=](std::string& b) { store_at<uint64_t>(b, shoff, ~uint64_t{0}); },
       "the section header table lies beyond the end of the file"},
      {"names index out of range", [=](std::string& b) { store_at<uint16_t>(b, shstrndx, 0xfffe); },
       "ELF section names are missing"},
      {"names index from the first section header, out of range",
       [=](std::string& b) {
         // SHN_XINDEX means the real names index is in the sh_link field of section header 0,
         // which is set out of range here.
         store_at<uint16_t>(b, shstrndx, SHN_XINDEX);
         store_at<uint32_t>(b, section_header_at(b, 0) + link, 0xffffffffu);
       },
       "ELF section names are missing"},
      {"names beyond the end",
       [=](std::string& b) {
         // An offset just below the largest value, so adding the section size wraps.
         store_at<uint64_t>(b, section_header_at(b, elf_header(b).e_shstrndx) + offset, ~uint64_t{0} - 8);
       },
       "the section name table lies beyond the end of the file"},
      {"info section of the largest size",
       [=](std::string& b) { store_at<uint64_t>(b, section_named(b, INFO_SECTION_NAME) + size, ~uint64_t{0}); },
       "section is implausibly large"},
      {"attached data beyond the end",
       [=](std::string& b) {
         // An offset near the largest value, so offset plus size wraps past the end of the file.
         store_at<uint64_t>(b, section_named(b, ATTACHED_SECTION_NAME) + offset, ~uint64_t{0} - 100);
       },
       "the attached data run past the end of the file"},
      {"targets section beyond the end",
       [=](std::string& b) {
         // Two bytes before the end, so the section's content cannot fit in the file.
         store_at<uint64_t>(b, section_named(b, TARGETS_SECTION_NAME) + offset, b.size() - 2);
       },
       "the targets section lies beyond the end of the file"},
  };
}

// For each header damage and each reader: status 1, nothing on stdout, exactly one line on stderr
// naming the problem, and no output directory.
TEST(Inspect, DamagedElfHeadersAreReportedInOneLine) {
  vt::TempDir temp;
  fs::path good = temp.path() / "good";
  vt::pack_launcher(fs::path(VORLAN_SOURCE_DIR) / "examples/hello", "hello", good);
  const std::string bytes = vt::read_file(good);
  for (const HeaderDamage& damage : header_damages()) {
    std::string copy = bytes;
    damage.damage(copy);
    fs::path exe = temp.path() / "damaged";
    vt::write_file(exe, copy);
    for (const char* command : {"list", "verify", "extract"}) {
      SCOPED_TRACE(std::string(damage.what) + ", " + command);
      std::vector<std::string> args = {command, exe.string()};
      if (std::string(command) == "extract") args.push_back((temp.path() / "out").string());
      vt::RunResult result = vt::run(vt::pack_exe(), args);
      EXPECT_EQ(result.exit_code(), 1) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(damage.message), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(temp.path() / "out"));
    }
  }
}

LauncherImage image_of(const fs::path& exe) {
  LauncherImage image;
  int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because this helper returns a value; on failure it returns a
  // default image, which the callers' size checks then reject.
  EXPECT_GE(fd, 0) << exe;
  if (fd < 0) return image;
  image = read_launcher_image(fd, exe);
  close(fd);
  return image;
}

// Puts index in place of the one in bytes, a launcher whose image is
// image; index must not outgrow it, as the section keeps its size.
void replace_index(std::string* bytes, const LauncherImage& image, const std::string& index) {
  // The section keeps its size, so a longer index would spill into whatever follows it.
  ASSERT_LE(index.size(), image.index_size) << "the changed index must fit where the old one was";
  // Only the start of the old index is overwritten; any bytes after the new index stay, and the
  // length field written next excludes them.
  bytes->replace(image.index_offset, index.size(), index);
  unsigned char length[INDEX_SIZE_BYTES];
  // The length field sits immediately before the index and is stored little endian in
  // INDEX_SIZE_BYTES bytes.
  store_little_endian(length, index.size(), INDEX_SIZE_BYTES);
  bytes->replace(image.index_offset - INDEX_SIZE_BYTES, INDEX_SIZE_BYTES, reinterpret_cast<char*>(length),
                 INDEX_SIZE_BYTES);
}

// verify holds the index of entry records against the records it decoded;
// list and the launcher's own fallback do not need it, so only verify fails.
TEST(Verify, ComparesTheIndexWithTheDecodedRecords) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "run", "#!/bin/sh\necho run\n", fs::perms::owner_all);
  vt::write_file(app / "data.txt", "data\n");
  // Nothing repeats in these few records, so the index stores them raw and
  // a record changed in place gives an index no larger.
  fs::create_symlink("elsewhere", app / "link");
  fs::path good = temp.path() / "good";
  vt::pack_launcher(app, "run", good);
  const std::string bytes = vt::read_file(good);
  const LauncherImage image = image_of(good);
  ASSERT_GT(image.index_size, 0u);
  // The byte after the magic and the identity says how the records are stored; the cases below can
  // edit them in place only when that byte is INDEX_RAW.
  ASSERT_EQ(bytes[image.index_offset + INDEX_MAGIC_SIZE + ATTACHED_DATA_IDENTITY_SIZE], char(INDEX_RAW));
  AttachedIdentity identity;
  // The identity of the attached data is taken from the launcher, so rebuilt indexes describe the
  // same data.
  memcpy(identity.data(), image.identity.data(), identity.size());
  std::string why;
  const std::optional<std::string> records =
      records_of_index(std::string_view(bytes).substr(image.index_offset, image.index_size), identity, &why);
  ASSERT_TRUE(records) << why;
  // A record starts with its name, a zero byte and a flag byte; run is the main program, so it
  // comes first.
  const std::string run_record = std::string("run\0", 4) + char(ENTRY_EXECUTABLE);
  ASSERT_EQ(records->find(run_record), 0u);

  struct Case {
    const char* what;
    // Changes the records (or, with whole, the index) a copy carries.
    std::function<void(std::string& records)> records;
    std::function<void(std::string& index)> whole;
    std::string message;
  };
  // The ASSERT inside this lambda ends only the lambda, which is why the loop checks
  // HasFatalFailure after using it.
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // In the record, the size field starts right after the flag byte and the checksum after
  // ENTRY_SIZE_BYTES more; run's content is 19 bytes, and flipping bit 0 of the low size byte
  // gives the 18 the size case expects.
  const size_t run_size = run_record.size();
  const std::vector<Case> cases = {
      {"checksum", [&](std::string& r) { r[run_size + ENTRY_SIZE_BYTES] ^= 1; }, nullptr,
       "differs from the attached data at record 1 'run': its checksum is "},
      {"size", [&](std::string& r) { r[run_size] ^= 1; }, nullptr,
       "at record 1 'run': its size is 18 in the index, 19 in the attached data"},
      {"name", [&](std::string& r) { replace(r, std::string("data.txt\0", 9), std::string("data.txu\0", 9)); },
       nullptr, "at record 2 'data.txt': its name is 'data.txu' in the index, 'data.txt' in the attached data"},
      {"kind", [&](std::string& r) { r[run_size - 1] = 0; }, nullptr,
       "at record 1 'run': it is a file in the index, executable in the attached data"},
      {"link target",
       [&](std::string& r) {
         const std::string link = std::string("link\0", 5) + char(ENTRY_SYMLINK);
         replace(r, link + "elsewhere", link + "elsewhera");
       },
       nullptr, "at record 3 'link': its target is 'elsewhera' in the index, 'elsewhere' in the attached data"},
      {"a record fewer", [&](std::string& r) { r.resize(r.rfind(std::string("link\0", 5))); r += '\0'; }, nullptr,
       "the index lists 2 records, the attached data hold 3"},
      {"a flipped byte", nullptr, [](std::string& index) { index[INDEX_HEADER_SIZE] ^= 0x40; },
       "the index is damaged: its checksum does not match"},
      {"another build's", nullptr,
       [](std::string& index) {
         // Changes the identity, which comes right after the magic, then recomputes the CRC-32
         // over everything before the checksum and stores it little endian, so only the identity
         // is wrong.
         index[INDEX_MAGIC_SIZE] ^= 0x40;
         size_t end = index.size() - INDEX_CHECKSUM_BYTES;
         uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(index.data()), end));
         for (size_t i = 0; i < INDEX_CHECKSUM_BYTES; ++i) index[end + i] = static_cast<char>(crc >> (8 * i));
       },
       "the index is damaged: it describes other attached data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the good index.
    std::string index = std::string(bytes.substr(image.index_offset, image.index_size));
    if (c.records) {
      std::string changed = *records;
      c.records(changed);
      // Stops the test if the replace lambda's ASSERT failed, rather than packing records that
      // were not changed.
      if (HasFatalFailure()) return;
      // Rebuilt with the real identity, so the index itself is valid and only the records
      // disagree.
      index = build_index(changed, identity);
    } else {
      c.whole(index);
    }
    std::string copy = bytes;
    ASSERT_NO_FATAL_FAILURE(replace_index(&copy, image, index));
    fs::path exe = temp.path() / "copy";
    vt::write_file(exe, copy, fs::perms::owner_all);
    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", exe.string()});
    EXPECT_EQ(verified.exit_code(), 1) << verified.err;
    EXPECT_EQ(verified.out, "");
    EXPECT_NE(verified.err.find(c.message), std::string::npos) << verified.err;
    // list does not compare the index with the records, so it still succeeds on every copy.
    EXPECT_EQ(vt::run(vt::pack_exe(), {"list", exe.string()}).exit_code(), 0);
  }
  // The cases changed only copies; the original still verifies.
  EXPECT_EQ(vt::run(vt::pack_exe(), {"verify", good.string()}).exit_code(), 0);
}

// verify holds the index's list of frames against the frames it walks:
// a start that trusted a wrong list would decode from the middle of a frame
// or count its records from the wrong one.
TEST(Verify, ComparesTheIndexFrameListWithTheFrames) {
  vt::TempDir temp;
  fs::path app = temp.path() / "app";
  vt::write_file(app / "run", "#!/bin/sh\necho run\n", fs::perms::owner_all);
  // Several records to a frame, frames that begin at several records, and
  // a file longer than a frame, which a run of frames continues.
  const size_t part = size_t{3} << 19;
  for (int i = 0; i < 3; ++i) vt::write_file(app / ("part" + std::to_string(i)), vt::noise(part, 10 + 2 * i));
  // Two whole frames plus a part, so this file alone spans a run of frames, each continuing the
  // same record.
  vt::write_file(app / "whole", vt::noise(2 * PAYLOAD_FRAME_SIZE + part, 20));
  vt::write_file(app / "zz-after", "after\n");
  fs::path good = temp.path() / "good";
  vt::pack_launcher(app, "run", good, {"--window-log", "22"});
  ASSERT_EQ(vt::run(vt::pack_exe(), {"verify", good.string()}).exit_code(), 0);

  const std::string bytes = vt::read_file(good);
  const LauncherImage image = image_of(good);
  ASSERT_GT(image.index_size, 0u);
  AttachedIdentity identity;
  memcpy(identity.data(), image.identity.data(), identity.size());
  const std::string_view index = std::string_view(bytes).substr(image.index_offset, image.index_size);
  std::string why;
  const std::optional<std::string> records = records_of_index(index, identity, &why);
  ASSERT_TRUE(records) << why;
  const std::optional<std::vector<Record>> parsed = parse_index_records(*records, &why);
  ASSERT_TRUE(parsed) << why;
  const std::optional<std::string> list = frames_of_index(index, identity, &why);
  ASSERT_TRUE(list) << why;

  // offset is a byte offset within the attached data; record is the 0-based number of the first
  // record the frame holds.
  struct Frame {
    uint64_t offset;
    uint64_t record;
  };
  // Each entry is an offset followed by a record number, both little endian; an incomplete entry
  // at the end of the list is ignored.
  auto frames_in = [](std::string_view list) {
    std::vector<Frame> frames;
    for (size_t at = 0; at + INDEX_FRAME_BYTES <= list.size(); at += INDEX_FRAME_BYTES) {
      const auto* entry = reinterpret_cast<const unsigned char*>(list.data() + at);
      frames.push_back({load_little_endian(entry, INDEX_FRAME_OFFSET_BYTES),
                        load_little_endian(entry + INDEX_FRAME_OFFSET_BYTES, INDEX_FRAME_RECORD_BYTES)});
    }
    return frames;
  };
  // The inverse of frames_in, so an edited list can be written back in the same layout.
  auto list_of = [](const std::vector<Frame>& frames) {
    std::string list;
    for (const Frame& frame : frames) {
      unsigned char entry[INDEX_FRAME_BYTES];
      store_little_endian(entry, frame.offset, INDEX_FRAME_OFFSET_BYTES);
      store_little_endian(entry + INDEX_FRAME_OFFSET_BYTES, frame.record, INDEX_FRAME_RECORD_BYTES);
      list.append(reinterpret_cast<char*>(entry), sizeof entry);
    }
    return list;
  };
  const std::vector<Frame> frames = frames_in(*list);
  // The frames found from their headers in the launcher's bytes, which the
  // list must name one for one.
  const std::vector<AttachedFrame> found =
      attached_frames(std::string_view(bytes).substr(image.attached_offset, image.attached_size));
  ASSERT_EQ(frames.size(), found.size());
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(frames[i].offset, found[i].offset) << i;
  // The shape the cases below rely on: a frame after the first that begins
  // a record, and one that continues the record of the frame before.
  size_t begins = 0, continues = 0;
  // continues is the first frame whose first record is the same as the one before; begins is the
  // first later frame that starts a record other than record 0.
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].record == frames[i - 1].record) {
      if (continues == 0) continues = i;
    } else if (begins == 0 && frames[i].record > 0) {
      begins = i;
    }
  }
  ASSERT_GT(begins, 0u);
  ASSERT_GT(continues, 0u);
  ASSERT_GE(frames.size(), 5u);
  // There must be a record after the one that is continued, so the case that adds one to it can
  // still name a real record.
  ASSERT_LT(frames[continues].record + 1, parsed->size());
  // Turns a 0-based record number into the 1-based "record N 'name'" form used in messages.
  auto record = [&](uint64_t ordinal) {
    return "record " + std::to_string(ordinal + 1) + " '" + (*parsed)[ordinal].name + "'";
  };
  // Frames are numbered from 1 in messages, so index 1 is reported as frame 2.
  auto frame_at = [](size_t i) { return "at frame " + std::to_string(i + 1) + ": "; };

  struct Case {
    const char* what;
    std::function<void(std::vector<Frame>& frames)> change;
    bool keep_list;
    std::string message;  // empty: verify accepts it
  };
  // The second frame's original values, which stay fixed while each case edits its own copy.
  const Frame& second = frames[1];
  // Each case edits the list before it is put back; the expected messages are built from the
  // original frames. For a first record beyond the end, the 0-based number parsed->size() + 1 is
  // printed as record parsed->size() + 2.
  const std::vector<Case> cases = {
      {"the list as it was", [](std::vector<Frame>&) {}, true, ""},
      {"no list at all", [](std::vector<Frame>&) {}, false, ""},
      {"an offset shifted", [](std::vector<Frame>& f) { f[1].offset += 1; }, true,
       frame_at(1) + "it begins at byte " + std::to_string(second.offset + 1) + " (where no frame begins) in the index, " +
           std::to_string(second.offset) + " in the attached data"},
      {"a frame missing", [](std::vector<Frame>& f) { f.erase(f.begin() + 1); }, true,
       frame_at(1) + "it begins at byte " + std::to_string(frames[2].offset) + " (where frame 3 begins) in the index, " +
           std::to_string(second.offset) + " in the attached data"},
      {"the last frame missing", [](std::vector<Frame>& f) { f.pop_back(); }, true,
       "the index lists " + std::to_string(frames.size() - 1) + " frames, the attached data hold " +
           std::to_string(frames.size())},
      {"an extra frame at the trailer",
       [&](std::vector<Frame>& f) { f.push_back({image.attached_size - PAYLOAD_TRAILER_SIZE, parsed->size()}); },
       true,
       "the index lists " + std::to_string(frames.size() + 1) + " frames, the attached data hold " +
           std::to_string(frames.size())},
      {"an extra frame inside one",
       [&](std::vector<Frame>& f) { f.insert(f.begin() + 2, {frames[1].offset + 100, frames[1].record}); }, true,
       frame_at(2) + "it begins at byte " + std::to_string(second.offset + 100) +
           " (where no frame begins) in the index, " + std::to_string(frames[2].offset) + " in the attached data"},
      {"an empty list", [](std::vector<Frame>& f) { f.clear(); }, true,
       "the index lists 0 frames, the attached data hold " + std::to_string(frames.size())},
      {"a wrong first record", [&](std::vector<Frame>& f) { f[begins].record -= 1; }, true,
       frame_at(begins) + "its first record is " + record(frames[begins].record - 1) + " in the index, " +
           record(frames[begins].record) + " in the attached data"},
      {"a wrong first record of a continuing frame", [&](std::vector<Frame>& f) { f[continues].record += 1; },
       true,
       frame_at(continues) + "its first record is " + record(frames[continues].record + 1) + " in the index, " +
           record(frames[continues].record) + " (which it continues) in the attached data"},
      {"a first record past the end record",
       [&](std::vector<Frame>& f) { f.back().record = parsed->size() + 1; }, true,
       frame_at(frames.size() - 1) + "its first record is record " + std::to_string(parsed->size() + 2) +
           " (beyond the end record) in the index, " + record(frames.back().record) + " in the attached data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Frame> changed = frames;
    c.change(changed);
    // Without the times, which the frames do not concern, a longer list
    // still fits where the old index was.
    const std::string changed_list = list_of(changed);
    std::string copy = bytes;
    // With keep_list false, the index carries no frame list at all, and verify must accept it.
    ASSERT_NO_FATAL_FAILURE(
        replace_index(&copy, image, build_index(*records, identity, nullptr, c.keep_list ? &changed_list : nullptr)));
    fs::path exe = temp.path() / "copy";
    vt::write_file(exe, copy, fs::perms::owner_all);
    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", exe.string()});
    if (c.message.empty()) {
      EXPECT_EQ(verified.exit_code(), 0) << verified.err;
      continue;
    }
    EXPECT_EQ(verified.exit_code(), 1) << verified.err;
    EXPECT_EQ(verified.out, "");
    EXPECT_NE(verified.err.find(c.message), std::string::npos) << verified.err;
    // Each refusal is reported as exactly one line.
    EXPECT_EQ(std::count(verified.err.begin(), verified.err.end(), '\n'), 1) << verified.err;
  }
}

// A tampered launcher may name anything; extract writes only below DIR and
// never through a link, and refuses before writing anything at all.
TEST(Extract, RefusesNamesThatLeaveTheDirectory) {
  struct Case {
    const char* what;
    std::function<void(EntryStreamWriter&, const std::string& outside)> records;
    std::string message;
  };
  std::vector<Case> cases = {
      {"parent component", [](EntryStreamWriter& w, const std::string&) { w.add_file("../x", 0, "evil"); },
       "'../x': it has a '..' component"},
      {"parent inside", [](EntryStreamWriter& w, const std::string&) { w.add_file("a/../../x", 0, "evil"); },
       "it has a '..' component"},
      {"absolute", [](EntryStreamWriter& w, const std::string&) { w.add_file("/etc/x", 0, "evil"); },
       "'/etc/x': it is an absolute path"},
      {"empty component", [](EntryStreamWriter& w, const std::string&) { w.add_file("a//b", 0, "evil"); },
       "'a//b': it has an empty component"},
      {"trailing slash", [](EntryStreamWriter& w, const std::string&) { w.add_file("a/", 0, "evil"); },
       "'a/': it has an empty component"},
      {"through a link of the stream",
       [](EntryStreamWriter& w, const std::string& outside) {
         // A link in the stream pointing outside, then a file below the link: writing the file
         // would go through the link.
         w.add_link("d", outside);
         w.add_file("d/x", 0, "evil");
       },
       "'d/x': it lies below 'd', which an earlier record made a file or link"},
      {"through a link, deeper",
       [](EntryStreamWriter& w, const std::string& outside) {
         w.add_link("a/d", outside);
         w.add_file("a/d/e/x", 0, "evil");
       },
       "'a/d/e/x': it lies below 'a/d'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so outside and the work directory start empty every time.
    vt::TempDir temp;
    fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    EntryStreamWriter writer;
    // Every stream begins with an executable main program, so the only fault is the name that
    // follows.
    writer.add_file("run", ENTRY_EXECUTABLE, "#!/bin/sh\n");
    c.records(writer, outside.string());
    writer.finish();
    fs::path exe = temp.path() / "exe";
    vt::link_launcher_bytes(attached_data_from_stream(writer.bytes(), {}), exe);

    // work/dir does not exist, so if it never appears, extract refused before writing anything.
    fs::path dir = temp.path() / "work/dir";
    vt::RunResult result = vt::run(vt::pack_exe(), {"extract", exe.string(), dir.string()});
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(outside));
    // The absolute name case must not have written into /etc either.
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

// Attached data of one frame of one raw block: the names stand in the file
// as they are, so a test can rewrite them in place, as a file that changes
// under a reader would.
std::string uncompressed_attached(const std::string& stream) {
  // A hand-built Zstandard frame holding the whole stream in one raw block, so every name appears
  // in the file byte for byte.
  std::string frame;
  auto append = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) frame.push_back(static_cast<char>(value >> (8 * i)));
  };
  append(ZSTD_MAGICNUMBER, 4);
  append(0xa0, 1);  // one segment, the content size in 4 bytes
  // The content size field, 4 bytes as the frame header byte above says.
  append(stream.size(), 4);
  // A block header is 3 bytes: bit 0 marks the last block, the next two bits give the type (0
  // means raw), and the size starts at bit 3. A 100-byte stream gives 1 | 800 = 801. A raw block
  // may hold at most 128 KiB, far more than these few records.
  append(1 | stream.size() << 3, 3);  // the last block, raw
  // The trailer counts the frame header, the block header and the stream, since all of them lie
  // between the magic and the trailer.
  return magic() + frame + stream + trailer_for(frame.size() + stream.size());
}

// The names that were checked are no longer in the file when the records
// are written: the writing read checks every name again for itself and
// refuses, as the checking read would have. Nothing is written outside DIR,
// whatever the file says by then.
TEST(Extract, AFileChangedAfterTheCheckCannotWriteOutsideTheDirectory) {
  struct Case {
    const char* what;
    // Every replacement is exactly 7 bytes, the length of "zz/evil", so it fits in place and the
    // pwrite below must write all 7.
    std::string name;  // in place of 'zz/evil'
    std::string message;  // empty: extracted
  };
  const std::vector<Case> cases = {
      {"unchanged", "zz/evil", ""},
      {"parent component", "../evil", "unsafe name in record 3 '../evil': it has a '..' component"},
      {"absolute", "/z/evil", "'/z/evil': it is an absolute path"},
      {"empty component", "zz//vil", "'zz//vil': it has an empty component"},
      {"below a link of the stream", "ln/evil", "'ln/evil': it lies below 'ln', which an earlier record made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::TempDir temp;
    fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    EntryStreamWriter writer;
    writer.add_file("run", ENTRY_EXECUTABLE, "#!/bin/sh\n");
    // A link leading outside, so the changed name ln/evil would reach outside through it.
    writer.add_link("ln", outside.string());
    writer.add_file("zz/evil", 0, "evil");
    writer.finish();
    fs::path exe = temp.path() / "exe";
    vt::link_launcher_bytes(uncompressed_attached(writer.bytes()), exe);

    // The launcher is opened before the bytes change, so any checks made before the callback see
    // the original name.
    LauncherFile launcher(exe);
    const std::string bytes = vt::read_file(exe);
    // The search starts at the attached data, so the bytes rewritten are the record's name and not
    // some earlier copy of the text.
    const size_t at = bytes.find("zz/evil", launcher.image().attached_offset);
    ASSERT_LT(at, launcher.image().attached_offset + launcher.image().attached_size);
    bool changed = false;
    auto change = [&] {
      int fd = open(exe.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Rewrites the name in the file while extract is between its checking pass and its writing
      // pass.
      ASSERT_EQ(pwrite(fd, c.name.data(), c.name.size(), static_cast<off_t>(at)), 7);
      close(fd);
      changed = true;
    };
    fs::path dir = temp.path() / "work/dir";
    if (c.message.empty()) {
      // The callback is passed to extract_launcher, which runs it between the two passes; for the
      // unchanged name the file is extracted as usual.
      extract_launcher(launcher, dir, change);
      EXPECT_EQ(vt::read_file(dir / "zz/evil"), "evil");
    } else {
      try {
        extract_launcher(launcher, dir, change);
        ADD_FAILURE() << "extracted";
      } catch (const DamagedLauncher& damage) {
        EXPECT_NE(std::string(damage.what()).find(c.message), std::string::npos) << damage.what();
      }
    }
    // Confirms the callback really ran, so each refusal comes from the second pass and not from
    // the first.
    EXPECT_TRUE(changed);
    // ../evil, resolved from work/dir, would land here.
    EXPECT_FALSE(fs::exists(temp.path() / "work/evil"));
    EXPECT_FALSE(fs::exists("/z"));
    EXPECT_TRUE(fs::is_empty(outside));
    // A refused or completed extract leaves no temporary files behind in the directory.
    EXPECT_TRUE(vt::temporary_files(dir).empty());
  }
}

TEST(Extract, NeverWritesThroughLinksAlreadyInTheDirectory) {
  vt::TempDir temp;
  fs::path outside = temp.path() / "outside";
  vt::write_file(outside / "victim", "keep");
  EntryStreamWriter writer;
  writer.add_file("run", ENTRY_EXECUTABLE, "#!/bin/sh\n");
  writer.add_file("leaf", 0, "new");
  writer.add_file("sub/x", 0, "evil");
  writer.finish();
  fs::path exe = temp.path() / "exe";
  vt::link_launcher_bytes(attached_data_from_stream(writer.bytes(), {}), exe);

  fs::path dir = temp.path() / "dir";
  fs::create_directories(dir);
  // Links placed in the directory beforehand: leaf points at a file outside, sub at a directory
  // outside.
  fs::create_symlink(outside / "victim", dir / "leaf");
  fs::create_symlink(outside, dir / "sub");
  vt::RunResult result = vt::run(vt::pack_exe(), {"extract", exe.string(), dir.string()});
  // Extraction stops with status 1 at sub, a link where a directory has to be.
  EXPECT_EQ(result.exit_code(), 1) << result.err;
  EXPECT_NE(result.err.find((dir / "sub").string() + "': it is a symbolic link"), std::string::npos)
      << result.err;
  // The link standing where a file goes is replaced, not written through.
  EXPECT_FALSE(fs::is_symlink(dir / "leaf"));
  EXPECT_EQ(vt::read_file(dir / "leaf"), "new");
  EXPECT_EQ(vt::read_file(outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(outside / "x"));
  // Even the failed extract leaves no temporary files in the directory.
  EXPECT_TRUE(vt::temporary_files(dir).empty());
}

}  // namespace
