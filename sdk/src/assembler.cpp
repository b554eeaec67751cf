/*
 * Turns tile source text into a relocatable ELF object in memory. run cuts the text into lines,
 * tokenize splits each line, and line follows .if blocks, defines labels and hands the rest to
 * directive or instruction. Operands pass through expression and unary, which fold constants and
 * keep at most one symbol plus an addend, optionally tagged by a % operator. Emission appends
 * little-endian bytes to the current SectionState and records code/data mapping symbols, local
 * labels and Fixups, all in creation order. finish then lays out sections, the file and section
 * symbols, locals, and globals in definition order, and resolves each Fixup to a REL or RELA
 * record.
 */
#include "ryn_sdk/assembler.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_sdk {
namespace {

using elf::File;

// ---- Tokens -----------------------------------------------------------------------------

enum class Tok { Ident, Register, Number, String, Punct, End };

// A lexical token; kind tells which of text and number carry its value.
struct Token {
  Tok kind = Tok::End;
  // Numbers and registers also keep their source spelling here, which error messages quote.
  std::string text;         // identifier, punctuation or string contents
  std::uint64_t number = 0;  // number value or register index
};

// An error without a location; run turns it into a Source error prefixed with the source name and
// line number through error_at.
struct Failure {
  std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

// Builds a failure value that converts to the error of any Result<T>, so every parser step can
// write return fail(...) whatever it returns.
std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

// Names may begin with '.', so directives, section names and .L labels all tokenize as
// identifiers; '$' is allowed only after the first character, because a leading '$' starts a
// register.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$'; }

// Splits one line into tokens and always closes the list with an End token, which peek and next
// rely on: next stays on it, and the label loop may look one token past an identifier. A comment
// ends the scan; an error returns no tokens at all.
Result<std::vector<Token>> tokenize(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == ';' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) {
      break;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash at the very end of the line leaves the string unclosed, so it is reported
          // as unterminated.
          if (i >= line.size()) break;
          const char e = line[i++];
          switch (e) {
            case 'n': d = '\n'; break;
            case 't': d = '\t'; break;
            case '0': d = '\0'; break;
            case '\\': d = '\\'; break;
            case '"': d = '"'; break;
            default: return fail(fmt::format("unknown escape \\{} in string", e));
          }
        }
        text.push_back(d);
      }
      if (!closed) return fail("unterminated string");
      out.push_back({Tok::String, std::move(text), 0});
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // A number takes every following identifier character, so a stray letter as in 12abc makes
      // the whole token invalid instead of splitting it. A 0x or 0b prefix needs at least one
      // digit after it; 0x alone is read as decimal and fails on the x.
      std::size_t j = i;
      while (j < line.size() && ident_char(line[j])) ++j;
      const std::string_view text = line.substr(i, j - i);
      unsigned base = 10;
      std::string_view digits = text;
      if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
      } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        digits = text.substr(2);
      }
      std::uint64_t value = 0;
      // Each digit is checked against the base; a character that is no digit at all gets the base
      // itself, so the check below rejects it. Example: 0x1F reads 1, then F as 15, in base 16,
      // giving 31; 0b102 fails on the 2.
      for (char d : digits) {
        unsigned v = 0;
        if (std::isdigit(static_cast<unsigned char>(d)) != 0) {
          v = static_cast<unsigned>(d - '0');
        } else if (std::isxdigit(static_cast<unsigned char>(d)) != 0) {
          v = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
        } else {
          v = base;
        }
        if (v >= base) return fail(fmt::format("invalid number {}", text));
        // The value is built with checked multiply and add, so anything above 2^64 - 1 is refused
        // here; unary later refuses values above the int64 maximum.
        const auto scaled = ryn_support::checked_mul<std::uint64_t>(value, base);
        const auto next = scaled ? ryn_support::checked_add<std::uint64_t>(*scaled, v) : std::nullopt;
        if (!next) return fail(fmt::format("number {} is too large", text));
        value = *next;
      }
      out.push_back({Tok::Number, std::string(text), value});
      i = j;
    } else if (c == '$') {
      // Registers are $m followed by one or two decimal digits; 16 marks an invalid spelling.
      // Example: $m7 gives 7, while $m16, $m1x and $x all end at 16 or above and fail.
      std::size_t j = i + 1;
      while (j < line.size() && ident_char(line[j])) ++j;
      const std::string_view text = line.substr(i, j - i);
      unsigned reg = 16;
      if (text.size() >= 3 && text.size() <= 4 && text[1] == 'm') {
        reg = 0;
        for (char d : text.substr(2)) {
          reg = std::isdigit(static_cast<unsigned char>(d)) != 0 ? reg * 10 + static_cast<unsigned>(d - '0') : 16;
        }
      }
      if (reg > 15) return fail(fmt::format("unknown register {}", text));
      out.push_back({Tok::Register, std::string(text), reg});
      i = j;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < line.size() && ident_char(line[j])) ++j;
      out.push_back({Tok::Ident, std::string(line.substr(i, j - i)), 0});
      i = j;
    } else {
      // Two-character operators are tried first so that << is not read as two < tokens; any other
      // character must be one of the single-character operators or separators listed below.
      static constexpr std::string_view kTwo[] = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
      std::string punct(1, c);
      for (auto two : kTwo) {
        if (line.substr(i, 2) == two) punct = std::string(two);
      }
      if (punct.size() == 1 && std::string_view("+-*/%&|^~!(),:<>@").find(c) == std::string_view::npos) {
        return fail(fmt::format("unexpected character '{}'", c));
      }
      i += punct.size();
      out.push_back({Tok::Punct, std::move(punct), 0});
    }
  }
  // The End sentinel is pushed even for an empty or comment-only line, which line then treats as
  // nothing to do.
  out.push_back({Tok::End, {}, 0});
  return out;
}

// ---- Values -----------------------------------------------------------------------------

struct Value {
  // The result of an expression: a plain constant when symbol is empty, otherwise symbol plus
  // constant as its addend.
  std::int64_t constant = 0;               // the value, or the addend of a symbol
  std::optional<std::string> symbol;       // a relocatable reference
  std::optional<RelocationType> operation;  // a field chosen with a %operator
};

struct Operator {
  std::string_view name;
  RelocationType type;
};

