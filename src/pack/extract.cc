#include "pack/extract.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "format/format.h"
#include "pack/fd.h"
#include "pack/index.h"

namespace fs = std::filesystem;

namespace {

// Checks a record's name against the records before it: it must be a plain
// relative path, and no record may go through, or replace a directory with,
// a file or link that an earlier record made.
class ExtractPlan : public RecordVisitor {
 public:
  explicit ExtractPlan(const fs::path& path) : path_(path) {}

  void begin(const Record& record) override {
    if (auto why = unsafe_entry_name(record.name)) refuse(record, *why);
    for (size_t slash = record.name.find('/'); slash != std::string::npos;
         slash = record.name.find('/', slash + 1)) {
      std::string parent = record.name.substr(0, slash);
      if (leaves_.count(parent)) {
        refuse(record, "it lies below '" + printable(parent) +
                           "', which an earlier record made a file or link; nothing is written through it");
      }
      directories_.insert(parent);
    }
    if (record.is_directory()) {
      if (leaves_.count(record.name)) refuse(record, "an earlier record made it a file or link");
      directories_.insert(record.name);
      return;
    }
    if (directories_.count(record.name))
      refuse(record, "an earlier record needs it to be a directory");
    leaves_.insert(record.name);
  }

 private:
  [[noreturn]] void refuse(const Record& record, const std::string& why) const {
    throw DamagedLauncher(quote_path(path_) + ": unsafe name in record " + std::to_string(record.number) +
                          " '" + printable(record.name) + "': " + why);
  }

  fs::path path_;
  std::set<std::string> leaves_;
  std::set<std::string> directories_;
};

// Writes records below a directory descriptor. Each record's name is checked
// as the plan does, against the records of this same read, before anything
// is opened for it: what an earlier read found proves nothing about these
// bytes, as the file may have changed since. Paths are walked one component
// at a time with O_NOFOLLOW, and files and links are made under a temporary
// name and renamed over theirs, which replaces a link rather than writing
// through it.
class ExtractWriter : public RecordVisitor {
 public:
  // times: the index's modification times (INDEX_TIME_BYTES per record),
  // empty when the launcher carries none.
  ExtractWriter(const fs::path& dir, int root_fd, std::string times)
      : dir_(dir),
        check_(dir),
        root_fd_(root_fd),
        temp_name_(".vorlan-extract-" + std::to_string(getpid()) + ".tmp"),
        times_(std::move(times)) {}
  ~ExtractWriter() override { remove_temp(); }

  void begin(const Record& record) override {
    check_.begin(record);
    size_t slash = record.name.rfind('/');
    parent_ = open_parent(record.name, slash);
    leaf_ = slash == std::string::npos ? record.name : record.name.substr(slash + 1);
    target_ = dir_ / record.name;
    if (record.is_directory()) {
      FileDescriptor made(step_into(parent_.get(), leaf_, target_));
      return;
    }
    if (record.refers()) {
      take_source(record);
      return;
    }
    if (record.is_link()) {
      if (symlinkat(record.link_target.c_str(), parent_.get(), temp_name_.c_str()) != 0) {
        if (errno != EEXIST) throw_errno_error("cannot write", target_, errno);
        discard_stale_temp();
        if (symlinkat(record.link_target.c_str(), parent_.get(), temp_name_.c_str()) != 0)
          throw_errno_error("cannot write", target_, errno);
      }
      temp_pending_ = true;
      return;
    }
    open_temp_file(record);
  }

  void content(std::string_view bytes) override { write_or_throw(file_.get(), bytes, target_); }

  void end(const Record& record) override {
    if (record.is_directory()) return;
    bool own_file = !record.is_link() && !(record.flags & ENTRY_HARDLINK);
    if (own_file) set_time(record);
    // A full disk may only show when the file is closed.
    if (own_file && file_.close() != 0) throw_errno_error("cannot write", target_, errno);
    if (renameat(parent_.get(), temp_name_.c_str(), parent_.get(), leaf_.c_str()) != 0)
      throw_errno_error("cannot write", target_, errno);
    temp_pending_ = false;
  }

 private:
  void remove_temp() {
    if (temp_pending_) unlinkat(parent_.get(), temp_name_.c_str(), 0);
    temp_pending_ = false;
  }

  // The time the file had when it was packed, as a start gives it: tools
  // that compare times (an interpreter's cached bytecode, make) then find
  // the extracted tree as it was, and packing it again gives the same bytes.
  void set_time(const Record& record) {
    if (record.number == 0 || record.number > times_.size() / INDEX_TIME_BYTES) return;
    const auto* at = reinterpret_cast<const unsigned char*>(times_.data()) + (record.number - 1) * INDEX_TIME_BYTES;
    struct timespec times[2] = {{0, UTIME_OMIT}, {}};
    if (!load_recorded_time(at, &times[1])) return;
    if (futimens(file_.get(), times) != 0) throw_errno_error("cannot set the time of", target_, errno);
  }

