// The tile code builder, the routine symbols and the host phase and cycle sample code.

#include "ryn_runtime/static_codegen/tile_code.hpp"

#include <fmt/format.h>

#include "ryn_exchange/instruction.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime::static_codegen {

namespace {

// Appends an encoded word, or passes the encoder's error through.
template <class Encoded>
std::expected<void, Error> append(std::vector<std::uint32_t>& words, Encoded encoded) {
  if (!encoded) return std::unexpected(Error(std::move(encoded.error())));
  words.push_back(*encoded);
  return {};
}

template <class Encoded>
std::expected<void, Error> replace(std::vector<std::uint32_t>& words, std::size_t index, Encoded encoded) {
  if (!encoded) return std::unexpected(Error(std::move(encoded.error())));
  words.at(index) = *encoded;
  return {};
}

}  // namespace

std::string kernel_symbol(std::string_view operation) {
  std::string name = "ryn_stack_";
  name += operation;
  return name;
}

std::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols, std::string_view name) {
  if (auto found = symbols.find(std::string(name)); found != symbols.end()) return found->second;
  return std::unexpected(Error::message(fmt::format("static runtime has no {} symbol", name)));
}

std::expected<std::uint32_t, Error> generated_address(std::uint32_t generated_base, std::uint64_t index) {
  auto narrow_index = ryn_support::narrow<std::uint32_t>(index);
  if (!narrow_index) return std::unexpected(narrow_index.error());
  auto offset = ryn_support::checked_mul<std::uint32_t>(*narrow_index, 4);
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

std::expected<void, Error> TileCode::jump(std::uint32_t target) {
  auto set = ryn_exchange::encode_setzi_m(reg::scratch, target);
  auto branch = ryn_exchange::encode_br_m(reg::scratch);
  if (!set) return std::unexpected(Error(std::move(set.error())));
  if (!branch) return std::unexpected(Error(std::move(branch.error())));
  words.push_back(*set);
  words.push_back(*branch);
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

std::expected<void, Error> TileCode::patch_brz(std::size_t index, std::uint8_t reg, std::uint32_t target) {
  return replace(words, index, ryn_exchange::encode_brz_m_immediate(reg, target));
}

std::expected<void, Error> TileCode::patch_call(std::size_t index, std::uint32_t target,
                                                std::uint8_t return_register) {
  return replace(words, index, ryn_exchange::encode_call_m_immediate(return_register, target));
}

std::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                            std::span<const HostPhaseCall> phases) {
  auto repeat_call = symbol(symbols, kRepeatCall);
  if (!repeat_call) return std::unexpected(repeat_call.error());

  std::size_t position = 0;
  while (position < phases.size()) {
    const HostPhaseCall& first = phases[position];
    std::size_t end = position + 1;
    std::uint64_t phase_count = first.phases;
    auto joins = [&](const HostPhaseCall& next) {
      return first.active ? next.active && next.address == first.address : !next.active;
    };
    for (; end < phases.size() && joins(phases[end]); ++end) phase_count += phases[end].phases;
    const auto count = static_cast<std::uint32_t>(phase_count);
    if (auto r = code.setzi(reg::first_operand, count); !r) return r;
    if (first.active) {
      if (!first.run_table) return std::unexpected(Error::message("active host run has no descriptor table"));
      if (auto r = code.setzi(3, *first.run_table); !r) return r;
      if (auto r = code.setzi(4, first.address); !r) return r;
      auto host_run = symbol(symbols, kHostRun);
      if (!host_run) return std::unexpected(host_run.error());
      if (auto r = code.call(*host_run, reg::routine_return); !r) return r;
    } else {
      if (auto r = code.setzi(3, first.address); !r) return r;
      if (auto r = code.call(*repeat_call, reg::routine_return); !r) return r;
    }
    position = end;
  }
  return {};
}

std::expected<void, Error> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address) {
  if (auto r = code.setzi(reg::first_operand, address); !r) return r;
  auto sample = symbol(symbols, kSampleCycle);
  if (!sample) return std::unexpected(sample.error());
  return code.call(*sample, reg::kernel_return);
}

std::expected<void, Error> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                  std::optional<bool> enabled) {
  if (!enabled.value_or(false)) return {};
  auto sample = symbol(symbols, kSampleCycleNext);
  if (!sample) return std::unexpected(sample.error());
  return code.call(*sample, reg::kernel_return);
}

}  // namespace ryn_runtime::static_codegen
