/*
 * Turns the embedding template into section contents without an external assembler.
 * assemble_template runs an Assembler over the text: comments are stripped, and each line goes
 * through statement, which opens sections, records labels and appends bytes or whole-file pieces,
 * leaving each data value as a zero-filled slot with a Fixup. Once every label is known, run
 * resolves the fixups into those slots and drops sections holding neither bytes nor labels.
 * copy_file_piece later streams the file pieces into the output.
 */
#include "pack/assemble.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

#include "format/format.h"
#include "pack/errors.h"

namespace fs = std::filesystem;

namespace {

// A data value waiting for its labels. The slot is named by section index, piece index and byte
// offset rather than by pointer, since later appends may move the vectors and strings holding it.
struct Fixup {
  size_t section;
  size_t piece;
  size_t offset;
  int width;
  std::string expression;
  size_t line;
};

// Every refusal throws PackError naming the template line.
[[noreturn]] void refuse(size_t line, std::string_view why) {
  throw PackError("embedding template, line " + std::to_string(line) + ": " + std::string(why));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_label_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }

// Drops /* */ comments, keeping line breaks so that line numbers still hold.
std::string without_comments(std::string_view source) {
  std::string out;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source.compare(i, 2, "/*") == 0) {
      size_t end = source.find("*/", i + 2);
      if (end == std::string_view::npos) end = source.size();
      // Only line breaks inside a comment survive, so later lines keep their numbers; an unclosed
      // comment runs to the end of the text.
      for (size_t j = i; j < end; ++j)
        if (source[j] == '\n') out += '\n';
      i = end + 1;
      continue;
    }
    out += source[i];
  }
  return out;
}

// Splits on commas outside double quotes; a quote right after a backslash does not toggle quoting.
// Empty text gives no operands, while 'a,' gives 'a' and an empty operand.
std::vector<std::string> split_operands(std::string_view text) {
  std::vector<std::string> out;
  bool quoted = false;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
    if (c == ',' && !quoted) {
      out.emplace_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!trim(current).empty() || !out.empty()) out.emplace_back(trim(current));
  return out;
}

// Unsigned decimal, or hexadecimal after 0x; there is no sign, the whole text must be consumed,
// and an overflowing value is refused. '0x' alone is read as decimal and refused.
std::optional<uint64_t> parse_integer(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The bytes of a quoted string with the escapes templates need.
std::string parse_string(std::string_view text, size_t line) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') refuse(line, "expected a quoted string");
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= text.size()) refuse(line, "string ends in a backslash");
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: refuse(line, std::string("unsupported escape \\") + text[i]);
    }
  }
  return out;
}

// State of one pass: sections in the order they first appear, the current one, labels with their
// section and offset, and the pending fixups.
class Assembler {
 public:
  explicit Assembler(const TemplateInputs& inputs) : inputs_(inputs) {}

