// Launchers written without a compiler from the prebuilt image vorlan-pack
// carries: they run like linked ones, tools accept them, the same inputs
// give the same bytes, and a damaged image is refused.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "embed_template.h"
#include "pack/assemble.h"
#include "image/elf.h"
#include "pack/embed.h"
#include "pack/errors.h"
#include "pack/fd.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary tree holding an application directory with the probe as its
// main program, a data file and a relative directory link, so every packed launcher in a test has
// the same input to unpack.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_ / "app";
    vt::install_probe(app_);
    vt::write_file(app_ / "data/notes.txt", "notes\n");
    fs::create_directory_symlink("data", app_ / "link");
    // no_toolchain points the packer's TMPDIR here, so the directory must exist before any pack
    // runs.
    fs::create_directories(temp_ / "tmp");
  }

  // PATH holds no compiler, CXX is unset, nothing points at the archive.
  vt::RunOptions no_toolchain() const {
    vt::RunOptions options;
    // PATH names a directory the fixture does not create, so the packer can find no executable
    // through it.
    options.env["PATH"] = (temp_ / "empty-bin").string();
    options.env["CXX"] = std::nullopt;
    options.env["VORLAN_LAUNCHER_ARCHIVE"] = "/nowhere/libvorlan_launcher.a";
    options.env["TMPDIR"] = (temp_ / "tmp").string();
    return options;
  }

  // The version 7.1 and name app fix where a launcher unpacks under the home: .cache/app/7.1, as
  // the first test reads back; extra arguments follow the fixed ones.
  fs::path pack(const std::string& name, const std::vector<std::string>& extra = {}) {
    fs::path out = temp_ / name;
    std::vector<std::string> args = {"pack", app_.string(), "--main", "app", "-o", out.string(), "--quiet",
                                     "--level", "3", "--app-version", "7.1", "--name", "app"};
    args.insert(args.end(), extra.begin(), extra.end());
    vt::RunOptions options = no_toolchain();
    // With --link-with-compiler the test's own environment is kept so the compiler and archive can
    // be found; every other pack runs in the stripped environment, which shows the image path
    // needs neither.
    if (std::find(extra.begin(), extra.end(), "--link-with-compiler") != extra.end()) options = {};
    vt::RunResult packed = vt::run(vt::pack_exe(), args, options);
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void;
    // after a failed pack the path is still returned and the later checks on it fail.
    EXPECT_EQ(packed.exit_code(), 0) << packed.err;
    return out;
  }

  // The second argument holds a space, so both launchers' argument passing is compared too;
  // entries of `more` override those of the home environment.
  vt::RunResult start(const fs::path& launcher, const std::string& home, const vt::EnvChanges& more = {}) {
    vt::RunOptions options;
    options.env = vt::home_env(temp_ / home);
    for (const auto& [name, value] : more) options.env[name] = value;
    return vt::run(launcher, {"one", "two words"}, options);
  }

  vt::TempDir temp_;
  fs::path app_;
};

// objcopy writes the one section to a file named by appending the section name to the launcher
// path, e.g. /t/written and .vorlan.info give /t/written.vorlan.info, which is then read back
// whole.
std::string section_bytes(const fs::path& launcher, const std::string& name) {
  vt::RunResult dump = vt::run("/usr/bin/objcopy", {"-O", "binary", "--only-section=" + name, launcher.string(),
                                                     launcher.string() + name});
  EXPECT_EQ(dump.exit_code(), 0) << dump.err;
  return vt::read_file(launcher.string() + name);
}

