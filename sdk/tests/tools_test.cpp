// The SDK tools run as the toolchain runs them: real processes, real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ryn_elf/object.hpp"
#include "ryn_elf/relocation.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/native_traps.hpp"

// Declared here so posix_spawnp can hand the test's own environment to each tool; bare names such
// as "readelf" are then looked up on that environment's PATH.
extern char** environ;

namespace ryn_sdk {
namespace {

namespace fs = std::filesystem;

const fs::path kSdk = RYN_SDK_ROOT;
const fs::path kKelc = kSdk / "bin" / "kelc";
const fs::path kObjdump = kSdk / "bin" / "kel-objdump";
const fs::path kRuntime = fs::path(RYN_DEVICE_SOURCES) / "static_runtime";
const fs::path kKernel = fs::path(RYN_DEVICE_SOURCES) / "gemm_f32_64_amp";
// The kernel source needs all three defines: without them kelc fails at
// GEMM_INNER_BLOCK_DIMENSION, and changing the second one must change the object.
const std::vector<std::string> kGemmDefines = {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=44",
                                               "-DGEMM_LARGE_ROWS=45"};

// status stays -1 when the process could not be spawned; otherwise it is the exit code, or 128
// plus the signal number.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string s = slurp(path);
  return {s.begin(), s.end()};
}

// The first line of readelf output that contains `needle`, empty when none does.
std::string line_with(const std::string& text, std::string_view needle) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

// Splits on whitespace so readelf columns can be picked by position, e.g. "Number of section
// headers: 65279" gives back() == "65279".
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

class ToolsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, hence the writable pattern.data(); the runtime and
  // kernel are then built once and shared by every test, and they must come after dir_ is set
  // because build writes into it.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "ryn-sdk-tools-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    runtime_ = build(kRuntime, {}, "runtime");
    kernel_ = build(kKernel, kGemmDefines, "kernel");
  }
  // Removes every file any test left in the directory along with the built objects.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs a program with the arguments, collecting its exit status and both outputs.
  static ToolRun run(const fs::path& program, const std::vector<std::string>& args) {
    // Every run truncates and reuses these same two files, so the outputs are read back before
    // returning and runs must not overlap.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files instead of pipes, so the parent needs no read loop: it waits for the
    // child, then reads both files.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The strings live in all until the spawn returns, which keeps the char pointers in argv
    // valid; argv[0] is the program itself.
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun r;
    // A spawn failure returns status -1 with empty outputs, which no status expectation in these
    // tests accepts.
    if (rc != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Mirrors the shell convention: a tool killed by SIGSEGV (11) reports 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // kelc then kel-objdump extract: the object file's path.
  static fs::path build(const fs::path& source, const std::vector<std::string>& flags, const std::string& name) {
    // EXPECT rather than ASSERT lets a failed step still return a path; parsing that object later
    // reports the failure.
    std::vector<std::string> args{"--target", "ryn21"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(source.string());
    args.push_back("-o");
    // The .gp file stays in dir_, where other tests compare it byte for byte and run metadata on
    // it.
    args.push_back((dir_ / (name + ".gp")).string());
    auto compiled = run(kKelc, args);
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    auto extracted = run(kObjdump, {"extract", "ryn21", (dir_ / (name + ".gp")).string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    const fs::path object = dir_ / (name + ".o");
    // extract writes the object to standard output; the temporary stream is flushed and closed at
    // the end of this statement, so the file is complete before the path is returned.
    std::ofstream(object, std::ios::binary) << extracted.out;
    return object;
  }

  static std::expected<ryn_elf::Object, ryn_elf::ObjectError> read_object(const fs::path& path) {
    return ryn_elf::Object::parse(bytes_of(path));
  }

  // Shared by all tests in the suite and set only in SetUpTestSuite.
  static inline fs::path dir_, runtime_, kernel_;
};

// Any section index other than SHN_UNDEF counts as defined, so absolute globals are included too;
// a nameless symbol is stored as "".
std::set<std::string> defined_globals(const ryn_elf::Object& f) {
  std::set<std::string> out;
  for (const auto& s : f.symbols()) {
    if (s.binding == STB_GLOBAL && s.shndx != SHN_UNDEF) out.insert(std::string(s.name.value_or("")));
  }
  return out;
}

TEST_F(ToolsTest, ObjectsHonourTheTileSymbolContract) {
  const auto runtime_object = read_object(runtime_);
  const auto kernel_object = read_object(kernel_);
  ASSERT_TRUE(runtime_object) << runtime_object.error().display();
  ASSERT_TRUE(kernel_object) << kernel_object.error().display();
  const ryn_elf::Object& runtime = *runtime_object;
  const ryn_elf::Object& kernel = *kernel_object;
  for (const auto* f : {&runtime, &kernel}) {
    EXPECT_EQ(f->header().type, ET_REL);
    EXPECT_EQ(f->header().machine, 248);
  }
  const auto runtime_symbols = defined_globals(runtime);
  for (const char* name :
       {"ryn_stack_static_start", "ryn_stack_static_worker_barrier", "ryn_stack_static_complete",
        "ryn_stack_static_host_run", "ryn_stack_static_repeat_call", "ryn_stack_static_exchange_compute_run",
        "ryn_stack_static_sample_cycle", "ryn_stack_static_sample_cycle_next", "ryn_stack_static_template_patch"}) {
    EXPECT_TRUE(runtime_symbols.contains(name)) << name;
  }
  const auto kernel_symbols = defined_globals(kernel);
  for (const char* name : {"ryn_stack_gemm_f32_init_large_rows", "ryn_stack_gemm_f32_init_small_rows",
                           "ryn_stack_gemm_f32_accumulate_large_rows", "ryn_stack_gemm_f32_accumulate_small_rows",
                           "ryn_stack_copy_u64"}) {
    EXPECT_TRUE(kernel_symbols.contains(name)) << name;
  }
  // The kernel's undefined references are all runtime definitions.
  std::size_t undefined = 0;
  for (const auto& s : kernel.symbols()) {
    if (s.binding != STB_GLOBAL || s.shndx != SHN_UNDEF) continue;
    ++undefined;
    const std::string name(s.name.value_or(""));
    EXPECT_TRUE(runtime_symbols.contains(name)) << name;
  }
  EXPECT_GT(undefined, 0u);

  // Patch points: unrelocated setzi words inside the routine that always or only with
  // profiling survives a link.
  auto symbol_of = [&](std::string_view name) {
    for (const auto& s : runtime.symbols()) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name;
    return ryn_elf::Symbol{};
  };
  const struct {
    const char* patch;
    const char* routine;
  } patches[] = {
      {"ryn_stack_static_program_address", "ryn_stack_static_start"},
      {"ryn_stack_static_worker_sync_context_base", "ryn_stack_static_start"},
      {"ryn_stack_static_worker_base", "ryn_stack_static_start"},
      {"ryn_stack_static_prng_seed_base", "ryn_stack_static_start"},
      {"ryn_stack_static_host_staging_address", "ryn_stack_static_start"},
      {"ryn_stack_static_completion_address", "ryn_stack_static_start"},
      {"ryn_stack_static_sample_worker_base", "ryn_stack_static_sample_cycle"},
      {"ryn_stack_static_sample_next_worker_base", "ryn_stack_static_sample_cycle_next"},
  };
  for (const auto& p : patches) {
    const auto patch = symbol_of(p.patch);
    ASSERT_TRUE(patch.section) << p.patch;
    // A patch word in its routine's section is kept or dropped together with that routine.
    EXPECT_EQ(patch.section, symbol_of(p.routine).section) << p.patch;
    const auto& s = **runtime.section(*patch.section);
    // In a relocatable object a symbol's value is its offset within its section, so this reads the
    // patch word itself; read_u32 fails when the offset runs past the contents.
    const auto word = ryn_elf::read_u32(s.contents, patch.value);
    ASSERT_TRUE(word) << p.patch;
    EXPECT_EQ(ryn_exchange::decode(*word), ryn_exchange::Opcode::SetziM) << p.patch;
    // Compares word indices, not exact offsets: a relocation at 0x12 falls in word 4, the same
    // word as a patch at 0x10, and would fail.
    for (const auto& r : runtime.relocations(*patch.section)) {
      EXPECT_NE(r.offset / 4, patch.value / 4) << p.patch;
    }
  }
}

TEST_F(ToolsTest, OutputDependsOnlyOnSourceAndFlags) {
  // Another path to the same source, and -O2 spelled out, give the same bytes.
  const fs::path copy_dir = dir_ / "elsewhere";
  // Only the path to the source differs from the original build.
  fs::create_directories(copy_dir);
  fs::copy_file(kKernel, copy_dir / "gemm_f32_64_amp", fs::copy_options::overwrite_existing);
  auto flags = kGemmDefines;
  // -O2 goes first; the runtime, built with no flags, still records -O2 in .kelc.options, so
  // spelling out the default must not change the output.
  flags.insert(flags.begin(), "-O2");
  const auto again = build(copy_dir / "gemm_f32_64_amp", flags, "kernel-again");
  EXPECT_EQ(slurp(dir_ / "kernel.gp"), slurp(dir_ / "kernel-again.gp"));
  // Both the compiled .gp and the extracted object must match.
  EXPECT_EQ(slurp(kernel_), slurp(again));

  auto other = kGemmDefines;
  // Changing GEMM_SMALL_ROWS from 44 to 43 must change the object, showing defines reach the
  // output.
  other[1] = "-DGEMM_SMALL_ROWS=43";
  EXPECT_NE(slurp(kernel_), slurp(build(kKernel, other, "kernel-other")));

  // The metadata lists defines without the -D prefix and in command-line order, and object_bytes
  // must equal the size of the extracted object.
  auto metadata = run(kObjdump, {"metadata", "ryn21", (dir_ / "kernel.gp").string()});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const auto json = nlohmann::json::parse(metadata.out);
  EXPECT_EQ(json["defines"], nlohmann::json(std::vector<std::string>{"GEMM_INNER_BLOCK_DIMENSION=64", "GEMM_SMALL_ROWS=44",
                                                                      "GEMM_LARGE_ROWS=45"}));
  EXPECT_EQ(json["object_bytes"], fs::file_size(kernel_));
  // A second metadata run must print identical text.
  EXPECT_EQ(run(kObjdump, {"metadata", "ryn21", (dir_ / "kernel.gp").string()}).out, metadata.out);
}

TEST_F(ToolsTest, FailuresExitNonZeroWithAMessage) {
  // No case may create this file; the check after the loop covers every case, including the one
  // that cannot write.
  const std::string out = (dir_ / "failed.gp").string();
  // runtime.gp is left by SetUpTestSuite; runtime_ is an extracted ELF object, not a .gp, hence
  // "not a compiled kernel file".
  const std::string gp = (dir_ / "runtime.gp").string();
  const std::string object = runtime_.string();
  const std::string src = kRuntime.string();
  const struct {
    fs::path tool;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {kKelc, {"--target", "ryn22", src, "-o", out}, "unsupported target ryn22"},
      {kKelc, {"--target", "ryn21", "-fast", src, "-o", out}, "unknown option -fast"},
      {kKelc, {"--target", "ryn21", "-O7", src, "-o", out}, "unknown optimisation level -O7"},
      {kKelc, {"--target", "ryn21", kKernel.string(), "-o", out}, "gemm_f32_64_amp:12: GEMM_INNER_BLOCK_DIMENSION is not defined"},
      {kKelc,
       {"--target", "ryn21", "-DGEMM_INNER_BLOCK_DIMENSION=60", "-DGEMM_SMALL_ROWS=44", "-DGEMM_LARGE_ROWS=45",
        kKernel.string(), "-o", out},
       "must be a positive multiple of 8"},
      {kKelc, {"--target", "ryn21", (dir_ / "missing").string(), "-o", out}, "No such file or directory"},
      {kKelc, {"--target", "ryn21", dir_.string(), "-o", out}, "Is a directory"},
      {kKelc, {"--target", "ryn21", src}, "missing -o"},
      {kKelc, {"--target", "ryn21", src, "-o", (dir_ / "no" / "such" / "dir.gp").string()}, "cannot write"},
      {kObjdump, {"extract", "ryn22", gp}, "unsupported target ryn22"},
      {kObjdump, {"disassemble", "ryn21", gp}, "usage"},
      {kObjdump, {"metadata", "ryn21", object}, "not a compiled kernel file"},
      {kObjdump, {"extract", "ryn21", (dir_ / "missing.gp").string()}, "No such file or directory"},
  };
  // Each failure must exit with exactly 1, name the problem on stderr and print nothing on stdout.
  for (const auto& c : cases) {
    const auto r = run(c.tool, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << c.message;
  }
  EXPECT_FALSE(fs::exists(out));
}

// Section indexes are 16-bit fields below the reserved ones, so an object has at most
// 65279 sections. kelc adds .comment and .kelc.options, and the writer the null section
// and .symtab, .strtab and .shstrtab: a source may open 65273 sections, not one more.
TEST_F(ToolsTest, SectionCountStopsAtTheIndexLimit) {
  // Writes one .section directive per line, naming them .s0 through .s<n-1>.
  auto source_with = [&](std::size_t sections) {
    const fs::path path = dir_ / ("sections-" + std::to_string(sections) + ".kel");
    std::ofstream out(path);
    for (std::size_t k = 0; k < sections; ++k) out << ".section .s" << k << "\n";
    return path.string();
  };
  const fs::path at_limit = dir_ / "sections-at-limit.gp";
  // 65273 source sections plus the 6 added ones make 65279 headers, indexes 0 to 65278.
  const auto compiled = run(kKelc, {"--target", "ryn21", source_with(65273), "-o", at_limit.string()});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  const auto metadata = run(kObjdump, {"metadata", "ryn21", at_limit.string()});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const auto json = nlohmann::json::parse(metadata.out);
  // The metadata omits the null section: 65279 - 1 = 65278 entries, with the source sections first
  // in order, so .s65272 sits at position 65272.
  ASSERT_EQ(json["sections"].size(), 65278u);
  EXPECT_EQ(json["sections"][65272]["name"], ".s65272");
  EXPECT_EQ(json["sections"].back()["index"], 65278);
  EXPECT_EQ(json["sections"].back()["name"], ".shstrtab");
  const auto extracted = run(kObjdump, {"extract", "ryn21", at_limit.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  const fs::path object = dir_ / "sections-at-limit.o";
  std::ofstream(object, std::ios::binary) << extracted.out;
  const auto header = run("readelf", {"-h", "-W", object.string()});
  ASSERT_EQ(header.status, 0) << header.err;
  // readelf counts the null section too, and the string table index is the last index, 65278.
  EXPECT_EQ(fields(line_with(header.out, "Number of section headers:")).back(), "65279");
  EXPECT_EQ(fields(line_with(header.out, "Section header string table index:")).back(), "65278");

  // One more fails like any other error: a message, exit status 1, no output file.
  const fs::path past_limit = dir_ / "sections-past-limit.gp";
  // 65274 source sections give 65280 in total, the count the message reports.
  const auto refused = run(kKelc, {"--target", "ryn21", source_with(65274), "-o", past_limit.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kelc: error: too many sections: 65280 (at most 65279)\n");
  EXPECT_TRUE(refused.out.empty());
  EXPECT_FALSE(fs::exists(past_limit));
}

// binutils' readelf, an independent reader, accepts the objects and sees what the
// linker must handle.
TEST_F(ToolsTest, ReadelfAcceptsTheObjects) {
  // Per object, the relocation type numbers that readelf cannot name, parsed from its output.
  std::map<std::string, std::set<unsigned>> types;
  for (const auto& [name, path] : {std::pair{"runtime", runtime_}, std::pair{"kernel", kernel_}}) {
    const auto r = run("readelf", {"-a", "-W", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << name << ": " << r.err;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << name;
    constexpr std::string_view kType = "unrecognized: ";
    // Searching again from at + 1 moves past the match just found.
    for (auto at = r.out.find(kType); at != std::string::npos; at = r.out.find(kType, at + 1)) {
      // Up to eight characters are read as hex, and stoul stops at the first non-hex character, so
      // shorter numbers parse too.
      types[name].insert(std::stoul(r.out.substr(at + kType.size(), 8), nullptr, 16));
    }
    EXPECT_NE(r.out.find("Type:                              REL (Relocatable file)"), std::string::npos);
    for (const char* expected : {" FILE    LOCAL  DEFAULT  ABS ", " SECTION LOCAL ", " NOTYPE  LOCAL  DEFAULT    1 $c",
                                 " $d", ".comment          PROGBITS", ".kelc.options     PROGBITS"}) {
      EXPECT_NE(r.out.find(expected), std::string::npos) << name << ": " << expected;
    }
    // -z decompresses before printing, which these sections need because their flags include C.
    const auto comment = run("readelf", {"-z", "-p", ".comment", "-p", ".kelc.options", path.string()});
    EXPECT_NE(comment.out.find("kelc 1.0"), std::string::npos) << comment.out;
    // The runtime was built with no flags, so "-O2" here shows that the default level is recorded.
    EXPECT_NE(comment.out.find("--target ryn21 -O2"), std::string::npos) << comment.out;
  }
  // The runtime uses these unnamed relocation types, and the kernel uses only type 4.
  EXPECT_EQ(types["runtime"], (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17}));
  EXPECT_EQ(types["kernel"], (std::set<unsigned>{4}));

  // Section headers: name, then type and flags (the flag column follows the entry size).
  const auto headers = run("readelf", {"-S", "-W", runtime_.string()}).out;
  const struct {
    const char* name;
    const char* type;
    const char* flags;
  } sections[] = {
      {".text.ryn_stack_static_start", "PROGBITS", "AX"},
      {".rel.text.ryn_stack_static_start", "REL", "I"},
      {".rela.text.ryn_stack_static_start", "RELA", "I"},
      {".rodata.ryn_stack_static_descriptor", "PROGBITS", "A"},
      {".data.ryn_stack_static_state", "PROGBITS", "WA"},
      {".bss.ryn_stack_static_stack", "NOBITS", "WA"},
      {".comment", "PROGBITS", "MSC"},
      {".kelc.options", "PROGBITS", "C"},
  };
  for (const auto& expected : sections) {
    // The trailing space stops a match on a longer name that starts with this one; std::find then
    // finds the exact name column, since the columns before it vary.
    const auto f = fields(line_with(headers, std::string(expected.name) + " "));
    const auto name = std::find(f.begin(), f.end(), expected.name);
    // From the name on, the -W columns are name, type, address, offset, size, entry size, flags
    // and link, so name[6] is the flag column; every expected flag string is non-empty, which
    // keeps the columns aligned.
    ASSERT_GE(f.end() - name, 8) << expected.name;
    EXPECT_EQ(name[1], expected.type) << expected.name;
    EXPECT_EQ(name[6], expected.flags) << expected.name;
  }
  const auto runtime_symbols = run("readelf", {"-s", "-W", runtime_.string()}).out;
  // The whole row is compared: index, value, size, type, binding, visibility, the ABS section and
  // the name.
  EXPECT_EQ(fields(line_with(runtime_symbols, " ryn_stack_static_worker_count")),
            (std::vector<std::string>{"49:", "00000006", "0", "NOTYPE", "GLOBAL", "DEFAULT", "ABS",
                                      "ryn_stack_static_worker_count"}));
  const auto kernel_symbols = run("readelf", {"-s", "-W", kernel_.string()}).out;
  // The leading space means the name must start a column, and the eight fields put the section
  // index at [6].
  const auto state = fields(line_with(kernel_symbols, " ryn_stack_static_state"));
  ASSERT_EQ(state.size(), 8u);
  // The kernel only references the state; it is defined in the runtime.
  EXPECT_EQ(state[6], "UND");
}

TEST_F(ToolsTest, BootloaderImageIsOneLoadSegmentAtTheLoaderAddress) {
  const fs::path image = kSdk / "bin" / "ryn" / "tile_bootloader_ryn2.elf";
  const auto r = run("readelf", {"-l", "-W", image.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::vector<std::vector<std::string>> loads;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto f = fields(line);
    // With -W, a LOAD row splits into type, offset, virtual address, physical address, file size,
    // memory size, flags and alignment.
    if (!f.empty() && f[0] == "LOAD") loads.push_back(std::move(f));
  }
  ASSERT_EQ(loads.size(), 1u) << r.out;
  ASSERT_GE(loads[0].size(), 6u);
  EXPECT_EQ(loads[0][2], "0x0004c000");
  // readelf prints a zero memory size as "0x00000", so a plain string comparison is enough.
  EXPECT_NE(loads[0][5], "0x00000");  // memory size
  const auto file_size = std::stoul(loads[0][4], nullptr, 16);
  EXPECT_GT(file_size, 0u);
  // The four 32-bit words written by make_bootloader make exactly 16 bytes.
  EXPECT_LE(file_size, 16u);  // below the entry stub at 0x4C010

  const auto f = read_object(image);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  const auto text = f->section(1);
  ASSERT_TRUE(text.has_value());
  // The segment must begin with the tile bootloader trap word.
  EXPECT_EQ(ryn_elf::read_u32((*text)->contents, 0), native_trap_word(NativeTrap::TileBootloader));
}

}  // namespace
}  // namespace ryn_sdk
