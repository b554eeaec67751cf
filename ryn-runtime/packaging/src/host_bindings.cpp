// Host file extents of bindings.

#include "ryn_runtime/host_bindings.hpp"

#include "ryn_package/slices.hpp"

namespace ryn_runtime {

// A binding's file size is the extent of its slices; an extent that overflows becomes an error.
std::expected<std::uint64_t, Error> binding_size(const ryn_package::Binding& binding) {
  auto extent = ryn_package::slices_extent(binding.slices);
  if (!extent) return std::unexpected(Error::message("host binding size overflow"));
  return *extent;
}

}  // namespace ryn_runtime