  std::vector<AssembledSection> run(std::string_view source) {
    std::string text = without_comments(source);
    size_t line_number = 0;
    size_t start = 0;
    // start <= size lets a last line without a newline be read; a trailing newline adds one empty
    // line, which statement ignores.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ++line_number;
      statement(trim(std::string_view(text).substr(start, end - start)), line_number);
      start = end + 1;
    }
    // Fixups are resolved before the sections are moved out, since they index into sections_.
    for (const Fixup& fixup : fixups_) resolve(fixup);
    std::vector<AssembledSection> out;
    for (AssembledSection& section : sections_)
      if (section.size > 0 || !section.labels.empty()) out.push_back(std::move(section));
    return out;
  }

 private:
  AssembledSection& current(size_t line) {
    // Before the first .section there is nowhere to put bytes or labels.
    if (!current_) refuse(line, "bytes or a label before any .section");
    return sections_[*current_];
  }

  std::string& tail_bytes(size_t line) {
    AssembledSection& section = current(line);
    // A new byte piece starts after a file piece, so a file piece is never written into and data
    // keep their order around it.
    if (section.pieces.empty() || section.pieces.back().is_file()) section.pieces.emplace_back();
    return section.pieces.back().bytes;
  }

  void append(std::string_view bytes, size_t line) {
    tail_bytes(line) += bytes;
    current(line).size += bytes.size();
  }

  void statement(std::string_view text, size_t line) {
    if (text.empty()) return;
    if (text.front() == '#') refuse(line, "preprocessor lines are not supported");
    // A label, possibly followed by a statement.
    size_t name_end = 0;
    while (name_end < text.size() && is_label_char(text[name_end])) ++name_end;
    // A run of label characters ending in ':' is a label, unless it starts with '.', which keeps
    // directives from being read as labels. The rest of the line is parsed again as a statement,
    // so 'start: .byte 1' works.
    if (name_end > 0 && name_end < text.size() && text[name_end] == ':' && text.front() != '.') {
      std::string name(text.substr(0, name_end));
      AssembledSection& section = current(line);
      // Labels share one namespace across all sections; a label's offset is the section's size at
      // that point.
      if (labels_.count(name)) refuse(line, "label '" + name + "' defined twice");
      labels_[name] = {*current_, section.size};
      section.labels[name] = section.size;
      statement(trim(text.substr(name_end + 1)), line);
      return;
    }
    size_t space = text.find_first_of(" \t");
    std::string directive(text.substr(0, space));
    std::string_view rest = space == std::string_view::npos ? std::string_view() : trim(text.substr(space));
    std::vector<std::string> operands = split_operands(rest);

    if (directive == ".section") {
      if (operands.empty()) refuse(line, ".section without a name");
      select_section(operands[0]);
    } else if (directive == ".balign" || directive == ".p2align") {
      std::optional<uint64_t> value = operands.size() == 1 ? parse_integer(operands[0]) : std::nullopt;
      if (!value || *value >= 64) refuse(line, directive + " needs one small integer");
      // .p2align n means 2 to the n; n below 64 keeps the shift defined.
      uint64_t alignment = directive == ".balign" ? *value : uint64_t{1} << *value;
      if (alignment == 0 || (alignment & (alignment - 1)) != 0) refuse(line, "alignment must be a power of two");
      AssembledSection& section = current(line);
      section.alignment = std::max(section.alignment, alignment);
      // Pads with zeros to the next multiple: size 13 with alignment 8 adds 3 bytes, size 16 adds
      // none. The section keeps the largest alignment asked of it.
      append(std::string((alignment - section.size % alignment) % alignment, '\0'), line);
    } else if (directive == ".incbin") {
      if (operands.size() != 1) refuse(line, ".incbin needs exactly a file name");
      std::string name = parse_string(operands[0], line);
      auto input = inputs_.find(name);
      if (input == inputs_.end()) refuse(line, "no input named '" + name + "'");
      // A file input is referenced whole, not read, and adds its file_size to the section.
      if (input->second.is_file()) {
        current(line).pieces.push_back(input->second);
        current(line).size += input->second.size();
      } else {
        append(input->second.bytes, line);
      }
    } else if (directive == ".byte" || directive == ".short" || directive == ".2byte" || directive == ".long" ||
               directive == ".4byte" || directive == ".quad" || directive == ".8byte") {
      int width = directive == ".byte" ? 1
                  : (directive == ".short" || directive == ".2byte") ? 2
                  : (directive == ".long" || directive == ".4byte") ? 4
                                                                     : 8;
      if (operands.empty()) refuse(line, directive + " without a value");
      for (const std::string& expression : operands) {
        // tail_bytes runs first because it may open a new piece; the slot then lies in the last
        // piece at the current end of its bytes, zero-filled until resolve writes it.
        std::string& bytes = tail_bytes(line);
        AssembledSection& section = current(line);
        fixups_.push_back({*current_, section.pieces.size() - 1, bytes.size(), width, expression, line});
        bytes.append(static_cast<size_t>(width), '\0');
        section.size += static_cast<uint64_t>(width);
      }
    } else if (directive == ".zero" || directive == ".skip") {
      std::optional<uint64_t> count = operands.size() == 1 ? parse_integer(operands[0]) : std::nullopt;
      if (!count || *count > (uint64_t{1} << 20)) refuse(line, directive + " needs one integer up to 1 MiB");
      append(std::string(*count, '\0'), line);
    } else if (directive == ".ascii" || directive == ".asciz" || directive == ".string") {
      for (const std::string& operand : operands) {
        std::string bytes = parse_string(operand, line);
        // .asciz and .string add a NUL after each operand; .ascii adds none.
        if (directive != ".ascii") bytes += '\0';
        append(bytes, line);
      }
    } else if (directive == ".globl" || directive == ".global" || directive == ".type" || directive == ".size" ||
               directive == ".hidden") {
      // Symbol attributes: the prebuilt launcher already carries them.
    } else {
      refuse(line, "unsupported statement '" + directive + "'");
    }
  }

  // Naming a section again continues it, so sections keep the order they first appeared in.
  void select_section(const std::string& name) {
    for (size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].name == name) {
        current_ = i;
        return;
      }
    }
    sections_.push_back({});
    sections_.back().name = name;
    current_ = sections_.size() - 1;
  }

  // Integers and labels joined by + and -; the labels must cancel out
  // within one section, as only distances inside a section are known
  // before the launcher is laid out.
  void resolve(const Fixup& fixup) {
    std::string_view text = fixup.expression;
    int64_t value = 0;
    std::map<size_t, int> weight_per_section;
    int sign = 1;
    // Terms lie between + and - signs. Each label adds its offset with its sign and adds the sign
    // to its section's weight. Example: 'end - start + 4' in one section gives weight 0 and the
    // value end's offset minus start's plus 4.
    while (true) {
      text = trim(text);
      if (text.empty()) refuse(fixup.line, "incomplete expression '" + fixup.expression + "'");
      size_t end = 0;
      while (end < text.size() && text[end] != '+' && text[end] != '-') ++end;
      std::string term(trim(text.substr(0, end)));
      if (std::optional<uint64_t> number = parse_integer(term)) {
        value += sign * static_cast<int64_t>(*number);
      } else {
        auto label = labels_.find(term);
        if (label == labels_.end()) refuse(fixup.line, "unknown label '" + term + "'");
        value += sign * static_cast<int64_t>(label->second.second);
        weight_per_section[label->second.first] += sign;
      }
      if (end == text.size()) break;
      sign = text[end] == '-' ? -1 : 1;
      text.remove_prefix(end + 1);
    }
    // A nonzero weight would need an absolute address, which is not known here.
    for (const auto& [section, weight] : weight_per_section)
      if (weight != 0) refuse(fixup.line, "'" + fixup.expression + "' depends on where the launcher is loaded");
    // A width w below 8 accepts -2^(8w-1) through 2^(8w)-1, so signed and unsigned values both
    // fit; a byte takes -128 to 255. Eight-byte values are never range-checked.
    if (fixup.width < 8 && (value < -(int64_t{1} << (8 * fixup.width - 1)) ||
                            value >= (int64_t{1} << (8 * fixup.width)))) {
      refuse(fixup.line, "'" + fixup.expression + "' does not fit in " + std::to_string(fixup.width) + " bytes");
    }
    // The low width bytes go little-endian into the slot reserved when the directive was read.
    std::string& bytes = sections_[fixup.section].pieces[fixup.piece].bytes;
    store_little_endian(reinterpret_cast<unsigned char*>(bytes.data() + fixup.offset), static_cast<uint64_t>(value),
                        fixup.width);
  }

  const TemplateInputs& inputs_;
  std::vector<AssembledSection> sections_;
  std::optional<size_t> current_;
  std::map<std::string, std::pair<size_t, uint64_t>> labels_;  // section index, offset
  std::vector<Fixup> fixups_;
};

}  // namespace

