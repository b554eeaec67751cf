// The ELF object reader: header, section headers and contents (decompressed when
// compressed), symbols, relocations and program headers, with every fault refused.

#include "ryn_elf/object.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_elf {

using ryn_support::checked_add;
using ryn_support::checked_mul;

std::string ObjectError::debug() const {
  std::string_view name;
  switch (kind) {
    case Kind::Malformed: name = "Malformed"; break;
    case Kind::Unsupported: name = "Unsupported"; break;
    case Kind::Decompression: name = "Decompression"; break;
    case Kind::NoSuchSection: name = "NoSuchSection"; break;
    case Kind::NoSuchSymbol: name = "NoSuchSymbol"; break;
  }
  return fmt::format("{}({})", name, ryn_support::debug_str(message));
}

// Heap state behind an Object, created in parse and held through a shared pointer; the spans the
// accessors hand out point into it, so they stay valid while it lives.
struct Object::Data {
  // The input bytes; uncompressed section contents are subspans of this vector, which nothing here
  // resizes once parsing starts.
  std::vector<std::uint8_t> file;
  FileHeader header;
  // Indexed by section index: sections[i].index is i, including the contentless entry 0.
  std::vector<Section> sections;
  // Entries of the first SHT_SYMTAB section, indexed by symbol index.
  std::vector<Symbol> symbols;
  // Records of the relocation sections, grouped by the section they apply to:
  // relocation_ranges[i] is the [begin, end) range in `relocations` for section i.
  std::vector<Relocation> relocations;
  // Empty when the file has no applicable relocations; otherwise one entry per section, with an
  // empty range for sections that have none.
  std::vector<std::pair<std::size_t, std::size_t>> relocation_ranges;
  std::vector<ProgramHeader> program_headers;
  // Owned contents of decompressed sections; sections view into them.
  std::vector<std::vector<std::uint8_t>> decompressed;
};

namespace {

// Builders for the error kinds the parser reports; each wraps the message in std::unexpected so a
// parse step can return it directly.
std::unexpected<ObjectError> malformed(std::string message) {
  return std::unexpected(ObjectError{ObjectError::Kind::Malformed, std::move(message)});
}

std::unexpected<ObjectError> unsupported(std::string message) {
  return std::unexpected(ObjectError{ObjectError::Kind::Unsupported, std::move(message)});
}

std::unexpected<ObjectError> decompression(std::string message) {
  return std::unexpected(ObjectError{ObjectError::Kind::Decompression, std::move(message)});
}

// Bounds-checked reads of fixed-width fields in the file's byte order.
class Reader {
 public:
  // The byte order is fixed at construction; Parser builds a new reader once the header names the
  // file's order.
  Reader(std::span<const std::uint8_t> bytes, ByteOrder order) : bytes_(bytes), big_(order == ByteOrder::Big) {}

