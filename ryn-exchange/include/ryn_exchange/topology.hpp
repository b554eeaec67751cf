#pragma once
// Logical-to-physical tile map and the fabric timing model exchange rows are scheduled
// with. Above this layer tiles are numbered logically; the fabric, the instruction words
// and the device number them physically.
//
// Physical tile id on the Q450 map: bit 0 column parity, bit 1 side, bits 2-5 column
// pair, bits 6 and up the row. The timing functions read exactly these bit fields, so
// they are defined for any id.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_exchange/error.hpp"

namespace ryn_exchange {

// Exchange plans; defined in ryn_exchange/plan.hpp, include it to build them.
struct Plan;
struct MulticastPlan;

inline constexpr std::uint16_t kQ450TileCount = 1472;

struct Topology {
  // Physical tile id of each logical tile; the tile count is its length.
  std::vector<std::uint16_t> logical_to_physical;

  // The map of one Q450 card, 1,472 tiles; built afresh at each call.
  static Topology q450();

  // The physical tile of `logical`, or Tile(logical) when outside the map.
  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
    return logical_to_physical[logical];
  }

  std::uint64_t tile_count() const { return logical_to_physical.size(); }

  // One sender row and one receiver row (in patchable form, see finalize_point_receiver)
  // moving `count` words between two distinct logical tiles.
  std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  // One sender row and one executable row per receiver, in receiver order; the send
  // starts `schedule_offset` cycles after the earliest cycle that suits every receiver.
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receiver_logical,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

// Entry `logical` of the Q450 map.
std::uint16_t q450_logical_to_physical(std::uint16_t logical);

// Signed route distance between two physical tiles; never 0 on the Q450 map.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Cycles from the source's send to the destination's incoming multiplexer; may be negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Send direction from source to destination: 1 when the route displacement is positive, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// A word count of one exchange must lie in 1..=4148, else Count(count).
std::expected<void, ExchangeError> validate_count(std::uint32_t count);

}  // namespace ryn_exchange
