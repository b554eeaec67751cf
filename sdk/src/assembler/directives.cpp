// The assembler's lines and directives: conditional assembly, labels, and one handler per
// directive (sections, symbol bindings and types, alignment, constants, data, relocations).
#include <algorithm>

#include "assembler_state.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::assembly {

// ---- Lines ------------------------------------------------------------------------------

Result<void> Assembler::line(std::vector<Token> tokens) {
  // Each line replaces the shared token buffer and rewinds the cursor, so peek, next and the
  // operand readers that follow all read this line; the buffer ends in an End token, so peek is
  // always in range.
  tokens_ = std::move(tokens);
  pos_ = 0;
  // Activity is read before the conditional check, so a .if inside skipped text records an
  // inactive parent.
  const bool active = conditions_.empty() || conditions_.back().active;
  if (peek().kind == Tok::End) return {};
  // Conditionals are followed even in skipped text.
  if (peek().kind == Tok::Ident) {
    const std::string word = peek().text;
    // Conditionals are handled before the activity check so nesting stays balanced in skipped
    // text: inside a skipped ".if 0", a nested .if pushes an inactive Condition and its .endif
    // pops that one, not the outer one.
    if (word == ".if" || word == ".ifdef" || word == ".ifndef") return if_directive(word, active);
    if (word == ".elif" || word == ".else" || word == ".endif") return elif_else_endif_directive(word);
  }
  if (!active) return {};

  // Labels.
  while (peek().kind == Tok::Ident && tokens_[pos_ + 1].kind == Tok::Punct && tokens_[pos_ + 1].text == ":") {
    // Several labels may share a line, as in "a: b: .word 1". Reading pos_ + 1 stays in range
    // because the current token is an Ident, and only the last token is End.
    const std::string name = peek().text;
    pos_ += 2;
    RYN_TRY(define_label(name));
  }
  if (peek().kind == Tok::End) return {};
  // After the labels, only an identifier can start a directive or an instruction.
  if (peek().kind != Tok::Ident) return fail(fmt::format("unexpected '{}'", peek().text));
  const std::string op = next().text;
  if (op.starts_with(".")) return directive(op);
  return instruction(op);
}

// .if EXPR, .ifdef NAME or .ifndef NAME; inside skipped text only the nesting counts.
Result<void> Assembler::if_directive(const std::string& word, bool active) {
  // Steps past the keyword; the operands start at the next token.
  ++pos_;
  Condition c;
  // When the enclosing text is skipped, the expression or name is not read, and active and taken
  // stay false. Because a later .elif or .else requires parent_active, none of this block's
  // branches ever run.
  c.parent_active = active;
  if (active) {
    bool value = false;
    if (word == ".if") {
      RYN_TRY_LET(v, constant_expression());
      value = v != 0;
    } else {
      RYN_TRY_LET(name, name_operand());
      const bool known = is_defined(name);
      value = word == ".ifdef" ? known : !known;
    }
    RYN_TRY(expect_end());
    c.active = value;
    // taken records that a branch has run, so any later .elif or .else in this block stays
    // inactive.
    c.taken = value;
  }
  conditions_.push_back(c);
  return {};
}

Result<void> Assembler::elif_else_endif_directive(const std::string& word) {
  ++pos_;
  if (conditions_.empty()) return fail(fmt::format("{} without .if", word));
  Condition& c = conditions_.back();
  if (word == ".endif") {
    RYN_TRY(expect_end());
    conditions_.pop_back();
    return {};
  }
  // Once .else is seen, only .endif may follow, and .endif was handled above.
  if (c.else_seen) return fail(fmt::format("{} after .else", word));
  if (word == ".else") {
    RYN_TRY(expect_end());
    c.else_seen = true;
    // For example, ".if 1 … .else" leaves the .else inactive because taken is already true.
    c.active = c.parent_active && !c.taken;
    c.taken = c.taken || c.active;
    return {};
  }
  // The .elif expression is read only when no branch has run yet. After a taken branch, its
  // operands are never parsed, so names in them are not looked up.
  c.active = false;
  if (c.parent_active && !c.taken) {
    RYN_TRY_LET(v, constant_expression());
    RYN_TRY(expect_end());
    c.active = v != 0;
    c.taken = c.active;
  }
  return {};
}