  // Whether [offset, offset + length) lies inside the bytes.
  bool contains(std::uint64_t offset, std::uint64_t length) const {
    // Written as two comparisons so no sum is formed: offset + length could wrap around 64 bits
    // and pass a plain sum test, e.g. offset 2^64 - 1 with length 2 sums to 1.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  // Unchecked: callers test `contains` for the whole record first.
  template <class T>
  T get(std::uint64_t offset) const {
    // Builds the value most significant byte first: big-endian walks the bytes forward,
    // little-endian backward, so bytes 12 34 give 0x1234 big-endian and 0x3412 little-endian.
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      std::size_t at = big_ ? i : sizeof(T) - 1 - i;
      value = static_cast<T>((value << 8) | static_cast<T>(bytes_[offset + at]));
    }
    return value;
  }
  std::uint8_t u8(std::uint64_t offset) const { return bytes_[offset]; }
  std::uint16_t u16(std::uint64_t offset) const { return get<std::uint16_t>(offset); }
  std::uint32_t u32(std::uint64_t offset) const { return get<std::uint32_t>(offset); }
  std::uint64_t u64(std::uint64_t offset) const { return get<std::uint64_t>(offset); }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_;
};

// A table of fixed-size entries: its offset in some byte range, the stride, the count.
struct Table {
  // The offset is absolute within the reader's bytes; entry i starts at offset + i * stride.
  std::uint64_t offset = 0;
  std::uint64_t stride = 0;
  std::uint64_t count = 0;
};

// Checks that `count` entries of `stride` bytes from `offset` lie inside `reader`.
std::expected<Table, ObjectError> table_in(const Reader& reader, std::uint64_t offset, std::uint64_t stride,
                                           std::uint64_t count, std::string_view what) {
  // checked_mul yields no value on 64-bit overflow, which is reported as lying outside the file
  // just like a table that ends past it.
  auto length = checked_mul(stride, count);
  if (!length || !reader.contains(offset, *length)) {
    return malformed(fmt::format("{} lies outside the file", what));
  }
  return Table{offset, stride, count};
}

// The stride of a table section: sh_entsize, or the standard size when it is 0.
std::expected<std::uint64_t, ObjectError> entry_stride(const Section& section, std::uint64_t standard,
                                                       std::string_view what) {
  // Entries may be wider than the standard layout; the extra bytes are skipped by stepping with
  // the stride, e.g. 64-bit symbols with entry size 32 are read as 24 bytes every 32.
  std::uint64_t stride = section.entry_size == 0 ? standard : section.entry_size;
  if (stride < standard) {
    return malformed(fmt::format("{} section {} has entry size {}, less than {}", what, section.index,
                                 section.entry_size, standard));
  }
  // A trailing partial entry is refused rather than ignored, so size / stride later counts every
  // byte of the section.
  if (section.contents.size() % stride != 0) {
    return malformed(fmt::format("{} section {} size {} is not a multiple of its entry size {}", what,
                                 section.index, section.contents.size(), stride));
  }
  return stride;
}

// Decompresses into exactly `size` bytes. The output grows as data arrives instead of
// trusting the announced size, so a forged header cannot make us allocate gigabytes.
std::expected<std::vector<std::uint8_t>, ObjectError> inflate_zlib(std::span<const std::uint8_t> input,
                                                                   std::uint64_t size, std::uint32_t index) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return decompression(fmt::format("section {}: zlib initialisation failed", index));
  // inflateEnd runs through this guard on every return after initialisation succeeds, error
  // returns included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  // zlib takes a non-const pointer but only reads the input.
  stream.next_in = const_cast<Bytef*>(input.data());
  std::size_t input_left = input.size();
  std::vector<std::uint8_t> out;
  std::uint8_t probe = 0;
  while (true) {
    std::size_t old = out.size();
    bool at_limit = old == size;
    std::size_t room = 1;
    if (at_limit) {
      // Room only to see whether the stream would produce more than announced.
      stream.next_out = &probe;
    } else {
      // Room roughly doubles with the output so far, starting at 64 KiB, capped at 1 GiB and at
      // the bytes still announced. Example: for size 200000, rooms are 65536, 65536, then 68928 if
      // each call fills its room.
      room = static_cast<std::size_t>(
          std::min<std::uint64_t>({size - old, std::max<std::uint64_t>(old, 1 << 16), 1u << 30}));
      out.resize(old + room);
      stream.next_out = out.data() + old;
    }
    stream.avail_out = static_cast<uInt>(room);
    if (stream.avail_in == 0) {
      // avail_in is a 32-bit uInt, so large input is handed over in pieces of at most 1 GiB, each
      // only after zlib has consumed the previous one.
      std::size_t feed = std::min<std::size_t>(input_left, 1u << 30);
      stream.avail_in = static_cast<uInt>(feed);
      input_left -= feed;
    }
    int status = inflate(&stream, Z_NO_FLUSH);
    std::size_t produced = room - stream.avail_out;
    if (at_limit && produced != 0) {
      return decompression(fmt::format("section {}: zlib data exceeds the announced size {}", index, size));
    }
    // Trims the unused tail of the room so out.size() always equals the bytes produced.
    if (!at_limit) out.resize(old + produced);
    if (status == Z_STREAM_END) break;
    // Input used up while zlib still had output room and the stream has not ended: no further call
    // could finish it.
    bool input_exhausted = stream.avail_in == 0 && input_left == 0;
    if ((status == Z_OK || status == Z_BUF_ERROR) && input_exhausted && stream.avail_out != 0) {
      return decompression(fmt::format("section {}: zlib stream ends early", index));
    }
    // Any remaining status other than Z_OK, such as Z_DATA_ERROR, ends the loop as corrupt data.
    if (status != Z_OK) return decompression(fmt::format("section {}: zlib data is corrupt", index));
  }
  // Reached only after Z_STREAM_END; the stream may still have ended short of the announced size.
  if (out.size() != size) {
    return decompression(fmt::format("section {}: zlib data has {} bytes, not the announced {}", index, out.size(), size));
  }
  return out;
}

