// The toolchain, kernel cache and linker with the real stand-in SDK tools and the real
// tile-side sources, built the way the program builds them.

#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "elf_builder.hpp"
#include "ryn_elf/link.hpp"
#include "ryn_elf/toolchain.hpp"
#include "ryn_support/log.hpp"

namespace ryn_elf {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Preprocessor definitions for the GEMM kernel build; the cache treats them as part of the build
// request.
const std::vector<std::string> kGemmFlags{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=44",
                                          "-DGEMM_LARGE_ROWS=45"};
// Routines the GEMM object must export; the link test retains them and expects each in the image's
// symbol table.
const std::vector<std::string> kKernelSymbols{
    "ryn_stack_copy_u64", "ryn_stack_gemm_f32_accumulate_large_rows", "ryn_stack_gemm_f32_accumulate_small_rows",
    "ryn_stack_gemm_f32_init_large_rows", "ryn_stack_gemm_f32_init_small_rows"};

// Reads the whole file in binary mode; a missing file yields an empty vector.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A private copy of the SDK's tools (so touching them leaves the build tree alone) and
// a private kernel cache.
class RealSdk : public ::testing::Test {
 protected:
  // The root is named after the process id and test name, so concurrent runs and separate tests
  // never share files. `RYN_KERNEL_CACHE` is saved before it is pointed at the private cache, so
  // TearDown can restore it. The toolchain is created only after the tools are copied and the
  // variable is set.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ryn-elf-sdk-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sdk/bin");
    for (const char* tool : {"kelc", "kel-objdump"}) {
      fs::copy_file(fs::path(RYN_SDK_ROOT) / "bin" / tool, root_ / "sdk/bin" / tool);
    }
    const char* old = std::getenv("RYN_KERNEL_CACHE");
    saved_cache_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("RYN_KERNEL_CACHE", (root_ / "cache").c_str(), 1);
    toolchain_ = Toolchain::from_sdk(root_ / "sdk");
  }
  // Restores the environment variable exactly as SetUp found it, unsetting it if it was absent,
  // then deletes every file the test made.
  void TearDown() override {
    if (saved_cache_) {
      setenv("RYN_KERNEL_CACHE", saved_cache_->c_str(), 1);
    } else {
      unsetenv("RYN_KERNEL_CACHE");
    }
    fs::remove_all(root_);
  }

  // The runtime is built with no extra flags, so it and the GEMM kernel occupy separate cache
  // entries.
  std::expected<KernelArtifact, ElfError> runtime() {
    return toolchain_.compile(RYN_STATIC_RUNTIME_SOURCE, root_ / "build", "gemm-runtime", {});
  }
  std::expected<KernelArtifact, ElfError> gemm() {
    return toolchain_.compile(RYN_GEMM_KERNEL_SOURCE, root_ / "build", "gemm-f32-64", kGemmFlags);
  }
  // Counts top-level entries in the cache directory, one per distinct build.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ / "cache"), fs::directory_iterator()));
  }

  fs::path root_;
  std::optional<std::string> saved_cache_;
  Toolchain toolchain_;
};

// A build is either logged as "compiling kernel" and adds a cache entry, or logged as "using
// cached kernel artifact" and runs no tool. Each phase checks which of the two happened.
TEST_F(RealSdk, BuildsThroughTheCacheAndRebuildsOnlyWhenNeeded) {
  ryn_support::log::Capture capture;
  auto first = gemm();
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(runtime());
  EXPECT_EQ(capture.with_message("compiling kernel").size(), 2u);
  EXPECT_EQ(entries(), 2u);

  // With the tools unable to run, a second build still succeeds: it is a hit.
  for (const char* tool : {"kelc", "kel-objdump"}) {
    // With execute permission removed, any tool invocation would fail, so success here proves
    // nothing was run.
    fs::permissions(root_ / "sdk/bin" / tool, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
  }
  capture.clear();
  auto hit = gemm();
  ASSERT_TRUE(hit) << hit.error().debug();
  EXPECT_EQ(*hit, *first);
  EXPECT_TRUE(capture.with_message("compiling kernel").empty());
  EXPECT_EQ(capture.with_message("using cached kernel artifact").size(), 1u);
  for (const char* tool : {"kelc", "kel-objdump"}) {
    // Only owner execute is restored, which is enough for the test process to run the tools again.
    fs::permissions(root_ / "sdk/bin" / tool, fs::perms::owner_exec, fs::perm_options::add);
  }

  // A damaged entry is rebuilt in place.
  for (auto damage : {+[](const KernelArtifact& a) { fs::remove(a.metadata); },
                      +[](const KernelArtifact& a) { fs::resize_file(a.object, 10); }}) {
    damage(*first);
    capture.clear();
    auto rebuilt = gemm();
    ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
    EXPECT_EQ(*rebuilt, *first);
    EXPECT_EQ(capture.with_message("compiling kernel").size(), 1u);
    EXPECT_TRUE(rebuilt->inspect());
  }

  // Touching kelc selects a new entry and leaves the old one.
  timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "sdk/bin/kelc").c_str(), later, 0), 0);
  auto touched = gemm();
  ASSERT_TRUE(touched) << touched.error().debug();
  EXPECT_NE(touched->object.parent_path(), first->object.parent_path());
  EXPECT_TRUE(fs::exists(first->object));
  EXPECT_EQ(entries(), 3u);
  // The tools are deterministic: the same source and flags give the same object.
  EXPECT_EQ(read_bytes(touched->object), read_bytes(first->object));
}

