// libFuzzer target: arbitrary attached data through payload_open and
// unpack_entries, each input inside the sandbox of sandbox.h.
//
// The working directory is deliberately left outside the sandbox: libFuzzer
// writes crash, timeout and OOM artifacts from inside an input's execution,
// relative to it. The launcher never resolves a relative path (every path it
// makes starts with target_directory, which is absolute here), so the
// outside working directory gives it no way out.
//
// The target directory depends on the input's size (modulo 16), so that any
// input always runs the same way: mostly a plain, missing directory, but
// also the shapes a path spec can produce or a user can leave behind (see
// TargetShape). One where the launcher must refuse to unpack is checked to
// be refused.
//
// The launcher runs in REUSE_STAT mode, which does everything the checksum
// mode does and also writes the record of file identities; after a complete
// unpack that record is read back with reuse_record_matches.
//
// Checked after every input, besides what the sanitizers report:
// - no temporary file of this process (content, link or reuse record) is
//   left anywhere in the sandbox;
// - a complete unpack leaves no file descriptor open;
// - an unsafe target directory never gets an entry unpacked into it;
// - nothing outside the target directory is made, changed or removed, apart
//   from the target's missing levels, whatever the records name (".."
//   components, absolute names, links on the way);
// - after a complete unpack, the program to run (the first record's path)
//   exists, and a reuse record that matches names that same program;
// - after a complete unpack of records whose names cannot alias one another
//   (no links, no "", "." or ".." components), every name holds the content
//   and execute permission the records call for;
// - after a complete unpack, a second one over its result (the next start of
//   the same launcher) completes as well and leaves the same tree: the same
//   paths, types, permissions, contents and link targets; except for a
//   stream that puts a record below an earlier link record, whose link the
//   first unpack replaced by a directory.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/base.h"
#include "entry_stream.h"
#include "format/format.h"
#include "payload/payload.h"
#include "reuse/reuse.h"
#include "sandbox.h"
#include "unpack/unpack.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// Several levels deep, so that names climbing out with ".." still land in
// the sandbox and have existing directories to pass through on the way.
constexpr char kTargetDirectory[] = "/t/u/v/w";

// The descriptors compared before and after an input: the launcher's are
// always among the lowest free ones, and it holds few at a time.
constexpr int kWatchedDescriptors = 24;

enum class TargetShape {
  kPlain,           // missing; created by the launcher
  kLong,            // 3827 characters: names past 268 do not fit in a path
  kTrailingSlash,   // "/t/u/v/w/", as "{TEMP}/" could give
  kSandboxRoot,     // "", as "{HOME}" with HOME=/ gives
  kSymlink,         // a link, owned by the user, to a directory of theirs
  kGroupWritable,   // must be refused
  kForeignOwner,    // must be refused; needs root, else group-writable
  // Cannot be created: below a regular file, through 2100 slashes in a row,
  // as "{TEMP}/w" with TMPDIR=/some/file//////... gives. Costs thousands of
  // system calls and stops every input alike, so it comes up rarely.
  kSlashesBelowFile,
};

TargetShape shape_for(size_t size) {
  switch (size % 16) {
    case 9: return size % 256 == 9 ? TargetShape::kSlashesBelowFile : TargetShape::kPlain;
    case 10: return TargetShape::kForeignOwner;
    case 11: return TargetShape::kLong;
    case 12: return TargetShape::kTrailingSlash;
    case 13: return TargetShape::kSandboxRoot;
    case 14: return TargetShape::kSymlink;
    case 15: return TargetShape::kGroupWritable;
    default: return TargetShape::kPlain;
  }
}

