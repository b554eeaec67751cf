// Feeds arbitrary RYN_GEMM_SRAM_CHECK_BLOCK values (and each half on its own as an
// environment number) to the parsers, which must answer every text with a block or an
// error value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "ryn_support/number.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint16_t dimension : {std::uint16_t{0}, std::uint16_t{64}, std::uint16_t{2048}, std::uint16_t{65535}}) {
    auto block = ryn_gemm_e2e::parse_diagnostic_block(dimension, text);
    if (block && (block->row >= dimension / 64 || block->column >= dimension / 64)) __builtin_trap();
  }
  auto wide = ryn_support::parse_unsigned<std::uint64_t>(text);
  auto narrow = ryn_support::parse_unsigned<std::uint16_t>(text);
  // A number that fits 16 bits reads the same at both widths.
  if (narrow && (!wide || *wide != *narrow)) __builtin_trap();
  if (wide && *wide <= 0xFFFF && !narrow) __builtin_trap();
  return 0;
}
