// The application loader.

#include "ryn_driver/loader.hpp"
#include "ryn_support/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_driver/host.hpp"
#include "ryn_elf/object.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

using ryn_support::log::Level;
namespace ld = loading;

// ---- frames ----

void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> out) {
  // The frame count comes from out's size, so out must be sized by framed_size for this image;
  // each frame gets four little-endian header words (index, physical tile, last-frame flag on the
  // final frame only, zero), a zero-padded payload slice, and 0xFF from frame_tail to the frame's
  // end.
  const std::size_t frames = out.size() / ld::frame_size;
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out.data() + f * ld::frame_size;
    ryn_support::store_le32(frame, static_cast<std::uint32_t>(f));
    ryn_support::store_le32(frame + 4, physical_tile);
    ryn_support::store_le32(frame + 8, f + 1 == frames ? ld::last_frame_flag : 0);
    ryn_support::store_le32(frame + 12, 0);
    std::size_t start = f * ld::frame_payload;
    // Only the final frame can be short: with a 1000-byte payload, a 2500-byte image gives three
    // frames, and the third copies 500 bytes and zeroes the remaining 500.
    std::size_t n = std::min<std::size_t>(ld::frame_payload, image.size() - start);
    std::memcpy(frame + ld::frame_header, image.data() + start, n);
    std::memset(frame + ld::frame_header + n, 0, ld::frame_payload - n);
    std::memset(frame + ld::frame_tail, 0xFF, ld::frame_size - ld::frame_tail);
  }
}

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  // An empty image is refused before any buffer is sized or written.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> frames(framed_size(image.size()));
  frame_tile_into(physical_tile, image, frames);
  return frames;
}

// ---- exchange-buffer guard ----

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  // ccsr is read first so restore_all can put back the exact value found here; every exchange
  // buffer is then parked before the load bits are cleared.
  RYN_TRY_LET(ccsr, device.read_config(reg::ccsr));
  std::array<std::uint32_t, xb::count> operational;
  for (std::uint32_t i = 0; i < xb::count; ++i) {
    // Operational values are computed rather than read back: buffers 0 to 7 get xb::control(0),
    // buffers 8 to 15 xb::control(1), and so on.
    operational[i] = xb::control(i / 8);
    RYN_TRY(device.write_config(xb::address(i), xb::parked));
  }
  RYN_TRY(device.write_config(reg::ccsr, ccsr & ~reg::ccsr_load_bits));
  // The read-back value is discarded; only a failed read is reported.
  RYN_TRY(device.read_config(reg::ccsr));
  return ExchangeBufferGuard(device, operational, ccsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // Skipped when device_ is null; any error is dropped, since a destructor has no way to return
  // it.
  if (device_ != nullptr) (void)restore_all();
}

