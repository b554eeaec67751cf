#pragma once
// An open file descriptor with one owner, closed when the owner goes. The package and
// profile readers and writers take one over for the length of the call.

#include <expected>
#include <filesystem>
#include <utility>

#include "ryn_support/error.hpp"

namespace ryn_package {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { reset(); }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading.
  static std::expected<File, ryn_support::IoError> open(const std::filesystem::path& path);
  // Creates a file for writing, or truncates an existing one.
  static std::expected<File, ryn_support::IoError> create(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset();
  // Closes the file and reports a failure, which for a written file can be the first
  // sign that its bytes did not reach the disk.
  std::expected<void, ryn_support::IoError> close();

 private:
  int fd_ = -1;
};

}  // namespace ryn_package
