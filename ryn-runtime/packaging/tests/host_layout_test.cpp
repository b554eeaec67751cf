// The static host exchange layout.

#include "ryn_runtime/host_layout.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ryn_exchange/topology.hpp"

namespace ryn_runtime {
namespace {

using ryn_package::Binding;
using ryn_package::HostCall;
using ryn_package::HostSlice;
using ryn_package::RegionSlice;

// The physical tiles of logical tiles 0 and 1 on the q450 topology.
const std::uint16_t kTile0 = ryn_exchange::q450_logical_to_physical(0);
const std::uint16_t kTile1 = ryn_exchange::q450_logical_to_physical(1);

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{.name = std::move(name), .dtype = "f32", .shape = {}, .slices = std::move(slices)};
}

RegionSlice slice(std::uint32_t tile, std::uint32_t address, std::uint64_t size, std::uint64_t file_offset = 0) {
  return RegionSlice{.tile = tile, .tile_address = address, .file_offset = file_offset, .size = size};
}

// The defaults (live from 0 until `kEndMarker`, home kind) are the shape that the resident-weight
// check accepts as permanent.
ryn_compiler::Allocation allocation(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                    std::uint64_t live_from = 0,
                                    std::uint64_t live_until = ryn_compiler::kEndMarker,
                                    ryn_compiler::AllocationKind kind = ryn_compiler::AllocationKind::home()) {
  ryn_compiler::Allocation a;
  a.tile = tile;
  a.address = address;
  a.size = size;
  a.live_from = live_from;
  a.live_until = live_until;
  a.kind = kind;
  return a;
}

// Every host slice these tests expect lies on page 1 at page offset 0.
HostSlice data_slice(std::uint64_t file_offset, std::uint64_t size) {
  return HostSlice{.page = 1, .page_offset = 0, .file_offset = file_offset, .size = size};
}

const HostCall* find_call(const StaticHostLayout& layout, std::string_view name) {
  for (const auto& call : layout.protocol.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

TEST(HostLayout, WithoutBindingsTheDescriptionIsEmpty) {
  // An empty graph with one invocation gives a default layout with no transfers and no calls.
  const auto layout = build_static_host_layout(ExecutableGraph{}, 1);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, StaticHostLayout{});
}

TEST(HostLayout, TenThousandBytesAreThreeStagedPages) {
  ExecutableGraph graph;
  graph.host_inputs = {binding("x", {slice(kTile0, 0x60000, 10000)})};
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout) << layout.error().display();
  const auto staged = [](std::uint32_t bytes, std::uint32_t destination) {
    return StaticHostTransfer{HostDirection::ToTile, kTile0, 0x50180, 4096, bytes, destination};
  };
  // 10000 bytes split into 4096, 4096 and 8192 subtracted from 10000, which is 1808. Each part is
  // staged through 0x50180 and copied to destinations 0x1000 apart.
  EXPECT_EQ(layout->inputs, (std::vector{staged(4096, 0x60000), staged(4096, 0x61000), staged(1808, 0x62000)}));
  EXPECT_EQ(layout->staging_address, 0x50180u);

  ryn_package::HostExchange protocol;
  protocol.startup_mark = 23;
  protocol.pages = {{0, 4096}, {1, 4096}};
  protocol.attach_order = {0, 1};
  protocol.calls = {HostCall{.name = "graph",
                             .command = 0,
                             .phases = 5,
                             .inputs = {data_slice(0, 4096), data_slice(4096, 4096), data_slice(8192, 1808)},
                             .outputs = {},
                             .invocations = 1}};
  EXPECT_EQ(layout->protocol, protocol);
}

// Transfers are checked on the pool: one the exchange cannot carry is refused wherever
// it lies among the others.
TEST(HostLayout, RefusesATransferItCannotPlan) {
  const RegionSlice misaligned = slice(kTile0, 0x50104, 64);
  const RegionSlice good = slice(kTile0, 0x50100, 64);
  // The aligned and misaligned slices differ only by 4 bytes of tile address. Each case puts the
  // bad slice in a different place: last of 301 inputs, among the weights, or between good inputs.
  std::vector<RegionSlice> many_then_misaligned(300, good);
  many_then_misaligned.push_back(misaligned);
  struct Case {
    std::vector<RegionSlice> weights;
    std::vector<RegionSlice> inputs;
  };
  const std::vector<Case> cases = {
      {{}, many_then_misaligned},
      {{misaligned}, {good}},
      {{good}, {good, misaligned, good}},
  };
  for (const Case& c : cases) {
    ExecutableGraph graph;
    if (!c.weights.empty()) graph.host_weights = {binding("w", c.weights)};
    graph.host_inputs = {binding("x", c.inputs)};
    auto layout = build_static_host_layout(graph, 1);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().display(), "host exchange address or length is not encodable");
  }
}

