// The GEMM planner's second stage: the waves of exchange and compute phases that bring
// every output block's operands to its tile, run its kernels and send the block home.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "gemm_internal.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_compiler::gemm_detail {
namespace {

// Worker count given to every kernel command planned in this file.
constexpr std::uint8_t kWorkers = 6;

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// Entries are added in ascending key order, so each goes in at the end.
void put(Metadata& metadata, std::string_view key, std::string value) {
  // insert_or_assign replaces the value if the key is already present, so a repeated key leaves
  // one entry.
  metadata.insert_or_assign(std::string(key), std::move(value));
}

// One output chunk of an evacuation, remembered for the copy phase.
struct EvacuationChunk {
  std::uint64_t output_index;
  TensorId tensor;
  std::uint16_t home_tile;
  // First row of this chunk within its output block; the byte offset is derived from it.
  std::uint32_t row_offset;
  std::uint32_t rows;
  // block_dimension * rows * output_bytes for this chunk, the size of its transfer and of its
  // copy.
  std::uint32_t bytes;
};

// One wave: its tiles compute the outputs first_output up to first_output + tile_count,
// wave tile t (tile t) computing output first_output + t.
struct Wave {
  std::uint64_t index;
  // Index in schedule.phases of the wave's first phase; accumulator lifetimes are counted from it.
  std::uint64_t first_phase;
  std::uint64_t first_output;
  // config.tile_count except in the last wave, which takes only the outputs that remain. With 10
  // outputs and 4 tiles, wave 2 starts at output 8 with 2 tiles.
  std::uint64_t tile_count;
  std::string text;
};

// The tile computing a wave's output first_output + wave_tile; checked to fit 16 bits
// for the whole wave before any is used.
std::uint16_t computing_tile(std::uint64_t wave_tile) { return static_cast<std::uint16_t>(wave_tile); }

// What every wave of one plan shares, and the schedule the waves are appended to.
struct WavePlanner {
  const GemmLayout& layout;
  const BlockedGemmConfig& config;
  const BlockedGemmPlan& blocks;
  Schedule& schedule;
  GemmDataType type;
  bool metadata;
  // Number of inner-block batches; each one adds an exchange phase and a compute phase to every
  // wave.
  std::uint32_t inner_batches;
  // Most output rows one evacuation transfer may carry; this sets the chunk size.
  std::uint16_t max_transfer_rows;
  std::string role_gemm = "blocked-gemm";
  // Text built once per plan and reused by every GEMM command's metadata.
  std::string block_dimension_text = decimal(config.block_dimension);
  std::string inner_block_dimension_text = decimal(config.inner_block_dimension);
  // Low six bits of the product scale, passed to every GEMM call when the type has a product
  // scale.
  std::uint32_t product_scale_argument =
      type.product_scale() ? static_cast<std::uint32_t>(*type.product_scale() & 0x3F) : 0;

