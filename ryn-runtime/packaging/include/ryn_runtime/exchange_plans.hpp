#pragma once
// Device exchange plans: every tile stores each distinct exchange row of its lowered
// program once in its plan region from 0x58000, and its control program calls the rows
// there. The stage also plans the tile's compact exchange/compute runs (their tables
// follow the rows) and its static templates.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/template_plan.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/static_template_region.hpp"
#include "ryn_runtime/tile_memory.hpp"

namespace ryn_runtime {

// One row as stored in the plan region: its words, little-endian from `address`.
struct StoredPlanRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  bool operator==(const StoredPlanRow&) const = default;
};

// The exchange plans of one tile.
struct TileExchangePlans {
  // Per exchange step, in step order: the address of the row it runs.
  std::vector<std::uint32_t> addresses;
  // Every stored row, in increasing address order (rows 8-aligned, only alignment gaps
  // between them).
  std::vector<StoredPlanRow> rows;
  std::vector<static_codegen::ExchangeComputeRun> compute_runs;
  // Record, patch and shared addresses are placeholders until the template data is
  // placed (place_static_template_data).
  std::vector<static_codegen::StaticTemplatePlan> templates;
  // The first free address after the rows and the compact-run tables.
  std::uint32_t end = kPlanRegionBase;

  bool operator==(const TileExchangePlans&) const = default;
};

// The exchange plans of one tile's program.
//
// Rows are cut after their first return word and stored once per distinct content.
// Rows of steps inside a template region get the address of their first send word
// cleared first (the send word comes back through the step's sender patch); when the
// instances of a template step disagree on the row, the first instance's row, padded
// with zeros to the longest instance, is stored once for all of them. Compact runs are
// planned only without profile code and template regions; templates are planned as
// cyclic when the graph runs more than once.
//
// `exchange_count` is the tile's number of exchange steps (used to size the lists).
// Fails with "template exchange sequence is incomplete", "exchange plan address
// overflow", "exchange plan patch address overflow", a conversion error, or an error of
// the compact-run or template planner.
std::expected<TileExchangePlans, Error> plan_tile_exchanges(const ryn_compiler::LoweredTileProgram& program,
                                                            std::span<const StaticTemplateRegion> template_regions,
                                                            std::uint64_t exchange_count,
                                                            std::span<const static_codegen::ProfileCode> profile_code,
                                                            std::uint32_t invocations);

// plan_tile_exchanges for every program on the worker pool, results in program order.
// When several tiles fail, the error of the first failing program in order is returned.
// Logs the DEBUG event "deduplicated device exchange plans" with the smallest and
// largest plan end (0x58000 for both without programs).
std::expected<std::vector<TileExchangePlans>, Error> plan_exchanges(
    std::span<const ryn_compiler::LoweredTileProgram> programs, std::span<const StaticTemplateRegion> template_regions,
    std::uint64_t exchange_count, std::span<const static_codegen::ProfileCode> profile_code,
    std::uint32_t invocations);

}  // namespace ryn_runtime
