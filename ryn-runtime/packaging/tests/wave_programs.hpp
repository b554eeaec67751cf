#pragma once
// Lowered programs for all 1,472 tiles in which every tile runs two instances of
// (exchange, copy) whose send words differ, and the one static template region that
// covers both instances.

#include <cstdint>
#include <vector>

#include "programs.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime::testing_graphs {

inline std::vector<ryn_compiler::LoweredTileProgram> two_wave_programs() {
  namespace programs = static_codegen::testing_programs;
  auto send_row = [](std::uint32_t send) {
    return std::vector<std::uint32_t>{0x41800003, send, ryn_exchange::kReturnWord};
  };
  std::vector<ryn_compiler::LoweredTileProgram> all;
  all.reserve(ryn_exchange::kQ450TileCount);
  for (std::uint16_t t = 0; t < ryn_exchange::kQ450TileCount; ++t) {
    all.push_back(programs::program(
        {programs::exchange(0, send_row(0x78012345)), programs::compute(1, "copy_u64", 0xB8000, {0xB9000}),
         programs::exchange(2, send_row(0x7806789D)), programs::compute(3, "copy_u64", 0xB8100, {0xB9100})},
        t));
  }
  return all;
}

inline std::vector<StaticTemplateRegion> two_wave_regions() { return {{"wave", {{0, 2}, {2, 4}}}}; }

}  // namespace ryn_runtime::testing_graphs
