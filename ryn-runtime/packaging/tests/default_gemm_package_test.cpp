// The default GEMM packaged end to end with the stand-in SDK's tile objects.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "default_gemm_package.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_runtime {
namespace {

using testing_gemm::default_gemm_package;

// The summary event's fields are rebuilt from the package state and compared as one ordered list
// of name and text pairs, so renaming, reordering, adding or reformatting a field fails here.
TEST(DefaultGemmPackage, ValidatesAndLogsItsSummary) {
  const auto& p = default_gemm_package();
  ASSERT_TRUE(p.app.validate());
  ASSERT_EQ(p.app.tiles.size(), 1472u);
  // Index k holding physical tile k means the package lists its tiles in physical order with no
  // gaps; the later test relies on this to index `app.tiles` by physical tile.
  for (std::size_t k = 0; k < p.app.tiles.size(); ++k) ASSERT_EQ(p.app.tiles[k].physical_tile, k);

  const ryn_support::log::Event* summary = nullptr;
  for (const auto& event : p.events) {
    // The loop keeps the last matching event, not the first.
    if (event.message == "packaged static executable graph") summary = &event;
  }
  ASSERT_NE(summary, nullptr);
  std::uint64_t max_program = 0;
  // Starting at the largest 32-bit value lets the first segment address replace it; the two bounds
  // cover every segment of every tile's image, not only the lowest one.
  std::uint32_t min_image = 0xFFFFFFFF;
  std::uint32_t max_image = 0;
  for (std::size_t t = 0; t < 1472; ++t) {
    max_program = std::max<std::uint64_t>(max_program, p.state.generated[t].size());
    for (const auto& segment : p.state.image(t).segments) {
      min_image = std::min(min_image, segment.address);
      max_image = std::max(max_image, segment.address);
    }
  }
  const auto [min_program, max_program_base] = std::ranges::minmax(p.state.program_bases);
  // The host counts are literals for the graph's two inputs and one output; every other value is
  // recomputed from the state. Hex fields use lowercase digits with no padding, as `0x{:x}` gives.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"tiles", "1472"},
      {"exchange_launches", std::to_string(p.state.exchange_count)},
      {"host_inputs", "2"},
      {"host_outputs", "1"},
      {"max_program_bytes", std::to_string(max_program)},
      {"distinct_image_bases", std::to_string(p.state.final_links.size())},
      {"minimum_image_base", fmt::format("0x{:x}", min_image)},
      {"maximum_image_base", fmt::format("0x{:x}", max_image)},
      {"minimum_program_base", fmt::format("0x{:x}", min_program)},
      {"maximum_program_base", fmt::format("0x{:x}", max_program_base)},
  };
  std::vector<std::pair<std::string, std::string>> fields;
  // `to_text` turns every field into text, so numbers and hex strings compare the same way against
  // the expected list.
  for (const auto& field : summary->fields) fields.emplace_back(field.name, field.value.to_text());
  EXPECT_EQ(fields, expected);
  // Without this, a zero exchange count would still pass the field comparison above.
  EXPECT_GT(p.state.exchange_count, 0u);

  // The completion word of the first program's tile.
  const ryn_package::Binding& completion = p.app.outputs.back();
  EXPECT_EQ(completion.name, "runtime-completion");
  // The completion binding's one slice sits on the physical tile of logical tile 0, at the address
  // the state recorded for that tile.
  EXPECT_EQ(completion.slices.at(0).tile, *p.state.topology.physical(0));
  EXPECT_EQ(completion.slices.at(0).tile_address, p.state.completion_addresses[0]);
}

