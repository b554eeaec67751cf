// Tests of the GEMM planner: the default GEMM's phases and placements, refused and edge
// requests, batching, weight expansion and the last wave.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gemm_internal.hpp"
#include "ryn_compiler/gemm.hpp"

namespace ryn_compiler {
namespace {

// The fields in order are rows, inner dimension, columns, block 64, inner block 64, row block 45,
// 1472 tiles, the data window 0xA0000..0xE8000, FP32, and metadata kept. 2048 rows in shards of at
// most 45 give 46 shards; times 32 column blocks that makes 1472 outputs, one per tile in a single
// wave.
BlockedGemmConfig default_gemm() {
  return BlockedGemmConfig{2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true};
}

// Finds the compute phase's command that writes the given output tensor id.
const KernelCommand& command_for(const Phase& phase, std::uint64_t output) {
  const auto& commands = phase.as_compute()->commands;
  auto it = std::find_if(commands.begin(), commands.end(),
                         [&](const KernelCommand& c) { return c.output.value == output; });
  EXPECT_NE(it, commands.end());
  return *it;
}

class DefaultGemm : public testing::Test {
 protected:
  // The default plan is built once per suite and read by every test of the fixture; teardown frees
  // it.
  static void SetUpTestSuite() {
    auto planned = plan_blocked_gemm(default_gemm());
    ASSERT_TRUE(planned) << planned.error().display();
    plan_ = new BlockedGemmPlan(std::move(*planned));
  }
  static void TearDownTestSuite() {
    delete plan_;
    plan_ = nullptr;
  }
  static const BlockedGemmPlan& plan() { return *plan_; }

