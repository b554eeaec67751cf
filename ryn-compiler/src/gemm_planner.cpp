// The GEMM planner's first stage: element-type traits, the checked layout of a request,
// the placement of every left, right and output block in tile memory, the quick replay
// that refuses shapes that cannot fit, and plan_blocked_gemm.

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gemm_internal.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_compiler {

using gemm_detail::GemmLayout;

namespace {

// The properties of each element type, indexed by the variant's position.
struct DataTypeTraits {
  std::uint32_t input_element_bytes;
  std::uint32_t weight_element_bytes;
  std::uint32_t output_element_bytes;
  std::uint16_t inner_micro_dimension;
  // [initialize][small_rows]: the names the tile kernels are linked under.
  std::string_view kernels[2][2];
};

constexpr DataTypeTraits kDataTypes[] = {
    {2, 2, 2, 16,
     {{"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows"},
      {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}}},
    {2, 1, 2, 16,
     {{"gemm_f16_f8w_accumulate_large_rows", "gemm_f16_f8w_accumulate_small_rows"},
      {"gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_init_small_rows"}}},
    {1, 1, 2, 32,
     {{"gemm_f8_accumulate_large_rows", "gemm_f8_accumulate_small_rows"},
      {"gemm_f8_init_large_rows", "gemm_f8_init_small_rows"}}},
    {4, 4, 4, 8,
     {{"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows"},
      {"gemm_f32_init_large_rows", "gemm_f32_init_small_rows"}}},
};
static_assert(std::size(kDataTypes) == std::variant_size_v<decltype(GemmDataType::value)>);

const DataTypeTraits& traits(const GemmDataType& type) { return kDataTypes[type.value.index()]; }

}  // namespace

std::uint32_t GemmDataType::input_element_bytes() const { return traits(*this).input_element_bytes; }

std::uint32_t GemmDataType::weight_element_bytes() const { return traits(*this).weight_element_bytes; }

std::uint32_t GemmDataType::output_element_bytes() const { return traits(*this).output_element_bytes; }

std::uint16_t GemmDataType::inner_micro_dimension() const { return traits(*this).inner_micro_dimension; }

bool GemmDataType::expands_weights() const { return std::holds_alternative<F16F8Weights>(value); }

std::int8_t GemmDataType::weight_scale() const {
  if (auto* w = std::get_if<F16F8Weights>(&value)) return w->scale;
  if (auto* f = std::get_if<F8F143>(&value)) return f->weight_scale;
  return 0;
}

std::optional<std::int16_t> GemmDataType::product_scale() const {
  if (auto* f = std::get_if<F8F143>(&value)) {
    return static_cast<std::int16_t>(std::int16_t{f->input_scale} + std::int16_t{f->weight_scale});
  }
  return std::nullopt;
}

bool GemmDataType::accepts_block_dimension(std::uint16_t block_dimension) const {
  if (std::holds_alternative<F32>(value)) return block_dimension == 64;
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  return traits(*this).kernels[initialize ? 1 : 0][small_rows ? 1 : 0];
}

namespace gemm_detail {
namespace {

using ryn_support::checked_add;
using ryn_support::checked_mul;

std::unexpected<CompileError> graph_error(std::string text) { return std::unexpected(CompileError::graph(std::move(text))); }
std::unexpected<CompileError> memory_error(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}

std::optional<std::uint32_t> mul3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  auto ab = checked_mul(a, b);
  if (!ab) return std::nullopt;
  return checked_mul(*ab, c);
}

std::optional<std::uint32_t> align32(std::optional<std::uint32_t> value) {
  if (!value) return std::nullopt;
  return ryn_support::checked_align_up<std::uint32_t>(*value, 32);
}

}  // namespace

std::expected<GemmLayout, CompileError> derive_layout(const BlockedGemmConfig& config) {
  GemmLayout l;
  l.config = config;
  const GemmDataType type = config.data_type;
  l.input_bytes = type.input_element_bytes();
  l.weight_bytes = type.weight_element_bytes();
  l.output_bytes = type.output_element_bytes();

  const std::uint16_t micro = type.inner_micro_dimension();
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
      !type.accepts_block_dimension(config.block_dimension) || config.inner_block_dimension == 0 ||
      config.inner_block_dimension % micro != 0 || config.columns % config.block_dimension != 0 ||
      config.inner_dimension % config.inner_block_dimension != 0 || config.data_base >= config.data_limit) {
    return graph_error(
        fmt::format("blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  }
  // Both are divisors below; refuse them before any arithmetic.
  if (config.row_block_dimension == 0) return graph_error("blocked GEMM requires a nonzero row block dimension");
  if (config.tile_count == 0) return graph_error("blocked GEMM requires at least one tile");

  if (auto scale = type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }

  l.column_grid = config.columns / config.block_dimension;
  l.inner_grid = config.inner_dimension / config.inner_block_dimension;
  l.row_grid = (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  l.base_rows = config.rows / l.row_grid;
  l.larger_row_shards = config.rows % l.row_grid;
  if (l.base_rows < kMinimumShardRows) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinimumShardRows));
  }

  auto right = mul3(config.inner_block_dimension, config.block_dimension, l.weight_bytes);
  if (!right) return memory_error("GEMM block size overflow");
  l.right_block_bytes = *right;
  auto expanded = mul3(config.inner_block_dimension, config.block_dimension, l.output_bytes);
  if (!expanded) return memory_error("expanded GEMM block size overflow");
  l.expanded_right_block_bytes = *expanded;
  if (l.right_block_bytes > kTransferBytes) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", l.right_block_bytes));
  }

  l.maximum_rows = l.base_rows + (l.larger_row_shards != 0 ? 1 : 0);
  auto max_left = mul3(l.maximum_rows, config.inner_block_dimension, l.input_bytes);
  if (!max_left) return memory_error("GEMM left block size overflow");
  l.max_left_bytes = *max_left;
  auto max_output = mul3(l.maximum_rows, config.block_dimension, l.output_bytes);
  if (!max_output) return memory_error("GEMM output block size overflow");
  l.max_output_bytes = *max_output;

  auto slot = align32(checked_add(l.max_left_bytes, l.right_block_bytes));
  if (!slot) return memory_error("GEMM exchange slot overflow");
  l.exchange_slot_bytes = *slot;

  auto batch = ryn_support::narrow<std::uint16_t>(std::min(kExchangeWindowBytes / l.exchange_slot_bytes, l.inner_grid));
  if (!batch) return graph_error("GEMM inner batch size overflow");
  l.inner_batch_size = *batch;

  auto data_end = checked_add(config.data_base, l.max_left_bytes);
  if (data_end) data_end = checked_add(*data_end, l.right_block_bytes);
  if (!data_end) return memory_error("GEMM per-tile data address overflow");
  l.tile_data_end = *data_end;

  auto output_end = checked_add(kAccumulatorAddress, l.max_output_bytes);
  auto expanded_address = align32(output_end);
  if (!expanded_address) return memory_error("GEMM output address overflow");
  l.output_end = *output_end;
  l.expanded_right_address = *expanded_address;

  if (l.inner_batch_size == 0) return memory_error("one GEMM operand pair and its scratch do not fit on a tile");
  if (type.expands_weights()) {
    auto end = checked_add(l.expanded_right_address, l.expanded_right_block_bytes);
    if (!end) return memory_error("expanded GEMM scratch overflow");
    l.interleaved_scratch_end = *end;
  } else {
    l.interleaved_scratch_end = l.output_end;
  }
  bool data_meets_accumulator = config.data_base < l.output_end && l.tile_data_end > kAccumulatorAddress;
  if (config.data_base % 32 != 0 || config.data_limit < l.tile_data_end ||
      l.interleaved_scratch_end > kInterleavedLimit || data_meets_accumulator) {
    return memory_error("GEMM operands do not fit their required RYN21 memory elements");
  }
  l.right_exchange_address = kExchangeWindowAddress + l.max_left_bytes;

  l.output_block_count = std::uint64_t{l.row_grid} * l.column_grid;
  l.left_count = std::uint64_t{l.row_grid} * l.inner_grid;
  l.right_count = std::uint64_t{l.inner_grid} * l.column_grid;
  l.output_tensor_base = l.left_count + l.right_count;
  l.scratch_tensor_base = l.output_tensor_base + l.output_block_count;
  l.expanded_right_tensor_base = l.scratch_tensor_base + l.output_block_count;
  l.evacuation_tensor_base = l.expanded_right_tensor_base + l.output_block_count;
  return l;
}

