#pragma once
// Host file extents of bindings, for the static host layout and profiled packaging.

#include <cstdint>
#include <expected>

#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// The largest `file_offset + size` over the binding's slices, 0 without slices.
// Fails with "host binding size overflow".
std::expected<std::uint64_t, Error> binding_size(const ryn_package::Binding& binding);

}  // namespace ryn_runtime
