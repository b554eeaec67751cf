// The allocator memory profile of small graphs.

#include "ryn_runtime/memory_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ryn_exchange/error.hpp"
#include "ryn_exchange/topology.hpp"
#include "small_graph.hpp"

namespace ryn_runtime {
namespace {

using ryn_compiler::AllocationKind;
using ryn_compiler::kEndMarker;
using ryn_compiler::KernelCommand;
using ryn_compiler::Metadata;
using ryn_compiler::OpId;
using ryn_compiler::Phase;
using ryn_compiler::TensorId;
using ryn_package::Binding;
using ryn_package::RegionSlice;
using ryn_package::memory_profile::MemoryRegion;
using testing_graphs::allocation;

// A command on tile that writes tensor output from inputs; the kernel name and metadata are what
// the profile names allocations from.
KernelCommand writer(std::uint16_t tile, std::string kernel, std::uint64_t output, std::vector<std::uint64_t> inputs,
                     Metadata metadata) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (std::uint64_t input : inputs) c.inputs.push_back(TensorId{input});
  c.specialization.operation = std::move(kernel);
  c.metadata = std::move(metadata);
  return c;
}

// value() throws for a logical tile outside the q450 map.
std::uint32_t physical(std::uint16_t logical) { return ryn_exchange::Topology::q450().physical(logical).value(); }

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  // Type and shape are fixed; only the name and slices matter here.
  return Binding{std::move(name), "f32", {1}, std::move(slices)};
}

RegionSlice slice(std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
  // file_offset is 0 in every test slice.
  return RegionSlice{.tile = tile, .tile_address = address, .file_offset = 0, .size = size};
}

//   phase 0  compute: tile 0 writes 20 ("gemm_f32" with block row and column), 21
//            ("gemm_f32" without them), 22 ("copy", no label)
//   phase 1  exchange
//   phase 2  compute: tile 0 "mul" reads 30; tile 1 "other" reads 32; tile 0 writes 22 again
//   phase 3  exchange
ExecutableGraph naming_graph() {
  ExecutableGraph graph;
  auto& s = graph.schedule;
  s.tile_count = 3;
  s.phases = {
      Phase::compute(OpId{0}, {writer(0, "gemm_f32", 20, {},
                                      {{"label", "acc"}, {"output_block_column", "3"}, {"output_block_row", "2"}}),
                               writer(0, "gemm_f32", 21, {}, {{"label", "partial"}, {"output_block_row", "2"}}),
                               writer(0, "copy", 22, {}, {})}),
      Phase::exchange({}),
      Phase::compute(OpId{2}, {writer(0, "mul", 23, {30}, {{"label", "mul block"}}), writer(1, "other", 24, {32}, {}),
                               writer(0, "later", 22, {}, {})}),
      Phase::exchange({}),
  };
  // One past the last tile index of the map, so slices on it are off chip.
  const std::uint16_t off_chip = ryn_exchange::kQ450TileCount;
  // Arguments are tensor, logical tile, address, size, then optional kind, live_from and
  // live_until, as region 1 below shows for tensor 30.
  s.allocations = {
      allocation(1, 0, 0x60000, 0x100),
      allocation(2, 0, 0x61000, 0x100),
      allocation(3, 0, 0x62000, 0x100, AllocationKind::home_alias(TensorId{1})),
      allocation(20, 0, 0x80000, 0x100),
      allocation(21, 0, 0x81000, 0x100),
      allocation(22, 0, 0x82000, 0x100),
      allocation(30, 0, 0x50000, 0x100, AllocationKind::exchange_staging(1), 1, 3),
      allocation(31, 0, 0x50000, 0x100, AllocationKind::exchange_staging(3), 3, 4),
      allocation(32, 0, 0x50000, 0x100, AllocationKind::exchange_staging(1), 1, 2),
      allocation(33, 0, 0x50200, 0x100, AllocationKind::exchange_staging(0), 0, 1),
      allocation(34, 0, 0x50200, 0x100, AllocationKind::exchange_staging(0), 0, 1),
      allocation(40, 0, 0xFFFFFF00, 0x200),
      allocation(41, 0, 0x70000, 0x100),
      allocation(5, 1, 0x60000, 0x100),
      allocation(6, 7, 0x60000, 0x100),  // beyond the schedule's tiles
  };
  // Both bindings' slices overlap tensor 1 at [0x60000, 0x60100), so it takes both names.
  const std::uint32_t p0 = physical(0);
  // Slices over tensor 1 from two bindings, in an order that is not the names' order;
  // between them by start, an "edge" slice that ends below tensor 1.
  graph.host_inputs = {binding("right", {slice(p0, 0x600F0, 0x20), slice(p0, 0x60010, 0x10)}),
                       binding("left", {slice(p0, 0x5FF00, 0x101)})};
  // Touching tensor 2 on both sides names nothing; an off-chip slice over tensor 41 is
  // ignored, and a slice on another tile does not reach tile 0.
  graph.host_weights = {
      binding("edge", {slice(p0, 0x60F00, 0x100), slice(p0, 0x61100, 0x10), slice(p0, 0x5FF80, 0x10)})};
  // Neither slice lands on tile 0, so tensor 41 keeps its default name.
  graph.host_outputs = {binding("far", {slice(off_chip, 0x70000, 0x100), slice(physical(1), 0x70000, 0x100)})};
  // A size beyond 32 bits saturates, as does the allocation's end.
  graph.outputs = {binding("top", {slice(p0, 0xFFFFFFF0, std::uint64_t{1} << 40)})};
  return graph;
}