// The names accepted after %, each fixing the relocation type that emission will use for the
// wrapped operand.
constexpr Operator kOperators[] = {
    {"abs20", RelocationType::Abs20},   {"abs21", RelocationType::Abs21},
    {"word18", RelocationType::Word18}, {"word19", RelocationType::Word19},
    {"base_word", RelocationType::BaseWord16}, {"base_word_split", RelocationType::BaseWordSplit},
    {"addr8", RelocationType::Addr8},   {"addr16", RelocationType::Addr16},
    {"addr32", RelocationType::Addr32},
};

// ---- Sections and symbols ---------------------------------------------------------------

enum class Mode { None, Code, Data };

// The contents of one section as it is assembled. PROGBITS sections grow data; NOBITS sections
// only count nobits_size, and size() picks whichever applies.
struct SectionState {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::uint32_t align = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t nobits_size = 0;
  // The kind of the last content emitted, so enter adds a $c or $d mapping symbol only when it
  // changes.
  Mode mode = Mode::None;
  // The native trap whose operand words are still to come.
  std::uint32_t native_words_left = 0;
  // Kept for the messages that name the routine whose operand words are still missing.
  std::string native_name;

  std::uint32_t size() const { return type == SHT_NOBITS ? nobits_size : static_cast<std::uint32_t>(data.size()); }
};

// A label's position: an index into sections_, equal to its ELF section index because finish keeps
// the order, and a byte offset.
struct Label {
  std::size_t section = 0;
  std::uint32_t offset = 0;
};

// Everything known about one name. A name may gather several roles, which the directives check
// against each other; referenced is set whenever an expression uses it as a symbol.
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

// A relocation waiting for finish, taken at the offset where its field begins; the symbol is still
// a name and is resolved once all definitions are known.
struct Fixup {
  std::size_t section = 0;
  std::uint32_t offset = 0;
  std::string symbol;
  std::int64_t addend = 0;
  RelocationType type = RelocationType::None;
  int line = 0;
};

// A local symbol in creation order: either a $c or $d mapping symbol marking where code or data
// starts, or a named non-global label.
struct LocalSymbol {
  std::string name;
  std::size_t section = 0;
  std::uint32_t offset = 0;
  std::uint8_t type = STT_NOTYPE;
  std::string label;  // the label it stands for (empty for mapping symbols)
};

// One open .if block. taken lets at most one branch of the chain be active, and parent_active
// keeps every branch inactive inside a skipped outer block.
struct Condition {
  bool active = false;      // lines are assembled
  bool taken = false;       // some branch has been active
  bool else_seen = false;
  bool parent_active = true;
};

// Holds the state of one assembly. tokens_ and pos_ describe the current line only; everything
// else accumulates over the whole source until finish reads it.
class Assembler {
 public:
  // -D values go into a map, so a name given twice keeps its last value.
  explicit Assembler(const AssembleInput& input) : input_(input) {
    for (const auto& d : input.defines) defines_[d.name] = d.value;
  }

  std::expected<File, SdkError> run();

 private:
  Result<void> line(std::vector<Token> tokens);
  Result<void> statement(std::string_view op, std::size_t pos);
  Result<void> directive(std::string_view name);
  Result<void> instruction(std::string_view mnemonic);

  // Token cursor over the current line.
  const Token& peek() const { return tokens_[pos_]; }
  // next never moves past the final End token, so parsing beyond the end of the line keeps seeing
  // End instead of reading out of range.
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

  Result<Value> expression(int min_precedence = 1);
  Result<Value> unary();
  Result<std::int64_t> constant_expression();
  Result<std::optional<std::int64_t>> define_value(const std::string& name);

  // Emission.
  Result<SectionState*> current(bool needs_contents);
  Result<void> enter(Mode mode);
  void emit_bytes(SectionState& s, std::uint64_t value, unsigned width);
  Result<void> emit_data(unsigned width, const Value& value);
  Result<void> emit_word(std::uint32_t word);
  Result<std::uint32_t> instruction_word(const std::expected<std::uint32_t, ryn_exchange::ExchangeError>& word);
  void fixup(const Value& value, RelocationType type);
  Result<void> define_label(const std::string& name);

  std::expected<File, SdkError> finish();
  SdkError error_at(int line, std::string_view message) const {
    return SdkError::source(fmt::format("{}:{}: {}", input_.source_name, line, message));
  }

  // A reference: the input, its text and source_name included, must outlive the Assembler, as it
  // does inside assemble.
  const AssembleInput& input_;
  std::map<std::string, std::string, std::less<>> defines_;
  std::vector<SectionState> sections_;
  // Index of the current section; empty until the first .section, so every content directive
  // before it fails.
  std::optional<std::size_t> section_;
  // Ordered by name; finish re-sorts globals by order so their symbol order follows the source,
  // not the alphabet.
  std::map<std::string, NameInfo, std::less<>> names_;
  // Counter giving each label, .set and .extern a distinct order.
  std::size_t next_order_ = 0;
  std::vector<LocalSymbol> locals_;
  std::vector<Fixup> fixups_;
  std::vector<Condition> conditions_;

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int line_ = 0;
  // Bounds the nesting of parentheses and prefix operators, counted by unary through depth_.
  static constexpr int kMaxDepth = 200;
  int depth_ = 0;
};

Result<void> Assembler::expect(std::string_view p) {
  if (accept(p)) return {};
  return fail(fmt::format("expected '{}'", p));
}

Result<void> Assembler::expect_end() {
  if (peek().kind == Tok::End) return {};
  return fail(fmt::format("unexpected '{}'", peek().text));
}

// Only identifier tokens qualify, which includes names starting with '.'.
Result<std::string> Assembler::name_operand() {
  if (peek().kind != Tok::Ident) return fail("expected a name");
  return next().text;
}

Result<std::uint8_t> Assembler::register_operand() {
  if (peek().kind != Tok::Register) return fail("expected a register $m0..$m15");
  return static_cast<std::uint8_t>(next().number);
}

Result<std::string> Assembler::string_operand() {
  if (peek().kind != Tok::String) return fail("expected a string");
  return next().text;
}

// Looks a name up among the -D defines. Absent gives an empty optional; present must spell exactly
// one number token. Example: -DROWS=45 yields 45 and a bare -DX yields its value "1", while a
// value such as text or -1 (a '-' token, then a number) fails, but only when an expression uses
// the name.
Result<std::optional<std::int64_t>> Assembler::define_value(const std::string& name) {
  auto it = defines_.find(name);
  if (it == defines_.end()) return std::optional<std::int64_t>{};
  auto tokens = tokenize(it->second);
  if (!tokens || (*tokens)[0].kind != Tok::Number || (*tokens)[1].kind != Tok::End) {
    return fail(fmt::format("-D{} value \"{}\" is not a number", name, it->second));
  }
  return std::optional<std::int64_t>{static_cast<std::int64_t>((*tokens)[0].number)};
}

