// The GEMM program's result check: reference values, the mismatch search over the D2H
// result, the diagnostic block setting and the SRAM diagnosis.

#include "check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "log_target.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/blocked_data.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/number.hpp"
#include "ryn_support/text.hpp"
#include "ryn_support/utf8.hpp"

namespace ryn_gemm_e2e {

namespace {

using ryn_compiler::BlockPlacement;
using ryn_runtime::blocked_data::BlockLayout;
using ryn_runtime::blocked_data::BlockOrder;

// Worker context through which SRAM is read; an inactive worker counts as stopped.
constexpr std::uint32_t diagnostic_context = 1;

// Results are compared by bit pattern, so -0.0 and +0.0 differ and each element must match to the
// bit.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

// Adds in float in inner order, giving that sequential sum's rounding; with dimension 0 the loop
// never runs and the result is -0.0.
float expected_value(std::uint16_t dimension, std::uint16_t row, std::uint16_t column) {
  float sum = -0.0f;
  for (std::uint32_t inner = 0; inner < dimension; ++inner) {
    const auto k = static_cast<std::uint16_t>(inner);
    sum += left_value(row, k) * right_value(k, column);
  }
  return sum;
}

std::expected<std::optional<GemmMismatch>, Error> find_mismatch(std::uint16_t dimension,
                                                                std::span<const std::uint8_t> actual,
                                                                std::span<const BlockPlacement> placements) {
  // expected_value depends on row only through row mod 7 and on column only through column mod 5,
  // so this 7 x 5 table holds every reference pattern; element (9, 12) reads table[2][2].
  std::array<std::array<std::uint32_t, 5>, 7> table{};
  for (std::uint16_t r = 0; r < 7; ++r) {
    for (std::uint16_t c = 0; c < 5; ++c) table[r][c] = bits(expected_value(dimension, r, c));
  }
  RYN_TRY_LET(image, ryn_runtime::blocked_data::blocked_image(placements, BlockLayout::AmpC16));
  // Checked before any block is read, so each block's bytes below lie inside actual.
  if (image.bytes > actual.size()) return std::unexpected(Error::message("GEMM output placements exceed the output"));

  // A block's reference bytes depend only on its order and on its first row mod 7 and
  // first column mod 5: build each such image once and compare whole blocks.
  std::map<std::tuple<const BlockOrder*, std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>> references;
  // Blocks are scanned in placement order, which is D2H byte order, so the mismatch reported is
  // the first in the output bytes, not the lowest matrix index.
  for (const auto& block : image.blocks) {
    const auto& positions = block.order->positions;
    if (positions.empty()) continue;
    // A block at row_start 64, column_start 64 has phases 1 and 4; phases are mod 7 and mod 5, so
    // at most 35 references are built per order.
    const auto row_phase = static_cast<std::uint16_t>(block.row_start % 7);
    const auto column_phase = static_cast<std::uint16_t>(block.column_start % 5);
    // Only the first block with a given order and phase pair builds the reference; later ones
    // reuse it.
    auto [entry, inserted] = references.try_emplace({block.order, row_phase, column_phase});
    std::vector<std::uint8_t>& reference = entry->second;
    if (inserted) {
      reference.resize(4 * positions.size());
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto p = positions[i];
        // (row_phase + p.row) mod 7 equals (row_start + p.row) mod 7, likewise for columns, so
        // this is the element's reference word.
        ryn_support::store_le32(&reference[4 * i], table[(row_phase + p.row) % 7][(column_phase + p.column) % 5]);
      }
    }
    const std::uint8_t* got = actual.data() + block.byte_offset;
    // A whole-block memcmp is the fast path; words are decoded only in a block that differs.
    if (std::memcmp(got, reference.data(), reference.size()) == 0) continue;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::uint32_t word = ryn_support::load_le32(got + 4 * i);
      const std::uint32_t expected = ryn_support::load_le32(&reference[4 * i]);
      if (word == expected) continue;
      // `blocked_image` has checked that matrix positions stay within 16 bits.
      return GemmMismatch{static_cast<std::uint16_t>(block.row_start + positions[i].row),
                          static_cast<std::uint16_t>(block.column_start + positions[i].column), word, expected};
    }
  }
  return std::nullopt;
}

