// Writers of tile image contents: region buffers, merged data segments and setzi
// immediates.

#include "ryn_runtime/segments.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ryn_runtime/tile_memory.hpp"
#include "ryn_runtime/tile_range.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

namespace {

std::unexpected<Error> conflict(std::uint16_t logical) {
  return fail(fmt::format("conflicting initializers on tile {}", logical));
}

}  // namespace

std::expected<void, Error> write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base,
                                              std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // address is absolute and the region starts at base. With base 0x1000, address 0x1010 and 8
  // bytes, start is 16 and end is 24, so the region needs at least 24 bytes. A length that does
  // not fit 32 bits, or a sum that overflows, fails before any copy.
  if (address < base) return fail("static data address precedes its region");
  const std::uint32_t start = address - base;
  const auto length = ryn_support::narrow<std::uint32_t>(bytes.size());
  const auto end = length.has_value() ? ryn_support::checked_add(start, *length) : std::nullopt;
  if (!end) return fail("static plan range overflow");
  if (*end > region.size()) return fail("static plan exceeds reserved plan region");
  std::ranges::copy(bytes, region.begin() + start);
  return {};
}

std::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> plan_region, std::uint32_t address,
                                            std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, kPlanRegionBase, address, bytes);
}

std::expected<void, Error> write_sparse_region_bytes(std::span<TileBytes> regions, std::uint32_t address,
                                                     std::span<const std::uint8_t> bytes) {
  // The write goes to the first region that holds the whole of [address, end), so a range spanning
  // two adjacent regions is refused. The bound is compared in 64 bits, so region.address plus its
  // size cannot wrap.
  const auto length = ryn_support::narrow<std::uint32_t>(bytes.size());
  const auto end = length.has_value() ? ryn_support::checked_add(address, *length) : std::nullopt;
  if (end) {
    for (TileBytes& region : regions) {
      if (region.address <= address && *end <= std::uint64_t{region.address} + region.bytes.size()) {
        return write_region_bytes(region.bytes, region.address, address, bytes);
      }
    }
  }
  return fail("static data object is outside its packed regions");
}

std::expected<InitialDataMap, Error> initial_data_map(std::span<const InitialBuffer> buffers) {
  InitialDataMap map;
  for (const InitialBuffer& buffer : buffers) {
    std::vector<std::uint8_t> bytes = words_to_bytes(buffer.words);
    // Keys are (tile, address), so only buffers with exactly the same start meet here. Overlaps
    // between buffers that start at different addresses are resolved in append_initial_segments.
    auto [it, inserted] = map.try_emplace({buffer.tile, buffer.address}, std::move(bytes));
    if (inserted) continue;
    // A second buffer at the same place must not silently replace the first one's bytes.
    // try_emplace leaves `bytes` alone when the key is taken.
    std::vector<std::uint8_t>& kept = it->second;
    const std::size_t common = std::min(kept.size(), bytes.size());
    // The shorter buffer must be a prefix of the longer, and the longer one is kept. For example,
    // {1, 2} then {1, 2, 3} keeps {1, 2, 3}, while {1, 9} after {1, 2} is a conflict.
    if (!std::equal(kept.begin(), kept.begin() + common, bytes.begin())) return conflict(buffer.tile);
    if (bytes.size() > kept.size()) kept = std::move(bytes);
  }
  return map;
}

std::expected<void, Error> append_initial_segments(ryn_package::Application& app,
                                                   std::vector<ryn_package::Segment>& segments,
                                                   const InitialDataMap& initial, std::uint16_t logical) {
  struct Entry {
    TileRange range;
    const std::vector<std::uint8_t>* bytes;
  };
  // The map is ordered by (tile, address): the tile's entries are one stretch in
  // address order.
  std::vector<Entry> entries;
  const auto first = initial.lower_bound({logical, 0});
  // Bounds at address 0 and at the largest 32-bit address pick out every key of this tile.
  const auto last = initial.upper_bound({logical, std::numeric_limits<std::uint32_t>::max()});
  for (auto it = first; it != last; ++it) {
    const auto& bytes = it->second;
    // Empty initializers would give zero-length ranges, so they are dropped here.
    if (bytes.empty()) continue;
    RYN_TRY_LET(length, ryn_support::narrow<std::uint32_t>(bytes.size()));
    const auto end = ryn_support::checked_add(it->first.second, length);
    if (!end) return fail("initializer range overflow");
    entries.push_back(Entry{TileRange{it->first.second, *end}, &bytes});
  }

  // Merge overlapping and touching entries, then fill each merged range, refusing a
  // byte that two entries give different values. Nothing is added before all ranges
  // are known to be sound.
  std::vector<TileBytes> merged;
  std::vector<std::uint8_t> written;
  for (std::size_t i = 0; i < entries.size();) {
    TileRange range = entries[i].range;
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].range.start <= range.end) range.end = std::max(range.end, entries[j++].range.end);
    TileBytes data{range.start, std::vector<std::uint8_t>(range.size(), 0)};
    // written marks the bytes already set in this merged range. A later entry may repeat a byte's
    // value but not change it.
    written.assign(range.size(), 0);
    for (; i < j; ++i) {
      const std::size_t offset = entries[i].range.start - range.start;
      const auto& bytes = *entries[i].bytes;
      for (std::size_t b = 0; b < bytes.size(); ++b) {
        if (written[offset + b] && data.bytes[offset + b] != bytes[b]) return conflict(logical);
        data.bytes[offset + b] = bytes[b];
        written[offset + b] = 1;
      }
    }
    merged.push_back(std::move(data));
  }

  // Blobs are added only after every range has merged without conflict, so a failing tile leaves
  // app and segments untouched.
  for (TileBytes& data : merged) {
    const auto size = static_cast<std::uint32_t>(data.bytes.size());
    // Only the bytes are moved out, so data.address can still be read below. memory_size equals
    // file_size, and the blob is used from offset 0.
    const std::uint64_t blob = app.add_blob(std::move(data.bytes));
    segments.push_back(ryn_package::Segment{.address = data.address,
                                            .memory_size = size,
                                            .blob = blob,
                                            .blob_offset = 0,
                                            .file_size = size,
                                            .flags = kInitialDataFlags});
  }
  return {};
}

std::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> code, std::uint64_t offset,
                                                 std::uint32_t value) {
  // The immediate fills the low 20 bits of a little-endian 32-bit word. The size check comes
  // before the subtraction so that code.size() - 4 cannot wrap.
  if (value > 0xFFFFF || code.size() < 4 || offset > code.size() - 4) {
    return fail("setzi patch is outside its encoding range");
  }
  std::uint8_t* word = code.data() + offset;
  // The upper 12 bits of the instruction are kept: word 0xABCDE000 with value 0x12345 becomes
  // 0xABC12345.
  ryn_support::store_le32(word, (ryn_support::load_le32(word) & 0xFFF00000u) | value);
  return {};
}

}  // namespace ryn_runtime