// Precedence of a binary operator, 0 for none.
int precedence(const Token& t) {
  if (t.kind != Tok::Punct) return 0;
  static const std::map<std::string, int, std::less<>> table = {
      {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6}, {"!=", 6}, {"<", 7},  {"<=", 7},
      {">", 7},  {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
  auto it = table.find(t.text);
  return it == table.end() ? 0 : it->second;
}

// Parses one primary or prefix operator. Each call raises depth_ and the Leave guard lowers it on
// every return, so both nested parentheses and chains like - - - 1 count toward kMaxDepth.
Result<Value> Assembler::unary() {
  // Bounded nesting keeps hostile sources from exhausting the stack.
  if (++depth_ > kMaxDepth) return fail("expression is nested too deeply");
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth_};
  const Token t = next();
  if (t.kind == Tok::Number) {
    if (t.number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("number {} is too large", t.text));
    }
    return Value{static_cast<std::int64_t>(t.number), {}, {}};
  }
  if (t.kind == Tok::Ident) {
    // defined is special only when a '(' follows. It gives 1 for a -D name or any .set constant,
    // and 0 for labels and unknown names.
    if (t.text == "defined" && accept("(")) {
      auto name = name_operand();
      if (!name) return std::unexpected(name.error());
      if (auto r = expect(")"); !r) return std::unexpected(r.error());
      auto it = names_.find(*name);
      const bool known = defines_.contains(*name) || (it != names_.end() && it->second.constant);
      return Value{known ? 1 : 0, {}, {}};
    }
    // Lookup order: -D defines first, then a non-global .set constant, both folding to numbers.
    // Anything else, including labels defined later and global .set constants, stays a symbol so
    // that a relocation is emitted, and the name is marked referenced.
    auto define = define_value(t.text);
    if (!define) return std::unexpected(define.error());
    if (*define) return Value{**define, {}, {}};
    auto it = names_.find(t.text);
    if (it != names_.end() && it->second.constant && !it->second.global) return Value{*it->second.constant, {}, {}};
    names_[t.text].referenced = true;
    return Value{0, t.text, {}};
  }
  if (t.kind == Tok::Punct) {
    if (t.text == "(") {
      auto inner = expression();
      if (!inner) return inner;
      if (auto r = expect(")"); !r) return std::unexpected(r.error());
      return inner;
    }
    // A % operator wraps exactly one symbol reference with an optional addend; it cannot be nested
    // or applied to a constant. Example: %word19(loop + 8) keeps symbol loop, addend 8 and type
    // Word19.
    if (t.text == "%") {
      auto name = name_operand();
      if (!name) return std::unexpected(name.error());
      const Operator* found = nullptr;
      for (const auto& op : kOperators) {
        if (op.name == *name) found = &op;
      }
      if (found == nullptr) return fail(fmt::format("unknown relocation operator %{}", *name));
      if (auto r = expect("("); !r) return std::unexpected(r.error());
      auto inner = expression();
      if (!inner) return inner;
      if (auto r = expect(")"); !r) return std::unexpected(r.error());
      if (!inner->symbol || inner->operation) return fail(fmt::format("%{} needs a symbol", *name));
      inner->operation = found->type;
      return inner;
    }
    // Prefix operators apply only to constants. Negation and complement run on the unsigned value,
    // so -x wraps instead of overflowing; unary + leaves the value as it is.
    if (t.text == "-" || t.text == "~" || t.text == "!" || t.text == "+") {
      auto operand = unary();
      if (!operand) return operand;
      if (operand->symbol) return fail("expression is not relocatable");
      const auto v = static_cast<std::uint64_t>(operand->constant);
      if (t.text == "-") operand->constant = static_cast<std::int64_t>(0 - v);
      if (t.text == "~") operand->constant = static_cast<std::int64_t>(~v);
      if (t.text == "!") operand->constant = v == 0 ? 1 : 0;
      return operand;
    }
  }
  if (t.kind == Tok::End) return fail("expected an expression");
  return fail(fmt::format("unexpected '{}' in expression", t.text));
}

// Precedence climbing: the right operand is parsed with p + 1, so equal operators group to the
// left. Example: 8 - 2 - 1 takes 8, parses 2 and stops at the second '-' (9 < 10), folds 6, then
// subtracts 1, giving 5.
Result<Value> Assembler::expression(int min_precedence) {
  auto left = unary();
  if (!left) return left;
  while (true) {
    const int p = precedence(peek());
    if (p == 0 || p < min_precedence) return left;
    const std::string op = next().text;
    auto right = expression(p + 1);
    if (!right) return right;
    // An operator result must stand alone, so %abs20(x) + 4 is refused; the addend belongs inside
    // the parentheses.
    if (left->operation || right->operation) return fail("a relocation operator must be the whole operand");
    // Only symbol + constant, constant + symbol and symbol - constant stay relocatable, the
    // constants folding into the addend. Example: table + 8 - 4 ends as table with addend 4, while
    // a - b and 4 - table fail.
    if (left->symbol || right->symbol) {
      if (op == "+" && !(left->symbol && right->symbol)) {
        const auto sum = static_cast<std::uint64_t>(left->constant) + static_cast<std::uint64_t>(right->constant);
        left = Value{static_cast<std::int64_t>(sum), left->symbol ? left->symbol : right->symbol, {}};
        continue;
      }
      if (op == "-" && left->symbol && !right->symbol) {
        left->constant = static_cast<std::int64_t>(static_cast<std::uint64_t>(left->constant) -
                                                   static_cast<std::uint64_t>(right->constant));
        continue;
      }
      return fail("expression is not relocatable");
    }
    // Plain constants: +, - and * wrap in unsigned arithmetic, division guards both undefined
    // cases, shift counts must be 0 to 63, << shifts the unsigned value and >> the signed one.
    // Comparisons and logical operators give 0 or 1.
    const std::int64_t a = left->constant;
    const std::int64_t b = right->constant;
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    std::int64_t r = 0;
    if (op == "+") r = static_cast<std::int64_t>(ua + ub);
    else if (op == "-") r = static_cast<std::int64_t>(ua - ub);
    else if (op == "*") r = static_cast<std::int64_t>(ua * ub);
    else if (op == "/" || op == "%") {
      if (b == 0) return fail("division by zero");
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return fail("division overflow");
      r = op == "/" ? a / b : a % b;
    } else if (op == "<<" || op == ">>") {
      if (b < 0 || b > 63) return fail("shift count out of range");
      r = op == "<<" ? static_cast<std::int64_t>(ua << b) : a >> b;
    } else if (op == "&") r = a & b;
    else if (op == "|") r = a | b;
    else if (op == "^") r = a ^ b;
    else if (op == "==") r = a == b;
    else if (op == "!=") r = a != b;
    else if (op == "<") r = a < b;
    else if (op == "<=") r = a <= b;
    else if (op == ">") r = a > b;
    else if (op == ">=") r = a >= b;
    else if (op == "&&") r = a != 0 && b != 0;
    else if (op == "||") r = a != 0 || b != 0;
    left = Value{r, {}, {}};
  }
}

