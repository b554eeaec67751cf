// Device configuration replay: a captured list of register writes, HSP writes left out.

#include <cstring>

#include "log_target.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_driver {

namespace {

// The image opens with these eight bytes, followed by a little-endian write count at offset 8, so
// the twelve-byte header ends there and the 8-byte offset and value pairs start.
constexpr std::uint8_t config_magic[8] = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0};
constexpr std::size_t config_header = 12;

}  // namespace

// Testing `bytes.size() - offset < 4` after `offset > bytes.size()` avoids the overflow `offset +
// 4` could hit; for a 10-byte span, offset 8 leaves 2 bytes and is refused.
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(DriverError::invalid("truncated data"));
  return ryn_support::load_le32(bytes.data() + offset);
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> bytes) const {
  using ryn_support::log::Level;
  if (bytes.size() < config_header || std::memcmp(bytes.data(), config_magic, sizeof config_magic) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  RYN_TRY_LET(count, read_u32(bytes, 8));
  RYN_EVENT(Level::Info, kLogTarget, "replaying device configuration", {"register_writes", count});

  // The image must be exactly 12 + 8 × count bytes, so 3 writes need 36 bytes; the checked
  // arithmetic refuses a count whose size would overflow.
  auto pairs = ryn_support::checked_mul<std::uint64_t>(count, 8);
  auto expected = pairs ? ryn_support::checked_add<std::uint64_t>(*pairs, config_header) : std::nullopt;
  if (!expected || *expected != bytes.size()) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }

  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    RYN_TRY_LET(offset, read_u32(bytes, config_header + 8 * i));
    RYN_TRY_LET(value, read_u32(bytes, config_header + 8 * i + 4));
    // The captured HSP protocol belongs to the capturing run, not to this one.
    if (offset == reg::gs1 || offset == reg::gs2) {
      // Counted only for the debug event below.
      ++skipped;
      continue;
    }
    RYN_TRY(write_config(offset, value));
  }
  // Both HSP registers are then set to zero and verified, so this run's protocol starts from clear
  // marks.
  RYN_TRY(clear_host_sync_marks());
  RYN_EVENT(Level::Debug, kLogTarget, "discarded captured HSP protocol writes", {"skipped_host_sync_writes", skipped});
  return {};
}

}  // namespace ryn_driver
