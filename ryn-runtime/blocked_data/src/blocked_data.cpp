// Blocked element orders, blocked images and the bindings of blocked tensors.

#include "ryn_runtime/blocked_data.hpp"

#include <algorithm>
#include <utility>

#include "ryn_exchange/topology.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime::blocked_data {

namespace {

using u16 = std::uint16_t;
using ryn_compiler::BlockPlacement;

// Every arithmetic failure in this file becomes one of these two errors, the messages the header
// promises.
Error index_overflow() { return Error::message("blocked layout index overflow"); }
Error division_by_zero() { return Error::message("blocked layout division by zero"); }

// Checked 16-bit sum: 65535 + 1 fails with the index-overflow error instead of wrapping to 0.
std::expected<u16, Error> add(u16 a, u16 b) {
  auto r = ryn_support::checked_add<u16>(a, b);
  if (!r) return std::unexpected(index_overflow());
  return *r;
}

std::expected<u16, Error> mul(u16 a, u16 b) {
  auto r = ryn_support::checked_mul<u16>(a, b);
  if (!r) return std::unexpected(index_overflow());
  return *r;
}

// Quotient and remainder.
std::expected<std::pair<u16, u16>, Error> divide(u16 a, u16 b) {
  // A zero divisor comes from an empty panel. In `panel_order` that is rows 0, so rows x width is
  // 0. In `right_order` it is a block with fewer rows than its inner micro dimension, so rows / e
  // is 0.
  if (b == 0) return std::unexpected(division_by_zero());
  return std::pair<u16, u16>(static_cast<u16>(a / b), static_cast<u16>(a % b));
}

enum class Family : std::uint8_t { Left, Right, Result };

struct LayoutInfo {
  Family family;
  u16 micro;  // inner micro dimension; 16 (the row width) for the result family
};

// Both result layouts map to the same family and width, so AmpC16 and AmpC16F16 give identical
// element orders here.
LayoutInfo info(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::AmpA8:
      return {Family::Left, 8};
    case BlockLayout::AmpA16:
      return {Family::Left, 16};
    case BlockLayout::AmpA32:
      return {Family::Left, 32};
    case BlockLayout::AmpB8x16:
      return {Family::Right, 8};
    case BlockLayout::AmpB16x16:
      return {Family::Right, 16};
    case BlockLayout::AmpB32x16:
      return {Family::Right, 32};
    case BlockLayout::AmpC16:
    case BlockLayout::AmpC16F16:
      break;
  }
  return {Family::Result, 16};
}

// Vertical panels `width` columns wide spanning all rows, row-major inside a panel; the
// result family interleaves the 16 columns of each panel row.
std::expected<ElementPosition, Error> panel_order(u16 width, bool interleaved, u16 rows, u16 linear) {
  RYN_TRY_LET(panel_elements, mul(rows, width));
  RYN_TRY_LET(panel, divide(linear, panel_elements));
  auto [panel_index, offset] = panel;
  RYN_TRY_LET(panel_column, mul(panel_index, width));
  // Interleaved, width 16, rows 2, linear 35: panel 1, offset 3, so within is 3.
  // `column_interleave(3)` is 9, giving (0, 25).
  const u16 within = static_cast<u16>(offset % width);
  RYN_TRY_LET(column, add(panel_column, interleaved ? column_interleave(within) : within));
  return ElementPosition{static_cast<u16>(offset / width), column};
}

// Panels of e rows x 16 columns, ordered by column group, then by inner group; inside a
// panel 16 load channels of e rows each, in column interleave order.
std::expected<ElementPosition, Error> right_order(u16 e, u16 rows, u16 linear) {
  // e is 8, 16 or 32, so e x 16 is at most 512 and needs no overflow check.
  const u16 panel_elements = static_cast<u16>(e * 16);
  // Example: e 8, rows 16, linear 200. Panels hold 128 elements, so this is panel 1 at offset 72.
  // With two inner groups, panel 1 is column group 0, inner group 1. Load channel 9 at inner
  // position 0 gives row 8 and column `column_interleave(9)` = 5.
  RYN_TRY_LET(panel, divide(linear, panel_elements));
  auto [panel_index, offset] = panel;
  const u16 inner_groups = static_cast<u16>(rows / e);
  RYN_TRY_LET(group, divide(panel_index, inner_groups));
  auto [column_group, inner_group] = group;
  const u16 load_channel = static_cast<u16>(offset / e);
  const u16 inner_in_group = static_cast<u16>(offset % e);
  RYN_TRY_LET(group_row, mul(inner_group, e));
  RYN_TRY_LET(row, add(group_row, inner_in_group));
  RYN_TRY_LET(group_column, mul(column_group, 16));
  RYN_TRY_LET(column, add(group_column, column_interleave(load_channel)));
  return ElementPosition{row, column};
}

}  // namespace

