// The assembler's entry point and object output: the source assembled line by line, then
// its sections, symbols and relocations as an ELF file model.
#include <algorithm>
#include <limits>

#include "assembler_state.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk {
namespace assembly {

using elf::File;
using SymbolIndex = std::map<std::string, std::size_t, std::less<>>;

// Splits input_.text at each '\n' and numbers the pieces from 1, so "a\n\nb" gives three lines
// (the middle one empty) while a final '\n' adds no extra empty line. line_ is set before each
// line is tokenized so that line() reports errors against it. After the loop, `number` is the last
// line's number, and the end-of-file checks report their errors there.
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
  if (!conditions_.empty()) return std::unexpected(error_at(number, ".if without .endif"));
  for (const auto& s : sections_) {
    // Any section whose native_words_left is still nonzero at the end of the input fails, with the
    // message that missing_native_operands builds for it.
    if (s.native_words_left != 0) return std::unexpected(error_at(number, missing_native_operands(s)));
  }
  return finish();
}

// Sections are copied in order, so model section k stays index k, and add_local_symbols and
// add_relocations both rely on that. Locals must come before globals because the writer rejects a
// local after a global. Relocations come last because they look names up in the index filled by
// both symbol passes.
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
  SymbolIndex index;
  const std::size_t first_section_symbol = add_local_symbols(file, index);
  RYN_TRY(add_global_symbols(file, index));
  RYN_TRY(add_relocations(file, first_section_symbol, index));
  return file;
}

// Locals: the file, the sections, then labels and mapping symbols in order of creation.
// Returns the index of the first section symbol.
std::size_t Assembler::add_local_symbols(File& file, SymbolIndex& index) const {
  auto& symbols = file.symbols;
  // The STT_FILE symbol takes slot 0, so first_section_symbol is 1 and section k's symbol is at 1
  // + k.
  symbols.push_back({input_.source_name, 0, 0, STB_LOCAL, STT_FILE, {elf::SymbolPlace::Kind::Absolute, 0}});
  const std::size_t first_section_symbol = symbols.size();
  for (std::size_t k = 0; k < sections_.size(); ++k) {
    symbols.push_back({{}, 0, 0, STB_LOCAL, STT_SECTION, {elf::SymbolPlace::Kind::Section, k}});
  }
  for (const auto& local : locals_) {
    std::uint8_t type = STT_NOTYPE;
    std::uint32_t size = 0;
    // Only entries with a label take their type and size from names_ and are entered in the index;
    // the rest stay STT_NOTYPE with size 0. The lookup assumes every label is present in names_.
    if (!local.label.empty()) {
      const NameInfo& info = names_.find(local.label)->second;
      type = info.type;
      size = info.size;
      index[local.label] = symbols.size();
    }
    symbols.push_back({local.name, local.offset, size, STB_LOCAL, type, {elf::SymbolPlace::Kind::Section, local.section}});
  }
  return first_section_symbol;
}

// Globals in order of definition; undefined ones only when referenced.
std::expected<void, SdkError> Assembler::add_global_symbols(File& file, SymbolIndex& index) const {
  // Each pair is (definition order, name), so sorting emits globals in definition order. A
  // referenced external has neither label nor constant, so its symbol keeps value 0 and a
  // default-constructed place.
  std::vector<std::pair<std::size_t, std::string>> globals;
  for (const auto& [name, info] : names_) {
    if (info.global) {
      if (!info.label && !info.constant) return std::unexpected(error_at(info.line, fmt::format("global symbol {} is never defined", name)));
      globals.emplace_back(info.order, name);
    } else if (info.external && info.referenced) {
      globals.emplace_back(info.order, name);
    }
  }
  std::sort(globals.begin(), globals.end());
  for (const auto& [order, name] : globals) {
    const NameInfo& info = names_.find(name)->second;
    elf::Symbol symbol{name, 0, info.size, STB_GLOBAL, info.type, {}};
    if (info.label) {
      symbol.value = info.label->offset;
      symbol.place = {elf::SymbolPlace::Kind::Section, info.label->section};
    } else if (info.constant) {
      symbol.value = static_cast<std::uint32_t>(*info.constant);
      symbol.place = {elf::SymbolPlace::Kind::Absolute, 0};
    }
    index[name] = file.symbols.size();
    file.symbols.push_back(std::move(symbol));
  }
  return {};
}

// One record per fixup; references to .L labels go through their section's symbol.
std::expected<void, SdkError> Assembler::add_relocations(File& file, std::size_t first_section_symbol,
                                                         const SymbolIndex& index) const {
  // A reference to a .L label becomes its section symbol plus the label's offset, and always as
  // RELA. For example, .L1 at 0x20 in section 2 with addend 4 gives symbol 3 and addend 0x24. Any
  // other name in the index keeps its own symbol and uses RELA only when the addend is nonzero. A
  // constant that is absent from the index fails instead.
  for (const auto& f : fixups_) {
    auto it = names_.find(f.symbol);
    elf::Relocation r;
    r.section = f.section;
    r.offset = f.offset;
    r.type = static_cast<std::uint32_t>(f.type);
    std::int64_t addend = f.addend;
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
    // The label offset added above can push the addend out of range: 0x7FFFFFF0 plus 0x20 no
    // longer fits in an int32_t, so it fails here.
    if (addend < std::numeric_limits<std::int32_t>::min() || addend > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(error_at(f.line, "relocation addend does not fit 32 bits"));
    }
    r.addend = static_cast<std::int32_t>(addend);
    file.relocations.push_back(r);
  }
  return {};
}

}  // namespace assembly

// Each call builds a fresh Assembler, so no state carries over from one input to the next.
std::expected<elf::File, SdkError> assemble(const AssembleInput& input) { return assembly::Assembler(input).run(); }

}  // namespace ryn_sdk
