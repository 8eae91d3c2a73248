#include "orvane/engine/trees/split_sweep.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "orvane/core/vector_abi.h"

namespace orvane {

namespace {

// GCC/Clang vectors: each lane a plain IEEE double operation, lowered to AVX
// on x86-64 and to NEON pairs on Arm. Comparisons give 64-bit lane masks,
// which also hold the row counts (exact integers, as in the scalar sweep).
typedef double D4 __attribute__((vector_size(32)));
typedef decltype(D4{} < D4{}) M4;

D4 Splat(double x) { return D4{x, x, x, x}; }
M4 SplatMask(int64_t x) { return M4{x, x, x, x}; }

// m ? a : b for masks of all ones or all zeros, and !(a < b) (true for NaN):
// with AVX one blend, one comparison each, where the generic forms first
// test the mask against zero, then negate.
D4 Select(M4 m, D4 a, D4 b) {
#if defined(__AVX__)
  return _mm256_blendv_pd(b, a, _mm256_castsi256_pd(__m256i(m)));
#else
  return m ? a : b;
#endif
}
M4 Select(M4 m, M4 a, M4 b) {
#if defined(__AVX__)
  return M4(_mm256_castpd_si256(
      _mm256_blendv_pd(_mm256_castsi256_pd(__m256i(b)), _mm256_castsi256_pd(__m256i(a)), _mm256_castsi256_pd(__m256i(m)))));
#else
  return m ? a : b;
#endif
}
M4 NotLess(D4 a, D4 b) {
#if defined(__AVX__)
  return M4(_mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_NLT_UQ)));
#else
  return ~(a < b);
#endif
}

// TreeLearner::LeafScore in every lane: the L1 soft threshold (kSoft: l1 >
// 0), then t * t / (H + lambda_v), 0 where the denominator is not positive.
template <bool kSoft>
D4 LeafScores(D4 G, D4 H, D4 l1, D4 lv) {
  D4 t = G;
  if (kSoft) t = Select(G > l1, G - l1, Select(G < -l1, G + l1, Splat(0.0)));
  const D4 d = H + lv;
  return Select(d > Splat(0.0), t * t / d, Splat(0.0));
}

// A count in every lane of either count vector (whole numbers, exact as doubles).
inline M4 SplatCount(M4, int64_t x) { return SplatMask(x); }
inline D4 SplatCount(D4, int64_t x) { return Splat(static_cast<double>(x)); }

// One step's cells of the four lanes, as vectors: gradient and hessian sums
// and the counts (int64 lanes from HistEntry, whole doubles from LeafCell).
template <class Cell>
struct LaneVectors {
  using Count = std::conditional_t<std::is_same_v<Cell, LeafCell>, D4, M4>;
  D4 grad, hess;
  Count count;
};

inline LaneVectors<HistEntry> LoadLanes(const HistEntry* a, const HistEntry* b, const HistEntry* c,
                                        const HistEntry* d) {
  return {D4{a->sum_grad, b->sum_grad, c->sum_grad, d->sum_grad}, D4{a->sum_hess, b->sum_hess, c->sum_hess, d->sum_hess},
          M4{a->count, b->count, c->count, d->count}};
}

// A LeafCell is one aligned vector {grad, hess, count, 0}: four loads and a
// 4 x 4 transpose.
inline LaneVectors<LeafCell> LoadLanes(const LeafCell* a, const LeafCell* b, const LeafCell* c, const LeafCell* d) {
#if defined(__AVX__)
  const __m256d ra = _mm256_load_pd(&a->sum_grad), rb = _mm256_load_pd(&b->sum_grad);
  const __m256d rc = _mm256_load_pd(&c->sum_grad), rd = _mm256_load_pd(&d->sum_grad);
  const __m256d ab_gc = _mm256_unpacklo_pd(ra, rb);  // ga gb | ca cb
  const __m256d ab_h = _mm256_unpackhi_pd(ra, rb);   // ha hb | 0 0
  const __m256d cd_gc = _mm256_unpacklo_pd(rc, rd);
  const __m256d cd_h = _mm256_unpackhi_pd(rc, rd);
  return {D4(_mm256_permute2f128_pd(ab_gc, cd_gc, 0x20)), D4(_mm256_permute2f128_pd(ab_h, cd_h, 0x20)),
          D4(_mm256_permute2f128_pd(ab_gc, cd_gc, 0x31))};
#else
  return {D4{a->sum_grad, b->sum_grad, c->sum_grad, d->sum_grad}, D4{a->sum_hess, b->sum_hess, c->sum_hess, d->sum_hess},
          D4{a->count, b->count, c->count, d->count}};
#endif
}