Result<void> ExchangeBufferGuard::restore_primary() const {
  // Returns only buffers 0 to 7 to their operational values, leaving the rest parked and ccsr
  // untouched until restore_all.
  for (std::uint32_t i = 0; i < 8; ++i) {
    RYN_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  return {};
}

Result<void> ExchangeBufferGuard::restore_all() const {
  for (std::uint32_t i = 0; i < xb::count; ++i) {
    RYN_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  // ccsr goes back only after every buffer has its operational value again.
  RYN_TRY(device_->write_config(reg::ccsr, saved_ccsr_));
  RYN_TRY(device_->read_config(reg::ccsr));
  return {};
}

// ---- loader ----

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  // Exactly one PT_LOAD segment at bootloader_address with nonzero memory size is accepted; other
  // segments are skipped, and a second match is an error.
  RYN_TRY_LET(object, ryn_elf::Object::parse(bootloader_elf));
  std::optional<std::vector<std::uint8_t>> taken;
  for (const ryn_elf::ProgramHeader& segment : object.program_headers()) {
    if (segment.type != PT_LOAD || segment.virtual_address != ld::bootloader_address || segment.memory_size == 0) {
      continue;
    }
    if (taken) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    RYN_TRY_LET(bytes, object.segment_bytes(segment));
    taken.emplace(bytes.begin(), bytes.end());
  }
  if (!taken) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  // The autoloader's load pointer counts words; an empty bootloader has none.
  if (taken->empty()) return std::unexpected(DriverError::invalid("bootloader segment has no file bytes"));
  if (taken->size() > ld::bootloader_limit) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // Pads with zeros up to the next multiple of 1024, so 2500 bytes become 3072 and the word and
  // KiB counts below come out exact.
  taken->resize((taken->size() + 1023) / 1024 * 1024, 0);
  return Loader(device, std::move(*taken));
}

Result<void> Loader::install_bootloader(std::uint32_t tile_count) const {
  // The second command holds tile_count - 1 in 11 bits.
  if (tile_count == 0 || tile_count > ld::max_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  const std::uint32_t length = static_cast<std::uint32_t>(bootloader_.size());
  RYN_EVENT(Level::Debug, kLogTarget, "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", length});
  // For 3072 bytes: kib is 3, 768 words are written, and load_pointer is 767 & 0x3F = 63.
  const std::uint32_t kib = length / 1024;
  const std::uint32_t load_pointer = (length / 4 - 1) & 0x3F;

  RYN_TRY(device_->write_config(reg::autoloader_control, 0));
  for (std::uint32_t i = 0; i < length / 4; ++i) {
    std::uint32_t word;
    // memcpy avoids an unaligned or type-punned read; the word takes the host's byte order.
    std::memcpy(&word, bootloader_.data() + 4 * i, 4);
    RYN_TRY(device_->write_config(reg::autoloader_data, word));
    // Let the 32-word data FIFO drain.
    if (i % 32 == 31) {
      RYN_TRY(device_->read_config(reg::autoloader_control));
    }
  }
  // The first descriptor and command must complete, as wait_autoloader confirms, before the second
  // pair is written.
  RYN_TRY(device_->write_config(reg::autoloader_descriptor, kib << 10 | ld::first_descriptor_zone));
  RYN_TRY(device_->write_config(reg::autoloader_control, load_pointer | ld::first_command_bits));
  RYN_TRY(device_->wait_autoloader(autoloader_timeout));
  RYN_TRY(device_->write_config(reg::autoloader_descriptor, kib | ld::second_descriptor_bits));
  // With 64 tiles the count field holds 63 shifted to bit 9.
  RYN_TRY(device_->write_config(reg::autoloader_control, load_pointer | (tile_count - 1) << 9 | reg::autoloader_busy));
  return device_->wait_autoloader(autoloader_timeout);
}

Result<void> Loader::load(const ryn_package::Application& app, std::uint32_t final_mark) const {
  if (auto r = app.validate(); !r) return std::unexpected(DriverError(r.error()));
  const std::size_t tile_count = app.tiles.size();
  RYN_EVENT(Level::Info, kLogTarget, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  // Only a positive whole number of batches up to max_tiles is accepted, e.g. 32 tiles when a
  // batch holds 16.
  if (tile_count % ld::batch_tiles != 0 || tile_count == 0 || tile_count > ld::max_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  RYN_TRY(install_bootloader(static_cast<std::uint32_t>(tile_count)));
  RYN_TRY(device_->write_config(reg::host_exchange_setup, reg::host_exchange_setup_value));

  // Released in reverse order whatever happens: guard, attachment, transport.
  RYN_TRY_LET(transport, HostBuffer::create(ld::transport_size));
  // Each resource is acquired only after the previous one succeeds, so an early return releases
  // just those already created.
  RYN_TRY_LET(attachment, BufferAttachment::create(*device_, ld::transport_index, transport.data(), transport.size()));
  RYN_TRY_LET(guard, ExchangeBufferGuard::create(*device_));
  // Brings buffers 0 to 7 back into service while the rest stay parked for the whole load.
  RYN_TRY(guard.restore_primary());

  std::span<std::uint8_t> buffer = transport.bytes_mut();
  const std::size_t batches = tile_count / ld::batch_tiles;
  // The device sees a zero-filled buffer with the batch on top. A batch rewrites every
  // byte of its descriptor table and frames, so only what the previous batch wrote past
  // this one's end is cleared: the fresh buffer is zero, and zeroing all 42 MB before
  // each batch cost more than the batches themselves.
  std::uint64_t previous_end = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t first_tile = b * ld::batch_tiles;
    // The buffer starts with a descriptor table of 8 bytes per batch slot, the frame offset then
    // the frame count, and frames begin at descriptor_area.
    std::uint64_t cursor = ld::descriptor_area;
    for (std::uint32_t s = 0; s < ld::batch_tiles; ++s) {
      const ryn_package::TileImage& tile = app.tiles[first_tile + s];
      const std::uint32_t physical = tile.physical_tile;
      std::optional<std::uint32_t> minimum;
      for (const ryn_package::Segment& segment : tile.segments) {
        // The lowest segment address is taken; a tile with no segments leaves minimum empty, which
        // fails the check below and prints as None.
        minimum = std::min(minimum.value_or(segment.address), segment.address);
      }
      if (minimum != ld::secondary_loader_address) {
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical,
                        minimum ? fmt::format("Some({})", *minimum) : std::string("None"),
                        ld::secondary_loader_address)));
      }
      auto image = app.tile_image(physical);
      if (!image) return std::unexpected(DriverError(image.error()));
      if (image->size() < ld::minimum_image) image->resize(ld::minimum_image, 0);
      const std::uint64_t framed = framed_size(image->size());
      // Checked before this tile writes anything, though earlier tiles of the batch are already in
      // the buffer.
      if (cursor + framed > buffer.size()) return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      ryn_support::store_le32(buffer.data() + 8 * s, static_cast<std::uint32_t>(cursor));
      ryn_support::store_le32(buffer.data() + 8 * s + 4, static_cast<std::uint32_t>(framed / ld::frame_size));
      frame_tile_into(physical, *image, buffer.subspan(cursor, framed));
      cursor += framed;
    }
    // If batch 0 ended at 5 MB and batch 1 at 3 MB, only the 2 MB between them is zeroed.
    if (previous_end > cursor) std::memset(buffer.data() + cursor, 0, previous_end - cursor);
    previous_end = cursor;
    // The batch must be in memory before the device is told it is there.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    RYN_EVENT(Level::Debug, kLogTarget, "submitting application tile batch", {"batch", b}, {"first_tile", first_tile},
              {"transport_bytes", cursor});
    // Each batch is handed over by setting the mark to 1 and waiting for gs1 to return to 0.
    RYN_TRY(device_->set_mark(1));
    if (auto r = device_->wait_mark(reg::gs1, 0, mark_timeout); !r) {
      return std::unexpected(DriverError::timeout(fmt::format("bootloader batch {}: {}", b, r.error().display())));
    }
  }

  // After the last batch, the whole buffer filled with 0xFF serves as the execute sentinel.
  std::memset(buffer.data(), 0xFF, buffer.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = device_->wait_mark(reg::gs1, 0, mark_timeout); !r) {
    return std::unexpected(DriverError::timeout(fmt::format("before execute sentinel: {}", r.error().display())));
  }
  RYN_TRY(device_->set_mark(1));
  if (auto r = device_->wait_mark(reg::gs1, 0, mark_timeout); !r) {
    return std::unexpected(DriverError::timeout(fmt::format("execute sentinel: {}", r.error().display())));
  }
  // A final_mark of 0 selects the batch count instead: 64 tiles in batches of 16 give 4.
  std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  RYN_TRY(device_->set_mark(mark));
  if (auto r = device_->wait_mark(reg::gs1, 0, mark_timeout); !r) {
    return std::unexpected(DriverError::timeout(fmt::format("application initial sync: {}", r.error().display())));
  }
  // Restored here only on success; every earlier return leaves this to the guard's destructor.
  RYN_TRY(guard.restore_all());
  RYN_EVENT(Level::Info, kLogTarget, "application loaded and initial synchronization completed",
            {"tile_count", tile_count});
  return {};
}

}  // namespace ryn_driver
