// Pinned host buffers, their attachment to the device, and the host exchange session.

#include "ryn_driver/host.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

using ryn_package::HostCall;
using ryn_package::HostSlice;
using ryn_support::checked_add;
using ryn_support::log::Level;

namespace {

// The most bytes the device attaches as one host buffer (its record holds 32 bits).
constexpr std::uint64_t max_attach_size = std::numeric_limits<std::uint32_t>::max();

void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// The range of page `index` in a page table sorted by index, or nothing.
const HostPageRange* page_in(std::span<const std::pair<std::uint32_t, HostPageRange>> pages, std::uint32_t index) {
  auto page = std::lower_bound(pages.begin(), pages.end(), index,
                               [](const auto& entry, std::uint32_t i) { return entry.first < i; });
  return page != pages.end() && page->first == index ? &page->second : nullptr;
}

// A zero-filled buffer for a call's output; a size no process can hold is refused
// rather than thrown.
Result<std::vector<std::uint8_t>> output_buffer(const HostCall& call, std::uint64_t size) {
  try {
    return std::vector<std::uint8_t>(size);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(
      DriverError::invalid(fmt::format("host call {} output of {} bytes cannot be allocated", call.name, size)));
}

// A call's output is as long as its output extent, but only the bytes of its output
// slices come from the tiles; the rest is zeros. An extent beyond the slices' bytes would
// make the host allocate memory that no tile fills (2 GiB for 16 bytes at offset 2^31),
// so it is refused before anything is allocated.
Result<void> check_output_size(const HostCall& call) {
  auto extent = slices_extent(call.outputs);
  if (!extent) return {};  // refused as an overflowing slice range where the call is used
  std::uint64_t sent = 0;
  for (const HostSlice& slice : call.outputs) {
    auto total = checked_add(sent, slice.size);
    if (!total) return {};  // more than any extent
    sent = *total;
  }
  if (*extent <= sent) return {};
  return std::unexpected(DriverError::invalid(fmt::format(
      "host call {} output of {} bytes is larger than the {} bytes its output slices send", call.name, *extent, sent)));
}

// Whether the slice's bytes lie inside the page and inside `bytes` host bytes.
bool slice_fits(const HostSlice& slice, const HostPageRange& page, std::uint64_t bytes) {
  auto page_end = checked_add(slice.page_offset, slice.size);
  auto file_end = checked_add(slice.file_offset, slice.size);
  return page_end && *page_end <= page.size && file_end && *file_end <= bytes;
}

}  // namespace

// ---- HostBuffer ----

Result<HostBuffer> HostBuffer::create(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  // A fresh anonymous mapping is zero-filled by the kernel: no second fill.
  return HostBuffer(static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// ---- BufferAttachment ----

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index, void* address,
                                                  std::size_t size) {
  RYN_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) device_->detach_buffer(index_);
}

// ---- HostSession ----

Result<HostSession> HostSession::create(const Device& device, ryn_package::HostExchange protocol) {
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  PageTable pages;
  pages.reserve(protocol.pages.size());
  std::uint64_t offset = 0;
  for (const ryn_package::HostPage& page : protocol.pages) {
    auto start = ryn_support::checked_align_up<std::uint64_t>(offset, static_cast<std::uint64_t>(page_size));
    auto end = start ? checked_add(*start, page.size) : std::nullopt;
    if (!end) return std::unexpected(DriverError::invalid("host page arena is too large"));
    pages.emplace_back(page.index, HostPageRange{*start, page.size});
    offset = *end;
  }
  // A later page with the same index replaces the earlier one: keep the last of each run.
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last_of_run = std::unique(pages.rbegin(), pages.rend(), [](const auto& a, const auto& b) {
    return a.first == b.first;
  });
  pages.erase(pages.begin(), last_of_run.base());

  // A page the device cannot attach would be refused by `attach`; refuse it before its
  // memory is allocated and pre-faulted. Missing and empty pages cost nothing and are
  // left to `attach`, which names them.
  for (std::uint32_t index : protocol.attach_order) {
    const HostPageRange* page = page_in(pages, index);
    if (page != nullptr && page->size > max_attach_size) {
      return std::unexpected(DriverError::invalid("host buffer too large"));
    }
  }
  for (const HostCall& call : protocol.calls) {
    RYN_TRY(check_output_size(call));
  }
  RYN_TRY_LET(storage, HostBuffer::create(std::max<std::uint64_t>(offset, 1)));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

const HostPageRange* HostSession::find_page(std::uint32_t index) const { return page_in(pages_, index); }

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::move(other.write_jitter_)),
      streamed_output_(std::move(other.streamed_output_)) {}

HostSession::~HostSession() { detach_attached(); }

void HostSession::detach_attached() {
  for (auto it = attached_pages_.rbegin(); it != attached_pages_.rend(); ++it) device_->detach_buffer(*it);
  attached_pages_.clear();
}

std::optional<HostPageRange> HostSession::page_range(std::uint32_t index) const {
  const HostPageRange* page = find_page(index);
  if (page == nullptr) return std::nullopt;
  return *page;
}

void HostSession::set_write_jitter(std::uint64_t seed, Duration max_delay) {
  if (max_delay <= Duration::zero()) {
    write_jitter_.reset();
    return;
  }
  write_jitter_ = HostWriteJitter{std::mt19937_64(seed), max_delay};
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  auto max_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  std::uniform_int_distribution<std::uint64_t> draw(0, max_micros);
  std::uint64_t delay_micros = draw(write_jitter_->rng);
  RYN_EVENT(Level::Trace, kLogTarget, "delaying host synchronization write", {"delay_micros", delay_micros});
  constexpr std::uint64_t max_sleep_micros = std::numeric_limits<std::int64_t>::max() / 1000;
  device_->sleep(std::chrono::microseconds(std::min(delay_micros, max_sleep_micros)));
}

Result<void> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(reg::gs2, 1);
}

