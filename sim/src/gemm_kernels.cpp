// The simulated tiles' FP32 GEMM kernels.
//
// Every output element is a chain of separately rounded multiplies and adds in k order,
// so the result is fixed bit for bit whatever the vector width: the kernels vectorise
// across the 16 columns of an output panel (an output row's panel is 16 consecutive
// floats) and never across k. This file is built with -ffp-contract=off: a fused
// multiply-add would round once instead of twice and change the bits.
//
// The right block is copied first into a per-thread scratch of `inner` rows of 64 floats,
// each row holding its columns in output storage order (panel, then interleave
// position). The right block's load channels use the same interleave as the output
// panels, so channel c of a panel lands at position c of the scratch row, and one
// scratch row times a broadcast left element adds straight into an output row's panel.
// The left block is read in place: in its 8-column panels, element (row, k) is a plain
// float at a fixed offset.

#include "ryn_sim/gemm_kernels.hpp"

#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ryn_support/checked.hpp"

static_assert(std::endian::native == std::endian::little,
              "the kernels read tile memory's little-endian FP32 words in place");

namespace ryn_sim {

namespace {

constexpr std::uint32_t kColumns = 64;
constexpr std::uint32_t kPanels = kColumns / 16;
constexpr std::uint32_t kLeftPanelColumns = 8;
constexpr std::uint32_t kRightPanelRows = 8;

// The kernels' vectors, one per target: an output panel row of 16 floats is one AVX-512
// register, two AVX2 registers or four SSE registers.
using Lanes16 = float __attribute__((vector_size(64)));
using Lanes8 = float __attribute__((vector_size(32)));
using Lanes4 = float __attribute__((vector_size(16)));

struct alignas(64) ScratchRow {
  float lane[16];
};

struct Block {
  std::uint32_t rows;
  std::uint32_t inner;
  bool init;
  const std::uint8_t* left;
  // The unpacked right block: `inner` x 64 floats, four scratch rows per k, holding
  // right(k, column) at the column's output storage position (panel x 16 + position).
  const ScratchRow* right;
  std::uint8_t* output;
};

[[gnu::always_inline]] inline float load_float(const std::uint8_t* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class V>
[[gnu::always_inline]] inline void load_lanes(V& lanes, const void* p) {
  std::memcpy(&lanes, p, sizeof lanes);
}

template <class V>
[[gnu::always_inline]] inline void store_lanes(void* p, const V& lanes) {
  std::memcpy(p, &lanes, sizeof lanes);
}

// Output rows [row, row + R) of output panels [panel, panel + P): R x P panel rows of
// accumulators, each of W vectors V, that stay in registers over the whole inner dimension.
template <class V, int R, int P>
[[gnu::always_inline]] inline void row_block(const Block& b, std::uint32_t row, std::uint32_t panel) {
  constexpr int W = 64 / sizeof(V);
  constexpr int N = P * W;
  const std::size_t output_panel_bytes = std::size_t{b.rows} * 64;
  const std::size_t left_panel_bytes = std::size_t{b.rows} * kLeftPanelColumns * 4;
  std::uint8_t* out = b.output + panel * output_panel_bytes + std::size_t{row} * 64;
  const std::uint8_t* left = b.left + std::size_t{row} * kLeftPanelColumns * 4;
  // Vector n covers panel n / W, lanes from (n % W) * sizeof(V) bytes.
  auto output_at = [&](int r, int n) { return out + (n / W) * output_panel_bytes + r * 64 + (n % W) * sizeof(V); };

  V acc[R][N];
  std::uint32_t first = 0;
  if (b.init) {
    // The sum starts from the first product, not from +0.0: an all-negative-zero
    // column of products must stay -0.0.
    V right_lanes[N];
    for (int n = 0; n < N; ++n) load_lanes(right_lanes[n], b.right[panel].lane + n * (sizeof(V) / 4));
    for (int r = 0; r < R; ++r) {
      const float a = load_float(left + r * kLeftPanelColumns * 4);
      for (int n = 0; n < N; ++n) acc[r][n] = a * right_lanes[n];
    }
    first = 1;
  } else {
    for (int r = 0; r < R; ++r) {
      for (int n = 0; n < N; ++n) load_lanes(acc[r][n], output_at(r, n));
    }
  }

  for (std::uint32_t k_panel = 0; k_panel < b.inner / kLeftPanelColumns; ++k_panel) {
    const std::uint8_t* left_panel = left + k_panel * left_panel_bytes;
    for (std::uint32_t kk = k_panel == 0 ? first : 0; kk < kLeftPanelColumns; ++kk) {
      const float* right_row = b.right[std::size_t{k_panel * kLeftPanelColumns + kk} * kPanels + panel].lane;
      V right_lanes[N];
      for (int n = 0; n < N; ++n) load_lanes(right_lanes[n], right_row + n * (sizeof(V) / 4));
      for (int r = 0; r < R; ++r) {
        const float a = load_float(left_panel + r * kLeftPanelColumns * 4 + kk * 4);
        for (int n = 0; n < N; ++n) acc[r][n] = acc[r][n] + a * right_lanes[n];
      }
    }
  }

  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) store_lanes(output_at(r, n), acc[r][n]);
  }
}

// The last `count` (< R) rows of a panel group.
template <class V, int R, int P>
[[gnu::always_inline]] inline void remaining_rows(const Block& b, std::uint32_t row, std::uint32_t panel,
                                                  std::uint32_t count) {
  if constexpr (R > 1) {
    if (count == R - 1) {
      row_block<V, R - 1, P>(b, row, panel);
    } else {
      remaining_rows<V, R - 1, P>(b, row, panel, count);
    }
  }
}

template <class V, int R, int P>
[[gnu::always_inline]] inline void multiply(const Block& b) {
  static_assert(kPanels % P == 0);
  for (std::uint32_t panel = 0; panel < kPanels; panel += P) {
    std::uint32_t row = 0;
    for (; b.rows - row >= R; row += R) row_block<V, R, P>(b, row, panel);
    if (row < b.rows) remaining_rows<V, R, P>(b, row, panel, b.rows - row);
  }
}

// Register blocking per target: R x P x W accumulators, P x W right vectors and the
// broadcast left element should fit the register file: AVX-512 6 rows x 4 panels (24 + 4
// of 32 zmm), AVX2 4 rows x 1 panel (8 + 2 of 16 ymm), SSE 3 rows x 1 panel (12 of 16
// xmm, the right vectors partly reloaded). Chosen by measurement
// (sim/bench/gemm_kernels_bench.cpp).
void multiply_portable(const Block& b) { multiply<Lanes4, 3, 1>(b); }

#if defined(__x86_64__) || defined(__i386__)
#define RYN_SIM_X86_KERNELS 1
[[gnu::target("avx2")]] void multiply_avx2(const Block& b) { multiply<Lanes8, 4, 1>(b); }
[[gnu::target("avx512f")]] void multiply_avx512(const Block& b) { multiply<Lanes16, 6, 4>(b); }
#else
#define RYN_SIM_X86_KERNELS 0
#endif

// Copies the right block from its storage order (AmpB8x16) into scratch rows in the
// output panels' order: storage runs over column groups, inner groups, load channels,
// then 8 consecutive k; load channel c of a column group is output position c of the
// same panel.
void unpack_right(const std::uint8_t* right, std::uint32_t inner, std::vector<ScratchRow>& rows) {
  rows.resize(std::size_t{inner} * kPanels);
  const std::uint32_t inner_groups = inner / kRightPanelRows;
  for (std::uint32_t column_group = 0; column_group < kPanels; ++column_group) {
    for (std::uint32_t inner_group = 0; inner_group < inner_groups; ++inner_group) {
      ScratchRow* row = rows.data() + std::size_t{inner_group} * kRightPanelRows * kPanels + column_group;
      for (std::uint32_t channel = 0; channel < 16; ++channel) {
        for (std::uint32_t k = 0; k < kRightPanelRows; ++k) {
          row[k * kPanels].lane[channel] = load_float(right);
          right += 4;
        }
      }
    }
  }
}

#if RYN_SIM_X86_KERNELS
// unpack_right with AVX-512: each 8 x 16 panel (16 load channels of 8 consecutive k) is
// transposed in registers into the 8 scratch rows of its k, 16 channels each. Only
// moves: the scratch rows hold the same floats as the portable unpacking's.
//
// A panel's 128 floats sit at position 16·vector + lane; a float (channel c, k) starts
// at 8c + k, i.e. vector (c3 c2 c1), lane (c0 k2 k1 k0), and must end at 16k + c. Three
// steps each swap one vector bit with one lane bit between pairs of vectors: c1 with k0,
// c2 with k1, c3 with k2, which leaves lane (c0 c3 c2 c1); the last step's indices take
// the lanes in channel order at once.
struct TransposeIndices {
  alignas(64) std::int32_t low[3][16];
  alignas(64) std::int32_t high[3][16];
};

constexpr TransposeIndices transpose_indices() {
  TransposeIndices t{};
  for (int step = 0; step < 3; ++step) {
    for (int i = 0; i < 16; ++i) {
      // The last step writes lane c from the lane that holds channel c: (c0 c3 c2 c1).
      const int lane = step == 2 ? ((i & 1) << 3 | i >> 1) : i;
      const int bit = 1 << step;
      const int from_high = (lane >> step & 1) << 4;
      t.low[step][i] = (lane & ~bit) | from_high;
      t.high[step][i] = lane | bit | from_high;
    }
  }
  return t;
}

constexpr TransposeIndices kTranspose = transpose_indices();

[[gnu::target("avx512f")]] void unpack_right_avx512(const std::uint8_t* right, std::uint32_t inner,
                                                    std::vector<ScratchRow>& rows) {
  rows.resize(std::size_t{inner} * kPanels);
  const std::uint32_t inner_groups = inner / kRightPanelRows;
  __m512i low[3];
  __m512i high[3];
  for (int step = 0; step < 3; ++step) {
    low[step] = _mm512_load_si512(kTranspose.low[step]);
    high[step] = _mm512_load_si512(kTranspose.high[step]);
  }
  for (std::uint32_t column_group = 0; column_group < kPanels; ++column_group) {
    for (std::uint32_t inner_group = 0; inner_group < inner_groups; ++inner_group) {
      __m512 v[8];
      for (int j = 0; j < 8; ++j) v[j] = _mm512_loadu_ps(right + 64 * j);
      right += 512;
      for (int step = 0; step < 3; ++step) {
        // Swaps vector bit `step` with lane bit `step` (then the last lane order).
        const int bit = 1 << step;
        __m512 next[8];
        for (int j = 0; j < 8; ++j) {
          if ((j & bit) != 0) continue;
          next[j] = _mm512_permutex2var_ps(v[j], low[step], v[j | bit]);
          next[j | bit] = _mm512_permutex2var_ps(v[j], high[step], v[j | bit]);
        }
        for (int j = 0; j < 8; ++j) v[j] = next[j];
      }
      ScratchRow* row = rows.data() + std::size_t{inner_group} * kRightPanelRows * kPanels + column_group;
      for (int k = 0; k < 8; ++k) _mm512_store_ps(row[k * kPanels].lane, v[k]);
    }
  }
}
#endif

bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::less<const std::uint8_t*> before;
  return !a.empty() && !b.empty() && before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

// Byte sizes of the three blocks of a supported shape.
struct BlockBytes {
  std::uint64_t left;
  std::uint64_t right;
  std::uint64_t output;
};

std::optional<BlockBytes> block_bytes(GemmBlockShape shape) {
  if (shape.rows == 0 || shape.inner == 0 || shape.inner % kLeftPanelColumns != 0 || shape.columns != kColumns) {
    return std::nullopt;
  }
  using ryn_support::checked_mul;
  auto left = checked_mul<std::uint64_t>(std::uint64_t{shape.rows} * shape.inner, 4);
  if (!left) return std::nullopt;
  return BlockBytes{*left, std::uint64_t{shape.inner} * kColumns * 4, std::uint64_t{shape.rows} * kColumns * 4};
}

}  // namespace

