// The kernel compiler and the object tool as library functions: command line, compiled
// kernel containers, object metadata, and the tools' main functions.
#include "ryn_sdk/kelc.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ryn_elf/object.hpp"
#include "ryn_elf/relocation.hpp"
#include "ryn_sdk/elf.hpp"
#include "ryn_support/error.hpp"
#include "ryn_support/sha256.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk {
namespace {

// read_container rejects any input whose first eight bytes are not exactly these. write_container
// puts them before a four-byte little-endian header length, so the JSON header always starts at
// offset 12.
constexpr std::uint8_t kMagic[8] = {'K', 'E', 'L', 'G', 'P', 0, 1, 0};
// Stored with a terminating NUL as the only string in the .comment section of every object
// compile_object builds.
constexpr std::string_view kProducer = "kelc 1.0 (stand-in SDK, target ryn21)";

// Accepts a C-style identifier: nonempty, not starting with a digit, and made only of letters,
// digits and underscores. For example "ROWS_2" passes, while "2ROWS", "A-B" and "" fail. Each char
// is cast to unsigned char, because passing a negative value other than EOF to the <cctype>
// functions is undefined, and bytes above 0x7F would be negative.
bool valid_define_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

// Keeps only the last path component, so "dir/unit.kel" gives "unit.kel". Both the assembler's
// file name and the container's source field come from it, so directories reach neither the object
// nor the header.
std::string file_name(std::string_view path) { return std::filesystem::path(path).filename().string(); }

// Reads the whole file in 64 KiB chunks until read returns 0. A read interrupted by a signal is
// retried. Any other failure closes the descriptor and reports errno, which is saved first because
// close may change it. `what` names the kind of file in the message, as in "cannot read source
// x.kel: ...".
std::expected<std::vector<std::uint8_t>, SdkError> read_file(const std::string& path, std::string_view what) {
  auto failed = [&](int errnum) {
    return std::unexpected(SdkError::io(fmt::format("cannot read {} {}: {}", what, path, ryn_support::os_error_text(errnum))));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int errnum = errno;
      ::close(fd);
      return failed(errnum);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// Creates the file or truncates it, with mode 0644 before the umask. It loops because write may
// take fewer bytes than asked, and the span is advanced by each count until it is empty. EINTR is
// retried, and other errors close the descriptor and report the saved errno.
std::expected<void, SdkError> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto failed = [&](int errnum) {
    return std::unexpected(SdkError::io(fmt::format("cannot write {}: {}", path, ryn_support::os_error_text(errnum))));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int errnum = errno;
      ::close(fd);
      return failed(errnum);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Close is checked as well, since a write error can first be reported there. A failed close
  // still counts as a failed write.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// With target ryn21, level 2 and one define ROWS=45 this gives "--target ryn21 -O2 -DROWS=45".
// Defines keep their command-line order, duplicates included.
std::string options_text(const KelcOptions& options) {
  std::string text = fmt::format("--target {} -O{}", options.target, options.optimization);
  for (const auto& d : options.defines) text += fmt::format(" -D{}={}", d.name, d.value);
  return text;
}

// Short names for the section types the metadata expects. Any other type prints in hex, so
// 0x70000001 gives "0x70000001".
std::string type_name(std::uint32_t type) {
  switch (type) {
    case SHT_NULL: return "null";
    case SHT_PROGBITS: return "progbits";
    case SHT_SYMTAB: return "symtab";
    case SHT_STRTAB: return "strtab";
    case SHT_RELA: return "rela";
    case SHT_NOBITS: return "nobits";
    case SHT_REL: return "rel";
    default: return fmt::format("{:#x}", type);
  }
}

// One letter per known flag, always in the order a, w, x, i, c. ALLOC|EXECINSTR gives "ax", and
// flags without a letter, such as MERGE or STRINGS, leave no trace. No matching flag gives "".
std::string flag_text(std::uint32_t flags) {
  std::string text;
  if ((flags & SHF_ALLOC) != 0) text += 'a';
  if ((flags & SHF_WRITE) != 0) text += 'w';
  if ((flags & SHF_EXECINSTR) != 0) text += 'x';
  if ((flags & SHF_INFO_LINK) != 0) text += 'i';
  if ((flags & SHF_COMPRESSED) != 0) text += 'c';
  return text;
}

// The compiled kernel at `path`, which must have been compiled for `target`.
std::expected<KernelContainer, SdkError> read_container_file(std::string_view path, std::string_view target) {
  RYN_TRY_LET(bytes, read_file(std::string(path), "compiled kernel"));
  RYN_TRY_LET(container, read_container(bytes));
  // The target stored in the header must equal the tool's target argument exactly. A container
  // built for another target is rejected as a Container error before its object is used.
  if (container.target != target) {
    return std::unexpected(SdkError::container(fmt::format("{} was compiled for target {}", path, container.target)));
  }
  return container;
}

}  // namespace

// Walks the arguments once. --target and -o take the next argument as their value and may each
// appear once. -O takes a level of 0, 1, 2, 3 or s, once. -D may repeat. Any argument that does
// not start with '-', and a lone "-", is the single source. After the loop the checks run in a
// fixed order: target present, then target supported, then source, then output. That order decides
// which error a bad command line reports.
std::expected<KelcOptions, SdkError> parse_kelc_arguments(std::span<const std::string_view> args) {
  KelcOptions options;
  bool have_target = false, have_output = false, have_source = false, have_level = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg == "--target" || arg == "-o") {
      if (k + 1 >= args.size()) return std::unexpected(SdkError::usage(fmt::format("option {} needs a value", arg)));
      // Both options share one path, and this reference picks which flag records the repeat, so
      // "-o a -o b" fails while "-o a --target t" does not.
      bool& seen = arg == "-o" ? have_output : have_target;
      if (seen) return std::unexpected(SdkError::usage(fmt::format("option {} given twice", arg)));
      seen = true;
      (arg == "-o" ? options.output : options.target) = std::string(args[++k]);
    } else if (arg.starts_with("-O")) {
      // "-O2" gives "2". "-O" gives "" and "-Ofast" gives "fast", and both are rejected.
      const std::string_view level = arg.substr(2);
      if (level != "0" && level != "1" && level != "2" && level != "3" && level != "s") {
        return std::unexpected(SdkError::usage(fmt::format("unknown optimisation level {}", arg)));
      }
      if (have_level) return std::unexpected(SdkError::usage("optimisation level given twice"));
      have_level = true;
      options.optimization = std::string(level);
    } else if (arg.starts_with("-D")) {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      // "-DROWS=45" gives name ROWS and value 45. "-DWIDE" has no '=', so substr with npos takes
      // the whole body and the value defaults to "1". "-DA=" gives an empty value. "-D=5" gives an
      // empty name, which is rejected below.
      Define d{std::string(body.substr(0, eq)), eq == std::string_view::npos ? "1" : std::string(body.substr(eq + 1))};
      // Only the name is checked here; the value is passed on unchanged, and the assembler reports
      // it if it is not a number.
      if (!valid_define_name(d.name)) return std::unexpected(SdkError::usage(fmt::format("invalid define {}", arg)));
      options.defines.push_back(std::move(d));
    } else if (arg.starts_with("-") && arg != "-") {
      return std::unexpected(SdkError::usage(fmt::format("unknown option {}", arg)));
    } else {
      if (have_source) return std::unexpected(SdkError::usage(fmt::format("more than one source: {}", arg)));
      have_source = true;
      options.source = std::string(arg);
    }
  }
  if (!have_target) return std::unexpected(SdkError::usage("missing --target"));
  // The target is checked only after the whole loop, so an unsupported target is reported even
  // when the source is also missing.
  if (options.target != kTarget) {
    return std::unexpected(SdkError::usage(fmt::format("unsupported target {} (this SDK builds for {})", options.target, kTarget)));
  }
  if (!have_source) return std::unexpected(SdkError::usage("missing source file"));
  if (!have_output) return std::unexpected(SdkError::usage("missing -o <output>"));
  return options;
}

// Assembles the source under its bare file name with the given defines. It then appends two string
// sections after the assembled ones: the producer text, marked for zlib compression, and the
// option text, marked for zstd. It returns the bytes elf::write produces, or the first error from
// either step.
std::expected<std::vector<std::uint8_t>, SdkError> compile_object(std::string_view source_text,
                                                                  const KelcOptions& options) {
  RYN_TRY_LET(file, assemble({source_text, file_name(options.source), options.defines}));
  elf::Section comment{".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS, 1, 0, {}, 0,
                       ryn_elf::Compression::Zlib};
  comment.data.assign(kProducer.begin(), kProducer.end());
  comment.data.push_back(0);
  const std::string text = options_text(options);
  elf::Section build{".kelc.options", SHT_PROGBITS, 0, 1, 0, {}, 0, ryn_elf::Compression::Zstd};
  build.data.assign(text.begin(), text.end());
  build.data.push_back(0);
  file.sections.push_back(std::move(comment));
  file.sections.push_back(std::move(build));
  return elf::write(file);
}

// Lays the container out as: magic, the header length as a 32-bit little-endian value, the compact
// JSON header, then the object bytes. ordered_json keeps the keys in insertion order, so the
// header text is the same for the same input. The hex SHA-256 of the object lets read_container
// detect any change to the object bytes.
std::vector<std::uint8_t> write_container(const KernelContainer& container) {
  nlohmann::ordered_json header;
  header["format"] = "kelc compiled kernel";
  header["version"] = 1;
  header["target"] = container.target;
  header["source"] = container.source;
  header["optimization"] = container.optimization;
  header["defines"] = container.defines;
  header["object_bytes"] = container.object.size();
  header["object_sha256"] = ryn_support::hex_string(ryn_support::sha256(container.object));
  // Paths and -D values are bytes; what is not UTF-8 is written as U+FFFD.
  const std::string text = header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  const auto length = static_cast<std::uint32_t>(text.size());
  // Low byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), container.object.begin(), container.object.end());
  return out;
}

// Checks the magic, the header length and the JSON header. It requires the keys target, source,
// optimization, defines, object_bytes and object_sha256; format and version are not read. A
// missing key or a wrong type makes nlohmann throw, which is turned into the "malformed" error.
// The object must then match both the recorded size and the recorded digest.
std::expected<KernelContainer, SdkError> read_container(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::unexpected(SdkError::container("not a compiled kernel file"));
  }
  // The 12-byte minimum checked above covers the four length bytes at offset 8.
  const std::uint32_t length = *ryn_elf::read_u32(bytes, 8);
  // Comparing with size − 12 instead of 12 + length cannot overflow, and size − 12 cannot wrap
  // because size is at least 12. For example, a 20-byte input allows a header of at most 8 bytes.
  if (length > bytes.size() - 12) return std::unexpected(SdkError::container("compiled kernel header is truncated"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 12), length);
  KernelContainer out;
  try {
    const auto header = nlohmann::json::parse(text);
    out.target = header.at("target").get<std::string>();
    out.source = header.at("source").get<std::string>();
    out.optimization = header.at("optimization").get<std::string>();
    out.defines = header.at("defines").get<std::vector<std::string>>();
    const auto size = header.at("object_bytes").get<std::uint64_t>();
    const auto digest = header.at("object_sha256").get<std::string>();
    // In range because of the length check, so the object is all bytes after the header. It may be
    // empty.
    const auto object = bytes.subspan(12 + std::size_t{length});
    // An object longer than recorded also fails here, with the same "truncated" message.
    if (object.size() != size) return std::unexpected(SdkError::container("compiled kernel object is truncated"));
    // The digest is compared as text, so it must match hex_string's spelling exactly, letter case
    // included.
    if (ryn_support::hex_string(ryn_support::sha256(object)) != digest) {
      return std::unexpected(SdkError::container("compiled kernel object does not match its digest"));
    }
    out.object.assign(object.begin(), object.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SdkError::container(fmt::format("compiled kernel header is malformed: {}", e.what())));
  }
  return out;
}