TEST(HostLayout, StagingBoundaryAndSharedStagingAddress) {
  struct Case {
    const char* name;
    std::vector<ryn_compiler::Allocation> allocations;
    std::vector<RegionSlice> inputs;
    std::vector<RegionSlice> outputs;
    // Per input transfer: its tile address and copy destination; or the error.
    std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> placed;
    std::uint32_t staging = 0;
    std::string error;
  };
  // The allocation runs from 0x50180 to 0x54000, so no staging address is left on tile 0 below
  // that limit.
  const auto blocked = allocation(0, 0x50180, 0x3E80);  // the whole low runtime area of tile 0
  const Case cases[] = {
      {"ends at the limit", {}, {slice(kTile0, 0x53000, 0x1000)}, {}, {{0x53000, std::nullopt}}, 0, ""},
      {"ends at the limit, area blocked", {blocked}, {slice(kTile0, 0x53000, 0x1000)}, {},
       {{0x53000, std::nullopt}}, 0, ""},
      {"one byte past the limit, area blocked", {blocked}, {slice(kTile0, 0x53020, 0xFE1)}, {}, {}, 0,
       "no exchange-window range is available for host runtime data"},
      {"past the limit", {}, {slice(kTile0, 0x53020, 0x1000)}, {}, {{0x50180, 0x53020}}, 0x50180, ""},
      {"outputs are never staged", {blocked}, {}, {slice(kTile0, 0x60000, 8)}, {}, 0, ""},
      {"one address free on both tiles",
       {allocation(0, 0x50180, 0x20), allocation(1, 0x501A0, 0x20)},
       {slice(kTile0, 0x60000, 32), slice(kTile1, 0x70000, 32)},
       {},
       {{0x501C0, 0x60000}, {0x501C0, 0x70000}},
       0x501C0,
       ""},
  };
  for (const auto& c : cases) {
    ExecutableGraph graph;
    graph.schedule.allocations = c.allocations;
    graph.host_inputs = {binding("x", c.inputs)};
    graph.host_outputs = {binding("y", c.outputs)};
    const auto layout = build_static_host_layout(graph, 1);
    if (!c.error.empty()) {
      // A wrongly succeeding layout shows as the text "success" against the expected error.
      EXPECT_EQ(layout ? std::string("success") : layout.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(layout) << c.name << ": " << layout.error().display();
    ASSERT_EQ(layout->inputs.size(), c.placed.size()) << c.name;
    for (std::size_t i = 0; i < c.placed.size(); ++i) {
      EXPECT_EQ(layout->inputs[i].tile_address, c.placed[i].first) << c.name;
      EXPECT_EQ(layout->inputs[i].copy_destination, c.placed[i].second) << c.name;
    }
    for (const auto& output : layout->outputs) {
      // An output is read straight from its tile address with no copy destination.
      EXPECT_EQ(output, (StaticHostTransfer{HostDirection::ToHost, kTile0, 0x60000, 4096, 8, std::nullopt}))
          << c.name;
    }
    EXPECT_EQ(layout->staging_address, c.staging) << c.name;
  }
}

TEST(HostLayout, PhaseCounts) {
  struct Case {
    std::uint32_t invocations;
    int weights, inputs, outputs;
    std::optional<std::uint32_t> initialize_phases;
    std::uint32_t graph_phases;
  };
  const Case cases[] = {
      {1, 0, 3, 2, std::nullopt, 9},
      {2, 0, 3, 2, std::nullopt, 10},
      {1, 3, 0, 0, 6, 0},
      {1, 1, 1, 0, 2, 1},
  };
  for (const auto& c : cases) {
    ExecutableGraph graph;
    // Resident weights, streamed inputs and outputs of one page each, 0x1000 apart.
    auto pages = [](int count, std::uint32_t base) {
      std::vector<RegionSlice> slices;
      for (int i = 0; i < count; ++i) slices.push_back(slice(kTile0, base + 0x1000 * i, 4096, 4096u * i));
      return binding("t", slices);
    };
    graph.host_weights = {pages(c.weights, 0x60000)};
    graph.host_inputs = {pages(c.inputs, 0x70000)};
    graph.host_outputs = {pages(c.outputs, 0x80000)};
    const auto layout = build_static_host_layout(graph, c.invocations);
    ASSERT_TRUE(layout) << layout.error().display();
    const auto* initialize = find_call(*layout, "initialize");
    // In these cases initialize has one phase more than the transfer count formula gives for its
    // weight slices: 3 slices give 6 and 1 gives 2.
    EXPECT_EQ(initialize ? std::optional(initialize->phases) : std::nullopt, c.initialize_phases);
    ASSERT_EQ(layout->protocol.calls.back().name, "graph");
    // Five transfers give 9 graph phases. With a second invocation the count is 10, and with no
    // transfers it is 0.
    EXPECT_EQ(layout->protocol.calls.back().phases, c.graph_phases);
    EXPECT_EQ(layout->protocol.calls.back().invocations, c.invocations);
    // An initialize call appears only when there are weights, and the graph call is always last.
    EXPECT_EQ(layout->protocol.calls.size(), c.weights ? 2u : 1u);
  }
  EXPECT_EQ(host_transfer_phase_count(0).value(), 0u);
  EXPECT_EQ(host_transfer_phase_count(1).value(), 1u);
  // 0x7FFFFFFF maps to 0xFFFFFFFD, which is 2n - 1; 0x80000000 is refused.
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFF).value(), 0xFFFFFFFDu);
  EXPECT_EQ(host_transfer_phase_count(0x80000000).error().display(), "host phase count overflow");
}