// The lanes' cells at threshold i; with kClamp a lane past its last
// threshold keeps reading its last cell (and takes nothing).
template <bool kClamp, class Cell>
struct LaneCells {
  const Cell* base[4];
  int32_t last[4];
  LaneVectors<Cell> At(int32_t i) const {
    if constexpr (kClamp) {
      return LoadLanes(base[0] + std::min(i, last[0]), base[1] + std::min(i, last[1]), base[2] + std::min(i, last[2]),
                       base[3] + std::min(i, last[3]));
    } else {
      return LoadLanes(base[0] + i, base[1] + i, base[2] + i, base[3] + i);
    }
  }
};

// The sweep over lanes whose missing bins may hold sums (kRestore) or hold
// zeros in every lane. With zeros, adding the missing bin to a side and
// taking it away again changes at most the sign of a zero sum, which no gain,
// comparison or count reads (a score squares its sum): the sides are then the
// running sums and the totals minus them, whichever way the missing rows go,
// and the restore, the one step that makes each threshold wait for the
// previous one's comparisons, is left out.
template <bool kRestore, bool kSoft, bool kClamp, class Cell>
void Sweep(const SweepSettings& s, const Cell* const cells[4], const int32_t last[4], int32_t steps,
           LaneSplit out[4]) {
  using Count = typename LaneVectors<Cell>::Count;
  const M4 last_v = M4{last[0], last[1], last[2], last[3]};
  LaneCells<kClamp, Cell> lane;
  for (int j = 0; j < 4; ++j) {
    lane.base[j] = cells[j];
    lane.last[j] = last[j];
  }
  const LaneVectors<Cell> missing = lane.At(0);
  const D4 Gm = missing.grad, Hm = missing.hess;
  const Count Cm = missing.count;
  const D4 G = Splat(s.G), H = Splat(s.H), parent = Splat(s.parent_score), min_hess = Splat(s.min_hess);
  const D4 l1 = Splat(s.lambda_l1), lv = Splat(s.lambda_v), min_gain = Splat(s.min_gain_to_split);
  // The side counts, with the missing rows left (CL + Cm, count - Cm - CL)
  // or right (CL, count - CL), reach min_data exactly where CL lies within
  // these bounds (whole numbers, exact in either lane type).
  const Count count = SplatCount(Count{}, s.count);
  const Count min_data = SplatCount(Count{}, s.min_data);
  const Count left_low = min_data - Cm, left_high = count - Cm - min_data;
  const Count right_low = min_data, right_high = count - min_data;

  D4 GL = Splat(0.0), HL = Splat(0.0);
  Count CL = Count{};
  D4 best_gain = Splat(-1e18);
  // 2 x threshold + 1 when the missing rows go left.
  M4 best_code = SplatMask(0);
  M4 step = SplatMask(0);
  for (int32_t i = 1; i <= steps; ++i) {
    const LaneVectors<Cell> cell = lane.At(i);
    step += SplatMask(2);
    GL += cell.grad;
    HL += cell.hess;
    CL += cell.count;
    // The scalar steps skip a threshold when HL < min_hess (a NaN passes, as
    // there), then when the chosen side count is too small.
    const M4 counts_if_left = ~((CL < left_low) | (CL > left_high));
    const M4 counts_if_right = ~((CL < right_low) | (CL > right_high));
    M4 open = NotLess(HL, min_hess);
    if (kClamp) open &= SplatMask(i) <= last_v;
    D4 HR = H - HL, GR = G - GL;
    if (kRestore) {
      HR -= Hm;
      GR -= Gm;
    }
    const M4 missing_left = HL <= HR;
    const M4 reached = open & Select(missing_left, counts_if_left, counts_if_right);
    D4 left_g = GL, left_h = HL, right_g = GR, right_h = HR;
    D4 GL_with, HL_with;
    if (kRestore) {
      // The missing bin joins the side it goes to.
      GL_with = GL + Gm;
      HL_with = HL + Hm;
      left_g = Select(missing_left, GL_with, GL);
      left_h = Select(missing_left, HL_with, HL);
      right_g = Select(missing_left, GR, Gm + GR);
      right_h = Select(missing_left, HR, Hm + HR);
    }
    const M4 ok = reached & NotLess(left_h, min_hess) & NotLess(right_h, min_hess);
    const D4 gain = Splat(0.5) * (LeafScores<kSoft>(left_g, left_h, l1, lv) +
                                  LeafScores<kSoft>(right_g, right_h, l1, lv) - parent) -
                    min_gain;
    const M4 take = ok & (gain > best_gain);
    best_gain = Select(take, gain, best_gain);
    best_code = Select(take, step - missing_left, best_code);
    if (kRestore) {
      // Where the missing bin went left the sums are restored by
      // subtraction, whether the threshold qualified or not.
      const M4 restore = reached & missing_left;
      GL = Select(restore, GL_with - Gm, GL);
      HL = Select(restore, HL_with - Hm, HL);
    }
  }
  for (int j = 0; j < 4; ++j) {
    // A taken gain exceeds -1e18, and no later one is NaN.
    out[j].found = best_gain[j] != -1e18;
    out[j].gain = best_gain[j];
    out[j].threshold = static_cast<int32_t>(best_code[j] >> 1);
    out[j].default_left = static_cast<int32_t>(best_code[j] & 1);
  }
}