namespace {

// Per-tile data cursors and the consumer marks of the block being placed.
struct Placer {
  const GemmLayout& layout;
  BlockedGemmPlan& plan;
  std::vector<std::uint32_t> cursors;
  // consumer_mark[t] == current_mark when tile t consumes the block being placed; a fresh
  // mark per block makes the membership test O(1) without clearing.
  std::vector<std::uint64_t> consumer_mark;
  std::uint64_t current_mark = 0;
  std::uint32_t consumers = 0;

  void begin_block() {
    ++current_mark;
    consumers = 0;
  }
  void add_consumer(std::uint32_t tile) {
    if (consumer_mark[tile] != current_mark) {
      consumer_mark[tile] = current_mark;
      ++consumers;
    }
  }
  bool is_consumer(std::uint32_t tile) const { return consumer_mark[tile] == current_mark; }

  // The least-filled tile that does not consume the block, nearest at or after the
  // preferred tile among equals; a consumer only when every tile is one.
  std::expected<std::uint16_t, CompileError> storage_tile(std::uint64_t preferred) const {
    const std::uint32_t count = layout.config.tile_count;
    std::optional<std::uint32_t> best;
    if (consumers < count) {
      const std::uint32_t start = static_cast<std::uint32_t>(preferred % count);
      for (std::uint32_t step = 0; step < count; ++step) {
        std::uint32_t tile = start + step;
        if (tile >= count) tile -= count;
        if (is_consumer(tile)) continue;
        if (!best || cursors[tile] < cursors[*best]) best = tile;
      }
    } else {
      for (std::uint32_t tile = 0; tile < count; ++tile) {
        if (!best || cursors[tile] < cursors[*best]) best = tile;
      }
    }
    if (!best) return graph_error("GEMM has no operand storage tile");
    return static_cast<std::uint16_t>(*best);
  }

