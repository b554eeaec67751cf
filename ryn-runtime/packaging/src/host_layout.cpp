// The static host exchange layout: host bindings cut into transfers, staging, and the
// host calls of the package.

#include "ryn_runtime/host_layout.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "on_pool.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_runtime/host_bindings.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {
namespace {

using ryn_package::Binding;
using ryn_package::HostCall;
using ryn_package::HostSlice;

Error message(std::string text) { return Error::message(std::move(text)); }

// A transfer needs staging when its tile range ends past kHostToTileLimit. The sum is taken in 64
// bits so address plus bytes cannot wrap.
bool needs_staging(const StaticHostTransfer& transfer) {
  return std::uint64_t{transfer.tile_address} + transfer.bytes > kHostToTileLimit;
}

// Splits a host range into slices that never cross a page boundary. With page size P, host offset
// P-16 and size 40 give 16 bytes at page 0, offset P-16, then 24 bytes at page 1, offset 0. A size
// of zero appends nothing.
std::expected<void, Error> append_slices(std::vector<HostSlice>& slices, std::uint32_t host_offset,
                                         std::uint64_t file_offset, std::uint64_t size) {
  while (size != 0) {
    const std::uint32_t page_offset = host_offset % kHostPageSize;
    const std::uint64_t count = std::min<std::uint64_t>(size, kHostPageSize - page_offset);
    slices.push_back(HostSlice{.page = host_offset / kHostPageSize,
                               .page_offset = page_offset,
                               .file_offset = file_offset,
                               .size = count});
    // count never exceeds the page size minus page_offset, so the 32-bit cast keeps its value.
    const auto next_host = ryn_support::checked_add(host_offset, static_cast<std::uint32_t>(count));
    if (!next_host) return std::unexpected(message("host page offset overflow"));
    const auto next_file = ryn_support::checked_add(file_offset, count);
    if (!next_file) return std::unexpected(message("host file offset overflow"));
    host_offset = *next_host;
    file_offset = *next_file;
    size -= count;
  }
  return {};
}

// Cuts each slice into transfers of at most one page, each with its own host call. Calls are named
// by their transfer's position in this direction's list. File offsets are measured from the
// binding's base at `file_cursor`.
std::expected<void, Error> append_bindings(std::span<const Binding> bindings, HostDirection direction,
                                           std::uint64_t& file_cursor, std::vector<StaticHostTransfer>& transfers,
                                           std::vector<HostCall>& calls) {
  for (const Binding& binding : bindings) {
    const std::uint64_t base = file_cursor;
    for (const auto& slice : binding.slices) {
      std::uint32_t tile_address = slice.tile_address;
      // Slice file offsets are relative to their binding; adding the base places them in the
      // direction's file.
      const auto first_offset = ryn_support::checked_add(base, slice.file_offset);
      if (!first_offset) return std::unexpected(message("host transfer file range overflow"));
      std::uint64_t file_offset = *first_offset;
      RYN_TRY_LET(remaining, ryn_support::narrow<std::uint32_t>(slice.size));
      while (remaining != 0) {
        // For example, a slice of two and a half pages becomes three transfers: two full pages and
        // one half page, with the tile address and file offset advancing after each.
        const std::uint32_t bytes = std::min(remaining, kHostPageSize);
        RYN_TRY_LET(physical_tile, ryn_support::narrow<std::uint16_t>(slice.tile));
        // Every transfer uses kHostDataOffset as its host offset; copy_destination starts empty.
        const StaticHostTransfer transfer{direction, physical_tile, tile_address, kHostDataOffset, bytes, {}};
        if (direction == HostDirection::ToHost) {
          // Tile-to-host plans are checked here. Host-to-tile plans are checked later, after
          // staging may have changed their tile address.
          RYN_TRY(ryn_exchange::plan_tile_to_host(physical_tile, tile_address, kHostDataOffset, bytes));
        }
        HostCall call{.name = {}, .command = 0, .phases = 0, .inputs = {}, .outputs = {}, .invocations = 1};
        // Tile-bound calls carry their slices as inputs, host-bound calls as outputs.
        auto& call_slices = direction == HostDirection::ToTile ? call.inputs : call.outputs;
        RYN_TRY(append_slices(call_slices, kHostDataOffset, file_offset, bytes));
        const std::size_t index = transfers.size();
        transfers.push_back(transfer);
        call.name = fmt::format("{}-{}", direction == HostDirection::ToHost ? "host-output" : "host-input", index);
        calls.push_back(std::move(call));

        const auto next_address = ryn_support::checked_add(tile_address, bytes);
        if (!next_address) return std::unexpected(message("host transfer tile range overflow"));
        const auto next_offset = ryn_support::checked_add(file_offset, std::uint64_t{bytes});
        if (!next_offset) return std::unexpected(message("host transfer file range overflow"));
        tile_address = *next_address;
        file_offset = *next_offset;
        remaining -= bytes;
      }
    }
    // The cursor advances by the binding's slice extent, so file gaps between slices are
    // preserved.
    RYN_TRY_LET(size, binding_size(binding));
    const auto next_cursor = ryn_support::checked_add(base, size);
    if (!next_cursor) return std::unexpected(message("host binding file range overflow"));
    file_cursor = *next_cursor;
  }
  return {};
}

// The host slices of calls [first, first + count), inputs or outputs.
std::vector<HostSlice> gather_slices(const std::vector<HostCall>& calls, std::size_t first, std::size_t count,
                                     HostDirection direction) {
  std::vector<HostSlice> slices;
  slices.reserve(count);
  // Relies on `calls` holding one call per transfer, in the order weights, inputs, outputs.
  for (std::size_t i = first; i < first + count; ++i) {
    const auto& part = direction == HostDirection::ToTile ? calls[i].inputs : calls[i].outputs;
    slices.insert(slices.end(), part.begin(), part.end());
  }
  return slices;
}

}  // namespace