SectionPiece file_piece(std::shared_ptr<const FileDescriptor> source, const fs::path& path, uint64_t size) {
  SectionPiece piece;
  piece.file = path;
  piece.source = std::move(source);
  piece.file_size = size;
  return piece;
}

// Reads at explicit offsets, so the source descriptor's own position is untouched, and writes
// file_size bytes at fd's current position.
void copy_file_piece(const SectionPiece& piece, int fd, const fs::path& path) {
  const int source = piece.source->get();
  uint64_t offset = 0;
  bool kernel_copy = true;
  std::string buffer;
  while (offset < piece.file_size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(piece.file_size - offset, uint64_t{1} << 30));
    ssize_t done = -1;
    // copy_file_range comes first, in chunks of at most 1 GiB. On EXDEV, EINVAL, ENOSYS or
    // EOPNOTSUPP the rest of the copy switches to pread and write through a buffer of at most 1
    // MiB. EINTR retries the same chunk.
    if (kernel_copy) {
      loff_t from = static_cast<loff_t>(offset);
      done = copy_file_range(source, &from, fd, nullptr, chunk, 0);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
      if (done < 0) throw_errno_error("cannot write", path, errno);
    } else {
      buffer.resize(std::min<size_t>(chunk, size_t{1} << 20));
      done = pread(source, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) throw_errno_error("cannot read attached data", piece.file, errno);
      write_or_throw(fd, std::string_view(buffer.data(), static_cast<size_t>(done)), path);
    }
    // Zero bytes before file_size is reached means the file is now shorter than when it was sized.
    if (done == 0) throw_pack_error("cannot read attached data", piece.file, "the file shrank while being copied");
    offset += static_cast<uint64_t>(done);
  }
}

std::vector<AssembledSection> assemble_template(std::string_view source, const TemplateInputs& inputs) {
  return Assembler(inputs).run(source);
}