// ---- Directives -------------------------------------------------------------------------

Result<void> Assembler::directive(std::string_view name) {
  // Dispatch uses exact names; any other dot-name fails below.
  if (name == ".section") return section_directive();
  if (name == ".global" || name == ".extern") return binding_directive(name);
  if (name == ".type") return type_directive();
  if (name == ".size") return size_directive();
  if (name == ".align") return align_directive();
  if (name == ".set") return set_directive();
  if (name == ".byte" || name == ".half" || name == ".word" || name == ".dword") return data_directive(name);
  if (name == ".ascii") return ascii_directive();
  if (name == ".space") return space_directive();
  if (name == ".reloc") return reloc_directive();
  if (name == ".error") return error_directive();
  return fail(fmt::format("unknown directive {}", name));
}

// The section flags of a .section directive's "awx" text.
Result<std::uint32_t> Assembler::section_flags(std::string_view text) {
  // Each letter sets one flag, so a repeated letter changes nothing and an empty string gives no
  // flags.
  std::uint32_t flags = 0;
  for (char f : text) {
    if (f == 'a') flags |= SHF_ALLOC;
    else if (f == 'w') flags |= SHF_WRITE;
    else if (f == 'x') flags |= SHF_EXECINSTR;
    else return fail(fmt::format("unknown section flag '{}'", f));
  }
  return flags;
}

// Names of the sections the SDK writes itself.
Result<void> Assembler::check_section_name(const std::string& name) {
  static constexpr std::string_view kReserved[] = {".symtab", ".strtab", ".shstrtab", ".comment", ".kelc.options"};
  for (auto reserved : kReserved) {
    if (name == reserved) return fail(fmt::format("section name {} is reserved", name));
  }
  // Rejects every name that begins with ".rel", not only relocation section names.
  if (name.starts_with(".rel")) return fail(fmt::format("section name {} is reserved", name));
  return {};
}

// .section NAME[, "awx"[, @nobits]]: opens a new section or returns to one.
Result<void> Assembler::section_directive() {
  RYN_TRY_LET(section_name, name_operand());
  std::uint32_t flags = 0;
  std::uint32_t type = SHT_PROGBITS;
  // Keeps a bare reopen, which accepts the section as it is, apart from a reopen that names its
  // flags and must match them.
  bool flags_given = false;
  if (accept(",")) {
    RYN_TRY_LET(text, string_operand());
    flags_given = true;
    RYN_TRY_LET(given, section_flags(text));
    flags = given;
    if (accept(",")) {
      RYN_TRY(expect("@"));
      RYN_TRY_LET(kind, name_operand());
      if (kind == "nobits") type = SHT_NOBITS;
      else if (kind != "progbits") return fail(fmt::format("unknown section type @{}", kind));
    }
  }
  RYN_TRY(expect_end());
  RYN_TRY(check_section_name(section_name));
  // Leaving a section while a native trap still waits for operand words would split the trap, so
  // the switch fails.
  if (section_ && sections_[*section_].native_words_left != 0) {
    return fail(missing_native_operands(sections_[*section_]));
  }
  if (auto it = section_index_.find(section_name); it != section_index_.end()) {
    const SectionState& open = sections_[it->second];
    // A given flags string also fixes the type as progbits unless @nobits follows. For example,
    // reopening a @nobits section with "aw" alone fails.
    if (flags_given && (open.flags != flags || open.type != type)) {
      return fail(fmt::format("section {} reopened with other flags", section_name));
    }
    section_ = it->second;
    return {};
  }
  SectionState s;
  s.name = section_name;
  s.flags = flags;
  s.type = type;
  // Executable sections start at 4-byte alignment for instruction words; other sections start at
  // 1.
  s.align = (flags & SHF_EXECINSTR) != 0 ? 4 : 1;
  // The new index is the vector size taken before the push.
  section_ = sections_.size();
  section_index_.emplace(section_name, *section_);
  sections_.push_back(std::move(s));
  return {};
}

