// Display, debug form and cause of the compiler's error value.

#include "ryn_compiler/error.hpp"

#include <fmt/format.h>

namespace ryn_compiler {

// Graph and Memory errors format their own text, while an Exchange error takes its message from
// the wrapped exchange error's display.
std::string CompileError::display() const {
  switch (kind_) {
    case Kind::Graph: return fmt::format("invalid graph: {}", text_);
    case Kind::Memory: return fmt::format("SRAM allocation failed: {}", text_);
    case Kind::Exchange: return fmt::format("exchange lowering failed: {}", exchange_.display());
  }
  // Reached only when kind_ holds none of the three handled values, since every case returns.
  return "unknown compile error";
}

std::string CompileError::debug() const {
  switch (kind_) {
    // The text goes through debug_str, so the debug form shows it in its debug rendering rather
    // than raw.
    case Kind::Graph: return fmt::format("Graph({})", ryn_support::debug_str(text_));
    case Kind::Memory: return fmt::format("Memory({})", ryn_support::debug_str(text_));
    case Kind::Exchange: return fmt::format("Exchange({})", exchange_.debug());
  }
  return "Unknown";
}

std::optional<ryn_support::ErrorInfo> CompileError::cause() const {
  // Only Exchange errors carry an underlying error, so Graph and Memory report no cause.
  if (kind_ != Kind::Exchange) return std::nullopt;
  return ryn_support::error_info(exchange_);
}

}  // namespace ryn_compiler
