// Gauss-Newton refits of the attention parameters (refit_passes.h): readout
// scores or queries and keys with the readout bias sums (behind
// Refitter::RefitReadout), self-attention queries, keys and pair biases
// (behind Refitter::RefitSelfAttn), and the small solver they share. A
// kernel source, compiled once per instruction-set level (orvane/core/isa.h).
//
// Query and key systems: a score is s (q . k) + bias, s = 1/sqrt(D), so a row
// with score gradient e and curvature c adds s e k to the gradient in q and
// (c / D) k k^T to the curvature. Every system receives its rows in ascending
// order (and, per row, its tokens in ascending order), so all systems of one
// kind are filled in a single pass over the rows, each row scattering its
// contributions to the systems of its leaves: the gradients are read
// sequentially instead of leaf by leaf through the leaf row index, and the
// systems of different leaves and heads accumulate side by side; the readout
// bias sums ride along the same pass. Work: N x T x D^2 per readout refit,
// N x T^2 x D^2 per self-attention refit, whose systems are not filled at all
// while the self-attention queries and keys are zero, as training keeps them
// (bench/refit_bench.cc).
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/core/block_limits.h"
#include "orvane/core/blocked_sum.h"
#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/bias_sums.h"
#include "orvane/engine/blocks/refit_passes.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {
inline namespace ORVANE_ISA {

namespace {

using lanes::D4;
using lanes::F4;
using lanes::LoadF4;
using lanes::SplatD4;
using lanes::SplatF4;
using lanes::StoreF4;
using lanes::ToD4;
using lanes::ToF4;

// The systems are solved in stack buffers sized for the largest attention width.
constexpr int kMaxD = kMaxBlockDAttn;

int Pad4(int d) { return (d + 3) / 4 * 4; }

// Vectors of D floats (queries or keys) copied to rows of DP = Pad4(D),
// zero-padded, so that a system update reads them four lanes at a time.
class PaddedVectors {
 public:
  PaddedVectors(int d, size_t count) : d_(d), dp_(Pad4(d)), data_(count * static_cast<size_t>(Pad4(d)), 0.0f) {}

  // Vector i from src (D floats).
  void Set(size_t i, const float* src) {
    std::copy(src, src + d_, data_.data() + i * static_cast<size_t>(dp_));
  }
  const float* At(size_t i) const { return data_.data() + i * static_cast<size_t>(dp_); }

  // True when every component of every vector is zero (either sign).
  bool AllZero() const {
    return std::all_of(data_.begin(), data_.end(), [](float v) { return v == 0.0f; });
  }

 private:
  int d_, dp_;
  std::vector<float> data_;
};

// A set of D x D systems A x = b, single precision, each with its penalty on
// the diagonal. A system is D columns of DP = Pad4(D) floats (entry (i, j)
// in column j, row i) followed by DP floats of b. Columns are updated whole,
// four rows at a time: the entries above the diagonal are accumulated too but
// never read (the solver takes the lower triangle, the fallback the diagonal).
// Independent systems may be filled in any interleaving as long as each
// receives its contributions in order. Paired, systems 2p and 2p + 1 lie
// column by column side by side (column j of both, then column j + 1), so
// that with D <= 4 one 256-bit register holds a column of both.
class SystemBank {
 public:
  SystemBank(int d, size_t count, bool paired = false)
      : d_(d),
        dp_(Pad4(d)),
        stride_(static_cast<size_t>(d + 1) * static_cast<size_t>(Pad4(d))),
        paired_(paired),
        data_((paired ? count + count % 2 : count) * stride_) {}

  void Reset(double lambda) {
    std::fill(data_.begin(), data_.end(), 0.0f);
    const float diag = static_cast<float>(lambda);
    for (size_t i = 0; i < data_.size() / stride_; ++i) {
      for (int r = 0; r < d_; ++r) Column(i, r)[r] = diag;
    }
  }

  // Column j of system i (j = D: its right-hand side).
  float* Column(size_t i, int j) {
    const size_t col = static_cast<size_t>(j) * static_cast<size_t>(dp_);
    if (!paired_) return data_.data() + i * stride_ + col;
    return data_.data() + (i / 2) * 2 * stride_ + 2 * col + (i % 2) * static_cast<size_t>(dp_);
  }
  float* System(size_t i) { return data_.data() + i * stride_; }  // unpaired
  float* Pair(size_t p) { return data_.data() + p * 2 * stride_; }  // paired

  // Adds the penalty gradient of p to system i, solves it and moves p (D
  // floats) by the step; a matrix that is not positive definite takes the
  // diagonal step.
  void Step(size_t i, double lambda, float eps, float* p) {
    float* b = Column(i, d_);
    for (int j = 0; j < d_; ++j) b[j] += static_cast<float>(lambda * static_cast<double>(p[j]));
    // The solver refuses D > 8 without reading anything.
    float m[kMaxD * kMaxD] = {};
    float x[kMaxD];
    bool solved = false;
    if (d_ <= kMaxD) {
      for (int r = 0; r < d_; ++r) {
        for (int j = 0; j < d_; ++j) m[r * d_ + j] = Column(i, j)[r];
      }
      solved = SolveCholesky(m, b, x, d_);
    }
    if (solved) {
      for (int j = 0; j < d_; ++j) p[j] += -x[j];
    } else {
      for (int j = 0; j < d_; ++j) {
        const float diag = Column(i, j)[j];
        p[j] += NewtonStep(b[j], diag < eps ? eps : diag);
      }
    }
  }

 private:
  int d_, dp_;
  size_t stride_;
  bool paired_;
  std::vector<float> data_;
};

// For D = 1 and 4 the score scale s = 1/sqrt(D) is a power of two (1 and
// 0.5): float(s * double(x)) then equals x * float(s) for every float x, as
// the double product is exact and the float product rounds that same real
// number once to float (NaNs keep their payload either way). The
// accumulators take the float product there: one multiply in place of two
// conversions and a double multiply, whose shuffles bound the systems' fill
// (tests/cpp/engine/blocks/refitter_test.cc checks the identity).
template <int kD>
constexpr bool kFloatScale = kD == 1 || kD == 4;

// One system of a SystemBank held in registers while a run of contributions
// is added to it (D known at compile time, 1..8). A contribution with score
// gradient e, curvature c and the padded vector v the score is linear in
// adds float(s * double(e * v[j])) to b[j] and fma((c / D) * v[i], v[j], .)
// to A[i][j], in that order. The registers hold A by columns: column j is
// fma(cd * v, v[j], .) four rows i at a time, v[j] broadcast from memory (a
// load, where broadcasting the row factor would take a shuffle per row).
template <int kD>
class Accumulator {
 public:
  static constexpr int kDP = (kD + 3) / 4 * 4;
  static constexpr int kV = kDP / 4;

  Accumulator(const float* system, double s) : s_(SplatD4(s)), sf_(SplatF4(static_cast<float>(s))) {
    ForCols([&](auto j) { ForLanes([&](auto q) { a_[j][q] = LoadF4(system + j * kDP + 4 * q); }); });
    ForLanes([&](auto q) { b_[q] = LoadF4(system + kD * kDP + 4 * q); });
  }

  void Store(float* system) const {
    ForCols([&](auto j) { ForLanes([&](auto q) { StoreF4(system + j * kDP + 4 * q, a_[j][q]); }); });
    ForLanes([&](auto q) { StoreF4(system + kD * kDP + 4 * q, b_[q]); });
  }

  void Add(float e, float c, const float* v) {
    F4 vv[kV];
    ForLanes([&](auto q) { vv[q] = LoadF4(v + 4 * q); });
    const F4 ev = SplatF4(e);
    if constexpr (kFloatScale<kD>) {
      ForLanes([&](auto q) { b_[q] = b_[q] + (ev * vv[q]) * sf_; });
    } else {
      ForLanes([&](auto q) { b_[q] = b_[q] + ToF4(s_ * ToD4(ev * vv[q])); });
    }
    // Dividing by a power of two and multiplying by its reciprocal round the
    // same exact quotient.
    const float cd = (kD & (kD - 1)) == 0 ? c * (1.0f / static_cast<float>(kD)) : c / static_cast<float>(kD);
    F4 row_factor[kV];
    ForLanes([&](auto q) { row_factor[q] = SplatF4(cd) * vv[q]; });
    ForCols([&](auto j) {
      const F4 vj = SplatF4(v[j]);
      ForLanes([&](auto q) { a_[j][q] = lanes::Fma(row_factor[q], vj, a_[j][q]); });
    });
  }

 private:
  // f(i) for every compile-time i: unrolled, so the system stays in registers.
  template <typename F, int... I>
  static void Each(std::integer_sequence<int, I...>, F&& f) {
    (f(std::integral_constant<int, I>{}), ...);
  }
  template <typename F>
  static void ForCols(F&& f) {
    Each(std::make_integer_sequence<int, kD>{}, f);
  }
  template <typename F>
  static void ForLanes(F&& f) {
    Each(std::make_integer_sequence<int, kV>{}, f);
  }

  D4 s_;
  F4 sf_;  // s in single precision, for kFloatScale
  F4 a_[kD][kV];  // column j, rows 4q .. 4q + 3
  F4 b_[kV];
};

// The same for any D (beyond the limit of 8 only), straight in memory.
class AnyAccumulator {
 public:
  AnyAccumulator(int d, float* system, double s) : d_(d), dp_(Pad4(d)), sys_(system), s_(s) {}
  void Store(float*) const {}
  void Add(float e, float c, const float* v) {
    float* b = sys_ + d_ * dp_;
    for (int j = 0; j < d_; ++j) b[j] += static_cast<float>(s_ * static_cast<double>(e * v[j]));
    const float cd = c / static_cast<float>(d_);
    for (int r = 0; r < d_; ++r) {
      const float cr = cd * v[r];
      for (int j = 0; j < d_; ++j) sys_[j * dp_ + r] = std::fma(cr, v[j], sys_[j * dp_ + r]);
    }
  }

 private:
  int d_, dp_;
  float* sys_;
  double s_;
};

// Two systems of a paired SystemBank (D = kD <= 4) in registers: lanes 0-3
// are the first system's rows, 4-7 the second's, each lane the arithmetic of
// Accumulator<kD> for its system.
template <int kD>
class AccumulatorPair {
 public:
  static_assert(kD >= 1 && kD <= 4);

  AccumulatorPair(const float* pair, double s) : s_(lanes::SplatD8(s)), sf_(lanes::SplatF8(static_cast<float>(s))) {
    for (int j = 0; j < kD; ++j) a_[j] = lanes::LoadF8(pair + 8 * j);
    b_ = lanes::LoadF8(pair + 8 * kD);
  }

  void Store(float* pair) const {
    for (int j = 0; j < kD; ++j) lanes::StoreF8(pair + 8 * j, a_[j]);
    lanes::StoreF8(pair + 8 * kD, b_);
  }

  // Contributions (e0, c0) to the first system and (e1, c1) to the second,
  // along v[0..3] and v[4..7] (two padded vectors side by side).
  void Add(float e0, float c0, float e1, float c1, const float* v) {
    const lanes::F8 vv = lanes::LoadF8(v);
    const lanes::F8 ev = lanes::F8{e0, e0, e0, e0, e1, e1, e1, e1};
    if constexpr (kFloatScale<kD>) {
      b_ = b_ + (ev * vv) * sf_;
    } else {
      b_ = b_ + lanes::ToF8(s_ * lanes::ToD8(ev * vv));
    }
    const float cd0 = (kD & (kD - 1)) == 0 ? c0 * (1.0f / static_cast<float>(kD)) : c0 / static_cast<float>(kD);
    const float cd1 = (kD & (kD - 1)) == 0 ? c1 * (1.0f / static_cast<float>(kD)) : c1 / static_cast<float>(kD);
    const lanes::F8 row_factor = lanes::F8{cd0, cd0, cd0, cd0, cd1, cd1, cd1, cd1} * vv;
    [&]<int... J>(std::integer_sequence<int, J...>) {
      ((a_[J] = lanes::Fma(row_factor, __builtin_shufflevector(vv, vv, J, J, J, J, 4 + J, 4 + J, 4 + J, 4 + J),
                           a_[J])),
       ...);
    }(std::make_integer_sequence<int, kD>{});
  }

 private:
  lanes::D8 s_;
  lanes::F8 sf_;  // s in single precision, for kFloatScale
  lanes::F8 a_[kD];  // column j of both systems
  lanes::F8 b_;
};

// Accumulator<kD> for kD in 1..8, AnyAccumulator for kD = 0.
template <int kD>
auto Accumulate(SystemBank& bank, size_t i, int, double s) {
  return Accumulator<kD>(bank.System(i), s);
}
template <>
auto Accumulate<0>(SystemBank& bank, size_t i, int d, double s) {
  return AnyAccumulator(d, bank.System(i), s);
}

// f.template operator()<kD>() with kD = D for D in 1..8, else 0.
template <typename F>
void DispatchD(int d, F&& f) {
  switch (d) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    case 6: f.template operator()<6>(); break;
    case 7: f.template operator()<7>(); break;
    case 8: f.template operator()<8>(); break;
    default: f.template operator()<0>(); break;
  }
}

template <typename Apply>
bool RefitBiases(const std::vector<float>& g, const std::vector<float>& c, int64_t N, size_t width, double eps,
                 double clip, Apply&& apply) {
  BiasSums sums(N, width, eps);
  for (size_t r = 0; r < static_cast<size_t>(N); ++r) sums.AddRow(r, g.data() + r * width, c.data() + r * width);
  return sums.Finish(clip, apply);
}

// Running leaf counts: the systems and padded vectors of token t, leaf l sit
// at LeafBase[t] + l (token 0's leaves first).
std::vector<size_t> LeafBase(const std::vector<int32_t>& leaves, int T) {
  std::vector<size_t> base(static_cast<size_t>(T) + 1, 0);
  for (int t = 0; t < T; ++t) base[static_cast<size_t>(t) + 1] = base[static_cast<size_t>(t)] + static_cast<size_t>(leaves[static_cast<size_t>(t)]);
  return base;
}

// Padded copy of a key-layout array (offset key_offsets[t] + (l*H + h)*D):
// vector ((LeafBase[t] + l)*H + h). A leaf id beyond its token's count reads
// the same vector in both layouts.
PaddedVectors PadKeyLayout(const BlockParams& p, const std::vector<float>& src, const std::vector<size_t>& base) {
  const int T = p.num_tokens;
  const size_t H = static_cast<size_t>(p.num_heads);
  const size_t D = static_cast<size_t>(p.d_attn);
  PaddedVectors out(p.d_attn, base[static_cast<size_t>(T)] * H);
  for (size_t i = 0; i < base[static_cast<size_t>(T)] * H; ++i) out.Set(i, src.data() + i * D);
  return out;
}

}  // namespace

