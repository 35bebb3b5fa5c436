// vorlan-pack: turns an application directory into a launcher executable,
// and reads launchers back.
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/elf.h"
#include "pack/attached.h"
#include "pack/embed.h"
#include "pack/entries.h"
#include "pack/errors.h"
#include "pack/extract.h"
#include "pack/index.h"
#include "pack/inspect.h"
#include "pack/installed.h"
#include "pack/listing.h"
#include "pack/naming.h"
#include "pack/output.h"
#include "pack/progress.h"
#include "pack/signals.h"
#include "pack/target_check.h"
#include "format/format.h"

namespace {

// A printf format. main fills its %s, %s, %zu and %u with the two default target specs for the
// name NAME, DEFAULT_VERSION_DIGITS and DEFAULT_KEEP_BUILDS. Any literal percent sign added to
// this text must be written as %%.
constexpr char kUsage[] =
    "Usage:\n"
    "  vorlan-pack pack APP_DIR --main REL -o OUT [options]\n"
    "  vorlan-pack payload APP_DIR --main REL -o FILE [compression options]\n"
    "  vorlan-pack link FILE -o OUT [launcher options]\n"
    "  vorlan-pack list EXE [--json]\n"
    "  vorlan-pack clean EXE [--all]\n"
    "  vorlan-pack verify EXE\n"
    "  vorlan-pack extract EXE DIR\n"
    "  vorlan-pack --help | --version\n"
    "\n"
    "pack      builds a launcher for APP_DIR in one step.\n"
    "payload   writes only the attached data for APP_DIR to FILE.\n"
    "link      builds a launcher carrying FILE's bytes as its attached data.\n"
    "list      prints a launcher's settings and entries, and where it unpacks\n"
    "          for you: its build there and the application's other builds.\n"
    "clean     removes the launcher's build for you unless it is in use\n"
    "          (--all: every build of the application beside its targets).\n"
    "verify    decodes a launcher's attached data and checks every checksum.\n"
    "extract   writes a launcher's entries below DIR without running anything.\n"
    "\n"
    "  --main REL          program to run, relative to APP_DIR; a regular file\n"
    "  --exclude PATTERN   leave out what matches, as a .gitignore line would\n"
    "                      (pack, payload; repeatable): a glob without a slash\n"
    "                      matches a name at any depth, one with a slash the\n"
    "                      path from APP_DIR, a trailing slash directories only;\n"
    "                      a directory goes with all below it; one that\n"
    "                      would leave out --main is refused\n"
    "  -o, --output PATH   file to write; replaced only once it is complete\n"
    "  --quiet             no progress display (shown only on a terminal), and\n"
    "                      no closing line saying what was made\n"
    "  --json              list as JSON\n"
    "  --all               clean every build of the application\n"
    "Compression options:\n"
    "  --level N           Zstandard level, 1..22 (default 19); higher levels pack\n"
    "                      slower, starts decode about as fast\n"
    "  --window-log N      log2 of the window, 10..27. Default: data of at most\n"
    "                      32 MiB are one frame with the smallest window that\n"
    "                      holds them (at most 2^25), which a start decodes on\n"
    "                      one thread holding that window in memory (up to\n"
    "                      32 MiB); larger data are frames of 4 MiB with a\n"
    "                      window of 2^22, decoded on up to 4 threads with a\n"
    "                      frame each and one more in memory (up to 20 MiB).\n"
    "                      N gives frames of 2^N bytes (4 MiB at least): up to\n"
    "                      2^24 decoded side by side as far as 48 MiB allow,\n"
    "                      above as one stream holding 2^N bytes; a larger\n"
    "                      window packs a little slower\n"
    "  --threads N         compression threads (default: one per online CPU);\n"
    "                      the output is the same for every N\n"
    "Launcher options:\n"
    "  --name NAME         the application's name (default: the output's name\n"
    "                      without an extension such as .run or .bin, and\n"
    "                      without a version: '-' or '_', an optional v, digits\n"
    "                      with a dot, and all after: tool-v1.5.0-linux.run is\n"
    "                      'tool', python3.11.run and tool-2.run stay as they are)\n"
    "  --target-spec SPEC  where the launcher unpacks; give it again for places\n"
    "                      to try next (default %s,\n"
    "                      then %s)\n"
    "  --app-version V     the {VERSION} of the target spec (default: the first\n"
    "                      %zu hexadecimal digits of the attached data's SHA-256)\n"
    "  --keep-builds K     unused older builds a first start leaves beside its\n"
    "                      target, or 'all' (default %u; 'all' when\n"
    "                      --target-spec is given)\n"
    "  --reuse MODE        how a start knows the target is complete: 'checksum'\n"
    "                      (default) checks every file's CRC-32 at every start;\n"
    "                      'stat' trusts a record of file identities\n"
    "  --stop-signal MODE  what a stop signal becomes for the application:\n"
    "                      'interrupt' (default) passes SIGINT on, 'same' the\n"
    "                      signal the launcher got (SIGTERM as SIGTERM)\n"
    "  --stop-grace SECONDS\n"
    "                      how long the application has after a stop signal\n"
    "                      before it is killed (default 5); 0 never kills\n"
    "  --forward-signals LIST\n"
    "                      signals sent on to the application as they are,\n"
    "                      such as HUP,USR1 (default none)\n"
    "  --progress MODE     'terminal' (default): a first start shows on a\n"
    "                      terminal how far its unpacking has come and which\n"
    "                      targets it passed over; 'never' shows neither\n"
    "  --argv0 WHICH       the application's argv[0]: 'launcher' (default), the\n"
    "                      launcher's path, or 'program', its own path in the\n"
    "                      target (an interpreter then finds its library)\n"
    "  --arg ARG           an argument put before the caller's; give it again\n"
    "                      for more. {TARGET} stands for the target directory\n"
    "  --env NAME=VALUE    a variable set for the application; give it again\n"
    "                      for more. {TARGET} stands for the target directory\n"
    "  --link-with-compiler  link with the C++ compiler ($CXX or c++) and the\n"
    "                      launcher archive instead of writing the executable\n"
    "                      from the launcher inside vorlan-pack; for another\n"
    "                      architecture, with $VORLAN_CROSS_CXX or its GNU\n"
    "                      triplet's g++\n"
    "  --arch ARCH         the launcher's architecture: x86-64 (x86_64, amd64)\n"
    "                      or aarch64 (arm64); default: the main program's when\n"
    "                      it is an ELF program, else this machine's\n"
    "\n"
    "A launcher answers for itself when VORLAN_ONEFILE_COMMAND is set to list,\n"
    "verify, extract:DIR, unpack (complete its target, run nothing) or info.\n"
    "\n"
    "Exit status: 0 success; 1 list, verify or extract found the attached\n"
    "data damaged or unsafe, or clean kept a build in use; 2 any other\n"
    "failure, including a file that is not a vorlan launcher.\n";

// Raised for a malformed command line; printed with a pointer to --help.
struct UsageError {
  // Said after "vorlan-pack: error:", followed by the hint to try --help. The exit status is 2.
  std::string message;
};

// What a command accepts. Every option not listed here is refused for it. parse requires exactly
// as many operands as there are names.
struct CommandShape {
  // The name of the first missing operand goes into the "needs" message.
  std::vector<std::string> operands;  // names, for messages
  std::vector<std::string> options;   // take a value
  std::vector<std::string> flags;     // take none
};

// Options that may be given more than once; their values keep their order.
const std::vector<std::string> kRepeatable = {"--target-spec", "--exclude", "--arg", "--env"};

// Built once on first use. Only these command names parse. --help and --version are handled in
// main before this table is consulted.
const std::map<std::string, CommandShape>& command_shapes() {
  static const std::vector<std::string> compress = {"--level", "--window-log", "--threads"};
  static const std::map<std::string, CommandShape> table = {
      {"payload", {{"an APP_DIR"}, {"--main", "-o", "--exclude", "--level", "--window-log", "--threads"}, {"--quiet"}}},
      {"link",
       {{"an attached data FILE"},
        {"-o", "--target-spec", "--app-version", "--reuse", "--name", "--keep-builds", "--stop-signal", "--stop-grace",
         "--forward-signals", "--progress", "--argv0", "--arg", "--env", "--arch"},
        {"--quiet", "--link-with-compiler"}}},
      {"pack",
       {{"an APP_DIR"},
        {"--main", "-o", "--exclude", "--target-spec", "--app-version", "--reuse", "--name", "--keep-builds", "--stop-signal",
         "--stop-grace", "--forward-signals", "--progress", "--argv0", "--arg", "--env", "--level", "--window-log",
         "--threads", "--arch"},
        {"--quiet", "--link-with-compiler"}}},
      {"list", {{"a launcher EXE"}, {}, {"--json"}}},
      {"clean", {{"a launcher EXE"}, {}, {"--all"}}},
      {"verify", {{"a launcher EXE"}, {}, {}}},
      {"extract", {{"a launcher EXE", "a DIR to extract into"}, {}, {}}},
  };
  return table;
}

struct Command {
  // The command word, such as "pack" or "list".
  std::string name;
  std::vector<std::string> operands;
  // Option key to every value given, in order. Flags are stored with an empty value, so their
  // presence is what counts.
  std::map<std::string, std::vector<std::string>> options;

