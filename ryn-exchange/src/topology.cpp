// The Q450 logical-to-physical tile map and the fabric timing model.

#include "ryn_exchange/topology.hpp"

#include <cstdlib>

namespace ryn_exchange {

namespace {

// The timing model reads bit fields of physical ids; taking them as signed values first
// keeps every difference below signed, whatever the operand widths.
constexpr std::int32_t bits(std::uint32_t id, unsigned shift, std::uint32_t mask) {
  // The masks used here are at most 31, so each result lies in 0..31 before any difference is
  // taken.
  return static_cast<std::int32_t>((id >> shift) & mask);
}

// Column pairs 8-15 run back towards the middle of the chip.
constexpr std::int32_t fold(std::int32_t column_pair) { return column_pair > 7 ? column_pair ^ 15 : column_pair; }

// Expects a column pair in 0..15. Pairs 0-7 give pair * 4, rising to 28, and the upper pairs fall
// back again: 8 gives 32 ^ 60 = 28, 9 gives 36 ^ 60 = 24 and 15 gives 60 ^ 60 = 0.
constexpr std::int32_t edge(std::int32_t column_pair) {
  return column_pair > 7 ? (column_pair * 4) ^ 0x3C : column_pair * 4;
}

}  // namespace

// Each entry is q450_logical_to_physical of its index, so the table is indexed by logical id.
Topology Topology::q450() {
  Topology topology;
  topology.logical_to_physical.resize(kQ450TileCount);
  for (std::uint16_t l = 0; l < kQ450TileCount; ++l) topology.logical_to_physical[l] = q450_logical_to_physical(l);
  return topology;
}

// Consecutive logical ids share a pair and differ only in side, and 23 pairs fill a column. For
// logical 47 the pair is 23, the side 1 and the column 1, and row 0 becomes 22 on the odd column,
// giving 0 * 4 + 1 + 22 * 64 + 2 = 1411.
std::uint16_t q450_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t side = logical & 1u;
  const std::uint32_t column = pair / 23u;
  std::uint32_t row = pair % 23u;
  if (column & 1u) row = 22u - row;  // odd columns run backwards
  return static_cast<std::uint16_t>((column / 2u) * 4u + (column & 1u) + row * 64u + side * 2u);
}

// The base is a multiple of 6 and the lane cases add 1, 2, 4 or 5, so the result is never zero.
// For source 0 and destination 0 every field is 0 and the result is 1.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t sc = bits(source, 2, 15);
  const std::int32_t dc = bits(destination, 2, 15);
  const std::int32_t source_position = fold(sc) + ((sc >> 3) ^ bits(source, 0, 1));
  const std::int32_t base = (fold(dc) - source_position) * 6;
  const std::int32_t lane = bits(destination, 0, 3);
  const std::int32_t upper = dc >> 3;
  if (lane <= 1) return upper == lane ? base + 1 : base + 5;
  return upper == bits(destination, 0, 1) ? base + 2 : base + 4;
}

// For source 0 and destination 0: crossing is 0 - 0 + (0 ^ 3) = 3, turn is 1 and displacement is
// 1, so the sum is 3 + 1 + 1 - 34 = -29. Results can be negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t sr = bits(source, 2, 15);
  const std::int32_t dr = bits(destination, 2, 15);
  const std::int32_t sl = bits(source, 2, 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t local = bits(source, 2, 8) | bits(source, 3, 3);
  const std::int32_t crossing = local - dr + ((sl >> 1) ^ 3);
  const std::int32_t turn = bits(source, 5, 1) == bits(destination, 5, 1) ? sl + 1 : 16 - sl;
  const std::int32_t group_delta = 2 * (bits(source, 6, 31) - bits(destination, 6, 31));
  return crossing + edge(sr) + turn - edge(dr) + group_delta + std::abs(displacement) - 34;
}

// route_displacement is never zero, so this reports only its sign: 1 for positive, 2 for negative.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

// Both bounds are inclusive, and the rejected count is kept in the error.
std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > kMaxExchangeWords) return std::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace ryn_exchange