// A symbol result, such as a label not yet defined or a global .set name, is not accepted as a
// constant here.
Result<std::int64_t> Assembler::constant_expression() {
  auto v = expression();
  if (!v) return std::unexpected(v.error());
  if (v->symbol) return fail(fmt::format("{} is not a constant", *v->symbol));
  return v->constant;
}

// ---- Emission ---------------------------------------------------------------------------

Result<SectionState*> Assembler::current(bool needs_contents) {
  if (!section_) return fail("no section: use .section first");
  SectionState& s = sections_[*section_];
  if (needs_contents && s.type == SHT_NOBITS) return fail(fmt::format("section {} holds no contents", s.name));
  return &s;
}

// Called before each emission in the current section. Code cannot start while a native trap still
// expects operand words. When the kind of content changes, a $c or $d symbol is recorded at the
// current size. Example: .word 1 then setzi in a fresh section give $d at 0 and $c at 4.
Result<void> Assembler::enter(Mode mode) {
  SectionState& s = sections_[*section_];
  if (s.native_words_left != 0 && mode == Mode::Code) {
    return fail(fmt::format("native {} needs {} more operand words", s.native_name, s.native_words_left));
  }
  if (s.mode != mode) {
    locals_.push_back({mode == Mode::Code ? "$c" : "$d", *section_, s.size(), STT_NOTYPE, {}});
    s.mode = mode;
  }
  return {};
}

