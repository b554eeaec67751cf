// The code of static templates: value loads, the shared exchange routine and the bodies.

#include "ryn_runtime/static_codegen/template_routines.hpp"

#include <algorithm>

#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

// Body frame words, addressed from $m11.
constexpr std::uint16_t kFramePrimary = 0;
// Emits the tile code that runs a static template: one shared exchange routine, and a body that
// reads per-instance values from records reached through a 16-byte stack frame. The body prologue
// saves the two record base pointers, taken from $2 and $3 or from the caller's frame, and also
// saves its return register. Each value load then picks the primary or secondary base by slot, or
// sets a constant or reads a shared word. Exchange steps fill plan words and call the exchange
// routine, which calls the worker barrier only when scratch is nonzero and then branches into the
// plan. Compute steps load operands and branch or call into a kernel, optionally skipped by a
// condition.
constexpr std::uint16_t kFrameSecondary = 1;
constexpr std::uint16_t kFrameReturn = 2;
// The caller's template frame lies directly above the body frame.
constexpr std::uint16_t kParentFramePrimary = 4;
constexpr std::uint16_t kParentFrameSecondary = 5;
// The prologue subtracts these sixteen bytes, which are four words. After that, the caller's frame
// words 0 and 1 are read at offsets 4 and 5.
constexpr std::int32_t kFrameBytes = 16;

std::expected<void, Error> load_record_slot(TileCode& code, std::uint16_t slot, std::uint8_t target,
                                            std::uint16_t record_split) {
  // Slots below record_split are read from the primary record, and the rest from the secondary at
  // slot - record_split. For example, with split 10, slot 12 reads word 2 through the secondary
  // base.
  const bool primary = slot < record_split;
  const std::uint16_t half = primary ? kFramePrimary : kFrameSecondary;
  const auto offset = static_cast<std::uint16_t>(primary ? slot : slot - record_split);
  // The base is reloaded from the frame on every load, and record_base is overwritten each time.
  RYN_TRY(code.ld32(reg::record_base, reg::stack_pointer, reg::zero, half));
  return code.ld32(target, reg::record_base, reg::zero, offset);
}

}  // namespace

std::expected<void, Error> emit_template_value(TileCode& code, const TemplateValue& value, std::uint8_t target,
                                               std::uint32_t shared_address, std::uint16_t record_split) {
  if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.where)) {
    return code.setzi(target, constant->value);
  }
  if (const auto* record = std::get_if<TemplateValue::Record>(&value.where)) {
    return load_record_slot(code, record->slot, target, record_split);
  }
  if (const auto* shifted = std::get_if<TemplateValue::RecordOffset>(&value.where)) {
    RYN_TRY(load_record_slot(code, shifted->slot, target, record_split));
    // Adds in steps clamped to the signed 16-bit range. For example, offset 40000 becomes 32767,
    // then 7233.
    std::int64_t remaining = shifted->offset;
    while (remaining != 0) {
      const std::int64_t step = std::clamp<std::int64_t>(remaining, -32768, 32767);
      RYN_TRY(code.add_immediate(target, target, static_cast<std::int32_t>(step)));
      remaining -= step;
    }
    return {};
  }
  // Only Shared is left after the three checks above.
  const auto& shared = std::get<TemplateValue::Shared>(value.where);
  // The shared table address also goes through record_base, so this form overwrites that register
  // too.
  RYN_TRY(code.setzi(reg::record_base, shared_address));
  return code.ld32(target, reg::record_base, reg::zero, shared.index);
}

std::expected<std::uint32_t, Error> emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                                                  std::uint32_t generated_base) {
  // The layout is fixed: entry word, brz, barrier call, setzi, branch into the plan, then the
  // return branch. The addresses start + 3 and start + 5 hold only while each helper appends
  // exactly one word.
  const std::size_t start = code.words.size();
  RYN_TRY_LET(routine, generated_address(generated_base, start));
  RYN_TRY_LET(after_barrier, generated_address(generated_base, start + 3));
  RYN_TRY_LET(after_plan, generated_address(generated_base, start + 5));
  code.instruction(kExchangeEntryWord);
  const std::size_t skip_barrier = code.words.size();
  // Scratch carries the step's active value from the body. When scratch is zero, the patched
  // branch jumps past the barrier call.
  RYN_TRY(code.brz(reg::scratch, 0));
  RYN_TRY(code.call(worker_barrier, reg::worker_barrier_return));
  // The plan returns through $m10 to the routine's own return branch.
  RYN_TRY(code.setzi(reg::kernel_return, after_plan));
  RYN_TRY(code.branch(reg::plan_address));
  RYN_TRY(code.branch(reg::routine_return));
  RYN_TRY(code.patch_brz(skip_barrier, reg::scratch, after_barrier));
  // This is the byte address of the entry word, which body steps call through routine_return.
  return routine;
}

namespace {

// Appends each step's code in order, so the word positions passed to land_brz and
// generated_address are only valid while nothing else is appended in between.
struct BodyEmitter {
  TileCode& code;
  const StaticTemplatePlan& plan;
  const SymbolTable& symbols;
  std::uint32_t template_exchange;
  std::uint32_t generated_base;

  std::expected<void, Error> load(const TemplateValue& value, std::uint8_t target) {
    return emit_template_value(code, value, target, plan.shared_address, plan.record_split);
  }