// Mirrors inflate_zlib with zstd's streaming API: output grows in steps of at most max(old, 64
// KiB) and at most the bytes still announced, a one-byte probe catches output beyond size, and the
// unique_ptr frees the decoder on every return.
std::expected<std::vector<std::uint8_t>, ObjectError> inflate_zstd(std::span<const std::uint8_t> input,
                                                                   std::uint64_t size, std::uint32_t index) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) return decompression(fmt::format("section {}: zstd initialisation failed", index));
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::uint8_t probe = 0;
  // 0 once a frame has been decoded and flushed completely; more frames may follow.
  std::size_t pending = 1;
  // Continues while input remains, which lets a following concatenated frame be decoded too, or
  // while the decoder reports the current frame unfinished.
  while (in.pos < in.size || pending != 0) {
    std::size_t old = out.size();
    // Defaults to the probe; replaced below whenever out is still short of size.
    ZSTD_outBuffer buffer{&probe, 1, 0};
    if (old < size) {
      std::uint64_t grow = std::min<std::uint64_t>(size - old, std::max<std::size_t>(old, 1 << 16));
      out.resize(old + grow);
      buffer = ZSTD_outBuffer{out.data() + old, static_cast<std::size_t>(grow), 0};
    }
    // The result is the library's hint of bytes still to come; 0 means the current frame is fully
    // decoded and flushed.
    pending = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(pending)) {
      if (old < size) out.resize(old);
      return decompression(fmt::format("section {}: zstd data is corrupt: {}", index, ZSTD_getErrorName(pending)));
    }
    // At the size limit, any byte written into the probe means more output than announced.
    if (buffer.dst == &probe) {
      if (buffer.pos != 0) {
        return decompression(fmt::format("section {}: zstd data exceeds the announced size {}", index, size));
      }
    } else {
      out.resize(old + buffer.pos);
    }
    // All input consumed and output room left over, yet the frame is unfinished: only more input
    // could complete it, so the stream is truncated.
    if (in.pos == in.size && buffer.pos < buffer.size && pending != 0) {
      return decompression(fmt::format("section {}: zstd stream ends early", index));
    }
  }
  if (out.size() != size) {
    return decompression(fmt::format("section {}: zstd data has {} bytes, not the announced {}", index, out.size(), size));
  }
  return out;
}

// The zero-terminated text at `offset` in a string table, if there is one.
std::optional<std::string_view> string_at(std::span<const std::uint8_t> table, std::uint64_t offset) {
  // An offset equal to the table size is outside too, since no terminator could follow it.
  if (offset >= table.size()) return std::nullopt;
  auto begin = table.begin() + static_cast<std::ptrdiff_t>(offset);
  // A zero byte right at offset yields an empty name; without a terminator before the table's end
  // the result is nullopt, never text running off the table.
  auto end = std::find(begin, table.end(), std::uint8_t{0});
  if (end == table.end()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(end - begin));
}

// Parses the bytes held by an Object::Data into its header, sections, symbols, relocations and
// program headers, keeping in its own members the raw header fields only parsing needs.
class Parser {
 public:
  // Starts little-endian only so the identification bytes can be read; parse_header replaces the
  // reader.
  explicit Parser(Object::Data& data) : d_(data), reader_(data.file, ByteOrder::Little) {}

  // Order matters: symbols read their string table's loaded contents, relocations check their link
  // against the symbol table index, and program headers may take their count from section 0.
  std::expected<void, ObjectError> run() {
    RYN_TRY(parse_header());
    RYN_TRY(parse_sections());
    RYN_TRY(parse_symbols());
    RYN_TRY(parse_relocations());
    return parse_program_headers();
  }

