// Tests of the compiler's error value, allocation kinds, metadata and the allocation
// index.

#include <vector>

#include <gtest/gtest.h>

#include "ryn_compiler/error.hpp"
#include "ryn_compiler/schedule.hpp"
#include "ryn_support/error.hpp"

namespace ryn_compiler {
namespace {

using ryn_exchange::ExchangeError;

// Checks how compile errors print and how they expose a wrapped exchange error. It also checks
// which fields take part when allocation kinds are compared, that metadata stays ordered by key,
// and how the allocation index answers lookups. The index is built from a list of allocations. It
// yields every allocation for one tensor on one tile in list order. It also finds the first
// home-kind address, or the staging address live at a compute phase, with home as the fallback. A
// failed lookup returns a memory error naming the tensor and tile.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{TensorId{tensor}, tile, address, 16, 0, kEndMarker, AllocationKind::home()};
}

// The staging kind carries the same phase as the start of the lifetime, `from`.
Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t from,
                   std::uint64_t until) {
  return Allocation{TensorId{tensor}, tile, address, 16, from, until, AllocationKind::exchange_staging(from)};
}

TEST(CompileError, DisplayDebugAndCause) {
  struct Case {
    CompileError error;
    const char* display;
    const char* debug;
  };
  // The display text puts a prefix for each variant in front of the message. The debug text wraps
  // the message in the variant's name, and the quote in the third case comes out escaped.
  const std::vector<Case> cases = {
      {CompileError::graph("invalid exchange transfer"), "invalid graph: invalid exchange transfer",
       R"(Graph("invalid exchange transfer"))"},
      {CompileError::memory("invalid allocation constraint"), "SRAM allocation failed: invalid allocation constraint",
       R"(Memory("invalid allocation constraint"))"},
      {CompileError::memory("say \"hi\""), "SRAM allocation failed: say \"hi\"", R"(Memory("say \"hi\""))"},
      {ExchangeError::count(5000), "exchange lowering failed: exchange count 5000 is outside 1..=4148",
       "Exchange(Count(5000))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_FALSE(cases[0].error.cause());
  // An exchange error converts straight into a compile error and becomes its cause. The chained
  // display joins the outer and inner text with ": ", so the tile message appears twice.
  CompileError wrapped = ExchangeError::tile(1472);
  ASSERT_TRUE(wrapped.cause());
  EXPECT_EQ(wrapped.cause()->display, "logical tile 1472 is out of range");
  EXPECT_EQ(ryn_support::display_chain(ryn_support::error_info(wrapped)),
            "exchange lowering failed: logical tile 1472 is out of range: logical tile 1472 is out of range");
  ASSERT_NE(wrapped.exchange(), nullptr);
  EXPECT_EQ(*wrapped.exchange(), ExchangeError::tile(1472));
}

TEST(AllocationKind, DebugFormsAndEquality) {
  EXPECT_EQ(AllocationKind::home().debug(), "Home");
  EXPECT_EQ(AllocationKind::home_alias(TensorId{12}).debug(), "HomeAlias { source: TensorId(12) }");
  EXPECT_EQ(AllocationKind::exchange_staging(4).debug(), "ExchangeStaging { phase: 4 }");
  EXPECT_EQ(AllocationKind::home_alias(TensorId{12}), AllocationKind::home_alias(TensorId{12}));
  EXPECT_NE(AllocationKind::home_alias(TensorId{12}), AllocationKind::home_alias(TensorId{13}));
  EXPECT_NE(AllocationKind::exchange_staging(4), AllocationKind::exchange_staging(5));
  // A stray field of another variant takes no part.
  AllocationKind stray = AllocationKind::home();
  // Setting the phase on a home kind must not change its equality with a plain home kind.
  stray.phase = 9;
  EXPECT_EQ(stray, AllocationKind::home());
  // A home alias counts as having a home address, and a staging buffer does not.
  EXPECT_TRUE(AllocationKind::home_alias(TensorId{1}).has_home_address());
  EXPECT_FALSE(AllocationKind::exchange_staging(0).has_home_address());
}

// Labels stay sorted by key whatever order they come in, and a copy changes apart from
// the value it was copied from.
TEST(Metadata, SortedAndCopiesChangeApart) {
  Metadata original{{"wave", "0"}, {"label", "x"}};
  Metadata copy = original;
  // insert_or_assign replaces the value of a key already present and adds a key that is missing.
  // Neither change reaches `original`.
  copy.insert_or_assign("label", "y");
  copy.insert_or_assign("bytes", "8");
  Metadata empty;
  Metadata filled = empty;
  filled.insert_or_assign("rows", "3");

  EXPECT_EQ(original, (Metadata{{"label", "x"}, {"wave", "0"}}));
  EXPECT_EQ(std::vector(original.begin(), original.end()),
            (std::vector<Metadata::value_type>{{"label", "x"}, {"wave", "0"}}));
  EXPECT_EQ(std::vector(copy.begin(), copy.end()),
            (std::vector<Metadata::value_type>{{"bytes", "8"}, {"label", "y"}, {"wave", "0"}}));
  EXPECT_NE(copy, original);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, Metadata{});
  // get gives a pointer to the value, and a null pointer for a missing key.
  EXPECT_EQ(*filled.get("rows"), "3");
  EXPECT_EQ(original.get("bytes"), nullptr);
}

