// A graph packaged with static templates runs on the simulated Q450 exactly as the same
// graph packaged without them: the template bodies, records and patches execute for
// real, over two invocations, so that the last patch returns the records to the first
// instance for the second.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_objects.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_runtime/packaging.hpp"
#include "sim_gemm.hpp"
#include "small_graph.hpp"

namespace ryn_runtime::testing_sim {
namespace {

using testing_graphs::allocation;
using testing_graphs::binding;
using ryn_compiler::AllocationKind;
using ryn_compiler::KernelCommand;
using ryn_compiler::Phase;
using ryn_compiler::TensorId;
using ryn_compiler::Transfer;

constexpr std::uint16_t kSource = testing_graphs::kComputeTile;
constexpr std::uint16_t kRelay = kSource + 1;
constexpr std::uint32_t kWindow = 0x50000;
constexpr std::uint32_t kBlockBytes = 256;
constexpr std::uint32_t kInvocations = 2;

// Copies the staged `tensor` into `output`'s home on `tile`.
KernelCommand copy(std::uint16_t tile, std::uint64_t output, std::uint64_t tensor) {
  constexpr std::uint32_t units = kBlockBytes / 8;
  KernelCommand command;
  command.tile = tile;
  command.output = TensorId{output};
  command.inputs = {TensorId{tensor}, TensorId{tensor}};
  command.arguments = {units, units / 6, units % 6};
  command.specialization = {
      .operation = "copy_u64", .shape = {units}, .worker_count = 6, .role = "copy", .alignment = 8};
  return command;
}

// Inputs x0 and x1 (tensors 10 and 11) go from the source tile to the relay tile and
// back, copied out of the exchange window each time: out to the relay's homes of x0 and
// x1 in phases 0 to 3 (region "out", one instance per block), back to z0 and z1
// (tensors 20 and 21) on the source tile in phases 4 to 7 (region "back").
ExecutableGraph round_trip_graph() {
  ExecutableGraph graph;
  ryn_compiler::Schedule& schedule = graph.schedule;
  schedule.tile_count = ryn_exchange::kQ450TileCount;
  for (std::uint64_t block = 0; block < 2; ++block) {
    const std::uint32_t offset = static_cast<std::uint32_t>(block) * kBlockBytes;
    const std::uint64_t out = 2 * block, back = 4 + 2 * block;
    schedule.allocations.push_back(allocation(10 + block, kSource, 0xA0000 + offset, kBlockBytes));
    schedule.allocations.push_back(allocation(10 + block, kRelay, 0xA0000 + offset, kBlockBytes));
    schedule.allocations.push_back(allocation(20 + block, kSource, 0xA1000 + offset, kBlockBytes));
    schedule.allocations.push_back(
        allocation(10 + block, kRelay, kWindow, kBlockBytes, AllocationKind::exchange_staging(out), out, out + 1));
    schedule.allocations.push_back(
        allocation(10 + block, kSource, kWindow, kBlockBytes, AllocationKind::exchange_staging(back), back, back + 1));
  }
  for (std::uint64_t block = 0; block < 2; ++block) {
    schedule.phases.push_back(Phase::exchange({Transfer{kSource, kRelay, TensorId{10 + block}, kBlockBytes}}));
    schedule.phases.push_back(Phase::compute({1}, {copy(kRelay, 10 + block, 10 + block)}));
  }
  for (std::uint64_t block = 0; block < 2; ++block) {
    schedule.phases.push_back(Phase::exchange({Transfer{kRelay, kSource, TensorId{10 + block}, kBlockBytes}}));
    schedule.phases.push_back(Phase::compute({2}, {copy(kSource, 20 + block, 10 + block)}));
  }
  graph.host_inputs = {binding("x0", 0xA0000, kBlockBytes), binding("x1", 0xA0000 + kBlockBytes, kBlockBytes)};
  graph.host_outputs = {binding("z0", 0xA1000, kBlockBytes), binding("z1", 0xA1000 + kBlockBytes, kBlockBytes)};
  return graph;
}

const std::vector<StaticTemplateRegion> kRegions = {{"out", {{0, 2}, {2, 4}}}, {"back", {{4, 6}, {6, 8}}}};

struct Outcome {
  std::vector<std::uint8_t> output;
  ryn_sim::Statistics statistics;
};

Outcome run(const ryn_package::Application& app, std::span<const std::uint8_t> input) {
  const SimRun r = run_package_on_simulator(app, input);
  EXPECT_TRUE(r.output) << r.output.error().display();
  EXPECT_TRUE(r.sim->violations().empty()) << r.sim->violations().front();
  return Outcome{r.output.value_or(std::vector<std::uint8_t>{}), r.sim->statistics()};
}

TEST(SimTemplateRun, TemplatedPackageGivesThePlainPackagesOutputs) {
  const ExecutableGraph graph = round_trip_graph();
  const auto& objects = testing_kernels::kernel_objects(44, 45);
  const auto plain = package_graph_impl(graph, objects, {}, std::nullopt, {}, kInvocations);
  ASSERT_TRUE(plain) << plain.error().display();
  const auto templated = package_graph_impl(graph, objects, {}, std::nullopt, kRegions, kInvocations);
  ASSERT_TRUE(templated) << templated.error().display();
  // The templated package carries its records (segments of flags 1).
  ASSERT_TRUE(std::ranges::any_of(templated->tiles, [](const ryn_package::TileImage& tile) {
    return std::ranges::any_of(tile.segments, [](const ryn_package::Segment& s) { return s.flags == 1; });
  }));

  // Each invocation's two blocks, different in every invocation.
  std::vector<std::uint8_t> input(kInvocations * 2 * kBlockBytes);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const Outcome expected = run(*plain, input);
  const Outcome got = run(*templated, input);
  // The round trip gives the inputs back.
  EXPECT_EQ(expected.output, input);
  EXPECT_EQ(got.output, expected.output);
  // The templated run took the same exchanges and copies, through its template
  // routines: the patch routine is the only native routine the plain run lacks.
  EXPECT_EQ(got.statistics.exchange_words, expected.statistics.exchange_words);
  EXPECT_GT(got.statistics.native_calls, expected.statistics.native_calls);

  // The records drive the run: the record word holding z0's address, moved, leaves z0
  // unwritten.
  ryn_package::Application moved = *templated;
  const std::uint16_t source = *ryn_exchange::Topology::q450().physical(kSource);
  bool found = false;
  for (ryn_package::TileImage& tile : moved.tiles) {
    if (tile.physical_tile != source) continue;
    for (ryn_package::Segment& segment : tile.segments) {
      if (segment.flags != 1 || segment.file_size != 4) continue;
      std::vector<std::uint8_t> bytes = moved.blobs[segment.blob].bytes;
      if (ryn_support::load_le32(bytes.data() + segment.blob_offset) != 0xA1000) continue;
      ryn_support::store_le32(bytes.data() + segment.blob_offset, 0xA1800);
      segment.blob = moved.add_blob(std::move(bytes));
      found = true;
    }
  }
  ASSERT_TRUE(found);
  const SimRun r = run_package_on_simulator(moved, input);
  ASSERT_TRUE(r.output) << r.output.error().display();
  EXPECT_NE(*r.output, expected.output);
}

}  // namespace
}  // namespace ryn_runtime::testing_sim
