// Package validation, the build digest and tile images.

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_package/application.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"
#include "ryn_support/try.hpp"

namespace ryn_package {

using ryn_support::checked_add;

namespace {

PackageError invalid(std::string text) { return PackageError::invalid(std::move(text)); }

// The per-segment rules; the overflow of the end address has a text of its own.
std::expected<void, PackageError> check_segment(const Application& app, const TileImage& tile,
                                                const Segment& segment) {
  // The end is checked for overflow first, with its own error text. For example address 0xFFFFF000
  // with size 0x2000 fails here rather than comparing a wrapped end against the tile bounds.
  auto end = checked_add(segment.address, segment.memory_size);
  if (!end) return std::unexpected(invalid("segment address overflow"));
  // A segment must start at or after tile_memory_start, end at or before tile_memory_end, hold no
  // more file bytes than memory bytes and name an existing blob. The blob range is checked only
  // after this passes, because it indexes app.blobs.
  bool bad = segment.address < tile_memory_start || *end > tile_memory_end ||
             segment.file_size > segment.memory_size || segment.blob >= app.blobs.size();
  if (!bad) {
    // Widened to 64 bits so the sum cannot wrap. For example blob_offset 0x100 with file_size
    // 0x700 needs a blob of at least 0x800 bytes.
    auto last = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    bad = !last || *last > app.blobs[segment.blob].bytes.size();
  }
  if (bad) return std::unexpected(invalid(fmt::format("invalid segment on tile {}", tile.physical_tile)));
  return {};
}

// `ranges` is caller-owned scratch reused from tile to tile, so it is cleared first. Segments of
// zero memory size are left out and never count as overlapping. The addition cannot overflow
// because check_segment has already passed.
std::expected<void, PackageError> check_tile(const Application& app, const TileImage& tile,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    RYN_TRY(check_segment(app, tile, segment));
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  // Once ranges are sorted by start, any overlap also shows between neighbours: if each end is at
  // most the next start, all ranges are disjoint. Ranges are half-open, so 0x58000..0x59000
  // followed by 0x59000..0x5A000 passes.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return std::unexpected(invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                                 tile.physical_tile, first_start, first_end, second_start,
                                                 second_end)));
    }
  }
  return {};
}

// The position of the first item whose key equals the key of an earlier item, if any.
// Sorting keeps the worst case at n log n whatever keys a file holds; hash sets keyed
// by the numbers themselves could be made to put every key in one bucket.
template <class Key>
std::optional<std::size_t> first_repeat(const std::vector<Key>& keys) {
  // After a stable sort of indices by key, each equal neighbour pair names a repeat, and the
  // smallest such index is the first repeat in list order. Keys {5,3,5,3} sort to order {1,3,0,2};
  // the pairs give 3 and then 2, so 2 is returned. Empty and one-item lists return nothing.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable: within a run of equal keys the first in list order comes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::optional<std::size_t> first;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i]] == keys[order[i - 1]] && (!first || order[i] < *first)) first = order[i];
  }
  return first;
}

// The pointers span inputs, outputs and weights, so names must be unique across all three lists.
// `sorted_tiles` must be sorted for binary_search. Because empty names and repeats are tested in
// the same pass, the error names the earliest offending binding; with no repeat, `i == repeat` is
// always false.
std::expected<void, PackageError> check_bindings(std::span<const Binding* const> bindings,
                                                 const std::vector<std::uint32_t>& sorted_tiles) {
  std::vector<std::string_view> names;
  names.reserve(bindings.size());
  for (const Binding* binding : bindings) names.push_back(binding->name);
  const std::optional<std::size_t> repeat = first_repeat(names);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = *bindings[i];
    if (binding.name.empty() || i == repeat) {
      return std::unexpected(invalid(fmt::format("empty or duplicate binding {}", binding.name)));
    }
    for (const RegionSlice& slice : binding.slices) {
      // Tile addresses are 32-bit, so a slice size that does not fit in 32 bits is refused with
      // its own text before any address arithmetic.
      auto size = ryn_support::narrow<std::uint32_t>(slice.size);
      if (!size) return std::unexpected(invalid(fmt::format("binding {} slice is too large", binding.name)));
      auto end = checked_add(slice.tile_address, *size);
      if (!end) return std::unexpected(invalid("binding address overflow"));
      // A slice must name a tile the package holds and stay inside tile memory; a zero-size slice
      // at tile_memory_end still passes.
      if (!std::binary_search(sorted_tiles.begin(), sorted_tiles.end(), slice.tile) ||
          slice.tile_address < tile_memory_start || *end > tile_memory_end) {
        return std::unexpected(invalid(fmt::format("binding {} references invalid tile memory", binding.name)));
      }
    }
  }
  return {};
}

// Whether [offset, offset + size) lies inside a page of `page_size` bytes; an end beyond
// 64 bits lies outside.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  // Example: offset 0xFFC with size 4 in a page of 0x1000 ends exactly at 0x1000, so it is inside.
  auto end = checked_add(offset, size);
  return end && *end <= page_size;
}

