/*
 * Prints what vorlan-pack list shows about a launcher: its image settings, one row per record of
 * its attached data, the stream totals, and, when asked, the installed section. launcher.read
 * walks the records and hands each to a RecordVisitor. TextListing prints its row at once.
 * JsonListing keeps its rows so that print_listing can put them in the entries array once reading
 * is done. json_string turns any byte string into a JSON string literal, and entry_counts gives
 * the counts phrase that main.cc also prints.
 */
#include "pack/listing.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "format/format.h"
#include "pack/naming.h"
#include "pack/signals.h"

namespace {

// Links are told apart first; any other record is a file, and an executable one when it carries
// ENTRY_EXECUTABLE.
const char* kind_of(const Record& record) {
  if (record.is_link()) return "link";
  return (record.flags & ENTRY_EXECUTABLE) ? "executable" : "file";
}

// Entry stream bytes over attached bytes, with two decimals: 1000 stream bytes carried in 250
// attached bytes give "4.00". An empty attachment gives "0" rather than a division by zero.
std::string ratio_text(const StreamTotals& totals) {
  if (totals.attached_bytes == 0) return "0";
  char text[32];
  snprintf(text, sizeof text, "%.2f",
           static_cast<double>(totals.stream_bytes) / static_cast<double>(totals.attached_bytes));
  return text;
}

// Writes one line per record straight to out as the stream is read, so rows appear in stream order
// with nothing kept.
class TextListing : public RecordVisitor {
 public:
  explicit TextListing(FILE* out) : out_(out) {}
  void begin(const Record& record) override {
    // A link has no size or checksum, so "-" fills those columns to keep the rows aligned with
    // file rows.
    if (record.is_link()) {
      fprintf(out_, "%-10s %12s  %-8s  %s -> %s\n", kind_of(record), "-", "-", printable(record.name).c_str(),
              printable(record.link_target).c_str());
    } else {
      // Kind, size right-aligned in 12 columns, CRC-32 in hex, then the name passed through
      // printable.
      fprintf(out_, "%-10s %12" PRIu64 "  %s  %s\n", kind_of(record), record.size, hex32(record.checksum).c_str(),
              printable(record.name).c_str());
    }
  }

