// The assembler's lexer: one source line into identifiers, registers, numbers, strings
// and punctuation.
#include <cctype>

#include "assembler_state.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::assembly {
namespace {

// A leading '.' lets directives and .L names lex as identifiers; digits cannot start one, so they
// go to number_token.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
// '$' may appear inside an identifier, but a leading '$' always starts a register.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$'; }

// The end of the run of identifier characters from `i`.
std::size_t ident_end(std::string_view line, std::size_t i) {
  while (i < line.size() && ident_char(line[i])) ++i;
  return i;
}

// A string literal whose opening quote is at `i`; `i` moves past its closing quote.
Result<Token> string_token(std::string_view line, std::size_t& i) {
  std::string text;
  // This skips the opening quote.
  ++i;
  bool closed = false;
  while (i < line.size()) {
    char d = line[i++];
    if (d == '"') {
      closed = true;
      break;
    }
    if (d == '\\') {
      // A backslash at the end of the line stops the loop with closed still false, so the string
      // is reported as unterminated.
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
  return Token{Tok::String, std::move(text), 0};
}

// A decimal, 0x hexadecimal or 0b binary number starting at `i`.
Result<Token> number_token(std::string_view line, std::size_t& i) {
  // The whole identifier run is taken, so 12ab is one invalid number rather than a number followed
  // by a name.
  const std::size_t j = ident_end(line, i);
  const std::string_view text = line.substr(i, j - i);
  unsigned base = 10;
  std::string_view digits = text;
  // Prefixes need at least one digit after them: a bare "0x" stays base 10, and its 'x' then fails
  // as an invalid digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    digits = text.substr(2);
  }
  std::uint64_t value = 0;
  for (char d : digits) {
    unsigned v = 0;
    if (std::isdigit(static_cast<unsigned char>(d)) != 0) {
      v = static_cast<unsigned>(d - '0');
    } else if (std::isxdigit(static_cast<unsigned char>(d)) != 0) {
      v = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
    } else {
      // A character that is not a hex digit gets the base itself, so the check below rejects it.
      v = base;
    }
    // A digit too large for the base fails; for example, 2 in 0b12 or a in a decimal number.
    if (v >= base) return fail(fmt::format("invalid number {}", text));
    // Each step is checked, so a value beyond 2^64-1 fails instead of wrapping.
    const auto scaled = ryn_support::checked_mul<std::uint64_t>(value, base);
    const auto next = scaled ? ryn_support::checked_add<std::uint64_t>(*scaled, v) : std::nullopt;
    if (!next) return fail(fmt::format("number {} is too large", text));
    value = *next;
  }
  i = j;
  return Token{Tok::Number, std::string(text), value};
}

// A register $m0..$m15 whose '$' is at `i`.
Result<Token> register_token(std::string_view line, std::size_t& i) {
  // Reading starts after '$'; text still includes it.
  const std::size_t j = ident_end(line, i + 1);
  const std::string_view text = line.substr(i, j - i);
  unsigned reg = 16;
  // Only "$m" followed by one or two characters is considered. $m7 and $m07 both give 7, while
  // $m16 and $mx give 16, which fails below.
  if (text.size() >= 3 && text.size() <= 4 && text[1] == 'm') {
    reg = 0;
    for (char d : text.substr(2)) {
      reg = std::isdigit(static_cast<unsigned char>(d)) != 0 ? reg * 10 + static_cast<unsigned>(d - '0') : 16;
    }
  }
  if (reg > 15) return fail(fmt::format("unknown register {}", text));
  i = j;
  return Token{Tok::Register, std::string(text), reg};
}

// An operator or separator of one or two characters at `i`.
Result<Token> punct_token(std::string_view line, std::size_t& i) {
  static constexpr std::string_view kTwo[] = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
  const char c = line[i];
  std::string punct(1, c);
  for (auto two : kTwo) {
    // The two-character operators are tried first, so "<<" is never read as two '<' tokens.
    if (line.substr(i, 2) == two) punct = std::string(two);
  }
  // A single character is accepted only from this set; anything else fails.
  if (punct.size() == 1 && std::string_view("+-*/%&|^~!(),:<>@").find(c) == std::string_view::npos) {
    return fail(fmt::format("unexpected character '{}'", c));
  }
  i += punct.size();
  return Token{Tok::Punct, std::move(punct), 0};
}

}  // namespace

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
      RYN_TRY_LET(token, string_token(line, i));
      out.push_back(std::move(token));
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      RYN_TRY_LET(token, number_token(line, i));
      out.push_back(std::move(token));
    } else if (c == '$') {
      RYN_TRY_LET(token, register_token(line, i));
      out.push_back(std::move(token));
    } else if (ident_start(c)) {
      const std::size_t j = ident_end(line, i);
      out.push_back({Tok::Ident, std::string(line.substr(i, j - i)), 0});
      i = j;
    } else {
      RYN_TRY_LET(token, punct_token(line, i));
      out.push_back(std::move(token));
    }
  }
  // Every token list ends with End, so readers can always peek one token past the last real one.
  out.push_back({Tok::End, {}, 0});
  return out;
}

}  // namespace ryn_sdk::assembly
