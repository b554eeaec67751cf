// The Linux port: the kernel driver's device node through real system calls, and the
// configuration window through single volatile 32-bit accesses.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ryn_driver/device.hpp"

namespace ryn_driver {

namespace {

// Each function here ignores its leading void* context argument and forwards to the matching
// system call, so failures come back as that call reports them, usually -1 with errno set.
int linux_open(void*, const char* path, int flags) { return ::open(path, flags); }

void* linux_map(void*, int fd, std::size_t length, int protection, int flags, std::uint64_t offset) {
  void* window = ::mmap(nullptr, length, protection, flags, fd, static_cast<off_t>(offset));
  // mmap signals failure with MAP_FAILED rather than null, so translating it here lets callers
  // test the window against nullptr alone.
  return window == MAP_FAILED ? nullptr : window;
}

int linux_unmap(void*, void* window, std::size_t length) { return ::munmap(window, length); }

int linux_close(void*, int fd) { return ::close(fd); }

int linux_control(void*, int fd, std::uint64_t request, std::uint64_t argument) {
  return ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
}

std::uint32_t linux_read32(void*, void* window, std::uint32_t offset) {
  // The volatile pointer makes each call exactly one 32-bit load that the compiler may not drop,
  // merge or reorder against other volatile accesses; offset counts bytes from the window start.
  return *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uint8_t*>(window) + offset);
}

void linux_write32(void*, void* window, std::uint32_t offset, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uint8_t*>(window) + offset) = value;
}

std::int64_t linux_now(void*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock ignores wall-clock changes, so only differences between readings matter; 2
  // s plus 500 ns reads as 2'000'000'500.
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void linux_sleep(void*, std::int64_t nanoseconds) {
  // Zero or negative durations return at once without a system call.
  if (nanoseconds <= 0) return;
  timespec request{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
  // clock_nanosleep returns the error number itself rather than setting errno, and on EINTR fills
  // this with the unslept time, which becomes the next request.
  timespec remaining;
  // Signals are blocked on the device thread; still, finish a sleep that was cut short.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

}  // namespace

// Fills all nine Port entries with the functions above; the result carries no state of its own.
Port linux_port() {
  Port port;
  port.open = linux_open;
  port.map = linux_map;
  port.unmap = linux_unmap;
  port.close = linux_close;
  port.control = linux_control;
  port.read32 = linux_read32;
  port.write32 = linux_write32;
  port.now = linux_now;
  port.sleep = linux_sleep;
  return port;
}

}  // namespace ryn_driver
