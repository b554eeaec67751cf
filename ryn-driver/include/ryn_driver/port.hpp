#pragma once
// The one seam between the driver and a kernel driver: a plain table of operations
// with a context pointer. The Linux port makes the real system calls; the simulated
// device answers the same calls itself. Everything above this table is the same for
// both.
//
// Failing operations follow the system-call convention: they return -1 (or a null
// window) and leave the error number in errno, so the driver reports both alike.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ryn_driver {

struct Port {
  void* context = nullptr;

  // Returns a descriptor, or -1.
  int (*open)(void* context, const char* path, int flags) = nullptr;
  // Maps `length` bytes of the descriptor at `offset`; returns the window, or null.
  void* (*map)(void* context, int fd, std::size_t length, int protection, int flags, std::uint64_t offset) = nullptr;
  int (*unmap)(void* context, void* window, std::size_t length) = nullptr;
  int (*close)(void* context, int fd) = nullptr;
  // One control request; the system call's result.
  int (*control)(void* context, int fd, std::uint64_t request, std::uint64_t argument) = nullptr;
  // One 32-bit access at byte `offset` of a mapped window.
  std::uint32_t (*read32)(void* context, void* window, std::uint32_t offset) = nullptr;
  void (*write32)(void* context, void* window, std::uint32_t offset, std::uint32_t value) = nullptr;
  // Monotonic time in nanoseconds, and a sleep measured on the same clock.
  std::int64_t (*now)(void* context) = nullptr;
  void (*sleep)(void* context, std::int64_t nanoseconds) = nullptr;
  // Drops the context once the device that used it is released; may be null.
  void (*release)(void* context) = nullptr;
};

// A device path prefix and the port that opens the paths beginning with it (for
// example "sim:" and the simulated device). Device implementations hand these out;
// the program and tests register them with the driver at start-up.
struct PortPrefix {
  std::string prefix;
  Port (*make)() = nullptr;
};

}  // namespace ryn_driver