// Parses the object and builds ordered JSON in a fixed order: container fields, machine, sections,
// symbols, then relocations. Index 0 of the section and symbol tables is skipped. Any other
// section or symbol without a readable name fails with an Object error instead of being printed.
// The text is indented by two spaces and ends with a newline.
std::expected<std::string, SdkError> object_metadata(const KernelContainer& container) {
  auto malformed = [](std::string_view what) {
    return std::unexpected(SdkError::object(fmt::format("malformed ELF object: {}", what)));
  };
  auto object = ryn_elf::Object::parse(container.object);
  if (!object) return malformed(object.error().display());
  const auto file_sections = object->sections();
  nlohmann::ordered_json out;
  out["target"] = container.target;
  out["source"] = container.source;
  out["optimization"] = container.optimization;
  out["defines"] = container.defines;
  out["object_bytes"] = container.object.size();
  out["machine"] = object->header().machine;
  auto& sections = out["sections"] = nlohmann::ordered_json::array();
  for (const auto& s : file_sections) {
    if (s.index == 0) continue;
    if (!s.name) return malformed(fmt::format("name of section {}", s.index));
    nlohmann::ordered_json j;
    j["index"] = s.index;
    j["name"] = *s.name;
    j["type"] = type_name(s.type);
    j["flags"] = flag_text(static_cast<std::uint32_t>(s.flags));
    // The sizes as stored; a compressed section also shows what it expands to.
    j["size"] = s.stored_size;
    j["align"] = s.stored_alignment;
    if (s.compression != ryn_elf::Compression::None) {
      // Only two compressed kinds are named, so any value other than None and Zlib prints as
      // "zstd".
      j["compression"] = s.compression == ryn_elf::Compression::Zlib ? "zlib" : "zstd";
      j["uncompressed_size"] = s.size;
    }
    sections.push_back(std::move(j));
  }
  // Maps a symbol's section index to text: SHN_UNDEF gives "*UND*", SHN_ABS gives "*ABS*", and an
  // index outside the table gives hex. The dereference is guarded by the section loop above, which
  // has already returned on any unnamed section from index 1 up. Index 0 is SHN_UNDEF and is
  // caught first.
  auto section_name = [&](std::uint16_t index) -> std::string {
    if (index == SHN_UNDEF) return "*UND*";
    if (index == SHN_ABS) return "*ABS*";
    if (index < file_sections.size()) return std::string(*file_sections[index].name);
    return fmt::format("{:#x}", index);
  };
  auto& symbols = out["symbols"] = nlohmann::ordered_json::array();
  for (const auto& s : object->symbols()) {
    if (s.index == 0) continue;
    if (!s.name) return malformed(fmt::format("name of symbol {}", s.index));
    // Indexed by symbol type 0 to 4. Any larger type prints as "other".
    static constexpr const char* kTypes[] = {"notype", "object", "function", "section", "file"};
    nlohmann::ordered_json j;
    // Section symbols are written with name offset 0, so they are shown under the name of the
    // section they stand for.
    j["name"] = s.type == STT_SECTION ? section_name(s.shndx) : std::string(*s.name);
    j["value"] = s.value;
    j["size"] = s.size;
    // Any binding other than local or global, such as weak, prints as "other".
    j["binding"] = s.binding == STB_LOCAL ? "local" : s.binding == STB_GLOBAL ? "global" : "other";
    j["type"] = s.type < 5 ? kTypes[s.type] : "other";
    j["section"] = section_name(s.shndx);
    symbols.push_back(std::move(j));
  }
  auto& relocations = out["relocations"] = nlohmann::ordered_json::array();
  for (const auto& target : file_sections) {
    // Records are listed per target section, in the order relocations() returns them; the tests
    // expect REL records before RELA ones.
    for (const auto& r : object->relocations(target.index)) {
      nlohmann::ordered_json j;
      j["section"] = std::string(*target.name);
      j["offset"] = r.offset;
      j["type"] = r.type;
      j["symbol"] = r.symbol;
      j["format"] = r.has_addend ? "rela" : "rel";
      if (r.has_addend) j["addend"] = r.addend;
      relocations.push_back(std::move(j));
    }
  }
  // ELF names are bytes; what is not UTF-8 is shown as U+FFFD.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Runs four steps: parse arguments, read source, compile, write container. The first failure puts
// "kelc: error: <message>" plus a newline into error_text and returns 1. The output is opened only
// after compiling succeeds, so a failed compile leaves any existing output file as it was.
int kelc_main(std::span<const std::string_view> args, std::string& error_text) {
  auto options = parse_kelc_arguments(args);
  if (!options) {
    error_text = fmt::format("kelc: error: {}\n", options.error().display());
    return 1;
  }
  auto source = read_file(options->source, "source");
  if (!source) {
    error_text = fmt::format("kelc: error: {}\n", source.error().display());
    return 1;
  }
  // The source bytes are viewed as text without a copy or an encoding check. The view stays valid
  // while `source` lives.
  const std::string_view text(reinterpret_cast<const char*>(source->data()), source->size());
  auto object = compile_object(text, *options);
  if (!object) {
    error_text = fmt::format("kelc: error: {}\n", object.error().display());
    return 1;
  }
  // The container records only the bare file name, and each define as a "NAME=VALUE" string.
  KernelContainer container{options->target, file_name(options->source), options->optimization, {}, std::move(*object)};
  for (const auto& d : options->defines) container.defines.push_back(fmt::format("{}={}", d.name, d.value));
  if (auto written = write_file(options->output, write_container(container)); !written) {
    error_text = fmt::format("kelc: error: {}\n", written.error().display());
    return 1;
  }
  return 0;
}

// Expects exactly three arguments: the mode (extract or metadata), the target and the container
// path. The target is checked against the SDK's own target and then against the container's.
// extract returns the raw object bytes, while metadata returns the JSON text as bytes. `out` is
// left untouched on any error.
int objdump_main(std::span<const std::string_view> args, std::vector<std::uint8_t>& out, std::string& error_text) {
  if (args.size() != 3 || (args[0] != "extract" && args[0] != "metadata")) {
    error_text = "kel-objdump: usage: kel-objdump extract|metadata <target> <compiled kernel>\n";
    return 1;
  }
  if (args[1] != kTarget) {
    error_text = fmt::format("kel-objdump: error: unsupported target {} (this SDK handles {})\n", args[1], kTarget);
    return 1;
  }
  auto container = read_container_file(args[2], args[1]);
  if (!container) {
    error_text = fmt::format("kel-objdump: error: {}\n", container.error().display());
    return 1;
  }
  if (args[0] == "extract") {
    // Moves the object out, which is safe because the container is not used again.
    out = std::move(container->object);
    return 0;
  }
  auto metadata = object_metadata(*container);
  if (!metadata) {
    error_text = fmt::format("kel-objdump: error: {}\n", metadata.error().display());
    return 1;
  }
  out.assign(metadata->begin(), metadata->end());
  return 0;
}

}  // namespace ryn_sdk