std::uint64_t gemm_multiply_adds(GemmBlockShape shape) {
  if (!block_bytes(shape)) return 0;
  return ryn_support::checked_mul<std::uint64_t>(std::uint64_t{shape.rows} * shape.inner, kColumns).value_or(0);
}

namespace gemm_detail {

bool path_available(KernelPath path) {
#if RYN_SIM_X86_KERNELS
  struct Features {
    bool avx2;
    bool avx512;
  };
  static const Features features = [] {
    __builtin_cpu_init();
    return Features{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
  }();
#endif
  switch (path) {
    case KernelPath::portable:
      return true;
#if RYN_SIM_X86_KERNELS
    case KernelPath::avx2:
      return features.avx2;
    case KernelPath::avx512:
      return features.avx512;
#else
    case KernelPath::avx2:
    case KernelPath::avx512:
      return false;
#endif
  }
  return false;
}

KernelPath chosen_path() {
  static const KernelPath chosen = [] {
    for (KernelPath path : {KernelPath::avx512, KernelPath::avx2}) {
      if (path_available(path)) return path;
    }
    return KernelPath::portable;
  }();
  return chosen;
}

const char* path_name(KernelPath path) {
  switch (path) {
    case KernelPath::portable:
      return "portable";
    case KernelPath::avx2:
      return "avx2";
    case KernelPath::avx512:
      return "avx512";
  }
  return "unknown";
}

bool gemm_f32_block_on(KernelPath path, GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                       std::span<const std::uint8_t> right, std::span<std::uint8_t> output) {
  const auto bytes = block_bytes(shape);
  if (!bytes || left.size() != bytes->left || right.size() != bytes->right || output.size() != bytes->output ||
      !path_available(path)) {
    return false;
  }

  thread_local std::vector<ScratchRow> right_rows;
  thread_local std::vector<std::uint8_t> left_copy;
  // Inputs are read in full before the first output store: the right block always (it
  // is unpacked), the left block only when it shares bytes with the output.
#if RYN_SIM_X86_KERNELS
  if (path == KernelPath::avx512) {
    unpack_right_avx512(right.data(), shape.inner, right_rows);
  } else {
    unpack_right(right.data(), shape.inner, right_rows);
  }
#else
  unpack_right(right.data(), shape.inner, right_rows);
#endif
  const std::uint8_t* left_bytes = left.data();
  if (overlaps(left, output)) {
    left_copy.assign(left.begin(), left.end());
    left_bytes = left_copy.data();
  }

  const Block block{shape.rows, shape.inner, init, left_bytes, right_rows.data(), output.data()};
  switch (path) {
    case KernelPath::portable:
      multiply_portable(block);
      break;
#if RYN_SIM_X86_KERNELS
    case KernelPath::avx2:
      multiply_avx2(block);
      break;
    case KernelPath::avx512:
      multiply_avx512(block);
      break;
#else
    default:
      return false;
#endif
  }
  return true;
}

}  // namespace gemm_detail

bool gemm_f32_block(GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                    std::span<const std::uint8_t> right, std::span<std::uint8_t> output) {
  return gemm_detail::gemm_f32_block_on(gemm_detail::chosen_path(), shape, init, left, right, output);
}

}  // namespace ryn_sim