TEST(AllocationIndex, ChainsVisitOneLocationInListOrder) {
  std::vector<Allocation> list;
  // Fourteen fillers for tensor 99 on tile 0 surround the entries for tensor 7. The entry at
  // position 10 is on tile 6, so the chain for tile 5 must skip it. The chain for tile 5 includes
  // the staging entry.
  for (std::uint32_t i = 0; i < 14; ++i) list.push_back(home(99, 0, 0x60000 + i));
  list[3] = home(7, 5, 0x3000);
  list[7] = home(7, 5, 0x7000);
  list[12] = staging(7, 5, 0x12000, 0, 1);
  list[10] = home(7, 6, 0x10000);
  AllocationIndex index(list);
  std::vector<std::uint32_t> seen;
  for (const Allocation& a : index.at(TensorId{7}, 5)) seen.push_back(a.address);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x3000, 0x7000, 0x12000}));
  // A tensor and tile pair with no entries gives a range that is already empty.
  EXPECT_EQ(index.at(TensorId{7}, 4).begin(), index.at(TensorId{7}, 4).end());

  // A copied cursor keeps its own position.
  AllocationCandidates cursor = index.at(TensorId{7}, 5);
  auto it = cursor.begin();
  ++it;
  // The copy is taken after `it` has moved on, yet its begin still yields the first entry.
  // Advancing an iterator does not move the cursor it came from.
  AllocationCandidates copy = cursor;
  EXPECT_EQ(copy.begin()->address, 0x3000u);
  EXPECT_EQ(it->address, 0x7000u);

  AllocationIndex empty(std::span<const Allocation>{});
  EXPECT_EQ(empty.at(TensorId{0}, 0).begin(), empty.at(TensorId{0}, 0).end());
  // An index built over an empty list still answers: a chain that is empty, and a missing-home
  // error.
  EXPECT_EQ(empty.home_address(TensorId{0}, 0).error().display(),
            "SRAM allocation failed: missing home allocation for tensor 0 on tile 0");
}

TEST(AllocationIndex, HomeAddressTakesTheFirstHomeKindWhateverItsLifetime) {
  std::vector<Allocation> list = {
      staging(3, 1, 0x50000, 0, 1),
      Allocation{TensorId{3}, 1, 0xA0100, 16, 40, 41, AllocationKind::home_alias(TensorId{2})},
      home(3, 1, 0xA0000),
  };
  AllocationIndex index(list);
  // The staging entry is skipped. The home alias comes before the plain home in the list, so its
  // address wins even though it lives only from 40 to 41.
  EXPECT_EQ(index.home_address(TensorId{3}, 1).value(), 0xA0100u);
  EXPECT_EQ(index.home_address(TensorId{3}, 2).error(),
            CompileError::memory("missing home allocation for tensor 3 on tile 2"));
}

TEST(AllocationIndex, ComputeInputAddressReadsStagingLiveAtThePhase) {
  // Staging live from 4 until 5 is read by compute phase 5: the upper bound is closed.
  std::vector<Allocation> list = {
      staging(1, 0, 0x50000, 4, 5),
      home(1, 0, 0xA0000),
      staging(2, 0, 0x51000, 3, kEndMarker),
      staging(3, 0, 0x52000, 1, 3),
      staging(3, 0, 0x53000, 2, 4),
      staging(42, 9, 0x54000, 1, 2),
  };
  AllocationIndex index(list);
  // Each case gives the tensor, tile and compute phase to look up, and the address expected back.
  struct Case {
    std::uint64_t tensor;
    std::uint16_t tile;
    std::uint64_t phase;
    std::uint32_t address;
  };
  // A staging buffer counts only when its start is before the phase and its end is at or after it.
  // Otherwise the home address is used.
  const std::vector<Case> cases = {
      {1, 0, 5, 0x50000},              // live_until == phase
      {1, 0, 4, 0xA0000},              // live_from == phase: home
      {1, 0, 6, 0xA0000},              // past the lifetime: home
      {2, 0, 4, 0x51000},              // live to the end
      {2, 0, 1000000, 0x51000},
      {3, 0, 3, 0x52000},              // two qualify: the earlier in the list
      {3, 0, 4, 0x53000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.compute_input_address(TensorId{c.tensor}, c.tile, c.phase).value(), c.address)
        << "tensor " << c.tensor << " phase " << c.phase;
  }
  // Tensor 2's staging starts at 3, so it is not live at phase 3. With no home entry, the lookup
  // fails.
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 0, 3).error(),
            CompileError::memory("missing home allocation for tensor 2 on tile 0"));
  EXPECT_EQ(index.compute_input_address(TensorId{42}, 9, 2).value(), 0x54000u);
  // At phase 5 tensor 42's staging has ended, and with no home entry on tile 9 the lookup fails.
  EXPECT_EQ(index.compute_input_address(TensorId{42}, 9, 5).error().display(),
            "SRAM allocation failed: missing home allocation for tensor 42 on tile 9");
}

}  // namespace
}  // namespace ryn_compiler
