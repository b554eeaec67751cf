#pragma once
// The default GEMM (2048 cubed over 1,472 tiles) lowered to per-tile programs, with
// exchange plan addresses laid out the way graph packaging stores the rows: each
// distinct row, cut after its return word, once per tile at 8-aligned addresses from
// 0x58000. Built once per process.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"

namespace ryn_runtime::static_codegen::testing_gemm {

struct DefaultGemmTiles {
  std::vector<ryn_compiler::LoweredTileProgram> programs;
  // Per tile: one plan address per exchange step, and the end of the stored rows.
  std::vector<std::vector<std::uint32_t>> plan_addresses;
  std::vector<std::uint32_t> plan_end;
  // Every runtime routine and kernel at an address of its own.
  SymbolTable symbols;
  std::set<std::string> kernels;
};

inline void place_rows(const ryn_compiler::LoweredTileProgram& program, std::vector<std::uint32_t>& addresses,
                       std::uint32_t& end) {
  std::map<std::vector<std::uint32_t>, std::uint32_t> stored;
  std::uint32_t cursor = 0x58000;
  for (const auto& step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (!exchange) continue;
    std::vector<std::uint32_t> row = *exchange->row;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == ryn_exchange::kReturnWord) {
        row.resize(i + 1);
        break;
      }
    }
    auto [it, inserted] = stored.try_emplace(row, (cursor + 7) & ~7u);
    if (inserted) cursor = it->second + 4 * static_cast<std::uint32_t>(row.size());
    addresses.push_back(it->second);
  }
  end = cursor;
}

// The default GEMM's configuration: row block 45, data window 0xA0000..0xE8000.
inline ryn_compiler::BlockedGemmConfig default_gemm_config() {
  using namespace ryn_compiler;
  return BlockedGemmConfig{2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true};
}

// The default GEMM's plan, planned once per process.
inline const ryn_compiler::BlockedGemmPlan& default_gemm_plan() {
  static const ryn_compiler::BlockedGemmPlan plan = [] {
    using namespace ryn_compiler;
    auto planned = plan_blocked_gemm(default_gemm_config());
    if (!planned) {
      fmt::print(stderr, "default GEMM does not plan: {}\n", planned.error().display());
      std::abort();
    }
    return std::move(*planned);
  }();
  return plan;
}

inline const DefaultGemmTiles& default_gemm_tiles() {
  static const DefaultGemmTiles tiles = [] {
    auto programs = default_gemm_plan().schedule.lower_tile_programs(ryn_exchange::Topology::q450());
    if (!programs) {
      fmt::print(stderr, "default GEMM does not lower: {}\n", programs.error().display());
      std::abort();
    }
    DefaultGemmTiles t;
    t.programs = std::move(*programs);
    t.plan_addresses.resize(t.programs.size());
    t.plan_end.resize(t.programs.size());
    for (std::size_t i = 0; i < t.programs.size(); ++i) {
      place_rows(t.programs[i], t.plan_addresses[i], t.plan_end[i]);
      for (const auto& step : t.programs[i].steps) {
        if (const auto* compute = step.as_compute()) t.kernels.insert(compute->command.specialization.operation);
      }
    }
    std::uint32_t address = 0x4C100;
    for (std::string_view name : kRuntimeSymbols) {
      t.symbols.emplace(std::string(name), address);
      address += 0x40;
    }
    address = 0x4E000;
    for (const std::string& kernel : t.kernels) {
      t.symbols.emplace(kernel_symbol(kernel), address);
      address += 0x400;
    }
    return t;
  }();
  return tiles;
}

}  // namespace ryn_runtime::static_codegen::testing_gemm
