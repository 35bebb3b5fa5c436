// What the documentation promises: the manual page, the guide and the bash
// completion name every command and option `vorlan-pack --help` lists (and
// nothing it does not), and docs/format.md is enough to read a launcher: a
// reader written from it alone lists launchers as `vorlan-pack list` does.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/format.h"
#include "pathspec/pathspec.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = VORLAN_SOURCE_DIR;

// Every "-o", "--word-word" or "--word0" in text, roff's "\-" read as "-".
std::set<std::string> options_in(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  std::set<std::string> found;
  std::regex option(R"((?:^|[^\w-])(--[a-z][a-z0-9-]*[a-z0-9]|-[a-z])\b)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

std::string help_text() {
  vt::RunResult help = vt::run(vt::pack_exe(), {"--help"});
  EXPECT_EQ(help.exit_code(), 0) << help.err;
  return help.out;
}

// The commands of the usage lines: "  vorlan-pack COMMAND ...".
std::set<std::string> help_commands(const std::string& help) {
  std::set<std::string> commands;
  std::regex usage(R"(\n  vorlan-pack ([a-z]+) )");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), usage); it != std::sregex_iterator(); ++it) {
    commands.insert((*it)[1]);
  }
  return commands;
}

// The manual page's OPTIONS: each option with the commands its entry names,
// "(pack, link) ..." on the line after the option's; none for --help.
std::map<std::string, std::set<std::string>> man_options() {
  std::istringstream page(vt::read_file(kSource / "docs/man/vorlan-pack.1"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(page, line);) lines.push_back(line);
  std::map<std::string, std::set<std::string>> options;
  bool in_options = false;
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) in_options = lines[i] == ".SH OPTIONS";
    if (!in_options || lines[i] != ".TP") continue;
    std::set<std::string> commands;
    std::smatch named;
    if (std::regex_search(lines[i + 2], named, std::regex(R"(^\(([a-z, ]+)\))"))) {
      std::string list = named[1];
      std::regex word("[a-z]+");
      for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it) {
        commands.insert(it->str());
      }
    }
    for (const std::string& option : options_in(lines[i + 1])) options[option] = commands;
  }
  return options;
}

TEST(Docs, ManualPageAndGuideNameEveryOptionAndCommandOfHelp) {
  const std::string help = help_text();
  const std::set<std::string> options = options_in(help);
  const std::set<std::string> commands = help_commands(help);
  ASSERT_TRUE(options.count("--main") && options.count("-o") && options.count("--progress") && options.count("--argv0"))
      << help;
  ASSERT_EQ(commands, (std::set<std::string>{"pack", "payload", "link", "list", "clean", "verify", "extract"}));

  const auto man = man_options();
  std::set<std::string> in_man;
  for (const auto& [option, named] : man) in_man.insert(option);
  EXPECT_EQ(in_man, options) << "the manual page's OPTIONS and --help list different options";
  const std::string page = vt::read_file(kSource / "docs/man/vorlan-pack.1");
  EXPECT_NE(page.find(".TH VORLAN-PACK 1 "), std::string::npos);
  EXPECT_NE(page.find("\"vorlan " VORLAN_VERSION "\""), std::string::npos) << "the page names another version";
  for (const char* other : {"docs/man/vorlan.7"}) {
    EXPECT_NE(vt::read_file(kSource / other).find("\"vorlan " VORLAN_VERSION "\""), std::string::npos) << other;
  }
  for (const std::string& command : commands) {
    EXPECT_NE(page.find("\n.B " + command + "\n"), std::string::npos) << command << " has no entry in COMMANDS";
  }
  // Each option's entry names the commands that take it, and each exists.
  for (const auto& [option, named] : man) {
    if (option == "-h" || option == "--help" || option == "--version") continue;
    EXPECT_FALSE(named.empty()) << option << ": its entry names no command";
    for (const std::string& command : named) EXPECT_TRUE(commands.count(command)) << option << ": " << command;
  }

  const std::string guide = vt::read_file(kSource / "docs/packing.md");
  const std::set<std::string> in_guide = options_in(guide);
  for (const std::string& option : options) EXPECT_TRUE(in_guide.count(option)) << option << " is not in docs/packing.md";
  for (const std::string& command : commands) {
    EXPECT_NE(guide.find("`vorlan-pack " + command), std::string::npos) << command << " is not in docs/packing.md";
  }
}

