#pragma once
// Host file extents of bindings, shared by the static host layout and the host run.

#include <cstdint>
#include <expected>
#include <span>

#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// The largest `file_offset + size` over the binding's slices, 0 without slices.
// Fails with "host binding size overflow".
std::expected<std::uint64_t, Error> binding_size(const ryn_package::Binding& binding);

// The sum of `binding_size` over the bindings. The first failing `binding_size` passes
// through; an overflowing sum is "binding set size overflow".
std::expected<std::uint64_t, Error> bindings_size(std::span<const ryn_package::Binding> bindings);

}  // namespace ryn_runtime
