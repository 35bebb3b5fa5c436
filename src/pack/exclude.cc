/*
 * Turns --exclude patterns into rules and matches '/'-separated relative paths against them. The
 * constructor splits each pattern into components and notes whether it is anchored or for
 * directories only; match splits the path the same way and returns the first rule that fits. An
 * unanchored rule checks only the path's last component, while an anchored one walks the
 * components in step.
 */
#include "pack/exclude.h"

#include <fnmatch.h>

#include "pack/errors.h"

namespace {

// Empty components are dropped, so "a//b/" gives {"a", "b"} and "/" gives nothing; the `<=` also
// takes the text after the last slash.
std::vector<std::string> components_of(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Whether the pattern's components from p match the path's from n, whole.
bool match_from(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path, size_t n) {
  if (p == pattern.size()) return n == path.size();
  // For "**", every count of skipped components is tried: {"**", "x"} against {"a", "b", "x"}
  // first succeeds with skip = 2.
  if (pattern[p] == "**") {
    for (size_t skip = n; skip <= path.size(); ++skip)
      if (match_from(pattern, p + 1, path, skip)) return true;
    return false;
  }
  return n < path.size() && fnmatch(pattern[p].c_str(), path[n].c_str(), 0) == 0 &&
         match_from(pattern, p + 1, path, n + 1);
}

}  // namespace

ExcludeRules::ExcludeRules(const std::vector<std::string>& patterns) {
  for (const std::string& given : patterns) {
    auto refuse = [&](const std::string& why) {
      throw PackError("--exclude '" + given + "' " + why);
    };
    if (given.empty()) refuse("is empty");
    // A pattern written as '\!' passes here, and fnmatch then takes the backslash as an escape.
    if (given[0] == '!') refuse("is a negation, which is not supported (write '\\!' for a name starting with '!')");
    Rule rule;
    rule.given = given;
    // This is read before the trailing slashes are stripped, so "build/" matches directories only.
    rule.directories_only = given.back() == '/';
    std::string body = given;
    while (!body.empty() && body.back() == '/') body.pop_back();
    // A slash anywhere but at the end ties the pattern to the root.
    rule.anchored = body.find('/') != std::string::npos;
    rule.components = components_of(body);
    if (rule.components.empty()) refuse("names nothing but the root");
    rules_.push_back(std::move(rule));
  }
}

// Rules are tried in the order given. The pointer returned refers into rules_.
const std::string* ExcludeRules::match(const std::string& path, bool directory) const {
  std::vector<std::string> parts = components_of(path);
  if (parts.empty()) return nullptr;
  for (const Rule& rule : rules_) {
    if (rule.directories_only && !directory) continue;
    bool matched = rule.anchored ? match_from(rule.components, 0, parts, 0)
                                 : fnmatch(rule.components[0].c_str(), parts.back().c_str(), 0) == 0;
    if (matched) return &rule.given;
  }
  return nullptr;
}