 private:
  static inline BlockedGemmPlan* plan_ = nullptr;
};

TEST_F(DefaultGemm, HasThePhasesTransfersAndAllocationsOfOneWave) {
  EXPECT_EQ(choose_gemm_row_block(2048, 64, 2048, 64, 1472), 45);
  const Schedule& s = plan().schedule;
  EXPECT_EQ(s.tile_count, 1472);
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  // 2048/64 = 32 inner blocks give 32 exchange and compute pairs, phases 0..63; phase 64 evacuates
  // the outputs and phase 65 copies them home.
  ASSERT_EQ(s.phases.size(), 66u);
  for (std::uint64_t p = 0; p < 64; p += 2) {
    ASSERT_TRUE(s.phases[p].is_exchange()) << p;
    // 2944 is 2·1472: each computing tile receives one left block and one right block.
    EXPECT_EQ(s.phases[p].as_exchange()->transfers.size(), 2944u) << p;
    ASSERT_FALSE(s.phases[p + 1].is_exchange()) << p + 1;
    EXPECT_EQ(s.phases[p + 1].as_compute()->op, OpId{p + 1});
    EXPECT_EQ(s.phases[p + 1].as_compute()->commands.size(), 1472u);
  }
  EXPECT_EQ(s.phases[64].as_exchange()->transfers.size(), 1472u);
  EXPECT_EQ(s.phases[65].as_compute()->op, OpId{65});
  EXPECT_EQ(s.phases[65].as_compute()->commands.size(), 1472u);
  EXPECT_EQ(s.allocations.size(), 104064u);

  // Left blocks: 46 shards × 32 inner blocks = 1472; right blocks: 32 inner blocks × 32 column
  // blocks = 1024.
  EXPECT_EQ(plan().left.size(), 1472u);
  EXPECT_EQ(plan().right.size(), 1024u);
  EXPECT_EQ(plan().output.size(), 1472u);
  // Tensor ranges: outputs from 2496, accumulators from 3968, chunks from 6912.
  EXPECT_EQ(plan().output.front().tensor, TensorId{2496});
  EXPECT_EQ(plan().right.front().tensor, TensorId{1472});

  std::size_t accumulators = 0;
  for (const Allocation& a : s.allocations) {
    // Accumulator ids run from 3968 to 5439, one per tile, and stay at 0x80000 from phase 0 to
    // phase 65.
    if (a.tensor.value >= 3968 && a.tensor.value < 3968 + 1472) {
      ++accumulators;
      EXPECT_EQ(a.address, 0x80000u);
      EXPECT_EQ(a.live_from, 0u);
      EXPECT_EQ(a.live_until, 65u);
    }
  }
  EXPECT_EQ(accumulators, 1472u);

  auto valid = s.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().display();
}

TEST_F(DefaultGemm, PlacesOperandsAwayFromTheirConsumers) {
  const BlockPlacement& left00 = plan().left[0];
  // The fields are tensor, tile, address, shard, column block, row start, rows, column start and
  // columns. Left block (0, 0) sits on tile 32, while tile 0 computes with it.
  EXPECT_EQ(left00, (BlockPlacement{TensorId{0}, 32, 0xA0000, 0, 0, 0, 45, 0, 64}));
  EXPECT_EQ(plan().left[1].tile, 33);
  std::vector<int> left_per_tile(1472);
  for (const BlockPlacement& b : plan().left) ++left_per_tile[b.tile];
  // Each tile holds exactly one left block.
  EXPECT_TRUE(std::all_of(left_per_tile.begin(), left_per_tile.end(), [](int n) { return n == 1; }));
  EXPECT_EQ(plan().right[0], (BlockPlacement{TensorId{1472}, 1, 0xA0000 + 11264, 0, 0, 0, 64, 0, 64}));
  // Output 0's home is on tile 1 at 0xA6C00 = 0xA0000 + 11264 + 16384, while tile 0 computes it.
  EXPECT_EQ(plan().output[0], (BlockPlacement{TensorId{2496}, 1, 0xA6C00, 0, 0, 0, 45, 0, 64}));
  // The last output is shard 45, column block 31, rows 2004..2047 (24·45 + 21·44 = 2004) and
  // columns 1984..2047, on tile 0.
  EXPECT_EQ(plan().output[1471], (BlockPlacement{TensorId{3967}, 0, plan().output[1471].address, 45, 31, 2004, 44,
                                                 1984, 64}));
  // Shards 0..23 have 45 rows, 24..45 have 44.
  EXPECT_EQ(plan().left[23 * 32].rows, 45);
  // 24·45 + 22·44 = 2048, so the rows are split between the two shard sizes exactly.
  EXPECT_EQ(plan().left[24 * 32].rows, 44);
  EXPECT_EQ(plan().left[24 * 32].row_start, 24 * 45);

  std::uint32_t highest = 0;
  for (const Allocation& a : plan().schedule.allocations) {
    // Only allocations kept to the end count; AcceptsEdgeRequests shows that 0xA9A00 fits as a
    // limit exactly.
    if (a.live_until == kEndMarker) highest = std::max(highest, a.address + a.size);
  }
  EXPECT_EQ(highest, 0xA9A00u);

  // No operand block sits on a tile that computes with it.
  for (const Transfer& t : plan().schedule.phases[0].as_exchange()->transfers) EXPECT_NE(t.source_tile, t.destination_tile);
}

TEST_F(DefaultGemm, ChoosesKernelsAndStagesOperands) {
  const auto& phases = plan().schedule.phases;
  // Output 0's accumulator is written by tile 0 from left 0 and right 1472 in the first compute
  // phase.
  const KernelCommand& first = command_for(phases[1], 3968);
  EXPECT_EQ(first.tile, 0);
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{TensorId{0}, TensorId{1472}}));
  EXPECT_TRUE(first.arguments.empty());
  EXPECT_EQ(first.specialization,
            (SpecializationKey{"gemm_f32_init_large_rows", {45, 64, 64}, 6, "blocked-gemm", 32}));
  const Metadata expected_metadata = {
      {"block_dimension", "64"}, {"inner_block", "0"},           {"inner_block_dimension", "64"},
      {"label", "GEMM block (0, 0) inner block 0"},              {"output_block_column", "0"},
      {"output_block_row", "0"}, {"output_bytes", "11520"},     {"row_start", "0"},
      {"rows", "45"},            {"wave", "0"},
  };
  EXPECT_EQ(first.metadata, expected_metadata);

