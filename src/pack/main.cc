// vorlan-pack: turns an application directory into a launcher executable.
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/attached.h"
#include "pack/embed.h"
#include "pack/entries.h"
#include "pack/output.h"
#include "payload/format.h"

namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  vorlan-pack pack APP_DIR --main REL -o OUT [options]\n"
    "  vorlan-pack payload APP_DIR --main REL -o FILE [compression options]\n"
    "  vorlan-pack link FILE -o OUT [launcher options]\n"
    "  vorlan-pack --help | --version\n"
    "\n"
    "pack      builds a launcher for APP_DIR in one step.\n"
    "payload   writes only the attached data for APP_DIR to FILE.\n"
    "link      builds a launcher carrying FILE's bytes as its attached data.\n"
    "\n"
    "  --main REL          program to run, relative to APP_DIR; a regular file\n"
    "  -o, --output PATH   file to write; replaced only once it is complete\n"
    "Compression options:\n"
    "  --level N           Zstandard level, 1..22 (default 19)\n"
    "  --window-log N      log2 of the window, 10..27 (default: the smallest\n"
    "                      that holds all the data, at most 27)\n"
    "  --threads N         compression worker threads (default 0: none)\n"
    "Launcher options:\n"
    "  --target-spec SPEC  where the launcher unpacks\n"
    "                      (default {CACHE_DIR}/quorvel/{VERSION})\n"
    "  --app-version V     the {VERSION} of the target spec (default 0.21.0)\n";

// Raised for a malformed command line; printed with a pointer to --help.
struct UsageError {
  std::string message;
};

struct Command {
  std::string name;
  std::string input;
  std::map<std::string, std::string> options;

  std::optional<std::string> option(const std::string& key) const {
    auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  std::string required(const std::string& key) const {
    auto value = option(key);
    if (!value) throw UsageError{"'" + name + "' needs " + key};
    return *value;
  }
};

const std::map<std::string, std::vector<std::string>>& command_options() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"payload", {"--main", "-o", "--level", "--window-log", "--threads"}},
      {"link", {"-o", "--target-spec", "--app-version"}},
      {"pack",
       {"--main", "-o", "--target-spec", "--app-version", "--level", "--window-log",
        "--threads"}},
  };
  return table;
}

Command parse(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command given"};
  Command command;
  command.name = args[0];
  auto allowed = command_options().find(command.name);
  if (allowed == command_options().end())
    throw UsageError{"unknown command '" + command.name + "'"};

  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string key = arg;
    std::optional<std::string> value;
    if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      key = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (key == "--output") key = "-o";
    const std::vector<std::string>& keys = allowed->second;
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw UsageError{"unknown option '" + key + "' for '" + command.name + "'"};
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{"option '" + key + "' needs a value"};
      value = args[++i];
    }
    if (!command.options.emplace(key, *value).second)
      throw UsageError{"option '" + key + "' given more than once"};
  }
  if (positional.empty()) {
    throw UsageError{"'" + command.name + "' needs " +
                     (command.name == "link" ? "an attached data FILE" : "an APP_DIR")};
  }
  if (positional.size() > 1) throw UsageError{"unexpected argument '" + positional[1] + "'"};
  command.input = positional[0];
  return command;
}

int parse_number(const Command& command, const std::string& key, int low, int high,
                 int fallback) {
  auto text = command.option(key);
  if (!text) return fallback;
  int value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < low ||
      value > high) {
    throw UsageError{"option '" + key + "' needs a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                     *text + "'"};
  }
  return value;
}

CompressOptions compress_options(const Command& command) {
  CompressOptions options;
  options.level = parse_number(command, "--level", 1, ZSTD_maxCLevel(), options.level);
  options.window_log =
      parse_number(command, "--window-log", static_cast<int>(PAYLOAD_MIN_WINDOW_LOG),
                   static_cast<int>(PAYLOAD_MAX_WINDOW_LOG), options.window_log);
  ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  int max_threads = ZSTD_isError(workers.error) ? 0 : workers.upperBound;
  if (max_threads == 0 && command.option("--threads").value_or("0") != "0")
    throw UsageError{"option '--threads': this Zstandard library has no worker threads"};
  options.threads = parse_number(command, "--threads", 0, max_threads, options.threads);
  return options;
}

LinkOptions link_options(const Command& command) {
  LinkOptions options;
  if (auto spec = command.option("--target-spec")) options.target_spec = *spec;
  if (auto version = command.option("--app-version")) options.app_version = *version;
  return options;
}

std::vector<PackEntry> collect(const Command& command) {
  std::vector<std::string> warnings;
  std::vector<PackEntry> entries =
      collect_entries(command.input, command.required("--main"), &warnings);
  for (const std::string& warning : warnings)
    fprintf(stderr, "vorlan-pack: warning: %s\n", warning.c_str());
  return entries;
}

void run(const Command& command) {
  std::string out = command.required("-o");
  if (command.name == "payload") {
    CompressOptions options = compress_options(command);
    write_attached_data(collect(command), options, out);
  } else if (command.name == "link") {
    link_launcher(command.input, out, link_options(command));
  } else {
    CompressOptions compress = compress_options(command);
    LinkOptions link = link_options(command);
    std::vector<PackEntry> entries = collect(command);
    TempDirectory work;
    std::filesystem::path attached = work.path() / "attached.bin";
    write_attached_data(entries, compress, attached);
    link_launcher(attached, out, link);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      puts("vorlan-pack " VORLAN_VERSION);
      return 0;
    }
  }
  try {
    run(parse(args));
    return 0;
  } catch (const UsageError& error) {
    fprintf(stderr,
            "vorlan-pack: error: %s\nTry 'vorlan-pack --help' for more information.\n",
            error.message.c_str());
  } catch (const std::exception& error) {
    fprintf(stderr, "vorlan-pack: error: %s\n", error.what());
  }
  return 2;
}
