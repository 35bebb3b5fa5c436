// What a launcher has left on this machine for the user running the
// packer: where each of its target specs puts its tree, whether this
// launcher's build is there, and the application's other builds beside it
// (list), and their removal by the rules a first start prunes by (clean).
#ifndef VORLAN_SRC_PACK_INSTALLED_H_
#define VORLAN_SRC_PACK_INSTALLED_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/inspect.h"

// One inode below a build: what it takes on disk, its links in all, and
// how many of them lie in the build. It is freed when the last goes.
struct InodeUse {
  uint64_t bytes = 0;
  uint64_t links = 0;
  uint64_t links_here = 0;
};
using InodeKey = std::pair<uint64_t, uint64_t>;  // device, inode

struct InstalledBuild {
  std::filesystem::path path;
  bool in_use = false;
  // Its first start was cut short, or a start is writing it now: the tree
  // is not complete.
  bool partial = false;
  // What removing it alone frees: its inodes with no link outside it, each
  // counted once. Files it shares (hard links an upgrade made into an
  // older or newer build) are counted in shared_bytes instead.
  uint64_t bytes = 0;
  uint64_t shared_bytes = 0;
  // Seconds since 1970, its mark's time; nothing when never started.
  std::optional<int64_t> last_start;
  std::map<InodeKey, InodeUse> inodes;
};

struct InstalledPlace {
  std::string spec;
  // Where the spec puts this launcher's tree for this user; nothing when
  // it differs at every start or cannot be expanded here.
  std::optional<std::filesystem::path> path;
  // Without a path: why the spec cannot be expanded here; empty when it
  // differs at every start.
  std::string unexpanded;
  std::optional<InstalledBuild> this_build;
  std::vector<InstalledBuild> other_builds;  // beside it, by path
};

// Every target spec of the launcher at exe, in order, as its start would
// expand it for this user. A spec whose tree shares its folder with an
// earlier one's lists no other builds again.
std::vector<InstalledPlace> installed_places(const LauncherFile& launcher);

// The section of list about them, as text lines or as the JSON value of
// "installed".
void print_installed(const std::vector<InstalledPlace>& places, FILE* out);
std::string installed_json(const std::vector<InstalledPlace>& places);

// Removes this launcher's build for this user (every one of the
// application's builds beside its targets, with all) unless it is in use,
// saying on out what was removed, what was kept and why, and the space
// freed: what each removal freed of what was left, the inodes whose last
// link it took. False when a build had to stay (in use, or its removal
// failed).
bool clean_installed(const LauncherFile& launcher, bool all, FILE* out);

#endif  // VORLAN_SRC_PACK_INSTALLED_H_
