// Opening, creating and closing the file descriptor a package or profile file is read
// from or written to.

#include "ryn_package/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace ryn_package {

std::expected<File, ryn_support::IoError> File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ryn_support::IoError::from_errno(errno));
  return File(fd);
}

std::expected<File, ryn_support::IoError> File::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ryn_support::IoError::from_errno(errno));
  return File(fd);
}

std::expected<void, ryn_support::IoError> File::close() {
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close even when it fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(ryn_support::IoError::from_errno(errno));
  return {};
}

void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace ryn_package
