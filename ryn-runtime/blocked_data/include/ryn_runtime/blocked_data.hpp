#pragma once
// Blocked element orders of the GEMM kernel's operands and result, and the host side of
// a blocked tensor: its binding (where each block's bytes go on which tile) and its byte
// image (each block in the kernel's element order, blocks back to back in placement
// order), so that every block moves between host and tile as one contiguous range.

#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ryn_compiler/gemm.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::blocked_data {

// The element orders of one family share a kernel operand; the number is the inner
// micro dimension (8, 16 or 32) where the family has one.
enum class BlockLayout : std::uint8_t {
  AmpA8 = 0,
  AmpA16 = 1,
  AmpA32 = 2,
  AmpB8x16 = 3,
  AmpB16x16 = 4,
  AmpB32x16 = 5,
  AmpC16 = 6,
  AmpC16F16 = 7,
};

// A row and a column, of a block or of the whole matrix.
struct ElementPosition {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const ElementPosition&) const = default;
};

// Within a group of 16 columns, position p (0..15) holds this column: neighbouring
// columns pair up and the pairs alternate between the lower and the upper eight.
constexpr std::uint16_t column_interleave(std::uint16_t p) {
  const unsigned pair = (p & 15u) >> 1;
  const unsigned logical_pair = 4 * (pair & 1) + (pair >> 1);
  return static_cast<std::uint16_t>(2 * logical_pair + (p & 1u));
}

// The block-relative position of linear index `linear` of a rows x columns block stored
// in `layout` (no layout needs `columns`). Fails with "blocked layout index overflow"
// when a step leaves 16 bits, and "blocked layout division by zero" for an empty panel
// (no rows, or a right-operand block with fewer rows than its inner micro dimension).
std::expected<ElementPosition, Error> block_coordinates(BlockLayout layout, std::uint16_t rows, std::uint16_t columns,
                                                        std::uint16_t linear);

// A block's whole storage order: the position of every linear index in turn, and the
// greatest row and column among them (0 for an empty block).
struct BlockOrder {
  std::vector<ElementPosition> positions;
  std::uint16_t max_row = 0;
  std::uint16_t max_column = 0;
};

// Fails like `block_coordinates`, and with "blocked layout index overflow" when the
// block holds more than 65535 elements.
std::expected<BlockOrder, Error> block_order(BlockLayout layout, std::uint16_t rows, std::uint16_t columns);

// Block orders built once per distinct (layout, rows, columns): a GEMM has a handful
// of block shapes over thousands of blocks.
class BlockOrderCache {
 public:
  // The order, built on first use; it stays in place while the cache lives.
  std::expected<const BlockOrder*, Error> get(BlockLayout layout, std::uint16_t rows, std::uint16_t columns);

 private:
  std::map<std::tuple<BlockLayout, std::uint16_t, std::uint16_t>, BlockOrder> orders_;
};

// One block of a blocked image: its order, its first matrix row and column, and where
// its bytes start.
struct ImageBlock {
  const BlockOrder* order = nullptr;
  std::uint16_t row_start = 0;
  std::uint16_t column_start = 0;
  std::uint64_t byte_offset = 0;
};

// Where every placement's elements lie in a blocked image of 4-byte elements.
struct BlockedImage {
  BlockOrderCache orders;
  std::vector<ImageBlock> blocks;  // in placement order
  std::uint64_t bytes = 0;
};

// Checks once per block what per-element arithmetic would: every matrix position fits
// in 16 bits ("blocked layout index overflow") and the image size in 64 bits.
std::expected<BlockedImage, Error> blocked_image(std::span<const ryn_compiler::BlockPlacement> placements,
                                                 BlockLayout layout);

// Appends the byte image of a blocked matrix to `bytes`: for each placement in turn,
// value(matrix row, matrix column) of each element in the block's storage order, as the
// 4 little-endian bytes of its FP32 bit pattern; 4 x the sum of rows x columns bytes,
// no padding. `value` is called once per element, in that order.
template <class Value>
requires std::is_invocable_r_v<float, Value&, std::uint16_t, std::uint16_t> std::expected<void, Error>
append_blocked_matrix(std::vector<std::uint8_t>& bytes, std::span<const ryn_compiler::BlockPlacement> placements,
                      BlockLayout layout, Value&& value) {
  RYN_TRY_LET(image, blocked_image(placements, layout));
  const std::size_t start = bytes.size();
  if (image.bytes > bytes.max_size() - start) return std::unexpected(Error::message("blocked layout index overflow"));
  bytes.resize(start + image.bytes);
  for (const ImageBlock& block : image.blocks) {
    std::uint8_t* out = bytes.data() + start + block.byte_offset;
    for (ElementPosition p : block.order->positions) {
      // `blocked_image` has checked that these sums stay within 16 bits.
      const float v = std::invoke(value, static_cast<std::uint16_t>(block.row_start + p.row),
                                  static_cast<std::uint16_t>(block.column_start + p.column));
      ryn_support::store_le32(out, std::bit_cast<std::uint32_t>(v));
      out += 4;
    }
  }
  return {};
}

// The byte image of a blocked matrix on its own (see `append_blocked_matrix`).
template <class Value>
requires std::is_invocable_r_v<float, Value&, std::uint16_t, std::uint16_t>
    std::expected<std::vector<std::uint8_t>, Error> blocked_matrix(
        std::span<const ryn_compiler::BlockPlacement> placements, BlockLayout layout, Value&& value) {
  std::vector<std::uint8_t> bytes;
  RYN_TRY(append_blocked_matrix(bytes, placements, layout, std::forward<Value>(value)));
  return bytes;
}

// The FP32 host binding of a blocked tensor of rows x columns elements.
std::expected<ryn_package::Binding, Error> block_binding(std::string name, std::uint16_t rows, std::uint16_t columns,
                                                         std::span<const ryn_compiler::BlockPlacement> placements);

// One slice per placement, in order, on the placement's physical tile at its address,
// file offsets running from 0 so that slice k starts where `blocked_matrix` puts block
// k. A logical tile outside the Q450 map passes its tile-map error through; a size or
// offset beyond 64 bits is "block binding size overflow".
std::expected<ryn_package::Binding, Error> block_binding_typed(std::string name, std::uint16_t rows,
                                                               std::uint16_t columns,
                                                               std::span<const ryn_compiler::BlockPlacement> placements,
                                                               std::string dtype, std::uint64_t element_bytes);

}  // namespace ryn_runtime::blocked_data
