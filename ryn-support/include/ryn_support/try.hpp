#pragma once
// Early return of a failed step: the one way a result's error is passed on unchanged.

#include <expected>
#include <utility>

// Returns the error of an expected result from the enclosing function.
#define RYN_TRY(expr)                                                    \
  do {                                                                   \
    if (auto ryn_try_result_ = (expr); !ryn_try_result_)                 \
      return std::unexpected(std::move(ryn_try_result_).error());        \
  } while (false)

// Declares `name` as the value of an expected result, or returns its error.
#define RYN_TRY_LET(name, expr)                                          \
  auto name##_result_ = (expr);                                          \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)