Result<void> HostSession::attach() {
  RYN_EVENT(Level::Info, kLogTarget, "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  RYN_TRY(device_->detach_all_buffers());
  // Whatever this session attached before is gone with the request above.
  attached_pages_.clear();
  for (std::uint32_t index : protocol_.attach_order) {
    const HostPageRange* page = find_page(index);
    if (page == nullptr) return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    RYN_TRY(device_->write_config(reg::host_exchange_setup, reg::host_exchange_setup_value));
    auto attached = device_->attach_buffer(index, storage_.data() + page->offset, page->size);
    if (!attached) {
      detach_attached();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

Result<void> HostSession::start() {
  RYN_EVENT(Level::Info, kLogTarget, "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  RYN_TRY(device_->write_config(reg::host_exchange_setup, reg::host_exchange_setup_value));
  delay_host_write();
  RYN_TRY(device_->set_mark(1));
  RYN_TRY(device_->wait_mark(reg::gs2, 0, mark_timeout));
  RYN_TRY(attach());
  RYN_TRY(acknowledge_device());
  RYN_TRY(device_->wait_mark(reg::gs2, 0, mark_timeout));
  RYN_EVENT(Level::Info, kLogTarget, "host exchange session started");
  return {};
}

Result<void> HostSession::write_command(const HostCall& call) {
  const HostPageRange* page = find_page(protocol_.command_page);
  if (page == nullptr) return std::unexpected(DriverError::invalid("missing command page"));
  auto end = checked_add<std::uint64_t>(protocol_.command_offset, 4);
  if (!end || *end > page->size) {
    return std::unexpected(DriverError::invalid("host command word exceeds its page"));
  }
  std::uint8_t* word = storage_.data() + page->offset + protocol_.command_offset;
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  full_fence();
  return {};
}

// Refuses a call that would copy outside a page or reach an output slice it does not
// have, before anything is copied. Slices on missing pages are left to the copy steps,
// which name them.
Result<void> HostSession::check_call(const HostCall& call, bool inputs, bool outputs) const {
  if (inputs) {
    std::uint64_t limit = 2 * (std::uint64_t{call.inputs.size()} + call.outputs.size()) + 2;
    if (call.phases > limit) {
      return std::unexpected(DriverError::invalid(
          fmt::format("host call {} has {} phases; {} input and {} output slices allow at most {}", call.name,
                      call.phases, call.inputs.size(), call.outputs.size(), limit)));
    }
  }
  auto check = [&](const std::vector<HostSlice>& slices) -> Result<void> {
    for (const HostSlice& slice : slices) {
      const HostPageRange* page = find_page(slice.page);
      if (page == nullptr) continue;
      auto end = checked_add(slice.page_offset, slice.size);
      if (!end || *end > page->size) {
        return std::unexpected(
            DriverError::invalid(fmt::format("host call {} slice exceeds host page {}", call.name, slice.page)));
      }
    }
    return {};
  };
  if (inputs) {
    RYN_TRY(check(call.inputs));
  }
  if (outputs) {
    RYN_TRY(check(call.outputs));
  }
  if (!slices_extent(call.inputs) || !slices_extent(call.outputs)) {
    return std::unexpected(DriverError::invalid(fmt::format("host call {} slice range overflows", call.name)));
  }
  if (outputs) return check_output_size(call);
  return {};
}

Result<void> HostSession::copy_input_slice(const HostSlice& slice, std::span<const std::uint8_t> input) {
  const HostPageRange* page = find_page(slice.page);
  if (page == nullptr) return std::unexpected(DriverError::invalid("missing input page"));
  if (!slice_fits(slice, *page, input.size())) {
    return std::unexpected(DriverError::invalid("host input slice exceeds its page or its input"));
  }
  // An empty slice copies nothing; its input may be no buffer at all.
  if (slice.size != 0) {
    std::memcpy(storage_.data() + page->offset + slice.page_offset, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

Result<void> HostSession::capture_output_slice(const HostSlice& slice, StreamedOutput& output) const {
  const HostPageRange* page = find_page(slice.page);
  if (page == nullptr) return std::unexpected(DriverError::invalid("missing output page"));
  full_fence();
  if (!slice_fits(slice, *page, output.first.size())) {
    return std::unexpected(DriverError::invalid("host output slice exceeds its page or its output"));
  }
  if (slice.size != 0) {
    std::memcpy(output.first.data() + slice.file_offset, storage_.data() + page->offset + slice.page_offset,
                slice.size);
  }
  ++output.second;
  return {};
}

Result<HostCall> HostSession::invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input) {
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto found = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                            [&](const HostCall& c) { return c.name == name; });
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  HostCall call = *found;
  RYN_TRY(check_call(call, true, true));
  std::uint64_t input_extent = *slices_extent(call.inputs);
  if (input.size() != input_extent) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, input_extent)));
  }

  streamed_output_.reset();
  RYN_TRY_LET(output, output_buffer(call, *slices_extent(call.outputs)));
  streamed_output_.emplace(std::move(output), 0);
  RYN_TRY(write_command(call));
  RYN_EVENT(Level::Info, kLogTarget, "invoking streaming host exchange call", {"call", call.name},
            {"command", call.command}, {"phases", call.phases});

  const std::uint64_t input_count = call.inputs.size();
  for (std::uint32_t p = 0; p < call.phases; ++p) {
    RYN_TRY(device_->wait_mark(reg::gs2, 0, mark_timeout));
    if (p % 2 == 0) {
      // One transfer per two handshakes: inputs first; output j - 1 is taken one
      // transfer after its own, once the tiles have written it.
      std::uint64_t k = p / 2;
      if (k < input_count) {
        RYN_TRY(copy_input_slice(call.inputs[k], input));
      } else if (std::uint64_t j = k - input_count; j > 0) {
        RYN_TRY(capture_output_slice(call.outputs[j - 1], *streamed_output_));
      }
      full_fence();
    }
    RYN_TRY(acknowledge_device());
    if (auto r = device_->wait_mark(reg::gs2, 0, mark_timeout); !r) {
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, p, call.phases, r.error().display())));
    }
  }
  return call;
}

Result<std::vector<std::uint8_t>> HostSession::collect(const HostCall& call) {
  std::optional<StreamedOutput> taken = std::exchange(streamed_output_, std::nullopt);
  if (!taken) return copy_output(call);
  RYN_TRY(check_call(call, false, true));
  for (std::size_t i = taken->second; i < call.outputs.size(); ++i) {
    RYN_TRY(capture_output_slice(call.outputs[i], *taken));
  }
  return std::move(taken->first);
}

Result<std::vector<std::uint8_t>> HostSession::copy_output(const HostCall& call) const {
  RYN_TRY(check_call(call, false, true));
  RYN_TRY_LET(bytes, output_buffer(call, *slices_extent(call.outputs)));
  StreamedOutput output{std::move(bytes), 0};
  full_fence();
  for (const HostSlice& slice : call.outputs) {
    RYN_TRY(capture_output_slice(slice, output));
  }
  return std::move(output.first);
}

}  // namespace ryn_driver