// .global NAME, ... or .extern NAME, ...
Result<void> Assembler::binding_directive(std::string_view name) {
  do {
    RYN_TRY_LET(symbol, name_operand());
    // Names beginning with .L are local labels and never bound.
    if (symbol.starts_with(".L")) return fail(fmt::format("{} names a local label", name));
    NameInfo& info = names_[symbol];
    if (info.line == 0) info.line = line_;
    if (name == ".global") {
      if (info.external) return fail(fmt::format("{} is declared .extern", symbol));
      // Globality must be known before the label is defined, so .global must come first.
      if (info.label) return fail(fmt::format(".global {} must come before its definition", symbol));
      info.global = true;
    } else {
      // A name already defined here or declared .global cannot become external.
      if (info.label || info.constant || info.global) return fail(fmt::format("{} is defined here", symbol));
      info.external = true;
      info.order = next_order_++;
    }
  } while (accept(","));
  return expect_end();
}

// .type NAME, @function|@object
Result<void> Assembler::type_directive() {
  RYN_TRY_LET(symbol, name_operand());
  RYN_TRY(expect(","));
  RYN_TRY(expect("@"));
  RYN_TRY_LET(kind, name_operand());
  RYN_TRY(expect_end());
  // This creates the name's entry if it is absent, so the type may be given before the label is
  // defined.
  NameInfo& info = names_[symbol];
  if (kind == "function") info.type = STT_FUNC;
  else if (kind == "object") info.type = STT_OBJECT;
  else return fail(fmt::format("unknown symbol type @{}", kind));
  return {};
}

// .size NAME: from the label to the current end of its section.
Result<void> Assembler::size_directive() {
  RYN_TRY_LET(symbol, name_operand());
  RYN_TRY(expect_end());
  auto it = names_.find(symbol);
  if (it == names_.end() || !it->second.label || !section_ || it->second.label->section != *section_) {
    return fail(fmt::format(".size {} outside the section that defines it", symbol));
  }
  // For example, a label at offset 8 in a section that is now 20 bytes long gets size 12.
  it->second.size = sections_[*section_].size() - it->second.label->offset;
  return {};
}

// .align N: pads the section and raises its alignment.
Result<void> Assembler::align_directive() {
  RYN_TRY_LET(v, constant_expression());
  RYN_TRY(expect_end());
  // A power of two has exactly one bit set, so v & (v - 1) is zero. For 12, 12 & 11 is 8, and the
  // directive fails.
  if (v <= 0 || v > 4096 || (v & (v - 1)) != 0) return fail(fmt::format("alignment {} is not a power of two up to 4096", v));
  RYN_TRY_LET(s, current(false));
  if (s->native_words_left != 0) return fail(missing_native_operands(*s));
  const auto alignment = static_cast<std::uint32_t>(v);
  // Alignment only grows; a smaller .align never lowers it.
  s->align = std::max(s->align, alignment);
  // A @nobits section only rounds its size, with overflow checked. Other sections get zero bytes:
  // a 5-byte section aligned to 4 gains 3 bytes and reaches 8.
  if (s->type == SHT_NOBITS) {
    const auto size = ryn_support::checked_align_up(s->nobits_size, alignment);
    if (!size) return fail(fmt::format("section {} is larger than 4 GiB", s->name));
    s->nobits_size = *size;
  } else {
    while (s->data.size() % alignment != 0) s->data.push_back(0);
  }
  return {};
}

