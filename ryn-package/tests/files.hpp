/*
 * Gives the package tests a real descriptor backed by memory. A MemoryFile owns one memfd,
 * optionally filled with bytes and rewound at construction. handle() returns a File over a
 * duplicate descriptor, which its receiver may close independently while it shares the same file
 * offset, so offset() shows how far a reader advanced.
 */
#pragma once
// In-memory files for the reader and writer tests.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "ryn_package/file.hpp"

namespace ryn_package::testing {

// An anonymous in-memory file; `handle()` hands out a descriptor sharing its offset.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("ryn-package-test", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create");
  }
  explicit MemoryFile(std::span<const std::uint8_t> bytes) : MemoryFile() {
    if (!bytes.empty() && ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write");
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  File handle() const { return File(::dup(fd_)); }
  off_t offset() const { return ::lseek(fd_, 0, SEEK_CUR); }
  std::vector<std::uint8_t> contents() const {
    // Seeking to the end moves the shared offset as well, while pread leaves it where that seek
    // put it.
    off_t size = ::lseek(fd_, 0, SEEK_END);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    if (size > 0 && ::pread(fd_, out.data(), out.size(), 0) != size) throw std::runtime_error("pread");
    return out;
  }

 private:
  int fd_;
};

}  // namespace ryn_package::testing
