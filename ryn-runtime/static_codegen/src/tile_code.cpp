// The tile code builder, the routine symbols and the host phase and cycle sample code.

#include "ryn_runtime/static_codegen/tile_code.hpp"

#include <fmt/format.h>

#include "ryn_exchange/instruction.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

// Appends an encoded word, or passes the encoder's error through.
template <class Encoded>
std::expected<void, Error> append(std::vector<std::uint32_t>& words, Encoded encoded) {
  // Builds tile code one encoded 32-bit word at a time. Each TileCode method encodes through
  // ryn_exchange and appends one word, except jump, which appends two. The patch methods overwrite
  // an earlier placeholder word in place. An encoder error is passed through, and words is left
  // unchanged. generated_address turns a word index into a byte address from a base, and symbol
  // resolves runtime routine names. The host-phase and cycle-sample emitters combine these into
  // register setup and calls.
  RYN_TRY_LET(word, std::move(encoded));
  words.push_back(word);
  return {};
}

template <class Encoded>
std::expected<void, Error> replace(std::vector<std::uint32_t>& words, std::size_t index, Encoded encoded) {
  RYN_TRY_LET(word, std::move(encoded));
  // at() throws std::out_of_range for an index not yet emitted. The word is encoded before the
  // write, so a failed encode leaves the old word in place.
  words.at(index) = word;
  return {};
}

}  // namespace

std::string kernel_symbol(std::string_view operation) {
  // For example, "mul" gives "ryn_stack_mul".
  std::string name = "ryn_stack_";
  name += operation;
  return name;
}

std::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols, std::string_view name) {
  if (auto found = symbols.find(std::string(name)); found != symbols.end()) return found->second;
  return std::unexpected(Error::message(fmt::format("static runtime has no {} symbol", name)));
}

// For example, base 0x1000 and index 3 give 0x100C. An index above 32 bits, or a result past
// 0xFFFFFFFF, is an error rather than a wrapped address.
std::expected<std::uint32_t, Error> generated_address(std::uint32_t generated_base, std::uint64_t index) {
  RYN_TRY_LET(narrow_index, ryn_support::narrow<std::uint32_t>(index));
  auto offset = ryn_support::checked_mul<std::uint32_t>(narrow_index, 4);
  if (!offset) return std::unexpected(Error::message("generated code offset overflow"));
  auto address = ryn_support::checked_add<std::uint32_t>(generated_base, *offset);
  if (!address) return std::unexpected(Error::message("generated code address overflow"));
  return *address;
}

std::expected<void, Error> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  return append(words, ryn_exchange::encode_setzi_m(reg, immediate));
}

std::expected<void, Error> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(words, ryn_exchange::encode_put_special_m(special, reg));
}

std::expected<void, Error> TileCode::add_immediate(std::uint8_t destination, std::uint8_t source,
                                                   std::int32_t immediate) {
  return append(words, ryn_exchange::encode_add_m_immediate(destination, source, immediate));
}

std::expected<void, Error> TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  return append(words, ryn_exchange::encode_brz_m_immediate(reg, target));
}

std::expected<void, Error> TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  return append(words, ryn_exchange::encode_call_m_immediate(return_register, target));
}

// Both words are encoded before either is appended, so a failure adds nothing. The jump overwrites
// the scratch register.
std::expected<void, Error> TileCode::jump(std::uint32_t target) {
  RYN_TRY_LET(set, ryn_exchange::encode_setzi_m(reg::scratch, target));
  RYN_TRY_LET(branch, ryn_exchange::encode_br_m(reg::scratch));
  words.push_back(set);
  words.push_back(branch);
  return {};
}

std::expected<void, Error> TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                          std::uint16_t offset) {
  return append(words, ryn_exchange::encode_ld32_m_immediate(destination, base, delta, offset));
}

std::expected<void, Error> TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                          std::uint16_t offset) {
  return append(words, ryn_exchange::encode_st32_m_immediate(source, base, delta, offset));
}

std::expected<void, Error> TileCode::branch(std::uint8_t reg) {
  return append(words, ryn_exchange::encode_br_m(reg));
}

// index is a position in words, not a byte address.
std::expected<void, Error> TileCode::patch_brz(std::size_t index, std::uint8_t reg, std::uint32_t target) {
  return replace(words, index, ryn_exchange::encode_brz_m_immediate(reg, target));
}

std::expected<void, Error> TileCode::patch_call(std::size_t index, std::uint32_t target,
                                                std::uint8_t return_register) {
  return replace(words, index, ryn_exchange::encode_call_m_immediate(return_register, target));
}

std::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                            std::span<const HostPhaseCall> phases) {
  // Looked up before the loop, so a missing repeat-call routine fails even when every phase is
  // active or there are no phases.
  RYN_TRY_LET(repeat_call, symbol(symbols, kRepeatCall));

  std::size_t position = 0;
  while (position < phases.size()) {
    const HostPhaseCall& first = phases[position];
    std::size_t end = position + 1;
    std::uint64_t phase_count = first.phases;
    // An active call joins only an active call at the same address; an inactive call joins any
    // inactive call, and the group uses the first call's address. For example, (active A, 2),
    // (active A, 3), (inactive X, 1), (inactive Y, 4) emit two calls: a host run at A with count
    // 5, and a repeat call at X with count 5.
    auto joins = [&](const HostPhaseCall& next) {
      return first.active ? next.active && next.address == first.address : !next.active;
    };
    for (; end < phases.size() && joins(phases[end]); ++end) phase_count += phases[end].phases;
    const auto count = static_cast<std::uint32_t>(phase_count);
    RYN_TRY(code.setzi(reg::first_operand, count));
    if (first.active) {
      if (!first.run_table) return std::unexpected(Error::message("active host run has no descriptor table"));
      RYN_TRY(code.setzi(3, *first.run_table));
      RYN_TRY(code.setzi(4, first.address));
      RYN_TRY_LET(host_run, symbol(symbols, kHostRun));
      RYN_TRY(code.call(host_run, reg::routine_return));
    } else {
      RYN_TRY(code.setzi(3, first.address));
      RYN_TRY(code.call(repeat_call, reg::routine_return));
    }
    position = end;
  }
  return {};
}

std::expected<void, Error> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address) {
  RYN_TRY(code.setzi(reg::first_operand, address));
  RYN_TRY_LET(sample, symbol(symbols, kSampleCycle));
  // The routine address goes in first_operand, and the call returns through kernel_return.
  return code.call(sample, reg::kernel_return);
}

std::expected<void, Error> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                  std::optional<bool> enabled) {
  // Both nullopt and false emit nothing.
  if (!enabled.value_or(false)) return {};
  RYN_TRY_LET(sample, symbol(symbols, kSampleCycleNext));
  return code.call(sample, reg::kernel_return);
}

}  // namespace ryn_runtime::static_codegen