  const KernelCommand& last = command_for(phases[1], 3968 + 1471);
  EXPECT_EQ(last.tile, 1471);
  // The 44-row shard takes the small_rows kernel, where the 45-row shard above takes large_rows.
  EXPECT_EQ(last.specialization.operation, "gemm_f32_init_small_rows");
  EXPECT_EQ(last.specialization.shape, (std::vector<std::uint64_t>{44, 64, 64}));
  EXPECT_EQ(command_for(phases[3], 3968).specialization.operation, "gemm_f32_accumulate_large_rows");
  EXPECT_EQ(command_for(phases[3], 3968 + 1471).specialization.operation, "gemm_f32_accumulate_small_rows");
  // Inner block 1 of output 0: the left id is shard·32 + inner = 1, and the right id is 1472 +
  // inner·32 + column = 1504.
  EXPECT_EQ(command_for(phases[3], 3968).inputs, (std::vector<TensorId>{TensorId{1}, TensorId{1472 + 32}}));

  // Exchange phase 2 stages inner block 1 of output 0 at the slot's left and right offsets.
  const Transfer& left = phases[2].as_exchange()->transfers[0];
  // The fields are source tile, destination tile, tensor and bytes; 11520 = 45 rows × 64 × 4
  // bytes.
  EXPECT_EQ(left, (Transfer{plan().left[1].tile, 0, TensorId{1}, 11520}));
  std::vector<const Allocation*> staged;
  for (const Allocation& a : plan().schedule.allocations) {
    if (a.tile == 0 && a.kind == AllocationKind::exchange_staging(2)) staged.push_back(&a);
  }
  ASSERT_EQ(staged.size(), 2u);
  // The slot holds the 11520-byte left block at 0x50000 and the 16384-byte (64×64×4) right block
  // right after it, both live from phase 2 to phase 3.
  EXPECT_EQ(*staged[0], (Allocation{TensorId{1}, 0, 0x50000, 11520, 2, 3, AllocationKind::exchange_staging(2)}));
  EXPECT_EQ(*staged[1], (Allocation{TensorId{1504}, 0, 0x50000 + 11520, 16384, 2, 3,
                                    AllocationKind::exchange_staging(2)}));
}

TEST_F(DefaultGemm, EvacuatesEveryBlockToTheNextTile) {
  const auto& phases = plan().schedule.phases;
  const Transfer& first = phases[64].as_exchange()->transfers.front();
  // Each tile sends its block to the next tile, and the last wraps from 1471 to 0 with a 44-row
  // block of 11264 bytes. Chunk ids start at 2496 + 3·1472 = 6912 and advance by two per output.
  EXPECT_EQ(first, (Transfer{0, 1, TensorId{6912}, 11520}));
  const Transfer& last = phases[64].as_exchange()->transfers.back();
  EXPECT_EQ(last, (Transfer{1471, 0, TensorId{6912 + 2 * 1471}, 11264}));

  const KernelCommand& copy = phases[65].as_compute()->commands.front();
  EXPECT_EQ(copy.tile, 1);
  EXPECT_EQ(copy.output, TensorId{6912});
  EXPECT_EQ(copy.inputs, (std::vector<TensorId>{TensorId{6912}, TensorId{6912}}));
  // The arguments are the block's 8-byte words, that count divided by 6, and the remainder:
  // 11520/8 = 1440 = 6·240 + 0, and for 11264 bytes 1408 = 6·234 + 4.
  EXPECT_EQ(copy.arguments, (std::vector<std::uint32_t>{1440, 240, 0}));
  EXPECT_EQ(copy.specialization, (SpecializationKey{"copy_u64", {1440}, 6, "output-wave-0-rows-0..45", 8}));
  const Metadata expected_metadata = {
      {"bytes", "11520"}, {"label", "store GEMM block (0, 0) rows 0..45"}, {"output_block_column", "0"},
      {"output_block_row", "0"}, {"row_start", "0"}, {"rows", "45"}, {"wave", "0"},
  };
  EXPECT_EQ(copy.metadata, expected_metadata);
  const KernelCommand& last_copy = phases[65].as_compute()->commands.back();
  EXPECT_EQ(last_copy.tile, 0);
  EXPECT_EQ(last_copy.arguments, (std::vector<std::uint32_t>{1408, 234, 4}));

  std::vector<Allocation> chunk;
  for (const Allocation& a : plan().schedule.allocations) {
    if (a.tensor == TensorId{6912}) chunk.push_back(a);
  }
  // Chunk 6912 stays at tile 0's accumulator address in phase 64. It is staged on tile 1 at
  // 0x50000 through phase 65, then aliases output 2496 at its home.
  const std::vector<Allocation> expected = {
      {TensorId{6912}, 0, 0x80000, 11520, 64, 64, AllocationKind::home()},
      {TensorId{6912}, 1, 0x50000, 11520, 64, 65, AllocationKind::exchange_staging(64)},
      {TensorId{6912}, 1, 0xA6C00, 11520, 65, 66, AllocationKind::home_alias(TensorId{2496})},
  };
  EXPECT_EQ(chunk, expected);
}