std::string_view host_direction_name(HostDirection direction) {
  return direction == HostDirection::ToHost ? "ToHost" : "ToTile";
}

std::expected<void, Error> append_host_slices(std::vector<HostSlice>& slices, std::uint32_t host_offset,
                                              std::uint64_t file_offset, std::uint64_t size) {
  // A failure leaves the list as it was.
  const std::size_t before = slices.size();
  auto appended = append_slices(slices, host_offset, file_offset, size);
  if (!appended) slices.resize(before);
  return appended;
}

std::expected<void, Error> append_host_bindings(std::span<const Binding> bindings, HostDirection direction,
                                                std::uint64_t& file_cursor, std::vector<StaticHostTransfer>& transfers,
                                                std::vector<HostCall>& calls) {
  // A failure leaves the cursor and both lists as they were.
  const std::uint64_t cursor_before = file_cursor;
  const std::size_t transfers_before = transfers.size();
  const std::size_t calls_before = calls.size();
  auto appended = append_bindings(bindings, direction, file_cursor, transfers, calls);
  if (!appended) {
    file_cursor = cursor_before;
    transfers.resize(transfers_before);
    calls.resize(calls_before);
  }
  return appended;
}

// n transfers take 2n-1 phases, so 3 transfers take 5. Zero transfers take none, and a product
// that overflows is an error.
std::expected<std::uint32_t, Error> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) return 0u;
  const auto doubled = ryn_support::checked_mul(transfers, std::uint32_t{2});
  if (!doubled) return std::unexpected(message("host phase count overflow"));
  return *doubled - 1;
}

