#pragma once
// Planned static templates: the steps a shared template body carries out, the
// per-instance records it reads, the patches between instances and where they lie.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ryn_runtime/static_codegen/template_records.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime::static_codegen {

// The sender patch of one exchange step of a template instance: the plan word that
// must hold this instance's sender instruction.
struct StaticPlanPatch {
  std::uint32_t word_address = 0;
  std::uint16_t word_offset = 0;
  std::uint32_t instruction = 0;
  bool operator==(const StaticPlanPatch&) const = default;
};

// A plan word that differs between the instances.
struct TemplatePlanWord {
  std::uint16_t index = 0;
  TemplateValue value;
  bool operator==(const TemplatePlanWord&) const = default;
};

// One step of a template body.
struct StaticTemplateStep {
  // One exchange epoch of an exchange phase.
  struct Exchange {
    std::optional<std::uint16_t> sender_word_offset;
    // Present only when the instances' sender patches disagree on the word offset.
    std::optional<TemplateValue> sender_address;
    // Present exactly when `sender_word_offset` is.
    std::optional<TemplateValue> sender_instruction;
    // In increasing word index.
    std::vector<TemplatePlanWord> plan_words;
    TemplateValue plan_address;
    TemplateValue active;
    bool operator==(const Exchange&) const = default;
  };
  // One kernel call position of a compute phase.
  struct Compute {
    std::string operation;
    // Output address, input addresses, then arguments; operand i goes to $m(2 + i).
    std::vector<TemplateValue> operands;
    // Present when the instances call different kernels.
    std::optional<TemplateValue> kernel;
    // Present when some instance lacks the call.
    std::optional<TemplateValue> condition;
    bool operator==(const Compute&) const = default;
  };
  // A compute phase in which no instance calls a kernel.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };

  std::variant<Exchange, Compute, Idle> step = Idle{};
  bool operator==(const StaticTemplateStep&) const = default;
};

// One planned template of a tile.
struct StaticTemplatePlan {
  std::string name;
  // Per instance, the lowered steps it covers, back to back.
  std::vector<IndexRange> instance_steps;
  // Per instance, the addresses of the record's primary and secondary halves.
  std::vector<std::uint32_t> record_addresses;
  std::vector<std::uint32_t> record_secondary_addresses;
  // Record words in the primary half: ceil(record words / 2).
  std::uint16_t record_split = 0;
  // Per instance, its record.
  std::vector<StaticTemplateRecord> records;
  // Per patch, the addresses of its four parts (in the order of template_patch_ranges).
  std::vector<std::vector<std::uint32_t>> patch_addresses;
  // Patch 0 is empty; patch i turns record i - 1 into record i; a cyclic template has
  // one more that turns the last record back into record 0.
  std::vector<StaticTemplatePatch> patches;
  std::uint32_t shared_address = 0;
  std::vector<StaticTemplateRecordWord> shared;
  std::vector<StaticTemplateStep> steps;

  bool operator==(const StaticTemplatePlan&) const = default;
};

}  // namespace ryn_runtime::static_codegen
