// Tile address ranges and their arithmetic.

#include "ryn_runtime/tile_range.hpp"

#include "ryn_support/bytes.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

// Converts word arrays to bytes by writing each word with store_le32 into its own four bytes, in
// word order, and turns an allocation into its [address, address + size) range.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) ryn_support::store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

std::expected<TileRange, Error> allocation_range(const ryn_compiler::Allocation& allocation) {
  // When checked_add gives no value, the allocation is refused with an overflow error.
  auto end = ryn_support::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(Error::message("allocation address overflow"));
  return TileRange{allocation.address, *end};
}

}  // namespace ryn_runtime
