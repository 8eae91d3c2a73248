// What the tier-5 benchmarks share: the default network (F 10, d 64, r 128,
// G 3, T 4, H 4, Q 4, m 2, binary) on a batch of 768 context and 256 query
// rows (3 features, 24 and 8 rows under ORVANE_BENCH_SMOKE), its data, its
// freshly initialised weights and its FLOP model.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl::bench {

inline bool Smoke() { return std::getenv("ORVANE_BENCH_SMOKE") != nullptr; }

inline IclDims BenchDims() {
  IclDims dims;
  dims.n_features = Smoke() ? 3 : 10;
  return dims;  // the defaults: binary, d 64, r 128, G 3, T 4, H 4, Q 4, m 2
}

inline int64_t ContextRows() { return Smoke() ? 24 : 768; }
inline int64_t QueryRows() { return Smoke() ? 8 : 256; }

// Normalised values in (-1, 1], one cell in twenty missing, binary labels.
struct Data {
  Data(const IclDims& dims, int64_t rows) : x(static_cast<size_t>(rows * dims.n_features)), missing(x.size()) {
    Rng rng(5);
    for (size_t i = 0; i < x.size(); ++i) {
      missing[i] = rng.Uniform() < 0.05 ? 1 : 0;
      x[i] = missing[i] != 0 ? 0.0f : static_cast<float>(1.0 - 2.0 * rng.Uniform());
    }
    y.resize(static_cast<size_t>(rows));
    for (float& v : y) v = static_cast<float>(rng.Next() % 2);
  }
  std::vector<float> x;
  std::vector<uint8_t> missing;
  std::vector<float> y;
};

inline IclModel Model(const IclDims& dims) {
  IclModel model;
  model.Build(dims);
  model.Init(1);
  return model;
}

// The forward pass's FLOPs (a multiply-add is two) in its two kinds, for n =
// c + q rows and P = c^2 + q(c + 1) visible pairs:
//   dense     n[GFd^2(16 + 4m) + 2Fd^2 + 2Qdr + Tr^2(8 + 4m) + 2rK]
//   attention G(4nF^2 d + 4Fd P) + 4nQFd + 4rTP
// The backward pass doubles the dense work (weight and input gradients) and
// takes 10 dh per visible pair and head against the forward's 4 dh (score,
// dP, dq, dk, dv): 2 x dense + 2.5 x attention.
struct Flops {
  double dense;
  double attention;
  double Forward() const { return dense + attention; }
  double Backward() const { return 2.0 * dense + 2.5 * attention; }
};

inline Flops NetworkFlops(const IclDims& dm, double c, double q) {
  const double n = c + q, P = c * c + q * (c + 1);
  const double F = dm.n_features, d = dm.d_model, r = dm.row_dim, G = dm.grid_layers, T = dm.icl_layers;
  const double Q = dm.cls_queries, m = dm.ffn_mult, K = dm.n_out;
  const double dense = n * (G * F * d * d * (16 + 4 * m) + 2 * F * d * d + 2 * Q * d * r + T * r * r * (8 + 4 * m) + 2 * r * K);
  const double attention = G * (4 * n * F * F * d + 4 * F * d * P) + 4 * n * Q * F * d + 4 * r * T * P;
  return {dense, attention};
}

// A batch over the data: rows [0, c) context rows, the rest query rows.
inline Batch MakeBatch(const Data& data, int64_t c, int64_t q) {
  Batch batch;
  batch.rows = static_cast<int32_t>(c + q);
  batch.n_context = static_cast<int32_t>(c);
  batch.x = data.x.data();
  batch.missing = data.missing.data();
  batch.y = data.y.data();
  return batch;
}

}  // namespace orvane::icl::bench