// Writes the low width bytes little-endian: 0x11223344 with width 4 gives 44 33 22 11.
void Assembler::emit_bytes(SectionState& s, std::uint64_t value, unsigned width) {
  for (unsigned k = 0; k < width; ++k) s.data.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// Takes the offset before the placeholder bytes are appended, so callers must call it before
// emitting the field.
void Assembler::fixup(const Value& value, RelocationType type) {
  fixups_.push_back({*section_, sections_[*section_].size(), *value.symbol, value.constant, type, line_});
}

// Emits one data item of width bytes. While a native trap's operands are pending only 4-byte items
// are allowed, and each one counts as one operand word.
Result<void> Assembler::emit_data(unsigned width, const Value& value) {
  auto s = current(true);
  if (!s) return std::unexpected(s.error());
  if ((*s)->native_words_left != 0 && width != 4) {
    return fail(fmt::format("native {} needs {} more operand words", (*s)->native_name, (*s)->native_words_left));
  }
  if (auto r = enter(Mode::Data); !r) return r;
  // A symbol gets a zero placeholder and a relocation. The default type follows the width, and a %
  // operator's type must have a field of the same size. Example: .half %addr8(buf) fits, .word
  // %addr8(buf) fails, .word %abs20(x) fits.
  if (value.symbol) {
    RelocationType type = value.operation.value_or(width == 1   ? RelocationType::Abs8
                                                   : width == 2 ? RelocationType::Abs16
                                                   : width == 4 ? RelocationType::Abs32
                                                                : RelocationType::Abs64);
    unsigned field = 4;
    switch (type) {
      case RelocationType::Abs8: field = 1; break;
      case RelocationType::Abs16:
      case RelocationType::BaseWord16:
      case RelocationType::Addr8:
      case RelocationType::Addr16:
      case RelocationType::Addr32: field = 2; break;
      case RelocationType::Abs64: field = 8; break;
      default: field = 4; break;
    }
    if (field != width) return fail("relocation operator does not fit this data size");
    fixup(value, type);
    emit_bytes(**s, 0, width);
  } else {
    // Constants may fit the width as signed or unsigned. For .byte the range is -128 to 255: 200
    // and -1 pass, 256 and -129 fail. .dword takes any 64-bit value.
    const std::int64_t v = value.constant;
    if (width < 8) {
      const std::int64_t low = -(std::int64_t{1} << (8 * width - 1));
      const std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
      if (v < low || v > high) return fail(fmt::format("value {} does not fit {} bytes", v, width));
    }
    emit_bytes(**s, static_cast<std::uint64_t>(v), width);
  }
  if ((*s)->native_words_left != 0) --(*s)->native_words_left;
  return {};
}

// Instruction words use the same byte order as data but mark the section as code.
Result<void> Assembler::emit_word(std::uint32_t word) {
  auto s = current(true);
  if (!s) return std::unexpected(s.error());
  if (auto r = enter(Mode::Code); !r) return r;
  emit_bytes(**s, word, 4);
  return {};
}

// Passes on an encoded word, or turns the encoder's error into an out-of-range failure quoting its
// reason.
Result<std::uint32_t> Assembler::instruction_word(
    const std::expected<std::uint32_t, ryn_exchange::ExchangeError>& word) {
  if (word) return *word;
  return fail(fmt::format("operand out of range ({})", word.error().schedule_reason()));
}

// Labels may sit in NOBITS sections, hence current(false). A name is defined once, never after
// .extern, and never between a native trap and its operand words.
Result<void> Assembler::define_label(const std::string& name) {
  auto s = current(false);
  if (!s) return std::unexpected(s.error());
  NameInfo& info = names_[name];
  if (info.label || info.constant) return fail(fmt::format("{} is already defined", name));
  if (info.external) return fail(fmt::format("{} is declared .extern", name));
  if ((*s)->native_words_left != 0) {
    return fail(fmt::format("native {} needs {} more operand words", (*s)->native_name, (*s)->native_words_left));
  }
  info.label = Label{*section_, (*s)->size()};
  info.order = next_order_++;
  if (info.line == 0) info.line = line_;
  // .global has to come before the definition, so the flag is final here: only labels that are
  // neither .L nor global become local symbols; .L labels get none and are reached through their
  // section symbol in finish.
  if (!name.starts_with(".L") && !info.global) locals_.push_back({name, *section_, (*s)->size(), STT_NOTYPE, name});
  return {};
}

// ---- Lines ------------------------------------------------------------------------------

Result<void> Assembler::line(std::vector<Token> tokens) {
  tokens_ = std::move(tokens);
  pos_ = 0;
  // Captured before any conditional on this line changes the stack.
  const bool active = conditions_.empty() || conditions_.back().active;
  if (peek().kind == Tok::End) return {};
  // Conditionals are followed even in skipped text.
  if (peek().kind == Tok::Ident) {
    const std::string word = peek().text;
    // .if, .ifdef and .ifndef always push a Condition so nesting stays balanced, but inside a
    // skipped block nothing after them is parsed and the new block stays inactive.
    if (word == ".if" || word == ".ifdef" || word == ".ifndef") {
      ++pos_;
      Condition c;
      c.parent_active = active;
      if (active) {
        bool value = false;
        if (word == ".if") {
          auto v = constant_expression();
          if (!v) return std::unexpected(v.error());
          value = *v != 0;
        } else {
          auto name = name_operand();
          if (!name) return std::unexpected(name.error());
          auto it = names_.find(*name);
          // Only -D names and .set constants count as defined; labels do not.
          const bool known = defines_.contains(*name) || (it != names_.end() && it->second.constant);
          value = word == ".ifdef" ? known : !known;
        }
        if (auto r = expect_end(); !r) return r;
        c.active = value;
        c.taken = value;
      }
      conditions_.push_back(c);
      return {};
    }
    // .endif closes the innermost block; after a block's .else, neither .elif nor another .else
    // may follow.
    if (word == ".elif" || word == ".else" || word == ".endif") {
      ++pos_;
      if (conditions_.empty()) return fail(fmt::format("{} without .if", word));
      Condition& c = conditions_.back();
      if (word == ".endif") {
        if (auto r = expect_end(); !r) return r;
        conditions_.pop_back();
        return {};
      }
      if (c.else_seen) return fail(fmt::format("{} after .else", word));
      if (word == ".else") {
        if (auto r = expect_end(); !r) return r;
        c.else_seen = true;
        // Example: .if 0, .elif 1, .else takes the .elif branch, so taken is already true and the
        // .else stays inactive.
        c.active = c.parent_active && !c.taken;
        c.taken = c.taken || c.active;
        return {};
      }
      // .elif is evaluated only when the enclosing block is active and no earlier branch ran;
      // otherwise its expression is not even parsed.
      c.active = false;
      if (c.parent_active && !c.taken) {
        auto v = constant_expression();
        if (!v) return std::unexpected(v.error());
        if (auto r = expect_end(); !r) return r;
        c.active = *v != 0;
        c.taken = c.active;
      }
      return {};
    }
  }
  // Everything else inside a skipped block is ignored.
  if (!active) return {};

  // Labels.
  while (peek().kind == Tok::Ident && tokens_[pos_ + 1].kind == Tok::Punct && tokens_[pos_ + 1].text == ":") {
    const std::string name = peek().text;
    pos_ += 2;
    if (auto r = define_label(name); !r) return r;
  }
  if (peek().kind == Tok::End) return {};
  if (peek().kind != Tok::Ident) return fail(fmt::format("unexpected '{}'", peek().text));
  const std::string op = next().text;
  // Directives are told from instructions by their leading '.'.
  if (op.starts_with(".")) return directive(op);
  return instruction(op);
}

// Executes one directive after its name has been consumed; each branch parses its operands, then
// checks that the line ends.
Result<void> Assembler::directive(std::string_view name) {
  if (name == ".section") {
    auto section_name = name_operand();
    if (!section_name) return std::unexpected(section_name.error());
    std::uint32_t flags = 0;
    std::uint32_t type = SHT_PROGBITS;
    bool flags_given = false;
    // Flags are the letters a, w and x; an optional second operand @nobits or @progbits sets the
    // section type.
    if (accept(",")) {
      auto text = string_operand();
      if (!text) return std::unexpected(text.error());
      flags_given = true;
      for (char f : *text) {
        if (f == 'a') flags |= SHF_ALLOC;
        else if (f == 'w') flags |= SHF_WRITE;
        else if (f == 'x') flags |= SHF_EXECINSTR;
        else return fail(fmt::format("unknown section flag '{}'", f));
      }
      if (accept(",")) {
        if (auto r = expect("@"); !r) return r;
        auto kind = name_operand();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == "nobits") type = SHT_NOBITS;
        else if (*kind != "progbits") return fail(fmt::format("unknown section type @{}", *kind));
      }
    }
    if (auto r = expect_end(); !r) return r;
    // Names the tools generate themselves, and any .rel prefix, cannot be chosen by the source.
    static constexpr std::string_view kReserved[] = {".symtab", ".strtab", ".shstrtab", ".comment", ".kelc.options"};
    for (auto reserved : kReserved) {
      if (*section_name == reserved) return fail(fmt::format("section name {} is reserved", *section_name));
    }
    if (section_name->starts_with(".rel")) return fail(fmt::format("section name {} is reserved", *section_name));
    // Leaving a section while a native trap still waits for operand words is refused.
    if (section_ && sections_[*section_].native_words_left != 0) {
      const auto& s = sections_[*section_];
      return fail(fmt::format("native {} needs {} more operand words", s.native_name, s.native_words_left));
    }
    // Reopening an existing section only switches to it. Flags are compared only when given: after
    // .section .text, "ax", a later .section .text reopens freely, while .section .text, "a"
    // fails.
    for (std::size_t k = 0; k < sections_.size(); ++k) {
      if (sections_[k].name == *section_name) {
        if (flags_given && (sections_[k].flags != flags || sections_[k].type != type)) {
          return fail(fmt::format("section {} reopened with other flags", *section_name));
        }
        section_ = k;
        return {};
      }
    }
    SectionState s;
    s.name = *section_name;
    s.flags = flags;
    s.type = type;
    // Executable sections start at 4-byte alignment for their instruction words; .align can only
    // raise it.
    s.align = (flags & SHF_EXECINSTR) != 0 ? 4 : 1;
    section_ = sections_.size();
    sections_.push_back(std::move(s));
    return {};
  }
  // Both take a comma-separated list. .global must precede the label it exports and excludes
  // .extern; .extern excludes any definition or .global and takes its order now, since the
  // external symbol is emitted only if referenced.
  if (name == ".global" || name == ".extern") {
    do {
      auto symbol = name_operand();
      if (!symbol) return std::unexpected(symbol.error());
      if (symbol->starts_with(".L")) return fail(fmt::format("{} names a local label", name));
      NameInfo& info = names_[*symbol];
      if (info.line == 0) info.line = line_;
      if (name == ".global") {
        if (info.external) return fail(fmt::format("{} is declared .extern", *symbol));
        if (info.label) return fail(fmt::format(".global {} must come before its definition", *symbol));
        info.global = true;
      } else {
        if (info.label || info.constant || info.global) return fail(fmt::format("{} is defined here", *symbol));
        info.external = true;
        info.order = next_order_++;
      }
    } while (accept(","));
    return expect_end();
  }
  // .type may come before or after the definition; finish reads it for locals and globals alike.
  if (name == ".type") {
    auto symbol = name_operand();
    if (!symbol) return std::unexpected(symbol.error());
    if (auto r = expect(","); !r) return r;
    if (auto r = expect("@"); !r) return r;
    auto kind = name_operand();
    if (!kind) return std::unexpected(kind.error());
    if (auto r = expect_end(); !r) return r;
    NameInfo& info = names_[*symbol];
    if (*kind == "function") info.type = STT_FUNC;
    else if (*kind == "object") info.type = STT_OBJECT;
    else return fail(fmt::format("unknown symbol type @{}", *kind));
    return {};
  }
  // Measures from the label to the current end of the same section, so it belongs after the
  // symbol's contents. Example: a label at 8 with the section at 20 bytes gets size 12.
  if (name == ".size") {
    auto symbol = name_operand();
    if (!symbol) return std::unexpected(symbol.error());
    if (auto r = expect_end(); !r) return r;
    auto it = names_.find(*symbol);
    if (it == names_.end() || !it->second.label || !section_ || it->second.label->section != *section_) {
      return fail(fmt::format(".size {} outside the section that defines it", *symbol));
    }
    it->second.size = sections_[*section_].size() - it->second.label->offset;
    return {};
  }
  // The power-of-two test relies on v & (v - 1) clearing the only set bit: 8 & 7 is 0, while 12 &
  // 11 is 8. The section's alignment only ever grows.
  if (name == ".align") {
    auto v = constant_expression();
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    if (*v <= 0 || *v > 4096 || (*v & (*v - 1)) != 0) return fail(fmt::format("alignment {} is not a power of two up to 4096", *v));
    auto s = current(false);
    if (!s) return std::unexpected(s.error());
    if ((*s)->native_words_left != 0) {
      return fail(fmt::format("native {} needs {} more operand words", (*s)->native_name, (*s)->native_words_left));
    }
    const auto alignment = static_cast<std::uint32_t>(*v);
    (*s)->align = std::max((*s)->align, alignment);
    // NOBITS sections round their size up with overflow checked; other sections get zero bytes
    // pushed straight into data, not through emit_data, so the padding adds no mapping symbol.
    if ((*s)->type == SHT_NOBITS) {
      const auto size = ryn_support::checked_align_up((*s)->nobits_size, alignment);
      if (!size) return fail(fmt::format("section {} is larger than 4 GiB", (*s)->name));
      (*s)->nobits_size = *size;
    } else {
      while ((*s)->data.size() % alignment != 0) (*s)->data.push_back(0);
    }
    return {};
  }
  // .set defines a name once. A non-global name must not have been used before, since earlier uses
  // already became symbol references; a global one may, as it becomes an absolute symbol whose
  // 32-bit value must hold the constant.
  if (name == ".set") {
    auto symbol = name_operand();
    if (!symbol) return std::unexpected(symbol.error());
    if (auto r = expect(","); !r) return r;
    auto v = constant_expression();
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    NameInfo& info = names_[*symbol];
    if (info.label || info.constant || info.external) return fail(fmt::format("{} is already defined", *symbol));
    if (info.referenced && !info.global) return fail(fmt::format("{} is used before its .set", *symbol));
    if (info.global && (*v < 0 || *v > 0xFFFFFFFF)) return fail(fmt::format("absolute symbol {} does not fit 32 bits", *symbol));
    info.constant = *v;
    info.order = next_order_++;
    if (info.line == 0) info.line = line_;
    return {};
  }
  // Each comma-separated expression becomes one item of 1, 2, 4 or 8 bytes.
  if (name == ".byte" || name == ".half" || name == ".word" || name == ".dword") {
    const unsigned width = name == ".byte" ? 1 : name == ".half" ? 2 : name == ".word" ? 4 : 8;
    do {
      auto v = expression();
      if (!v) return std::unexpected(v.error());
      if (auto r = emit_data(width, *v); !r) return r;
    } while (accept(","));
    return expect_end();
  }
  // The bytes of each string are emitted as they are, with no terminating zero added.
  if (name == ".ascii") {
    do {
      auto text = string_operand();
      if (!text) return std::unexpected(text.error());
      for (char c : *text) {
        if (auto r = emit_data(1, Value{static_cast<unsigned char>(c), {}, {}}); !r) return r;
      }
    } while (accept(","));
    return expect_end();
  }
  // Reserves 0 to 0x100000 bytes. In NOBITS sections only the size grows, with overflow past 32
  // bits refused; elsewhere zero bytes go through emit_data one at a time.
  if (name == ".space") {
    auto v = constant_expression();
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    if (*v < 0 || *v > 0x100000) return fail(fmt::format(".space {} is out of range", *v));
    auto s = current(false);
    if (!s) return std::unexpected(s.error());
    if ((*s)->type == SHT_NOBITS) {
      const auto size = ryn_support::checked_add((*s)->nobits_size, static_cast<std::uint32_t>(*v));
      if (!size) return fail(fmt::format("section {} is larger than 4 GiB", (*s)->name));
      (*s)->nobits_size = *size;
      return {};
    }
    for (std::int64_t k = 0; k < *v; ++k) {
      if (auto r = emit_data(1, Value{}); !r) return r;
    }
    return {};
  }
  // Adds a relocation of type None against a symbol at the current offset without writing any
  // bytes.
  if (name == ".reloc") {
    auto kind = name_operand();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != "none") return fail(fmt::format("unknown .reloc kind {}", *kind));
    if (auto r = expect(","); !r) return r;
    auto v = expression();
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    if (!v->symbol || v->operation) return fail(".reloc needs a symbol");
    auto s = current(true);
    if (!s) return std::unexpected(s.error());
    fixup(*v, RelocationType::None);
    return {};
  }
  // Fails with the given text, to which run adds the location; inside a skipped block the line is
  // never reached.
  if (name == ".error") {
    auto text = string_operand();
    if (!text) return std::unexpected(text.error());
    return fail(*text);
  }
  return fail(fmt::format("unknown directive {}", name));
}

