#pragma once
// The application loader: installs the secondary bootloader through the hardware
// autoloader, then streams every tile's memory image to it in framed batches of 64
// tiles through one pinned transport buffer, handed over on HSP register GS1.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ryn_driver/device.hpp"
#include "ryn_package/application.hpp"

namespace ryn_driver {

// The largest tile bootloader ELF image read: at most 4 KiB of it is loaded, and its
// headers, sections and symbols leave it far below this.
inline constexpr std::uint64_t bootloader_image_limit = 16 * loading::bootloader_limit;

class Loader {
 public:
  // Takes the bootloader from the one non-empty load segment at 0x4C000 of the tile
  // bootloader ELF image; touches no register.
  static Result<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  Result<void> install_bootloader(std::uint32_t tile_count) const;
  // Loads a package; `final_mark` is the initial synchronisation mark, 0 standing for
  // the number of batches.
  Result<void> load(const ryn_package::Application& app, std::uint32_t final_mark) const;

  // Padded to a multiple of 1024 bytes, at most 4096.
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}
  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The bytes `frame_tile` makes of an image of `image_bytes` bytes.
constexpr std::uint64_t framed_size(std::uint64_t image_bytes) {
  return (image_bytes + loading::frame_payload - 1) / loading::frame_payload * loading::frame_size;
}

// Cuts one tile image into 1024-byte frames.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);
// The same into `out`, which must be exactly framed_size(image.size()) bytes.
void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> out);

// Parks the exchange-buffer controls and clears CCSR bits 0x402 while tiles load;
// restores everything when released.
class ExchangeBufferGuard {
 public:
  static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {}
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ~ExchangeBufferGuard();

  // Controls 0 to 7 back to their operational values.
  Result<void> restore_primary() const;
  // All 16 controls, then CCSR.
  Result<void> restore_all() const;

  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::count> operational, std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}
  const Device* device_;
  std::array<std::uint32_t, xb::count> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace ryn_driver
