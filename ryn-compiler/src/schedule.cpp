// Allocation kinds and the allocation index through which lowering finds a tensor's
// address on a tile.

#include "ryn_compiler/schedule.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace ryn_compiler {

std::string TensorId::debug() const { return fmt::format("TensorId({})", value); }

std::string OpId::debug() const { return fmt::format("OpId({})", value); }

// Formats the payload that belongs to the tag. A tag outside the three cases gives "Unknown".
std::string AllocationKind::debug() const {
  switch (tag) {
    case Tag::Home: return "Home";
    case Tag::HomeAlias: return fmt::format("HomeAlias {{ source: {} }}", source.debug());
    case Tag::ExchangeStaging: return fmt::format("ExchangeStaging {{ phase: {} }}", phase);
  }
  return "Unknown";
}

// Kinds are equal only when their tags match and the payload for that tag matches.
bool AllocationKind::operator==(const AllocationKind& other) const {
  if (tag != other.tag) return false;
  switch (tag) {
    case Tag::Home: return true;
    case Tag::HomeAlias: return source == other.source;
    case Tag::ExchangeStaging: return phase == other.phase;
  }
  return false;
}

// The table is a power of two with at least twice as many slots as allocations. 20 allocations
// give bit_ceil(40) = 64, so probing always meets an empty slot.
AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations),
      slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * allocations.size()))),
      next_(allocations.size(), kEndMarker) {
  // Walking backwards leaves the smallest position of every key in its slot and chains
  // each key's positions in ascending order.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const Allocation& a = allocations[i];
    const detail::LocationKey key{a.tensor.value, a.tile};
    Slot& slot = slots_[slot_of(key)];
    // Links position i ahead of the key's earlier-seen, larger position. next_ then holds each
    // key's positions in order.
    if (slot.first != kEndMarker) next_[i] = slot.first;
    slot = Slot{key, i};
  }
}

std::size_t AllocationIndex::slot_of(const detail::LocationKey& key) const {
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hashed slot. It stops at the key's slot or at the first empty one, and
  // the mask wraps the index.
  std::size_t at = detail::LocationHash{}(key) & mask;
  while (slots_[at].first != kEndMarker && !(slots_[at].key == key)) at = (at + 1) & mask;
  return at;
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  // An absent key lands on an empty slot, whose first is the end marker.
  return AllocationCandidates{allocations_, next_, slots_[slot_of(detail::LocationKey{tensor.value, tile})].first};
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  // Returns the lowest-positioned allocation of this tensor on this tile that has a home address.
  // Otherwise it reports an error.
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.has_home_address()) return a.address;
  }
  return std::unexpected(
      CompileError::memory(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                                  std::uint64_t compute_phase) const {
  for (const Allocation& a : at(tensor, tile)) {
    // The upper bound is closed: a buffer staged for e..e+1 is read by compute phase e+1.
    if (a.kind.tag == AllocationKind::Tag::ExchangeStaging && a.live_from < compute_phase &&
        a.live_until >= compute_phase) {
      return a.address;
    }
  }
  // Without a live staging record the read falls back to the home address.
  return home_address(tensor, tile);
}

}  // namespace ryn_compiler