TEST(GemmPlanner, RefusesInfeasibleRequestsInStepOrder) {
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    std::string debug;
  };
  // Each case changes one part of the default request; its expected text shows which check refuses
  // it first.
  auto with = [](auto change) {
    BlockedGemmConfig c = default_gemm();
    change(c);
    return c;
  };
  const std::string shape8 = R"(Graph("blocked GEMM requires a supported column block and inner blocks divisible by 8"))";
  const std::string elements = R"(Memory("GEMM operands do not fit their required RYN21 memory elements"))";
  // The inner block must divide by the type's micro dimension: 8, 16 or 32. Twenty rows in shards
  // of at most 8 need three balanced shards, the smallest of 6 rows, under the 12 required.
  const std::vector<Case> cases = {
      {"no rows", with([](auto& c) { c.rows = 0; }), shape8},
      {"F32 block 32", with([](auto& c) { c.block_dimension = 32; }), shape8},
      {"F32 block 128", with([](auto& c) { c.block_dimension = 128; }), shape8},
      {"inner block 0", with([](auto& c) { c.inner_block_dimension = 0; }), shape8},
      {"inner block 12", with([](auto& c) { c.inner_block_dimension = 12; }), shape8},
      {"columns 100", with([](auto& c) { c.columns = 100; }), shape8},
      {"inner 2040 by 64", with([](auto& c) { c.inner_dimension = 2040; }), shape8},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }), shape8},
      {"F16 inner block 8", with([](auto& c) { c.data_type = GemmDataType::F16{}, c.inner_block_dimension = 8; }),
       R"(Graph("blocked GEMM requires a supported column block and inner blocks divisible by 16"))"},
      {"F8 inner block 16",
       with([](auto& c) { c.data_type = GemmDataType::F8F143{0, 0}, c.inner_block_dimension = 16; }),
       R"(Graph("blocked GEMM requires a supported column block and inner blocks divisible by 32"))"},
      {"shape before row block 0", with([](auto& c) { c.block_dimension = 32, c.row_block_dimension = 0; }), shape8},
      {"row block 0", with([](auto& c) { c.row_block_dimension = 0; }),
       R"(Graph("blocked GEMM requires a nonzero row block dimension"))"},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), R"(Graph("blocked GEMM requires at least one tile"))"},
      {"product scale 32",
       with([](auto& c) { c.data_type = GemmDataType::F8F143{20, 12}, c.inner_block_dimension = 32; }),
       R"(Graph("native FP8 GEMM product scale is outside the hardware's signed six-bit range"))"},
      {"product scale before shards",
       with([](auto& c) {
         // The scale 20 + 12 = 32 is outside -32..31; with the 20-row shard problem of the next
         // case also present, the scale error is reported.
         c.data_type = GemmDataType::F8F143{20, 12}, c.inner_block_dimension = 32, c.rows = 20;
         c.row_block_dimension = 8;
       }),
       R"(Graph("native FP8 GEMM product scale is outside the hardware's signed six-bit range"))"},
      {"shards of 6 rows", with([](auto& c) { c.rows = 20, c.row_block_dimension = 8; }),
       R"(Graph("blocked GEMM requires at least 12 rows in every balanced row shard"))"},
      {"right block of 32768 bytes", with([](auto& c) { c.inner_block_dimension = 128; }),
       R"(Graph("32768-byte GEMM blocks exceed one exchange transfer"))"},
      {"window address overflow", with([](auto& c) { c.data_base = 0xFFFFA000, c.data_limit = 0xFFFFFFFF; }),
       R"(Memory("GEMM per-tile data address overflow"))"},
      {"slot above the window", with([](auto& c) { c.rows = 2080, c.row_block_dimension = 65; }),
       R"(Memory("one GEMM operand pair and its scratch do not fit on a tile"))"},
      {"misaligned base", with([](auto& c) { c.data_base = 0xA0010; }), elements},
      {"window below one operand pair", with([](auto& c) { c.data_limit = 0xA6000; }), elements},
      {"window over the accumulators", with([](auto& c) { c.data_base = 0x7C000; }), elements},
      {"expanded weights beyond 0x88000",
       with([](auto& c) {
         c.data_type = GemmDataType::F16F8Weights{1}, c.rows = 1600, c.row_block_dimension = 100;
         c.block_dimension = 128, c.inner_block_dimension = 32;
       }),
       elements},
      {"cursor overflow",
       with([](auto& c) { c.data_base = 0xFFFF0000, c.data_limit = 0xFFFFFFFF, c.tile_count = 2; }),
       R"(Memory("GEMM data address overflow"))"},
      {"resident data exhausted", with([](auto& c) { c.data_limit = 0xA9000; }),
       R"(Memory("GEMM resident data exhausts tile 0: 0xa9800 exceeds 0xa9000"))"},
  };
  // Each case must be refused, with exactly its message.
  for (const Case& c : cases) {
    auto planned = plan_blocked_gemm(c.config);
    ASSERT_FALSE(planned) << c.name;
    EXPECT_EQ(planned.error().debug(), c.debug) << c.name;
  }
}