// One launcher is written from the prebuilt image with no toolchain, the other linked by a
// compiler; their runs, attached sections and listings must all match.
TEST_F(ImageTest, PacksWithoutAToolchainAndRunsLikeALinkedLauncher) {
  fs::path written = pack("written");
  fs::path linked = pack("linked", {"--link-with-compiler"});

  // Each runs from the same path into a fresh home, so that only the
  // process ids may differ between the two.
  auto run_from_one_place = [&](const fs::path& launcher, const vt::EnvChanges& env) {
    // Clearing the home makes each run unpack afresh instead of reusing the tree the other
    // launcher left.
    fs::remove_all(temp_ / "home");
    // Copying both to one fixed path makes the executable's own path identical in the two outputs.
    fs::copy_file(launcher, temp_ / "launcher", fs::copy_options::overwrite_existing);
    vt::RunResult result = start(temp_ / "launcher", "home", env);
    // The parent pid line differs between runs; it is cut up to but not including its newline, so
    // the rest of the output compares byte for byte.
    size_t parent = result.out.find("VORLAN_ONEFILE_PARENT=");
    if (parent != std::string::npos) result.out.erase(parent, result.out.find('\n', parent) - parent);
    return result;
  };
  // The second pass has the probe exit with 42, so passing on the exit status is compared as well
  // as a clean exit.
  for (const vt::EnvChanges& env : {vt::EnvChanges{}, vt::EnvChanges{{"PROBE_EXIT", "42"}}}) {
    vt::RunResult from_linked = run_from_one_place(linked, env);
    vt::RunResult from_written = run_from_one_place(written, env);
    EXPECT_EQ(from_written.exit_code(), env.empty() ? 0 : 42) << from_written.err;
    EXPECT_EQ(from_written.exit_code(), from_linked.exit_code());
    EXPECT_EQ(from_written.err, from_linked.err);
    EXPECT_EQ(from_written.out, from_linked.out);
    EXPECT_NE(from_written.out.find("argv[2]=two words"), std::string::npos) << from_written.out;
  }
  // The written launcher ran last, so this is its unpack: a regular file with its content and the
  // directory link with its relative target kept.
  EXPECT_EQ(vt::read_file(temp_ / "home/.cache/app/7.1/data/notes.txt"), "notes\n");
  EXPECT_EQ(fs::read_symlink(temp_ / "home/.cache/app/7.1/link"), "data");

  // The sections a launcher is read back by hold the very same bytes.
  for (const char* name : {ATTACHED_SECTION_NAME, INFO_SECTION_NAME, TARGETS_SECTION_NAME})
    EXPECT_EQ(section_bytes(written, name), section_bytes(linked, name)) << name;
  // The listing reads the same sections back through vorlan-pack, so equal output means the
  // written launcher is read like a linked one.
  vt::RunResult listed_written = vt::run(vt::pack_exe(), {"list", written.string()});
  vt::RunResult listed_linked = vt::run(vt::pack_exe(), {"list", linked.string()});
  EXPECT_EQ(listed_written.exit_code(), 0) << listed_written.err;
  EXPECT_EQ(listed_written.out, listed_linked.out);
}

TEST_F(ImageTest, SameInputsGiveTheSameBytesAndOtherTextsOtherBytes) {
  fs::path first = pack("first");
  fs::create_directories(temp_ / "elsewhere");
  // The same inputs packed to another directory must give identical bytes, so the output path
  // leaves no trace in the file.
  fs::path second = pack("elsewhere/second");
  EXPECT_EQ(vt::read_file(first), vt::read_file(second));

  // Only the target spec differs here, yet the build id must change with it.
  fs::path other = pack("other", {"--target-spec", "{HOME}/somewhere-else/{VERSION}"});
  vt::RunResult ids = vt::run("/usr/bin/readelf", {"-n", first.string(), other.string()});
  ASSERT_EQ(ids.exit_code(), 0) << ids.err;
  std::vector<std::string> found;
  // Each build id follows the ten-character label as 40 hex digits; readelf -n given two files
  // prints one per file, so exactly two are expected.
  for (size_t at = 0; (at = ids.out.find("Build ID: ", at)) != std::string::npos; at += 10)
    found.push_back(ids.out.substr(at + 10, 40));
  ASSERT_EQ(found.size(), 2u) << ids.out;
  EXPECT_NE(found[0], found[1]);
  EXPECT_NE(found[0], std::string(40, '0'));
}

