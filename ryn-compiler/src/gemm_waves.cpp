#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "gemm_internal.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_compiler::gemm_detail {
namespace {

constexpr std::uint8_t kWorkers = 6;

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// Entries are added in ascending key order, so each goes in at the end.
void put(Metadata& metadata, std::string_view key, std::string value) {
  metadata.insert_or_assign(std::string(key), std::move(value));
}

// One output chunk of an evacuation, remembered for the copy phase.
struct EvacuationChunk {
  std::uint64_t output_index;
  TensorId tensor;
  std::uint16_t home_tile;
  std::uint32_t row_offset;
  std::uint32_t rows;
  std::uint32_t bytes;
};

}  // namespace

std::expected<void, CompileError> plan_waves(const GemmLayout& l, BlockedGemmPlan& plan) {
  const BlockedGemmConfig& c = l.config;
  const GemmDataType type = c.data_type;
  const bool metadata = c.retain_profile_metadata;
  Schedule& schedule = plan.schedule;
  const std::uint64_t tiles = c.tile_count;

  const std::uint64_t output_waves = (l.output_block_count + tiles - 1) / tiles;
  const std::uint32_t inner_batches = (l.inner_grid + l.inner_batch_size - 1) / l.inner_batch_size;
  const std::uint64_t phases_per_wave = std::uint64_t{inner_batches} * 2 + 2;
  schedule.phases.reserve(output_waves * phases_per_wave);

  auto max_transfer_rows = ryn_support::narrow<std::uint16_t>(kTransferBytes / (c.block_dimension * l.output_bytes));
  if (!max_transfer_rows) return std::unexpected(CompileError::graph("GEMM evacuation row limit overflow"));

  // Accumulator, operand staging, expanded weights and up to two chunks of three records
  // per output block.
  const std::uint64_t per_output = 1 + 2 * std::uint64_t{l.inner_grid} + (type.expands_weights() ? inner_batches : 0) + 6;
  schedule.allocations.reserve(schedule.allocations.size() + l.output_block_count * per_output);

  const std::string role_gemm = "blocked-gemm";
  const std::string block_dimension_text = decimal(c.block_dimension);
  const std::string inner_block_dimension_text = decimal(c.inner_block_dimension);
  const std::uint32_t product_scale_argument =
      type.product_scale() ? static_cast<std::uint32_t>(*type.product_scale() & 0x3F) : 0;

  for (std::uint64_t w = 0; w < output_waves; ++w) {
    const std::uint64_t wave_start = schedule.phases.size();
    const std::uint64_t first_output = w * tiles;
    const std::uint64_t wave_tiles = std::min(tiles, l.output_block_count - first_output);
    const std::string wave_text = decimal(w);

    // Wave tile t computes output first_output + t on tile t; the highest must fit 16 bits.
    if (!ryn_support::narrow<std::uint16_t>(wave_tiles - 1)) {
      return std::unexpected(CompileError::graph("GEMM wave tile overflow"));
    }
    const auto wave_tile = [](std::uint64_t t) { return static_cast<std::uint16_t>(t); };

    // Accumulators stay live through the evacuation, up to the copy phase.
    for (std::uint64_t t = 0; t < wave_tiles; ++t) {
      const std::uint64_t i = first_output + t;
      const BlockPlacement& out = plan.output[i];
      schedule.allocations.push_back(Allocation{TensorId{l.scratch_tensor_base + i}, wave_tile(t),
                                                kAccumulatorAddress, c.block_dimension * out.rows * l.output_bytes,
                                                wave_start, wave_start + 2 * std::uint64_t{inner_batches} + 1,
                                                AllocationKind::home()});
    }

    for (std::uint32_t b0 = 0; b0 < l.inner_grid; b0 += l.inner_batch_size) {
      const std::uint32_t b1 = std::min(b0 + l.inner_batch_size, l.inner_grid);

      // Operand exchange: every block not already on its computing tile is staged there.
      const std::uint64_t e = schedule.phases.size();
      std::vector<Transfer> transfers;
      transfers.reserve(2 * (b1 - b0) * wave_tiles);
      for (std::uint32_t k = b0; k < b1; ++k) {
        const std::uint32_t slot_offset = l.exchange_slot_bytes * (k - b0);
        for (std::uint64_t t = 0; t < wave_tiles; ++t) {
          const BlockPlacement& out = plan.output[first_output + t];
          const std::uint16_t tile = wave_tile(t);
          const BlockPlacement& left = plan.left[std::uint64_t{out.block_row} * l.inner_grid + k];
          if (left.tile != tile) {
            const std::uint32_t bytes = c.inner_block_dimension * left.rows * l.input_bytes;
            transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
            schedule.allocations.push_back(Allocation{left.tensor, tile, kExchangeWindowAddress + slot_offset, bytes,
                                                      e, e + 1, AllocationKind::exchange_staging(e)});
          }
          const BlockPlacement& right = plan.right[std::uint64_t{k} * l.column_grid + out.block_column];
          if (right.tile != tile) {
            transfers.push_back(Transfer{right.tile, tile, right.tensor, l.right_block_bytes});
            schedule.allocations.push_back(Allocation{right.tensor, tile, l.right_exchange_address + slot_offset,
                                                      l.right_block_bytes, e, e + 1,
                                                      AllocationKind::exchange_staging(e)});
          }
        }
      }
      schedule.phases.push_back(Phase::exchange(std::move(transfers)));

      // GEMM compute: one call per inner block and tile, after the weight expansion it reads.
      const std::uint64_t g = e + 1;
      if (type.expands_weights()) {
        for (std::uint64_t t = 0; t < wave_tiles; ++t) {
          schedule.allocations.push_back(Allocation{TensorId{l.expanded_right_tensor_base + first_output + t},
                                                    wave_tile(t), l.expanded_right_address,
                                                    l.expanded_right_block_bytes, g, g, AllocationKind::home()});
        }
      }
      // Built on the pool, each call in its own slot: k by k, tile by tile, each GEMM call
      // after the weight expansion it reads.
      const std::size_t per_call = type.expands_weights() ? 2 : 1;
      std::vector<KernelCommand> commands(std::size_t{b1 - b0} * wave_tiles * per_call);
      tbb::parallel_for(std::size_t{0}, std::size_t{b1 - b0} * wave_tiles, [&](std::size_t slot) {
        const std::uint32_t k = b0 + static_cast<std::uint32_t>(slot / wave_tiles);
        const std::uint64_t t = slot % wave_tiles;
        const std::string k_text = decimal(k);
        const std::uint64_t i = first_output + t;
        const BlockPlacement& out = plan.output[i];
        const std::uint16_t tile = wave_tile(t);
        const BlockPlacement& left = plan.left[std::uint64_t{out.block_row} * l.inner_grid + k];
        const BlockPlacement& right = plan.right[std::uint64_t{k} * l.column_grid + out.block_column];
        TensorId right_input = right.tensor;
        if (type.expands_weights()) {
          const TensorId expanded{l.expanded_right_tensor_base + i};
          right_input = expanded;
          KernelCommand& expand = commands[slot * per_call];
          expand.tile = tile;
          expand.output = expanded;
          expand.inputs = {right.tensor, right.tensor};
          expand.arguments = {std::uint32_t{c.inner_block_dimension} * c.block_dimension,
                              static_cast<std::uint8_t>(type.weight_scale())};
          expand.specialization.operation = "expand_f8_f143_to_f16";
          if (metadata) expand.specialization.shape = {c.inner_block_dimension, c.block_dimension};
          expand.specialization.worker_count = kWorkers;
          expand.specialization.role = "weight-expansion";
          expand.specialization.alignment = 4;
          if (metadata) {
            expand.metadata.reserve(4);
            put(expand.metadata, "bytes", decimal(l.expanded_right_block_bytes));
            put(expand.metadata, "inner_block", k_text);
            put(expand.metadata, "label", "expand FP8 weights to FP16");
            put(expand.metadata, "wave", wave_text);
          }
        }

        KernelCommand& gemm = commands[slot * per_call + per_call - 1];
        gemm.tile = tile;
        gemm.output = TensorId{l.scratch_tensor_base + i};
        gemm.inputs = {left.tensor, right_input};
        if (type.product_scale()) gemm.arguments = {product_scale_argument};
        gemm.specialization.operation = type.kernel_operation(k == 0, out.rows == l.base_rows);
        gemm.specialization.shape = {out.rows, c.inner_block_dimension, c.block_dimension};
        gemm.specialization.worker_count = kWorkers;
        gemm.specialization.role = role_gemm;
        gemm.specialization.alignment = 32;
        if (metadata) {
          Metadata& m = gemm.metadata;
          m.reserve(10);
          put(m, "block_dimension", block_dimension_text);
          put(m, "inner_block", k_text);
          put(m, "inner_block_dimension", inner_block_dimension_text);
          put(m, "label", fmt::format("GEMM block ({}, {}) inner block {}", out.block_row, out.block_column, k));
          put(m, "output_block_column", decimal(out.block_column));
          put(m, "output_block_row", decimal(out.block_row));
          put(m, "output_bytes", decimal(std::uint64_t{c.block_dimension} * out.rows * l.output_bytes));
          put(m, "row_start", decimal(out.row_start));
          put(m, "rows", decimal(out.rows));
          put(m, "wave", wave_text);
        }
      });
      schedule.phases.push_back(Phase::compute(OpId{g}, std::move(commands)));
    }

    // Evacuation: every accumulator goes, in chunks of at most one transfer, to the
    // exchange window of the block's home tile.
    const std::uint64_t v = schedule.phases.size();
    std::vector<Transfer> transfers;
    std::vector<EvacuationChunk> chunks;
    for (std::uint64_t t = 0; t < wave_tiles; ++t) {
      const std::uint64_t i = first_output + t;
      const BlockPlacement& out = plan.output[i];
      std::uint32_t row_offset = 0;
      for (std::uint64_t j = 0; row_offset < out.rows; ++j) {
        const std::uint32_t q = std::min<std::uint32_t>(out.rows - row_offset, *max_transfer_rows);
        const std::uint32_t byte_offset = c.block_dimension * row_offset * l.output_bytes;
        const std::uint32_t bytes = c.block_dimension * q * l.output_bytes;
        const TensorId tensor{l.evacuation_tensor_base + 2 * i + j};
        schedule.allocations.push_back(Allocation{tensor, wave_tile(t), kAccumulatorAddress + byte_offset, bytes, v,
                                                  v, AllocationKind::home()});
        schedule.allocations.push_back(Allocation{tensor, out.tile, kExchangeWindowAddress + byte_offset, bytes, v,
                                                  v + 1, AllocationKind::exchange_staging(v)});
        schedule.allocations.push_back(Allocation{tensor, out.tile, out.address + byte_offset, bytes, v + 1, v + 2,
                                                  AllocationKind::home_alias(out.tensor)});
        transfers.push_back(Transfer{wave_tile(t), out.tile, tensor, bytes});
        chunks.push_back(EvacuationChunk{i, tensor, out.tile, row_offset, q, bytes});
        row_offset += q;
      }
    }
    schedule.phases.push_back(Phase::exchange(std::move(transfers)));

    // Copy: each home tile moves its received chunks into the output block's place.
    std::vector<KernelCommand> copies;
    copies.reserve(chunks.size());
    for (const EvacuationChunk& chunk : chunks) {
      const BlockPlacement& out = plan.output[chunk.output_index];
      const std::uint32_t units = chunk.bytes / 8;
      KernelCommand copy;
      copy.tile = chunk.home_tile;
      copy.output = chunk.tensor;
      copy.inputs = {chunk.tensor, chunk.tensor};
      copy.arguments = {units, units / 6, units % 6};
      copy.specialization.operation = "copy_u64";
      copy.specialization.worker_count = kWorkers;
      copy.specialization.alignment = 8;
      const std::uint32_t row_end = chunk.row_offset + chunk.rows;
      if (metadata) {
        copy.specialization.shape = {units};
        copy.specialization.role = fmt::format("output-wave-{}-rows-{}..{}", w, chunk.row_offset, row_end);
        Metadata& m = copy.metadata;
        m.reserve(7);
        put(m, "bytes", decimal(chunk.bytes));
        put(m, "label", fmt::format("store GEMM block ({}, {}) rows {}..{}", out.block_row, out.block_column,
                                    chunk.row_offset, row_end));
        put(m, "output_block_column", decimal(out.block_column));
        put(m, "output_block_row", decimal(out.block_row));
        put(m, "row_start", decimal(std::uint64_t{out.row_start} + chunk.row_offset));
        put(m, "rows", decimal(chunk.rows));
        put(m, "wave", wave_text);
      } else {
        copy.specialization.role = "gemm-output";
      }
      copies.push_back(std::move(copy));
    }
    schedule.phases.push_back(Phase::compute(OpId{v + 1}, std::move(copies)));
  }
  return {};
}

}  // namespace ryn_compiler::gemm_detail