// The replay of block placement on cursors alone, which refuses shapes whose blocks
// cannot fit before anything is allocated for them, gives placement's own outcome:
// over shapes that fit, that are unbalanced and that exceed their tiles many times.
TEST(GemmPlanner, ReplayedPlacementAgreesWithPlacement) {
  // Turns a result into "fits" or its debug text, so that the outcomes of the three functions
  // compare as strings.
  const auto outcome = [](const std::expected<void, CompileError>& result) {
    return result ? std::string("fits") : result.error().debug();
  };
  struct Type {
    GemmDataType type;
    std::uint16_t block;
  };
  std::size_t fitting = 0;
  std::size_t exhausted = 0;
  std::size_t refused_early = 0;
  // 2 types × 10 tile counts × 4 row counts × 2 inner sizes × 3 column counts × 3 row blocks × 3
  // windows = 4320 requests, less those that derive_layout refuses.
  for (Type type : {Type{GemmDataType::F32{}, 64}, Type{GemmDataType::F16{}, 128}}) {
    for (std::uint16_t tiles : {1, 2, 3, 7, 16, 23, 64, 97, 1024, 1472}) {
      for (std::uint16_t rows : {24, 100, 1000, 4000}) {
        for (std::uint16_t inner : {64, 640}) {
          for (std::uint16_t columns_in_blocks : {1, 7, 16}) {
            for (std::uint16_t row_block : {12, 45, 64}) {
              for (std::uint32_t window : {0x2000u, 0x9000u, 0x48000u}) {
                const auto columns = static_cast<std::uint16_t>(columns_in_blocks * type.block);
                const BlockedGemmConfig config{rows,  inner,   columns,          type.block, 64,   row_block,
                                               tiles, 0xA0000, 0xA0000 + window, type.type,  false};
                const auto layout = gemm_detail::derive_layout(config);
                if (!layout) continue;
                SCOPED_TRACE(testing::Message() << rows << "x" << inner << "x" << columns << " block "
                                                << type.block << " rows " << row_block << " tiles " << tiles
                                                << " window 0x" << std::hex << window);
                BlockedGemmPlan plan;
                const std::string placed = outcome(gemm_detail::place_blocks(*layout, plan));
                // The replay on cursors must give placement's outcome into a fresh plan, message
                // included.
                EXPECT_EQ(outcome(gemm_detail::replay_resident_placement(*layout)), placed);
                // check_resident_data may pass a request that placement refuses, but when it
                // refuses, it must give placement's message.
                const std::string checked = outcome(gemm_detail::check_resident_data(*layout));
                if (checked != "fits") {
                  EXPECT_EQ(checked, placed);
                  ++refused_early;
                }
                ++(placed == "fits" ? fitting : exhausted);
              }
            }
          }
        }
      }
    }
  }
  // The floors keep each outcome well covered by the grid.
  EXPECT_GT(fitting, 500u);
  EXPECT_GT(exhausted, 500u);
  EXPECT_GT(refused_early, 300u);
}