  // Puts a block at its tile's cursor and records its Home allocation for the whole schedule.
  std::expected<std::uint32_t, CompileError> place(TensorId tensor, std::uint16_t tile, std::uint32_t size) {
    std::uint32_t address = cursors[tile];
    auto next = checked_add(address, size);
    if (!next) return memory_error("GEMM data address overflow");
    cursors[tile] = *next;
    plan.schedule.allocations.push_back(
        Allocation{tensor, tile, address, size, 0, kEndMarker, AllocationKind::home()});
    return address;
  }
};

}  // namespace

std::expected<void, CompileError> place_blocks(const GemmLayout& l, BlockedGemmPlan& plan) {
  const BlockedGemmConfig& c = l.config;
  const std::uint32_t tiles = c.tile_count;
  Placer placer{l, plan, std::vector<std::uint32_t>(tiles, c.data_base), std::vector<std::uint64_t>(tiles, 0), 0, 0};

  plan.left.reserve(l.left_count);
  for (std::uint32_t r = 0; r < l.row_grid; ++r) {
    const std::uint32_t rows = l.shard_rows(r);
    const std::uint32_t size = c.inner_block_dimension * rows * l.input_bytes;
    for (std::uint32_t k = 0; k < l.inner_grid; ++k) {
      const TensorId tensor{std::uint64_t{r} * l.inner_grid + k};
      placer.begin_block();
      // The tiles computing the output blocks of row shard r.
      for (std::uint32_t col = 0; col < l.column_grid && placer.consumers < tiles; ++col) {
        placer.add_consumer(static_cast<std::uint32_t>((std::uint64_t{r} * l.column_grid + col) % tiles));
      }
      RYN_TRY_LET(tile, placer.storage_tile(tensor.value));
      RYN_TRY_LET(address, placer.place(tensor, tile, size));
      plan.left.push_back(BlockPlacement{tensor, tile, address, static_cast<std::uint16_t>(r),
                                         static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(l.shard_start(r)),
                                         static_cast<std::uint16_t>(rows),
                                         static_cast<std::uint16_t>(k * c.inner_block_dimension),
                                         c.inner_block_dimension});
    }
  }

  plan.right.reserve(l.right_count);
  for (std::uint32_t k = 0; k < l.inner_grid; ++k) {
    for (std::uint32_t col = 0; col < l.column_grid; ++col) {
      const TensorId tensor{l.left_count + std::uint64_t{k} * l.column_grid + col};
      placer.begin_block();
      // The tiles computing the output blocks of column block col.
      for (std::uint32_t r = 0; r < l.row_grid && placer.consumers < tiles; ++r) {
        placer.add_consumer(static_cast<std::uint32_t>((std::uint64_t{r} * l.column_grid + col) % tiles));
      }
      RYN_TRY_LET(tile, placer.storage_tile(tensor.value));
      RYN_TRY_LET(address, placer.place(tensor, tile, l.right_block_bytes));
      plan.right.push_back(BlockPlacement{tensor, tile, address, static_cast<std::uint16_t>(k),
                                          static_cast<std::uint16_t>(col),
                                          static_cast<std::uint16_t>(k * c.inner_block_dimension),
                                          c.inner_block_dimension,
                                          static_cast<std::uint16_t>(col * c.block_dimension), c.block_dimension});
    }
  }

  plan.output.reserve(l.output_block_count);
  for (std::uint32_t r = 0; r < l.row_grid; ++r) {
    const std::uint32_t rows = l.shard_rows(r);
    const std::uint32_t size = c.block_dimension * rows * l.output_bytes;
    for (std::uint32_t col = 0; col < l.column_grid; ++col) {
      const std::uint64_t i = std::uint64_t{r} * l.column_grid + col;
      const TensorId tensor{l.output_tensor_base + i};
      // Homed on the tile after the one computing it.
      auto home = ryn_support::narrow<std::uint16_t>((i + 1) % tiles);
      if (!home) return graph_error("GEMM tile index overflow");
      RYN_TRY_LET(address, placer.place(tensor, *home, size));
      plan.output.push_back(BlockPlacement{tensor, *home, address, static_cast<std::uint16_t>(r),
                                           static_cast<std::uint16_t>(col),
                                           static_cast<std::uint16_t>(l.shard_start(r)),
                                           static_cast<std::uint16_t>(rows),
                                           static_cast<std::uint16_t>(col * c.block_dimension), c.block_dimension});
    }
  }

  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    if (placer.cursors[tile] > c.data_limit) {
      return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      placer.cursors[tile], c.data_limit));
    }
  }
  return {};
}