  // A hard link or copy of an earlier record's file, which this read wrote
  // below the directory already (the reader checked that it came first):
  // a link to it, or a file of its own, cloned where the file system can,
  // else copied.
  void take_source(const Record& record) {
    size_t slash = record.link_target.rfind('/');
    FileDescriptor source_parent = open_parent(record.link_target, slash);
    std::string source_leaf = slash == std::string::npos ? record.link_target : record.link_target.substr(slash + 1);
    fs::path source_path = dir_ / record.link_target;
    if (record.flags & ENTRY_HARDLINK) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (linkat(source_parent.get(), source_leaf.c_str(), parent_.get(), temp_name_.c_str(), 0) == 0) {
          temp_pending_ = true;
          return;
        }
        if (errno != EEXIST || attempt == 1) break;
        discard_stale_temp();
      }
      // A file system without hard links gets a copy.
      if (errno != EPERM && errno != EMLINK && errno != EXDEV && errno != ENOTSUP)
        throw_errno_error("cannot write", target_, errno);
    }
    FileDescriptor source(openat(source_parent.get(), source_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) throw_errno_error("cannot read", source_path, errno);
    open_temp_file(record);
    if (ioctl(file_.get(), FICLONE, source.get()) == 0) return;
    for (uint64_t copied = 0; copied < record.size;) {
      ssize_t n = copy_file_range(source.get(), nullptr, file_.get(), nullptr,
                                  static_cast<size_t>(std::min<uint64_t>(record.size - copied, uint64_t{1} << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_errno_error("cannot write", target_, n < 0 ? errno : EIO);
      copied += static_cast<uint64_t>(n);
    }
  }

  // A temporary left by an earlier run of the same process id.
  // The record's file under its temporary name, ready for its bytes.
  void open_temp_file(const Record& record) {
    mode_t mode = (record.flags & ENTRY_EXECUTABLE) ? 0777 : 0666;  // less the umask
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    file_ = FileDescriptor(openat(parent_.get(), temp_name_.c_str(), flags, mode));
    if (!file_.is_open() && errno == EEXIST) {
      discard_stale_temp();
      file_ = FileDescriptor(openat(parent_.get(), temp_name_.c_str(), flags, mode));
    }
    if (file_.get() < 0) throw_errno_error("cannot write", target_, errno);
    temp_pending_ = true;
  }

  void discard_stale_temp() {
    if (unlinkat(parent_.get(), temp_name_.c_str(), 0) != 0) throw_errno_error("cannot write", target_, errno);
  }

  FileDescriptor open_parent(const std::string& name, size_t last_slash) {
    FileDescriptor current(fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throw_errno_error("cannot open", dir_, errno);
    if (last_slash == std::string::npos) return current;
    fs::path walked = dir_;
    size_t start = 0;
    while (start <= last_slash) {
      size_t end = name.find('/', start);
      std::string component = name.substr(start, end - start);
      walked /= component;
      current = FileDescriptor(step_into(current.get(), component, walked));
      start = end + 1;
    }
    return current;
  }

  static int step_into(int dir_fd, const std::string& component, const fs::path& walked) {
    // The check above already refuses such names; this walk never leaves
    // the directory whatever it is given.
    if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos)
      throw DamagedLauncher("refusing to write below " + quote_path(walked) + ": not a name inside its directory");
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, component.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(dir_fd, component.c_str(), 0777) != 0 && errno != EEXIST)
        throw_errno_error("cannot create directory", walked, errno);
      fd = openat(dir_fd, component.c_str(), flags);
    }
    if (fd >= 0) return fd;
    int error_number = errno;
    struct stat st;
    if (fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        throw DamagedLauncher("refusing to write below " + quote_path(walked) +
                              ": it is a symbolic link, and nothing is written through links");
      }
      if (!S_ISDIR(st.st_mode)) throw_pack_error("cannot write below", walked, "it is not a directory");
    }
    throw_errno_error("cannot open directory", walked, error_number);
  }

  fs::path dir_;
  ExtractPlan check_;
  int root_fd_;
  std::string temp_name_;
  FileDescriptor parent_;
  FileDescriptor file_;
  std::string leaf_;
  fs::path target_;
  bool temp_pending_ = false;
  std::string times_;
};

// The modification times the launcher's index holds for the attached data
// it carries; empty for a launcher without them (one linked from bare
// attached data, or from before times were kept).
std::string index_times(const LauncherFile& launcher) {
  const LauncherImage& image = launcher.image();
  if (!image.index_section || !image.index_readable || image.index_size == 0) return {};
  std::string index;
  try {
    index = launcher.index_bytes();
  } catch (const DamagedLauncher&) {
    return {};  // the entries come from the attached data all the same
  }
  std::optional<std::string> times = times_of_index(index, described_identity(image, index), nullptr);
  return times ? std::move(*times) : std::string();
}

}  // namespace

std::optional<std::string> unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.front() == '/') return "it is an absolute path";
  for (size_t start = 0;;) {
    size_t end = name.find('/', start);
    std::string_view component = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty()) return "it has an empty component";
    if (component == "..") return "it has a '..' component";
    if (component == ".") return "it has a '.' component";
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

StreamTotals extract_launcher(const LauncherFile& launcher, const fs::path& dir,
                              const std::function<void()>& after_check) {
  // A first read only decides whether to write at all, so that damaged or
  // unsafe attached data leave nothing behind; the writing read checks
  // everything again for itself.
  ExtractPlan plan(dir);
  launcher.read(plan, true);
  if (after_check) after_check();

  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw_pack_error("cannot create directory", dir, error.message());
  FileDescriptor root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw_errno_error("cannot open directory", dir, errno);
  ExtractWriter writer(dir, root.get(), index_times(launcher));
  return launcher.read(writer, true);
}
