#pragma once
// Expected instruction words of generated code, spelled the way the code reads.

#include <cstdint>

#include "ryn_exchange/instruction.hpp"

namespace ryn_runtime::static_codegen::words {

inline std::uint32_t setzi(std::uint8_t r, std::uint32_t v) { return ryn_exchange::encode_setzi_m(r, v).value(); }
inline std::uint32_t call(std::uint32_t target, std::uint8_t ret) {
  return ryn_exchange::encode_call_m_immediate(ret, target).value();
}
inline std::uint32_t brz(std::uint8_t r, std::uint32_t target) {
  return ryn_exchange::encode_brz_m_immediate(r, target).value();
}
inline std::uint32_t br(std::uint8_t r) { return ryn_exchange::encode_br_m(r).value(); }
inline std::uint32_t add(std::uint8_t d, std::uint8_t s, std::int32_t v) {
  return ryn_exchange::encode_add_m_immediate(d, s, v).value();
}
// ld32 `d` from word `offset` at `base` (delta $m15).
inline std::uint32_t ld32(std::uint8_t d, std::uint8_t base, std::uint16_t offset) {
  return ryn_exchange::encode_ld32_m_immediate(d, base, 15, offset).value();
}
// st32 `s` to word `offset` at `base` (delta $m15).
inline std::uint32_t st32(std::uint8_t s, std::uint8_t base, std::uint16_t offset) {
  return ryn_exchange::encode_st32_m_immediate(s, base, 15, offset).value();
}

}  // namespace ryn_runtime::static_codegen::words
