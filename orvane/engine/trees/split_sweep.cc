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

// Lane j's cells, one step at a time; with kClamp a lane past its last
// threshold keeps reading that cell (and takes nothing).
template <bool kClamp, class Cell>
struct LaneCells {
  const Cell* p[4];
  const Cell* end[4];
  void Next() {
    for (int j = 0; j < 4; ++j) p[j] = kClamp && p[j] == end[j] ? p[j] : p[j] + 1;
  }
  D4 Grad() const { return D4{p[0]->sum_grad, p[1]->sum_grad, p[2]->sum_grad, p[3]->sum_grad}; }
  D4 Hess() const { return D4{p[0]->sum_hess, p[1]->sum_hess, p[2]->sum_hess, p[3]->sum_hess}; }
  M4 Count() const {
    if constexpr (std::is_same_v<Cell, LeafCell>) {
      // The counts are whole doubles below 2^52: adding 2^52 puts each in the
      // low mantissa bits, read as an integer after taking 2^52's bits away.
      const D4 c = D4{p[0]->count, p[1]->count, p[2]->count, p[3]->count} + Splat(4503599627370496.0);
      return std::bit_cast<M4>(c) - SplatMask(0x4330000000000000);
    } else {
      return M4{p[0]->count, p[1]->count, p[2]->count, p[3]->count};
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
  const M4 last_v = M4{last[0], last[1], last[2], last[3]};
  LaneCells<kClamp, Cell> lane;
  for (int j = 0; j < 4; ++j) {
    lane.p[j] = cells[j];
    lane.end[j] = cells[j] + last[j];
  }
  const D4 Gm = lane.Grad(), Hm = lane.Hess();
  const M4 Cm = lane.Count();
  const D4 G = Splat(s.G), H = Splat(s.H), parent = Splat(s.parent_score), min_hess = Splat(s.min_hess);
  const D4 l1 = Splat(s.lambda_l1), lv = Splat(s.lambda_v), min_gain = Splat(s.min_gain_to_split);
  const M4 count = SplatMask(s.count), min_data = SplatMask(s.min_data);

  D4 GL = Splat(0.0), HL = Splat(0.0);
  M4 CL = SplatMask(0);
  D4 best_gain = Splat(-1e18);
  // 2 x threshold + 1 when the missing rows go left.
  M4 best_code = SplatMask(0);
  M4 step = SplatMask(0);
  for (int32_t i = 1; i <= steps; ++i) {
    lane.Next();
    step += SplatMask(2);
    GL += lane.Grad();
    HL += lane.Hess();
    CL += lane.Count();
    // The side counts with the missing rows left or right depend on the
    // counts alone; the scalar steps skip a threshold when HL < min_hess (a
    // NaN passes, as there), then when the chosen side count is too small.
    const M4 rest = count - (Cm + CL);
    const M4 counts_if_left = ~((CL + Cm < min_data) | (rest < min_data));
    const M4 counts_if_right = ~((CL < min_data) | (rest + Cm < min_data));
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