bool SolveCholesky(const float* A, const float* b, float* x, int n) {
  if (n < 1) return true;
  if (n > kMaxD) return false;
  float L[kMaxD][kMaxD];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      float sum = 0.0f;
      for (int m = 0; m < j; ++m) sum = std::fma(L[i][m], L[j][m], sum);
      const float v = A[i * n + j] - sum;
      if (j == i) {
        if (v <= 0.0f) return false;
        L[i][i] = std::sqrt(v);
      } else {
        L[i][j] = v / L[j][j];
      }
    }
  }
  float y[kMaxD];
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int m = 0; m < i; ++m) sum = std::fma(L[i][m], y[m], sum);
    y[i] = (b[i] - sum) / L[i][i];
  }
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0.0f;
    for (int m = i + 1; m < n; ++m) sum = std::fma(L[m][i], x[m], sum);
    x[i] = (y[i] - sum) / L[i][i];
  }
  return true;
}

namespace {

// The readout query and key systems of mode "qk_leaf".
template <int kD>
void RefitReadoutVectors(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                         BiasSums& biases) {
  const int64_t N = work.N;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int G = params.gate_leaves;
  const int D = params.d_attn;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const size_t rows = static_cast<size_t>(N);
  const size_t Q = static_cast<size_t>(params.query_width);
  const float eps_f = static_cast<float>(config.eps_damping);
  const double s = 1.0 / std::sqrt(static_cast<double>(D));
  const size_t dp = static_cast<size_t>(Pad4(D));
  const std::vector<size_t> base = LeafBase(params.leaves_per_token, T);
  const int16_t* ids = work.leaf_ids.data();
  const int16_t* gate = ids + nt * rows;
  const float* rg = work.readout_grad.data();
  const float* rc = work.readout_hess.data();
  std::vector<const float*> vec(nt);

  // Heads two by two in one register per column (D <= 4, H even).
  constexpr bool kPairable = kD >= 1 && kD <= 4;
  const bool paired = kPairable && nh % 2 == 0;

  // Queries: system g*H + h, from the keys of the row's token leaves; a row's
  // T contributions to one system are added in registers.
  {
    const PaddedVectors keys = PadKeyLayout(params, params.keys, base);
    SystemBank bank(D, nh * static_cast<size_t>(G), paired);
    bank.Reset(config.lambda_q);
    for (size_t r = 0; r < rows; ++r) {
      const float* e = rg + r * nh * nt;
      const float* c = rc + r * nh * nt;
      biases.AddRow(r, e, c);
      const int g = gate[r];
      if (g < 0 || g >= G) continue;
      for (size_t t = 0; t < nt; ++t) {
        const int64_t l = ids[t * rows + r];
        vec[t] = keys.At(static_cast<size_t>(static_cast<int64_t>(base[t]) + l) * nh);
      }
      const size_t first = static_cast<size_t>(g) * nh;
      if constexpr (kPairable) {
        if (paired) {
          for (size_t h = 0; h < nh; h += 2) {
            float* pair = bank.Pair((first + h) / 2);
            AccumulatorPair<kD> acc(pair, s);
            for (size_t t = 0; t < nt; ++t) {
              acc.Add(e[h * nt + t], c[h * nt + t], e[(h + 1) * nt + t], c[(h + 1) * nt + t], vec[t] + h * dp);
            }
            acc.Store(pair);
          }
          continue;
        }
      }
      size_t h = 0;
      // Two heads side by side: their systems are independent.
      for (; h + 2 <= nh; h += 2) {
        auto a0 = Accumulate<kD>(bank, first + h, D, s);
        auto a1 = Accumulate<kD>(bank, first + h + 1, D, s);
        for (size_t t = 0; t < nt; ++t) {
          a0.Add(e[h * nt + t], c[h * nt + t], vec[t] + h * dp);
          a1.Add(e[(h + 1) * nt + t], c[(h + 1) * nt + t], vec[t] + (h + 1) * dp);
        }
        a0.Store(bank.System(first + h));
        a1.Store(bank.System(first + h + 1));
      }
      for (; h < nh; ++h) {
        auto acc = Accumulate<kD>(bank, first + h, D, s);
        for (size_t t = 0; t < nt; ++t) acc.Add(e[h * nt + t], c[h * nt + t], vec[t] + h * dp);
        acc.Store(bank.System(first + h));
      }
    }
    for (int h = 0; h < H; ++h) {
      for (int g = 0; g < G; ++g) {
        if (csr.LeafSize(T, g) == 0) continue;
        const size_t sys = static_cast<size_t>(g) * nh + static_cast<size_t>(h);
        bank.Step(sys, config.lambda_q, eps_f, params.queries.data() + sys * Q);
      }
    }
  }

  // Keys: system (LeafBase[t] + l)*H + h, from the new query of the row's gate leaf.
  PaddedVectors queries(D, static_cast<size_t>(G) * nh);
  for (size_t i = 0; i < static_cast<size_t>(G) * nh; ++i) queries.Set(i, params.queries.data() + i * Q);
  SystemBank bank(D, base[nt] * nh, paired);
  bank.Reset(config.lambda_k);
  for (size_t r = 0; r < rows; ++r) {
    const float* q = queries.At(static_cast<size_t>(gate[r]) * nh);
    const float* e = rg + r * nh * nt;
    const float* c = rc + r * nh * nt;
    for (size_t t = 0; t < nt; ++t) {
      const int l = ids[t * rows + r];
      if (l < 0 || l >= params.leaves_per_token[t]) continue;
      const size_t sys = (base[t] + static_cast<size_t>(l)) * nh;
      if constexpr (kPairable) {
        if (paired) {
          for (size_t h = 0; h < nh; h += 2) {
            float* pair = bank.Pair((sys + h) / 2);
            AccumulatorPair<kD> acc(pair, s);
            acc.Add(e[h * nt + t], c[h * nt + t], e[(h + 1) * nt + t], c[(h + 1) * nt + t], q + h * dp);
            acc.Store(pair);
          }
          continue;
        }
      }
      for (size_t h = 0; h < nh; ++h) {
        auto acc = Accumulate<kD>(bank, sys + h, D, s);
        acc.Add(e[h * nt + t], c[h * nt + t], q + h * dp);
        acc.Store(bank.System(sys + h));
      }
    }
  }
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      for (int l = 0; l < params.leaves_per_token[static_cast<size_t>(t)]; ++l) {
        if (csr.LeafSize(t, l) == 0) continue;
        bank.Step((base[static_cast<size_t>(t)] + static_cast<size_t>(l)) * nh + static_cast<size_t>(h),
                  config.lambda_k, eps_f,
                  params.keys.data() + params.key_offsets[static_cast<size_t>(t)] + (static_cast<int64_t>(l) * H + h) * D);
      }
    }
  }
}

