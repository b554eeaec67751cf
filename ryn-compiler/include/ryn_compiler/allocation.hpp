#pragma once
// Room for a new placement on one tile, free of every placement live in an overlapping
// range of phases. Schedule::validate_allocations (schedule.hpp) checks a finished list.

#include <cstdint>
#include <expected>
#include <span>

#include "ryn_compiler/error.hpp"
#include "ryn_compiler/schedule.hpp"

namespace ryn_compiler {

enum class MemoryPlacement : std::uint8_t { Low = 0, High = 1 };

// The window and policy of one search.
struct MemoryConstraint {
  std::uint32_t base = 0;
  // First address above the window.
  std::uint32_t limit = 0;
  // A power of two.
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;

  bool operator==(const MemoryConstraint&) const = default;
};

// The tile address of a free, aligned region of `size` bytes inside the window for the
// phases live_from up to but not including live_until; the list is not changed.
std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::uint64_t live_from, std::uint64_t live_until,
                                                            const MemoryConstraint& constraint);

}  // namespace ryn_compiler
