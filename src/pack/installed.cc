/*
 * Finds, sizes, lists and removes the trees a launcher has unpacked for the current user.
 * installed_places expands each of the image's target specs against the launcher's resolved path.
 * It describes the build there, and once per folder it also describes every other directory that
 * build_state accepts for the same application name. print_installed and installed_json render
 * those places. clean_installed removes the chosen builds through remove_unused_build and reports
 * the bytes freed, tracking each inode's remaining links from one removal to the next. Sizes come
 * from count_inodes: an inode is a tree's own only when all of its links lie inside that tree.
 */
#include "pack/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <set>

#include "base/base.h"
#include "builds/builds.h"
#include "format/format.h"
#include "pack/errors.h"
#include "pack/fd.h"
#include "pack/listing.h"
#include "pack/naming.h"

namespace fs = std::filesystem;

namespace {

// Every inode below path (path's own included), links never followed, into
// build: what each takes on disk and how many of its links lie below path.
// A directory is the tree's own whatever its link count.
void count_inodes(const fs::path& path, InstalledBuild* build) {
  // Inodes are keyed by device and inode number, so hard links met twice share one entry, and
  // links_here counts how often it was met. A failed lstat skips the entry silently. Bytes are the
  // allocated blocks, not the apparent size.
  auto add = [&](const fs::path& at) {
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) return;
    InodeUse& use = build->inodes[{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}];
    use.bytes = static_cast<uint64_t>(status.st_blocks) * 512;
    // Forcing a directory to one link lets its single visit (links_here 1) meet the own-bytes test
    // below.
    use.links = S_ISDIR(status.st_mode) ? 1 : static_cast<uint64_t>(status.st_nlink);
    ++use.links_here;
  };
  add(path);
  std::error_code error;
  // Any iteration error ends the walk early, and unreadable directories are skipped, so the totals
  // can fall short rather than fail.
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    add(it->path());
  }
  // For example, a file with st_nlink 2 whose links both lie below path gives 2 >= 2, so it is
  // counted as own; with one link in a sibling build it gives 1 < 2, so it is counted as shared.
  for (const auto& [key, use] : build->inodes) (use.links_here >= use.links ? build->bytes : build->shared_bytes) += use.bytes;
}

// A tree that holds the writing mark (a start wrote it and did not finish,
// or writes it now), or nothing but the files of vorlan's own (the mark was
// made, nothing written yet).
bool tree_partial(const fs::path& path) {
  const std::set<std::string> own = {BUILD_MARK_NAME, UNPACK_LOCK_NAME, WRITING_MARK_NAME};
  std::error_code error;
  // The mark alone decides, whatever else the tree holds; symlink_status makes even a dangling
  // link named as the mark count.
  if (fs::exists(fs::symlink_status(path / WRITING_MARK_NAME, error))) return true;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (!own.count(it->path().filename().string())) return false;
  }
  // An empty tree counts as partial, while one that cannot be listed does not.
  return !error;
}

std::optional<InstalledBuild> describe(int parent_fd, const fs::path& parent, const std::string& name,
                                       const std::string& application) {
  struct timespec last_start = {0, 0};
  // build_state decides whether name is a build of application and fills last_start; kNone means
  // it is not one.
  BuildState state = build_state(parent_fd, name.c_str(), application.c_str(), &last_start);
  if (state == BuildState::kNone) return std::nullopt;
  InstalledBuild build;
  build.path = parent / name;
  build.in_use = state == BuildState::kInUse;
  build.partial = tree_partial(build.path);
  count_inodes(build.path, &build);
  // Times before BUILD_STARTED_SINCE, including the zero it starts with, leave last_start empty,
  // which is shown as never started.
  if (last_start.tv_sec >= BUILD_STARTED_SINCE) build.last_start = last_start.tv_sec;
  return build;
}

std::string size_text(uint64_t bytes) {
  char text[SIZE_TEXT_SIZE];
  format_size(text, bytes);
  return text;
}

// The tree's path without a trailing slash, so that it has a folder and a
// name in it.
fs::path tree_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // For example, "/a/b/" has an empty filename, so "/a/b" is returned.
  return normal.filename().empty() ? normal.parent_path() : normal;
}

std::string time_text(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm local;
  char text[64];
  if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return std::to_string(seconds);
  return text;
}

