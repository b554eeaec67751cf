#pragma once
// An independent reading of a lowered exchange phase, the way the fabric runs it: every
// tile's finished program walked word by word from the phase's start, its sends and its
// receive windows, and what each window takes in. A window runs from one selection to the
// tile's next one and places the word reaching the multiplexer at cycle t at its
// destination + 4·(t − t0); a window must take in exactly the transfer its group scheduled
// and nothing else.

#include <cstdint>
#include <string>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_compiler/schedule.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_compiler::testing_support {

struct WindowReport {
  // Receive windows that took in words, and the words they took in.
  std::uint64_t windows = 0;
  std::uint64_t words = 0;
  // One line per fault: stray or misplaced words, a transfer not received whole.
  std::vector<std::string> faults;
};

// Checks one lowered phase. The expected copies come from its groups: the sender row's
// source address and each destination's staging allocation of the phase.
WindowReport check_exchange_windows(const LoweredExchangePhase& phase, const ryn_exchange::Topology& topology,
                                    const AllocationIndex& index);

}  // namespace ryn_compiler::testing_support
