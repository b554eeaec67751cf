// Host layout and executable regions of the default GEMM, checked against what the
// layout rules give when worked out directly from the plan.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "default_gemm_graph.hpp"
#include "ryn_runtime/host_layout.hpp"
#include "ryn_runtime/tile_memory.hpp"

namespace ryn_runtime {
namespace {

using testing_gemm::default_gemm_graph;

// The transfers a list of blocks gives: each block cut into pages, in placement order.
std::vector<StaticHostTransfer> expected_transfers(std::span<const ryn_compiler::BlockPlacement> blocks,
                                                   HostDirection direction, const ryn_exchange::Topology& topology) {
  std::vector<StaticHostTransfer> transfers;
  for (const auto& block : blocks) {
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 4;
    for (std::uint32_t done = 0; done < size; done += 4096) {
      transfers.push_back({direction, *topology.physical(block.tile), block.address + done, 4096,
                           std::min<std::uint32_t>(4096, size - done), std::nullopt});
    }
  }
  return transfers;
}

// Each slice follows the one before it in the host file, from offset 0 on.
std::uint64_t contiguous_extent(const std::vector<ryn_package::HostSlice>& slices) {
  std::uint64_t offset = 0;
  for (const auto& slice : slices) {
    EXPECT_EQ(slice.file_offset, offset);
    EXPECT_EQ(slice.page, 1u);
    EXPECT_EQ(slice.page_offset, 0u);
    offset += slice.size;
  }
  return offset;
}

TEST(DefaultGemmLayout, HostLayoutStagesEveryInputThroughOneBuffer) {
  const auto& gemm = default_gemm_graph();
  const auto topology = ryn_exchange::Topology::q450();
  const auto layout = build_static_host_layout(gemm.graph, 1);
  ASSERT_TRUE(layout) << layout.error().display();

  auto inputs = expected_transfers(gemm.plan.left, HostDirection::ToTile, topology);
  const auto right = expected_transfers(gemm.plan.right, HostDirection::ToTile, topology);
  inputs.insert(inputs.end(), right.begin(), right.end());
  const auto outputs = expected_transfers(gemm.plan.output, HostDirection::ToHost, topology);

  // The blocks live in the data window, far above the host-to-tile limit: every input is
  // staged at the lowest 32-byte step from 0x50180 that no staging tile's Home
  // allocation overlaps.
  std::set<std::uint16_t> staging_tiles;
  std::uint32_t staging_size = 0;
  for (const auto& transfer : inputs) {
    staging_tiles.insert(transfer.physical_tile);
    staging_size = std::max(staging_size, transfer.bytes);
  }
  std::uint32_t staging = 0;
  for (std::uint32_t candidate = 0x50180; staging == 0 && candidate + staging_size <= 0x54000; candidate += 32) {
    const bool blocked = std::any_of(gemm.plan.schedule.allocations.begin(), gemm.plan.schedule.allocations.end(),
                                     [&](const ryn_compiler::Allocation& a) {
                                       return a.kind.tag == ryn_compiler::AllocationKind::Tag::Home &&
                                              staging_tiles.contains(*topology.physical(a.tile)) &&
                                              ranges_overlap(candidate, candidate + staging_size, a.address,
                                                             a.address + a.size);
                                     });
    if (!blocked) staging = candidate;
  }
  ASSERT_NE(staging, 0u);
  for (auto& transfer : inputs) {
    transfer.copy_destination = transfer.tile_address;
    transfer.tile_address = staging;
  }
  EXPECT_EQ(layout->staging_address, staging);
  EXPECT_EQ(layout->weights.size(), 0u);
  EXPECT_EQ(layout->inputs, inputs);
  EXPECT_EQ(layout->outputs, outputs);

  ASSERT_EQ(layout->protocol.calls.size(), 1u);
  const auto& graph = layout->protocol.calls[0];
  EXPECT_EQ(graph.name, "graph");
  EXPECT_EQ(graph.phases, 2 * (inputs.size() + outputs.size()) - 1);
  EXPECT_EQ(graph.invocations, 1u);
  EXPECT_EQ(graph.inputs.size(), inputs.size());
  EXPECT_EQ(graph.outputs.size(), outputs.size());
  EXPECT_EQ(contiguous_extent(graph.inputs), 2u * 2048 * 2048 * 4);
  EXPECT_EQ(contiguous_extent(graph.outputs), 2048u * 2048 * 4);
  EXPECT_EQ(layout->protocol.startup_mark, 23u);
}

TEST(DefaultGemmLayout, ExecutableRegionsAreTheFreeElementRunsOfEveryTile) {
  const auto& gemm = default_gemm_graph();
  ASSERT_EQ(gemm.allocation_ranges.size(), 1472u);
  constexpr std::uint32_t kElements = (0x80000 - 0x50000) / 0x4000;
  std::size_t tiles_with_full_code_range = 0;
  for (std::size_t tile = 0; tile < gemm.allocation_ranges.size(); ++tile) {
    const auto& ranges = gemm.allocation_ranges[tile];
    // An element is free unless the exchange window or a non-empty allocation touches it.
    std::vector<bool> free(kElements, true);
    for (std::uint32_t k = 0; k < kElements; ++k) {
      const std::uint32_t start = 0x50000 + k * 0x4000;
      free[k] = !ranges_overlap(start, start + 0x4000, 0x50000, 0x58000) &&
                std::none_of(ranges.begin(), ranges.end(), [&](const TileRange& r) {
                  return r.start < r.end && ranges_overlap(start, start + 0x4000, r.start, r.end);
                });
    }
    std::vector<TileRange> expected;
    for (std::uint32_t k = 0; k < kElements; ++k) {
      if (!free[k]) continue;
      const std::uint32_t start = 0x50000 + k * 0x4000;
      if (!expected.empty() && expected.back().end == start) {
        expected.back().end = start + 0x4000;
      } else {
        expected.push_back({start, start + 0x4000});
      }
    }
    const auto regions = executable_regions_for_tile(ranges, 0x58000, {});
    EXPECT_EQ(regions, expected) << "tile " << tile;
    if (regions == std::vector<TileRange>{{0x58000, 0x80000}}) ++tiles_with_full_code_range;
  }
  // The planner keeps every block in the data window, above the code range.
  EXPECT_EQ(tiles_with_full_code_range, 1472u);
}

}  // namespace
}  // namespace ryn_runtime
