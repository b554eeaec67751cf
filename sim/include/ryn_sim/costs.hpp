#pragma once
// The cycle counter's cost table: every cycle a tile's counter advances comes from
// here. Only modelled work counts (never host time, polling or waiting), so two runs of
// one package give the same samples.
//
//   word                 an untimed word: 1 cycle
//   timed word           a delay, send or long-send word: its schedule advance
//   native_call          every native routine, on top of its work
//   gemm                 multiply-adds / gemm_multiply_adds_per_cycle, rounded up
//   copies               bytes / copy_bytes_per_cycle, rounded up (copy_u64, host phase
//                        packet and staging copies, template patches count 4 bytes per
//                        word they write)
//   barrier release      every waiting tile takes the latest arrival's count
//
// The host-phase follower loop (repeat-call routine around the follower stub) is seven
// untimed words per phase, the fast path charges exactly that.

#include <cstdint>

#include "ryn_support/checked.hpp"

namespace ryn_sim::costs {

inline constexpr std::uint64_t word = 1;
inline constexpr std::uint64_t native_call = 16;
// Six workers of four lanes each, one multiply-add per lane and cycle, less overhead.
inline constexpr std::uint64_t gemm_multiply_adds_per_cycle = 16;
inline constexpr std::uint64_t copy_bytes_per_cycle = 8;

constexpr std::uint64_t gemm(std::uint64_t multiply_adds) {
  return native_call + ryn_support::ceil_div(multiply_adds, gemm_multiply_adds_per_cycle);
}
constexpr std::uint64_t copy(std::uint64_t bytes) {
  return native_call + ryn_support::ceil_div(bytes, copy_bytes_per_cycle);
}

}  // namespace ryn_sim::costs
