/*
 * GoogleTest PrintTo overloads for the code generator's index ranges, record words, template
 * values and patch entries, so failed EXPECT_EQ checks and PrintToString show them as text such as
 * Record(1) or (0, Delta(4)). Each overload sits in its type's own namespace, where GoogleTest's
 * argument-dependent lookup finds it. The patch entry printer reuses the word printer for new
 * words.
 */
#pragma once
// Readable test failure output for the code generator's values.

#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "ryn_runtime/static_codegen/template_records.hpp"

namespace ryn_runtime {

// Printed half-open, the way IndexRange is used: {2, 4} shows as [2, 4).
inline void PrintTo(const IndexRange& r, std::ostream* os) { *os << '[' << r.start << ", " << r.end << ')'; }

}  // namespace ryn_runtime

namespace ryn_runtime::static_codegen {

inline void PrintTo(const StaticTemplateRecordWord& w, std::ostream* os) {
  // A word that is not a value is read as a symbol; values print in hex, so 5 shows as Value(0x5).
  if (const auto* v = w.as_value()) {
    *os << fmt::format("Value({:#x})", v->word);
  } else {
    *os << "Symbol(" << w.as_symbol()->name << ')';
  }
}

inline void PrintTo(const TemplateValue& v, std::ostream* os) {
  std::visit(
      [os](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each alternative has its own if constexpr branch; an alternative without one would print
        // nothing.
        if constexpr (std::is_same_v<T, TemplateValue::Constant>) *os << fmt::format("Constant({:#x})", x.value);
        if constexpr (std::is_same_v<T, TemplateValue::Record>) *os << "Record(" << x.slot << ')';
        if constexpr (std::is_same_v<T, TemplateValue::RecordOffset>)
          *os << "RecordOffset(" << x.slot << ", " << x.offset << ')';
        if constexpr (std::is_same_v<T, TemplateValue::Shared>) *os << "Shared(" << x.index << ')';
      },
      v.where);
}

inline void PrintTo(const TemplatePatchEntry& e, std::ostream* os) {
  *os << '(' << e.slot << ", ";
  // A change that is not a Delta is read as a Word and printed through the word printer above,
  // e.g. (2, Word(Symbol(ryn_stack_b))).
  if (const auto* d = std::get_if<StaticTemplatePatchValue::Delta>(&e.value.change)) {
    *os << "Delta(" << d->delta << ')';
  } else {
    *os << "Word(";
    PrintTo(std::get<StaticTemplatePatchValue::Word>(e.value.change).word, os);
    *os << ')';
  }
  *os << ')';
}

}  // namespace ryn_runtime::static_codegen