TEST(GemmPlanner, AcceptsEdgeRequests) {
  BlockedGemmConfig fp8 = default_gemm();
  // The product scale is the sum of the two scales, -32 here, the lowest signed six-bit value;
  // inner block 32 matches FP8's micro dimension.
  fp8.data_type = GemmDataType::F8F143{-16, -16};
  fp8.inner_block_dimension = 32;
  auto planned = plan_blocked_gemm(fp8);
  ASSERT_TRUE(planned) << planned.error().display();
  // The product scale -32 is passed as its low six bits.
  EXPECT_EQ(planned->schedule.phases[1].as_compute()->commands[0].arguments, (std::vector<std::uint32_t>{0x20}));
  EXPECT_EQ(planned->schedule.phases[1].as_compute()->commands[0].specialization.operation,
            "gemm_f8_init_large_rows");

  // Only right blocks are held to one transfer: 20480-byte left blocks are planned, and
  // the accumulators end exactly at 0x88000.
  BlockedGemmConfig wide_left = default_gemm();
  wide_left.inner_dimension = 2040;
  // 2040 divides into 51 inner blocks of 40, a multiple of 8; each right block is 40×64×4 = 10240
  // bytes.
  wide_left.inner_block_dimension = 40;
  wide_left.row_block_dimension = 128;
  planned = plan_blocked_gemm(wide_left);
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(planned->left[0].rows, 128);
  // 128 rows × 40 × 4 bytes = 20480.
  EXPECT_EQ(planned->schedule.phases[0].as_exchange()->transfers[0].bytes, 20480u);

  // Blocks filling a window exactly to its limit are accepted.
  BlockedGemmConfig exact = default_gemm();
  exact.data_limit = 0xA9A00;
  EXPECT_TRUE(plan_blocked_gemm(exact));
}

TEST(GemmPlanner, BatchesInnerBlocksAndSplitsTallOutputs) {
  // FP16, 1600×2048×2048, block 128, inner block 32, row block 100: 16 shards × 16 column blocks =
  // 256 outputs, and 2048/32 = 64 inner blocks.
  BlockedGemmConfig c{1600, 2048, 2048, 128, 32, 100, 1472, 0xA0000, 0xE8000, GemmDataType::F16{}, true};
  auto planned = plan_blocked_gemm(c);
  ASSERT_TRUE(planned) << planned.error().display();
  const Schedule& s = planned->schedule;
  ASSERT_EQ(planned->output.size(), 256u);
  ASSERT_EQ(s.phases.size(), 66u);  // 32 batches of two inner blocks, evacuation, copy
  // Output 0's operands for inner blocks 0 and 1 land in slots 0 and 1 (14592 bytes apart).
  std::vector<std::uint32_t> slots;
  for (const Allocation& a : s.allocations) {
    if (a.tile == 0 && a.kind == AllocationKind::exchange_staging(0)) slots.push_back(a.address);
  }
  // Left 100×32×2 = 6400 bytes and right 32×128×2 = 8192, so each slot takes 14592 bytes.
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0x50000, 0x50000 + 6400, 0x50000 + 14592, 0x50000 + 14592 + 6400}));
  // 256 outputs × 2 inner blocks per batch.
  EXPECT_EQ(s.phases[1].as_compute()->commands.size(), 512u);

  // Left and right take 1024 ids each (16·64 and 64·16); three ranges of 256 come before the
  // chunks.
  const std::uint64_t evacuation_base = 2048 + 256 * 3;
  const auto& transfers = s.phases[64].as_exchange()->transfers;
  ASSERT_EQ(transfers.size(), 512u);
  // A 100×128×2 = 25600-byte output goes as 16384 bytes (64 rows of 256 bytes) and 9216 bytes (36
  // rows).
  EXPECT_EQ(transfers[0], (Transfer{0, 1, TensorId{evacuation_base}, 16384}));
  EXPECT_EQ(transfers[1], (Transfer{0, 1, TensorId{evacuation_base + 1}, 9216}));
  const auto& copies = s.phases[65].as_compute()->commands;
  // 2048 = 6·341 + 2 and 1152 = 6·192 + 0, the same rule as the FP32 copies.
  EXPECT_EQ(copies[0].arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
  EXPECT_EQ(copies[1].arguments, (std::vector<std::uint32_t>{1152, 192, 0}));
  EXPECT_EQ(copies[1].specialization.role, "output-wave-0-rows-64..100");
  EXPECT_EQ(*copies[1].metadata.get("row_start"), "64");
  EXPECT_EQ(*copies[1].metadata.get("rows"), "36");
  EXPECT_TRUE(s.validate_allocations());
}