// What a packed executable does, in vorlan(7) and the guide: every
// placeholder of the launcher's table and every variable it sets for the
// application.
TEST(Docs, LauncherPageAndGuideNameEveryPlaceholderAndVariable) {
  const std::string page = vt::read_file(kSource / "docs/man/vorlan.7");
  const std::string targets = vt::read_file(kSource / "docs/targets.md");
  ASSERT_GT(PLACEHOLDER_COUNT, 10u);
  for (size_t i = 0; i < PLACEHOLDER_COUNT; ++i) {
    const std::string name = std::string("{") + PLACEHOLDERS[i].name + "}";
    EXPECT_NE(page.find(name), std::string::npos) << name << " is not in vorlan(7)";
    EXPECT_NE(targets.find("`" + name + "`"), std::string::npos) << name << " is not in docs/targets.md";
  }

  // The variables are named in the launcher's sources, nowhere else.
  std::set<std::string> variables;
  std::regex variable(R"re("(VORLAN_(?:ONEFILE_[A-Z0-9_]+|ORIGINAL_ARGV0))")re");
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "pack") continue;
    const std::string text = vt::read_file(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable); it != std::sregex_iterator(); ++it) {
      variables.insert((*it)[1]);
    }
  }
  EXPECT_TRUE(variables.count("VORLAN_ONEFILE_TARGET") && variables.count("VORLAN_ONEFILE_BUILD_LOCK"));
  const std::string running = vt::read_file(kSource / "docs/running.md");
  for (const std::string& name : variables) {
    EXPECT_NE(page.find(name), std::string::npos) << name << " is not in vorlan(7)";
    EXPECT_NE(running.find("`" + name + "`"), std::string::npos) << name << " is not in docs/running.md";
  }
}

// What the completion offers after "vorlan-pack COMMAND -", run in bash
// with the two helpers of bash-completion it calls reduced to their core.
std::set<std::string> completed(const std::vector<std::string>& words) {
  std::string script =
      "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]};"
      " prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
      "_filedir() { COMPREPLY=(); }\n"
      "source \"$1\"\n"
      "shift\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "_vorlan_pack\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::vector<std::string> args = {"-c", script, "bash", (kSource / "completion/vorlan-pack.bash").string()};
  args.insert(args.end(), words.begin(), words.end());
  vt::RunResult ran = vt::run("/bin/bash", args);
  EXPECT_EQ(ran.exit_code(), 0) << ran.err;
  std::set<std::string> offered;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(Docs, CompletionOffersWhatTheManualPageGivesEachCommand) {
  const std::set<std::string> commands = help_commands(help_text());
  std::set<std::string> first = completed({"vorlan-pack", ""});
  for (const std::string& command : commands) EXPECT_TRUE(first.count(command)) << command;
  EXPECT_TRUE(first.count("--help") && first.count("--version"));

  std::map<std::string, std::set<std::string>> expected;
  for (const auto& [option, named] : man_options()) {
    for (const std::string& command : named) expected[command].insert(option);
  }
  for (const std::string& command : commands) {
    std::set<std::string> offered = completed({"vorlan-pack", command, "x", "-"});
    EXPECT_EQ(offered, expected[command]) << command;
  }
  EXPECT_EQ(completed({"vorlan-pack", "pack", "x", "--reuse", ""}), (std::set<std::string>{"checksum", "stat"}));
  EXPECT_EQ(completed({"vorlan-pack", "link", "x", "--stop-signal", "s"}), (std::set<std::string>{"same"}));
  EXPECT_EQ(completed({"vorlan-pack", "pack", "x", "--argv0", ""}), (std::set<std::string>{"launcher", "program"}));
  EXPECT_EQ(completed({"vorlan-pack", "link", "x", "--arch", "a"}),
            (std::set<std::string>{"aarch64", "amd64", "arm64"}));
  // A fixed argument is free text: neither options nor files are offered.
  EXPECT_EQ(completed({"vorlan-pack", "pack", "x", "--arg", "-"}), (std::set<std::string>{}));
}

class FormatReader : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/python3", "/usr/bin/zstd"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (./dev installs it)";
    }
  }

  // The reader's verdict on launcher against the packer's own listing.
  vt::RunResult compare(const fs::path& launcher, const fs::path& listed_from) {
    vt::RunResult listed = vt::run(vt::pack_exe(), {"list", listed_from.string(), "--json"});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    fs::path listing = temp_ / (launcher.filename().string() + ".json");
    vt::write_file(listing, listed.out);
    return vt::run("/usr/bin/python3", {(kSource / "tests/format_reader.py").string(), launcher.string(),
                                        listing.string()});
  }

  vt::TempDir temp_;
};