// Encodes one instruction into a 32-bit word and emits it; no instruction may start while a native
// trap still expects operand words.
Result<void> Assembler::instruction(std::string_view mnemonic) {
  namespace ex = ryn_exchange;
  auto s = current(true);
  if (!s) return std::unexpected(s.error());
  if ((*s)->native_words_left != 0) {
    return fail(fmt::format("native {} needs {} more operand words", (*s)->native_name, (*s)->native_words_left));
  }
  auto comma = [&]() { return expect(","); };
  // An operand that is either a constant or a relocatable reference of one field type.
  auto target = [&](RelocationType field) -> Result<Value> {
    auto v = expression();
    if (!v) return v;
    if (v->operation && *v->operation != field) return fail("relocation operator does not fit this operand");
    return v;
  };
  // The trap word is emitted first, through enter(Code), and only then is the operand count set;
  // the following operand_words items must be .word data.
  if (mnemonic == "native") {
    auto name = name_operand();
    if (!name) return std::unexpected(name.error());
    if (auto r = expect_end(); !r) return r;
    auto info = find_native_trap(*name);
    if (!info) return fail(fmt::format("unknown native routine {}", *name));
    if (auto r = emit_word(native_trap_word(info->trap)); !r) return r;
    (*s)->native_words_left = info->operand_words;
    (*s)->native_name = *name;
    return {};
  }
  Result<std::uint32_t> word = 0u;
  // setzi fills a 20-bit absolute field, brz and call a word-scaled 19-bit one. With a symbol the
  // encoder gets 0 and the relocation supplies the field; a constant must fit 32 bits before
  // reaching the encoder, which may still refuse it.
  if (mnemonic == "setzi" || mnemonic == "brz" || mnemonic == "call") {
    auto reg = register_operand();
    if (!reg) return std::unexpected(reg.error());
    if (auto r = comma(); !r) return r;
    const RelocationType field = mnemonic == "setzi" ? RelocationType::Abs20 : RelocationType::Word19;
    auto v = target(field);
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    const std::int64_t operand = v->symbol ? 0 : v->constant;
    if (operand < 0 || operand > 0xFFFFFFFF) return fail("operand out of range");
    const auto u = static_cast<std::uint32_t>(operand);
    if (mnemonic == "setzi") word = instruction_word(ex::encode_setzi_m(*reg, u));
    else if (mnemonic == "brz") word = instruction_word(ex::encode_brz_m_immediate(*reg, u));
    else word = instruction_word(ex::encode_call_m_immediate(*reg, u));
    if (!word) return std::unexpected(word.error());
    // Recorded after encoding succeeded but before emit_word, so the offset is the start of this
    // word.
    if (v->symbol) fixup(*v, field);
  } else if (mnemonic == "br") {
    auto reg = register_operand();
    if (!reg) return std::unexpected(reg.error());
    if (auto r = expect_end(); !r) return r;
    word = instruction_word(ex::encode_br_m(*reg));
  } else if (mnemonic == "put") {
    auto special = constant_expression();
    if (!special) return std::unexpected(special.error());
    if (auto r = comma(); !r) return r;
    auto reg = register_operand();
    if (!reg) return std::unexpected(reg.error());
    if (auto r = expect_end(); !r) return r;
    if (*special < 0 || *special > 0xFF) return fail("special register out of range");
    word = instruction_word(ex::encode_put_special_m(static_cast<std::uint8_t>(*special), *reg));
  } else if (mnemonic == "ld32" || mnemonic == "st32") {
    // Three registers, each followed by a comma, then an offset of 0 to 0xFFFF, as in ld32 $m1,
    // $m2, $m3, 4.
    std::uint8_t regs[3] = {};
    for (auto& reg : regs) {
      auto r = register_operand();
      if (!r) return std::unexpected(r.error());
      reg = *r;
      if (auto c = comma(); !c) return c;
    }
    auto offset = constant_expression();
    if (!offset) return std::unexpected(offset.error());
    if (auto r = expect_end(); !r) return r;
    if (*offset < 0 || *offset > 0xFFFF) return fail(fmt::format("operand out of range ({} operand)", mnemonic));
    const auto o = static_cast<std::uint16_t>(*offset);
    word = instruction_word(mnemonic == "ld32" ? ex::encode_ld32_m_immediate(regs[0], regs[1], regs[2], o)
                                               : ex::encode_st32_m_immediate(regs[0], regs[1], regs[2], o));
  } else if (mnemonic == "add") {
    auto destination = register_operand();
    if (!destination) return std::unexpected(destination.error());
    if (auto r = comma(); !r) return r;
    auto source = register_operand();
    if (!source) return std::unexpected(source.error());
    if (auto r = comma(); !r) return r;
    auto immediate = constant_expression();
    if (!immediate) return std::unexpected(immediate.error());
    if (auto r = expect_end(); !r) return r;
    // The immediate is range-checked as int32 before the encoder applies its own limits.
    if (*immediate < std::numeric_limits<std::int32_t>::min() || *immediate > std::numeric_limits<std::int32_t>::max()) {
      return fail("operand out of range (add immediate operand)");
    }
    word = instruction_word(ex::encode_add_m_immediate(*destination, *source, static_cast<std::int32_t>(*immediate)));
  } else if (mnemonic == "sans" || mnemonic == "sync" || mnemonic == "delay") {
    auto v = constant_expression();
    if (!v) return std::unexpected(v.error());
    if (auto r = expect_end(); !r) return r;
    // These encoders return a word directly, so the ranges are checked here: up to 0x7FFFF for
    // delay, up to 0xFF for sans and sync.
    const std::int64_t limit = mnemonic == "delay" ? 0x7FFFF : 0xFF;
    if (*v < 0 || *v > limit) return fail(fmt::format("operand out of range ({} operand)", mnemonic));
    const auto u = static_cast<std::uint32_t>(*v);
    word = mnemonic == "sans"   ? ex::sans(static_cast<std::uint8_t>(u))
           : mnemonic == "sync" ? ex::sync_word(static_cast<std::uint8_t>(u))
                                : ex::delay(u);
  } else {
    return fail(fmt::format("unknown instruction {}", mnemonic));
  }
  if (!word) return std::unexpected(word.error());
  return emit_word(*word);
}

