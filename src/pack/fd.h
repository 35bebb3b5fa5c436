// The packer's one owner of file descriptors, and the reads and writes that
// loop until done and report the system's reason when they cannot.
#ifndef VORLAN_SRC_PACK_FD_H_
#define VORLAN_SRC_PACK_FD_H_

#include <cstddef>
#include <filesystem>
#include <string_view>

// Owns a descriptor (or none, -1) and closes it when destroyed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor now and returns close's result, with errno set
  // when it fails: a full disk may only show at close. 0 when none is open.
  int close();

 private:
  int fd_;
};

// Reads up to size bytes from fd, retrying when interrupted; 0 only at end
// of file. Throws PackError "cannot read '<path>': <reason>".
size_t read_some(int fd, char* buffer, size_t size, const std::filesystem::path& path);

// Writes all of bytes to fd, retrying when interrupted or short (base's
// write_all is the launcher's, which reports instead of throwing). Throws
// PackError "cannot write '<path>': <reason>".
void write_or_throw(int fd, std::string_view bytes, const std::filesystem::path& path);

#endif  // VORLAN_SRC_PACK_FD_H_