namespace {

// Tile cursors with the least-filled tile among those a block may use found in
// logarithmic time: a tree of subtree minima over the tiles in index order.
class LeastFilled {
 public:
  LeastFilled(std::uint32_t tiles, std::uint64_t start)
      : leaves_(std::bit_ceil(std::max<std::uint32_t>(tiles, 1))), tiles_(tiles), tree_(2 * leaves_, kNone) {
    for (std::uint32_t t = 0; t < tiles; ++t) tree_[leaves_ + t] = start;
    for (std::size_t node = leaves_ - 1; node > 0; --node) tree_[node] = std::min(tree_[2 * node], tree_[2 * node + 1]);
  }

  std::uint64_t cursor(std::uint32_t tile) const { return tree_[leaves_ + tile]; }

  void add(std::uint32_t tile, std::uint64_t size) {
    std::size_t node = leaves_ + tile;
    tree_[node] += size;
    // Only one child changed: once a minimum stays, those above it stay too.
    for (node /= 2; node > 0; node /= 2) {
      const std::uint64_t least = std::min(tree_[2 * node], tree_[2 * node + 1]);
      if (tree_[node] == least) break;
      tree_[node] = least;
    }
  }

  // The cursors in tile order.
  std::vector<std::uint64_t> cursors() const {
    return std::vector<std::uint64_t>(tree_.begin() + leaves_, tree_.begin() + leaves_ + tiles_);
  }