TEST(DefaultGemmPackage, EveryTileImageStartsWithTheEntryStub) {
  const auto& p = default_gemm_package();
  for (std::size_t t = 0; t < 1472; ++t) {
    // Logical tile t is mapped to its physical tile; dereferencing assumes the topology maps every
    // logical tile below 1472.
    const std::uint16_t physical = *p.state.topology.physical(static_cast<std::uint16_t>(t));
    auto image = p.app.tile_image(physical);
    ASSERT_TRUE(image) << t;
    const auto& segments = p.app.tiles[physical].segments;
    const auto lowest = std::ranges::min(segments, {}, &ryn_package::Segment::address);
    // Every tile's lowest segment starts at the same address, 0x4C010, and the image's first bytes
    // are checked as the stub.
    ASSERT_EQ(lowest.address, 0x4C010u) << t;
    // The stub is two little-endian words: `setzi_m` with operand 0 and the tile's own entry
    // address, then `br_m(0)`.
    ASSERT_EQ(ryn_support::load_le32(image->data()), ryn_exchange::setzi_m(0, p.state.image(t).entry)) << t;
    ASSERT_EQ(ryn_support::load_le32(image->data() + 4), ryn_exchange::br_m(0)) << t;
    // The entry lies in the tile's support image.
    EXPECT_EQ(p.state.image(t).entry, p.state.image(t).symbols.at("ryn_stack_static_start"));
  }
}

TEST(DefaultGemmPackage, CodeGenerationPassesAgreeOnEveryTile) {
  const auto& p = default_gemm_package();
  // The codegen inputs are rebuilt from the finished state, so host plans are as packed.
  const TileCodegenInputs inputs = p.state.codegen_inputs();
  for (std::size_t t = 0; t < 1472; ++t) {
    SCOPED_TRACE(t);
    // The preliminary size holds also with the host plans as packed.
    auto preliminary = preliminary_program_size(inputs, t);
    ASSERT_TRUE(preliminary) << preliminary.error().display();
    ASSERT_EQ(*preliminary, p.state.preliminary_program_sizes[t]);
    // The preliminary program, the recorded preliminary size and the final program all share one
    // byte length, so emitting with the final symbols and base never changes a tile's size.
    ASSERT_EQ(p.state.preliminary_generated[t].size(), *preliminary);
    ASSERT_EQ(p.state.generated[t].size(), *preliminary);
  }
  // The final emit is what the package holds.
  for (std::size_t t : {std::size_t{0}, std::size_t{700}, std::size_t{1471}}) {
    // Re-emitting the first, a middle and the last tile with the final symbols and program base
    // must reproduce the stored bytes exactly.
    auto program = emit_program(inputs, t, p.state.image(t).symbols, p.state.program_bases[t]);
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, p.state.generated[t]);
  }
}

TEST(DefaultGemmPackage, SurvivesWriteAndRead) {
  const auto& p = default_gemm_package();
  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("ryn-default-gemm-{}.ryn", getpid());
  auto output = ryn_package::File::create(path);
  ASSERT_TRUE(output);
  ASSERT_TRUE(p.app.write(std::move(*output)));
  auto input = ryn_package::File::open(path);
  ASSERT_TRUE(input);
  auto read = ryn_package::Application::read(std::move(*input));
  // The file is removed before the result is asserted, so a failed read leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(*read == p.app);
  // The digest is compared as well as equality, so a field that `==` ignores but the digest covers
  // still shows up.
  EXPECT_EQ(read->build_digest(), p.app.build_digest());
}

TEST(DefaultGemmPackage, OneThreadAndThePoolGiveOneBuildDigest) {
  const auto& p = default_gemm_package();
  // Work run through this arena sees one worker thread, so `package_graph` runs its parallel
  // stages serially.
  tbb::task_arena one_thread(1);
  // Starting as an error means the assertion fails if the lambda never assigns.
  std::expected<ryn_package::Application, Error> serial = std::unexpected(Error::message("not run"));
  one_thread.execute([&] { serial = package_graph(p.gemm.graph, p.objects); });
  ASSERT_TRUE(serial) << serial.error().display();
  // Hex digests are compared so that a mismatch prints readable text.
  EXPECT_EQ(ryn_package::hex_digest(serial->build_digest()), ryn_package::hex_digest(p.app.build_digest()));
}

}  // namespace
}  // namespace ryn_runtime
