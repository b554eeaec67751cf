#pragma once
// The profile step model: for one tile, the cycle-sampling points of its static control
// program and the meaning of every interval between two samples. Pure functions of the
// schedule (through its tile index) and the tile's lowered program.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_package/profile.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/schedule_tile_index.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime {

enum class ProfileGranularity : std::uint8_t {
  // One step for the whole graph (recorded by profiled packaging).
  Graph = 0,
  // One step per compute phase; a synchronization and an exchange step per exchange epoch.
  Phase = 1,
  // One step per lowered compute or idle step; a synchronization and an exchange step
  // per lowered exchange step.
  Step = 2,
};

// "Graph", "Phase" or "Step".
std::string_view profile_granularity_name(ProfileGranularity granularity);

// A named range [start, end) of schedule phases.
struct StaticProfileRegion {
  std::string name;
  IndexRange phases;
  bool operator==(const StaticProfileRegion&) const = default;
};

// How a profiled package chooses its steps.
struct ProfileSelection {
  // Steps of a granularity, each labelled with its region when regions are given.
  struct Granularity {
    ProfileGranularity granularity = ProfileGranularity::Phase;
    std::optional<std::vector<StaticProfileRegion>> regions;
    bool operator==(const Granularity&) const = default;
  };
  // One step per region; the regions partition the schedule's phases.
  struct Regions {
    std::vector<StaticProfileRegion> regions;
    bool operator==(const Regions&) const = default;
  };

  std::variant<Granularity, Regions> value;
  bool operator==(const ProfileSelection&) const = default;
};

// The samples taken around one lowered step.
struct ProfileBoundary {
  // After the step's exchange synchronization (exchange steps only).
  bool after_sync = false;
  // After the step.
  bool after_step = false;
  bool operator==(const ProfileBoundary&) const = default;
};

// One tile's steps and one boundary per lowered step. The set flags, `after_sync` before
// `after_step` of a lowered step, in program order, are as many as the steps and in
// their order: with a sample at program start, step k lies between samples k and k + 1.
struct ProfileSteps {
  std::vector<ryn_package::ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;
};

// A metadata entry; the value is the display text: integers in decimal, flags as "true"
// or "false", texts unchanged.
template <class T>
ryn_package::ProfileMetadata profile_metadata(std::string name, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return {std::move(name), value ? "true" : "false"};
  } else if constexpr (std::integral<T>) {
    return {std::move(name), std::to_string(value)};
  } else {
    return {std::move(name), std::string(value)};
  }
}

// The schedule phase of a lowered step: the command's phase for a compute step.
std::uint64_t lowered_step_phase(const ryn_compiler::LoweredTileStep& step);

// Fails only on a program that breaks lowering's invariants (a phase lowered to mixed
// step kinds, an idle step in an exchange phase), with an internal error
// ("internal error: entered unreachable code: ...").
std::expected<ProfileSteps, Error> profile_steps(const ScheduleTileIndex& index,
                                                 const ryn_compiler::LoweredTileProgram& program,
                                                 ProfileGranularity granularity);

// One Compute step per region. Fails when the regions do not partition the schedule's
// phases, or a region has no lowered step of its own on this tile.
std::expected<ProfileSteps, Error> region_profile_steps(const ScheduleTileIndex& index,
                                                        const ryn_compiler::LoweredTileProgram& program,
                                                        std::span<const StaticProfileRegion> regions);

// Adds "semantic_region" to every step, by the region (a partition sorted by phase)
// holding its phase. On a step outside every region it fails at once; the steps before
// it keep their entry.
std::expected<void, Error> annotate_semantic_regions(std::vector<ryn_package::ProfileStep>& steps,
                                                     std::span<const StaticProfileRegion> regions);

// The steps of `selection` for one tile: `profile_steps` (then `annotate_semantic_regions`
// when regions are given) or `region_profile_steps`.
std::expected<ProfileSteps, Error> select_profile_steps(const ScheduleTileIndex& index,
                                                        const ryn_compiler::LoweredTileProgram& program,
                                                        const ProfileSelection& selection);

// `select_profile_steps` for every program, on the worker pool, in program order. The
// error of the first failing program (in program order) is returned, nothing partial.
std::expected<std::vector<ProfileSteps>, Error> select_tile_profile_steps(
    const ScheduleTileIndex& index, std::span<const ryn_compiler::LoweredTileProgram> programs,
    const ProfileSelection& selection);

// Appends the synchronization step and the exchange step of lowered exchange step
// `step_index` and sets its two flags; `compact` keeps only the exchange step's
// summary entries. A step that is not an exchange step is an internal error.
std::expected<void, Error> append_exchange_profile(const ScheduleTileIndex& index,
                                                   const ryn_compiler::LoweredTileProgram& program, ProfileSteps& out,
                                                   std::size_t step_index, bool compact);

// Step builders. Phases and epochs index the schedule's lists and are stored as 32-bit.
ryn_package::ProfileStep compute_profile_step(std::uint32_t local_index,
                                              const ryn_compiler::LoweredComputeCommand& command);
// A phase that is not a compute phase is an internal error.
std::expected<ryn_package::ProfileStep, Error> phase_compute_profile_step(const ScheduleTileIndex& index,
                                                                          std::uint16_t tile, std::uint32_t local_index,
                                                                          std::uint64_t phase);
ryn_package::ProfileStep idle_compute_profile_step(const ScheduleTileIndex& index, std::uint32_t local_index,
                                                   ryn_compiler::OpId op, std::uint64_t phase);
ryn_package::ProfileStep exchange_profile_step(const ScheduleTileIndex& index, std::uint16_t tile,
                                               std::uint32_t local_index, std::uint64_t phase, std::uint64_t epoch,
                                               bool active);
ryn_package::ProfileStep synchronization_profile_step(const ScheduleTileIndex& index, std::uint16_t tile,
                                                      std::uint32_t local_index, std::uint64_t phase,
                                                      std::uint64_t epoch, bool active);

// Drops the per-transfer entries of an exchange step's metadata.
void compact_exchange_profile(ryn_package::ProfileStep& step);

}  // namespace ryn_runtime