template <bool kRestore, bool kSoft, class Cell>
void SweepClampedOrNot(const SweepSettings& s, const Cell* const cells[4], const int32_t last[4],
                       int32_t steps, LaneSplit out[4]) {
  const bool equal = last[0] == steps && last[1] == steps && last[2] == steps && last[3] == steps;
  if (equal) {
    Sweep<kRestore, kSoft, false>(s, cells, last, steps, out);
  } else {
    Sweep<kRestore, kSoft, true>(s, cells, last, steps, out);
  }
}

template <class Cell>
void SweepFour(const SweepSettings& s, const Cell* const cells[4], const int32_t num_bins[4], LaneSplit out[4]) {
  int32_t last[4];
  bool missing_sums = false;
  for (int j = 0; j < 4; ++j) {
    last[j] = num_bins[j] - 2;
    missing_sums |= cells[j][0].sum_grad != 0.0 || cells[j][0].sum_hess != 0.0;
  }
  const int32_t steps = std::max(std::max(last[0], last[1]), std::max(last[2], last[3]));
  const bool soft = s.lambda_l1 > 0.0;
  if (missing_sums) {
    soft ? SweepClampedOrNot<true, true>(s, cells, last, steps, out)
         : SweepClampedOrNot<true, false>(s, cells, last, steps, out);
  } else {
    soft ? SweepClampedOrNot<false, true>(s, cells, last, steps, out)
         : SweepClampedOrNot<false, false>(s, cells, last, steps, out);
  }
}

}  // namespace

void SweepFourFeatures(const SweepSettings& s, const HistEntry* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]) {
  SweepFour(s, cells, num_bins, out);
}

void SweepFourFeatures(const SweepSettings& s, const LeafCell* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]) {
  SweepFour(s, cells, num_bins, out);
}

}  // namespace orvane