 private:
  FILE* out_;
};

// Builds one JSON object per record and keeps them in order; print_listing joins them into the
// entries array after the totals are known.
class JsonListing : public RecordVisitor {
 public:
  void begin(const Record& record) override {
    // Each object is indented four spaces, to sit inside the two-space-indented entries array.
    std::string line = "    {\"kind\": \"" + std::string(kind_of(record)) + "\", ";
    if (record.is_link()) {
      // Links carry name and target; files carry size, crc32 and name. Both names go through
      // json_string, so bytes that are not UTF-8 survive.
      line += "\"name\": " + json_string(record.name) + ", \"target\": " + json_string(record.link_target);
    } else {
      line += "\"size\": " + std::to_string(record.size) + ", \"crc32\": \"" + hex32(record.checksum) +
              "\", \"name\": " + json_string(record.name);
    }
    lines_.push_back(line + "}");
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

// JSON string of bytes that may not be UTF-8: valid sequences pass, each
// byte of an invalid one becomes \udcXX, the "surrogate escape" that a
// reader can map back to the original byte.
std::string json_string(std::string_view text) {
  // Bytes below 0x80 are handled one at a time. Any other byte starts a sequence whose length
  // comes from its leading bits.
  std::string out = "\"";
  auto escape = [&](unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20 || byte == 0x7f) {
        escape(byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // 0xc0 to 0xdf start 2 bytes, 0xe0 to 0xef 3, and 0xf0 and up 4. A continuation byte (0x80 to
    // 0xbf) gets length 0, so it is invalid on its own.
    size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values past
    // U+10FFFF, so both are refused here. A sequence cut off at the end of text is refused as
    // well.
    bool valid = length != 0 && i + length <= text.size() && byte >= 0xc2 && byte <= 0xf4;
    // Keeps the value bits of the lead byte: 0x7f >> 2 is 0x1f for two bytes, 0x0f for three, 0x07
    // for four.
    uint32_t code = valid ? byte & (0x7f >> length) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      // Each following byte must be 10xxxxxx and adds six bits. For 0xc3 0xa9, code is 0x03 << 6 |
      // 0x29 = 0xe9.
      valid = (next & 0xc0) == 0x80;
      code = code << 6 | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The smallest code each length may carry. 0xe0 0x80 0x80 decodes to 0, below 0x800, and is
    // refused.
    valid = valid && code >= kMinimum[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      escape(0xdc00 | byte);
      ++i;
    }
  }
  return out + "\"";
}

std::string entry_counts(const StreamTotals& totals) {
  // Picks the singular only for exactly one: 1 gives "1 entry" and 0 gives "0 entries".
  auto counted = [](uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  return counted(totals.records, "entry", "entries") + " (" + counted(totals.files, "file", "files") + ", " +
         counted(totals.links, "link", "links") + ")";
}

void print_listing(const LauncherFile& launcher, bool json, FILE* out, const std::vector<InstalledPlace>* installed) {
  const LauncherImage& image = launcher.image();
  std::vector<std::string> forwarded = forward_signal_names(image.forward_signals);
  // The text form: one labelled line per setting, with a "target spec:" line for each spec in
  // order, then the records and the totals.
  if (!json) {
    fprintf(out, "name:        %s\n", printable(image.name).c_str());
    for (const std::string& spec : image.target_specs) fprintf(out, "target spec: %s\n", printable(spec).c_str());
    fprintf(out, "keep builds: %s\nversion:     %s\nreuse:       %s\n", keep_builds_text(image.keep_builds).c_str(),
            printable(image.version).c_str(), image.reuse.c_str());
    std::string forward_text;
    // Forwarded signal names are joined with commas; an empty list prints as "none".
    for (const std::string& name : forwarded) forward_text += (forward_text.empty() ? "" : ",") + name;
    // A grace of 0 gets the note "(never killed)", since 0 means the application is never killed.
    fprintf(out, "stop signal: %s\nstop grace:  %" PRIu32 " s%s\nforward:     %s\nprogress:    %s\n",
            image.stop_signal.c_str(), image.stop_grace_seconds, image.stop_grace_seconds == 0 ? " (never killed)" : "",
            forward_text.empty() ? "none" : forward_text.c_str(), image.progress.c_str());
    fprintf(out, "arch:        %s\n", std::string(image.architecture->name).c_str());
    fprintf(out, "argv0:       %s\n", image.argv0.c_str());
    for (const std::string& argument : image.arguments) fprintf(out, "argument:    %s\n", printable(argument).c_str());
    for (const std::string& variable : image.environment)
      fprintf(out, "environment: %s\n", printable(variable).c_str());
    TextListing listing(out);
    // The rows are printed during this call, so they come between the settings and the totals
    // line.
    StreamTotals totals = launcher.read(listing, false);
    fprintf(out, "%s, %" PRIu64 " bytes of content; entry stream %" PRIu64 " bytes, compressed %" PRIu64
            " bytes, ratio %s\n",
            entry_counts(totals).c_str(), totals.content_bytes, totals.stream_bytes, totals.attached_bytes,
            ratio_text(totals).c_str());
    // The installed section comes last, and only when the caller looked it up. list always passes
    // it.
    if (installed != nullptr) print_installed(*installed, out);
    return;
  }
  JsonListing listing;
  // Records are read first, because the totals object comes after the entries array.
  StreamTotals totals = launcher.read(listing, false);
  std::string specs;
  for (const std::string& spec : image.target_specs) specs += (specs.empty() ? "" : ", ") + json_string(spec);
  // KEEP_BUILDS_ALL is written as the JSON string "all"; any other count is written as a bare
  // number.
  std::string keep = image.keep_builds == KEEP_BUILDS_ALL ? "\"all\"" : std::to_string(image.keep_builds);
  // Both the spec text as given (target_spec) and the specs split out in order (target_specs) are
  // written.
  std::string text = "{\n  \"name\": " + json_string(image.name) +
                     ",\n  \"target_spec\": " + json_string(image.target_text) +
                     ",\n  \"target_specs\": [" + specs + "]" +
                     ",\n  \"keep_builds\": " + keep +
                     ",\n  \"version\": " + json_string(image.version) +
                     ",\n  \"reuse\": " + json_string(image.reuse) +
                     ",\n  \"stop_signal\": " + json_string(image.stop_signal) +
                     ",\n  \"stop_grace_seconds\": " + std::to_string(image.stop_grace_seconds) +
                     ",\n  \"forward_signals\": [";
  for (size_t i = 0; i < forwarded.size(); ++i) text += (i ? ", " : "") + json_string(forwarded[i]);
  text += "],\n  \"progress\": " + json_string(image.progress);
  text += ",\n  \"architecture\": " + json_string(image.architecture->name);
  text += ",\n  \"argv0\": " + json_string(image.argv0) + ",\n  \"arguments\": [";
  for (size_t i = 0; i < image.arguments.size(); ++i) text += (i ? ", " : "") + json_string(image.arguments[i]);
  text += "],\n  \"environment\": [";
  for (size_t i = 0; i < image.environment.size(); ++i) text += (i ? ", " : "") + json_string(image.environment[i]);
  text += "]";
  text += ",\n  \"entries\": [";
  // Every entry object goes on its own line, separated by commas and newlines. An empty list gives
  // "[]" with no inner lines.
  for (size_t i = 0; i < listing.lines().size(); ++i) text += (i ? ",\n" : "\n") + listing.lines()[i];
  text += listing.lines().empty() ? "],\n" : "\n  ],\n";
  // The totals use the same stream_bytes over attached bytes ratio as the text form. Its attached
  // bytes are named compressed_bytes here.
  text += "  \"totals\": {\"entries\": " + std::to_string(totals.records) +
          ", \"files\": " + std::to_string(totals.files) + ", \"links\": " + std::to_string(totals.links) +
          ", \"content_bytes\": " + std::to_string(totals.content_bytes) +
          ", \"stream_bytes\": " + std::to_string(totals.stream_bytes) +
          ", \"compressed_bytes\": " + std::to_string(totals.attached_bytes) + ", \"ratio\": " +
          ratio_text(totals) + "}" + (installed != nullptr ? ",\n  \"installed\": " + installed_json(*installed) : "") +
          "\n}\n";
  // The whole document is built as one string and written at the end, so a failed read above
  // writes none of the JSON.
  fputs(text.c_str(), out);
}
