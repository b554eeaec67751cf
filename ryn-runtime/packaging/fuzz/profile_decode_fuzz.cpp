// Feeds arbitrary bytes to the two readers at the ends of cycle profiling: the
// granularity variable and the profile decoder, which reads a run's output bytes.
//
// Input: a layout header, then the output bytes.
//   u16 tile count; per tile: u64 file offset, u16 step count, u8 form (bit 0: boundary);
//   u64 output offset; the rest is the host output.
// The first bytes, up to a zero byte and at most 16, are also the granularity value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ryn_runtime/profile_decode.hpp"

namespace {

struct Reader {
  std::span<const std::uint8_t> bytes;
  bool ok = true;

  std::uint64_t take(std::size_t width) {
    if (bytes.size() < width) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    bytes = bytes.subspan(width);
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
  value = value.c_str();
  ::unsetenv("RYN_PROFILE_AGGREGATE");
  ::setenv("RYN_PROFILE_GRANULARITY", value.c_str(), 1);
  (void)ryn_runtime::profile_granularity_from_environment();

  Reader in{{data, size}};
  ryn_runtime::ProfileLayout layout;
  const auto tiles = in.take(2);
  // Steps cost memory without bytes behind them: keep them to one per input byte.
  std::uint64_t steps = 0;
  for (std::uint64_t t = 0; in.ok && t < tiles; ++t) {
    ryn_runtime::ProfileTileLayout tile;
    tile.physical_tile = static_cast<std::uint32_t>(t);
    tile.file_offset = in.take(8);
    const auto count = in.take(2);
    steps += count;
    if (steps > size) return 0;
    tile.steps.resize(count);
    tile.boundary_samples = in.take(1) & 1;
    layout.tiles.push_back(std::move(tile));
  }
  layout.output_offset = in.take(8);
  if (!in.ok) return 0;

  auto report = ryn_runtime::decode_profile(layout, in.bytes, 1);
  if (!report) return 0;
  // Touch every sample so the sanitizers see a read that is off.
  std::uint64_t sum = 0;
  for (const auto& tile : report->tiles) {
    for (const auto& sample : tile.samples) sum += sample.start_cycle ^ sample.end_cycle;
  }
  volatile std::uint64_t sink = sum;
  (void)sink;
  return 0;
}
