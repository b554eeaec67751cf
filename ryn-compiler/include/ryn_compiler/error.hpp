#pragma once
// The one error value of the compiler: a malformed graph or request, a failed tile-memory
// placement, or an exchange encoder failure passed up unchanged from lowering.

#include <cstdint>
#include <optional>
#include <string>

#include "ryn_exchange/error.hpp"
#include "ryn_support/error.hpp"

namespace ryn_compiler {

class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  // "invalid graph: {}": a malformed schedule or request.
  static CompileError graph(std::string text) { return CompileError(Kind::Graph, std::move(text)); }
  // "SRAM allocation failed: {}": an address, size or placement failure.
  static CompileError memory(std::string text) { return CompileError(Kind::Memory, std::move(text)); }
  // Encoder errors pass through unchanged, so lowering can return them with `?`-style code.
  CompileError(ryn_exchange::ExchangeError e) : kind_(Kind::Exchange), exchange_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The carried text of Graph and Memory, empty for Exchange.
  const std::string& text() const { return text_; }
  // The carried exchange error, or null.
  const ryn_exchange::ExchangeError* exchange() const { return kind_ == Kind::Exchange ? &exchange_ : nullptr; }

  std::string display() const;
  // Graph("..."), Memory("..."), Exchange(Count(5000)).
  std::string debug() const;
  // The exchange error for Exchange, else none.
  std::optional<ryn_support::ErrorInfo> cause() const;

  bool operator==(const CompileError&) const = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  ryn_exchange::ExchangeError exchange_{};
};

static_assert(ryn_support::ErrorValue<CompileError>);

}  // namespace ryn_compiler