TEST(GemmPlanner, ExpandsWeightsBeforeEachGemmCall) {
  // FP16 with FP8 weights at scale -2, 256³ in blocks of 64 on 16 tiles: 16 outputs in one wave,
  // and 4 inner blocks in two batches.
  BlockedGemmConfig c{256, 256, 256, 64, 64, 64, 16, 0xA0000, 0xE8000, GemmDataType::F16F8Weights{-2}, true};
  auto planned = plan_blocked_gemm(c);
  ASSERT_TRUE(planned) << planned.error().display();
  const Schedule& s = planned->schedule;
  const auto& commands = s.phases[1].as_compute()->commands;
  ASSERT_EQ(commands.size(), 2u * 2 * 16);  // two inner blocks per batch, 16 tiles, two calls each
  // Four ranges of 16 ids, for left, right, outputs and accumulators, come before the expanded
  // weights.
  const std::uint64_t expanded_base = 16 + 16 + 16 + 16;
  const KernelCommand& expand = commands[0];
  EXPECT_EQ(expand.tile, 0);
  EXPECT_EQ(expand.output, TensorId{expanded_base});
  // The expansion reads right block 16; its 4096 = 64·64 elements become 8192 FP16 bytes.
  EXPECT_EQ(expand.inputs, (std::vector<TensorId>{TensorId{16}, TensorId{16}}));
  EXPECT_EQ(expand.arguments, (std::vector<std::uint32_t>{4096, 254}));
  EXPECT_EQ(expand.specialization,
            (SpecializationKey{"expand_f8_f143_to_f16", {64, 64}, 6, "weight-expansion", 4}));
  EXPECT_EQ(expand.metadata, (Metadata{{"bytes", "8192"},
                                       {"inner_block", "0"},
                                       {"label", "expand FP8 weights to FP16"},
                                       {"wave", "0"}}));
  const KernelCommand& gemm = commands[1];
  EXPECT_EQ(gemm.inputs, (std::vector<TensorId>{TensorId{0}, TensorId{expanded_base}}));
  EXPECT_EQ(gemm.specialization.operation, "gemm_f16_f8w_init_small_rows");
  std::size_t expanded_records = 0;
  for (const Allocation& a : s.allocations) {
    if (a.tensor == TensorId{expanded_base}) {
      ++expanded_records;
      EXPECT_EQ(a.address, 0x82000u);
      // The expanded copy lives only within the compute phase that uses it.
      EXPECT_EQ(a.live_from, a.live_until);
    }
  }
  EXPECT_EQ(expanded_records, 2u);  // one per GEMM compute phase
  EXPECT_TRUE(s.validate_allocations());
}

