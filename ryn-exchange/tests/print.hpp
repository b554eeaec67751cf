/*
 * Teaches GoogleTest to print ExchangeError, and expected results carrying one, as "error" with
 * its debug text or "ok" with any value, so failed comparisons stay readable.
 */
#pragma once
// Readable test failure messages for exchange results.

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

#include "ryn_exchange/error.hpp"

namespace ryn_exchange {

inline void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }

template <class T>
void PrintTo(const std::expected<T, ExchangeError>& r, std::ostream* os) {
  if (!r) {
    *os << "error " << r.error().debug();
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << testing::PrintToString(*r);
  }
}

}  // namespace ryn_exchange