// The launcher names every temporary (content, link or reuse record)
// ".vorlan-", 16 hexadecimal digits, ".tmp".
bool is_launcher_temporary(const char* name) {
  if (strlen(name) != 28 || strncmp(name, ".vorlan-", 8) != 0 || strcmp(name + 24, ".tmp") != 0) return false;
  for (int i = 8; i < 24; ++i) {
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

jmp_buf exit_jump;
int exit_errno;  // errno when the launcher gave up, for telling ENOSPC apart

// The launcher's expanded target directory, and the program its unpacking
// names (static: both must keep their values across the longjmp).
char target_directory[PATH_BUFFER_SIZE];
char program_path[PATH_BUFFER_SIZE];

// Sets target_directory for shape, creating what must exist beforehand.
// Returns whether the launcher must refuse the directory.
bool prepare_target_directory(TargetShape shape) {
  std::string directory = kTargetDirectory;
  bool unsafe = false;
  switch (shape) {
    case TargetShape::kPlain:
      break;
    case TargetShape::kLong:
      for (int i = 0; i < 19; ++i) directory += "/" + std::string(200, 'L');
      break;
    case TargetShape::kTrailingSlash:
      directory += "/";
      break;
    case TargetShape::kSandboxRoot:
      directory = "";
      break;
    case TargetShape::kSlashesBelowFile: {
      make_directories("/t/u/v");
      int fd = open("/t/u/v/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) die("create /t/u/v/file: %s", strerror(errno));
      close(fd);
      directory = "/t/u/v/file" + std::string(2100, '/') + "w";
      break;
    }
    case TargetShape::kSymlink:
      make_directories("/t/u/v/real");
      if (symlink("real", kTargetDirectory) != 0) die("symlink: %s", strerror(errno));
      break;
    case TargetShape::kForeignOwner:
      if (geteuid() == 0) {
        make_directories(kTargetDirectory);
        if (chown(kTargetDirectory, 4242, 4242) != 0) die("chown: %s", strerror(errno));
        unsafe = true;
        break;
      }
      [[fallthrough]];
    case TargetShape::kGroupWritable:
      make_directories(kTargetDirectory);
      if (chmod(kTargetDirectory, 0770) != 0) die("chmod: %s", strerror(errno));
      unsafe = true;
      break;
  }
  copy_string_bounded(target_directory, directory.c_str(), sizeof target_directory);
  return unsafe;
}

// Where the launcher may make or change anything for shape, as a path below
// the sandbox root: the target directory as it resolves (the linked one
// leads to its sibling "real"), slashes collapsed; "" for anywhere.
std::string writable_root(TargetShape shape) {
  if (shape == TargetShape::kSandboxRoot) return "";
  std::string path = shape == TargetShape::kSymlink ? "/t/u/v/real" : target_directory;
  std::string collapsed;
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  while (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  return collapsed;
}

// The first path outside root that an unpack made, changed or removed,
// described; "" when none. Making the missing levels above root is allowed.
std::string change_outside(const Snapshot& before, const Snapshot& after, const std::string& root) {
  auto below_root = [&](const std::string& path) {
    return root.empty() || path == root || path.rfind(root + "/", 0) == 0;
  };
  for (const auto& [path, description] : before) {
    if (below_root(path)) continue;
    auto found = after.find(path);
    if (found == after.end()) return path + ": " + description + ", then missing";
    if (found->second != description) return path + ": " + description + ", then " + found->second;
  }
  for (const auto& [path, description] : after) {
    bool above_root = root.rfind(path + "/", 0) == 0;
    if (!below_root(path) && !above_root && before.find(path) == before.end()) {
      return path + ": missing, then " + description;
    }
  }
  return "";
}

uint64_t open_descriptors() {
  uint64_t mask = 0;
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) mask |= uint64_t{1} << fd;
  }
  return mask;
}

// --- What the records call for ---

struct ExpectedFile {
  std::string content;
  bool executable;
};

// Names that reach no other record's path but by being equal, and none of
// the launcher's own files.
bool simple_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.rfind(".vorlan-", 0) == 0) {
      return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The files a complete unpack of stream leaves, by name, following the
// launcher's rules: a file whose content is on disk already (non-empty, same
// checksum) is left alone, but regains its execute permission in
// REUSE_STAT mode; anything else is written afresh. False when the stream
// has a link or a name that is not simple, or does not parse.
bool expected_files(const std::string& stream, std::map<std::string, ExpectedFile>* files) {
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string::npos) return false;
    std::string name = stream.substr(at, name_end - at);
    if (name.empty()) return true;
    if (!simple_name(name) || name_end + 2 + ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES > stream.size()) return false;
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    // Links, directories, hard links and copies are not among what this
    // compares; flags no reader knows make damaged data.
    if ((flags & ENTRY_KIND_BITS) || !entry_flags_valid(flags)) return false;
    at = name_end + 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data()) + at;
    uint64_t size = load_little_endian(bytes, ENTRY_SIZE_BYTES);
    uint32_t checksum = static_cast<uint32_t>(load_little_endian(bytes + ENTRY_SIZE_BYTES, ENTRY_CHECKSUM_BYTES));
    at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
    if (size > stream.size() - at) return false;
    bool executable = (flags & ENTRY_EXECUTABLE) != 0;
    auto found = files->find(name);
    if (found != files->end() && !found->second.content.empty() &&
        zlib_stored_checksum(found->second.content) == checksum) {
      found->second.executable = found->second.executable || executable;
    } else {
      (*files)[name] = ExpectedFile{stream.substr(at, size), executable};
    }
    at += size;
  }
}

