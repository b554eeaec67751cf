#pragma once
// Named regions of a schedule whose repeated instances share one generated body.

#include <cstdint>
#include <string>
#include <vector>

namespace ryn_runtime {

// A half-open range [start, end) of indices (phases, steps or record slots).
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t size() const { return end > start ? end - start : 0; }
  bool empty() const { return end <= start; }
  bool operator==(const IndexRange&) const = default;
};

// One static template region as graph packaging is given it and hands it on to the
// template planner unchanged.
struct StaticTemplateRegion {
  // Names the region in the planner's messages.
  std::string name;
  // One range of schedule phase indices per instance, in instance order.
  std::vector<IndexRange> phase_instances;

  bool operator==(const StaticTemplateRegion&) const = default;
};

}  // namespace ryn_runtime