// Launchers that use every part of the format: several frames, a file
// longer than a frame, an empty file, links, a hard link, a copy, empty
// directories (one of them emptied by --exclude), names that are not UTF-8,
// every setting away from its default (the command settings too, and
// variables without arguments), an index without times (link of
// bare attached data), and one stripped of its symbols.
TEST_F(FormatReader, ListsLaunchersAsThePackerDoes) {
  fs::path app = temp_ / "app";
  vt::make_sample_app(app);
  vt::write_file(app / "big/noise", vt::noise((9 << 20) + 17, 3));
  vt::write_file(app / "big/small-after", "after the long record\n");
  vt::write_file(app / "empty", "");
  vt::write_file(app / "caf\xc3\xa9 \xff name", "not UTF-8\n", fs::perms::owner_all);
  fs::create_symlink("big/../empty", app / "to-empty");
  fs::create_hard_link(app / "big/small-after", app / "hard");
  vt::write_file(app / "same", "after the long record\n", fs::perms::owner_all);
  fs::create_directories(app / "hollow");
  vt::write_file(app / "pruned/left-out/file", "excluded\n");
  fs::path payload = temp_ / "payload";

  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"defaults", {"--exclude", "left-out/"}},
      {"settings",
       {"--name", "other", "--target-spec", "/opt/{UID}/x", "--target-spec", "{TEMP}/y-{VERSION}", "--app-version",
        "2.0 \xfe", "--keep-builds", "3", "--reuse", "stat", "--stop-signal", "same", "--stop-grace", "0",
        "--forward-signals", "HUP,winch,RTMIN+3,RTMAX-2,RTMAX", "--progress", "never", "--argv0", "program",
        "--arg", "-s", "--arg", "", "--arg", "{TARGET}/main.py \xff", "--env", "A=1", "--env", "B={TARGET}/bin:="}},
      {"keep-all", {"--target-spec", "{HOME}/z", "--window-log", "27", "--env", "ONLY=variables"}},
  };
  for (const Case& one : cases) {
    fs::path launcher = temp_ / one.name;
    vt::pack_launcher(app, "app", launcher, one.options);
    vt::RunResult read = compare(launcher, launcher);
    EXPECT_EQ(read.exit_code(), 0) << one.name << ": " << read.out << read.err;
  }
  // The new kinds are really there for the reader to read.
  vt::RunResult listed = vt::run(vt::pack_exe(), {"list", (temp_ / "defaults").string(), "--json"});
  for (const char* record : {R"("kind": "hardlink", "size": 22, "crc32": "[0-9a-f]{8}", "name": "hard", "source": "big/small-after")",
                             R"("kind": "copy", "size": 22, "crc32": "[0-9a-f]{8}", "name": "same", "source": "big/small-after")",
                             R"("kind": "directory", "name": "hollow")"}) {
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(record))) << record << " missing from\n" << listed.out;
  }
  // What --exclude emptied is left out with what it held.
  EXPECT_EQ(listed.out.find(R"("name": "pruned)"), std::string::npos) << listed.out;

  vt::RunResult made = vt::run(vt::pack_exe(), {"payload", app.string(), "--main", "app", "-o", payload.string(),
                                                "--level", "1", "--quiet"});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  fs::path linked = temp_ / "linked";
  vt::RunResult link = vt::run(vt::pack_exe(), {"link", payload.string(), "-o", linked.string(), "--quiet"});
  ASSERT_EQ(link.exit_code(), 0) << link.err;
  vt::RunResult read = compare(linked, linked);
  EXPECT_EQ(read.exit_code(), 0) << read.out << read.err;

  if (fs::exists("/usr/bin/strip")) {
    fs::path stripped = temp_ / "stripped";
    vt::RunResult strip = vt::run("/usr/bin/strip", {"-o", stripped.string(), (temp_ / "settings").string()});
    ASSERT_EQ(strip.exit_code(), 0) << strip.err;
    read = compare(stripped, stripped);
    EXPECT_EQ(read.exit_code(), 0) << read.out << read.err;
  }

  // The comparison can fail: another launcher's listing differs.
  read = compare(temp_ / "defaults", temp_ / "settings");
  EXPECT_EQ(read.exit_code(), 1);
  EXPECT_NE(read.err.find("format_reader: "), std::string::npos) << read.err;
}