std::expected<void, PackageError> check_host_exchange(const HostExchange& host) {
  // Pages sorted by index, looked up by binary search.
  std::vector<HostPage> pages = host.pages;
  // host.pages is copied, so the caller's order is left untouched. Duplicate indices make the
  // table invalid, as does any attach_order entry naming no page; repeated entries in attach_order
  // are accepted.
  std::sort(pages.begin(), pages.end(), [](const HostPage& a, const HostPage& b) { return a.index < b.index; });
  auto find = [&](std::uint32_t index) -> const HostPage* {
    auto it = std::lower_bound(pages.begin(), pages.end(), index,
                               [](const HostPage& p, std::uint32_t i) { return p.index < i; });
    return it != pages.end() && it->index == index ? &*it : nullptr;
  };
  bool unique = std::adjacent_find(pages.begin(), pages.end(), [](const HostPage& a, const HostPage& b) {
                  return a.index == b.index;
                }) == pages.end();
  bool table_ok = unique && std::all_of(host.attach_order.begin(), host.attach_order.end(),
                                        [&](std::uint32_t index) { return find(index) != nullptr; });
  if (!table_ok) return std::unexpected(invalid("invalid host page table"));

  // The command page, and a 4-byte word at command_offset inside it, are required only when there
  // are host calls.
  if (!host.calls.empty()) {
    const HostPage* command_page = find(host.command_page);
    if (command_page == nullptr || !inside(host.command_offset, 4, command_page->size)) {
      return std::unexpected(invalid("invalid host startup protocol"));
    }
  }

  for (const HostCall& call : host.calls) {
    if (call.invocations == 0) {
      return std::unexpected(invalid(fmt::format("host call {} has no invocations", call.name)));
    }
    // Inputs and outputs get the same checks: each slice's page must exist, and the slice must fit
    // inside that page.
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const HostPage* page = find(slice.page);
        if (page == nullptr) {
          return std::unexpected(invalid(fmt::format("host call {} references missing page", call.name)));
        }
        if (!inside(slice.page_offset, slice.size, page->size)) {
          return std::unexpected(invalid(fmt::format("host call {} exceeds page bounds", call.name)));
        }
      }
    }
  }
  return {};
}

}  // namespace

// The order of the checks decides which error is reported: tile count, then device configuration
// writes, then tiles in list order, then bindings, then the host exchange. Device configuration
// offsets must be multiples of 4 and distinct, so 0x302C passes and 0x302E does not.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return std::unexpected(invalid("application has no tiles"));

  std::vector<std::uint32_t> offsets;
  offsets.reserve(device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) offsets.push_back(write.offset);
  if (std::any_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o % 4 != 0; }) ||
      first_repeat(offsets)) {
    return std::unexpected(invalid("unaligned or duplicate device configuration write"));
  }

  std::vector<std::uint32_t> physical_tiles;
  physical_tiles.reserve(tiles.size());
  for (const TileImage& tile : tiles) physical_tiles.push_back(tile.physical_tile);
  const std::optional<std::size_t> repeat = first_repeat(physical_tiles);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // `repeat` is the later tile of a duplicate pair, so every earlier tile has already been fully
    // checked when this fires.
    if (i == repeat) {
      return std::unexpected(invalid(fmt::format("duplicate physical tile {}", tiles[i].physical_tile)));
    }
    RYN_TRY(check_tile(*this, tiles[i], ranges));
  }

  // Every tile number, sorted for the slices' membership tests.
  std::sort(physical_tiles.begin(), physical_tiles.end());
  std::vector<const Binding*> bindings;
  bindings.reserve(inputs.size() + outputs.size() + weights.size());
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) bindings.push_back(&binding);
  }
  RYN_TRY(check_bindings(bindings, physical_tiles));

  return check_host_exchange(host_exchange);
}

// Eight bytes, little-endian whatever the host byte order; a length of 5 becomes 05 00 00 00 00 00
// 00 00.
void hash_len(ryn_support::Sha256& hash, std::uint64_t length) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  hash.update(bytes);
}