  // The least-filled tile that `excluded` lets through, first in the cyclic order that
  // starts at `start` among equals, as `Placer::storage_tile` chooses it. `excluded`
  // answers for one tile, and for a whole index range where it can.
  template <class Excluded>
  std::uint32_t least_filled(std::uint32_t start, const Excluded& excluded) const {
    Best best;
    search(1, 0, leaves_, start, tiles_, excluded, best);
    // Tiles before the start come later in the order: only a smaller cursor wins.
    search(1, 0, leaves_, 0, start, excluded, best);
    return best.tile;
  }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Best {
    std::uint64_t cursor = kNone;
    std::uint32_t tile = 0;
  };

  // Left to right, entering only subtrees that hold a smaller cursor than the best so
  // far, so the first tile of the least cursor in [low, high) wins.
  template <class Excluded>
  void search(std::size_t node, std::uint32_t node_low, std::uint32_t node_high, std::uint32_t low,
              std::uint32_t high, const Excluded& excluded, Best& best) const {
    if (node_high <= low || high <= node_low || tree_[node] >= best.cursor) return;
    if (excluded.range(node_low, node_high)) return;
    if (node >= leaves_) {
      if (!excluded.tile(node_low)) best = {tree_[node], node_low};
      return;
    }
    const std::uint32_t middle = node_low + (node_high - node_low) / 2;
    search(2 * node, node_low, middle, low, high, excluded, best);
    search(2 * node + 1, middle, node_high, low, high, excluded, best);
  }

  std::uint32_t leaves_;
  std::uint32_t tiles_;
  std::vector<std::uint64_t> tree_;
};

// No tile is excluded.
struct NoneExcluded {
  bool tile(std::uint32_t) const { return false; }
  bool range(std::uint32_t, std::uint32_t) const { return false; }
};

// The tiles [first, first + count) taken cyclically over `tiles`, count below tiles.
struct CyclicRangeExcluded {
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t tiles;
  bool tile(std::uint32_t t) const { return (t >= first ? t - first : t + tiles - first) < count; }
  bool range(std::uint32_t low, std::uint32_t high) const {
    const std::uint64_t end = std::uint64_t{first} + count;
    if (end <= tiles) return first <= low && high <= end;
    return first <= low || high <= end - tiles;
  }
};

// The tiles `shift` + s (mod tiles) for every s marked in `base`.
struct ShiftedSetExcluded {
  const std::vector<bool>& base;
  std::uint32_t shift;
  std::uint32_t tiles;
  bool tile(std::uint32_t t) const { return base[t >= shift ? t - shift : t + tiles - shift]; }
  bool range(std::uint32_t, std::uint32_t) const { return false; }
};

}  // namespace

std::expected<void, CompileError> check_resident_data(const GemmLayout& l) {
  const BlockedGemmConfig& c = l.config;
  std::uint64_t rows = 0;
  for (std::uint32_t r = 0; r < l.row_grid; ++r) rows += l.shard_rows(r);
  const std::uint64_t left = rows * c.inner_dimension * l.input_bytes;
  const std::uint64_t right = std::uint64_t{l.inner_grid} * l.column_grid * l.right_block_bytes;
  const std::uint64_t output = rows * c.columns * l.output_bytes;
  // While the blocks could fit, placement alone tells; it takes little time for them.
  if (left + right + output <= std::uint64_t{c.tile_count} * (c.data_limit - c.data_base)) return {};
  return replay_resident_placement(l);
}

