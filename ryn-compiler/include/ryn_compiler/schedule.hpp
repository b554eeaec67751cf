#pragma once
// The compiled program for all tiles of one graph: ordered exchange and compute phases,
// the placement of every tensor in tile memory with the phases it is live in, and the
// allocation index through which lowering finds a tensor's address on a tile.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ryn_compiler/error.hpp"

namespace ryn_exchange {
struct Topology;
}

namespace ryn_compiler {

// A phase index meaning "to the end of the program" as an allocation's live_until.
inline constexpr std::uint64_t kEndMarker = std::numeric_limits<std::uint64_t>::max();

struct TensorId {
  std::uint64_t value = 0;

  auto operator<=>(const TensorId&) const = default;
  // TensorId(7)
  std::string debug() const;
};

struct OpId {
  std::uint64_t value = 0;

  auto operator<=>(const OpId&) const = default;
  std::string debug() const;
};

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// A per-tensor layout of the graph form; carried along, never read by the compiler.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;

  bool operator==(const Layout&) const = default;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;

  bool operator==(const Transfer&) const = default;
};

// The key by which a tile kernel is specialised and called.
struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;

  bool operator==(const SpecializationKey&) const = default;
};

// Free-form labels of a command: an ordered map from text to text, held in one sorted
// vector because a plan builds tens of thousands of commands with about ten labels each.
// Copies share the vector until one of them changes (each lowered command copies its
// plan command's labels); a change on a shared vector changes a copy of its own.
class Metadata {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Metadata() = default;
  Metadata(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) insert_or_assign(entry.first, entry.second);
  }

  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }

  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`, or null.
  const std::string* get(std::string_view key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

  void insert_or_assign(std::string key, std::string value) {
    std::vector<value_type>& entries = own();
    // Builders add labels in key order: those go straight to the end.
    if (entries.empty() || entries.back().first < key) {
      entries.emplace_back(std::move(key), std::move(value));
      return;
    }
    auto it = lower_bound(key);
    const auto at = static_cast<std::size_t>(it - entries.cbegin());
    if (it != entries.cend() && it->first == key) {
      entries[at].second = std::move(value);
    } else {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), value_type{std::move(key), std::move(value)});
    }
  }
  void reserve(std::size_t count) { own().reserve(count); }

  bool operator==(const Metadata& other) const { return entries() == other.entries(); }

 private:
  const std::vector<value_type>& entries() const {
    static const std::vector<value_type> none;
    return entries_ ? *entries_ : none;
  }
  // The vector to change: this value's own, copied first when another value shares it.
  // A count of one cannot grow meanwhile: only copying this value would share it.
  std::vector<value_type>& own() {
    if (!entries_ || entries_.use_count() > 1) entries_ = std::make_shared<std::vector<value_type>>(entries());
    return *entries_;
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& entry, std::string_view k) { return entry.first < k; });
  }

  std::shared_ptr<std::vector<value_type>> entries_;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const KernelCommand&) const = default;
};

struct Phase {
  // Tile-to-tile sends; exchange lowering orders them.
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  // Kernel calls under one operation identity; a tile may carry several commands or none.
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  static Phase exchange(std::vector<Transfer> transfers) { return Phase{Exchange{std::move(transfers)}}; }
  static Phase compute(OpId op, std::vector<KernelCommand> commands) {
    return Phase{Compute{op, std::move(commands)}};
  }

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  // The variant's fields, or null when the phase is of the other kind.
  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }

  bool operator==(const Phase&) const = default;
};

struct AllocationKind {
  enum class Tag : std::uint8_t { Home, HomeAlias, ExchangeStaging };

  Tag tag = Tag::Home;
  // HomeAlias: the tensor whose live home placement holds these bytes.
  TensorId source;
  // ExchangeStaging: the exchange phase that fills the buffer.
  std::uint64_t phase = 0;

  static AllocationKind home() { return {}; }
  static AllocationKind home_alias(TensorId source) { return {Tag::HomeAlias, source, 0}; }
  static AllocationKind exchange_staging(std::uint64_t phase) { return {Tag::ExchangeStaging, {}, phase}; }

  bool has_home_address() const { return tag != Tag::ExchangeStaging; }
  // Home, HomeAlias { source: TensorId(12) }, ExchangeStaging { phase: 4 }
  std::string debug() const;

  // Variant and its own field only.
  bool operator==(const AllocationKind& other) const;
};

// A tensor's placement on one tile, holding its bytes in phases live_from up to but not
// including live_until. An empty live range or a zero size makes it an address record.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  AllocationKind kind;

  bool holds_bytes() const { return size != 0 && live_from < live_until; }
  bool operator==(const Allocation&) const = default;
};

struct LoweredTileProgram;
struct LoweredExchangePhase;
class AllocationIndex;

namespace detail {

// A (tensor, tile) location as a hash key.
struct LocationKey {
  std::uint64_t tensor = 0;
  std::uint16_t tile = 0;
  bool operator==(const LocationKey&) const = default;
};

struct LocationHash {
  std::size_t operator()(const LocationKey& key) const {
    // One multiply-xorshift round over both fields; fast and well spread for dense ids.
    std::uint64_t h = (key.tensor * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key.tile} * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace detail

struct Schedule {
  std::vector<Layout> layouts;
  // Execution order; a phase's position is its phase number.
  std::vector<Phase> phases;
  // The order is the order in which the allocation index returns candidates.
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  // Proves the placements sound: on a schedule tile, inside the address space, aliases
  // backed by their source, and no two live placements overlapping on a tile.
  std::expected<void, CompileError> validate_allocations() const;

  // One lowered phase per exchange phase, in schedule order.
  std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
      const ryn_exchange::Topology& topology, const AllocationIndex& allocation_index) const;

  // One program per logical tile, in tile order.
  std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const ryn_exchange::Topology& topology) const;

  bool operator==(const Schedule&) const = default;
};

// A cursor over the allocations of one tensor on one tile, in list order.
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  std::span<const std::uint64_t> next;
  std::uint64_t current = kEndMarker;

  struct Sentinel {};
  struct Iterator {
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;

    const AllocationCandidates* owner = nullptr;
    std::uint64_t position = kEndMarker;

    const Allocation& operator*() const { return owner->allocations[position]; }
    const Allocation* operator->() const { return &owner->allocations[position]; }
    Iterator& operator++() {
      position = owner->next[position];
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(Sentinel) const { return position == kEndMarker; }
  };

  Iterator begin() const { return Iterator{this, current}; }
  Sentinel end() const { return {}; }
};

// A read-only index over one allocation list, which must outlive it and stay unchanged.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  // The first Home or HomeAlias placement of the tensor on the tile, whatever its lifetime.
  std::expected<std::uint32_t, CompileError> home_address(TensorId tensor, std::uint16_t tile) const;

  // The first staging placement readable in `compute_phase` (filled earlier and live at
  // it, the upper bound included), else the home address.
  std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                   std::uint64_t compute_phase) const;

  std::span<const Allocation> allocations() const { return allocations_; }

 private:
  // The first position of one location's allocations; `first` is kEndMarker in an
  // unused slot.
  struct Slot {
    detail::LocationKey key;
    std::uint64_t first = kEndMarker;
  };
  // The slot of `key`, or the unused slot where it goes.
  std::size_t slot_of(const detail::LocationKey& key) const;

  std::span<const Allocation> allocations_;
  // Open addressing with linear probing, at most half full: a hundred thousand
  // locations are indexed once per lowering and looked up for every command and group.
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> next_;
};

}  // namespace ryn_compiler

template <>
struct std::hash<ryn_compiler::TensorId> {
  std::size_t operator()(ryn_compiler::TensorId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