// The length prefix keeps field boundaries apart in the hash, so "ab" then "c" digests differently
// from "a" then "bc".
void hash_string(ryn_support::Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

namespace {

// Feeds fixed-width little-endian integers, counts and texts straight into the hash.
struct DigestWalk {
  // A reference: the walk feeds the caller's hash, which produces the result.
  ryn_support::Sha256& hash;

  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void count(std::size_t n) { hash_len(hash, n); }
  void text(std::string_view s) { hash_string(hash, s); }
  void bytes(std::span<const std::uint8_t> b) { hash.update(b); }

  // Emits the low `width` bytes of `v`, least significant first; `width` may be at most 8, the
  // size of `le`.
  void put(std::uint64_t v, int width) {
    std::uint8_t le[8];
    for (int i = 0; i < width; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hash.update(std::span<const std::uint8_t>(le, static_cast<std::size_t>(width)));
  }
};

void walk_host_slices(DigestWalk& walk, const std::vector<HostSlice>& slices) {
  walk.count(slices.size());
  for (const HostSlice& s : slices) {
    walk.u32(s.page);
    walk.u64(s.page_offset);
    walk.u64(s.file_offset);
    walk.u64(s.size);
  }
}

}  // namespace

// Every field goes in a fixed order and width, with each list preceded by its count, so reordering
// any step changes the digest of every package. Blobs contribute their stored digests rather than
// their bytes, and blob_indices is not fed in.
Digest Application::build_digest() const {
  ryn_support::Sha256 hash;
  DigestWalk walk{hash};
  walk.u32(2);
  walk.text("ryn21");
  walk.u32(tile_memory_start);
  // The memory size, not the end address, is hashed.
  walk.u32(tile_memory_end - tile_memory_start);
  walk.text(compiler_version);

  walk.count(blobs.size());
  for (const Blob& blob : blobs) walk.bytes(blob.digest);

  walk.count(tiles.size());
  for (const TileImage& tile : tiles) {
    walk.u32(tile.physical_tile);
    walk.u32(tile.entry_point);
    walk.u32(tile.command_address);
    walk.u32(tile.diagnostic_address);
    walk.count(tile.segments.size());
    for (const Segment& s : tile.segments) {
      walk.u32(s.address);
      walk.u32(s.memory_size);
      walk.u64(s.blob);
      walk.u64(s.blob_offset);
      walk.u32(s.file_size);
      walk.u32(s.flags);
    }
  }

  for (const auto* bindings : {&inputs, &outputs, &weights}) {
    walk.count(bindings->size());
    for (const Binding& b : *bindings) {
      walk.text(b.name);
      walk.text(b.dtype);
      walk.count(b.shape.size());
      for (std::uint32_t d : b.shape) walk.u32(d);
      walk.count(b.slices.size());
      for (const RegionSlice& s : b.slices) {
        walk.u32(s.tile);
        walk.u32(s.tile_address);
        walk.u64(s.file_offset);
        walk.u64(s.size);
      }
    }
  }

  const HostExchange& host = host_exchange;
  walk.u32(host.startup_mark);
  walk.u32(host.command_page);
  walk.u64(host.command_offset);
  walk.count(host.pages.size());
  for (const HostPage& p : host.pages) {
    walk.u32(p.index);
    walk.u64(p.size);
  }
  walk.count(host.attach_order.size());
  for (std::uint32_t index : host.attach_order) walk.u32(index);
  walk.count(host.calls.size());
  for (const HostCall& call : host.calls) {
    walk.text(call.name);
    walk.u32(call.command);
    walk.u32(call.phases);
    walk.u32(call.invocations);
    walk_host_slices(walk, call.inputs);
    walk_host_slices(walk, call.outputs);
  }

  walk.count(entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    walk.text(entry.name);
    walk.u32(entry.command);
    // An entry with zero external syncs hashes only its name and command. Otherwise an unprefixed
    // marker text and the count follow.
    if (entry.external_syncs != 0) {
      walk.hash.update(std::string_view("external-syncs"));
      walk.u32(entry.external_syncs);
    }
  }

  walk.count(device_config_writes.size());
  for (const DeviceConfigWrite& w : device_config_writes) {
    walk.u32(w.offset);
    walk.u32(w.value);
  }
  return hash.finish();
}

std::string hex_digest(const Digest& digest) { return ryn_support::hex_string(digest); }

// Rebuilds a flat image of one tile: the first tile with that number, spanning from its lowest
// segment address to its highest segment end. Bytes that no file data covers stay zero because the
// vector is value-initialised. Where segments overlap, the later segment in the list wins, since
// only each segment's own bounds are checked here.
std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(invalid("tile has no loadable segments"));
  // Callers validate first; on anything else the copies below could leave the image or
  // the blob, so such segments are refused instead.
  for (const Segment& segment : tile->segments) {
    RYN_TRY(check_segment(*this, *tile, segment));
  }

  std::uint32_t load_base = tile->segments.front().address;
  for (const Segment& s : tile->segments) load_base = std::min(load_base, s.address);
  std::uint64_t image_size = 0;
  for (const Segment& s : tile->segments) {
    // Computed in 64 bits. Segments at 0x4C010 (size 0x100) and 0x58000 (size 0x1000) give load
    // base 0x4C010 and size 0x58000 - 0x4C010 + 0x1000 = 0xCFF0.
    image_size = std::max<std::uint64_t>(image_size, std::uint64_t{s.address} - load_base + s.memory_size);
  }

  std::vector<std::uint8_t> image(image_size);
  RYN_EVENT(ryn_support::log::Level::Trace, kLogTarget, "reconstructing tile image",
            {"physical_tile", physical_tile}, {"load_base", ryn_support::hex_address(load_base)},
            {"image_bytes", image_size});
  for (const Segment& s : tile->segments) {
    const std::vector<std::uint8_t>& blob = blobs[s.blob].bytes;
    // check_segment has already bounded blob_offset + file_size by the blob, and the segment end
    // by tile memory, so neither the blob read nor the image write leaves its vector.
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(s.blob_offset), s.file_size,
                image.begin() + (s.address - load_base));
  }
  return image;
}

}  // namespace ryn_package