// readelf finds nothing to complain about; strip and objcopy rewrite the
// file and what they write still runs and still reads back.
TEST_F(ImageTest, ToolsAcceptTheWrittenExecutable) {
  // Reuse set to stat gives the listing after each rewrite something to show, proving the info
  // section survived.
  fs::path written = pack("written", {"--reuse", "stat"});
  vt::RunResult headers = vt::run("/usr/bin/readelf", {"-h", "-l", "-S", "-W", written.string()});
  EXPECT_EQ(headers.exit_code(), 0);
  EXPECT_EQ(headers.err, "");
  EXPECT_EQ(headers.out.find("Warning"), std::string::npos) << headers.out;

  struct Rewrite {
    const char* tool;
    std::vector<std::string> args;
  };
  // strip writes a copy only with "-o copy", while objcopy takes the output as a second positional
  // argument; both get no other options.
  for (const Rewrite& rewrite : std::vector<Rewrite>{{"/usr/bin/strip", {}}, {"/usr/bin/objcopy", {}}}) {
    SCOPED_TRACE(rewrite.tool);
    fs::path copy = temp_ / (fs::path(rewrite.tool).filename().string() + "-copy");
    std::vector<std::string> args = rewrite.args;
    args.push_back(written.string());
    args.push_back(rewrite.tool == std::string("/usr/bin/strip") ? "-o" : copy.string());
    if (args.back() == "-o") args.push_back(copy.string());
    vt::RunResult rewritten = vt::run(rewrite.tool, args);
    ASSERT_EQ(rewritten.exit_code(), 0) << rewritten.err;
    // A separate home per tool makes each rewritten copy unpack on its own, and exit 5 shows the
    // probe really ran.
    vt::RunResult ran = start(copy, "home-" + fs::path(rewrite.tool).filename().string(), {{"PROBE_EXIT", "5"}});
    EXPECT_EQ(ran.exit_code(), 5) << ran.err;
    vt::RunResult verified = vt::run(vt::pack_exe(), {"verify", copy.string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.err;
    vt::RunResult listed = vt::run(vt::pack_exe(), {"list", copy.string()});
    EXPECT_NE(listed.out.find("reuse:       stat"), std::string::npos) << listed.out;
  }
}

// The written layout keeps the attached data in read-only memory that
// nothing follows, and its size in the info section.
TEST_F(ImageTest, AttachedDataLastInAReadOnlySegment) {
  fs::path written = pack("written");
  // read_launcher_image reports where the attached data lies in the file; the program headers are
  // then read straight from the file's bytes.
  FileDescriptor fd(open(written.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.is_open());
  LauncherImage image = read_launcher_image(fd.get(), written);
  std::string bytes = vt::read_file(written);
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  uint64_t highest_end = 0;
  const Elf64_Phdr* holder = nullptr;
  for (int i = 0; i < header.e_phnum; ++i) {
    auto* segment = reinterpret_cast<const Elf64_Phdr*>(bytes.data() + header.e_phoff + i * sizeof(Elf64_Phdr));
    if (segment->p_type != PT_LOAD) continue;
    highest_end = std::max(highest_end, segment->p_vaddr + segment->p_memsz);
    // The segment whose file range covers the whole attached range is the holder; if several did,
    // the last in table order would win.
    if (image.attached_offset >= segment->p_offset &&
        image.attached_offset + image.attached_size <= segment->p_offset + segment->p_filesz)
      holder = segment;
  }
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->p_flags, static_cast<Elf64_Word>(PF_R));
  // Its end in memory must equal the highest end of all loadable segments, so nothing is mapped
  // after the attached data.
  EXPECT_EQ(holder->p_vaddr + holder->p_memsz, highest_end);
}

// Each architecture's rewriting of a reference for its label's new place,
// on instructions as the compiler emits them: the field must then reach
// the new target, and what it cannot express is refused, not wrapped.
TEST(ArchitectureTable, ReferencesReachTheNewTarget) {
  const Architecture& x86 = *architecture_named("x86-64");
  const Architecture& arm = *architecture_named("aarch64");
  // The field and the expected values are both kept in host byte order, so the four bytes compare
  // as the instruction word.
  auto field_of = [](uint32_t value) {
    std::array<unsigned char, 4> field;
    memcpy(field.data(), &value, 4);
    return field;
  };
  auto value_of = [](const std::array<unsigned char, 4>& field) {
    uint32_t value;
    memcpy(&value, field.data(), 4);
    return value;
  };
  // adrp x0, <page>; add x0, x0, #lo12; ldr x1, [x0, #lo12]
  const uint32_t adrp = 0x90000000, add = 0x91000000, ldr64 = 0xf9400001;
  // x86-64 holds target minus place minus 4: 0x5000 - 0x1000 - 4 = 0x3ffc, and moving the target
  // by 0x120000 adds exactly that. An adrp from page 0x3000 to page 0x1000 is -2 pages, 0x1ffffe
  // in 21 bits: immlo 2, immhi 0x7ffff. An 8-byte load stores the low 12 bits divided by 8, so
  // 0x454, not a multiple of 8, cannot be named.
  struct Case {
    const char* what;
    const Architecture* architecture;
    unsigned type;
    uint64_t place, old_target, target;
    uint32_t field;
    MovedReference expected;
    uint32_t expected_field;
  } cases[] = {
      {"x86-64: an offset grows by the distance", &x86, R_X86_64_PC32, 0x1000, 0x5000, 0x125000, 0x3ffc,
       MovedReference::kMoved, 0x3ffc + 0x120000},
      {"x86-64: a call the same way", &x86, R_X86_64_PLT32, 0x1000, 0x5000, 0x4000, 0x3ffc, MovedReference::kMoved,
       0x2ffc},
      {"x86-64: past 2 GiB", &x86, R_X86_64_PC32, 0x1000, 0x5000, 0x5000 + (uint64_t{1} << 31), 0x3ffc,
       MovedReference::kOutOfReach, 0x3ffc},
      {"x86-64: a kind it cannot move", &x86, R_X86_64_GOTPCREL, 0x1000, 0x5000, 0x6000, 0, MovedReference::kUnknownKind,
       0},
      // 0x123456 - page of 0x1000: 0x122 pages; immlo 2, immhi 0x48.
      {"aarch64: adrp to a page further on", &arm, R_AARCH64_ADR_PREL_PG_HI21, 0x1000, 0x5000, 0x123456, adrp | 4 << 5,
       MovedReference::kMoved, adrp | 2u << 29 | 0x48u << 5},
      {"aarch64: adrp to a page before", &arm, R_AARCH64_ADR_PREL_PG_HI21, 0x3000, 0x5000, 0x1000, adrp | 0u << 5,
       MovedReference::kMoved, adrp | 2u << 29 | 0x7ffffu << 5},
      {"aarch64: adrp past 4 GiB", &arm, R_AARCH64_ADR_PREL_PG_HI21, 0x1000, 0x5000, uint64_t{1} << 33, adrp,
       MovedReference::kOutOfReach, adrp},
      {"aarch64: add of the low 12 bits", &arm, R_AARCH64_ADD_ABS_LO12_NC, 0x1004, 0x5010, 0x123456, add | 0x10 << 10,
       MovedReference::kMoved, add | 0x456u << 10},
      {"aarch64: an 8-byte load, scaled", &arm, R_AARCH64_LDST64_ABS_LO12_NC, 0x1008, 0x5010, 0x123458,
       ldr64 | 2 << 10, MovedReference::kMoved, ldr64 | (0x458u >> 3) << 10},
      {"aarch64: an 8-byte load of a place it cannot name", &arm, R_AARCH64_LDST64_ABS_LO12_NC, 0x1008, 0x5010,
       0x123454, ldr64 | 2 << 10, MovedReference::kOutOfReach, ldr64 | 2 << 10},
      {"aarch64: a call is no reference to data", &arm, R_AARCH64_CALL26, 0x1000, 0x5000, 0x6000, 0x94000000,
       MovedReference::kUnknownKind, 0x94000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<unsigned char, 4> field = field_of(c.field);
    EXPECT_EQ(c.architecture->move_reference(c.type, c.place, c.old_target, c.target, field.data()), c.expected);
    EXPECT_EQ(value_of(field), c.expected_field) << "refused references stay as they were";
  }
}

// Declared ahead so the test reads first; the checks are defined below it.
void expect_damaged_images_refused(const Architecture& architecture);

// Every way an image can be cut short or broken ends in an error naming
// the prebuilt launcher, never in a launcher written from garbage: the
// image of every architecture this packer carries.
TEST(PrebuiltImage, DamagedOrTruncatedImagesAreRefused) {
  // An architecture whose prebuilt image is empty is not carried by this packer and is skipped.
  for (const Architecture& architecture : architectures()) {
    SCOPED_TRACE(architecture.name);
    if (prebuilt_launcher_image(architecture).empty()) continue;
    expect_damaged_images_refused(architecture);
  }
}

// The template is assembled once over a 5000-byte attached file; the good image must be accepted,
// and each damaged copy must throw a PackError naming the prebuilt launcher and the expected
// reason.
void expect_damaged_images_refused(const Architecture& architecture) {
  vt::TempDir temp;
  vt::write_file(temp / "attached", std::string(5000, 'a'));
  LinkOptions options;
  std::vector<AssembledSection> sections =
      assemble_template(EMBED_TEMPLATE, template_inputs(temp / "attached", options));
  const std::string good(prebuilt_launcher_image(architecture));
  Elf64_Ehdr header;
  memcpy(&header, good.data(), sizeof header);

  // Every write truncates the same output file; only whether write_launcher_image throws is looked
  // at.
  auto write = [&](const std::string& image) {
    FileDescriptor out(open((temp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    write_launcher_image(image, sections, out.get(), temp / "out");
  };
  // The untouched image must pass, or the refusals below would prove nothing.
  ASSERT_NO_THROW(write(good));

  // Overwrites bytes at an offset in a copy of the good image, keeping its size.
  auto changed = [&](size_t offset, const std::string& bytes) {
    std::string image = good;
    image.replace(offset, bytes.size(), bytes);
    return image;
  };
  // Retypes every section of one type, e.g. the symbol table to PROGBITS, so the writer finds none
  // of it.
  auto section_type_changed = [&](uint32_t from, uint32_t to) {
    std::string image = good;
    for (int i = 0; i < header.e_shnum; ++i) {
      auto* section = reinterpret_cast<Elf64_Shdr*>(image.data() + header.e_shoff + i * sizeof(Elf64_Shdr));
      if (section->sh_type == from) section->sh_type = to;
    }
    return image;
  };
  // A name is matched with its terminating NUL and overwritten at the same length, so no
  // string-table offset moves.
  auto renamed = [&](const std::string& from, const std::string& to) {
    std::string image = good;
    for (size_t at = 0; (at = image.find(from + '\0', at)) != std::string::npos;) image.replace(at, to.size(), to);
    return image;
  };
  // Picks the loadable segment with the highest virtual address, the one holding the placeholders,
  // and applies the change to it.
  auto last_segment_changed = [&](const std::function<void(Elf64_Phdr*)>& change) {
    std::string image = good;
    Elf64_Phdr* last = nullptr;
    for (int i = 0; i < header.e_phnum; ++i) {
      auto* segment = reinterpret_cast<Elf64_Phdr*>(image.data() + header.e_phoff + i * sizeof(Elf64_Phdr));
      if (segment->p_type == PT_LOAD && (!last || segment->p_vaddr > last->p_vaddr)) last = segment;
    }
    change(last);
    return image;
  };
  // A machine number of neither architecture the expected message lists.
  uint16_t unknown_machine = EM_RISCV;
  struct Case {
    const char* what;
    std::string image;
    const char* expected;
  };
  // A section-name index of 0x7f7f lies past the section table, which must read as malformed
  // headers.
  std::vector<Case> cases = {
      {"empty", "", "truncated"},
      {"only the ELF header", good.substr(0, sizeof(Elf64_Ehdr)), "truncated"},
      {"half", good.substr(0, good.size() / 2), "truncated"},
      {"last byte missing", good.substr(0, good.size() - 1), "truncated"},
      {"not ELF", changed(0, "\x7f" "ELG"), "not an ELF file"},
      {"32-bit", changed(EI_CLASS, std::string(1, ELFCLASS32)), "not a position-independent executable for"},
      {"another machine",
       changed(offsetof(Elf64_Ehdr, e_machine), std::string(reinterpret_cast<const char*>(&unknown_machine), 2)),
       "not a position-independent executable for x86-64, aarch64"},
      {"no symbol table", section_type_changed(SHT_SYMTAB, SHT_PROGBITS), "no symbol table"},
      {"section names elsewhere", changed(offsetof(Elf64_Ehdr, e_shstrndx), std::string(2, '\x7f')),
       "malformed ELF headers"},
      {"placeholder renamed", renamed(INFO_SECTION_NAME, ".vorlan.infx"), "no placeholder section .vorlan.info"},
      {"placeholders writable", last_segment_changed([](Elf64_Phdr* last) { last->p_flags |= PF_W; }),
       "in a read-only segment of their own"},
      // A kernel with pages larger than the alignment could not map it.
      {"placeholders aligned to less than a page",
       last_segment_changed([&](Elf64_Phdr* last) { last->p_align = architecture.segment_alignment / 2; }),
       "does not align its placeholder segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ADD_FAILURE is reached only if write returned; an exception of another type is not caught
    // and fails the test.
    try {
      write(c.image);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find("the prebuilt launcher inside vorlan-pack"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
  // Any cut at all is noticed, wherever it falls.
  for (size_t size = 0; size < good.size(); size += 4093) {
    SCOPED_TRACE(size);
    EXPECT_THROW(write(good.substr(0, size)), PackError);
  }
}

TEST(EmbeddingTemplate, RefusesWhatItCannotLayOut) {
  TemplateInputs inputs;
  // The one input the templates may name: data.bin of three bytes.
  inputs["data.bin"].bytes = "abc";
  struct Case {
    const char* source;
    const char* expected;
  };
  // Each source breaks one rule: an unknown directive, an input not given, a value that depends on
  // the load address, a difference across sections, a byte overflow, a label defined twice, data
  // before any section, a preprocessor line.
  for (const Case& c : std::vector<Case>{
           {".section .a,\"a\"\n.byte 1\n.weird 3\n", "line 3: unsupported statement '.weird'"},
           {".section .a\n.incbin \"other.bin\"\n", "no input named 'other.bin'"},
           {".section .a\nx:\n.quad x\n", "depends on where the launcher is loaded"},
           {".section .a\nx:\n.section .b\ny:\n.quad y - x\n", "depends on where the launcher is loaded"},
           {".section .a\n.byte 256\n", "does not fit in 1 bytes"},
           {".section .a\nx:\nx:\n", "label 'x' defined twice"},
           {".byte 1\n", "before any .section"},
           {"#include \"x.h\"\n", "preprocessor"},
       }) {
    SCOPED_TRACE(c.source);
    try {
      assemble_template(c.source, inputs);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }

  // Layout: byte 7 at 0, .balign 8 pads to 8, so start is 8; data.bin ends at 11; two quads, end -
  // start = 3 and 0x10, fill 11 to 27 unaligned; "t\n" with its NUL ends at 30. The GNU-stack note
  // section yields no assembled section.
  std::vector<AssembledSection> sections = assemble_template(
      "/* a */ .section .a,\"a\",@progbits\n .byte 7\n .balign 8\nstart: .incbin \"data.bin\"\nend:\n"
      " .quad end - start, 0x10\n .asciz \"t\\n\"\n .section .note.GNU-stack,\"\",@progbits\n",
      inputs);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].alignment, 8u);
  EXPECT_EQ(sections[0].labels.at("start"), 8u);
  std::string bytes;
  for (const SectionPiece& piece : sections[0].pieces) bytes += piece.bytes;
  EXPECT_EQ(bytes, std::string("\x07\0\0\0\0\0\0\0abc", 11) + std::string("\x03\0\0\0\0\0\0\0", 8) +
                       std::string("\x10\0\0\0\0\0\0\0", 8) + std::string("t\n\0", 3));
  EXPECT_EQ(sections[0].size, bytes.size());
}

}  // namespace
