#pragma once
// The tile memory map that every packaging step shares, and the placement operations on
// top of it: a tile's free executable regions (whole 16 KiB elements below 0x80000),
// the first region or data interval that holds a size, the low runtime range in the
// exchange window, and best-fit packing of small objects into free gaps.
//
// Everything here is a pure function of its arguments. Ranges are half-open; a range
// whose end is not above its start is empty.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_compiler/schedule.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {

// ---- The tile memory map ----------------------------------------------------------------

inline constexpr std::uint32_t kTileMemoryBase = ryn_package::tile_memory_start;
inline constexpr std::uint32_t kTileMemoryEnd = ryn_package::tile_memory_end;
inline constexpr std::uint32_t kTileMemorySize = kTileMemoryEnd - kTileMemoryBase;
// The bootloader is loaded at the base; the entry stub takes its last 8 bytes.
inline constexpr TileRange kBootloaderArea{0x4C000, 0x4C018};
inline constexpr std::uint32_t kEntryStubAddress = 0x4C010;
inline constexpr TileRange kExchangeWindow{ryn_exchange::kExchangeWindowBase, ryn_exchange::kExchangeWindowEnd};
inline constexpr std::uint32_t kXreqPacketBuffer = 0x50000;
inline constexpr std::uint32_t kTargetPacketBuffer = 0x50008;
inline constexpr std::uint32_t kReadCommandAddress = 0x50160;
// Host staging buffers and other low runtime data.
inline constexpr TileRange kLowRuntimeArea{0x50180, 0x54000};
// Host-to-tile packets reach only below this address.
inline constexpr std::uint32_t kHostToTileLimit = ryn_exchange::kHostWindowEnd;
inline constexpr std::uint32_t kPlanRegionBase = 0x58000;
// Code lives only in whole elements of this range.
inline constexpr TileRange kCodeRange{0x50000, 0x80000};
inline constexpr std::uint32_t kExecutableElement = 0x4000;
inline constexpr TileRange kAccumulatorWindow{0x80000, 0x88000};
inline constexpr TileRange kProfileSampleWindow{0x60000, kTileMemoryEnd};

// An object's preliminary start address mapped to its final address, keys ascending.
using RelocationMap = std::map<std::uint32_t, std::uint32_t>;

struct PackedObjects {
  RelocationMap relocations;
  // The placed ranges, sorted and merged (touching ranges merge).
  std::vector<TileRange> ranges;
  bool operator==(const PackedObjects&) const = default;
};

struct PackedExecutableObjects {
  RelocationMap relocations;
  std::vector<TileRange> ranges;
  // The placed ranges widened to whole executable elements, sorted and merged.
  std::vector<TileRange> elements;
  bool operator==(const PackedExecutableObjects&) const = default;
};

// ---- Placement operations ---------------------------------------------------------------

// The free executable regions of a tile: the code range less the bootloader area, the
// exchange window, the accumulator window, the plan region [0x58000, runtime_end), the
// allocations and `additional_reserved`, each widened to whole elements. An empty
// reserved range takes nothing. Ascending, disjoint, element-aligned.
std::vector<TileRange> executable_regions_for_tile(std::span<const TileRange> allocation_ranges,
                                                   std::uint32_t runtime_end,
                                                   std::span<const TileRange> additional_reserved);

// The start of the lowest executable region that holds `required_size` rounded up to
// whole elements. `tile` only names the tile in the error ("common" without one).
std::expected<std::uint32_t, Error> executable_region_base_for_tile(std::span<const TileRange> allocation_ranges,
                                                                    std::optional<std::uint16_t> tile,
                                                                    std::uint32_t runtime_end,
                                                                    std::uint32_t required_size,
                                                                    std::span<const TileRange> additional_reserved);

// The lowest `alignment`-aligned address where `required_size` bytes of static data fit
// in tile memory outside the bootloader area, the exchange window, the plan region, the
// allocations and `additional_reserved`. The accumulator window is available.
std::expected<std::uint32_t, Error> data_region_base_for_tile(std::span<const TileRange> allocation_ranges,
                                                              std::uint16_t tile, std::uint32_t runtime_end,
                                                              std::uint32_t required_size, std::uint32_t alignment,
                                                              std::span<const TileRange> additional_reserved);

// The lowest 32-byte step from 0x50180 where [address, address + size) stays below
// 0x54000, overlaps no Home allocation (whatever its lifetime) on any of
// `physical_tiles` and none of `reserved`: one address free on every tile of the set.
std::expected<std::uint32_t, Error> allocate_low_runtime_range(const ryn_compiler::Schedule& schedule,
                                                               std::uint32_t size,
                                                               const std::set<std::uint16_t>& physical_tiles,
                                                               std::span<const TileRange> reserved);

// Places every object (identified by its start) in `gaps`, largest first (ties in list
// order), each into the gap that leaves the smallest remainder after its 8-aligned
// placement (the first such gap on ties). `description` names the objects in the error.
std::expected<PackedObjects, Error> pack_objects_in_gaps(std::uint16_t tile, std::span<const TileRange> objects,
                                                         std::span<const TileRange> gaps,
                                                         std::string_view description);

// Packs static data into the tile's free memory (as `data_region_base_for_tile` sees it,
// with the accumulator window reserved unless `allow_interleaved`).
std::expected<PackedObjects, Error> pack_data_objects_for_tile(std::span<const TileRange> allocation_ranges,
                                                               std::uint16_t tile, std::uint32_t runtime_end,
                                                               std::span<const TileRange> objects,
                                                               bool allow_interleaved,
                                                               std::span<const TileRange> additional_reserved);

// Packs executable objects into the tile's executable regions followed by the
// `additional_available` ranges, used as they are.
std::expected<PackedExecutableObjects, Error> pack_executable_objects_for_tile(
    std::span<const TileRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const TileRange> objects, std::span<const TileRange> additional_reserved,
    std::span<const TileRange> additional_available);

// ---- Per-tile placement steps of the packaging pipeline ----------------------------------

// Whole elements for the generated program, at the lowest executable region that holds
// `program_size` bytes.
std::expected<TileRange, Error> program_reservation_for_tile(std::span<const TileRange> allocation_ranges,
                                                             std::uint16_t tile, std::uint32_t runtime_end,
                                                             std::uint32_t program_size);

// Whole elements for the support image (`image_bytes` long, as linked at the entry
// stub), at the lowest executable region outside the program reservation.
std::expected<TileRange, Error> support_image_reservation_for_tile(std::span<const TileRange> allocation_ranges,
                                                                   std::uint16_t tile, std::uint32_t runtime_end,
                                                                   TileRange program_reservation,
                                                                   std::uint64_t image_bytes);

// The executable regions the final link may use: those left free by the host runtime
// ranges, the static template record ranges and the generated program
// [program_base, program_base + program_bytes).
std::expected<std::vector<TileRange>, Error> image_regions_for_tile(std::span<const TileRange> allocation_ranges,
                                                                    std::uint32_t runtime_end,
                                                                    std::uint32_t program_base,
                                                                    std::uint64_t program_bytes,
                                                                    std::span<const TileRange> host_runtime_ranges,
                                                                    std::span<const TileRange> template_record_ranges);

}  // namespace ryn_runtime