// "partly unpacked, 1.2 MiB, never started", "80.0 KiB of its own,
// 105.6 MiB shared, last started 2026-01-02 03:04:05, in use".
std::string build_text(const InstalledBuild& build) {
  std::string text = build.partial ? "partly unpacked, " : "";
  text += size_text(build.bytes);
  if (build.shared_bytes > 0) text += " of its own, " + size_text(build.shared_bytes) + " shared";
  text += build.last_start ? ", last started " + time_text(*build.last_start) : ", never started";
  return text + (build.in_use ? ", in use" : "");
}

std::string build_json(const InstalledBuild& build) {
  // last_start is written as null when the build never started.
  return "{\"path\": " + json_string(build.path.string()) + ", \"bytes\": " + std::to_string(build.bytes) +
         ", \"shared_bytes\": " + std::to_string(build.shared_bytes) +
         ", \"partial\": " + (build.partial ? "true" : "false") +
         ", \"last_start\": " + (build.last_start ? std::to_string(*build.last_start) : "null") +
         ", \"in_use\": " + (build.in_use ? "true" : "false") + "}";
}

}  // namespace

std::vector<InstalledPlace> installed_places(const LauncherFile& launcher) {
  const LauncherImage& image = launcher.image();
  // What /proc/self/exe gives the launcher: the path with every link resolved.
  std::error_code error;
  fs::path program = fs::canonical(launcher.path(), error);
  // When the path cannot be resolved, for example because the file is gone, an absolute normalized
  // path stands in, with its links unresolved.
  if (error) program = fs::absolute(launcher.path()).lexically_normal();
  std::set<fs::path> folders_listed;
  std::vector<InstalledPlace> places;
  for (const std::string& spec : image.target_specs) {
    InstalledPlace place;
    place.spec = spec;
    // An empty result leaves path unset; place.unexpanded then says why, or stays empty.
    std::optional<std::string> expanded = expanded_for_launcher(spec, image.version, program, &place.unexpanded);
    if (expanded) place.path = tree_path(*expanded);
    // Without an application name no tree can be recognized as a build, so the path is reported
    // but nothing is described.
    if (place.path && !image.name.empty()) {
      fs::path folder = place.path->parent_path();
      std::string name = place.path->filename().string();
      FileDescriptor folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder_fd.get() >= 0) {
        place.this_build = describe(folder_fd.get(), folder, name, image.name);
        // Specs that share a folder list its other builds only once, under the first of those
        // places.
        if (folders_listed.insert(folder).second) {
          std::vector<std::string> names;
          for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::string other = it->path().filename().string();
            // Only real directories are candidates, not links to them, and the spec's own name is
            // left out because it is this_build.
            if (other != name && it->symlink_status(error).type() == fs::file_type::directory) names.push_back(other);
          }
          // Sorted so that listings come out in a stable order.
          std::sort(names.begin(), names.end());
          for (const std::string& other : names) {
            if (auto build = describe(folder_fd.get(), folder, other, image.name)) place.other_builds.push_back(*build);
          }
        }
      }
    }
    places.push_back(std::move(place));
  }
  return places;
}

void print_installed(const std::vector<InstalledPlace>& places, FILE* out) {
  // Targets expand per user, so the report names the uid it covers.
  fprintf(out, "for this user (uid %u):\n", static_cast<unsigned>(getuid()));
  for (const InstalledPlace& place : places) {
    if (!place.path) {
      fprintf(out, "  %s: %s\n", printable(place.spec).c_str(),
              place.unexpanded.empty() ? "differs at every start"
                                       : ("cannot be expanded here: " + printable(place.unexpanded)).c_str());
      continue;
    }
    std::string state = place.this_build ? "this build, " + build_text(*place.this_build) : "not unpacked here";
    fprintf(out, "  %s: %s\n", printable(place.path->string()).c_str(), state.c_str());
    for (const InstalledBuild& other : place.other_builds) {
      fprintf(out, "    other build %s: %s\n", printable(other.path.string()).c_str(), build_text(other).c_str());
    }
  }
}

