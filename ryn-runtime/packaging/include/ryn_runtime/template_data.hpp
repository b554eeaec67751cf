#pragma once
// Static template data: where each tile's template records, shared words and patches
// lie in tile memory, and their bytes.
//
// All instances of a template use one record buffer (a primary and a secondary half)
// that the patches rewrite in place: patch k turns record k - 1 into record k, and a
// template of a graph run more than once has one more patch, back to record 0. Each
// patch is stored as four parts, one per slot range of template_patch_ranges.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/exchange_plans.hpp"
#include "ryn_runtime/segments.hpp"
#include "ryn_runtime/static_codegen/template_plan.hpp"
#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {

// The address of template data that takes no memory.
inline constexpr std::uint32_t kTemplateDataPlaceholder = 0x4C000;
// Segment flags of template data.
inline constexpr std::uint32_t kTemplateDataFlags = 1;

// The lowest free 4-aligned address of one tile for `size` bytes of static data that
// keeps clear of the tile's allocations, its plan region and `reserved`.
using TemplateDataPlacer =
    std::function<std::expected<std::uint32_t, Error>(std::uint32_t size, std::span<const TileRange> reserved)>;

// Places the template data of one tile and fills in the record, secondary record, patch
// and shared addresses of its templates. Objects are placed largest first, ties in the
// order primary half, secondary half, shared words, then the patches' parts in order;
// each asks `place` for room with the host runtime ranges, the template data placed so
// far and the two reservations kept free. Objects of no words get 0x4C000 and no
// memory. Returns the placed ranges in placement order. Fails with "static template
// record size overflow", "static template record address overflow", a conversion error
// or the placer's error, and then leaves the templates unchanged.
std::expected<std::vector<TileRange>, Error> place_tile_template_data(
    std::vector<static_codegen::StaticTemplatePlan>& templates, std::span<const TileRange> host_runtime_ranges,
    TileRange program_reservation, TileRange support_reservation, const TemplateDataPlacer& place);

// Logs the INFO event "largest static template record set" for the template with the
// most record and shared words over all tiles (the last one among equals), when any
// tile has a template. `programs[i]` and `plans[i]` belong to one tile.
void log_largest_template_record_set(std::span<const ryn_compiler::LoweredTileProgram> programs,
                                     std::span<const TileExchangePlans> plans);

// What one tile's templates take, for the largest-program report.
struct TemplateStatistics {
  std::vector<std::string> names;
  // Records over all templates.
  std::uint64_t instances = 0;
  // One record, the stored patch parts and the shared words of every template.
  std::uint64_t record_bytes = 0;
  bool operator==(const TemplateStatistics&) const = default;
};

TemplateStatistics template_statistics(std::span<const static_codegen::StaticTemplatePlan> templates);

// The template data of one tile as segments, in order: per template its shared words,
// primary and secondary record halves (adjacent record data joined into one segment),
// then one segment per stored patch part. Symbols resolve through `symbols`, the
// tile's final linked image's table. Fails with "static template references missing
// {}", "nonempty static template patch has no group span" or a conversion error.
std::expected<std::vector<TileBytes>, Error> template_segments(
    std::span<const static_codegen::StaticTemplatePlan> templates, const std::map<std::string, std::uint32_t>& symbols);

}  // namespace ryn_runtime