  // Rewrites the placeholder `brz` at `index` to skip to the next word to be appended.
  std::expected<void, Error> land_brz(std::size_t index, std::uint8_t reg) {
    RYN_TRY_LET(target, generated_address(generated_base, code.words.size()));
    return code.patch_brz(index, reg, target);
  }

  std::expected<void, Error> exchange(const StaticTemplateStep::Exchange& step) {
    if (!step.plan_words.empty()) {
      RYN_TRY(load(step.plan_address, reg::plan_address));
      for (const auto& word : step.plan_words) {
        // Register 3 stages every stored word.
        RYN_TRY(load(word.value, 3));
        RYN_TRY(code.st32(3, reg::plan_address, reg::zero, word.index));
      }
    }
    if (step.sender_instruction) {
      // A sender patch needs a destination: either its own address or an offset inside the plan.
      if (!step.sender_address && !step.sender_word_offset) {
        return std::unexpected(Error::message("template exchange sender instruction has no word offset"));
      }
      RYN_TRY(load(*step.sender_instruction, 3));
      // An instance without a sender patch (instruction 0) skips the store.
      const std::size_t skip = code.words.size();
      RYN_TRY(code.brz(3, 0));
      if (step.sender_address) {
        // This branch replaces plan_address with the sender address, which is why the plan address
        // is loaded again before the call.
        RYN_TRY(load(*step.sender_address, reg::plan_address));
        RYN_TRY(code.st32(3, reg::plan_address, reg::zero, 0));
      } else {
        RYN_TRY(load(step.plan_address, reg::plan_address));
        RYN_TRY(code.st32(3, reg::plan_address, reg::zero, *step.sender_word_offset));
      }
      RYN_TRY(land_brz(skip, 3));
    }
    RYN_TRY(load(step.plan_address, reg::plan_address));
    RYN_TRY(load(step.active, reg::scratch));
    // The call overwrites routine_return; the body restores its own return address from the frame
    // at the end.
    return code.call(template_exchange, reg::routine_return);
  }

  std::expected<void, Error> compute(const StaticTemplateStep::Compute& step) {
    // All loads come before the conditional branch, so they run even when the condition is zero.
    // The loads write only their target and record_base, which leaves scratch intact for the brz.
    if (step.condition) RYN_TRY(load(*step.condition, reg::scratch));
    if (step.kernel) RYN_TRY(load(*step.kernel, reg::plan_address));
    for (std::size_t k = 0; k < step.operands.size(); ++k) {
      // Operand k goes to register first_operand + k; a register number past 255 fails the
      // narrowing.
      RYN_TRY_LET(target, ryn_support::narrow<std::uint8_t>(k + reg::first_operand));
      RYN_TRY(load(step.operands[k], target));
    }
    std::optional<std::size_t> skip;
    if (step.condition) {
      skip = code.words.size();
      RYN_TRY(code.brz(reg::scratch, 0));
    }
    if (step.kernel) {
      // The kernel returns through $m10 to the word after the branch.
      RYN_TRY_LET(after_call, generated_address(generated_base, code.words.size() + 2));
      RYN_TRY(code.setzi(reg::kernel_return, after_call));
      RYN_TRY(code.branch(reg::plan_address));
    } else {
      // Without a loaded kernel, the kernel is found by name as ryn_stack_<operation> and called
      // directly.
      RYN_TRY_LET(kernel, symbol(symbols, kernel_symbol(step.operation)));
      RYN_TRY(code.call(kernel, reg::kernel_return));
    }
    if (skip) RYN_TRY(land_brz(*skip, reg::scratch));
    return {};
  }
};

}  // namespace

std::expected<void, Error> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                     const SymbolTable& symbols, std::uint32_t template_exchange,
                                                     std::uint32_t generated_base,
                                                     bool record_addresses_in_parent_frame,
                                                     const std::vector<bool>* profile_after_step) {
  BodyEmitter body{code, plan, symbols, template_exchange, generated_base};

  // The frame is reserved first, so the caller's frame then sits at word offsets 4 and 5.
  RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, -kFrameBytes));
  // When set, $2 and $3 are overwritten with the caller's saved record bases before being stored
  // in this frame.
  if (record_addresses_in_parent_frame) {
    RYN_TRY(code.ld32(2, reg::stack_pointer, reg::zero, kParentFramePrimary));
    RYN_TRY(code.ld32(3, reg::stack_pointer, reg::zero, kParentFrameSecondary));
  }
  RYN_TRY(code.st32(2, reg::stack_pointer, reg::zero, kFramePrimary));
  RYN_TRY(code.st32(3, reg::stack_pointer, reg::zero, kFrameSecondary));
  // Saved because every exchange call overwrites routine_return.
  RYN_TRY(code.st32(reg::routine_return, reg::stack_pointer, reg::zero, kFrameReturn));

  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& step = plan.steps[i].step;
    if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step)) {
      RYN_TRY(body.exchange(*exchange));
    } else if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step)) {
      RYN_TRY(body.compute(*compute));
    }
    std::optional<bool> sample;
    // A null or shorter profile vector means no sample after the remaining steps.
    if (profile_after_step && i < profile_after_step->size()) sample = (*profile_after_step)[i];
    RYN_TRY(emit_next_cycle_sample(code, symbols, sample));
  }

  RYN_TRY(code.ld32(reg::routine_return, reg::stack_pointer, reg::zero, kFrameReturn));
  RYN_TRY(code.add_immediate(reg::stack_pointer, reg::stack_pointer, kFrameBytes));
  return code.branch(reg::routine_return);
}

}  // namespace ryn_runtime::static_codegen