std::expected<void, CompileError> replay_resident_placement(const GemmLayout& l) {
  const BlockedGemmConfig& c = l.config;
  const std::uint32_t tiles = c.tile_count;
  LeastFilled cursors(tiles, c.data_base);
  auto place = [&](std::uint32_t tile, std::uint64_t size) -> std::expected<void, CompileError> {
    if (cursors.cursor(tile) + size > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error("GEMM data address overflow");
    }
    cursors.add(tile, size);
    return {};
  };

  // Left blocks of row shard r are consumed by the tiles of its output blocks, a run of
  // consecutive tiles from (r * columns) mod tiles.
  const bool left_everywhere = l.column_grid >= tiles;
  for (std::uint32_t r = 0; r < l.row_grid; ++r) {
    const std::uint64_t size = std::uint64_t{c.inner_block_dimension} * l.shard_rows(r) * l.input_bytes;
    const CyclicRangeExcluded consumers{static_cast<std::uint32_t>(std::uint64_t{r} * l.column_grid % tiles),
                                        l.column_grid, tiles};
    for (std::uint32_t k = 0; k < l.inner_grid; ++k) {
      const std::uint64_t tensor = std::uint64_t{r} * l.inner_grid + k;
      const std::uint32_t tile = left_everywhere ? cursors.least_filled(0, NoneExcluded{})
                                                 : cursors.least_filled(tensor % tiles, consumers);
      RYN_TRY(place(tile, size));
    }
  }

  // Right blocks of column block col are consumed by the tiles (r * columns + col) mod
  // tiles: the same set for every column, shifted by col.
  std::vector<bool> base(tiles, false);
  std::uint32_t distinct = 0;
  for (std::uint32_t r = 0; r < l.row_grid && distinct < tiles; ++r) {
    const auto t = static_cast<std::uint32_t>(std::uint64_t{r} * l.column_grid % tiles);
    if (!base[t]) ++distinct, base[t] = true;
  }
  for (std::uint32_t k = 0; k < l.inner_grid; ++k) {
    for (std::uint32_t col = 0; col < l.column_grid; ++col) {
      const std::uint64_t tensor = l.left_count + std::uint64_t{k} * l.column_grid + col;
      const ShiftedSetExcluded consumers{base, col % tiles, tiles};
      const std::uint32_t tile = distinct == tiles ? cursors.least_filled(0, NoneExcluded{})
                                                   : cursors.least_filled(tensor % tiles, consumers);
      RYN_TRY(place(tile, l.right_block_bytes));
    }
  }

  // Output block i lives on tile (i + 1) mod tiles; nothing is chosen any more.
  std::vector<std::uint64_t> final_cursors = cursors.cursors();
  for (std::uint32_t r = 0; r < l.row_grid; ++r) {
    const std::uint64_t size = std::uint64_t{c.block_dimension} * l.shard_rows(r) * l.output_bytes;
    std::uint64_t i = std::uint64_t{r} * l.column_grid;
    for (std::uint32_t col = 0; col < l.column_grid; ++col) {
      std::uint64_t& cursor = final_cursors[++i % tiles];
      cursor += size;
      if (cursor > std::numeric_limits<std::uint32_t>::max()) return memory_error("GEMM data address overflow");
    }
  }

  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    if (final_cursors[tile] > c.data_limit) {
      return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      final_cursors[tile], c.data_limit));
    }
  }
  return {};
}

}  // namespace gemm_detail

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmConfig& config) {
  RYN_TRY_LET(layout, gemm_detail::derive_layout(config));
  // Before anything is allocated for the blocks: a shape whose blocks cannot fit is
  // refused with placement's own error in a fraction of placement's time and memory.
  RYN_TRY(gemm_detail::check_resident_data(layout));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.schedule.allocations.reserve(layout.left_count + layout.right_count + layout.output_block_count);
  RYN_TRY(gemm_detail::place_blocks(layout, plan));
  RYN_TRY(gemm_detail::plan_waves(layout, plan));
  return plan;
}

}  // namespace ryn_compiler