// Both a rejected option and unparsable source must surface as a Tool-kind error whose text is the
// tool's exit status, not its output.
TEST_F(RealSdk, FailingToolsGiveToolErrors) {
  // kelc reports every refusal with exit status 1.
  const std::string exited = "kelc exited with exit status: 1";
  auto bad_flag = toolchain_.compile(RYN_GEMM_KERNEL_SOURCE, root_ / "build", "bad", std::vector<std::string>{"--no-such-option"});
  ASSERT_FALSE(bad_flag);
  EXPECT_EQ(bad_flag.error().kind, ElfError::Kind::Tool);
  EXPECT_EQ(bad_flag.error().text(), exited) << bad_flag.error().display();

  fs::path broken = root_ / "broken.kel";
  std::ofstream(broken) << "this is not a tile program (\n";
  auto bad_source = toolchain_.compile(broken, root_ / "build", "broken", std::vector<std::string>{});
  ASSERT_FALSE(bad_source);
  EXPECT_EQ(bad_source.error().text(), exited) << bad_source.error().display();
  // The display form adds a "tool failed: " prefix before that same text.
  EXPECT_TRUE(bad_source.error().display().starts_with("tool failed: kelc exited with exit status: "));
}

// The value a relocation field holds once applied, read back from the image.
std::uint64_t field_value(const Bytes& image, std::size_t at, std::uint32_t type, std::uint32_t base) {
  auto byte = [&](std::size_t i) { return std::uint64_t{image.at(at + i)}; };
  auto u16 = [&] { return byte(0) | byte(1) << 8; };
  auto u32 = [&] { return u16() | byte(2) << 16 | byte(3) << 24; };
  switch (type) {
    case 1: return byte(0);
    case 2: return u16();
    case 3: return u32() & 0xFFFFF;
    case 4: return u32();
    case 5: return u32() | (byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24) << 32;
    case 6: return base + 4 * u16();
    case 7: return 4 * (u32() & 0x3FFFF);
    case 8: return 4 * (u32() & 0x7FFFF);
    case 9: return base + 4 * ((u32() & 0xFFF) | ((u32() >> 16) & 0xF) << 12);
    case 14: return 8 * u16();
    case 15: return 16 * u16();
    case 16: return 32 * u16();
    case 17: return u32() & 0x1FFFFF;
  }
  ADD_FAILURE() << "relocation type " << type;
  return 0;
}

