#pragma once
// The tile source language of the stand-in SDK: an assembler for 32-bit tile words.
//
//   ; comment (also //)                 label:            .Llocal:  (no symbol)
//   .section NAME[, "awx"[, @nobits]]   .global NAME, ...  .extern NAME, ...
//   .type NAME, @function|@object       .size NAME         .align N
//   .set NAME, EXPR                     .byte/.half/.word/.dword EXPR, ...
//   .ascii "TEXT"                       .space N           .reloc none, SYMBOL
//   .if EXPR / .ifdef NAME / .ifndef NAME / .elif EXPR / .else / .endif
//   .error "TEXT"
//   native NAME                         (trap word; NAME from native_traps.def)
//   setzi $mR, EXPR   put SPECIAL, $mR   br $mR   brz $mR, EXPR   call $mR, EXPR
//   ld32 $mD, $mB, $mX, EXPR   st32 $mS, $mB, $mX, EXPR   add $mD, $mS, EXPR
//   sans EXPR   sync EXPR   delay EXPR
//
// Expressions are 64-bit integers with C operators, `-D` names, `.set` constants and
// `defined(NAME)`. A symbol, optionally plus or minus a constant, becomes a relocation:
// absolute in data and setzi words, word-scaled in call and brz targets, or the field
// chosen by an operator %abs20 %abs21 %word18 %word19 %base_word %base_word_split
// %addr8 %addr16 %addr32. References with no addend to a named symbol are REL records;
// all others (and every reference to a .L label, through its section symbol) are RELA.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_sdk/elf.hpp"
#include "ryn_sdk/error.hpp"

namespace ryn_sdk {

struct Define {
  std::string name;
  std::string value;  // "1" when the command line gave no value
};

struct AssembleInput {
  std::string_view text;
  std::string source_name;  // for messages and the file symbol
  std::vector<Define> defines;
};

// The relocatable object of one source. Errors are Source errors "NAME:LINE: message".
std::expected<elf::File, SdkError> assemble(const AssembleInput& input);

// Relocation types of tile objects.
enum class RelocationType : std::uint32_t {
  None = 0,
  Abs8 = 1,
  Abs16 = 2,
  Abs20 = 3,          // bits 0-19 of a word: setzi immediates
  Abs32 = 4,
  Abs64 = 5,
  BaseWord16 = 6,     // (address - image base) / 4, 16-bit
  Word18 = 7,         // address / 4 in bits 0-17 of a word
  Word19 = 8,         // address / 4 in bits 0-18 of a word: call and brz targets
  BaseWordSplit = 9,  // (address - image base) / 4, bits 0-11 and 16-19 of a word
  Addr8 = 14,         // address / 8, 16-bit
  Addr16 = 15,        // address / 16, 16-bit
  Addr32 = 16,        // address / 32, 16-bit
  Abs21 = 17,         // bits 0-20 of a word
};

}  // namespace ryn_sdk