TEST(HostLayout, BindingsLieBackToBackAtTheirExtents) {
  // The first binding's extent is 80 although its one slice holds 16 bytes.
  ExecutableGraph graph;
  graph.host_inputs = {binding("a", {slice(kTile0, 0x50200, 16, 64)}), binding("b", {slice(kTile0, 0x50400, 8, 0)})};
  graph.host_outputs = {binding("c", {slice(kTile1, 0x60000, 4096, 0), slice(kTile1, 0x61000, 4, 4096)})};
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout) << layout.error().display();
  const auto& call = layout->protocol.calls.back();
  // b starts at file offset 80, the end of a's extent (offset 64 plus 16 bytes), not at 16.
  EXPECT_EQ(call.inputs, (std::vector{data_slice(64, 16), data_slice(80, 8)}));
  EXPECT_EQ(call.outputs, (std::vector{data_slice(0, 4096), data_slice(4096, 4)}));

  std::uint64_t cursor = 100;
  std::vector<StaticHostTransfer> transfers;
  std::vector<HostCall> calls;
  ASSERT_TRUE(append_host_bindings(graph.host_outputs, HostDirection::ToHost, cursor, transfers, calls));
  // c's extent is 4096 + 4 = 4100, so the cursor moves from 100 to 4200.
  EXPECT_EQ(cursor, 100u + 4100u);
  ASSERT_EQ(calls.size(), 2u);
  // One call is made per slice; the second slice's call is host-output-1 at file offset 100 +
  // 4096.
  EXPECT_EQ(calls[1].name, "host-output-1");
  EXPECT_EQ(calls[1].outputs, std::vector{data_slice(100 + 4096, 4)});
}

TEST(HostLayout, AppendErrorsLeaveTheListsUnchanged) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  const std::string conversion = "out of range integral type conversion attempted";
  struct Case {
    const char* name;
    std::vector<Binding> bindings;
    HostDirection direction;
    std::string error;
  };
  const Case cases[] = {
      {"slice beyond 32 bits", {binding("a", {slice(kTile0, 0x50200, 0x100000000)})}, HostDirection::ToTile,
       conversion},
      {"tile beyond 16 bits", {binding("a", {slice(0x10000, 0x50200, 4)})}, HostDirection::ToTile, conversion},
      {"tile address wraps", {binding("a", {slice(kTile0, 0xFFFFF000, 0x1000)})}, HostDirection::ToTile,
       "host transfer tile range overflow"},
      {"file offset wraps", {binding("a", {slice(kTile0, 0x50200, 8, max64 - 4)})}, HostDirection::ToTile,
       "host file offset overflow"},
      {"second binding offset wraps",
       {binding("a", {slice(kTile0, 0x50200, 4, max64 - 8)}), binding("b", {slice(kTile0, 0x50200, 4, 8)})},
       HostDirection::ToTile,
       "host transfer file range overflow"},
      {"output refused by the fabric", {binding("a", {slice(kTile0, 0x60002, 4)})}, HostDirection::ToHost,
       ryn_exchange::ExchangeError::host_packet().display()},
  };
  for (const auto& c : cases) {
    std::uint64_t cursor = 0;
    // The lists start with one element and the cursor at 0; every failing case must leave all
    // three exactly as they were.
    std::vector<StaticHostTransfer> transfers{StaticHostTransfer{}};
    std::vector<HostCall> calls{HostCall{}};
    const auto appended = append_host_bindings(c.bindings, c.direction, cursor, transfers, calls);
    EXPECT_EQ(appended ? std::string("success") : appended.error().display(), c.error) << c.name;
    EXPECT_EQ(cursor, 0u) << c.name;
    EXPECT_EQ(transfers.size(), 1u) << c.name;
    EXPECT_EQ(calls.size(), 1u) << c.name;
  }

  std::vector<HostSlice> slices;
  ASSERT_TRUE(append_host_slices(slices, 4000, 10, 200));
  // Page offset 4000 leaves 96 bytes on page 0. The other 104 go to page 1 at offset 0, with file
  // offset 10 + 96 = 106.
  EXPECT_EQ(slices, (std::vector{HostSlice{0, 4000, 10, 96}, HostSlice{1, 0, 106, 104}}));
  // Offset 0xFFFFFF00 + 0x100 wraps 32 bits.
  EXPECT_EQ(append_host_slices(slices, 0xFFFFFF00, 0, 0x100).error().display(), "host page offset overflow");
  EXPECT_EQ(append_host_slices(slices, 0, max64 - 4, 8).error().display(), "host file offset overflow");
  // Both failed appends leave the earlier two slices and add nothing.
  EXPECT_EQ(slices.size(), 2u);
}