// Links both objects and then recomputes every relocation target independently: from the image's
// symbol table for undefined symbols, from the symbol value for absolute ones, and from section
// placement otherwise. It compares each result with the value read back from the image.
TEST_F(RealSdk, LinksBothObjectsAndAppliesEveryRelocation) {
  auto rt = runtime();
  auto gk = gemm();
  ASSERT_TRUE(rt && gk);
  std::vector<Bytes> bytes{read_bytes(rt->object), read_bytes(gk->object)};
  std::vector<Object> objects{*Object::parse(bytes[0]), *Object::parse(bytes[1])};

  // Regions as packaging cuts them: whole 16 KiB elements below 0x80000, outside the
  // exchange window, here split around a compiler allocation.
  // Every routine a program may call is retained, so every referenced section is linked.
  std::vector<std::string> retained = kKernelSymbols;
  retained.insert(retained.end(), {"ryn_stack_static_complete", "ryn_stack_static_exchange_compute_run",
                                   "ryn_stack_static_host_run", "ryn_stack_static_repeat_call",
                                   "ryn_stack_static_sample_cycle", "ryn_stack_static_sample_cycle_next",
                                   "ryn_stack_static_template_patch", "ryn_stack_static_worker_barrier"});
  // The fields are base 0x5C000, the regions [0x6C000, 0x80000) and [0x5C000, 0x60000), the entry
  // symbol, the retained symbols and an empty last field. The regions are listed out of address
  // order.
  LinkOptions options{0x5C000, {{0x6C000, 0x80000}, {0x5C000, 0x60000}}, "ryn_stack_static_start", retained, {}};
  auto image = link_parsed(objects, options);
  ASSERT_TRUE(image) << image.error().debug();
  // Linking straight from the raw bytes must give the same image as linking the pre-parsed
  // objects.
  EXPECT_EQ(link(bytes, options), image);
  EXPECT_EQ(image->base, 0x5C000u);
  EXPECT_EQ(image->entry, image->symbols.at("ryn_stack_static_start"));
  for (const auto& name : kKernelSymbols) EXPECT_TRUE(image->symbols.contains(name)) << name;
  for (const auto& segment : image->segments) {
    // Each segment must lie wholly inside one region, never straddling the gap between them.
    bool inside = (segment.address >= 0x5C000 && segment.address + segment.size <= 0x60000) ||
                  (segment.address >= 0x6C000 && segment.address + segment.size <= 0x80000);
    EXPECT_TRUE(inside) << std::hex << segment.address << "+" << segment.size;
  }

  // Read every relocated field back from the image. A section's address comes from any
  // of its symbols in the image's symbol table (names there are unique).
  auto kept = reachable_sections(objects, [&] {
    std::vector<std::string> roots{options.entry_symbol};
    roots.insert(roots.end(), retained.begin(), retained.end());
    return roots;
  }());
  ASSERT_TRUE(kept);
  std::size_t applied = 0;
  std::set<std::uint32_t> types;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Section& section : objects[o].sections()) {
      if (objects[o].relocations(section.index).empty()) continue;
      // A section nothing refers to is dropped with its relocations.
      if (!kept->contains({o, section.index})) continue;
      // A section's address is any named symbol's image address minus that symbol's offset within
      // the section. For example, a symbol at 0x5C100 with value 0x40 puts the section at 0x5C0C0.
      std::optional<std::uint32_t> address;
      for (const Symbol& s : objects[o].symbols()) {
        if (s.section == section.index && s.name && image->symbols.contains(std::string(*s.name))) {
          address = image->symbols.at(std::string(*s.name)) - static_cast<std::uint32_t>(s.value);
          break;
        }
      }
      ASSERT_TRUE(address) << "no symbol locates " << section.name.value_or("?");
      const LinkedSegment* segment = nullptr;
      for (const auto& s : image->segments) {
        if (*address >= s.address && *address < s.address + s.size) segment = &s;
      }
      ASSERT_NE(segment, nullptr);
      // Converts the section's address into a byte offset in `image->bytes` through its containing
      // segment's file offset.
      std::size_t offset = segment->offset + (*address - segment->address);
      for (const Relocation& r : objects[o].relocations(section.index)) {
        // Type 0 writes nothing, so there is no field to read back.
        if (r.type == 0) continue;
        const Symbol& symbol = **objects[o].symbol(r.symbol);
        std::int64_t target = 0;
        if (symbol.shndx == SHN_UNDEF) {
          target = image->symbols.at(std::string(*symbol.name));
        } else if (symbol.shndx == SHN_ABS) {
          target = static_cast<std::int64_t>(symbol.value);
        } else {
          // Another section of the same object: locate it through its own symbols.
          std::optional<std::int64_t> where;
          for (const Symbol& s : objects[o].symbols()) {
            if (s.section == symbol.section && s.name && image->symbols.contains(std::string(*s.name))) {
              where = image->symbols.at(std::string(*s.name)) - static_cast<std::int64_t>(s.value);
              break;
            }
          }
          ASSERT_TRUE(where) << "no symbol locates the target of a relocation in "
                             << section.name.value_or("?");
          target = *where + static_cast<std::int64_t>(symbol.value);
        }
        // Each field must decode to the target plus the addend; `field_value` undoes scaling and
        // base so this comparison is in plain addresses.
        EXPECT_EQ(field_value(image->bytes, offset + r.offset, r.type, image->base),
                  static_cast<std::uint64_t>(target + r.addend))
            << section.name.value_or("?") << "+" << r.offset << " type " << r.type;
        types.insert(r.type);
        ++applied;
      }
    }
  }
  // The objects use every relocation type there is, and each was read back.
  EXPECT_EQ(types, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17}));
  // More applications than distinct types means at least one type occurs more than once.
  EXPECT_GT(applied, types.size());
}