std::string installed_json(const std::vector<InstalledPlace>& places) {
  std::string text = "[";
  for (size_t i = 0; i < places.size(); ++i) {
    const InstalledPlace& place = places[i];
    text += std::string(i ? ",\n" : "\n") + "    {\"spec\": " + json_string(place.spec) +
            ", \"path\": " + (place.path ? json_string(place.path->string()) : "null") +
            ", \"unexpanded\": " + (place.unexpanded.empty() ? "null" : json_string(place.unexpanded)) +
            ", \"this_build\": " + (place.this_build ? build_json(*place.this_build) : "null") +
            ", \"other_builds\": [";
    for (size_t k = 0; k < place.other_builds.size(); ++k)
      text += (k ? ", " : "") + build_json(place.other_builds[k]);
    text += "]}";
  }
  // No places gives "[]"; otherwise the closing bracket goes on its own indented line.
  return text + (places.empty() ? "]" : "\n  ]");
}

bool clean_installed(const LauncherFile& launcher, bool all, FILE* out) {
  const LauncherImage& image = launcher.image();
  // Checked before any lookup: without a name, remove_unused_build would have no mark to match.
  if (image.name.empty()) {
    throw PackError(quote_path(launcher.path()) +
                    " has no application name, so its builds carry no mark to tell them by; remove its target "
                    "directory by hand");
  }
  std::vector<InstalledPlace> places = installed_places(launcher);
  std::vector<InstalledBuild> chosen;
  std::set<fs::path> seen;
  for (const InstalledPlace& place : places) {
    // seen keeps a tree that two specs reach from being removed twice.
    if (place.this_build && seen.insert(place.this_build->path).second) chosen.push_back(*place.this_build);
    if (!all) continue;
    for (const InstalledBuild& other : place.other_builds)
      if (seen.insert(other.path).second) chosen.push_back(other);
  }
  // The links each inode has left as the builds go, one after the other:
  // a removal frees what it takes the last link of.
  std::map<InodeKey, uint64_t> links_left;
  for (const InstalledBuild& build : chosen)
    for (const auto& [key, use] : build.inodes) links_left.emplace(key, use.links);
  bool all_gone = true;
  uint64_t freed = 0;
  for (const InstalledBuild& build : chosen) {
    fs::path folder = build.path.parent_path();
    FileDescriptor folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened is treated like a tree that vanished: it is skipped without a
    // message.
    BuildRemoval result = folder_fd.get() < 0 ? BuildRemoval::kNotABuild
                                              : remove_unused_build(folder_fd.get(), build.path.filename().c_str(),
                                                                    image.name.c_str());
    std::string shown = printable(build.path.string());
    switch (result) {
      case BuildRemoval::kRemoved: {
        uint64_t freed_here = 0;
        for (const auto& [key, use] : build.inodes) {
          uint64_t& left = links_left[key];
          uint64_t before = left;
          // For example, take an inode with 3 links, 2 in build A and 1 in build B. Removing A
          // leaves 1 and frees nothing; removing B leaves 0 and credits its bytes to B. std::min
          // keeps left from wrapping below zero.
          left -= std::min(left, use.links_here);
          if (before > 0 && left == 0) freed_here += use.bytes;
        }
        fprintf(out, "removed '%s'%s (%s)\n", shown.c_str(), build.partial ? ", partly unpacked" : "",
                size_text(freed_here).c_str());
        freed += freed_here;
        break;
      }
      case BuildRemoval::kInUse:
        fprintf(out, "kept '%s': in use (a launcher or a process started from it runs)\n", shown.c_str());
        all_gone = false;
        break;
      case BuildRemoval::kFailed:
        fprintf(out, "kept part of '%s': not everything in it could be removed\n", shown.c_str());
        all_gone = false;
        break;
      case BuildRemoval::kNotABuild:
        break;  // gone meanwhile
    }
  }
  // The application's own folder of the default specs goes with its last
  // build; a folder the user chose stays.
  if (all) {
    std::vector<std::string> defaults = default_target_specs(image.name);
    for (const InstalledPlace& place : places) {
      if (place.path && std::find(defaults.begin(), defaults.end(), place.spec) != defaults.end())
        rmdir(place.path->parent_path().c_str());
    }
  }
  if (chosen.empty()) {
    fprintf(out, "nothing to remove for this user\n");
  } else {
    fprintf(out, "freed %s\n", size_text(freed).c_str());
  }
  // false when at least one build was kept whole or in part.
  return all_gone;
}