 private:
  bool is64() const { return d_.header.elf_class == ElfClass::Elf64; }

  // A word-sized field: 4 bytes in ELF32, 8 in ELF64.
  std::uint64_t word(std::uint64_t offset) const { return is64() ? reader_.u64(offset) : reader_.u32(offset); }

  std::expected<void, ObjectError> parse_header() {
    const auto& f = d_.file;
    // The identification bytes are checked before any multi-byte field is read.
    if (f.size() < 16 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') {
      return malformed("not an ELF file");
    }
    // Bytes 4 to 6 are class (1 = 32-bit, 2 = 64-bit), data encoding (1 = little, 2 = big) and
    // version; class and encoding are cast straight into enums below, so only these values pass.
    if (f[4] != 1 && f[4] != 2) return unsupported(fmt::format("unknown ELF class {}", f[4]));
    if (f[5] != 1 && f[5] != 2) return unsupported(fmt::format("unknown ELF data encoding {}", f[5]));
    if (f[6] != 1) return unsupported(fmt::format("unknown ELF version {}", f[6]));
    d_.header.elf_class = static_cast<ElfClass>(f[4]);
    d_.header.byte_order = static_cast<ByteOrder>(f[5]);
    d_.header.os_abi = f[7];
    // From here on every multi-byte read uses the file's own byte order.
    reader_ = Reader(d_.file, d_.header.byte_order);
    std::uint64_t header_size = is64() ? 64 : 52;
    // Every field read below lies inside the 52- or 64-byte header, so this one check covers them
    // all.
    if (!reader_.contains(0, header_size)) return malformed("ELF header lies outside the file");

    auto& h = d_.header;
    h.type = reader_.u16(16);
    h.machine = reader_.u16(18);
    h.version = reader_.u32(20);
    h.entry = word(24);
    // Word fields are 4 bytes in ELF32 and 8 in ELF64, so later offsets shift: phoff at 28 or 32,
    // shoff right after, flags at 36 or 48.
    std::uint64_t at = is64() ? 32 : 28;
    phoff_ = word(at);
    shoff_ = word(at + (is64() ? 8 : 4));
    at += is64() ? 16 : 8;
    h.flags = reader_.u32(at);
    // The two bytes after the flags are skipped; e.g. in ELF64 at is 48, so phentsize is read at
    // 54 and shstrndx at 62.
    phentsize_ = reader_.u16(at + 6);
    phnum_ = reader_.u16(at + 8);
    shentsize_ = reader_.u16(at + 10);
    shnum_ = reader_.u16(at + 12);
    shstrndx_ = reader_.u16(at + 14);
    return {};
  }

  // Callers check that the whole table lies in the file first. Each call appends the name offset
  // to name_offsets_, so call order must match section order.
  Section read_section_header(const Table& table, std::uint64_t i) {
    std::uint64_t at = table.offset + i * table.stride;
    Section s;
    s.index = static_cast<std::uint32_t>(i);
    name_offsets_.push_back(reader_.u32(at));
    s.type = reader_.u32(at + 4);
    if (is64()) {
      s.flags = reader_.u64(at + 8);
      s.address = reader_.u64(at + 16);
      s.file_offset = reader_.u64(at + 24);
      s.size = reader_.u64(at + 32);
      s.link = reader_.u32(at + 40);
      s.info = reader_.u32(at + 44);
      s.alignment = reader_.u64(at + 48);
      s.entry_size = reader_.u64(at + 56);
    } else {
      s.flags = reader_.u32(at + 8);
      s.address = reader_.u32(at + 12);
      s.file_offset = reader_.u32(at + 16);
      s.size = reader_.u32(at + 20);
      s.link = reader_.u32(at + 24);
      s.info = reader_.u32(at + 28);
      s.alignment = reader_.u32(at + 32);
      s.entry_size = reader_.u32(at + 36);
    }
    // The stored values keep what the file says; load_contents overwrites size and alignment for
    // compressed sections.
    s.stored_size = s.size;
    s.stored_alignment = s.alignment;
    return s;
  }