std::expected<ElementPosition, Error> block_coordinates(BlockLayout layout, u16 rows, u16 /*columns*/, u16 linear) {
  const LayoutInfo layout_info = info(layout);
  switch (layout_info.family) {
    case Family::Left:
      return panel_order(layout_info.micro, false, rows, linear);
    case Family::Right:
      return right_order(layout_info.micro, rows, linear);
    case Family::Result:
      break;
  }
  return panel_order(16, true, rows, linear);
}

std::expected<BlockOrder, Error> block_order(BlockLayout layout, u16 rows, u16 columns) {
  // The element count is checked in 16 bits, so a 256 x 256 block fails here. A block with no
  // elements yields empty positions with both maxima left at 0.
  RYN_TRY_LET(count, mul(rows, columns));
  BlockOrder order;
  order.positions.reserve(count);
  for (std::uint32_t linear = 0; linear < count; ++linear) {
    RYN_TRY_LET(position, block_coordinates(layout, rows, columns, static_cast<u16>(linear)));
    order.positions.push_back(position);
    order.max_row = std::max(order.max_row, position.row);
    order.max_column = std::max(order.max_column, position.column);
  }
  return order;
}

// `std::map` nodes never move, so a returned pointer stays valid while later shapes are added. A
// failed build is not stored and is retried on the next call.
std::expected<const BlockOrder*, Error> BlockOrderCache::get(BlockLayout layout, u16 rows, u16 columns) {
  const auto key = std::make_tuple(layout, rows, columns);
  if (auto found = orders_.find(key); found != orders_.end()) return &found->second;
  RYN_TRY_LET(order, block_order(layout, rows, columns));
  return &orders_.emplace(key, std::move(order)).first->second;
}

std::expected<BlockedImage, Error> blocked_image(std::span<const BlockPlacement> placements, BlockLayout layout) {
  BlockedImage image;
  image.blocks.reserve(placements.size());
  const BlockOrder* last = nullptr;
  const BlockPlacement* last_shape = nullptr;
  // Comparing with the previous placement's shape skips the map lookup for runs of equal shapes.
  // `last_shape` points into `placements`, so it lives as long as the span.
  for (const BlockPlacement& p : placements) {
    // Neighbouring blocks nearly always share their shape.
    if (last_shape == nullptr || last_shape->rows != p.rows || last_shape->columns != p.columns) {
      RYN_TRY_LET(order, image.orders.get(layout, p.rows, p.columns));
      last = order;
      last_shape = &p;
    }
    // Adding the block's greatest row and column to its start bounds every element's matrix
    // position at once. This is why `append_blocked_matrix` may add without checks. An empty block
    // has no elements, so its zero maxima are not checked.
    if (!last->positions.empty()) {
      RYN_TRY(add(p.row_start, last->max_row));
      RYN_TRY(add(p.column_start, last->max_column));
    }
    // Each block starts where the previous one ended, 4 bytes per element, with no padding between
    // blocks.
    image.blocks.push_back(ImageBlock{last, p.row_start, p.column_start, image.bytes});
    auto end = ryn_support::checked_add<std::uint64_t>(image.bytes, 4 * std::uint64_t{last->positions.size()});
    if (!end) return std::unexpected(index_overflow());
    image.bytes = *end;
  }
  return image;
}

std::expected<ryn_package::Binding, Error> block_binding(std::string name, u16 rows, u16 columns,
                                                         std::span<const BlockPlacement> placements) {
  return block_binding_typed(std::move(name), rows, columns, placements, "f32", 4);
}

std::expected<ryn_package::Binding, Error> block_binding_typed(std::string name, u16 rows, u16 columns,
                                                               std::span<const BlockPlacement> placements,
                                                               std::string dtype, std::uint64_t element_bytes) {
  // The binding's shape is the whole tensor, while each slice covers one placement. For example,
  // two 64 x 32 placements with 4-byte elements get slices of 8192 bytes at file offsets 0 and
  // 8192.
  const auto topology = ryn_exchange::Topology::q450();
  ryn_package::Binding binding{std::move(name), std::move(dtype), {rows, columns}, {}};
  binding.slices.reserve(placements.size());
  std::uint64_t offset = 0;
  for (const BlockPlacement& p : placements) {
    RYN_TRY_LET(tile, topology.physical(p.tile));
    // Two 16-bit factors cannot overflow 64 bits, so only the multiplication by `element_bytes`
    // needs checking.
    auto size = ryn_support::checked_mul<std::uint64_t>(std::uint64_t{p.rows} * p.columns, element_bytes);
    // A failed size leaves `end` empty, so one error covers both the size and the offset overflow.
    auto end = size ? ryn_support::checked_add<std::uint64_t>(offset, *size) : std::nullopt;
    if (!end) return std::unexpected(Error::message("block binding size overflow"));
    binding.slices.push_back(
        ryn_package::RegionSlice{.tile = tile, .tile_address = p.address, .file_offset = offset, .size = *size});
    offset = *end;
  }
  return binding;
}

}  // namespace ryn_runtime::blocked_data