  std::expected<void, CompileError> plan_wave(std::uint64_t wave_index) const;
  void add_accumulators(const Wave& wave) const;
  void add_operand_exchange(const Wave& wave, std::uint32_t batch_begin, std::uint32_t batch_end) const;
  void add_gemm_compute(const Wave& wave, std::uint32_t batch_begin, std::uint32_t batch_end) const;
  void fill_expansion(KernelCommand& expand, const Wave& wave, std::uint32_t inner_block, std::uint64_t output_index,
                      const BlockPlacement& right, TensorId expanded) const;
  void fill_gemm(KernelCommand& gemm, const Wave& wave, std::uint32_t inner_block, std::uint64_t output_index,
                 TensorId left_input, TensorId right_input) const;
  std::vector<EvacuationChunk> add_evacuation(const Wave& wave) const;
  void add_output_copies(const Wave& wave, std::span<const EvacuationChunk> chunks) const;
};

// Appends the wave's phases in a fixed order. The first pair is an exchange and a compute for the
// first inner batch, with one more such pair for each further batch. Then comes the evacuation
// exchange, then the copy compute. That is 2 * inner_batches + 2 phases, as plan_waves reserves.
// Phase indices are taken from schedule.phases.size() at each step, so the order of calls below
// fixes them.
std::expected<void, CompileError> WavePlanner::plan_wave(std::uint64_t wave_index) const {
  const std::uint64_t first_output = wave_index * config.tile_count;
  const Wave wave{wave_index, schedule.phases.size(), first_output,
                  std::min<std::uint64_t>(config.tile_count, layout.output_block_count - first_output),
                  decimal(wave_index)};

  // Wave tile t computes output first_output + t on tile t; the highest must fit 16 bits.
  if (!ryn_support::narrow<std::uint16_t>(wave.tile_count - 1)) {
    return std::unexpected(CompileError::graph("GEMM wave tile overflow"));
  }
  add_accumulators(wave);
  // Batches cover the inner grid in steps of inner_batch_size, with a short last step. An inner
  // grid of 10 and a batch size of 4 give [0,4), [4,8) and [8,10).
  for (std::uint32_t batch_begin = 0; batch_begin < layout.inner_grid; batch_begin += layout.inner_batch_size) {
    const std::uint32_t batch_end = std::min(batch_begin + layout.inner_batch_size, layout.inner_grid);
    add_operand_exchange(wave, batch_begin, batch_end);
    add_gemm_compute(wave, batch_begin, batch_end);
  }
  const std::vector<EvacuationChunk> chunks = add_evacuation(wave);
  add_output_copies(wave, chunks);
  return {};
}

// Accumulators stay live through the evacuation, up to the copy phase.
void WavePlanner::add_accumulators(const Wave& wave) const {
  for (std::uint64_t wave_tile = 0; wave_tile < wave.tile_count; ++wave_tile) {
    const std::uint64_t output_index = wave.first_output + wave_tile;
    const BlockPlacement& out = blocks.output[output_index];
    // The scratch id is scratch_tensor_base plus the output index, distinct per output. fill_gemm
    // writes to the same id.
    schedule.allocations.push_back(Allocation{TensorId{layout.scratch_tensor_base + output_index},
                                              computing_tile(wave_tile), kAccumulatorAddress,
                                              config.block_dimension * out.rows * layout.output_bytes,
                                              wave.first_phase,
                                              wave.first_phase + 2 * std::uint64_t{inner_batches} + 1,
                                              AllocationKind::home()});
  }
}

// Operand exchange: every block not already on its computing tile is staged there.
void WavePlanner::add_operand_exchange(const Wave& wave, std::uint32_t batch_begin, std::uint32_t batch_end) const {
  const std::uint64_t exchange_phase = schedule.phases.size();
  std::vector<Transfer> transfers;
  // Upper bound, since each inner block and tile adds at most one left and one right transfer.
  transfers.reserve(2 * (batch_end - batch_begin) * wave.tile_count);
  for (std::uint32_t inner_block = batch_begin; inner_block < batch_end; ++inner_block) {
    // Each inner block of the batch gets its own slot, so a tile can hold a whole batch of
    // operands at once. Left blocks are placed from kExchangeWindowAddress and right blocks from
    // right_exchange_address.
    const std::uint32_t slot_offset = layout.exchange_slot_bytes * (inner_block - batch_begin);
    for (std::uint64_t wave_tile = 0; wave_tile < wave.tile_count; ++wave_tile) {
      const BlockPlacement& out = blocks.output[wave.first_output + wave_tile];
      const std::uint16_t tile = computing_tile(wave_tile);
      // Left blocks are stored row-major by (output block row, inner block). Right blocks are
      // stored by (inner block, output block column).
      const BlockPlacement& left = blocks.left[std::uint64_t{out.block_row} * layout.inner_grid + inner_block];
      if (left.tile != tile) {
        const std::uint32_t bytes = config.inner_block_dimension * left.rows * layout.input_bytes;
        transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
        // Staging lives from this exchange phase to the next one, which is the compute phase that
        // reads it. compute_input_address accepts exactly this range.
        schedule.allocations.push_back(Allocation{left.tensor, tile, kExchangeWindowAddress + slot_offset, bytes,
                                                  exchange_phase, exchange_phase + 1,
                                                  AllocationKind::exchange_staging(exchange_phase)});
      }
      const BlockPlacement& right = blocks.right[std::uint64_t{inner_block} * layout.column_grid + out.block_column];
      if (right.tile != tile) {
        transfers.push_back(Transfer{right.tile, tile, right.tensor, layout.right_block_bytes});
        schedule.allocations.push_back(Allocation{right.tensor, tile, layout.right_exchange_address + slot_offset,
                                                  layout.right_block_bytes, exchange_phase, exchange_phase + 1,
                                                  AllocationKind::exchange_staging(exchange_phase)});
      }
    }
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
}

// GEMM compute: one call per inner block and tile, after the weight expansion it reads.
void WavePlanner::add_gemm_compute(const Wave& wave, std::uint32_t batch_begin, std::uint32_t batch_end) const {
  const std::uint64_t compute_phase = schedule.phases.size();
  if (type.expands_weights()) {
    for (std::uint64_t wave_tile = 0; wave_tile < wave.tile_count; ++wave_tile) {
      const TensorId expanded{layout.expanded_right_tensor_base + wave.first_output + wave_tile};
      // Each output's expanded block is live only in this compute phase. All inner blocks of the
      // batch reuse the same id and address on that tile.
      schedule.allocations.push_back(Allocation{expanded, computing_tile(wave_tile), layout.expanded_right_address,
                                                layout.expanded_right_block_bytes, compute_phase, compute_phase,
                                                AllocationKind::home()});
    }
  }
  // Built on the pool, each call in its own slot: inner block by inner block, tile by
  // tile, each GEMM call after the weight expansion it reads.
  const std::size_t per_call = type.expands_weights() ? 2 : 1;
  // Slot s maps to inner block batch_begin + s / tile_count and to wave tile s % tile_count. Each
  // slot owns commands[s * per_call] up to commands[s * per_call + per_call - 1], so parallel
  // writers never share an element and the order does not depend on the pool.
  const std::size_t calls = std::size_t{batch_end - batch_begin} * wave.tile_count;
  std::vector<KernelCommand> commands(calls * per_call);
  tbb::parallel_for(std::size_t{0}, calls, [&](std::size_t slot) {
    const std::uint32_t inner_block = batch_begin + static_cast<std::uint32_t>(slot / wave.tile_count);
    // Example with 3 tiles and expansion: slot 4 is inner block batch_begin + 1 and output
    // first_output + 1. It fills commands[8] with the expansion and commands[9] with the GEMM.
    const std::uint64_t output_index = wave.first_output + slot % wave.tile_count;
    const BlockPlacement& out = blocks.output[output_index];
    const BlockPlacement& left = blocks.left[std::uint64_t{out.block_row} * layout.inner_grid + inner_block];
    const BlockPlacement& right = blocks.right[std::uint64_t{inner_block} * layout.column_grid + out.block_column];
    TensorId right_input = right.tensor;
    if (type.expands_weights()) {
      const TensorId expanded{layout.expanded_right_tensor_base + output_index};
      right_input = expanded;
      fill_expansion(commands[slot * per_call], wave, inner_block, output_index, right, expanded);
    }
    // Without expansion per_call is 1, so this is commands[slot]; with expansion it is the second
    // of the pair.
    fill_gemm(commands[slot * per_call + per_call - 1], wave, inner_block, output_index, left.tensor, right_input);
  });
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
}

// The expansion of the FP8 right block of one GEMM call to FP16, on its computing tile.
void WavePlanner::fill_expansion(KernelCommand& expand, const Wave& wave, std::uint32_t inner_block,
                                 std::uint64_t output_index, const BlockPlacement& right, TensorId expanded) const {
  // The wave tile is the output's offset in the wave, as in computing_tile.
  expand.tile = computing_tile(output_index - wave.first_output);
  expand.output = expanded;
  expand.inputs = {right.tensor, right.tensor};
  // The element count of one right block, then the weight scale narrowed to 8 bits.
  expand.arguments = {std::uint32_t{config.inner_block_dimension} * config.block_dimension,
                      static_cast<std::uint8_t>(type.weight_scale())};
  expand.specialization.operation = "expand_f8_f143_to_f16";
  if (metadata) expand.specialization.shape = {config.inner_block_dimension, config.block_dimension};
  expand.specialization.worker_count = kWorkers;
  expand.specialization.role = "weight-expansion";
  expand.specialization.alignment = 4;
  if (metadata) {
    expand.metadata.reserve(4);
    put(expand.metadata, "bytes", decimal(layout.expanded_right_block_bytes));
    put(expand.metadata, "inner_block", decimal(inner_block));
    put(expand.metadata, "label", "expand FP8 weights to FP16");
    put(expand.metadata, "wave", wave.text);
  }
}

// One GEMM call: inner block `inner_block` of output `output_index` into its accumulator.
void WavePlanner::fill_gemm(KernelCommand& gemm, const Wave& wave, std::uint32_t inner_block,
                            std::uint64_t output_index, TensorId left_input, TensorId right_input) const {
  const BlockPlacement& out = blocks.output[output_index];
  gemm.tile = computing_tile(output_index - wave.first_output);
  gemm.output = TensorId{layout.scratch_tensor_base + output_index};
  gemm.inputs = {left_input, right_input};
  if (type.product_scale()) gemm.arguments = {product_scale_argument};
  // The variant is chosen by two facts: whether this is inner block 0, and whether the output
  // block has layout.base_rows rows.
  gemm.specialization.operation = type.kernel_operation(inner_block == 0, out.rows == layout.base_rows);
  gemm.specialization.shape = {out.rows, config.inner_block_dimension, config.block_dimension};
  gemm.specialization.worker_count = kWorkers;
  gemm.specialization.role = role_gemm;
  gemm.specialization.alignment = 32;
  if (metadata) {
    Metadata& fields = gemm.metadata;
    fields.reserve(10);
    // Keys are put in ascending order, as put requires. A new key must be slotted into this order.
    put(fields, "block_dimension", block_dimension_text);
    put(fields, "inner_block", decimal(inner_block));
    put(fields, "inner_block_dimension", inner_block_dimension_text);
    put(fields, "label",
        fmt::format("GEMM block ({}, {}) inner block {}", out.block_row, out.block_column, inner_block));
    put(fields, "output_block_column", decimal(out.block_column));
    put(fields, "output_block_row", decimal(out.block_row));
    put(fields, "output_bytes", decimal(std::uint64_t{config.block_dimension} * out.rows * layout.output_bytes));
    put(fields, "row_start", decimal(out.row_start));
    put(fields, "rows", decimal(out.rows));
    put(fields, "wave", wave.text);
  }
}

// Evacuation: every accumulator goes, in chunks of at most one transfer, to the
// exchange window of the block's home tile.
std::vector<EvacuationChunk> WavePlanner::add_evacuation(const Wave& wave) const {
  const std::uint64_t evacuation_phase = schedule.phases.size();
  std::vector<Transfer> transfers;
  std::vector<EvacuationChunk> chunks;
  for (std::uint64_t wave_tile = 0; wave_tile < wave.tile_count; ++wave_tile) {
    const std::uint64_t output_index = wave.first_output + wave_tile;
    const BlockPlacement& out = blocks.output[output_index];
    std::uint32_t row_offset = 0;
    // Chunks are cut at most max_transfer_rows apart. With 24 rows and a limit of 16, the chunks
    // hold 16 and 8 rows at row offsets 0 and 16. An output block with zero rows adds no chunk.
    for (std::uint64_t chunk_index = 0; row_offset < out.rows; ++chunk_index) {
      const std::uint32_t chunk_rows = std::min<std::uint32_t>(out.rows - row_offset, max_transfer_rows);
      const std::uint32_t byte_offset = config.block_dimension * row_offset * layout.output_bytes;
      const std::uint32_t bytes = config.block_dimension * chunk_rows * layout.output_bytes;
      // Two ids are reserved per output block, so chunk ids stay distinct only while a block needs
      // at most two chunks.
      const TensorId tensor{layout.evacuation_tensor_base + 2 * output_index + chunk_index};
      // Three records follow. The source is on the computing tile, live only in this phase. The
      // staging copy is on the home tile, live into the copy phase. The alias of the home output
      // place is live from the copy phase.
      schedule.allocations.push_back(Allocation{tensor, computing_tile(wave_tile), kAccumulatorAddress + byte_offset,
                                                bytes, evacuation_phase, evacuation_phase, AllocationKind::home()});
      schedule.allocations.push_back(Allocation{tensor, out.tile, kExchangeWindowAddress + byte_offset, bytes,
                                                evacuation_phase, evacuation_phase + 1,
                                                AllocationKind::exchange_staging(evacuation_phase)});
      schedule.allocations.push_back(Allocation{tensor, out.tile, out.address + byte_offset, bytes,
                                                evacuation_phase + 1, evacuation_phase + 2,
                                                AllocationKind::home_alias(out.tensor)});
      transfers.push_back(Transfer{computing_tile(wave_tile), out.tile, tensor, bytes});
      chunks.push_back(EvacuationChunk{output_index, tensor, out.tile, row_offset, chunk_rows, bytes});
      row_offset += chunk_rows;
    }
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  return chunks;
}

// Copy: each home tile moves its received chunks into the output block's place.
void WavePlanner::add_output_copies(const Wave& wave, std::span<const EvacuationChunk> chunks) const {
  const std::uint64_t copy_phase = schedule.phases.size();
  std::vector<KernelCommand> copies;
  copies.reserve(chunks.size());
  for (const EvacuationChunk& chunk : chunks) {
    const BlockPlacement& out = blocks.output[chunk.output_index];
    // Counts 8-byte words. The arguments below pass that count, then units / 6 and units % 6. For
    // 4096 bytes that is 512, 85 and 2.
    const std::uint32_t units = chunk.bytes / 8;
    KernelCommand copy;
    copy.tile = chunk.home_tile;
    copy.output = chunk.tensor;
    // Input and output are both the chunk tensor. For this phase compute_input_address finds the
    // staging record: live_from is evacuation_phase, below copy_phase, and live_until is
    // copy_phase.
    copy.inputs = {chunk.tensor, chunk.tensor};
    copy.arguments = {units, units / 6, units % 6};
    copy.specialization.operation = "copy_u64";
    copy.specialization.worker_count = kWorkers;
    copy.specialization.alignment = 8;
    const std::uint32_t row_end = chunk.row_offset + chunk.rows;
    if (metadata) {
      copy.specialization.shape = {units};
      copy.specialization.role = fmt::format("output-wave-{}-rows-{}..{}", wave.index, chunk.row_offset, row_end);
      Metadata& fields = copy.metadata;
      fields.reserve(7);
      // Keys again go in ascending order for put.
      put(fields, "bytes", decimal(chunk.bytes));
      put(fields, "label", fmt::format("store GEMM block ({}, {}) rows {}..{}", out.block_row, out.block_column,
                                       chunk.row_offset, row_end));
      put(fields, "output_block_column", decimal(out.block_column));
      put(fields, "output_block_row", decimal(out.block_row));
      put(fields, "row_start", decimal(std::uint64_t{out.row_start} + chunk.row_offset));
      put(fields, "rows", decimal(chunk.rows));
      put(fields, "wave", wave.text);
    } else {
      copy.specialization.role = "gemm-output";
    }
    copies.push_back(std::move(copy));
  }
  schedule.phases.push_back(Phase::compute(OpId{copy_phase}, std::move(copies)));
}

}  // namespace

std::expected<void, CompileError> plan_waves(const GemmLayout& layout, BlockedGemmPlan& plan) {
  const BlockedGemmConfig& config = layout.config;
  const GemmDataType type = config.data_type;
  Schedule& schedule = plan.schedule;
  const std::uint64_t tiles = config.tile_count;

  // Counts waves by rounding up. 10 outputs on 4 tiles make 3 waves.
  const std::uint64_t output_waves = (layout.output_block_count + tiles - 1) / tiles;
  const std::uint32_t inner_batches = (layout.inner_grid + layout.inner_batch_size - 1) / layout.inner_batch_size;
  const std::uint64_t phases_per_wave = std::uint64_t{inner_batches} * 2 + 2;
  schedule.phases.reserve(output_waves * phases_per_wave);

  // Most output rows whose block_dimension-wide bytes fit one transfer. The plan fails if that
  // count does not fit 16 bits.
  auto max_transfer_rows =
      ryn_support::narrow<std::uint16_t>(kTransferBytes / (config.block_dimension * layout.output_bytes));
  if (!max_transfer_rows) return std::unexpected(CompileError::graph("GEMM evacuation row limit overflow"));

  // Accumulator, operand staging, expanded weights and up to two chunks of three records
  // per output block.
  const std::uint64_t per_output =
      1 + 2 * std::uint64_t{layout.inner_grid} + (type.expands_weights() ? inner_batches : 0) + 6;
  schedule.allocations.reserve(schedule.allocations.size() + layout.output_block_count * per_output);

  const WavePlanner planner{layout, config, plan, schedule, type, config.retain_profile_metadata, inner_batches,
                            *max_transfer_rows};
  // Waves are planned in ascending order. Each wave appends its phases after the ones before it,
  // so the phase indices depend on this order.
  for (std::uint64_t wave_index = 0; wave_index < output_waves; ++wave_index) {
    RYN_TRY(planner.plan_wave(wave_index));
  }
  return {};
}

}  // namespace ryn_compiler::gemm_detail