// The components of a name as the launcher walks them: empty and "." ones
// dropped.
std::vector<std::string> walked_components(const std::string& name) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// True when a record's directory passes where an earlier record made a link.
// The launcher replaces that link by the directory (it never writes through
// a link), so the next start finds a directory where the link record wants
// its link and stops there. The packer never writes such a stream: it
// stores links as links and never looks below them.
bool passes_through_an_earlier_link(const std::string& stream) {
  std::vector<std::vector<std::string>> links;
  size_t at = 0;
  for (;;) {
    size_t name_end = stream.find('\0', at);
    if (name_end == std::string::npos || name_end + 1 >= stream.size()) return false;
    std::string name = stream.substr(at, name_end - at);
    if (name.empty()) return false;
    std::vector<std::string> components = walked_components(name);
    for (const auto& link : links) {
      if (link.size() < components.size() && std::equal(link.begin(), link.end(), components.begin())) return true;
    }
    uint8_t flags = static_cast<uint8_t>(stream[name_end + 1]);
    at = name_end + 2;
    if (flags & ENTRY_SYMLINK) {
      links.push_back(components);
      size_t target_end = stream.find('\0', at);
      if (target_end == std::string::npos) return false;
      at = target_end + 1;
      continue;
    }
    if (entry_flags_valid(flags) && (flags & ENTRY_DIRECTORY)) continue;
    if (at + ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES > stream.size()) return false;
    uint64_t size = load_little_endian(reinterpret_cast<const unsigned char*>(stream.data()) + at, ENTRY_SIZE_BYTES);
    at += ENTRY_SIZE_BYTES + ENTRY_CHECKSUM_BYTES;
    if (entry_flags_valid(flags) && entry_flags_refer(flags)) {
      size_t source_end = stream.find('\0', at);
      if (source_end == std::string::npos) return false;
      at = source_end + 1;
      continue;
    }
    if (size > stream.size() - at) return false;
    at += size;
  }
}

// Empty when the tree below target_directory holds what files calls for,
// else what differs.
std::string compare_with_records(const std::map<std::string, ExpectedFile>& files) {
  for (const auto& [name, expected] : files) {
    std::string path = std::string(target_directory) + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return name + ": missing";
    if (!S_ISREG(status.st_mode)) return name + ": not a regular file";
    if (((status.st_mode & S_IXUSR) != 0) != expected.executable) {
      return name + (expected.executable ? ": not executable" : ": executable");
    }
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return name + ": cannot be read";
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (content != expected.content) {
      return name + ": " + std::to_string(content.size()) + " bytes on disk, the records call for " +
             std::to_string(expected.content.size());
    }
  }
  return "";
}

}  // namespace

extern "C" [[noreturn]] void vorlan_fuzz_exit(int) {
  exit_errno = errno;
  longjmp(exit_jump, 1);
}