TEST(GemmPlanner, LastWaveLeavesSpareTilesIdleAndMetadataIsOptional) {
  // 256×128×256 on 10 tiles gives 4 shards × 4 column blocks = 16 outputs: wave 0 fills 10 tiles
  // and wave 1 uses 6. Each wave has 2 exchange and compute pairs, an evacuation and a copy.
  BlockedGemmConfig c{256, 128, 256, 64, 64, 64, 10, 0xA0000, 0xE8000, GemmDataType::F32{}, false};
  auto planned = plan_blocked_gemm(c);
  ASSERT_TRUE(planned) << planned.error().display();
  const Schedule& s = planned->schedule;
  ASSERT_EQ(s.phases.size(), 2u * (2 * 2 + 2));
  // Wave 1 holds outputs 10..15 on tiles 0..5.
  std::set<std::uint16_t> busy;
  // Phase 10 is wave 1's evacuation, whose sources are the computing tiles; the copies of phase 11
  // run on the receiving tiles and are left out.
  for (std::size_t p = 6; p < 12; ++p) {
    if (const auto* exchange = s.phases[p].as_exchange()) {
      for (const Transfer& t : exchange->transfers) {
        if (p != 10) busy.insert(t.destination_tile);
        else busy.insert(t.source_tile);
      }
    } else {
      for (const KernelCommand& command : s.phases[p].as_compute()->commands) {
        if (p != 11) busy.insert(command.tile);
        EXPECT_TRUE(command.metadata.empty());
      }
    }
  }
  EXPECT_EQ(busy, (std::set<std::uint16_t>{0, 1, 2, 3, 4, 5}));
  const KernelCommand& copy = s.phases[11].as_compute()->commands.front();
  EXPECT_EQ(copy.specialization.role, "gemm-output");
  EXPECT_TRUE(copy.specialization.shape.empty());
  // 8 left and 8 right ids and three ranges of 16 come first, then two chunk ids for each of wave
  // 0's 10 outputs, so this is wave 1's first chunk.
  EXPECT_EQ(copy.output, TensorId{8 + 8 + 16 * 3 + 2 * 10});
  // Accumulators, staging and chunk sources of wave 1 lie on its six computing tiles.
  std::set<std::uint16_t> holding;
  for (const Allocation& a : s.allocations) {
    // Resident data, and chunks staged on receiving tiles during the evacuation (live from 10 to
    // 11), are left out.
    if (a.live_from >= 6 && a.live_from <= 10 && a.live_until != kEndMarker && !(a.live_from == 10 && a.live_until == 11)) {
      holding.insert(a.tile);
    }
  }
  EXPECT_EQ(holding, busy);
  EXPECT_TRUE(s.validate_allocations());
}

TEST(GemmDataType, NamesKernelsAndSizesElements) {
  struct Case {
    GemmDataType type;
    std::uint32_t input, weight, output;
    std::uint16_t micro;
    bool expands;
    const char* stem;
  };
  // The micro dimensions 8, 16 and 32 are the divisors that the planner's refusals require of
  // inner blocks.
  const Case cases[] = {
      {GemmDataType::F16{}, 2, 2, 2, 16, false, "gemm_f16"},
      {GemmDataType::F16F8Weights{1}, 2, 1, 2, 16, true, "gemm_f16_f8w"},
      {GemmDataType::F8F143{1, 1}, 1, 1, 2, 32, false, "gemm_f8"},
      {GemmDataType::F32{}, 4, 4, 4, 8, false, "gemm_f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(c.type.input_element_bytes(), c.input);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.type.output_element_bytes(), c.output);
    EXPECT_EQ(c.type.inner_micro_dimension(), c.micro);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    for (bool initialize : {false, true}) {
      for (bool small_rows : {false, true}) {
        EXPECT_EQ(c.type.kernel_operation(initialize, small_rows),
                  std::string(c.stem) + (initialize ? "_init" : "_accumulate") +
                      (small_rows ? "_small_rows" : "_large_rows"));
      }
    }
  }
  EXPECT_EQ(GemmDataType(GemmDataType::F16F8Weights{3}).kernel_operation(true, false), "gemm_f16_f8w_init_large_rows");
  EXPECT_EQ(GemmDataType(GemmDataType::F8F143{1, 2}).kernel_operation(false, true), "gemm_f8_accumulate_small_rows");
  EXPECT_EQ(GemmDataType(GemmDataType::F16{}).kernel_operation(false, false), "gemm_f16_accumulate_large_rows");
  // -20 + 7 = -13.
  EXPECT_EQ(GemmDataType(GemmDataType::F8F143{-20, 7}).product_scale(), -13);
  EXPECT_EQ(GemmDataType(GemmDataType::F8F143{-20, 7}).weight_scale(), 7);
  EXPECT_EQ(GemmDataType(GemmDataType::F16F8Weights{-5}).weight_scale(), -5);
  EXPECT_EQ(GemmDataType(GemmDataType::F16{}).product_scale(), std::nullopt);
  // align_u32 rounds up to a multiple of 32: 27904 = 872·32 stays as it is, and 27905 becomes
  // 873·32 = 27936.
  EXPECT_EQ(align_u32(27904, 32), 27904u);
  EXPECT_EQ(align_u32(27905, 32), 27936u);
}

}  // namespace
}  // namespace ryn_compiler