std::expected<StaticHostLayout, Error> build_static_host_layout(const ExecutableGraph& graph,
                                                                std::uint32_t invocations) {
  StaticHostLayout layout;
  // With no host bindings, the layout is empty: no calls, no pages and staging address 0.
  if (graph.host_weights.empty() && graph.host_inputs.empty() && graph.host_outputs.empty()) return layout;

  std::uint64_t weights_cursor = 0;
  std::uint64_t inputs_cursor = 0;
  std::uint64_t outputs_cursor = 0;
  std::vector<HostCall> calls;
  // Weights, inputs and outputs each use their own file cursor starting at 0. They share one call
  // list in this order, which gather_slices below relies on.
  RYN_TRY(append_host_bindings(graph.host_weights, HostDirection::ToTile, weights_cursor, layout.weights, calls));
  RYN_TRY(append_host_bindings(graph.host_inputs, HostDirection::ToTile, inputs_cursor, layout.inputs, calls));
  RYN_TRY(append_host_bindings(graph.host_outputs, HostDirection::ToHost, outputs_cursor, layout.outputs, calls));

  // One staging range, free on every staging tile, serves every staged transfer.
  std::uint32_t staging_size = 0;
  // The staging range must be free on every tile that has a staged transfer.
  std::set<std::uint16_t> staging_tiles;
  for (const auto* list : {&layout.weights, &layout.inputs}) {
    for (const StaticHostTransfer& transfer : *list) {
      if (!needs_staging(transfer)) continue;
      // The range is sized for the largest staged transfer, and transfers are at most one page
      // each.
      staging_size = std::max(staging_size, transfer.bytes);
      staging_tiles.insert(transfer.physical_tile);
    }
  }
  std::optional<std::uint32_t> staging;
  if (staging_size != 0) {
    RYN_TRY_LET(address, allocate_low_runtime_range(graph.schedule, staging_size, staging_tiles, {}));
    staging = address;
  }
  // Staged in list order up to the first transfer that cannot be; the plans of those
  // before it are then checked on the pool, the first faulty one reported as if checked
  // one after another.
  std::vector<const StaticHostTransfer*> to_tile;
  bool unstaged = false;
  for (auto* list : {&layout.weights, &layout.inputs}) {
    for (StaticHostTransfer& transfer : *list) {
      if (needs_staging(transfer)) {
        unstaged = !staging;
        if (unstaged) break;
        // A staged transfer keeps its real tile address in copy_destination and is sent to the
        // staging address instead.
        transfer.copy_destination = transfer.tile_address;
        transfer.tile_address = *staging;
      }
      to_tile.push_back(&transfer);
    }
    if (unstaged) break;
  }
  // Host-to-tile plans are checked in parallel, covering only the transfers collected before any
  // unstaged one.
  RYN_TRY(on_pool_checked(to_tile.size(), [&](std::size_t i) -> std::expected<void, Error> {
    const StaticHostTransfer& transfer = *to_tile[i];
    RYN_TRY(ryn_exchange::plan_host_to_tile(transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                                            transfer.bytes));
    return {};
  }));
  // Reported after the plan check, so a plan error in an earlier transfer takes precedence.
  if (unstaged) return std::unexpected(message("missing host staging allocation"));

  const std::size_t weight_count = layout.weights.size();
  const std::size_t input_count = layout.inputs.size();
  const std::size_t output_count = layout.outputs.size();
  auto weight_slices = gather_slices(calls, 0, weight_count, HostDirection::ToTile);
  auto input_slices = gather_slices(calls, weight_count, input_count, HostDirection::ToTile);
  auto output_slices = gather_slices(calls, weight_count + input_count, output_count, HostDirection::ToHost);

  // The graph call carries both inputs and outputs.
  RYN_TRY_LET(graph_transfers, ryn_support::narrow<std::uint32_t>(input_count + output_count));
  std::uint32_t graph_phases = 0;
  // With one invocation the graph needs 2n-1 phases; otherwise it needs 2n. For example, 2 inputs
  // and 1 output give 5 or 6 phases.
  if (invocations == 1) {
    RYN_TRY_LET(phases, host_transfer_phase_count(graph_transfers));
    graph_phases = phases;
  } else {
    const auto phases = ryn_support::checked_mul(graph_transfers, std::uint32_t{2});
    if (!phases) return std::unexpected(message("host graph phase count overflow"));
    graph_phases = *phases;
  }

  auto& protocol = layout.protocol;
  // The initialize call exists only when there are weights, with two phases per weight transfer.
  if (weight_count != 0) {
    RYN_TRY_LET(weight_transfers, ryn_support::narrow<std::uint32_t>(weight_count));
    const auto phases = ryn_support::checked_mul(weight_transfers, std::uint32_t{2});
    if (!phases) return std::unexpected(message("host initialization phase count overflow"));
    protocol.calls.push_back(HostCall{.name = "initialize",
                                      .command = 0,
                                      .phases = *phases,
                                      .inputs = std::move(weight_slices),
                                      .outputs = {},
                                      .invocations = 1});
  }
  protocol.calls.push_back(HostCall{.name = "graph",
                                    .command = 0,
                                    .phases = graph_phases,
                                    .inputs = std::move(input_slices),
                                    .outputs = std::move(output_slices),
                                    .invocations = invocations});
  // Two pages, the command page and page 1, are attached in that order.
  protocol.pages = {{.index = kHostCommandPage, .size = kHostPageSize}, {.index = 1, .size = kHostPageSize}};
  protocol.attach_order = {0, 1};
  protocol.command_page = kHostCommandPage;
  protocol.command_offset = 0;
  protocol.startup_mark = kHostStartupMark;
  // Stays 0 when nothing is staged.
  layout.staging_address = staging.value_or(0);
  return layout;
}