// The ELF machine is the architecture `list` names: a launcher written for
// each architecture reads as the packer lists it, whichever machine runs
// the reader.
TEST_F(FormatReader, ReadsTheArchitectureFromTheMachine) {
  fs::path app = temp_ / "app";
  vt::make_sample_app(app);
  fs::path payload = temp_ / "payload";
  vt::RunResult made = vt::run(vt::pack_exe(), {"payload", app.string(), "--main", "app", "-o", payload.string(),
                                                "--level", "1", "--quiet"});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  std::vector<std::string> missing;
  for (const char* arch : {"x86-64", "aarch64"}) {
    fs::path linked = temp_ / (std::string("linked-") + arch);
    vt::RunResult link =
        vt::run(vt::pack_exe(), {"link", payload.string(), "-o", linked.string(), "--arch", arch, "--quiet"});
    if (link.err.find("carries no launcher for") != std::string::npos) {
      missing.push_back(arch);
      continue;
    }
    ASSERT_EQ(link.exit_code(), 0) << arch << ": " << link.err;
    vt::RunResult listed = vt::run(vt::pack_exe(), {"list", linked.string(), "--json"});
    EXPECT_NE(listed.out.find("\"architecture\": \"" + std::string(arch) + "\""), std::string::npos) << listed.out;
    vt::RunResult read = compare(linked, linked);
    EXPECT_EQ(read.exit_code(), 0) << arch << ": " << read.out << read.err;
  }
  // The comparison can fail on the machine alone.
  if (missing.empty()) {
    vt::RunResult read = compare(temp_ / "linked-x86-64", temp_ / "linked-aarch64");
    EXPECT_EQ(read.exit_code(), 1);
    EXPECT_NE(read.err.find("architecture"), std::string::npos) << read.err;
  } else {
    GTEST_SKIP() << "this vorlan-pack carries no launcher for " << missing.front()
                 << " (its cross toolchain is missing; ./dev installs it)";
  }
}

// The reader checks what the page says to check: a changed content byte
// fails its CRC-32, a changed trailer the frames' length, a hard link that
// loses its source's execute bit or gains a second kind its flags.
TEST_F(FormatReader, FindsWhatThePageSaysToCheck) {
  fs::path app = temp_ / "app";
  vt::write_file(app / "run", "#!/bin/sh\necho hello\n", fs::perms::owner_all);
  fs::create_hard_link(app / "run", app / "twin");
  fs::path payload = temp_ / "payload";
  vt::RunResult made = vt::run(vt::pack_exe(), {"payload", app.string(), "--main", "run", "-o", payload.string(),
                                                "--level", "1", "--quiet"});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  const std::string good = vt::read_file(payload);

  // The entry stream's content stored raw, so one byte of it can be changed
  // in place: "hello" sits inside the compressed frame as it is.
  std::string content = good;
  size_t at = content.find("hello");
  ASSERT_NE(at, std::string::npos) << "the content is not stored raw";
  content[at] = 'j';
  std::string trailer = good;
  trailer[trailer.size() - 8] ^= 1;
  // The hard link's name and flags (executable hard link) sit raw too.
  const std::string twin("twin\0\x09", 6);
  at = good.find(twin);
  ASSERT_NE(at, std::string::npos) << "the hard link's record is not stored raw";
  std::string plain = good;
  plain[at + 5] = ENTRY_HARDLINK;
  std::string two_kinds = good;
  two_kinds[at + 5] = ENTRY_HARDLINK | ENTRY_COPY | ENTRY_EXECUTABLE;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"content", content, "content CRC-32"},
      {"trailer", trailer, "magic or trailer"},
      {"execute-bit", plain, "differs in its execute bit"},
      {"two-kinds", two_kinds, "of no one kind"},
  };
  fs::path reference = temp_ / "reference";
  vt::link_launcher_bytes(good, reference);
  for (const Case& one : cases) {
    fs::path launcher = temp_ / one.name;
    vt::link_launcher_bytes(one.bytes, launcher);
    vt::RunResult read = compare(launcher, reference);
    EXPECT_NE(read.exit_code(), 0) << one.name;
    EXPECT_NE(read.err.find(one.message), std::string::npos) << one.name << ": " << read.err;
  }
}

}  // namespace
