// Writes the crafted seed inputs of both fuzz targets. The entry records are
// laid out here by hand rather than by the packer, so that seeds can also be
// shapes the packer never produces (a link first, an empty stream).
//
// Usage: make_seeds PAYLOAD_CORPUS_DIR SPEC_CORPUS_DIR PAYLOAD_REPLAY_DIR
//
// The replay directory gets inputs too slow to mutate (each execution takes
// a quarter of a second) that still cover paths worth a sanitizer's look;
// run.sh executes them once before fuzzing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "entry_stream.h"
#include "format/format.h"
#include "pack/entries.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "make_seeds: %s\n", message.c_str());
  exit(1);
}

void write_file(const std::string& path, std::string_view bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) fail("cannot create " + path);
  if (fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      fclose(file) != 0) {
    fail("cannot write " + path);
  }
}

void put_le(std::string& out, uint64_t value, int bytes) {
  unsigned char buffer[8];
  store_little_endian(buffer, value, bytes);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bytes));
}

// Chained records over the packer's own stream writer, which validates
// nothing, so seeds can also take shapes the packer never makes.
struct Stream {
  EntryStreamWriter writer;

  Stream& file(std::string_view name, std::string_view content, bool executable = false) {
    writer.add_file(name, executable ? ENTRY_EXECUTABLE : 0, content);
    return *this;
  }
  Stream& link(std::string_view name, std::string_view target) {
    writer.add_link(name, target);
    return *this;
  }
  // Appends the end record; the whole stream.
  std::string end() {
    writer.finish();
    return writer.bytes();
  }
};

// A small window keeps the decoder's allocation, and so every execution,
// cheap.
std::string attached(const std::string& stream, bool checksum_flag = false) {
  FrameParameters parameters;
  parameters.level = 19;
  parameters.window_log = 17;
  parameters.checksum_flag = checksum_flag;
  return attached_data(stream, parameters);
}

// The payload target picks the shape of its target directory from the
// input's size modulo 16. Bytes after the trailer are never decoded (the
// launcher stops at the end record), so padding selects a shape.
std::string with_shape(std::string attached_data, size_t shape) {
  while (attached_data.size() % 16 != shape) attached_data.push_back('\0');
  return attached_data;
}

// The path spec target's input: capacity - 1 (u16 LE), a bit per variable that
// is set, then the spec and the variables' values separated by NULs.
std::string spec_input(unsigned capacity, std::string_view spec,
                       std::initializer_list<std::pair<int, std::string_view>> set) {
  std::string out;
  put_le(out, capacity - 1, 2);
  unsigned mask = 0;
  std::string values[7];
  for (const auto& [index, value] : set) {
    mask |= 1u << index;
    values[index] = value;
  }
  out.push_back(static_cast<char>(mask));
  out.append(spec);
  for (const std::string& value : values) {
    out.push_back('\0');
    out.append(value);
  }
  return out;
}

