#pragma once
// Host memory the device reaches directly, its attachment to the device, and the host
// exchange session that streams a package's host calls through attached pages with
// HSP handshakes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ryn_driver/device.hpp"
#include "ryn_package/application.hpp"
#include "ryn_package/slices.hpp"

namespace ryn_driver {

// Zeroed, pre-faulted anonymous memory that never moves. Owned by one holder.
class HostBuffer {
 public:
  static Result<HostBuffer> create(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostBuffer& operator=(HostBuffer&&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Host memory attached to the device under an index while the value lives.
class BufferAttachment {
 public:
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index, void* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}
  const Device* device_;
  std::uint32_t index_;
};

// Where one host page lives in the session's arena.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPageRange&) const = default;
};

// Random delays before host synchronisation writes, from a seeded generator.
struct HostWriteJitter {
  std::mt19937_64 rng;
  Duration max_delay;
};

// The host side of a loaded application's host exchange. Borrows the device, which
// must outlive it.
class HostSession {
 public:
  static Result<HostSession> create(const Device& device, ryn_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  HostSession& operator=(HostSession&&) = delete;
  // Detaches the attached pages, last first; writes no marks.
  ~HostSession();

  // A zero maximum turns jitter off.
  void set_write_jitter(std::uint64_t seed, Duration max_delay);
  // The start-up rendezvous with the tiles; attaches the pages.
  Result<void> start();
  Result<void> attach();
  // Streams the first call named `name` with `input`, phase by phase; the outputs the
  // phases did not reach stay in the pages for `collect`.
  Result<ryn_package::HostCall> invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  Result<std::vector<std::uint8_t>> collect(const ryn_package::HostCall& call);

  const ryn_package::HostExchange& protocol() const { return protocol_; }
  const HostBuffer& storage() const { return storage_; }
  std::optional<HostPageRange> page_range(std::uint32_t index) const;
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }

 private:
  using StreamedOutput = std::pair<std::vector<std::uint8_t>, std::size_t>;

  // Page index and range, sorted by index with one entry per index. Sorted rather than
  // hashed: a package chooses the indexes, and could choose ones that share a bucket.
  using PageTable = std::vector<std::pair<std::uint32_t, HostPageRange>>;

  HostSession(const Device& device, ryn_package::HostExchange protocol, HostBuffer storage, PageTable pages)
      : device_(&device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {}

  const HostPageRange* find_page(std::uint32_t index) const;

  Result<void> write_command(const ryn_package::HostCall& call);
  void delay_host_write();
  Result<void> acknowledge_device();
  Result<void> check_call(const ryn_package::HostCall& call, bool inputs, bool outputs) const;
  Result<void> copy_input_slice(const ryn_package::HostSlice& slice, std::span<const std::uint8_t> input);
  Result<void> capture_output_slice(const ryn_package::HostSlice& slice, StreamedOutput& output) const;
  Result<std::vector<std::uint8_t>> copy_output(const ryn_package::HostCall& call) const;
  void detach_attached();

  const Device* device_;
  ryn_package::HostExchange protocol_;
  HostBuffer storage_;
  PageTable pages_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
};

// The largest file_offset + size over the slices, 0 for none; nothing on overflow. The
// package model's, under the driver's name for the session's callers.
using ryn_package::slices_extent;

}  // namespace ryn_driver
