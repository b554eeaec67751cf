#pragma once
// Per-tile passes of packaging on the worker pool: one call per index, each result in
// its own slot, read back in index order.

#include <tbb/parallel_for.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "ryn_runtime/error.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

// Runs `body(i)` for every i on the pool, each result in its own slot. When several
// fail, the error of the lowest index wins, so messages do not depend on timing.
template <class T, class Body>
std::expected<std::vector<T>, Error> on_pool(std::size_t count, Body body) {
  std::vector<std::expected<T, Error>> results(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { results[i] = body(i); });
  std::vector<T> values;
  values.reserve(count);
  for (auto& result : results) {
    RYN_TRY_LET(value, std::move(result));
    values.push_back(std::move(value));
  }
  return values;
}

// The same for a body that only checks.
template <class Body>
std::expected<void, Error> on_pool_checked(std::size_t count, Body body) {
  std::vector<std::optional<Error>> errors(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    if (std::expected<void, Error> result = body(i); !result) errors[i] = std::move(result).error();
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

}  // namespace ryn_runtime
