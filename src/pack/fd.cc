/*
 * FileDescriptor owns one descriptor, with -1 meaning none, and closes it on reassignment or
 * destruction. read_some and write_or_throw retry on EINTR and throw for any other error, naming
 * the path.
 */
#include "pack/fd.h"

#include <unistd.h>

#include <cerrno>

#include "pack/errors.h"

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  // errno is restored, so a destructor run during error handling keeps the caller's errno.
  int saved = errno;
  close();
  errno = saved;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  // fd_ is cleared first, so a later close returns 0 rather than closing again.
  fd_ = -1;
  return ::close(fd);
}

size_t read_some(int fd, char* buffer, size_t size, const std::filesystem::path& path) {
  for (;;) {
    ssize_t got = read(fd, buffer, size);
    // A result of 0 means end of file.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw_errno_error("cannot read", path, errno);
  }
}

void write_or_throw(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      throw_errno_error("cannot write", path, errno);
    }
    // Short writes are continued until every byte is written.
    bytes.remove_prefix(static_cast<size_t>(done));
  }
}
