// The inspector and its SRAM diagnosis on the simulated device: output blocks are
// written straight into the tiles' memory of a device that is taken as loaded.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "check.hpp"
#include "output_fixture.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"
#include "sim_device.hpp"

namespace ryn_gemm_e2e {
namespace {

using ryn_compiler::BlockPlacement;
using testing::correct_output;
using testing::dimension;
using testing::error_text;
using testing::output_placements;


constexpr const char* compared = "compared GEMM output block in SRAM with D2H";

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.sim->assume_loaded();
    sim.sim->set_tracing(false);
  }

  // Block k's D2H bytes, stored in its tile's SRAM.
  std::span<std::uint8_t> block_bytes(std::vector<std::uint8_t>& output, std::size_t k) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < k; ++i) offset += 4u * placements[i].rows * placements[i].columns;
    return std::span(output).subspan(offset, 4u * placements[k].rows * placements[k].columns);
  }
  void store_in_sram(std::size_t k, std::span<const std::uint8_t> bytes) {
    const BlockPlacement& p = placements[k];
    sim.sim->tile(ryn_exchange::q450_logical_to_physical(p.tile)).memory.write(p.address, bytes);
  }
  // The comparison events, as "name=value" fields.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : capture.with_message(compared)) {
      std::string line;
      for (const auto& f : e.fields) line += (line.empty() ? "" : " ") + f.name + "=" + f.value.to_text();
      out.push_back(line);
    }
    return out;
  }

  ryn_driver::testing::SimDevice sim = ryn_driver::testing::open_sim();
  std::vector<BlockPlacement> placements = output_placements();
  std::vector<std::uint8_t> output = correct_output(placements);
  ryn_support::log::Capture capture{ryn_support::log::Filter{ryn_support::log::Level::Info, {}}};
};

TEST_F(Inspector, CorrectRequestedBlockPasses) {
  // Block (1, 1) is output index 3, on logical tile 24.
  store_in_sram(3, block_bytes(output, 3));
  // Profile and completion words after the matrix are not examined.
  output.insert(output.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(inspect_output(sim.device, dimension, output, placements, GemmBlock{1, 1}));
  EXPECT_TRUE(inspect_output(sim.device, dimension, output, placements, GemmBlock{1, 1}));
  const std::string event = "block_row=1 block_column=1 logical_tile=24 physical_tile=" +
                            std::to_string(ryn_exchange::q450_logical_to_physical(24)) +
                            " address=0x80000 transport_differences=0 sram_expected_differences=0";
  EXPECT_EQ(events(), (std::vector<std::string>{event, event}));

  // Without a request and without a mismatch the device is not read.
  capture.clear();
  EXPECT_TRUE(inspect_output(sim.device, dimension, output, placements, std::nullopt));
  EXPECT_TRUE(events().empty());
}

TEST_F(Inspector, RequestedBlockWhoseSramDiffersFromD2HFailsTheRun) {
  std::vector<std::uint8_t> sram(block_bytes(output, 1).begin(), block_bytes(output, 1).end());
  const std::uint32_t d2h_word = ryn_support::load_le32(&sram[4 * 5]);
  ryn_support::store_le32(&sram[4 * 5], 0);
  ryn_support::store_le32(&sram[4 * 9], bits(99.0f));
  store_in_sram(1, sram);
  auto run = inspect_output(sim.device, dimension, output, placements, GemmBlock{0, 1});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "D2H differs from SRAM in 2 words of block (0, 1); first difference Some((5, " +
                                       std::to_string(d2h_word) + ", 0))");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_NE(events()[0].find("transport_differences=2 sram_expected_differences=2"), std::string::npos);
}

TEST_F(Inspector, MismatchSelectsItsOwnBlockOverTheRequestedOne) {
  const std::uint32_t reference = bits(expected_value(dimension, 127, 127));
  struct Case {
    const char* name;
    bool sram_wrong_too;
    const char* counts;
  };
  const Case cases[] = {
      // SRAM holds the right value: it went wrong on the way to the host.
      {"transport", false, "block SRAM-vs-D2H differences=1, SRAM-vs-expected differences=0"},
      // SRAM holds the same wrong value: the tile computed it wrong.
      {"tile", true, "block SRAM-vs-D2H differences=0, SRAM-vs-expected differences=1"},
  };
  for (const Case& c : cases) {
    capture.clear();
    auto wrong = output;
    ryn_support::store_le32(&wrong[wrong.size() - 4], bits(-7.0f));
    store_in_sram(5, block_bytes(c.sram_wrong_too ? wrong : output, 5));
    auto run = inspect_output(sim.device, dimension, wrong, placements, GemmBlock{0, 0});
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().display(),
              fmt::format("GEMM mismatch at [127, 127]: D2H=0xc0e00000 expected={:#010x}; {}", reference, c.counts))
        << c.name;
    // Block (2, 1) was compared, not the requested (0, 0).
    ASSERT_EQ(events().size(), 1u) << c.name;
    EXPECT_EQ(events()[0].rfind("block_row=2 block_column=1 logical_tile=38 ", 0), 0u) << events()[0];
  }
}

TEST_F(Inspector, PlacementsThatDisagreeWithTheOutputAreErrors) {
  EXPECT_EQ(error_text(inspect_output(sim.device, dimension, std::span(output).first(output.size() - 1), placements,
                                      std::nullopt)),
            "GEMM output is shorter than the matrix");
  EXPECT_EQ(error_text(inspect_output(sim.device, dimension, output, placements, GemmBlock{3, 0})),
            "diagnostic GEMM block is outside the placement table");

  // A seventh block beyond the matrix: the search refuses it before reading anything.
  auto extra = placements;
  extra.push_back(extra.back());
  extra.back().block_row = 3;
  EXPECT_EQ(error_text(inspect_output(sim.device, dimension, output, extra, std::nullopt)),
            "GEMM output placements exceed the output");
  EXPECT_EQ(error_text(compare_sram_block(sim.device, dimension, output, extra, 3, 1, std::nullopt)),
            "GEMM output block (3, 1) lies outside the output");

  // A block that does not fit in tile memory is refused by the driver, unread.
  auto high = placements;
  high[2].address = 0xE7000;
  EXPECT_EQ(error_text(inspect_output(sim.device, dimension, output, high, GemmBlock{1, 0})),
            "invalid device data: invalid tile memory range 0xe7000..0xe9d00");
  auto off_map = placements;
  off_map[0].tile = 1472;
  EXPECT_EQ(error_text(inspect_output(sim.device, dimension, output, off_map, GemmBlock{0, 0})),
            "logical tile 1472 is out of range");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace ryn_gemm_e2e
