#pragma once
// A driver Device opened on a fresh simulated device, for tests.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_driver/device.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_driver::testing {

struct SimDevice {
  std::shared_ptr<ryn_sim::Simulator> sim;
  Device device;
};

inline SimDevice open_sim(std::uint32_t tiles = ryn_sim::q450_tiles) {
  auto sim = std::make_shared<ryn_sim::Simulator>(tiles);
  auto device = Device::open_with(ryn_sim::port(sim), "sim:q450");
  if (!device) {
    ADD_FAILURE() << device.error().display();
    std::abort();
  }
  sim->clear_trace();
  return SimDevice{sim, std::move(*device)};
}

// The trace described, keeping only the entries `keep` accepts.
template <class Keep>
std::vector<std::string> described(const ryn_sim::Simulator& sim, Keep keep) {
  std::vector<std::string> out;
  for (const auto& entry : sim.trace()) {
    if (keep(entry)) out.push_back(ryn_sim::describe(entry));
  }
  return out;
}

inline std::vector<std::string> described(const ryn_sim::Simulator& sim) {
  return described(sim, [](const auto&) { return true; });
}

// Register writes only, optionally limited to one offset range.
inline std::vector<std::string> writes(const ryn_sim::Simulator& sim, std::uint32_t from = 0,
                                       std::uint32_t to = 0x80000) {
  return described(sim, [&](const ryn_sim::TraceEntry& e) {
    return e.kind == ryn_sim::TraceKind::Write && e.a >= from && e.a < to;
  });
}

}  // namespace ryn_driver::testing