// Cross-checks `Object::parse` against libelf: header type, machine and class, each section's
// name, and the section's bytes after any zlib decompression.
TEST_F(RealSdk, ObjectsAreWellFormedForAnIndependentReader) {
  auto rt = runtime();
  auto gk = gemm();
  ASSERT_TRUE(rt && gk);
  // libelf needs its version set before `elf_memory` will accept data.
  elf_version(EV_CURRENT);
  for (const auto& artifact : {*rt, *gk}) {
    Bytes bytes = read_bytes(artifact.object);
    auto ours = Object::parse(bytes);
    ASSERT_TRUE(ours) << ours.error().display();
    auto summary = artifact.inspect();
    ASSERT_TRUE(summary) << summary.error().debug();

    Elf* e = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(elf_kind(e), ELF_K_ELF);
    GElf_Ehdr ehdr;
    ASSERT_NE(gelf_getehdr(e, &ehdr), nullptr);
    EXPECT_EQ(ehdr.e_type, ET_REL);
    EXPECT_EQ(ehdr.e_machine, kTessaronMachine);
    EXPECT_EQ(gelf_getclass(e), ELFCLASS32);
    std::size_t shstrndx = 0;
    ASSERT_EQ(elf_getshdrstrndx(e, &shstrndx), 0);
    for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
      GElf_Shdr shdr;
      ASSERT_NE(gelf_getshdr(scn, &shdr), nullptr);
      // libelf's section index is used directly as an index into `sections()`, so both must number
      // sections in the same file order.
      const Section& mine = ours->sections()[elf_ndxscn(scn)];
      ASSERT_NE(elf_strptr(e, shstrndx, shdr.sh_name), nullptr);
      EXPECT_EQ(std::string(mine.name.value_or("?")), elf_strptr(e, shstrndx, shdr.sh_name));
      // NOBITS sections occupy no file bytes, so there are no contents to compare.
      if (shdr.sh_type == SHT_NOBITS) continue;
      bool zlib = (shdr.sh_flags & SHF_COMPRESSED) && mine.compression == Compression::Zlib &&
                  !(shdr.sh_flags & SHF_ALLOC);
      if (zlib) {
        // Passing 0 as the type to `elf_compress` decompresses the section in place. It returns 1
        // when it did so, after which `elf_rawdata` yields the uncompressed bytes.
        ASSERT_EQ(elf_compress(scn, 0, 0), 1) << "libelf cannot decompress " << *mine.name;
      }
      if ((shdr.sh_flags & SHF_COMPRESSED) && !zlib) continue;  // beyond what this libelf decompresses
      Elf_Data* data = elf_rawdata(scn, nullptr);
      ASSERT_NE(data, nullptr);
      // Sizes are compared first so that `std::equal` never reads past libelf's buffer.
      ASSERT_EQ(data->d_size, mine.contents.size()) << *mine.name;
      EXPECT_TRUE(std::equal(mine.contents.begin(), mine.contents.end(), static_cast<const std::uint8_t*>(data->d_buf)))
          << *mine.name;
    }
    // Releases the descriptor; `bytes` must outlive it because `elf_memory` reads from that
    // buffer.
    elf_end(e);
  }
}

// Only loadable segments at 0x4C000 that occupy memory are counted. There must be exactly one,
// with between 1 and 4096 bytes present in the file.
TEST_F(RealSdk, BootloaderImageHasOneLoadSegmentAtItsAddress) {
  auto parsed = Object::parse(read_bytes(fs::path(RYN_SDK_ROOT) / "bin/ryn/tile_bootloader_ryn2.elf"));
  ASSERT_TRUE(parsed) << parsed.error().display();
  int loads = 0;
  for (const auto& segment : parsed->program_headers()) {
    if (segment.type != PT_LOAD || segment.virtual_address != 0x4C000 || segment.memory_size == 0) continue;
    ++loads;
    auto file = parsed->segment_bytes(segment);
    ASSERT_TRUE(file);
    EXPECT_GT(file->size(), 0u);
    EXPECT_LE(file->size(), 4096u);
  }
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace ryn_elf