  std::expected<void, ObjectError> parse_sections() {
    // An offset of 0 means no section header table; sections stays empty.
    if (shoff_ == 0) return {};
    std::uint64_t standard = is64() ? 64 : 40;
    // Smaller entries could not hold every field read_section_header reads; larger ones are
    // stepped over by the stride.
    if (shentsize_ < standard) {
      return malformed(fmt::format("section header size {} is less than {}", shentsize_, standard));
    }
    // The first header carries the real count and name-table index when they do not
    // fit the file header's 16-bit fields.
    RYN_TRY_LET(first, table_in(reader_, shoff_, shentsize_, 1, "section header table"));
    Section zero = read_section_header(first, 0);
    // Drops the offset just appended for entry 0, so the full pass below leaves name_offsets_[i]
    // holding section i's offset.
    name_offsets_.clear();
    // Zero in the header means the real value lives in entry 0: its size holds the count, and its
    // link holds the name-table index when shstrndx is SHN_XINDEX.
    std::uint64_t count = shnum_ != 0 ? shnum_ : zero.size;
    std::uint32_t names_index = shstrndx_ != SHN_XINDEX ? shstrndx_ : zero.link;
    if (count == 0) return {};
    RYN_TRY_LET(table, table_in(reader_, shoff_, shentsize_, count, "section header table"));
    // Section indices are stored in 32 bits, so larger counts are refused.
    if (count > 0xFFFFFFFFu) return malformed("section count exceeds 32 bits");
    d_.sections.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) d_.sections.push_back(read_section_header(table, i));
    // Every section's contents are loaded before names are resolved, since the name table may
    // itself be compressed.
    for (auto& s : d_.sections) {
      RYN_TRY(load_contents(s));
    }
    // With SHN_UNDEF as the name-table index, no section name is assigned.
    if (names_index != SHN_UNDEF) {
      if (names_index >= count) {
        return malformed(fmt::format("section name table index {} names no section", names_index));
      }
      auto names = d_.sections[names_index].contents;
      // An offset outside the name table or without a terminator leaves that section's name
      // nullopt.
      for (auto& s : d_.sections) s.name = string_at(names, name_offsets_[s.index]);
    }
    return {};
  }

  std::expected<void, ObjectError> load_contents(Section& s) {
    // Index 0 and null sections carry no contents (index 0 may hold the section count).
    if (s.index == 0 || s.type == SHT_NULL) return {};
    bool compressed = (s.flags & SHF_COMPRESSED) != 0;
    // SHT_NOBITS sections take no file space, so contents stay empty and size is not checked
    // against the file.
    if (s.type == SHT_NOBITS) {
      if (compressed) return malformed(fmt::format("section {} has no file contents but is compressed", s.index));
      return {};
    }
    if (!reader_.contains(s.file_offset, s.size)) {
      return malformed(fmt::format("section {} contents lie outside the file", s.index));
    }
    // The span shares the file's storage; no bytes are copied.
    s.contents = std::span<const std::uint8_t>(d_.file).subspan(s.file_offset, s.size);
    if (!compressed) return {};

    // The compression header is 12 bytes in ELF32 (type, size, alignment as 4-byte words) and 24
    // in ELF64 (type, 4 reserved bytes, then 8-byte size and alignment).
    std::uint64_t header_size = is64() ? 24 : 12;
    if (s.size < header_size) return malformed(fmt::format("section {} is too small for its compression header", s.index));
    Reader r(s.contents, d_.header.byte_order);
    std::uint32_t type = r.u32(0);
    std::uint64_t size = is64() ? r.u64(8) : r.u32(4);
    std::uint64_t alignment = is64() ? r.u64(16) : r.u32(8);
    auto input = s.contents.subspan(header_size);
    std::expected<std::vector<std::uint8_t>, ObjectError> out;
    if (type == ELFCOMPRESS_ZLIB) {
      s.compression = Compression::Zlib;
      out = inflate_zlib(input, size, s.index);
    } else if (type == kElfCompressZstd) {
      s.compression = Compression::Zstd;
      out = inflate_zstd(input, size, s.index);
    } else {
      return unsupported(fmt::format("section {} uses unknown compression type {}", s.index, type));
    }
    // A decompression failure returns here, before the section's contents, size or alignment
    // change.
    RYN_TRY_LET(inflated, std::move(out));
    // Moving the vector keeps its heap buffer, so the span taken next stays valid even when
    // decompressed itself later reallocates.
    d_.decompressed.push_back(std::move(inflated));
    s.contents = d_.decompressed.back();
    // From here size and alignment describe the decompressed data; stored_size and
    // stored_alignment keep the file's values.
    s.size = size;
    s.alignment = alignment;
    return {};
  }

  std::expected<void, ObjectError> parse_symbols() {
    // Only the first SHT_SYMTAB section is read; any later one is ignored.
    auto symtab = std::find_if(d_.sections.begin(), d_.sections.end(),
                               [](const Section& s) { return s.type == SHT_SYMTAB; });
    if (symtab == d_.sections.end()) return {};
    symtab_index_ = symtab->index;
    std::uint64_t standard = is64() ? 24 : 16;
    RYN_TRY_LET(stride, entry_stride(*symtab, standard, "symbol table"));
    // A link to a section without contents, such as index 0, gives an empty string table, so every
    // symbol name becomes nullopt.
    if (symtab->link >= d_.sections.size()) {
      return malformed(fmt::format("symbol table links to string table {}, which does not exist", symtab->link));
    }
    auto strings = d_.sections[symtab->link].contents;

    // The extended section index table that belongs to this symbol table, if any.
    std::span<const std::uint8_t> extended;
    bool has_extended = false;
    // Takes the first SHT_SYMTAB_SHNDX section linked to this symbol table; it holds one 4-byte
    // section index per symbol, in symbol order.
    for (const auto& s : d_.sections) {
      if (s.type == SHT_SYMTAB_SHNDX && s.link == symtab_index_) {
        extended = s.contents;
        has_extended = true;
        break;
      }
    }
    Reader extended_reader(extended, d_.header.byte_order);

    Reader r(symtab->contents, d_.header.byte_order);
    std::uint64_t count = symtab->contents.size() / stride;
    if (count > 0xFFFFFFFFu) return malformed("symbol count exceeds 32 bits");
    d_.symbols.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t at = i * stride;
      Symbol sym;
      sym.index = static_cast<std::uint32_t>(i);
      std::uint32_t name = r.u32(at);
      std::uint8_t info;
      // The layouts order fields differently: ELF64 puts info, other and shndx before value and
      // size, ELF32 after them.
      if (is64()) {
        info = r.u8(at + 4);
        sym.other = r.u8(at + 5);
        sym.shndx = r.u16(at + 6);
        sym.value = r.u64(at + 8);
        sym.size = r.u64(at + 16);
      } else {
        sym.value = r.u32(at + 4);
        sym.size = r.u32(at + 8);
        info = r.u8(at + 12);
        sym.other = r.u8(at + 13);
        sym.shndx = r.u16(at + 14);
      }
      // info packs binding in the high four bits and type in the low four: 0x12 gives binding 1
      // and type 2.
      sym.binding = info >> 4;
      sym.type = info & 0xF;
      sym.name = string_at(strings, name);
      if (sym.shndx == SHN_XINDEX) {
        if (!has_extended) {
          return malformed(fmt::format("symbol {} uses an extended section index but there is no index table", i));
        }
        // Entry i is at byte i * 4; a short index table is refused only when a symbol past its end
        // needs it.
        if (!extended_reader.contains(i * 4, 4)) {
          return malformed(fmt::format("symbol {} lies beyond the extended section index table", i));
        }
        sym.section = extended_reader.u32(i * 4);
      } else if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_LORESERVE) {
        sym.section = sym.shndx;
      }
      d_.symbols.push_back(sym);
    }
    return {};
  }

  std::expected<void, ObjectError> parse_relocations() {
    // Records are gathered per target section in section-table order, then laid out
    // contiguously so each section's list is one span.
    std::vector<std::vector<Relocation>> lists(d_.sections.size());
    bool any = false;
    for (const auto& s : d_.sections) {
      if (s.type != SHT_REL && s.type != SHT_RELA) continue;
      // Relocation sections that apply to no section (dynamic relocations) are not ours.
      if (s.info == 0) continue;
      if (s.info >= d_.sections.size()) {
        return malformed(fmt::format("relocation section {} applies to section {}, which does not exist", s.index, s.info));
      }
      // A link of 0 is accepted; any other link must be the symbol table parse_symbols found, so
      // symbol numbers in the records refer to d_.symbols.
      if (s.link != 0 && (!symtab_index_ || s.link != *symtab_index_)) {
        return malformed(fmt::format("relocation section {} links to section {}, which is not the symbol table",
                                     s.index, s.link));
      }
      bool rela = s.type == SHT_RELA;
      // Standard entry sizes: 8 or 12 bytes for ELF32 REL or RELA, 16 or 24 for ELF64.
      std::uint64_t standard = (is64() ? 8 : 4) * (rela ? 3 : 2);
      RYN_TRY_LET(stride, entry_stride(s, standard, "relocation"));
      Reader r(s.contents, d_.header.byte_order);
      // Several relocation sections aimed at one target append to its list in section-table order.
      auto& list = lists[s.info];
      std::uint64_t count = s.contents.size() / stride;
      list.reserve(list.size() + count);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = i * stride;
        Relocation rel;
        rel.has_addend = rela;
        if (is64()) {
          rel.offset = r.u64(at);
          std::uint64_t info = r.u64(at + 8);
          // ELF64 splits r_info into symbol in the high 32 bits and type in the low 32; ELF32 uses
          // the high 24 and low 8, so 0x00000503 gives symbol 5, type 3.
          rel.symbol = static_cast<std::uint32_t>(info >> 32);
          rel.type = static_cast<std::uint32_t>(info & 0xFFFFFFFFu);
          if (rela) rel.addend = static_cast<std::int64_t>(r.u64(at + 16));
        } else {
          rel.offset = r.u32(at);
          std::uint32_t info = r.u32(at + 4);
          rel.symbol = info >> 8;
          rel.type = info & 0xFF;
          // Cast to int32 first so the addend is sign-extended: 0xFFFFFFFC becomes -4.
          if (rela) rel.addend = static_cast<std::int32_t>(r.u32(at + 8));
        }
        list.push_back(rel);
        any = true;
      }
    }
    // With no records relocation_ranges stays empty, and Object::relocations answers every index
    // with an empty span.
    if (!any) return {};
    d_.relocation_ranges.resize(d_.sections.size());
    // Sections without records get begin == end, so every index below the section count has an
    // entry.
    for (std::size_t i = 0; i < lists.size(); ++i) {
      std::size_t begin = d_.relocations.size();
      d_.relocations.insert(d_.relocations.end(), lists[i].begin(), lists[i].end());
      d_.relocation_ranges[i] = {begin, d_.relocations.size()};
    }
    return {};
  }

  std::expected<void, ObjectError> parse_program_headers() {
    // An offset of 0 means no program header table.
    if (phoff_ == 0) return {};
    std::uint64_t count = phnum_;
    // 0xFFFF is the escape for a count too large for the 16-bit field; section 0 must then exist
    // to carry it.
    if (phnum_ == 0xFFFF) {
      // The real count lives in the first section header's sh_info.
      if (d_.sections.empty()) return malformed("extended program header count without section headers");
      count = d_.sections[0].info;
    }
    if (count == 0) return {};
    std::uint64_t standard = is64() ? 56 : 32;
    // Smaller entries could not hold every field read below; larger ones are stepped over.
    if (phentsize_ < standard) {
      return malformed(fmt::format("program header size {} is less than {}", phentsize_, standard));
    }
    RYN_TRY_LET(table, table_in(reader_, phoff_, phentsize_, count, "program header table"));
    d_.program_headers.reserve(count);
    // Only the table is checked here; each segment's file range is checked when segment_bytes asks
    // for it.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t at = table.offset + i * table.stride;
      ProgramHeader p;
      p.type = reader_.u32(at);
      if (is64()) {
        p.flags = reader_.u32(at + 4);
        p.file_offset = reader_.u64(at + 8);
        p.virtual_address = reader_.u64(at + 16);
        p.physical_address = reader_.u64(at + 24);
        p.file_size = reader_.u64(at + 32);
        p.memory_size = reader_.u64(at + 40);
        p.alignment = reader_.u64(at + 48);
      } else {
        p.file_offset = reader_.u32(at + 4);
        p.virtual_address = reader_.u32(at + 8);
        p.physical_address = reader_.u32(at + 12);
        p.file_size = reader_.u32(at + 16);
        p.memory_size = reader_.u32(at + 20);
        p.flags = reader_.u32(at + 24);
        p.alignment = reader_.u32(at + 28);
      }
      d_.program_headers.push_back(p);
    }
    return {};
  }

  Object::Data& d_;
  Reader reader_;
  // Raw file header fields that only the parse steps use; FileHeader does not keep them.
  std::uint64_t phoff_ = 0;
  std::uint64_t shoff_ = 0;
  std::uint16_t phentsize_ = 0;
  std::uint16_t phnum_ = 0;
  std::uint16_t shentsize_ = 0;
  std::uint16_t shnum_ = 0;
  std::uint16_t shstrndx_ = 0;
  // Name offsets of the sections, indexed like d_.sections and filled by read_section_header.
  std::vector<std::uint32_t> name_offsets_;
  // Set once parse_symbols finds a symbol table; parse_relocations compares links against it.
  std::optional<std::uint32_t> symtab_index_;
};

}  // namespace

