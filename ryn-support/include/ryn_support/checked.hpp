#pragma once
// Checked integer arithmetic: sums, differences and products that report overflow
// instead of wrapping, and narrowing conversions that report values out of range.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ryn_support/error.hpp"

namespace ryn_support {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// value / divisor rounded up; never overflows.
template <std::unsigned_integral T>
constexpr T ceil_div(T value, T divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The failure of a narrowing conversion.
struct ConversionError {
  std::string display() const { return "out of range integral type conversion attempted"; }
  std::string debug() const { return "TryFromIntError(())"; }
  std::optional<ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const ConversionError&) const = default;
};

template <std::integral To, std::integral From>
constexpr std::expected<To, ConversionError> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(ConversionError{});
  return static_cast<To>(value);
}

// Round `value` up to a multiple of `alignment` (a power of two); nothing on overflow.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  T mask = alignment - 1;
  auto sum = checked_add<T>(value, mask);
  if (!sum) return std::nullopt;
  return static_cast<T>(*sum & ~mask);
}

}  // namespace ryn_support
