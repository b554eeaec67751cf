#include "ryn_runtime/host_bindings.hpp"

#include <algorithm>

#include "ryn_support/checked.hpp"

namespace ryn_runtime {

std::expected<std::uint64_t, Error> binding_size(const ryn_package::Binding& binding) {
  std::uint64_t extent = 0;
  for (const auto& slice : binding.slices) {
    auto end = ryn_support::checked_add(slice.file_offset, slice.size);
    if (!end) return std::unexpected(Error::message("host binding size overflow"));
    extent = std::max(extent, *end);
  }
  return extent;
}

std::expected<std::uint64_t, Error> bindings_size(std::span<const ryn_package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const auto& binding : bindings) {
    auto size = binding_size(binding);
    if (!size) return std::unexpected(std::move(size).error());
    auto sum = ryn_support::checked_add(total, *size);
    if (!sum) return std::unexpected(Error::message("binding set size overflow"));
    total = *sum;
  }
  return total;
}

}  // namespace ryn_runtime
