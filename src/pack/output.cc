/*
 * Writes the packer's outputs so that a destination is either whole or untouched. OutputFile
 * creates a hidden, uniquely named temporary beside the target and takes bytes through write() or
 * fd(); commit() then closes it, sets its mode and renames it over the target. Its destructor
 * unlinks the temporary unless commit succeeded. TempDirectory makes a private mkdtemp directory
 * and removes it, with its contents, when destroyed.
 */
#include "pack/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "pack/errors.h"

namespace fs = std::filesystem;

namespace {

// Leaves room for the prefix and suffix within the 255 bytes a name may have.
constexpr size_t kMaxTempStem = 200;

}  // namespace

// The umask can only be read by setting it, so it is set to 0 and restored at once; a mask of 022
// gives 0644.
mode_t default_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

OutputFile::OutputFile(const fs::path& target) : target_(target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = target.filename().string().substr(0, kMaxTempStem);
  // Keeping the temporary in the target's directory keeps the final rename on one filesystem; a
  // bare target "out.run" gives "./.out.run.tmp-XXXXXX".
  std::string pattern = (dir / ("." + stem + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = FileDescriptor(mkostemp(name.data(), O_CLOEXEC));
  if (!fd_.is_open()) throw_errno_error("cannot create", target, errno);
  temp_path_ = name.data();
}

void check_output_writable(const fs::path& target) { OutputFile trial(target); }

OutputFile::~OutputFile() {
  fd_.close();
  if (!committed_) unlink(temp_path_.c_str());
}

void OutputFile::write(std::string_view bytes) { write_or_throw(fd_.get(), bytes, target_); }

void OutputFile::close() {
  // A full disk may only show at close on some filesystems.
  if (fd_.close() != 0) throw_errno_error("cannot write", target_, errno);
}

void OutputFile::commit(mode_t mode) {
  close();
  if (chmod(temp_path_.c_str(), mode) != 0) throw_errno_error("cannot write", target_, errno);
  if (rename(temp_path_.c_str(), target_.c_str()) != 0)
    throw_errno_error("cannot write", target_, errno);
  committed_ = true;
}

TempDirectory::TempDirectory() {
  const char* tmpdir = getenv("TMPDIR");
  fs::path base = (tmpdir && *tmpdir) ? fs::path(tmpdir) : fs::path("/tmp");
  std::string pattern = (base / "vorlan-pack-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data()))
    throw_errno_error("cannot create a temporary directory in", base, errno);
  path_ = name.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}