// ---- Object -----------------------------------------------------------------------------

std::expected<File, SdkError> Assembler::run() {
  std::string_view text = input_.text;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line_ = number;
    auto tokens = tokenize(raw);
    if (!tokens) {
      // Text in skipped conditional blocks need not even tokenize.
      if (!conditions_.empty() && !conditions_.back().active) continue;
      return std::unexpected(error_at(number, tokens.error().message));
    }
    if (auto r = line(std::move(*tokens)); !r) return std::unexpected(error_at(number, r.error().message));
  }
  // Open blocks and unsatisfied native traps are reported at the last line number.
  if (!conditions_.empty()) return std::unexpected(error_at(number, ".if without .endif"));
  for (const auto& s : sections_) {
    if (s.native_words_left != 0) {
      return std::unexpected(
          error_at(number, fmt::format("native {} needs {} more operand words", s.native_name, s.native_words_left)));
    }
  }
  return finish();
}

// Builds the ELF object. Sections keep their creation order, so the section indices in labels and
// fixups carry over unchanged.
std::expected<File, SdkError> Assembler::finish() {
  File file;
  for (const auto& s : sections_) {
    elf::Section out;
    out.name = s.name;
    out.type = s.type;
    out.flags = s.flags;
    out.align = s.align;
    out.data = s.data;
    out.nobits_size = s.nobits_size;
    file.sections.push_back(std::move(out));
  }

  // Locals: the file, the sections, then labels and mapping symbols in order of creation.
  auto& symbols = file.symbols;
  // The file symbol is absolute and named after the source.
  symbols.push_back({input_.source_name, 0, 0, STB_LOCAL, STT_FILE, {elf::SymbolPlace::Kind::Absolute, 0}});
  // Section symbol k sits at first_section_symbol + k; .L references below depend on this.
  const std::size_t first_section_symbol = symbols.size();
  for (std::size_t k = 0; k < sections_.size(); ++k) {
    symbols.push_back({{}, 0, 0, STB_LOCAL, STT_SECTION, {elf::SymbolPlace::Kind::Section, k}});
  }
  std::map<std::string, std::size_t, std::less<>> index;
  // Locals keep their creation order and, as ELF requires, precede every global. index records
  // where each named label landed, for use by relocations.
  for (const auto& local : locals_) {
    std::uint8_t type = STT_NOTYPE;
    std::uint32_t size = 0;
    if (!local.label.empty()) {
      // define_label created the entry for every labelled local, so this lookup always finds it.
      const NameInfo& info = names_.find(local.label)->second;
      type = info.type;
      size = info.size;
      index[local.label] = symbols.size();
    }
    symbols.push_back({local.name, local.offset, size, STB_LOCAL, type, {elf::SymbolPlace::Kind::Section, local.section}});
  }

  // Globals in order of definition; undefined ones only when referenced.
  std::vector<std::pair<std::size_t, std::string>> globals;
  // A .global name must be defined by a label or .set; an .extern name becomes an undefined global
  // only when some expression used it.
  for (const auto& [name, info] : names_) {
    if (info.global) {
      if (!info.label && !info.constant) return std::unexpected(error_at(info.line, fmt::format("global symbol {} is never defined", name)));
      globals.emplace_back(info.order, name);
    } else if (info.external && info.referenced) {
      globals.emplace_back(info.order, name);
    }
  }
  // Sorting by order puts globals in the order they were defined or declared.
  std::sort(globals.begin(), globals.end());
  for (const auto& [order, name] : globals) {
    const NameInfo& info = names_.find(name)->second;
    elf::Symbol symbol{name, 0, info.size, STB_GLOBAL, info.type, {}};
    // A label gives a section-relative value; a global .set constant becomes an absolute symbol
    // holding its 32-bit value.
    if (info.label) {
      symbol.value = info.label->offset;
      symbol.place = {elf::SymbolPlace::Kind::Section, info.label->section};
    } else if (info.constant) {
      symbol.value = static_cast<std::uint32_t>(*info.constant);
      symbol.place = {elf::SymbolPlace::Kind::Absolute, 0};
    }
    index[name] = symbols.size();
    symbols.push_back(std::move(symbol));
  }

  for (const auto& f : fixups_) {
    auto it = names_.find(f.symbol);
    elf::Relocation r;
    r.section = f.section;
    r.offset = f.offset;
    r.type = static_cast<std::uint32_t>(f.type);
    std::int64_t addend = f.addend;
    // .L labels have no symbol of their own, so the reference goes through the section symbol with
    // the label's offset added, always as RELA. Example: .Lloop at offset 12 of section 0, plus 4,
    // gives symbol 1 with addend 16.
    if (it != names_.end() && it->second.label && f.symbol.starts_with(".L")) {
      r.symbol = first_section_symbol + it->second.label->section;
      addend += it->second.label->offset;
      r.rela = true;
    } else if (auto found = index.find(f.symbol); found != index.end()) {
      r.symbol = found->second;
      r.rela = addend != 0;
    } else if (it != names_.end() && it->second.constant) {
      return std::unexpected(error_at(f.line, fmt::format("{} is used before its .set", f.symbol)));
    } else {
      return std::unexpected(error_at(f.line, fmt::format("undefined symbol {} (declare it with .extern)", f.symbol)));
    }
    // The addend, including any .L label offset added above, must fit the 32-bit field of the
    // record.
    if (addend < std::numeric_limits<std::int32_t>::min() || addend > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(error_at(f.line, "relocation addend does not fit 32 bits"));
    }
    r.addend = static_cast<std::int32_t>(addend);
    file.relocations.push_back(r);
  }
  return file;
}

}  // namespace

// A fresh Assembler per call, so no state carries over between sources.
std::expected<File, SdkError> assemble(const AssembleInput& input) { return Assembler(input).run(); }

}  // namespace ryn_sdk
