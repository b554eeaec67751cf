#pragma once
// The log events of the packaging pipeline and of package assembly (target
// "ryn_runtime"). Each builds its fields only when the event will be written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ryn_exchange/host.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/host_layout.hpp"
#include "ryn_runtime/host_plans.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {

// "[(a, b), (c, d)]" in decimal, "[]" when empty.
std::string range_list_text(std::span<const TileRange> ranges);
// "["x", "y"]".
std::string name_list_text(std::span<const std::string> names);

// DEBUG "planned static host transfer".
void log_planned_host_transfer(std::size_t index, const StaticHostTransfer& transfer,
                               const ryn_exchange::HostHierarchy& hierarchy);
// INFO "packed segmented host runtime", for logical tile 0.
void log_packed_host_runtime(std::span<const TileRange> ranges, const TileHostPlans& plans, std::uint32_t worker_sync,
                             std::uint32_t completion);
// DEBUG "packed host exchange plans".
void log_packed_host_plans(std::span<const TileHostPlans> plans);
// INFO "largest generated tile program breakdown" or "largest generated tile program
// uses static templates", on the longest re-emitted program (the last of equals).
void log_largest_program(const PackagingState& state);
// INFO "packaged static executable graph".
void log_packaged_graph(const PackagingState& state, const ryn_package::Application& app);

}  // namespace ryn_runtime
