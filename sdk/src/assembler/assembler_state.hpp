#pragma once
// What the assembler's stages share: tokens, expression values, the state of sections and
// names while a source is assembled, and the Assembler that walks the source line by line.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/assembler.hpp"

namespace ryn_sdk::assembly {

// ---- Tokens -----------------------------------------------------------------------------

enum class Tok { Ident, Register, Number, String, Punct, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;         // identifier, punctuation or string contents
  std::uint64_t number = 0;  // number value or register index
};

// A failure within one line; the assembler prefixes the source name and line number.
struct Failure {
  std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

// The tokens of one line, ending in an End token.
Result<std::vector<Token>> tokenize(std::string_view line);

// ---- Values -----------------------------------------------------------------------------

struct Value {
  std::int64_t constant = 0;               // the value, or the addend of a symbol
  std::optional<std::string> symbol;       // a relocatable reference
  std::optional<RelocationType> operation;  // a field chosen with a %operator
};

// ---- Sections and symbols ---------------------------------------------------------------

enum class Mode { None, Code, Data };

struct SectionState {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::uint32_t align = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t nobits_size = 0;
  Mode mode = Mode::None;
  // The native trap whose operand words are still to come.
  std::uint32_t native_words_left = 0;
  std::string native_name;

  std::uint32_t size() const { return type == SHT_NOBITS ? nobits_size : static_cast<std::uint32_t>(data.size()); }
};

struct Label {
  std::size_t section = 0;
  std::uint32_t offset = 0;
};

struct NameInfo {
  std::optional<Label> label;
  std::optional<std::int64_t> constant;  // .set
  bool global = false;
  bool external = false;
  bool referenced = false;
  std::uint8_t type = STT_NOTYPE;
  std::uint32_t size = 0;
  std::size_t order = 0;  // definition order
  int line = 0;           // first declaration or definition
};

struct Fixup {
  std::size_t section = 0;
  std::uint32_t offset = 0;
  std::string symbol;
  std::int64_t addend = 0;
  RelocationType type = RelocationType::None;
  int line = 0;
};

struct LocalSymbol {
  std::string name;
  std::size_t section = 0;
  std::uint32_t offset = 0;
  std::uint8_t type = STT_NOTYPE;
  std::string label;  // the label it stands for (empty for mapping symbols)
};

struct Condition {
  bool active = false;      // lines are assembled
  bool taken = false;       // some branch has been active
  bool else_seen = false;
  bool parent_active = true;
};

// The message of a native trap whose operand words have not all been given.
inline std::string missing_native_operands(const SectionState& s) {
  return fmt::format("native {} needs {} more operand words", s.native_name, s.native_words_left);
}

class Assembler {
 public:
  explicit Assembler(const AssembleInput& input) : input_(input) {
    for (const auto& d : input.defines) defines_[d.name] = d.value;
  }

  std::expected<elf::File, SdkError> run();

 private:
  // Lines (directives.cpp): conditionals, labels, then one directive or instruction.
  Result<void> line(std::vector<Token> tokens);
  Result<void> if_directive(const std::string& word, bool active);
  Result<void> elif_else_endif_directive(const std::string& word);

  // Directives (directives.cpp), one handler each.
  Result<void> directive(std::string_view name);
  Result<void> section_directive();
  Result<std::uint32_t> section_flags(std::string_view text);
  Result<void> check_section_name(const std::string& name);
  Result<void> binding_directive(std::string_view name);
  Result<void> type_directive();
  Result<void> size_directive();
  Result<void> align_directive();
  Result<void> set_directive();
  Result<void> data_directive(std::string_view name);
  Result<void> ascii_directive();
  Result<void> space_directive();
  Result<void> reloc_directive();
  Result<void> error_directive();

  // Instructions (instructions.cpp): each handler reads its operands and returns its word.
  Result<void> instruction(std::string_view mnemonic);
  Result<void> native_instruction(SectionState& s);
  Result<std::uint32_t> encode_instruction(std::string_view mnemonic);
  Result<std::uint32_t> register_target_instruction(std::string_view mnemonic);
  Result<std::uint32_t> br_instruction();
  Result<std::uint32_t> put_instruction();
  Result<std::uint32_t> load_store_instruction(std::string_view mnemonic);
  Result<std::uint32_t> add_instruction();
  Result<std::uint32_t> control_instruction(std::string_view mnemonic);
  Result<Value> field_operand(RelocationType field);
  Result<std::uint32_t> instruction_word(const std::expected<std::uint32_t, ryn_exchange::ExchangeError>& word);

  // Token cursor over the current line (expressions.cpp).
  const Token& peek() const { return tokens_[pos_]; }
  const Token& next() { return tokens_[pos_ == tokens_.size() - 1 ? pos_ : pos_++]; }
  bool at_punct(std::string_view p) const { return peek().kind == Tok::Punct && peek().text == p; }
  bool accept(std::string_view p) {
    if (!at_punct(p)) return false;
    ++pos_;
    return true;
  }
  Result<void> expect(std::string_view p);
  Result<void> expect_end();
  Result<std::string> name_operand();
  Result<std::uint8_t> register_operand();
  Result<std::string> string_operand();

  // Expressions (expressions.cpp).
  Result<Value> expression(int min_precedence = 1);
  Result<Value> unary();
  Result<Value> name_value(const std::string& name);
  Result<Value> relocation_operator();
  Result<Value> prefix_operator(const std::string& op);
  Result<std::int64_t> constant_expression();
  Result<std::optional<std::int64_t>> define_value(const std::string& name);
  bool is_defined(const std::string& name) const;

  // Emission (emission.cpp).
  Result<SectionState*> current(bool needs_contents);
  Result<void> enter(Mode mode);
  void emit_bytes(SectionState& s, std::uint64_t value, unsigned width);
  Result<void> emit_data(unsigned width, const Value& value);
  Result<void> emit_word(std::uint32_t word);
  void fixup(const Value& value, RelocationType type);
  Result<void> define_label(const std::string& name);

  // The object (object.cpp).
  std::expected<elf::File, SdkError> finish();
  std::size_t add_local_symbols(elf::File& file, std::map<std::string, std::size_t, std::less<>>& index) const;
  std::expected<void, SdkError> add_global_symbols(elf::File& file,
                                                   std::map<std::string, std::size_t, std::less<>>& index) const;
  std::expected<void, SdkError> add_relocations(elf::File& file, std::size_t first_section_symbol,
                                                const std::map<std::string, std::size_t, std::less<>>& index) const;
  SdkError error_at(int line, std::string_view message) const {
    return SdkError::source(fmt::format("{}:{}: {}", input_.source_name, line, message));
  }

  const AssembleInput& input_;
  std::map<std::string, std::string, std::less<>> defines_;
  std::vector<SectionState> sections_;
  std::map<std::string, std::size_t, std::less<>> section_index_;  // sections_ by name: sources may open many
  std::optional<std::size_t> section_;
  std::map<std::string, NameInfo, std::less<>> names_;
  std::size_t next_order_ = 0;
  std::vector<LocalSymbol> locals_;
  std::vector<Fixup> fixups_;
  std::vector<Condition> conditions_;

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int line_ = 0;
  static constexpr int kMaxDepth = 200;
  int depth_ = 0;
};

}  // namespace ryn_sdk::assembly