// Self-attention queries (queries = true: system of query token t, score
// (t, m) linear in token m's key) or keys (system of key token t, score (m, t)
// linear in token m's query), all heads in one pass over the rows; a row's T
// contributions to one system are added in registers.
template <int kD>
void RefitSelfAttnVectors(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                          bool queries, bool fill) {
  const int64_t N = work.N;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int D = params.d_attn;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const size_t rows = static_cast<size_t>(N);
  const double lambda = queries ? config.lambda_q : config.lambda_k;
  const double s = 1.0 / std::sqrt(static_cast<double>(D));
  const size_t dp = static_cast<size_t>(Pad4(D));
  const std::vector<size_t> base = LeafBase(params.leaves_per_token, T);
  SystemBank bank(D, base[nt] * nh);
  bank.Reset(lambda);
  if (fill) {
    const PaddedVectors other = PadKeyLayout(params, queries ? params.sa_keys : params.sa_queries, base);
    const int16_t* ids = work.leaf_ids.data();
    std::vector<int64_t> leaf(nt);
    std::vector<const float*> vec(nt);
    // Score (t, m) of head h sits at ((r*H + h)*T + t)*T + m: the system's
    // run reads one row of the map (queries) or one column (keys).
    const size_t run_stride = queries ? 1 : nt;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t t = 0; t < nt; ++t) {
        leaf[t] = ids[t * rows + r];
        vec[t] = other.At(static_cast<size_t>(static_cast<int64_t>(base[t]) + leaf[t]) * nh);
      }
      for (size_t t = 0; t < nt; ++t) {
        if (leaf[t] < 0 || leaf[t] >= params.leaves_per_token[t]) continue;
        const size_t sys = (base[t] + static_cast<size_t>(leaf[t])) * nh;
        for (size_t h = 0; h < nh; ++h) {
          const size_t rh = (r * nh + h) * nt;
          const size_t first = queries ? (rh + t) * nt : rh * nt + t;
          const float* e = work.sa_grad.data() + first;
          const float* c = work.sa_hess.data() + first;
          auto acc = Accumulate<kD>(bank, sys + h, D, s);
          for (size_t m = 0; m < nt; ++m) acc.Add(e[m * run_stride], c[m * run_stride], vec[m] + h * dp);
          acc.Store(bank.System(sys + h));
        }
      }
    }
  }
  std::vector<float>& own = queries ? params.sa_queries : params.sa_keys;
  const float eps_f = static_cast<float>(config.eps_damping);
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      for (int l = 0; l < params.leaves_per_token[static_cast<size_t>(t)]; ++l) {
        if (csr.LeafSize(t, l) == 0) continue;
        bank.Step((base[static_cast<size_t>(t)] + static_cast<size_t>(l)) * nh + static_cast<size_t>(h), lambda, eps_f,
                  own.data() + params.key_offsets[static_cast<size_t>(t)] + (static_cast<int64_t>(l) * H + h) * D);
      }
    }
  }
}

