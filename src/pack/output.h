// Files and directories the packer creates. A destination is either complete
// or untouched: everything is written under a temporary name beside it and
// renamed into place only once it is whole, and temporaries disappear on
// every path out, exceptions included.
#ifndef VORLAN_SRC_PACK_OUTPUT_H_
#define VORLAN_SRC_PACK_OUTPUT_H_

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "pack/fd.h"

class OutputFile {
 public:
  // Creates the temporary file beside target; throws PackError.
  explicit OutputFile(const std::filesystem::path& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::filesystem::path& temp_path() const { return temp_path_; }

  void write(std::string_view bytes);
  // The open temporary, for writers that copy whole files into it.
  int fd() const { return fd_.get(); }
  // Closes the descriptor, for when another program writes temp_path().
  void close();
  // Gives the file mode and moves it to the target.
  void commit(mode_t mode);

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  FileDescriptor fd_;
  bool committed_ = false;
};

// Throws what OutputFile(target) would, at once: so that an output that
// cannot be written is said before the long work of making it.
void check_output_writable(const std::filesystem::path& target);

// A private directory under $TMPDIR (or /tmp), removed with its contents.
class TempDirectory {
 public:
  TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Permissions a newly created ordinary file gets under the current umask.
mode_t default_file_mode();

#endif  // VORLAN_SRC_PACK_OUTPUT_H_