// Splits at the first comma, so text without one fails before any number is read.
std::expected<GemmBlock, Error> parse_diagnostic_block(std::uint16_t dimension, std::string_view value) {
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected(Error::message("RYN_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN"));
  }
  auto row = ryn_support::parse_unsigned<std::uint16_t>(value.substr(0, comma));
  if (!row) return std::unexpected(Error::message(fmt::format("diagnostic block row must be a u16: {}", row.error())));
  auto column = ryn_support::parse_unsigned<std::uint16_t>(value.substr(comma + 1));
  if (!column) {
    return std::unexpected(Error::message(fmt::format("diagnostic block column must be a u16: {}", column.error())));
  }
  // dimension / 64 rounds down: 2048 gives a 32 x 32 grid with (31, 31) last, and a dimension
  // below 64 gives grid 0, refusing every block.
  const std::uint16_t grid = dimension / block_dimension;
  if (*row >= grid || *column >= grid)
    return std::unexpected(Error::message("diagnostic block is outside the GEMM grid"));
  return GemmBlock{*row, *column};
}

std::expected<std::optional<GemmBlock>, Error> diagnostic_block(std::uint16_t dimension) {
  // Unset or non-UTF-8 means no request; a set value that does not parse is an error, not ignored.
  const auto value = ryn_support::environment::utf8("RYN_GEMM_SRAM_CHECK_BLOCK");
  if (!value) return std::nullopt;
  RYN_TRY_LET(block, parse_diagnostic_block(dimension, *value));
  return block;
}

std::expected<BlockComparison, Error> compare_sram_block(const ryn_driver::Device& device, std::uint16_t dimension,
                                                         std::span<const std::uint8_t> d2h,
                                                         std::span<const BlockPlacement> placements,
                                                         std::uint16_t block_row, std::uint16_t block_column,
                                                         const std::optional<GemmMismatch>& mismatch) {
  // The first placement with this block row and column names the block; its position in the table
  // fixes its D2H offset.
  const auto found = std::find_if(placements.begin(), placements.end(), [&](const BlockPlacement& p) {
    return p.block_row == block_row && p.block_column == block_column;
  });
  if (found == placements.end()) {
    return std::unexpected(Error::message("diagnostic GEMM block is outside the placement table"));
  }
  const BlockPlacement& placement = *found;
  const auto index = static_cast<std::size_t>(found - placements.begin());
  // SRAM is read by physical tile, so an unmapped logical tile fails here.
  RYN_TRY_LET(physical_tile, ryn_exchange::Topology::q450().physical(placement.tile));
  const std::uint32_t words = std::uint32_t{placement.rows} * placement.columns;

  // The block's D2H bytes follow those of every block before it. Placements that do not
  // match the output are refused here, before anything is read.
  std::uint64_t offset = 0;
  // Each earlier block takes 4 bytes per element; the running sum is checked so it cannot wrap.
  for (const BlockPlacement& before : placements.first(index)) {
    auto next = ryn_support::checked_add<std::uint64_t>(offset, 4 * (std::uint64_t{before.rows} * before.columns));
    if (!next) return std::unexpected(Error::message("GEMM output block offset overflow"));
    offset = *next;
  }
  // offset is tested first so d2h.size() - offset cannot underflow; the block's bytes must then
  // fit in what remains.
  if (offset > d2h.size() || 4 * std::uint64_t{words} > d2h.size() - offset) {
    return std::unexpected(
        Error::message(fmt::format("GEMM output block ({}, {}) lies outside the output", block_row, block_column)));
  }
  const std::uint8_t* d2h_block = d2h.data() + offset;
  // Only this block's order is used from this image; its byte offset is relative to the one-block
  // span, not the output.
  RYN_TRY_LET(image, ryn_runtime::blocked_data::blocked_image(placements.subspan(index, 1), BlockLayout::AmpC16));

  RYN_TRY_LET(
      sram, device.read_tile_words_from_inactive_context(physical_tile, diagnostic_context, placement.address, words));
  // A read of another length is refused, keeping sram[i] and the D2H word at i in range below.
  if (sram.size() != words) {
    return std::unexpected(
        Error::message(fmt::format("tile SRAM read returned {} words for a block of {}", sram.size(), words)));
  }

  BlockComparison comparison;
  // Index, D2H word and SRAM word of the first transport difference, for the error text.
  std::optional<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> first_difference;
  const auto& positions = image.blocks.front().order->positions;
  for (std::size_t i = 0; i < sram.size(); ++i) {
    const std::uint32_t d2h_word = ryn_support::load_le32(d2h_block + 4 * i);
    if (d2h_word != sram[i]) {
      ++comparison.transport_differences;
      if (!first_difference) first_difference.emplace(i, d2h_word, sram[i]);
    }
    // Computed in full per element: the diagnosis does not lean on the formulas' period.
    const auto row = static_cast<std::uint16_t>(placement.row_start + positions[i].row);
    const auto column = static_cast<std::uint16_t>(placement.column_start + positions[i].column);
    if (sram[i] != bits(expected_value(dimension, row, column))) ++comparison.sram_expected_differences;
  }

  using ryn_support::log::Level;
  // Logged before any error return, so the counts are recorded either way.
  RYN_EVENT(Level::Info, kLogTarget, "compared GEMM output block in SRAM with D2H", {"block_row", block_row},
            {"block_column", block_column}, {"logical_tile", placement.tile}, {"physical_tile", physical_tile},
            {"address", ryn_support::hex_address(placement.address)},
            {"transport_differences", comparison.transport_differences},
            {"sram_expected_differences", comparison.sram_expected_differences});

  // Without a mismatch D2H equals the reference, so any SRAM difference is an error; with one, the
  // counts go back for inspect_output's message.
  if (!mismatch && first_difference) {
    const auto [at, d2h_word, sram_word] = *first_difference;
    return std::unexpected(Error::message(
        fmt::format("D2H differs from SRAM in {} words of block ({}, {}); first difference Some(({}, {}, {}))",
                    comparison.transport_differences, block_row, block_column, at, d2h_word, sram_word)));
  }
  return comparison;
}