// A contribution along a zero vector adds +-0 to every entry of its system:
// the entries (which start at +0 or at the penalty, and a sum of floats that
// starts at +0 never becomes -0) keep their bits, as long as its gradient and
// curvature are finite (else 0 x inf gives NaN). A penalty of -0 would turn
// into +0, so it keeps the fill.
bool FillNeeded(const PaddedVectors& other, bool scores_finite, double lambda) {
  const float diag = static_cast<float>(lambda);
  return !(other.AllZero() && scores_finite && !(diag == 0.0f && std::signbit(diag)));
}

// One score per gate leaf, head and token: a scalar Newton step from the
// gradient sums over the gate leaf's rows (each (h, t) summed in row order).
void StepScoreTreeScores(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                         BiasSums& biases) {
  const int T = params.num_tokens;
  const int G = params.gate_leaves;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t ht = nh * nt;
  const size_t Q = static_cast<size_t>(params.query_width);
  const double eps = config.eps_damping;
  const double lambda_z = config.lambda_z;
  const size_t rows = static_cast<size_t>(work.N);
  const int16_t* gate = work.leaf_ids.data() + nt * rows;
  std::vector<double> sg(static_cast<size_t>(G) * ht, 0.0), sh(static_cast<size_t>(G) * ht, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    const float* e = work.readout_grad.data() + r * ht;
    const float* c = work.readout_hess.data() + r * ht;
    biases.AddRow(r, e, c);
    const int g = gate[r];
    if (g < 0 || g >= G) continue;
    double* gs = sg.data() + static_cast<size_t>(g) * ht;
    double* hs = sh.data() + static_cast<size_t>(g) * ht;
    for (size_t i = 0; i < ht; ++i) {
      gs[i] += e[i];
      hs[i] += c[i];
    }
  }
  for (int g = 0; g < G; ++g) {
    if (csr.LeafSize(T, g) == 0) continue;
    for (size_t i = 0; i < ht; ++i) {
      const size_t h = i / nt, t = i % nt;
      float& z = params.queries[(static_cast<size_t>(g) * nh + h) * Q + t];
      const double num = lambda_z * z + sg[static_cast<size_t>(g) * ht + i];
      double den = lambda_z + sh[static_cast<size_t>(g) * ht + i];
      if (den < eps) den = eps;
      z += static_cast<float>(NewtonStep(num, den));
    }
  }
}

}  // namespace

void StepReadoutScores(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                       BiasSums& biases) {
  if (params.attention_mode == "score_tree") {
    StepScoreTreeScores(config, work, csr, params, biases);
  } else {
    DispatchD(params.d_attn, [&]<int kD>() { RefitReadoutVectors<kD>(config, work, csr, params, biases); });
  }
}

bool SelfAttnBiasSteps(const Config& config, const BlockWork& work, std::vector<float>& steps) {
  return RefitBiases(work.sa_grad, work.sa_hess, work.N, steps.size(), config.eps_damping, config.attn_step_clip,
                     [&](size_t i, float step) { steps[i] = step; });
}

bool SelfAttnSystemsFilled(const Config& config, const BlockParams& params, bool queries, bool scores_finite) {
  const std::vector<size_t> base = LeafBase(params.leaves_per_token, params.num_tokens);
  return FillNeeded(PadKeyLayout(params, queries ? params.sa_keys : params.sa_queries, base), scores_finite,
                    queries ? config.lambda_q : config.lambda_k);
}

void StepSelfAttnVectors(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                         bool queries, bool fill) {
  DispatchD(params.d_attn, [&]<int kD>() { RefitSelfAttnVectors<kD>(config, work, csr, params, queries, fill); });
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