struct Expected {
  std::uint64_t tensor;
  std::string category;
  std::string name;
};

TEST(AllocatorMemoryProfile, NamesEveryAllocation) {
  const auto profile = allocator_memory_profile(naming_graph());
  ASSERT_TRUE(profile) << profile.error().display();
  // 0x4C000 + 0x9C000 = 0xE8000.
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  ASSERT_EQ(profile->tiles.size(), 3u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(profile->tiles[t].logical_tile, t);
    EXPECT_EQ(profile->tiles[t].physical_tile, physical(t));
  }
  // By address, then live_from, then live_until; equal keys in schedule order.
  const std::vector<Expected> expected{
      {32, "exchange_staging", "tensor 32 staging for phase 1"},
      {30, "exchange_staging", "input to mul block"},
      {31, "exchange_staging", "tensor 31 staging for phase 3"},
      {33, "exchange_staging", "tensor 33 staging for phase 0"},
      {34, "exchange_staging", "tensor 34 staging for phase 0"},
      {1, "home", "left, right"},
      {2, "home", "tensor 2 home"},
      {3, "home_alias", "tensor 3 alias of 1"},
      {41, "home", "tensor 41 home"},
      {20, "home", "GEMM accumulator block (2, 3)"},
      {21, "home", "output of partial"},
      {22, "home", "output of copy"},
      {40, "home", "top"},
  };
  // Tensor 32 (live 1 to 2) sorts before 30 (1 to 3) at the same address; 30 is read by the
  // labelled "mul" on tile 0 and named after it, while 32's reader is on tile 1 and names nothing;
  // tensor 22 keeps its first writer's name, "copy".
  const auto& regions = profile->tiles[0].regions;
  ASSERT_EQ(regions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i].tensor, expected[i].tensor);
    EXPECT_EQ(regions[i].category, expected[i].category);
    EXPECT_EQ(regions[i].name, expected[i].name);
  }
  // Address, size, category, name, tensor, live_from and live_until of tensor 30.
  EXPECT_EQ(regions[1], (MemoryRegion{0x50000, 0x100, "exchange_staging", "input to mul block", 30, 1, 3}));
  // Tensor 1 was given no live range, so live_until is kEndMarker.
  EXPECT_EQ(regions[5].live_until, kEndMarker);

  // Tile 1 holds only tensor 5; tensor 6 is on tile 7, beyond the three scheduled tiles, and
  // appears nowhere.
  ASSERT_EQ(profile->tiles[1].regions.size(), 1u);
  EXPECT_EQ(profile->tiles[1].regions[0].name, "tensor 5 home");
  EXPECT_TRUE(profile->tiles[2].regions.empty());
}

TEST(AllocatorMemoryProfile, CommandNames) {
  struct Case {
    std::string kernel;
    Metadata metadata;
    std::string name;
  };
  // The accumulator name needs kernel gemm_f32 with both block row and column; otherwise the label
  // is used if present, else the kernel name.
  const std::vector<Case> cases{
      {"gemm_f32", {{"output_block_row", "2"}, {"output_block_column", "3"}}, "GEMM accumulator block (2, 3)"},
      {"gemm_f32", {{"label", "L"}, {"output_block_row", "2"}}, "output of L"},
      {"gemm_f32", {{"output_block_column", "3"}}, "output of gemm_f32"},
      {"gemmx", {{"output_block_row", "2"}, {"output_block_column", "3"}}, "output of gemmx"},
      {"copy", {{"label", "copy block"}}, "output of copy block"},
  };
  // Each command is named through the shared allocation_command_name, one case at a time.
  for (const Case& c : cases) EXPECT_EQ(allocation_command_name(writer(0, c.kernel, 1, {}, c.metadata)), c.name);
}

TEST(AllocatorMemoryProfile, MoreTilesThanTheMapFail) {
  ExecutableGraph graph;
  graph.schedule.tile_count = ryn_exchange::kQ450TileCount + 1;
  const auto profile = allocator_memory_profile(graph);
  ASSERT_FALSE(profile);
  // The first logical tile past the map is kQ450TileCount itself, 1472.
  EXPECT_EQ(profile.error().display(), "logical tile 1472 is out of range");
  // The topology's ExchangeError is passed on as it is.
  EXPECT_NE(profile.error().as<ryn_exchange::ExchangeError>(), nullptr);
}

}  // namespace
}  // namespace ryn_runtime
