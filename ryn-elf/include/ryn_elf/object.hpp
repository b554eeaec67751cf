#pragma once
// ELF object reader: parses an ELF32 or ELF64 file of either byte order from bytes and
// gives its sections (contents decompressed when the section is compressed with zlib or
// zstd), its symbols with resolved section indexes, its program headers, and per section
// the REL and RELA records that apply to it. Every offset and size is checked against
// the file, so a malformed file is an error value, never a crash.
//
// An `Object` is a cheap handle: copies share one immutable parse, so a parsed object
// can be handed to many links and threads. The spans and string views it hands out stay
// valid while any copy of the object lives.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <elf.h>

#include "ryn_support/error.hpp"

namespace ryn_elf {

// A failure of the ELF object reader; `message` says what is wrong and where.
struct ObjectError {
  enum class Kind : std::uint8_t {
    Malformed,      // a structure of the file is inconsistent or lies outside it
    Unsupported,    // a valid but unsupported encoding (class, byte order, compression)
    Decompression,  // compressed section contents that do not decompress as announced
    NoSuchSection,  // a section index that names no section
    NoSuchSymbol,   // a symbol index that names no symbol
  };
  Kind kind = Kind::Malformed;
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const ObjectError&) const = default;
};

enum class ElfClass : std::uint8_t { Elf32 = 1, Elf64 = 2 };
enum class ByteOrder : std::uint8_t { Little = 1, Big = 2 };
enum class Compression : std::uint8_t { None, Zlib, Zstd };

// The standard ELF constants come from <elf.h>; this one is newer than some copies of it.
inline constexpr std::uint32_t kElfCompressZstd = 2;

struct FileHeader {
  ElfClass elf_class = ElfClass::Elf32;
  ByteOrder byte_order = ByteOrder::Little;
  std::uint8_t os_abi = 0;
  std::uint16_t type = 0;     // e_type
  std::uint16_t machine = 0;  // e_machine
  std::uint32_t version = 0;  // e_version
  std::uint64_t entry = 0;    // e_entry
  std::uint32_t flags = 0;    // e_flags
};

struct Section {
  std::uint32_t index = 0;
  // Nothing when the name cannot be read (no section name table, or an offset
  // outside it or without a terminating zero byte).
  std::optional<std::string_view> name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;      // sh_addr
  std::uint64_t file_offset = 0;  // sh_offset
  // The size of the contents: sh_size, or for a compressed section the size in its
  // compression header.
  std::uint64_t size = 0;
  // sh_addralign, or for a compressed section the alignment in its compression header.
  std::uint64_t alignment = 0;
  // sh_size and sh_addralign as the section header stores them: for a compressed section
  // the size and alignment of its compression header and stream, otherwise the same as
  // `size` and `alignment`.
  std::uint64_t stored_size = 0;
  std::uint64_t stored_alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entry_size = 0;
  Compression compression = Compression::None;
  // The contents, decompressed; empty for SHT_NOBITS and SHT_NULL sections.
  std::span<const std::uint8_t> contents;
};

struct Symbol {
  std::uint32_t index = 0;
  std::optional<std::string_view> name;  // nothing when the name cannot be read
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = 0;  // STB_*
  std::uint8_t type = 0;     // STT_*
  std::uint8_t other = 0;
  // st_shndx as stored: 0 undefined, 0xFF00..0xFFFE reserved (absolute, common, ...),
  // 0xFFFF the escape to the extended section index table.
  std::uint16_t shndx = 0;
  // The section the symbol lies in, with the extended index resolved; nothing for
  // undefined symbols and reserved indexes. Not checked against the section count.
  std::optional<std::uint32_t> section;
};

struct Relocation {
  std::uint64_t offset = 0;  // r_offset
  std::uint32_t type = 0;    // ELF relocation type
  std::uint32_t symbol = 0;  // symbol index, 0 meaning none
  std::int64_t addend = 0;   // r_addend of RELA records, 0 for REL records
  bool has_addend = false;   // whether the record came from a RELA section
  bool operator==(const Relocation&) const = default;
};

struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 0;
};

class Object {
 public:
  // Parses a copy of `bytes`.
  static std::expected<Object, ObjectError> parse(std::span<const std::uint8_t> bytes);
  static std::expected<Object, ObjectError> parse(std::vector<std::uint8_t>&& bytes);

  const FileHeader& header() const;
  std::span<const std::uint8_t> bytes() const;

  // Every section header in table order, the null section at index 0 included (empty
  // when the file has no section header table).
  std::span<const Section> sections() const;
  std::expected<const Section*, ObjectError> section(std::uint32_t index) const;

  // The symbols of the symbol table (SHT_SYMTAB) in table order, the null symbol at
  // index 0 included; empty when the file has no symbol table.
  std::span<const Symbol> symbols() const;
  std::expected<const Symbol*, ObjectError> symbol(std::uint32_t index) const;

  // The records of every REL and RELA section whose sh_info names `section_index`, in
  // section-table order and record order; empty for an unknown index.
  std::span<const Relocation> relocations(std::uint32_t section_index) const;

  std::span<const ProgramHeader> program_headers() const;
  // The file bytes of a segment; an error when they lie outside the file.
  std::expected<std::span<const std::uint8_t>, ObjectError> segment_bytes(const ProgramHeader& segment) const;

  struct Data;

 private:
  explicit Object(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace ryn_elf
