#pragma once
// The code of static templates: the loads that fetch a template value for the running
// instance, the exchange routine all template bodies of a tile share, and the bodies.
//
// A body is called with return register $m9 and the record half addresses in the
// caller's frame words 0 and 1 (or in $m2 and $m3). Its frame is four words below the
// caller's $m11: the primary and secondary record half addresses and its saved return
// address. It returns through $m9 with $m11 restored; every other register may change.

#include <cstdint>
#include <expected>
#include <vector>

#include "ryn_runtime/error.hpp"
#include "ryn_runtime/static_codegen/template_plan.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"

namespace ryn_runtime::static_codegen {

// Appends the words that load `value` of the running instance into `target`; only $m1
// changes besides the target.
std::expected<void, Error> emit_template_value(TileCode& code, const TemplateValue& value, std::uint8_t target,
                                               std::uint32_t shared_address, std::uint16_t record_split);

// Appends the template exchange routine (six words) and returns its address. It is
// called through $m9 with the active flag in $m0 and the exchange plan in $m8; an idle
// instance skips the worker barrier.
std::expected<std::uint32_t, Error> emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                                                  std::uint32_t generated_base);

// Appends the body of `plan`. `profile_after_step`, when given, decides by template
// step index whether a cycle sample follows the step.
std::expected<void, Error> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                     const SymbolTable& symbols, std::uint32_t template_exchange,
                                                     std::uint32_t generated_base,
                                                     bool record_addresses_in_parent_frame,
                                                     const std::vector<bool>* profile_after_step);

}  // namespace ryn_runtime::static_codegen