  // True when the flag or option was given at all, whatever its value.
  bool flag(const std::string& key) const { return options.count(key) != 0; }
  std::optional<std::string> option(const std::string& key) const {
    auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    // The last value given. Only options in kRepeatable can hold more than one.
    return found->second.back();
  }
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> values(const std::string& key) const {
    auto found = options.find(key);
    return found == options.end() ? std::vector<std::string>{} : found->second;
  }
  std::string required(const std::string& key) const {
    auto value = option(key);
    // A missing required option is a usage error naming the command and the option, such as
    // "'pack' needs --main".
    if (!value) throw UsageError{"'" + name + "' needs " + key};
    return *value;
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Command parse(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command given"};
  Command command;
  command.name = args[0];
  auto shape_entry = command_shapes().find(command.name);
  if (shape_entry == command_shapes().end()) throw UsageError{"unknown command '" + command.name + "'"};
  const CommandShape& shape = shape_entry->second;

  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, one without a leading dash, or a lone "-" is taken as an operand. After
    // "--", everything is.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      command.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string key = arg;
    std::optional<std::string> value;
    // Only long options split at "=": "--level=3" gives key "--level" and value "3". "-o=x" stays
    // whole and is refused as an unknown option.
    if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      key = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // --output is an alias and is stored as -o, so giving both counts as giving -o twice.
    if (key == "--output") key = "-o";
    if (contains(shape.flags, key)) {
      if (value) throw UsageError{"option '" + key + "' takes no value"};
      // A flag gets an empty value so it can be stored like the others. "--quiet=1" is refused
      // above.
      value = "";
    } else if (contains(shape.options, key)) {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError{"option '" + key + "' needs a value"};
        // The next argument is taken as the value even when it starts with a dash: "-o --quiet"
        // writes to a file named --quiet.
        value = args[++i];
      }
    } else {
      throw UsageError{"unknown option '" + key + "' for '" + command.name + "'"};
    }
    std::vector<std::string>& given = command.options[key];
    // A second value is refused unless the option is repeatable; repeatable values are appended in
    // the order given.
    if (!given.empty() && !contains(kRepeatable, key))
      throw UsageError{"option '" + key + "' given more than once"};
    given.push_back(*value);
  }
  // The operand counts are checked only after every option is read, so operands and options may
  // come in any order. "extract EXE" alone reports "'extract' needs a DIR to extract into".
  if (command.operands.size() < shape.operands.size())
    throw UsageError{"'" + command.name + "' needs " + shape.operands[command.operands.size()]};
  if (command.operands.size() > shape.operands.size())
    throw UsageError{"unexpected argument '" + command.operands[shape.operands.size()] + "'"};
  return command;
}

// The whole text must be a base-10 number within [low, high]: "19x", " 19" and "+19" are refused,
// as is any value outside the range. fallback is used only when the option is absent.
int parse_number(const Command& command, const std::string& key, int low, int high, int fallback) {
  auto text = command.option(key);
  if (!text) return fallback;
  int value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < low || value > high) {
    throw UsageError{"option '" + key + "' needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + *text + "'"};
  }
  return value;
}

CompressOptions compress_options(const Command& command) {
  CompressOptions options;
  // The library's own maximum level bounds --level. Each default comes from a freshly built
  // CompressOptions.
  options.level = parse_number(command, "--level", 1, ZSTD_maxCLevel(), options.level);
  options.window_log = parse_number(command, "--window-log", static_cast<int>(PAYLOAD_MIN_WINDOW_LOG),
                                    static_cast<int>(PAYLOAD_MAX_WINDOW_LOG), options.window_log);
  // The threads are the packer's own, each compressing whole frames, so the
  // library needs no worker threads of its own.
  options.threads = parse_number(command, "--threads", 1, MAX_COMPRESSION_THREADS, options.threads);
  return options;
}

void warn(const std::string& warning) { fprintf(stderr, "vorlan-pack: warning: %s\n", warning.c_str()); }

// default_name and origin: what the application is called without --name,
// and where that came from, for messages.
LinkOptions link_options(const Command& command, const std::string& default_name, const std::string& origin) {
  // Works out every launcher setting from the command line. Each option that is absent keeps the
  // LinkOptions default, except that the target specs and keep_builds defaults depend on the name
  // and on --target-spec.
  LinkOptions options;
  if (auto name = command.option("--name")) {
    options.name = checked_application_name(*name, "--name");
  } else {
    // The name from the output file is checked like a given one. origin makes the message say
    // where an unusable name came from.
    options.name = checked_application_name(default_name, origin);
  }
  options.target_specs = command.values("--target-spec");
  // The default specs are built from the name, so they are picked only after the name is settled.
  if (options.target_specs.empty()) options.target_specs = default_target_specs(options.name);
  options.app_version = command.option("--app-version");
  if (auto reuse = command.option("--reuse")) options.reuse = parse_reuse_mode(*reuse);
  // Beside a directory the user chose may live anything: removing old
  // builds there is only done when asked for.
  options.keep_builds = command.flag("--target-spec") ? KEEP_BUILDS_ALL : DEFAULT_KEEP_BUILDS;
  // An explicit --keep-builds overrides both defaults, including the one set by --target-spec.
  if (auto keep = command.option("--keep-builds")) options.keep_builds = parse_keep_builds(*keep);
  for (const std::string& spec : options.target_specs) {
    std::vector<std::string> warnings;
    // Problems found in a spec are only warned about; every spec is still kept.
    check_target(spec, &warnings);
    for (const std::string& warning : warnings) warn(warning);
  }
  if (auto mode = command.option("--stop-signal")) options.stop_signal = parse_stop_signal_mode(*mode);
  if (auto mode = command.option("--progress")) options.progress = parse_progress_mode(*mode);
  if (auto grace = command.option("--stop-grace")) options.stop_grace_seconds = parse_stop_grace(*grace);
  if (auto list = command.option("--forward-signals")) options.forward_signals = parse_forward_signals(*list);
  if (auto mode = command.option("--argv0")) options.argv0 = parse_argv0_mode(*mode);
  options.arguments = command.values("--arg");
  // Each NAME=VALUE is checked before use, and the order given is kept.
  for (const std::string& variable : command.values("--env")) options.environment.push_back(checked_variable(variable));
  options.with_compiler = command.flag("--link-with-compiler");
  if (auto arch = command.option("--arch")) {
    options.architecture = architecture_named(*arch);
    if (!options.architecture)
      throw PackError("--arch: no such architecture '" + *arch + "' (" + architecture_names() + ")");
  }
  return options;
}

// A launcher runs its main program: an ELF program of another machine
// could not run where the launcher does. Without --arch, the program's own
// architecture is the launcher's.
void match_main_program(const Command& command, LinkOptions* options) {
  // The main program is looked up at APP_DIR joined with --main, the same path that is packed.
  std::filesystem::path main = std::filesystem::path(command.operands[0]) / command.required("--main");
  std::optional<uint16_t> machine = elf_machine(main);
  // A main program that elf_machine does not read as ELF, such as a script, sets no architecture.
  if (!machine) return;
  if (!command.option("--arch")) {
    // Without --arch, an ELF main program known to architecture_of_machine sets the launcher's
    // architecture. An unknown machine leaves the default as it is, and the check below then
    // fails.
    if (const Architecture* own = architecture_of_machine(*machine)) options->architecture = own;
  }
  // With --arch given, a main program for another machine is refused, not repacked for it.
  if (*machine != options->architecture->machine) {
    throw PackError("the main program " + quote_path(main) + " is for " + machine_name(*machine) +
                    ", the launcher for " + std::string(options->architecture->name) +
                    "; choose the launcher's with --arch");
  }
}

// Receives records and does nothing, for callers that want only the totals of a read.
class NoVisitor : public RecordVisitor {
 public:
  void begin(const Record&) override {}
};

// One line on what was made and where it will unpack, read back from the
// launcher itself so it tells what the file holds.
// link takes any bytes, so what the launcher carries may not decode; that is
// said instead of the counts and does not fail the command.
// The name is shown when it was not given: it decides where the launcher
// unpacks, and which older builds count as its own.
// excluded: how many files and links --exclude left out, when given.
void print_summary(const std::filesystem::path& out, const LinkOptions& linked, bool name_given,
                   std::optional<uint64_t> excluded = std::nullopt) {
  std::string content;
  // The output is reread, so the counts are those of the file written. A PackError while decoding
  // is caught here and only changes the text.
  try {
    LauncherFile launcher(out);
    NoVisitor none;
    StreamTotals totals = launcher.read(none, false);
    // The files' bytes, each file once however many names it has, over the
    // attached data: what a tar of the tree through zstd shows as the tar's
    // size over the compressed one's, tar's headers aside.
    uint64_t file_bytes = totals.content_bytes - totals.hard_link_bytes;
    char ratio[96];
    snprintf(ratio, sizeof ratio, "%.2f (%" PRIu64 " bytes of files)",
             totals.attached_bytes ? static_cast<double>(file_bytes) / static_cast<double>(totals.attached_bytes)
                                   : 0.0,
             file_bytes);
    content = entry_counts(totals) + (excluded ? ", " + std::to_string(*excluded) + " left out by --exclude" : "") +
              ", ratio " + ratio;
  } catch (const PackError&) {
    content = "attached data that do not decode (see 'vorlan-pack verify')";
  }
  std::string places;
  for (size_t i = 0; i < linked.target_specs.size(); ++i) {
    // One place per spec, expanded for the running user, joined with ", else " in the order the
    // launcher tries them.
    places += (i == 0 ? "" : ", else ") + expanded_for_this_user(linked.target_specs[i], *linked.app_version);
  }
  std::error_code error;
  // If the size cannot be read, 0 bytes is printed and the command still succeeds.
  uintmax_t size = std::filesystem::file_size(out, error);
  std::string named = name_given ? "" : "; named " + quote_path(linked.name);
  // Written to stderr, so the command prints nothing on stdout for pack or link.
  fprintf(stderr, "vorlan-pack: wrote %s: %ju bytes, %s%s; unpacks into %s\n", quote_path(out).c_str(),
          error ? uintmax_t{0} : size, content.c_str(), named.c_str(), places.c_str());
}

// excluded receives how many files and links --exclude left out.
std::vector<PackEntry> collect(const Command& command, uint64_t* excluded) {
  // With SOURCE_DATE_EPOCH set, modification times later than it are clamped to it after
  // collection.
  std::optional<int64_t> epoch = source_date_epoch(getenv("SOURCE_DATE_EPOCH"));
  std::vector<std::string> warnings;
  ExcludeRules excludes(command.values("--exclude"));
  std::vector<PackEntry> entries =
      collect_entries(command.operands[0], command.required("--main"), &warnings, excludes, excluded);
  for (const std::string& warning : warnings) warn(warning);
  if (epoch) clamp_modification_times(entries, *epoch);
  return entries;
}

// What the index holds, known from the entries without decoding what was
// written: the records and the files' modification times.
struct IndexContent {
  // The index's records and the files' modification times, each as a string.
  std::string records;
  std::string times;
  // Files and links left out by --exclude.
  uint64_t excluded = 0;
};

IndexContent write_attached(const Command& command, const CompressOptions& options,
                            const std::filesystem::path& out) {
  uint64_t excluded = 0;
  std::vector<PackEntry> entries = collect(command, &excluded);
  // Progress is shown only on a terminal, and never with --quiet.
  PackProgress progress(entries, !command.flag("--quiet") && isatty(STDERR_FILENO));
  write_attached_data(entries, options, out, &progress);
  // The index content comes from the same entries that were compressed, so it needs no rereading
  // of out.
  return {index_records_of(entries), index_times_of(entries), excluded};
}

std::string totals_text(const StreamTotals& totals) {
  return entry_counts(totals) + ", " + std::to_string(totals.content_bytes) + " bytes";
}

// The exit status.
int run(const Command& command) {
  // Checked before any work: packing may take minutes.
  if (auto out = command.option("-o")) check_output_writable(*out);
  if (command.name == "list") {
    LauncherFile launcher(command.operands[0]);
    // The installed places are worked out before printing, so a failure there prints no listing at
    // all.
    std::vector<InstalledPlace> installed = installed_places(launcher);
    print_listing(launcher, command.flag("--json"), stdout, &installed);
  } else if (command.name == "clean") {
    LauncherFile launcher(command.operands[0]);
    // Exit status 1 when a build had to stay, because it was in use or its removal failed.
    return clean_installed(launcher, command.flag("--all"), stdout) ? 0 : 1;
  } else if (command.name == "verify") {
    LauncherFile launcher(command.operands[0]);
    // verify_launcher throws on a damaged launcher, so reaching the OK line means every checksum
    // matched.
    StreamTotals totals = verify_launcher(launcher);
    printf("OK: %s: %s, every checksum matches\n", quote_path(command.operands[0]).c_str(),
           totals_text(totals).c_str());
  } else if (command.name == "extract") {
    LauncherFile launcher(command.operands[0]);
    StreamTotals totals = extract_launcher(launcher, command.operands[1]);
    printf("extracted %s into %s\n", totals_text(totals).c_str(), quote_path(command.operands[1]).c_str());
  } else if (command.name == "payload") {
    CompressOptions options = compress_options(command);
    // payload writes only the attached data. It prints no summary and reads no launcher options.
    write_attached(command, options, command.required("-o"));
  } else if (command.name == "link") {
    std::string out = command.required("-o");
    std::vector<std::string> warnings;
    LinkOptions link = link_options(command, name_from_output(out), "the output's name");
    // link_launcher returns the options it actually used, and print_summary shows the final
    // version and specs from those.
    LinkOptions linked = link_launcher(command.operands[0], out, link, nullptr, &warnings);
    for (const std::string& warning : warnings) warn(warning);
    // The "named" note appears only when the name came from the output file, not from --name.
    if (!command.flag("--quiet")) print_summary(out, linked, command.flag("--name"));
  } else {
    // The final branch is pack: the attached data are compressed into a temporary directory, then
    // linked into out.
    std::string out = command.required("-o");
    CompressOptions compress = compress_options(command);
    LinkOptions link = link_options(command, name_from_output(out), "the output's name");
    // Done before collecting or compressing, so an architecture mismatch fails at once.
    match_main_program(command, &link);
    TempDirectory work;
    std::filesystem::path attached = work.path() / "attached.bin";
    IndexContent index = write_attached(command, compress, attached);
    // The attached data are the packer's own, in its private directory.
    LinkOptions linked = link_launcher(attached, out, link, &index.records, nullptr, &index.times, true);
    std::optional<uint64_t> excluded;
    // The excluded count is shown only when --exclude was given, even when it is 0.
    if (command.flag("--exclude")) excluded = index.excluded;
    if (!command.flag("--quiet")) print_summary(out, linked, command.flag("--name"), excluded);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped when present; an argc of 0 leaves no arguments.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& arg : args) {
    // The scan stops at "--", so "--help" after it is an operand. Before it, --help or --version
    // anywhere wins over every other argument, even an unknown command.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::vector<std::string> specs = default_target_specs("NAME");
      // Fills kUsage's four conversions in order. It takes the first two default specs for the
      // name NAME.
      printf(kUsage, specs[0].c_str(), specs[1].c_str(), DEFAULT_VERSION_DIGITS, DEFAULT_KEEP_BUILDS);
      return 0;
    }
    if (arg == "--version") {
      puts("vorlan-pack " VORLAN_VERSION);
      return 0;
    }
  }
  try {
    // parse and run report failures by throwing, and each handler below picks the exit status.
    return run(parse(args));
  } catch (const UsageError& error) {
    fprintf(stderr, "vorlan-pack: error: %s\nTry 'vorlan-pack --help' for more information.\n",
            error.message.c_str());
  } catch (const DamagedLauncher& error) {
    // Flushes what stdout already holds, such as part of a listing, so it comes out before the
    // error on stderr.
    fflush(stdout);
    fprintf(stderr, "vorlan-pack: error: %s\n", error.what());
    // A damaged launcher is caught ahead of the general handler, so its status stays 1, apart from
    // the 2 of other failures.
    return 1;
  } catch (const std::exception& error) {
    fflush(stdout);
    fprintf(stderr, "vorlan-pack: error: %s\n", error.what());
  }
  // Reached after a usage error or any other std::exception: status 2.
  return 2;
}