// Indices into the path spec target's variable list.
enum { HOME, XDG_CACHE_HOME, TMPDIR, PARENT, RANDOM, START, TIME_US };

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: make_seeds PAYLOAD_CORPUS_DIR SPEC_CORPUS_DIR PAYLOAD_REPLAY_DIR");
  const std::string payload = argv[1];
  const std::string spec = argv[2];
  const std::string replay = argv[3];

  write_file(payload + "/end_only.qvz", attached(Stream{}.end()));
  write_file(payload + "/link_first.qvz",
             attached(Stream{}
                          .link("bin/app", "../lib/app")
                          .file("lib/app", "#!/bin/sh\necho hi\n", true)
                          .link("abs", "/t/u/v/w/lib")
                          .end()));
  const std::string nested = attached(Stream{}
                                         .file("main", "run me", true)
                                         .file("a/b/c/d/leaf.txt", "leaf\n")
                                         .file("a/b/other.txt", "other\n")
                                         .file("a/empty", "")
                                         .end(),
                                     true);
  write_file(payload + "/nested_dirs.qvz", nested);
  // The other target directory shapes of the payload target, by size.
  const char* shapes[] = {"foreign_owner", "long", "trailing_slash", "sandbox_root", "symlink",
                          "group_writable"};
  for (size_t i = 0; i < 6; ++i) {
    write_file(payload + "/nested_dirs." + shapes[i] + ".qvz", with_shape(nested, 10 + i));
  }
  // A name that fits only below a short target directory.
  write_file(payload + "/long_name.long.qvz",
             with_shape(attached(Stream{}.file(std::string(300, 'n'), "x").end()), 11));
  // More than the 16 MiB a file may reach under the harness: the write fails.
  write_file(replay + "/too_large.qvz",
             attached(Stream{}.file("main", std::string(17 << 20, '\0'), true).end()));
  // More directories than the launcher's registry remembers, and a reuse
  // record larger than its write buffer.
  Stream many;
  many.file("main", "m", true);
  for (int i = 0; i < 1100; ++i) many.file("d" + std::to_string(i) + "/f", "");
  write_file(replay + "/many_dirs.qvz", attached(many.end()));
  // The same name twice: the second record finds a matching file on disk and
  // takes the skip path; the third replaces it.
  write_file(payload + "/rewrite.qvz",
             attached(Stream{}
                          .file("main", "one", true)
                          .file("main", "one", true)
                          .file("main", "two")
                          .end()));
  // Same content, executable the second time: left alone, but made
  // executable.
  write_file(payload + "/exec_regained.qvz",
             attached(Stream{}.file("main", "same").file("main", "same", true).end()));
  // Content larger than the launcher's decode window, so reads cross windows.
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i % 97) + "\n";
  write_file(payload + "/multi_window.qvz",
             attached(Stream{}.file("main", large, true).file("z", "z").end()));
  // Names that leave the target directory: confined by the harness, and a
  // starting point for the fuzzer to explore ".." handling.
  write_file(payload + "/escape.qvz",
             attached(Stream{}
                          .file("main", "m")
                          .file("../../../../etc/passwd", "x")
                          .link("up", "../../..")
                          .file("up/inside", "y")
                          .end()));

  write_file(spec + "/default", spec_input(4096, "{CACHE_DIR}/quorvel/{VERSION}",
                                           {{HOME, "/home/user"}}));
  write_file(spec + "/xdg", spec_input(4096, "{CACHE_DIR}/quorvel/{VERSION}",
                                       {{HOME, "/home/user"}, {XDG_CACHE_HOME, "/var/cache//"}}));
  write_file(spec + "/xdg_relative", spec_input(64, "{cache_dir}/{Product_Version}",
                                                {{XDG_CACHE_HOME, "relative/"}}));
  write_file(spec + "/temp_random", spec_input(4096, "{TEMP}/x-{RANDOM}", {{TMPDIR, "/tmp///"}}));
  write_file(spec + "/random_cached", spec_input(40, "{TEMP}/x-{RANDOM}",
                                                 {{RANDOM, "abcdefghijk"}}));
  write_file(spec + "/program_pid", spec_input(4096, "{PROGRAM_DIR}/{PID}", {{PARENT, "12345"}}));
  write_file(spec + "/program_base", spec_input(4096, "{PROGRAM_BASE}.{PROGRAM}", {}));
  write_file(spec + "/time", spec_input(4096, "{TIME}/{TIME_US}/{FILE_VERSION}", {}));
  write_file(spec + "/time_cached", spec_input(4096, "{TIME}/{TIME_US}",
                                               {{START, "1700000000_42"}, {TIME_US, "000042"}}));
  write_file(spec + "/stray_brace", spec_input(4096, "{HOME}/a}b", {{HOME, "/root/"}}));
  write_file(spec + "/unknown", spec_input(4096, "/x/{NOPE}", {}));
  write_file(spec + "/restart_open", spec_input(4096, "{a{HOME}/{unterminated", {{HOME, "/h"}}));
  write_file(spec + "/small", spec_input(8, "{HOME}/x", {{HOME, "/very/long/home"}}));
  write_file(spec + "/bad_pid", spec_input(4096, "{PID}", {{PARENT, "12x"}}));
  write_file(spec + "/capacity_one", spec_input(1, "{TEMP}", {}));
  write_file(spec + "/home_unset", spec_input(4096, "{HOME}{CACHE_DIR}", {}));
  write_file(spec + "/name_too_long", spec_input(4096, "{" + std::string(1100, 'N') + "}", {}));
  // 300 bytes as inserted, 297 once the slashes are stripped: the fit is
  // judged before the strip, so capacity 300 fails.
  write_file(spec + "/fit_before_strip", spec_input(300, "{HOME}/{TEMP}",
                                                    {{HOME, "/" + std::string(250, 'h')},
                                                     {TMPDIR, std::string(45, 't') + "///"}}));
  return 0;
}