// Every host weight slice must lie inside a Home allocation on the same physical tile that lives
// for the whole schedule, from 0 to kEndMarker.
std::expected<void, Error> validate_resident_host_bindings(const ExecutableGraph& graph,
                                                           const ryn_exchange::Topology& topology) {
  // Permanent Home ranges as (physical tile, start, end), sorted; each end then becomes
  // the largest end so far on its tile, so one binary search answers containment.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> permanent;
  for (const ryn_compiler::Allocation& allocation : graph.schedule.allocations) {
    if (allocation.kind.tag != ryn_compiler::AllocationKind::Tag::Home || allocation.live_from != 0 ||
        allocation.live_until != ryn_compiler::kEndMarker) {
      continue;
    }
    // Allocations name logical tiles; they are mapped to physical tiles so they match the slices'
    // tile numbers.
    RYN_TRY_LET(physical, topology.physical(allocation.tile));
    const auto end = ryn_support::checked_add(allocation.address, allocation.size);
    if (!end) return std::unexpected(message("resident allocation address overflow"));
    permanent.emplace_back(physical, allocation.address, *end);
  }
  std::sort(permanent.begin(), permanent.end());
  // Running maximum of ends per tile. With [0,100) and [10,50) on one tile, the second end becomes
  // 100, so the slice [60,80), found through [10,50), still counts as resident.
  for (std::size_t i = 1; i < permanent.size(); ++i) {
    auto& [tile, start, end] = permanent[i];
    const auto& [previous_tile, previous_start, previous_end] = permanent[i - 1];
    if (tile == previous_tile) end = std::max(end, previous_end);
  }

  for (const Binding& binding : graph.host_weights) {
    for (const auto& slice : binding.slices) {
      RYN_TRY_LET(size, ryn_support::narrow<std::uint32_t>(slice.size));
      const auto end = ryn_support::checked_add(slice.tile_address, size);
      if (!end) return std::unexpected(message("resident host binding address overflow"));
      bool resident = false;
      // A tile number beyond 16 bits cannot match any range, so such a slice is reported as not
      // resident.
      if (slice.tile <= std::numeric_limits<std::uint16_t>::max()) {
        const auto tile = static_cast<std::uint16_t>(slice.tile);
        // The last range of the tile starting at or below the slice.
        auto after = std::upper_bound(permanent.begin(), permanent.end(),
                                      std::tuple{tile, slice.tile_address, std::numeric_limits<std::uint32_t>::max()});
        if (after != permanent.begin()) {
          const auto& [found_tile, found_start, found_end] = *std::prev(after);
          // The search already guarantees start ≤ slice start; the slice is resident when the
          // running end reaches its end.
          resident = found_tile == tile && found_end >= *end;
        }
      }
      if (!resident) {
        return std::unexpected(message(fmt::format(
            "resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no permanent allocation",
            binding.name, slice.tile, slice.tile_address, *end)));
      }
    }
  }
  return {};
}

}  // namespace ryn_runtime
