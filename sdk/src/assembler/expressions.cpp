// The assembler's operands and expressions: the token cursor's operand readers, -D
// values, and 64-bit integer expressions with symbols and relocation operators.
#include <limits>

#include "assembler_state.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::assembly {
namespace {

struct Operator {
  std::string_view name;
  RelocationType type;
};

// Names readable after '%' in an expression; each selects the relocation type a symbol reference
// gets.
constexpr Operator kOperators[] = {
    {"abs20", RelocationType::Abs20},   {"abs21", RelocationType::Abs21},
    {"word18", RelocationType::Word18}, {"word19", RelocationType::Word19},
    {"base_word", RelocationType::BaseWord16}, {"base_word_split", RelocationType::BaseWordSplit},
    {"addr8", RelocationType::Addr8},   {"addr16", RelocationType::Addr16},
    {"addr32", RelocationType::Addr32},
};

// Precedence of a binary operator, 0 for none.
int precedence(const Token& t) {
  // A return of 0 stops the expression loop, so any token outside the table ends a binary chain.
  if (t.kind != Tok::Punct) return 0;
  static const std::map<std::string, int, std::less<>> table = {
      {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6}, {"!=", 6}, {"<", 7},  {"<=", 7},
      {">", 7},  {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
  auto it = table.find(t.text);
  return it == table.end() ? 0 : it->second;
}

// A symbol plus or minus a constant; anything else with a symbol is not relocatable.
Result<Value> relocatable_binary(const std::string& op, const Value& left, const Value& right) {
  // Handles symbol+constant and constant+symbol; the constants add as unsigned so overflow wraps
  // instead of being undefined.
  if (op == "+" && !(left.symbol && right.symbol)) {
    const auto sum = static_cast<std::uint64_t>(left.constant) + static_cast<std::uint64_t>(right.constant);
    return Value{static_cast<std::int64_t>(sum), left.symbol ? left.symbol : right.symbol, {}};
  }
  // Only symbol-constant is allowed; constant-symbol and symbol-symbol fall through to the
  // failure.
  if (op == "-" && left.symbol && !right.symbol) {
    Value difference = left;
    difference.constant = static_cast<std::int64_t>(static_cast<std::uint64_t>(left.constant) -
                                                    static_cast<std::uint64_t>(right.constant));
    return difference;
  }
  return fail("expression is not relocatable");
}

// A binary operator on two constants, wrapping as unsigned 64-bit arithmetic does.
Result<std::int64_t> constant_binary(const std::string& op, std::int64_t a, std::int64_t b) {
  // Unsigned copies let +, - and * wrap modulo 2^64.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  std::int64_t r = 0;
  if (op == "+") r = static_cast<std::int64_t>(ua + ub);
  else if (op == "-") r = static_cast<std::int64_t>(ua - ub);
  else if (op == "*") r = static_cast<std::int64_t>(ua * ub);
  else if (op == "/" || op == "%") {
    if (b == 0) return fail("division by zero");
    // INT64_MIN / -1 does not fit in int64, so it is rejected before dividing.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return fail("division overflow");
    r = op == "/" ? a / b : a % b;
  } else if (op == "<<" || op == ">>") {
    // Counts of 64 or more, or negative counts, are undefined for shifts, so only 0..63 are
    // accepted.
    if (b < 0 || b > 63) return fail("shift count out of range");
    // << shifts the unsigned form; >> shifts the signed value, so -8 >> 1 gives -4.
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
  return r;
}

}  // namespace

// ---- Operands ---------------------------------------------------------------------------

Result<void> Assembler::expect(std::string_view p) {
  // accept consumes the token only on a match, so a failure leaves the cursor where it was.
  if (accept(p)) return {};
  return fail(fmt::format("expected '{}'", p));
}

Result<void> Assembler::expect_end() {
  if (peek().kind == Tok::End) return {};
  return fail(fmt::format("unexpected '{}'", peek().text));
}

Result<std::string> Assembler::name_operand() {
  if (peek().kind != Tok::Ident) return fail("expected a name");
  return next().text;
}

Result<std::uint8_t> Assembler::register_operand() {
  if (peek().kind != Tok::Register) return fail("expected a register $m0..$m15");
  // The lexer only produces Register tokens numbered 0..15, so the narrowing cast keeps the value.
  return static_cast<std::uint8_t>(next().number);
}

Result<std::string> Assembler::string_operand() {
  if (peek().kind != Tok::String) return fail("expected a string");
  return next().text;
}

// ---- Names ------------------------------------------------------------------------------

Result<std::optional<std::int64_t>> Assembler::define_value(const std::string& name) {
  auto it = defines_.find(name);
  // An empty optional means the name has no -D value; it is not an error.
  if (it == defines_.end()) return std::optional<std::int64_t>{};
  auto tokens = tokenize(it->second);
  // tokenize always appends an End token, so an empty value fails on the first test before element
  // 1 is read.
  if (!tokens || (*tokens)[0].kind != Tok::Number || (*tokens)[1].kind != Tok::End) {
    return fail(fmt::format("-D{} value \"{}\" is not a number", name, it->second));
  }
  // A value such as "0x10" becomes 16.
  return std::optional<std::int64_t>{static_cast<std::int64_t>((*tokens)[0].number)};
}

// A -D name or a .set constant, as `defined(NAME)`, .ifdef and .ifndef see them.
bool Assembler::is_defined(const std::string& name) const {
  auto it = names_.find(name);
  return defines_.contains(name) || (it != names_.end() && it->second.constant);
}

// A name in an expression: a -D value, a local .set constant, or a symbol reference.
Result<Value> Assembler::name_value(const std::string& name) {
  RYN_TRY_LET(define, define_value(name));
  if (define) return Value{*define, {}, {}};
  auto it = names_.find(name);
  // A -D value wins over a .set constant. A global constant is not folded; it becomes a symbol
  // reference like any unknown name.
  if (it != names_.end() && it->second.constant && !it->second.global) return Value{*it->second.constant, {}, {}};
  // The name is marked referenced, which creates its entry if it had none.
  names_[name].referenced = true;
  // Symbol references start with constant 0, and later + or - folds an offset into it.
  return Value{0, name, {}};
}

// ---- Expressions ------------------------------------------------------------------------

// %operator(EXPR), after its '%': the field a symbol reference relocates.
Result<Value> Assembler::relocation_operator() {
  RYN_TRY_LET(name, name_operand());
  const Operator* found = nullptr;
  for (const auto& op : kOperators) {
    // The table is searched for an exact name match.
    if (op.name == name) found = &op;
  }
  if (found == nullptr) return fail(fmt::format("unknown relocation operator %{}", name));
  RYN_TRY(expect("("));
  RYN_TRY_LET(inner, expression());
  RYN_TRY(expect(")"));
  // The operand must carry a symbol and no operator yet, so %abs20(5) and %abs20(%word18(x)) both
  // fail; %abs20(x+4) keeps x and 4.
  if (!inner.symbol || inner.operation) return fail(fmt::format("%{} needs a symbol", name));
  inner.operation = found->type;
  return inner;
}

// A unary - ~ ! or + and its operand, which must be a constant.
Result<Value> Assembler::prefix_operator(const std::string& op) {
  // The operand is read with unary(), so the prefix binds tighter than any binary operator: -2*3
  // is (-2)*3.
  RYN_TRY_LET(operand, unary());
  if (operand.symbol) return fail("expression is not relocatable");
  const auto v = static_cast<std::uint64_t>(operand.constant);
  if (op == "-") operand.constant = static_cast<std::int64_t>(0 - v);
  if (op == "~") operand.constant = static_cast<std::int64_t>(~v);
  // Unary + leaves the value unchanged; ! gives 1 only for 0.
  if (op == "!") operand.constant = v == 0 ? 1 : 0;
  return operand;
}

Result<Value> Assembler::unary() {
  // Bounded nesting keeps hostile sources from exhausting the stack.
  if (++depth_ > kMaxDepth) return fail("expression is nested too deeply");
  // The destructor restores depth_ on every return path, including early failures from the macros
  // below.
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth_};
  const Token t = next();
  if (t.kind == Tok::Number) {
    // The number is kept unsigned by the lexer; only values up to INT64_MAX fit a Value.
    if (t.number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("number {} is too large", t.text));
    }
    return Value{static_cast<std::int64_t>(t.number), {}, {}};
  }
  if (t.kind == Tok::Ident) {
    // defined is only special when '(' follows; otherwise it is read as an ordinary name.
    if (t.text == "defined" && accept("(")) {
      RYN_TRY_LET(name, name_operand());
      RYN_TRY(expect(")"));
      return Value{is_defined(name) ? 1 : 0, {}, {}};
    }
    return name_value(t.text);
  }
  if (t.kind == Tok::Punct) {
    if (t.text == "(") {
      RYN_TRY_LET(inner, expression());
      RYN_TRY(expect(")"));
      return inner;
    }
    if (t.text == "%") return relocation_operator();
    if (t.text == "-" || t.text == "~" || t.text == "!" || t.text == "+") return prefix_operator(t.text);
  }
  if (t.kind == Tok::End) return fail("expected an expression");
  return fail(fmt::format("unexpected '{}' in expression", t.text));
}

// Precedence climbing: the left operand absorbs each operator of at least min_precedence.
Result<Value> Assembler::expression(int min_precedence) {
  RYN_TRY_LET(left, unary());
  while (true) {
    const int p = precedence(peek());
    if (p == 0 || p < min_precedence) return left;
    const std::string op = next().text;
    // Reading the right side at p+1 makes operators left-associative: for 1-2-3, the right side
    // stops at the second '-', so the left becomes -1 and then -4.
    RYN_TRY_LET(right, expression(p + 1));
    // Any binary operator next to a %operator value fails, so %abs20(x)+4 must be written as
    // %abs20(x+4).
    if (left.operation || right.operation) return fail("a relocation operator must be the whole operand");
    if (left.symbol || right.symbol) {
      RYN_TRY_LET(sum, relocatable_binary(op, left, right));
      left = std::move(sum);
      continue;
    }
    RYN_TRY_LET(r, constant_binary(op, left.constant, right.constant));
    left = Value{r, {}, {}};
  }
}

Result<std::int64_t> Assembler::constant_expression() {
  RYN_TRY_LET(v, expression());
  // Any symbol, even with an offset, makes the expression unusable where a number is required.
  if (v.symbol) return fail(fmt::format("{} is not a constant", *v.symbol));
  return v.constant;
}

}  // namespace ryn_sdk::assembly
