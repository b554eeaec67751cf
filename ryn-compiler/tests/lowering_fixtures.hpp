#pragma once
// Small hand-made schedules for the lowering tests, and an independent check of the
// timing that sender and receiver rows must agree on.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_compiler/lowering.hpp"
#include "ryn_compiler/schedule.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_compiler::testing_support {

// The map of one Q450 card, built once.
inline const ryn_exchange::Topology& q450() {
  static const ryn_exchange::Topology topology = ryn_exchange::Topology::q450();
  return topology;
}

inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kEndMarker, AllocationKind::home()};
}

// A landing buffer filled by exchange phase `phase` and read by the phase after it.
inline Allocation staged(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t phase,
                         std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

inline Transfer send(std::uint16_t from, std::uint16_t to, std::uint64_t tensor, std::uint32_t bytes = 64) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

// `leading` empty compute phases, then one exchange phase with the transfers.
inline Schedule exchange_schedule(std::vector<Transfer> transfers, std::vector<Allocation> allocations,
                                  std::uint64_t leading = 0, std::uint16_t tile_count = 1472) {
  Schedule s;
  s.tile_count = tile_count;
  for (std::uint64_t p = 0; p < leading; ++p) s.phases.push_back(Phase::compute(OpId{p}, {}));
  s.phases.push_back(Phase::exchange(std::move(transfers)));
  s.allocations = std::move(allocations);
  return s;
}

struct TimedWord {
  std::uint32_t start = 0;  // cycles before the word
  std::uint32_t word = 0;
  bool found = false;
};

// The first word of a row matching (word & mask) == match, with the cycles before it.
inline TimedWord first_word(std::span<const std::uint32_t> row, std::uint32_t mask, std::uint32_t match) {
  TimedWord timed;
  for (std::uint32_t w : row) {
    if ((w & mask) == match) {
      timed.word = w;
      timed.found = true;
      return timed;
    }
    timed.start += ryn_exchange::instruction_advance(w);
  }
  return timed;
}

// The data a sender sends reaches each receiver's multiplexer exactly when the
// receiver's first XPIC delay ends, and that delay names the sender's physical tile.
inline void expect_receivers_meet_sender(const ryn_exchange::Topology& topology, const LoweredExchangeGroup& group) {
  const std::uint16_t source = *topology.physical(group.source_tile);
  const TimedWord send = first_word(group.sender, 0xF8000000u, 0x78000000u);
  ASSERT_TRUE(send.found) << "tensor " << group.tensor.value;
  ASSERT_EQ(group.receivers.size(), group.destination_tiles.size());
  for (std::size_t k = 0; k < group.receivers.size(); ++k) {
    const std::uint16_t destination = *topology.physical(group.destination_tiles[k]);
    const TimedWord xpic = first_word(group.receivers[k], 0xFC000000u, 0x64000000u);
    ASSERT_TRUE(xpic.found);
    const std::int64_t arrival = std::int64_t{send.start} + ryn_exchange::time_to_mux(source, destination) + 1;
    EXPECT_EQ(xpic.start + ryn_exchange::instruction_advance(xpic.word), arrival)
        << "tensor " << group.tensor.value << " to tile " << group.destination_tiles[k];
    EXPECT_EQ(xpic.word & 0x1FFFu, source);
  }
}

}  // namespace ryn_compiler::testing_support
