#pragma once
// Writers of tile image contents: bytes into region buffers that stand for tile address
// ranges, a tile's initial buffers as merged data segments, and the immediate of a
// setzi word in code. Every writer checks its bounds before it copies, so a failed
// write leaves its buffers unchanged.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime {

// Bytes meant for tile memory from `address` on: a packed region buffer, or a piece of
// data that becomes a segment.
struct TileBytes {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const TileBytes&) const = default;
};

// Segment flags of initial data.
inline constexpr std::uint32_t kInitialDataFlags = 3;

// Copies `bytes` into `region`, which stands for [base, base + region length), at
// `address`. Fails with "static data address precedes its region", "static plan range
// overflow" or "static plan exceeds reserved plan region".
std::expected<void, Error> write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base,
                                              std::uint32_t address, std::span<const std::uint8_t> bytes);

// write_region_bytes into the plan region buffer, whose base is 0x58000.
std::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> plan_region, std::uint32_t address,
                                            std::span<const std::uint8_t> bytes);

// Writes into the first region, in list order, that holds the whole range; "static data
// object is outside its packed regions" when none does.
std::expected<void, Error> write_sparse_region_bytes(std::span<TileBytes> regions, std::uint32_t address,
                                                     std::span<const std::uint8_t> bytes);

// Initial tile contents keyed by (logical tile, address), little-endian bytes.
using InitialDataMap = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

// The initial data map of a graph's initial buffers. Buffers under one key are kept
// together when they agree on every byte they both give (the longer one stays); a buffer
// that gives a byte another value fails with "conflicting initializers on tile {}".
std::expected<InitialDataMap, Error> initial_data_map(std::span<const InitialBuffer> buffers);

// Adds the initial data of logical tile `logical` to `app` as blobs and appends one
// segment (flags 3) per merged range of its non-empty entries, in address order;
// overlapping or touching entries merge, bytes no entry gives are zero. Fails with
// "initializer range overflow", "conflicting initializers on tile {}" or a conversion
// error before it adds anything.
std::expected<void, Error> append_initial_segments(ryn_package::Application& app,
                                                   std::vector<ryn_package::Segment>& segments,
                                                   const InitialDataMap& initial, std::uint16_t logical);

// Replaces the 20-bit immediate of the setzi word at byte `offset` of `code`. Fails with
// "setzi patch is outside its encoding range" when the value is wider than 20 bits or
// the word is not wholly inside the code.
std::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> code, std::uint64_t offset,
                                                 std::uint32_t value);

}  // namespace ryn_runtime