// Replaces the launcher's weak default.
extern "C" const unsigned char REUSE_MODE = REUSE_STAT;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (kTargetDirectory[0] != '/') die("the target directory must be absolute");
  sandbox_initialize(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool first_input = true;
  if (first_input) {
    // libFuzzer reports SIGXFSZ as a crash; here it only means a file reached
    // the size cap, which the failing write already reports.
    signal(SIGXFSZ, SIG_IGN);
    first_input = false;
  }

  uint64_t descriptors_before = open_descriptors();
  enter_sandbox();
  TargetShape shape = shape_for(size);
  bool unsafe_target = prepare_target_directory(shape);

  // Whatever the records name, nothing outside the target changes. Locals,
  // freed before the input ends (see below).
  Snapshot outside_before;
  bool outside_comparable = take_snapshot(&outside_before);

  // Static, as they must keep their values across the longjmp.
  static bool completed;
  static bool record_matched;
  static char unpacked_program[PATH_BUFFER_SIZE];
  static char recorded_program[PATH_BUFFER_SIZE];
  completed = false;
  record_matched = false;
  if (setjmp(exit_jump) == 0) {
    payload_open(data, size);
    unpack_entries(target_directory, program_path);
    completed = true;
    if (unsafe_target && program_path[0] != '\0') {
      leave_sandbox();
      die("an entry was unpacked into an unsafe target directory (%s)", program_path);
    }
    // Nothing the records do removes a path once made, except replacing a
    // link on the way to it: here only a linked target directory has one.
    struct stat status;
    if (program_path[0] != '\0' && shape != TargetShape::kSymlink &&
        lstat(program_path, &status) != 0) {
      std::string missing = program_path;
      leave_sandbox();
      die("complete unpack, but the program to run is missing: %s", missing.c_str());
    }
    copy_string_bounded(unpacked_program, program_path, sizeof unpacked_program);
    record_matched = reuse_record_matches(target_directory, recorded_program);
  }
  payload_close();
  unpack_reset();

  Snapshot outside_after;
  if (outside_comparable && take_snapshot(&outside_after)) {
    std::string change = change_outside(outside_before, outside_after, writable_root(shape));
    if (!change.empty()) {
      leave_sandbox();
      die("an unpack changed something outside its target directory: %s", change.c_str());
    }
  }

  // The record just written stands for this unpack at the next start, so it
  // must name the same program.
  if (record_matched && strcmp(unpacked_program, recorded_program) != 0) {
    leave_sandbox();
    die("the reuse record names %s as the program, the unpack %s", recorded_program,
        unpacked_program);
  }

  if (completed) {
    std::string stream;
    std::map<std::string, ExpectedFile> files;
    if (decode_entry_stream(data, size, &stream) && expected_files(stream, &files)) {
      std::string difference = compare_with_records(files);
      if (!difference.empty()) {
        leave_sandbox();
        die("the unpacked tree is not what the records call for: %s", difference.c_str());
      }
    }
  }

  // Whether every unpack of this input ended with the end record, which is
  // when no descriptor may be left open.
  bool all_completed = completed;
  if (completed) {
    // Locals, freed before the input ends: memory kept across inputs makes
    // libFuzzer rerun every input in search of a leak.
    Snapshot first;
    Snapshot second;
    bool comparable = take_snapshot(&first);
    static bool completed_again;
    completed_again = false;
    exit_errno = 0;
    if (setjmp(exit_jump) == 0) {
      payload_open(data, size);
      unpack_entries(target_directory, program_path);
      completed_again = true;
    }
    payload_close();
    unpack_reset();
    all_completed = completed_again;
    std::string stream;
    bool self_contradictory = decode_entry_stream(data, size, &stream) && passes_through_an_earlier_link(stream);
    if (!completed_again && exit_errno != ENOSPC && !self_contradictory) {
      leave_sandbox();
      die("a second unpack over the result of a complete one fails");
    }
    if (completed_again && !self_contradictory && comparable && take_snapshot(&second) && first != second) {
      std::string difference = first_difference(first, second);
      leave_sandbox();
      die("a second unpack changes the tree: %s", difference.c_str());
    }
  }

  std::string leftover = clear_sandbox(is_launcher_temporary);
  leave_sandbox();
  // The fuzzer learns the temporary names from the comparisons above and
  // may name entries (or their directories) after them; those are the
  // data's own files, not leftovers.
  if (!leftover.empty()) {
    std::string stream;
    std::string base = leftover.substr(leftover.rfind('/') + 1);
    bool named_by_data = decode_entry_stream(data, size, &stream) && stream.find(base) != std::string::npos;
    if (!named_by_data) {
      die("temporary file left behind after %s unpack: %s",
          completed ? "a complete" : "a failed", leftover.c_str());
    }
  }

  // On a failure exit the real launcher's process ends, which closes the
  // file being written; here the harness does it. After complete unpacks
  // nothing may remain open.
  uint64_t leaked = open_descriptors() & ~descriptors_before;
  if (leaked != 0 && all_completed) {
    die("file descriptors left open after a complete unpack (mask %#llx)",
        static_cast<unsigned long long>(leaked));
  }
  for (int fd = 0; fd < kWatchedDescriptors; ++fd) {
    if (leaked & (uint64_t{1} << fd)) close(fd);
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  static std::string stream;  // kept, so its storage is reused
  if (random() % 4 != 0 && decode_entry_stream(data, size, &stream)) {
    size_t decoded = stream.size();
    size_t capacity = std::min(ENTRY_STREAM_DECODE_LIMIT, 2 * decoded + 256);
    stream.resize(capacity);
    stream.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(stream.data()), decoded, capacity));
    if (random() % 2 == 0) repair_checksums(stream);
    // Bytes mutated inside a Zstandard frame almost always break it, so most
    // mutations work on the decoded stream, optionally with the records'
    // checksums repaired (a wrong one stops the unpack at the first file),
    // and compress it again with varying frame parameters. The rest mutate
    // the raw bytes, which is what exercises the decoder's error paths.
    FrameParameters parameters;
    parameters.level = 1 + static_cast<int>(random() % 3);
    parameters.window_log = static_cast<int>(PAYLOAD_MIN_WINDOW_LOG + random() % 8);
    parameters.checksum_flag = random() % 2 != 0;
    parameters.content_size_flag = random() % 2 != 0;
    size_t encoded = encode_attached(stream, parameters, data, max_size);
    if (encoded != 0) return encoded;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
