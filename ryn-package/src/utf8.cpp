// The first UTF-8 fault of a stored text, as a package error value.

#include "utf8.hpp"

#include "ryn_support/utf8.hpp"

namespace ryn_package::detail {

std::optional<Utf8Error> check_utf8(std::string_view text) {
  auto fault = ryn_support::utf8_fault(text);
  if (!fault) return std::nullopt;
  return Utf8Error{fault->valid_up_to, fault->error_len};
}

}  // namespace ryn_package::detail