TEST(HostLayout, ResidentWeightsLieInsidePermanentHomeAllocations) {
  const auto topology = ryn_exchange::Topology::q450();
  // Only allocations live from 0 to `kEndMarker` with home kind count as permanent; the last three
  // each break one of these.
  const std::vector<ryn_compiler::Allocation> allocations{
      allocation(0, 0x60000, 0x10000),  // a large permanent home
      allocation(0, 0x61000, 0x1000),   // nested: the running end stays 0x70000
      allocation(0, 0x70000, 0x1000),  allocation(0, 0x71000, 0x1000),  // adjacent
      allocation(0, 0x80000, 0x1000, 1),                                 // not live from the start
      allocation(0, 0x81000, 0x1000, 0, 9),                              // not live to the end
      allocation(0, 0x82000, 0x1000, 0, ryn_compiler::kEndMarker, ryn_compiler::AllocationKind::home_alias({})),
  };
  auto missing = [](std::uint32_t start, std::uint32_t end) {
    return fmt::format("resident host tensor w slice on physical tile {} at {:#x}..{:#x} has no permanent allocation",
                       kTile0, start, end);
  };
  struct Case {
    const char* name;
    RegionSlice slice;
    std::string error;
  };
  const Case cases[] = {
      {"inside a larger allocation", slice(kTile0, 0x63000, 0x100), ""},
      {"whole allocation", slice(kTile0, 0x70000, 0x1000), ""},
      {"straddles adjacent allocations", slice(kTile0, 0x70F00, 0x200), missing(0x70F00, 0x71100)},
      {"past the end", slice(kTile0, 0x6FF00, 0x200), missing(0x6FF00, 0x70100)},
      {"below every allocation", slice(kTile0, 0x50000, 4), missing(0x50000, 0x50004)},
      {"live from phase 1", slice(kTile0, 0x80000, 4), missing(0x80000, 0x80004)},
      {"live until phase 9", slice(kTile0, 0x81000, 4), missing(0x81000, 0x81004)},
      {"alias", slice(kTile0, 0x82000, 4), missing(0x82000, 0x82004)},
      {"other tile",
       slice(kTile1, 0x63000, 4),
       fmt::format("resident host tensor w slice on physical tile {} at 0x63000..0x63004 has no permanent allocation",
                   kTile1)},
      {"slice beyond 32 bits", slice(kTile0, 0x63000, 0x100000000), "out of range integral type conversion attempted"},
      {"slice end wraps", slice(kTile0, 0xFFFFFF00, 0x100), "resident host binding address overflow"},
  };
  for (const auto& c : cases) {
    ExecutableGraph graph;
    graph.schedule.allocations = allocations;
    graph.host_weights = {binding("w", {c.slice})};
    // Inputs and outputs are not examined.
    graph.host_inputs = {binding("i", {slice(kTile1, 0x90000, 4)})};
    const auto valid = validate_resident_host_bindings(graph, topology);
    EXPECT_EQ(valid ? std::string() : valid.error().display(), c.error) << c.name;
  }

  ExecutableGraph graph;
  graph.schedule.allocations = {allocation(0, 0xFFFFFF00, 0x100)};
  // An allocation whose own end wraps 32 bits is refused before any slice is checked.
  EXPECT_EQ(validate_resident_host_bindings(graph, topology).error().display(), "resident allocation address overflow");
  graph.schedule.allocations = {allocation(1472, 0x60000, 4)};
  // An allocation on tile 1472 is refused with the exchange tile error for that tile.
  EXPECT_EQ(validate_resident_host_bindings(graph, topology).error().display(),
            ryn_exchange::ExchangeError::tile(1472).display());
}

}  // namespace
}  // namespace ryn_runtime
