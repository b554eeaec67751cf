// Device access: open and release, control requests, registers, marks and waits.

#include "ryn_driver/device.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

using ryn_support::log::Level;

namespace {

// Releases a port's context unless a Device took it over.
struct PortGuard {
  // The guard stays armed until `open_with` hands the port to a Device; every earlier return
  // releases the context here.
  Port port;
  bool armed = true;
  ~PortGuard() {
    if (armed && port.release != nullptr) port.release(port.context);
  }
};

// Clamps to the largest value instead of wrapping, so a huge timeout waits indefinitely rather
// than producing a deadline in the past that would fail at once.
std::int64_t saturating_deadline(Duration now, Duration timeout) {
  std::int64_t sum;
  if (__builtin_add_overflow(now.count(), timeout.count(), &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

// Blocks every signal for the calling thread only. `pthread_sigmask` returns its error number
// instead of setting errno, hence `rc` is passed on, while `sigfillset` reports through errno.
Result<void> block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) return std::unexpected(io_error("block device interrupt signals"));
  int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (rc != 0) return std::unexpected(DriverError::io("block device interrupt signals", rc));
  return {};
}

Result<Device> Device::open(std::string_view path) { return open_with(select_port(path), path); }

Result<Device> Device::open_with(Port port, std::string_view path) {
  PortGuard guard{port};
  RYN_EVENT(Level::Info, kLogTarget, "opening RYN device", {"path", path});
  // A NUL would cut `c_str()` short and open a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  std::string c_path(path);

  int fd = port.open(port.context, c_path.c_str(), device_open_flags);
  if (fd < 0) return std::unexpected(io_error("open RYN device"));
  void* window = port.map(port.context, fd, config_window_size, config_window_protection, config_window_flags, 0);
  if (window == nullptr) {
    // The close must not replace the mapping's error.
    int mapping_errno = errno;
    port.close(port.context, fd);
    return std::unexpected(DriverError::io("map configuration BAR", mapping_errno));
  }
  // Disarmed before the Device exists, because from here its destructor unmaps, closes and
  // releases the context, including when attach or set-ID below fails.
  guard.armed = false;
  Device device(port, fd, window);

  RYN_TRY(device.ioctl_value(request::attach, 0, "attach RYN"));
  RYN_TRY(device.ioctl_value(request::set_id, 0, "set RYN ID"));
  RYN_EVENT(Level::Info, kLogTarget, "RYN device attached", {"path", c_path});
  return device;
}

// The moved-from device gets fd -1, which makes its destructor do nothing, and an empty Port, so
// nothing is released twice.
Device::Device(Device&& other) noexcept : port_(other.port_), fd_(other.fd_), config_(other.config_) {
  other.port_ = Port{};
  other.fd_ = -1;
  other.config_ = nullptr;
}

// The window is unmapped before the descriptor is closed, and the context is released last, after
// the port's calls that use it.
Device::~Device() {
  if (fd_ < 0) return;
  port_.unmap(port_.context, config_, config_window_size);
  port_.close(port_.context, fd_);
  if (port_.release != nullptr) port_.release(port_.context);
}

// Monitoring is stopped around the ZEL reset and started again after it; error accumulation, reset
// notification and the secondary ID follow.
Result<void> Device::initialize() const {
  RYN_EVENT(Level::Info, kLogTarget, "initializing RYN device");
  RYN_TRY(ioctl_value(request::stop_monitoring, 0, "stop monitoring"));

  MailboxMessage reset;
  reset.words[0] = zel_reset_request;
  RYN_TRY_LET(reply, mailbox(reset));
  // Only the upper half of the first word identifies the reply.
  if ((reply.words[0] >> 16) != (zel_reset_request >> 16)) {
    return std::unexpected(DriverError::invalid("unexpected ZEL reset response"));
  }

  RYN_TRY(ioctl_value(request::start_monitoring, 0, "start monitoring"));
  RYN_TRY(ioctl_value(request::accumulate_errors, 0, "accumulate errors"));
  RYN_TRY(ioctl_value(request::notify_reset, 0, "notify reset"));
  std::uint32_t secondary_id = 0;
  // The request is given the address of a zero word, not the value itself.
  RYN_TRY(ioctl_pointer(request::set_secondary_id, &secondary_id, "set secondary RYN ID"));
  RYN_EVENT(Level::Info, kLogTarget, "RYN device initialized");
  return {};
}

// Offsets must be word-aligned and no higher than `reg::last_offset`; 0x6 is refused for
// alignment.
Result<void> Device::check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > reg::last_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  RYN_TRY(check_offset(offset));
  return port_.read32(port_.context, config_, offset);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  RYN_TRY(check_offset(offset));
  port_.write32(port_.context, config_, offset, value);
  return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const {
  // Any nonzero result counts as failure, and `io_error` takes its reason from errno.
  if (port_.control(port_.context, fd_, request, value) != 0) return std::unexpected(io_error(operation));
  return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, const void* address, std::string_view operation) const {
  return ioctl_value(request, reinterpret_cast<std::uintptr_t>(address), operation);
}

Result<void> Device::attach_buffer(std::uint32_t index, void* address, std::size_t size) const {
  // The size must fit the 32-bit field of `AttachBufferData`, and an empty buffer is refused.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(request::attach_buffer, &data, "attach host buffer");
}

// The result is ignored, so this can be called from destructors and cleanup paths without failing.
void Device::detach_buffer(std::uint32_t index) const {
  port_.control(port_.context, fd_, request::detach_buffer, index);
}

Result<void> Device::detach_all_buffers() const {
  return ioctl_value(request::detach_all_buffers, 0, "detach all host buffers");
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage reply;
  // The argument holds the addresses of `request` and `reply`, both alive until the control call
  // returns.
  MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request), reinterpret_cast<std::uintptr_t>(&reply)};
  RYN_TRY(ioctl_pointer(request::mailbox, &argument, "ZEL mailbox transaction"));
  return reply;
}

Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  // Marks are 16 bits, the same width `wait_mark` and `clear_host_sync_marks` compare.
  if (mark > 0xFFFF) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (reg != reg::gs1 && reg != reg::gs2) {
    return std::unexpected(
        DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  RYN_TRY(write_config(reg, mark));
  RYN_TRY(read_config(reg));
  return {};
}

Result<void> Device::set_mark(std::uint32_t mark) const { return write_sync_mark(reg::gs1, mark); }

Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected, Duration timeout) const {
  RYN_EVENT(Level::Trace, kLogTarget, "waiting for HSP mark", {"register", fmt::format("{:#x}", reg)},
            {"expected", expected},
            {"timeout_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())});
  // The deadline is computed once. Each pass compares before it checks the time, so a mark already
  // present is accepted even with a zero timeout. With now at 100 and timeout 50, the wait fails
  // on the first mismatching read at 150 or later.
  std::int64_t deadline = saturating_deadline(now(), timeout);
  for (;;) {
    RYN_TRY_LET(value, read_config(reg));
    std::uint32_t observed = value & 0xFFFF;
    if (observed == expected) {
      RYN_EVENT(Level::Trace, kLogTarget, "observed HSP mark", {"register", fmt::format("{:#x}", reg)},
                {"observed", observed});
      return {};
    }
    if (now().count() >= deadline) {
      return std::unexpected(DriverError::timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
    }
    sleep(poll_interval);
  }
}

// GS1 is cleared and checked before GS2; the first register that reads back nonzero in its low 16
// bits stops the loop.
Result<void> Device::clear_host_sync_marks() const {
  for (std::uint32_t reg : {reg::gs1, reg::gs2}) {
    RYN_TRY(write_config(reg, 0));
    RYN_TRY_LET(value, read_config(reg));
    if ((value & 0xFFFF) != 0) {
      return std::unexpected(
          DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, value & 0xFFFF)));
    }
  }
  return {};
}

// Polls like `wait_mark`, until the busy bit of the autoloader control register reads clear.
Result<void> Device::wait_autoloader(Duration timeout) const {
  std::int64_t deadline = saturating_deadline(now(), timeout);
  for (;;) {
    RYN_TRY_LET(value, read_config(reg::autoloader_control));
    if ((value & reg::autoloader_busy) == 0) return {};
    if (now().count() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    sleep(poll_interval);
  }
}

// The count goes through unchanged in both directions, so Duration's tick must be the port's
// nanosecond.
Duration Device::now() const { return Duration(port_.now(port_.context)); }

void Device::sleep(Duration duration) const { port_.sleep(port_.context, duration.count()); }

}  // namespace ryn_driver
