// What --exclude leaves out of a tree, read as a .gitignore line is: a
// pattern without a slash matches a name at any depth, one with a slash
// matches the path from the tree's root (a leading slash only anchors it),
// a trailing slash matches directories only, and a matched directory
// leaves out everything below it. Names match as shell globs (`*`, `?`,
// `[...]`, a backslash taking the next character as it is), a `*` never
// crossing a slash; a `**` component matches any number of directories.
#ifndef VORLAN_SRC_PACK_EXCLUDE_H_
#define VORLAN_SRC_PACK_EXCLUDE_H_

#include <string>
#include <vector>

class ExcludeRules {
 public:
  ExcludeRules() = default;
  // Throws PackError for a pattern that matches nothing sensible: empty,
  // only slashes, or a negation ('!', which .gitignore reads as "include
  // again" and this does not; '\!' matches a leading '!').
  explicit ExcludeRules(const std::vector<std::string>& patterns);

  bool empty() const { return rules_.empty(); }

  // The pattern (as given) that leaves out path, '/'-separated relative to
  // the tree's root, or nullptr; directory: path is a directory. Only path
  // itself is matched: the walk never goes below a directory left out.
  const std::string* match(const std::string& path, bool directory) const;

 private:
  struct Rule {
    std::string given;
    std::vector<std::string> components;
    bool anchored = false;
    bool directories_only = false;
  };
  std::vector<Rule> rules_;
};

#endif  // VORLAN_SRC_PACK_EXCLUDE_H_
