#include "pack/embed.h"
#include "pack/identity.h"
#include "pack/index.h"
#include "pack/inspect.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "embed_template.h"
#include "image/elf.h"
#include "image/image.h"
#include "pack/errors.h"
#include "pack/fd.h"
#include "pack/naming.h"
#include "pack/output.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// CMake's lists of link flags, joined with a separator no flag contains:
// the launcher of the architecture this program runs on (dynamic in
// sanitizer builds), and the static one every other architecture has.
constexpr std::string_view kLauncherLinkFlags = VORLAN_LAUNCHER_LINK_FLAGS;
constexpr std::string_view kStaticLauncherLinkFlags = VORLAN_STATIC_LAUNCHER_LINK_FLAGS;
constexpr char kLinkFlagSeparator = '\x1f';

std::vector<std::string> launcher_link_flags(const Architecture& architecture) {
  std::vector<std::string> flags;
  std::string_view rest = &architecture == &host_architecture() ? kLauncherLinkFlags : kStaticLauncherLinkFlags;
  while (!rest.empty()) {
    size_t end = rest.find(kLinkFlagSeparator);
    std::string_view flag = rest.substr(0, end);
    if (!flag.empty()) flags.emplace_back(flag);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return flags;
}

// Whether a bare program name is found in PATH.
bool in_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t end = rest.find(':');
    std::string directory(rest.substr(0, end));
    if (access(((directory.empty() ? "." : directory) + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

// The compiler driver for the architecture: $CXX or c++ for this one's, a
// cross compiler for another ($VORLAN_CROSS_CXX, else the GNU triplet's
// g++). Tools run inside the work directory, so a relative compiler path is
// anchored here first; a bare name is still looked up in PATH.
std::string compiler(const Architecture& architecture) {
  std::string program;
  if (&architecture == &host_architecture()) {
    const char* cxx = getenv("CXX");
    program = cxx && *cxx ? cxx : "c++";
  } else {
    const char* cxx = getenv("VORLAN_CROSS_CXX");
    std::string named = std::string(architecture.gnu_triplet) + "-g++";
    if (cxx && *cxx) {
      program = cxx;
    } else if (in_path(named)) {
      program = named;
    } else {
      throw PackError("--link-with-compiler for " + std::string(architecture.name) +
                      " needs a cross compiler driver: " + named + " is not in PATH; set VORLAN_CROSS_CXX");
    }
  }
  if (program.find('/') != std::string::npos) program = fs::absolute(program).string();
  return program;
}

void write_whole_file(const fs::path& path, std::string_view bytes) {
  FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.is_open()) throw_errno_error("cannot write", path, errno);
  write_or_throw(file.get(), bytes, path);
  if (file.close() != 0) throw_errno_error("cannot write", path, errno);
}

// Attached data can be gigabytes: a hard link avoids the copy whenever the
// temporary directory shares a filesystem with the file. Both link and copy
// take the file that was read, through its descriptor, not whatever its
// name gives now.
void place_attached_data(const SectionPiece& piece, const fs::path& destination) {
  std::string opened = "/proc/self/fd/" + std::to_string(piece.source->get());
  if (linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  FileDescriptor file(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.is_open()) throw_errno_error("cannot write", destination, errno);
  copy_file_piece(piece, file.get(), destination);
  if (file.close() != 0) throw_errno_error("cannot write", destination, errno);
}

// The launcher's attached data were copied from the input after it was
// read; they must be the very bytes its identity and index describe, which
// a file changed in place meanwhile would not give.
void check_written_attached_data(const fs::path& written, const std::string& identity, const fs::path& input) {
  FileDescriptor file(open(written.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) throw_errno_error("cannot read", written, errno);
  LauncherImage image = read_launcher_image(file.get(), written);
  Sha256 hash;
  std::vector<char> buffer(size_t{1} << 20);
  for (uint64_t done = 0; done < image.attached_size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), image.attached_size - done));
    ssize_t got = pread(file.get(), buffer.data(), want, static_cast<off_t>(image.attached_offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno_error("cannot read", written, errno);
    if (got == 0) throw_pack_error("cannot read", written, "the file shrank while being read");
    hash.update(buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  std::array<uint8_t, 32> digest = hash.finish();
  if (identity.size() != digest.size() || memcmp(identity.data(), digest.data(), digest.size()) != 0)
    throw_pack_error("cannot link", input, "the file changed while it was being read; nothing was written");
}

std::string little_endian_bytes(uint64_t value, size_t count) {
  std::string bytes(count, '\0');
  store_little_endian(reinterpret_cast<unsigned char*>(bytes.data()), value, static_cast<int>(count));
  return bytes;
}

void check_text(std::string_view what, const std::string& text, bool may_be_empty) {
  if (!may_be_empty && text.empty()) throw_pack_error(what, text, "must not be empty");
  if (text.find('\0') != std::string::npos)
    throw_pack_error(what, text, "must not contain a NUL byte");
}

struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Runs argv in directory cwd without a shell, so no path or flag is ever
// reinterpreted. Throws PackError with the program's output unless it exits
// with status 0.
void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw_errno_error("cannot run", argv[0], errno);
  FileDescriptor output_read(fds[0]);
  FileDescriptor output_write(fds[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, output_write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&spawn.actions, cwd.c_str());

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int spawn_error = posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
  if (spawn_error != 0) throw_errno_error("cannot run compiler", argv[0], spawn_error);
  output_write.close();

  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(output_read.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno_error("cannot run compiler", argv[0], errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;

  std::string why = WIFEXITED(status)
                        ? "exited with status " + std::to_string(WEXITSTATUS(status))
                        : "was killed by signal " + std::to_string(WTERMSIG(status));
  why += " running: " + command_text(argv);
  if (!text.empty()) {
    why += "\n";
    why += text;
    if (why.back() == '\n') why.pop_back();
  }
  throw_pack_error("compiler", argv[0], why);
}

}  // namespace

fs::path find_launcher_archive(const Architecture& architecture) {
  const char* from_env = getenv("VORLAN_LAUNCHER_ARCHIVE");
  if (from_env && *from_env) {
    fs::path archive = fs::absolute(from_env);
    if (access(archive.c_str(), R_OK) != 0)
      throw_errno_error("launcher archive (VORLAN_LAUNCHER_ARCHIVE)", archive, errno);
    return archive;
  }
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    throw_pack_error("cannot find the launcher archive from", "/proc/self/exe",
                     error.message() + "; set VORLAN_LAUNCHER_ARCHIVE");
  }
  fs::path dir = self.parent_path();
  // Another architecture's archive lies in a directory named after it,
  // beside this one's.
  fs::path installed = (dir / VORLAN_INSTALL_ARCHIVE_RELATIVE).lexically_normal();
  const fs::path candidates[] = {
      &architecture == &host_architecture() ? dir / "libvorlan_launcher.a"
                                            : dir / architecture.name / "libvorlan_launcher.a",
      &architecture == &host_architecture() ? installed
                                            : installed.parent_path() / architecture.name / installed.filename(),
  };
  std::string looked;
  for (const fs::path& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
    looked += (looked.empty() ? "" : " and ") + quote_path(candidate);
  }
  throw PackError("launcher archive not found: looked for " + looked +
                  "; set VORLAN_LAUNCHER_ARCHIVE");
}

unsigned char parse_reuse_mode(const std::string& text) {
  for (unsigned char mode = 0; mode < REUSE_MODE_COUNT; ++mode)
    if (text == REUSE_MODE_NAMES[mode]) return mode;
  throw PackError("unknown reuse mode '" + text + "': use 'checksum' or 'stat'");
}

unsigned char parse_progress_mode(const std::string& text) {
  for (unsigned char mode = 0; mode < PROGRESS_MODE_COUNT; ++mode)
    if (text == PROGRESS_MODE_NAMES[mode]) return mode;
  throw PackError("--progress takes 'terminal' (show the unpacking on a terminal) or 'never', not '" + text + "'");
}

unsigned char parse_argv0_mode(const std::string& text) {
  for (unsigned char mode = 0; mode < ARGV0_MODE_COUNT; ++mode)
    if (text == ARGV0_MODE_NAMES[mode]) return mode;
  throw PackError("--argv0 takes 'launcher' (the application sees the launcher's path) or 'program' (its own "
                  "path in the target), not '" + text + "'");
}

std::string checked_variable(const std::string& text) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0)
    throw PackError("--env takes NAME=VALUE, not '" + text + "'");
  return text;
}

namespace {

// The command settings as the launcher carries them: nothing at all for
// the defaults, so such a launcher holds what it always did.
std::string command_bytes(const LinkOptions& options) {
  if (options.argv0 == ARGV0_LAUNCHER && options.arguments.empty() && options.environment.empty()) return {};
  std::string bytes(1, static_cast<char>(options.argv0));
  auto add_texts = [&](std::string_view what, const std::vector<std::string>& texts) {
    bytes += little_endian_bytes(texts.size(), COMMAND_COUNT_BYTES);
    for (const std::string& text : texts) {
      check_text(what, text, true);
      bytes += text + '\0';
    }
  };
  add_texts("fixed argument", options.arguments);
  for (const std::string& variable : options.environment) checked_variable(variable);
  add_texts("variable", options.environment);
  if (bytes.size() > COMMAND_MAX_SIZE) {
    throw PackError("the fixed arguments and variables take " + std::to_string(bytes.size()) +
                    " bytes, more than the " + std::to_string(COMMAND_MAX_SIZE) + " a launcher carries");
  }
  return bytes;
}

}  // namespace

TemplateInputs template_inputs(const fs::path& attached_file, const LinkOptions& options, LinkOptions* linked_out,
                               const std::string* index_records, std::vector<std::string>* warnings,
                               const std::string* index_times) {
  if ((options.forward_signals & ~FORWARDABLE_SIGNALS) != 0)
    throw PackError("signals that cannot be forwarded in the set to forward");
  LinkOptions linked = options;
  if (linked.target_specs.empty()) {
    linked.target_specs = linked.name.empty() ? std::vector<std::string>{DEFAULT_TARGET_DIRECTORY_SPEC}
                                              : default_target_specs(linked.name);
  }
  for (const std::string& spec : linked.target_specs) check_text("target directory spec", spec, false);
  if (linked.app_version) check_text("application version", *linked.app_version, true);
  check_text("application name", linked.name, true);
  // Opened once: the identity, the index and the bytes the launcher carries
  // all come from this descriptor, the first two from one read of it.
  auto source = std::make_shared<FileDescriptor>(open(attached_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!source->is_open()) throw_errno_error("cannot read attached data", attached_file, errno);
  struct stat st;
  if (fstat(source->get(), &st) != 0) throw_errno_error("cannot read attached data", attached_file, errno);
  if (!S_ISREG(st.st_mode)) throw_pack_error("cannot read attached data", attached_file, "not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  AttachedInput input = read_attached_input_once(source->get(), attached_file, size, index_records == nullptr);
  if (options.after_reading_input) options.after_reading_input();
  // The launcher compares this identity with the one in a reuse record, so a
  // record written by any other attached data is never trusted.
  const std::array<uint8_t, 32>& identity = input.identity;
  if (!linked.app_version) {
    linked.app_version = linked.name.empty() ? std::string(DEFAULT_BUILD_VERSION) : default_app_version(identity);
  }
  TemplateInputs inputs;
  inputs["attached.bin"] = file_piece(source, attached_file, size);
  inputs["spec.txt"].bytes = linked.target_specs.front();
  inputs["version.txt"].bytes = *linked.app_version;
  inputs["identity.bin"].bytes.assign(identity.begin(), identity.end());
  inputs["reuse.bin"].bytes.assign(1, static_cast<char>(linked.reuse));
  inputs["grace.bin"].bytes = little_endian_bytes(linked.stop_grace_seconds, STOP_GRACE_BYTES);
  inputs["forward.bin"].bytes = little_endian_bytes(linked.forward_signals, FORWARD_SIGNALS_BYTES);
  inputs["stop.bin"].bytes.assign(1, static_cast<char>(linked.stop_signal));
  inputs["progress.bin"].bytes.assign(1, static_cast<char>(linked.progress));
  inputs["command.bin"].bytes = command_bytes(linked);
  unsigned char keep[KEEP_BUILDS_BYTES];
  store_little_endian(keep, linked.keep_builds, KEEP_BUILDS_BYTES);
  inputs["keep.bin"].bytes.assign(keep, keep + KEEP_BUILDS_BYTES);
  inputs["name.txt"].bytes = linked.name;
  std::string& specs = inputs["specs.bin"].bytes;
  for (const std::string& spec : linked.target_specs) specs += spec + '\0';
  specs += '\0';
  // Attached data from before frames (one frame of unknown size) get an
  // index without the list, and every start decodes them as one stream.
  auto frames_of = [&](const std::string& records) -> std::optional<std::string> {
    if (!input.frames) return std::nullopt;
    try {
      return index_frames_of_records(records, *input.frames);
    } catch (const DamagedLauncher&) {
      return std::nullopt;
    }
  };
  if (index_records) {
    std::optional<std::string> frames = frames_of(*index_records);
    inputs["index.bin"].bytes = build_index(*index_records, identity, index_times, frames ? &*frames : nullptr);
  } else if (input.records) {
    std::optional<std::string> frames = frames_of(*input.records);
    inputs["index.bin"].bytes = build_index(*input.records, identity, nullptr, frames ? &*frames : nullptr);
  } else {
    inputs["index.bin"].bytes.clear();
    if (warnings) {
      warnings->push_back(std::string("the attached data do not decode, so the launcher gets no index ") +
                          "and every start will fail reading them: " + input.damage);
    }
  }
  if (linked_out) *linked_out = std::move(linked);
  return inputs;
}

namespace {

// The template's sections last in memory, after .bss, in a read-only
// segment of their own that a launcher written from the prebuilt image can
// grow. Sections carrying a file come last, the small ones before them.
std::string last_segment_script(const TemplateInputs& inputs) {
  std::vector<AssembledSection> sections = assemble_template(EMBED_TEMPLATE, inputs);
  std::stable_partition(sections.begin(), sections.end(), [](const AssembledSection& section) {
    return std::none_of(section.pieces.begin(), section.pieces.end(),
                        [](const SectionPiece& piece) { return piece.is_file(); });
  });
  std::string script = "SECTIONS\n{\n  . = ALIGN(CONSTANT (MAXPAGESIZE));\n";
  for (const AssembledSection& section : sections)
    script += "  " + section.name + " : { KEEP(*(" + section.name + ")) }\n";
  script += "}\nINSERT AFTER .bss;\n";
  return script;
}

// checked_input: the input whose copy in the launcher is read back against
// its identity; nullptr for the packer's own file, which nothing changes.
void link_with_compiler(const TemplateInputs& inputs, const Architecture& architecture, const fs::path& out,
                        bool prebuilt, const fs::path* checked_input) {
  const std::string cxx = compiler(architecture);
  fs::path archive = find_launcher_archive(architecture);
  TempDirectory work;
  for (const auto& [name, piece] : inputs) {
    if (piece.is_file()) {
      place_attached_data(piece, work.path() / name);
    } else {
      write_whole_file(work.path() / name, piece.bytes);
    }
  }
  write_whole_file(work.path() / "embed.S", EMBED_TEMPLATE);

  OutputFile executable(out);
  executable.close();
  // Everything inside the work directory is named relatively, so its
  // random name cannot reach the executable's bytes.
  run_tool({cxx, "-c", "embed.S", "-o", "embed.o"}, work.path());
  std::vector<std::string> link = {cxx, "embed.o", archive.string()};
  for (std::string& flag : launcher_link_flags(architecture)) {
    // The prebuilt image keeps its symbols and relocations: writing a
    // launcher from it moves the references to the template's labels.
    if (prebuilt && flag == "-Wl,--strip-all") continue;
    link.push_back(std::move(flag));
  }
  if (prebuilt) {
    write_whole_file(work.path() / "last.ld", last_segment_script(inputs));
    link.push_back("-Wl,--emit-relocs");
    link.push_back("-Wl,-T,last.ld");
  }
  // Every segment aligned for the largest pages the architecture's kernels
  // use, whatever the linker's default.
  link.push_back("-Wl,-z,max-page-size=" + std::to_string(architecture.segment_alignment));
  link.push_back("-Wl,--build-id=sha1");
  link.push_back("-o");
  link.push_back(fs::absolute(executable.temp_path()).string());
  run_tool(link, work.path());
  if (checked_input)
    check_written_attached_data(executable.temp_path(), inputs.at("identity.bin").bytes, *checked_input);
  executable.commit(0755);
}

}  // namespace

LinkOptions link_launcher(const fs::path& attached_file, const fs::path& out, const LinkOptions& options,
                          const std::string* index_records, std::vector<std::string>* warnings,
                          const std::string* index_times, bool own_input) {
  LinkOptions linked;
  const fs::path* checked_input = own_input ? nullptr : &attached_file;
  TemplateInputs inputs = template_inputs(attached_file, options, &linked, index_records, warnings, index_times);
  if (options.with_compiler) {
    link_with_compiler(inputs, *options.architecture, out, false, checked_input);
    return linked;
  }
  std::string_view prebuilt = prebuilt_launcher_image(*options.architecture);
  if (prebuilt.empty()) {
    throw PackError("this vorlan-pack carries no launcher for " + std::string(options.architecture->name) +
                    " (it was built without that architecture's toolchain)");
  }
  std::vector<AssembledSection> sections = assemble_template(EMBED_TEMPLATE, inputs);
  OutputFile executable(out);
  write_launcher_image(prebuilt, sections, executable.fd(), executable.temp_path());
  if (checked_input)
    check_written_attached_data(executable.temp_path(), inputs.at("identity.bin").bytes, *checked_input);
  executable.commit(0755);
  return linked;
}

void link_prebuilt_launcher(const fs::path& out, const Architecture& architecture) {
  TempDirectory work;
  fs::path empty = work.path() / "attached.bin";
  write_whole_file(empty, "");
  link_with_compiler(template_inputs(empty, LinkOptions{}), architecture, out, true, nullptr);
}

void write_launcher_image(std::string_view image, const std::vector<AssembledSection>& sections, int fd,
                          const fs::path& path) {
  std::vector<const TemplateSection*> shapes;
  for (const AssembledSection& section : sections) shapes.push_back(&section);
  LaidOutImage layout = lay_out_launcher_image(image, shapes);

  // The build id: SHA-256 of the output with the id itself zeroed, a
  // file-backed piece standing in by its length (the attached data's own
  // SHA-256 is in the info section), cut to the id's size.
  Sha256 hash;
  hash.update(layout.head.data(), layout.head.size());
  for (const LaidOutImage::Placed& placed : layout.order) {
    std::string padding(placed.padding, '\0');
    hash.update(padding.data(), padding.size());
    for (const SectionPiece& piece : sections[placed.section].pieces) {
      if (piece.is_file()) {
        unsigned char size[8];
        store_little_endian(size, piece.file_size, 8);
        hash.update(size, sizeof size);
      } else {
        hash.update(piece.bytes.data(), piece.bytes.size());
      }
    }
  }
  hash.update(layout.tail.data(), layout.tail.size());
  std::array<uint8_t, 32> digest = hash.finish();
  if (layout.build_id_offset) memcpy(layout.head.data() + *layout.build_id_offset, digest.data(), layout.build_id_size);

  write_or_throw(fd, layout.head, path);
  for (const LaidOutImage::Placed& placed : layout.order) {
    write_or_throw(fd, std::string(placed.padding, '\0'), path);
    for (const SectionPiece& piece : sections[placed.section].pieces) {
      if (piece.is_file()) {
        copy_file_piece(piece, fd, path);
      } else {
        write_or_throw(fd, piece.bytes, path);
      }
    }
  }
  write_or_throw(fd, layout.tail, path);
}