// .set NAME, EXPR: a constant, absolute in the symbol table when the name is global.
Result<void> Assembler::set_directive() {
  RYN_TRY_LET(symbol, name_operand());
  RYN_TRY(expect(","));
  RYN_TRY_LET(v, constant_expression());
  RYN_TRY(expect_end());
  NameInfo& info = names_[symbol];
  // A name gets one value: not a second .set, and not a name that is already a label or .extern.
  if (info.label || info.constant || info.external) return fail(fmt::format("{} is already defined", symbol));
  // A local name used before its .set is rejected; a global one is allowed.
  if (info.referenced && !info.global) return fail(fmt::format("{} is used before its .set", symbol));
  // A global constant becomes an absolute symbol, so it must fit an unsigned 32-bit value.
  if (info.global && (v < 0 || v > 0xFFFFFFFF)) return fail(fmt::format("absolute symbol {} does not fit 32 bits", symbol));
  info.constant = v;
  info.order = next_order_++;
  if (info.line == 0) info.line = line_;
  return {};
}

// .byte/.half/.word/.dword EXPR, ...
Result<void> Assembler::data_directive(std::string_view name) {
  // Only .dword reaches the final 8, because directive() sends just these four names here.
  const unsigned width = name == ".byte" ? 1 : name == ".half" ? 2 : name == ".word" ? 4 : 8;
  do {
    // The value may name a symbol; emit_data writes its bytes.
    RYN_TRY_LET(v, expression());
    RYN_TRY(emit_data(width, v));
  } while (accept(","));
  return expect_end();
}

// .ascii "TEXT", ...
Result<void> Assembler::ascii_directive() {
  do {
    RYN_TRY_LET(text, string_operand());
    // Casting through unsigned char keeps high bytes positive: 0xE9 becomes 233, not -23.
    for (char c : text) RYN_TRY(emit_data(1, Value{static_cast<unsigned char>(c), {}, {}}));
  } while (accept(","));
  return expect_end();
}

// .space N: zero bytes, or size alone in a @nobits section.
Result<void> Assembler::space_directive() {
  RYN_TRY_LET(v, constant_expression());
  RYN_TRY(expect_end());
  // A single .space is limited to 0x100000 bytes.
  if (v < 0 || v > 0x100000) return fail(fmt::format(".space {} is out of range", v));
  RYN_TRY_LET(s, current(false));
  if (s->type == SHT_NOBITS) {
    const auto size = ryn_support::checked_add(s->nobits_size, static_cast<std::uint32_t>(v));
    if (!size) return fail(fmt::format("section {} is larger than 4 GiB", s->name));
    s->nobits_size = *size;
    return {};
  }
  // Bytes go through emit_data one at a time, with the same section checks as .byte 0.
  for (std::int64_t k = 0; k < v; ++k) RYN_TRY(emit_data(1, Value{}));
  return {};
}

// .reloc none, SYMBOL: a record that keeps the symbol's section in a link.
Result<void> Assembler::reloc_directive() {
  RYN_TRY_LET(kind, name_operand());
  if (kind != "none") return fail(fmt::format("unknown .reloc kind {}", kind));
  RYN_TRY(expect(","));
  RYN_TRY_LET(v, expression());
  RYN_TRY(expect_end());
  // Only a plain symbol with an optional addend is accepted; a %operator or a bare constant fails.
  if (!v.symbol || v.operation) return fail(".reloc needs a symbol");
  // Only the check matters here: the line fails unless there is a section that can hold contents.
  // The returned section is discarded.
  RYN_TRY(current(true));
  fixup(v, RelocationType::None);
  return {};
}

// .error "TEXT": stops the assembly with the text.
Result<void> Assembler::error_directive() {
  RYN_TRY_LET(text, string_operand());
  // line() reaches this only in active text, so an .error inside a skipped conditional never stops
  // the assembly.
  return fail(text);
}

}  // namespace ryn_sdk::assembly
