#pragma once
// The GEMM program's bit-exact result check: the operand formulas, the reference value,
// the mismatch search over the device-to-host (D2H) result, and the SRAM diagnosis that
// reads one output block back from its tile to tell a block computed wrong on the tile
// from one that went wrong on the way to the host.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "ryn_compiler/gemm.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_gemm_e2e {

using Error = ryn_runtime::Error;

// Output blocks are 64 columns wide; block columns count in these units.
inline constexpr std::uint16_t block_dimension = 64;

// The first result element whose bits differ from the reference, at its matrix row and
// column, with both FP32 bit patterns.
struct GemmMismatch {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::uint32_t actual = 0;
  std::uint32_t expected = 0;
  bool operator==(const GemmMismatch&) const = default;
};

// Words of one output block where tile SRAM differs from D2H, and where it differs from
// the reference.
struct BlockComparison {
  std::uint64_t transport_differences = 0;
  std::uint64_t sram_expected_differences = 0;
  bool operator==(const BlockComparison&) const = default;
};

// An output block by its block row and block column.
struct GemmBlock {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const GemmBlock&) const = default;
};

// The operands are small integers so that every product and partial sum is exact in
// FP32. Computed in 32 bits, so every 16-bit row and column has its value.
// A[row][inner] = ((row + 3 inner) mod 7) - 3, in -3..3.
inline float left_value(std::uint16_t row, std::uint16_t inner) {
  return static_cast<float>(static_cast<int>((std::uint32_t{row} + 3u * inner) % 7u) - 3);
}
// B[inner][column] = ((2 inner + column) mod 5) - 2, in -2..2.
inline float right_value(std::uint16_t inner, std::uint16_t column) {
  return static_cast<float>(static_cast<int>((2u * inner + column) % 5u) - 2);
}

// The FP32 sum of left x right over inner = 0 .. dimension - 1 in order, starting at
// negative zero (so an all-zero sum of positive products is positive zero).
float expected_value(std::uint16_t dimension, std::uint16_t row, std::uint16_t column);

// The first element of `actual` (the output blocks back to back in placement order,
// each in AmpC16 order) whose bits differ from the reference, or nothing. The reference
// depends on row mod 7 and column mod 5 only, so 35 values serve the whole result.
// Placements reaching past `actual` give "GEMM output placements exceed the output".
std::expected<std::optional<GemmMismatch>, Error> find_mismatch(
    std::uint16_t dimension, std::span<const std::uint8_t> actual,
    std::span<const ryn_compiler::BlockPlacement> placements);

// The block named by a RYN_GEMM_SRAM_CHECK_BLOCK value "ROW,COLUMN": each number as
// environment numbers are read (decimal, or hexadecimal after "0x"), 16-bit, and inside
// the grid of dimension / 64 blocks.
std::expected<GemmBlock, Error> parse_diagnostic_block(std::uint16_t dimension, std::string_view value);

// The block named by RYN_GEMM_SRAM_CHECK_BLOCK; nothing when it is unset or not UTF-8.
std::expected<std::optional<GemmBlock>, Error> diagnostic_block(std::uint16_t dimension);

// Reads output block (block_row, block_column) from its tile's SRAM through worker
// context 1 and counts its words that differ from D2H and from the full reference.
// Without a mismatch in this run, any transport difference is an error.
std::expected<BlockComparison, Error> compare_sram_block(const ryn_driver::Device& device, std::uint16_t dimension,
                                                         std::span<const std::uint8_t> d2h,
                                                         std::span<const ryn_compiler::BlockPlacement> placements,
                                                         std::uint16_t block_row, std::uint16_t block_column,
                                                         const std::optional<GemmMismatch>& mismatch);

// The host run's inspector: checks the first dimension^2 x 4 output bytes bit for bit,
// and diagnoses the mismatched block, or else the requested one, in tile SRAM.
std::expected<void, Error> inspect_output(const ryn_driver::Device& device, std::uint16_t dimension,
                                          std::span<const std::uint8_t> actual,
                                          std::span<const ryn_compiler::BlockPlacement> placements,
                                          std::optional<GemmBlock> requested_block);

}  // namespace ryn_gemm_e2e
