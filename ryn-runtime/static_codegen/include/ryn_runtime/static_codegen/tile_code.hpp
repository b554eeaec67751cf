#pragma once
// The pieces every generator of static tile code shares: the growing word list with
// one builder per instruction form, the register conventions of generated code, the
// contract with the tile-side static runtime (routine symbols and the kernel call
// form), host phase calls and cycle sampling.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime::static_codegen {

// Registers of generated code, by role.
namespace reg {
// Target register of `jump`; the invocation counter in the loop tail; the active flag
// or call condition in template code.
inline constexpr std::uint8_t scratch = 0;
// Record and shared-word base while a template value is loaded.
inline constexpr std::uint8_t record_base = 1;
// Kernel output address; first operand of the runtime routines.
inline constexpr std::uint8_t first_operand = 2;
// The last register a kernel operand may use.
inline constexpr std::uint8_t last_operand = 9;
inline constexpr std::uint8_t worker_barrier_return = 7;
// Set to 1 for special 0xA6; exchange plan address in template code.
inline constexpr std::uint8_t plan_address = 8;
inline constexpr std::uint8_t routine_return = 9;
// Kernels, exchange plans and sampling routines return through it; an exchange row's
// closing word branches through it.
inline constexpr std::uint8_t kernel_return = 10;
inline constexpr std::uint8_t stack_pointer = 11;
inline constexpr std::uint8_t zero = 15;
}  // namespace reg

// Kernel inputs and arguments share $m3 to $m9.
inline constexpr std::uint64_t kKernelOperandRegisters = 7;

// The first word of the idle exchange row; any other first word marks an active step.
inline constexpr std::uint32_t kIdleRowFirstWord = ryn_exchange::sans(0);
// The word that opens every exchange row and per-tile exchange program.
inline constexpr std::uint32_t kExchangeEntryWord = ryn_exchange::kRowEntryWord;

// Static runtime routines that generated code calls.
inline constexpr std::string_view kWorkerBarrier = "ryn_stack_static_worker_barrier";
inline constexpr std::string_view kHostRun = "ryn_stack_static_host_run";
inline constexpr std::string_view kRepeatCall = "ryn_stack_static_repeat_call";
inline constexpr std::string_view kSampleCycle = "ryn_stack_static_sample_cycle";
inline constexpr std::string_view kSampleCycleNext = "ryn_stack_static_sample_cycle_next";
inline constexpr std::string_view kTemplatePatch = "ryn_stack_static_template_patch";
inline constexpr std::string_view kExchangeComputeRun = "ryn_stack_static_exchange_compute_run";
inline constexpr std::string_view kComplete = "ryn_stack_static_complete";

// Every static runtime symbol code generation looks up.
inline constexpr std::array<std::string_view, 8> kRuntimeSymbols = {
    kWorkerBarrier, kHostRun,       kRepeatCall,         kSampleCycle,
    kSampleCycleNext, kTemplatePatch, kExchangeComputeRun, kComplete};

// The symbols of a linked tile image: name to tile address.
using SymbolTable = std::map<std::string, std::uint32_t>;

// The symbol through which a kernel operation is called: "ryn_stack_{operation}".
std::string kernel_symbol(std::string_view operation);

// The address of `name`, or "static runtime has no {} symbol".
std::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols, std::string_view name);

// The tile address of generated word `index` placed from `generated_base`.
std::expected<std::uint32_t, Error> generated_address(std::uint32_t generated_base, std::uint64_t index);

// A tile's control program as it grows. Every builder either appends its words and
// succeeds or appends nothing and returns the encoder's error.
struct TileCode {
  std::vector<std::uint32_t> words;

  void instruction(std::uint32_t word) { words.push_back(word); }
  std::expected<void, Error> setzi(std::uint8_t reg, std::uint32_t immediate);
  std::expected<void, Error> put_special(std::uint8_t special, std::uint8_t reg);
  std::expected<void, Error> add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
  std::expected<void, Error> brz(std::uint8_t reg, std::uint32_t target);
  std::expected<void, Error> call(std::uint32_t target, std::uint8_t return_register);
  // `setzi` $m0 with the target, then the branch through $m0.
  std::expected<void, Error> jump(std::uint32_t target);
  std::expected<void, Error> ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  std::expected<void, Error> st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  std::expected<void, Error> branch(std::uint8_t reg);

  // Rewrites the `brz` at word `index` (appended with a placeholder target) to jump to
  // `target`.
  std::expected<void, Error> patch_brz(std::size_t index, std::uint8_t reg, std::uint32_t target);
  // Rewrites the call at word `index` to call `target`.
  std::expected<void, Error> patch_call(std::size_t index, std::uint32_t target, std::uint8_t return_register);
};

// One host transfer phase as this tile runs it, or several consecutive phases the tile
// runs alike (a tile takes no part in most of the thousands of phases of a graph).
struct HostPhaseCall {
  // Where the code that carries out the phase on this tile lies.
  std::uint32_t address = 0;
  // Whether this tile takes part in the phase's transfer.
  bool active = false;
  // The run-descriptor table of `ryn_stack_static_host_run`; required when active.
  std::optional<std::uint32_t> run_table;
  // The number of consecutive phases the call stands for.
  std::uint32_t phases = 1;
  bool operator==(const HostPhaseCall&) const = default;
};

// The tile's host phase calls, each list in phase order.
struct HostCode {
  // Resident weights, once before the invocation loop.
  std::vector<HostPhaseCall> weights;
  // At the start of every invocation.
  std::vector<HostPhaseCall> inputs;
  // At the end of every invocation.
  std::vector<HostPhaseCall> outputs;
};

// How one tile samples cycle counts.
struct ProfileCode {
  // The tile's first sample word.
  std::uint32_t initial = 0;
  // Per lowered step: a sample right after the step's exchange sync word.
  std::vector<bool> after_sync;
  // Per lowered step: a sample after the step.
  std::vector<bool> after_step;
  // A closing sample after the last step (graph granularity).
  std::optional<std::uint32_t> aggregate_end;
};

// Appends the calls that run `phases` in order: consecutive active phases with one
// code address go to `ryn_stack_static_host_run` together (four words), runs of
// inactive phases to `ryn_stack_static_repeat_call` (three words). A call standing for
// several phases counts as that many phases.
std::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                            std::span<const HostPhaseCall> phases);

// A sample stored at `address` (two words).
std::expected<void, Error> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address);

// A sample at the next sample position when `enabled` is true (one word), else nothing.
std::expected<void, Error> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                  std::optional<bool> enabled);

}  // namespace ryn_runtime::static_codegen