std::expected<void, Error> inspect_output(const ryn_driver::Device& device, std::uint16_t dimension,
                                          std::span<const std::uint8_t> actual,
                                          std::span<const BlockPlacement> placements,
                                          std::optional<GemmBlock> requested_block) {
  // In 64 bits, since 4 x 65535 squared passes 32 bits.
  const std::uint64_t matrix_bytes = 4 * (std::uint64_t{dimension} * dimension);
  if (actual.size() < matrix_bytes) return std::unexpected(Error::message("GEMM output is shorter than the matrix"));
  // Profile words and the completion word may follow the matrix; they are not examined.
  const auto result = actual.first(static_cast<std::size_t>(matrix_bytes));
  RYN_TRY_LET(mismatch, find_mismatch(dimension, result, placements));

  // A mismatch overrides the requested block: the block holding the first mismatch is diagnosed
  // instead.
  std::optional<GemmBlock> block = requested_block;
  if (mismatch) {
    // Output blocks are 64 columns wide; row shards may differ in height.
    const auto home = std::find_if(placements.begin(), placements.end(), [&](const BlockPlacement& p) {
      // Mismatch (100, 130) needs a placement with row_start <= 100 < row_start + rows, summed in
      // 32 bits so it cannot wrap, in block column 130 / 64 = 2.
      return p.row_start <= mismatch->row && mismatch->row < std::uint32_t{p.row_start} + p.rows &&
             p.block_column == mismatch->column / block_dimension;
    });
    if (home == placements.end()) {
      return std::unexpected(Error::message("a mismatched output always selects its SRAM block"));
    }
    block = GemmBlock{home->block_row, home->block_column};
  }
  // Neither a mismatch nor a request: the device is not read.
  if (!block) return {};
  RYN_TRY_LET(comparison,
              compare_sram_block(device, dimension, result, placements, block->row, block->column, mismatch));
  if (!mismatch) return {};
  // A mismatch always fails the check, with both bit patterns as 0x plus 8 hex digits and the
  // block's two counts.
  return std::unexpected(Error::message(
      fmt::format("GEMM mismatch at [{}, {}]: D2H={:#010x} expected={:#010x}; block SRAM-vs-D2H differences={}, "
                  "SRAM-vs-expected differences={}",
                  mismatch->row, mismatch->column, mismatch->actual, mismatch->expected,
                  comparison.transport_differences, comparison.sram_expected_differences)));
}

}  // namespace ryn_gemm_e2e