std::expected<Object, ObjectError> Object::parse(std::span<const std::uint8_t> bytes) {
  // Copies the bytes into an owned vector so the Object's spans do not depend on the caller's
  // buffer.
  return parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<Object, ObjectError> Object::parse(std::vector<std::uint8_t>&& bytes) {
  // make_shared keeps Data at a fixed address, so spans into its vectors remain valid when the
  // Object is moved or returned.
  auto data = std::make_shared<Data>();
  data->file = std::move(bytes);
  Parser parser(*data);
  // On failure the partly filled Data is released along with data.
  RYN_TRY(parser.run());
  return Object(std::move(data));
}

const FileHeader& Object::header() const { return data_->header; }
std::span<const std::uint8_t> Object::bytes() const { return data_->file; }
std::span<const Section> Object::sections() const { return data_->sections; }
std::span<const Symbol> Object::symbols() const { return data_->symbols; }
std::span<const ProgramHeader> Object::program_headers() const { return data_->program_headers; }

// Returns a pointer into the shared Data after checking the index against the section count.
std::expected<const Section*, ObjectError> Object::section(std::uint32_t index) const {
  if (index >= data_->sections.size()) {
    return std::unexpected(ObjectError{ObjectError::Kind::NoSuchSection, fmt::format("no section with index {}", index)});
  }
  return &data_->sections[index];
}

// Same as section, against the symbol count.
std::expected<const Symbol*, ObjectError> Object::symbol(std::uint32_t index) const {
  if (index >= data_->symbols.size()) {
    return std::unexpected(ObjectError{ObjectError::Kind::NoSuchSymbol, fmt::format("no symbol with index {}", index)});
  }
  return &data_->symbols[index];
}

std::span<const Relocation> Object::relocations(std::uint32_t section_index) const {
  // Covers files with no relocations, where the ranges are empty, and indices past the last
  // section.
  if (section_index >= data_->relocation_ranges.size()) return {};
  auto [begin, end] = data_->relocation_ranges[section_index];
  return std::span<const Relocation>(data_->relocations).subspan(begin, end - begin);
}

// Program headers are not checked against the file at parse time, so the check is made here, in
// the same overflow-free form as Reader::contains.
std::expected<std::span<const std::uint8_t>, ObjectError> Object::segment_bytes(const ProgramHeader& segment) const {
  const auto& file = data_->file;
  if (segment.file_offset > file.size() || segment.file_size > file.size() - segment.file_offset) {
    return malformed("segment file bytes lie outside the file");
  }
  return std::span<const std::uint8_t>(file).subspan(segment.file_offset, segment.file_size);
}

}  // namespace ryn_elf
