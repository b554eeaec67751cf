#pragma once
// The open accelerator: the device node, its configuration window, the kernel
// driver's control requests, HSP synchronisation marks and the waits on the device.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ryn_driver/device_interface.hpp"
#include "ryn_driver/error.hpp"
#include "ryn_driver/port.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

// The longest device configuration image read: one write to every register of the
// configuration window (the 12-byte head, then 8 bytes a write). Real images write a
// few dozen registers.
inline constexpr std::uint64_t configuration_image_limit = 12 + 8 * std::uint64_t{config_window_size / 4};

template <class T>
using Result = std::expected<T, DriverError>;

using Duration = std::chrono::nanoseconds;

// Waits on the device poll every 100 µs against a deadline on the device's clock.
inline constexpr Duration poll_interval = std::chrono::microseconds(100);
inline constexpr Duration mark_timeout = std::chrono::seconds(10);
inline constexpr Duration autoloader_timeout = std::chrono::seconds(2);
// Tile debug waits busy-poll (no sleep) for at most this long.
inline constexpr Duration tile_debug_timeout = std::chrono::milliseconds(100);

// The port of the kernel driver's device nodes: real system calls, volatile accesses.
Port linux_port();
// Makes device paths that begin with `entry.prefix` open through `entry.make()`; a
// registration of the same prefix replaces the earlier one. Safe from any thread.
void register_port(PortPrefix entry);
void unregister_port(std::string_view prefix);
// The port a device path selects: the registered port of the longest prefix the path
// begins with, else a device node through the Linux port.
Port select_port(std::string_view path);

// Blocks every signal in the calling thread, so no handler runs while it drives the device.
Result<void> block_device_interrupt_signals();

// The stop state a debug read saved, to leave the context as it was found.
struct TileContextHold {
  bool already_stopped = false;
  std::uint32_t saved_mask = 0;
  std::uint32_t bit = 0;
};

// One open device. Never copied; releasing it unmaps the window and closes the node.
// Operations are const: they act on the device, not on this handle, so borrowers
// (loader, session, inspectors) can all use a const reference.
class Device {
 public:
  static Result<Device> open(std::string_view path);
  // The same as `open`, through a given port instead of the one the path selects.
  static Result<Device> open_with(Port port, std::string_view path);

  Device(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device& operator=(Device&&) = delete;
  ~Device();

  Result<void> initialize() const;

  static Result<void> check_offset(std::uint32_t offset);
  Result<std::uint32_t> read_config(std::uint32_t offset) const;
  Result<void> write_config(std::uint32_t offset, std::uint32_t value) const;

  Result<void> ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const;
  Result<void> ioctl_pointer(std::uint64_t request, const void* address, std::string_view operation) const;

  Result<void> attach_buffer(std::uint32_t index, void* address, std::size_t size) const;
  // The kernel driver's answer is ignored.
  void detach_buffer(std::uint32_t index) const;
  Result<void> detach_all_buffers() const;
  Result<MailboxMessage> mailbox(const MailboxMessage& request) const;

  Result<void> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  Result<void> set_mark(std::uint32_t mark) const;
  // Waits until the low 16 bits of `reg` equal `expected`; reads at least once.
  Result<void> wait_mark(std::uint32_t reg, std::uint32_t expected, Duration timeout) const;
  Result<void> clear_host_sync_marks() const;
  Result<void> wait_autoloader(Duration timeout) const;

  // Writes a device configuration image into the window (HSP writes are skipped).
  Result<void> replay_configuration(std::span<const std::uint8_t> bytes) const;

  // Tile debug access. Tiles are physical tile ids; contexts 0 (supervisor) to 6.
  Result<std::uint32_t> read_tile_debug(std::uint16_t tile, std::uint32_t r) const;
  Result<void> write_tile_debug(std::uint16_t tile, std::uint32_t r, std::uint32_t value) const;
  Result<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context) const;
  Result<void> execute_tile_instruction(std::uint16_t tile, std::uint32_t context, std::uint32_t instruction) const;

  // Runs `operation` (returning Result<T>) with the context stopped and restores the
  // context afterwards. A stopped context (state 2 or 3), or an inactive one when
  // `inactive_is_quiescent`, is left untouched.
  template <class F>
  std::invoke_result_t<F> with_tile_context(std::uint16_t tile, std::uint32_t context, bool inactive_is_quiescent,
                                            F&& operation) const {
    RYN_TRY_LET(hold, stop_tile_context(tile, context, inactive_is_quiescent));
    std::invoke_result_t<F> result = operation();
    RYN_TRY(restore_tile_context(tile, hold));
    return result;
  }
  template <class F>
  std::invoke_result_t<F> with_stopped_tile_context(std::uint16_t tile, std::uint32_t context, F&& operation) const {
    return with_tile_context(tile, context, false, std::forward<F>(operation));
  }

  Result<std::uint32_t> read_tile_context_status(std::uint16_t tile, std::uint32_t context) const;
  Result<std::uint32_t> read_tile_worker_status(std::uint16_t tile, std::uint32_t context) const;
  Result<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const;
  // In a context the caller has already stopped.
  Result<std::uint32_t> read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                  std::uint32_t address) const;
  Result<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                                    bool inactive_is_quiescent) const;
  Result<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address) const;
  Result<std::uint32_t> read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                             std::uint32_t address) const;
  Result<std::vector<std::uint32_t>> read_tile_words_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                                           std::uint32_t address,
                                                                           std::uint32_t words) const;

  // The device's monotonic clock and sleep; every wait on the device uses them.
  Duration now() const;
  void sleep(Duration duration) const;

 private:
  Device(Port port, int fd, void* config) : port_(port), fd_(fd), config_(config) {}

  Result<TileContextHold> stop_tile_context(std::uint16_t tile, std::uint32_t context,
                                            bool inactive_is_quiescent) const;
  Result<void> restore_tile_context(std::uint16_t tile, const TileContextHold& hold) const;

  Port port_;
  int fd_ = -1;
  void* config_ = nullptr;
};

// The little-endian u32 at `offset` of `bytes`, or Invalid "truncated data".
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace ryn_driver
