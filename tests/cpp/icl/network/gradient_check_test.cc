// Gradient checks of the tier-5 backward pass by central differences of the
// loss, on a network small enough to perturb every weight one at a time
// (F 3, d 8, r 8, H 2, G 1, T 1, Q 2, m 2, six rows) and a table of variants
// that reach every rule: one head, two layers of each kind, one feature,
// the three loss kinds, no, one, some and only context rows, missing cells,
// row weights, dropout (masks depend only on seed, step, site and index, so
// the loss stays a smooth function of the weights).
//
// The double reference is checked at h = 1e-6 max(1, |θ|): truncation and
// rounding are then far below 1e-5 of any element. The float fast path is
// checked at h = 2^-8 (float loss differences lose about 1e-7 |L| / h), per
// element, per tensor by the cosine, and against the double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "icl/dims_fixture.h"
#include "icl/network/network_backward_reference.h"
#include "icl/network/network_reference.h"
#include "icl/network_fixture.h"
#include "orvane/core/rng.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using testing::Rows;

// The fixture's small network with cells as wide as the rows and three outputs.
IclDims TinyDims() {
  IclDims dims = testing_dims::SmallDims();
  dims.d_model = 8;
  dims.n_out = 3;
  return dims;
}

// Every weight random: gains 1 + N(0, 0.1^2), what Init leaves at 0 (biases,
// the missing and null-label vectors) N(0, 0.3^2), the matrices as Init
// draws them. A missing cell's embedding is then not a constant vector, whose
// layer norm would be ill-conditioned.
IclModel GradientModel(const IclDims& dims, uint64_t seed) {
  IclModel model;
  model.Build(dims);
  model.Init(seed);
  Rng rng(seed + 101);
  for (const IclModel::TensorInfo& t : model.tensors) {
    const bool gain = t.name.size() > 5 && t.name.compare(t.name.size() - 5, 5, ".ln_g") == 0;
    bool zero = true;
    for (size_t i = 0; i < t.size; ++i) zero = zero && model.params[t.offset + i] == 0.0f;
    if (gain) {
      FillNormal(0.1, model.params.data(), rng, t.offset, t.size);
      for (size_t i = 0; i < t.size; ++i) model.params[t.offset + i] += 1.0f;
    } else if (zero) {
      FillNormal(0.3, model.params.data(), rng, t.offset, t.size);
    }
  }
  if (!dims.is_classification) {
    model.target_mean = 0.5;
    model.target_scale = 1.5;
  }
  return model;
}

struct Variant {
  std::string name;
  IclDims dims;
  int32_t nc;
  float p;
  bool weights;
  bool missing;
};

std::vector<Variant> Variants() {
  const IclDims base = TinyDims();
  IclDims one_head = base, deep = base, one_feature = base, regression = base, binary = base;
  one_head.heads = 1;
  deep.grid_layers = 2;
  deep.icl_layers = 2;
  one_feature.n_features = 1;
  regression.is_classification = false;
  regression.n_classes = 0;
  regression.n_out = 1;
  binary.n_classes = 2;
  binary.n_out = 1;
  return {
      {"three_classes", base, 4, 0.0f, false, true},
      {"one_head", one_head, 4, 0.0f, false, true},
      {"two_layers_each", deep, 4, 0.0f, false, true},
      {"one_feature", one_feature, 4, 0.0f, false, true},
      {"regression", regression, 4, 0.0f, false, true},
      {"binary", binary, 4, 0.0f, false, true},
      {"no_context", base, 0, 0.0f, false, true},
      {"one_context_row", base, 1, 0.0f, false, true},
      {"only_context", base, 6, 0.0f, false, true},
      {"no_missing_cells", base, 4, 0.0f, false, false},
      {"row_weights", base, 4, 0.0f, true, true},
      {"dropout", base, 4, 0.3f, false, true},
      {"dropout_regression", regression, 3, 0.3f, true, true},
  };
}

constexpr uint64_t kSeed = 77, kStep = 5;
// The element tolerance of the float check is about the difference quotient's
// truncation at h = 2^-8, not the gradient: over model seeds 1..8 one variant
// of one seed (3, binary: a bias whose third derivative is large) exceeds it
// by 2x in the double reference's own quotient at that h. This seed keeps
// every element of every variant below a tenth of the tolerance there.
constexpr uint64_t kModelSeed = 4;

Rows VariantRows(const Variant& v) {
  Rows rows(v.dims, 6, 31);
  if (!v.missing) {
    for (size_t i = 0; i < rows.x.size(); ++i) {
      if (rows.missing[i] != 0) rows.x[i] = 0.25f;
      rows.missing[i] = 0;
    }
  } else {
    rows.missing[1] = 1;  // at least one missing cell in every shape
    rows.x[1] = 0.0f;
    rows.missing[rows.x.size() - 1] = 1;
    rows.x[rows.x.size() - 1] = 0.0f;
  }
  return rows;
}

template <typename S>
double ReferenceLoss(const IclModel& model, const std::vector<S>& params, const Batch& batch, float p) {
  const reference::ForwardResult<S> fw = reference::Forward<S>(model, params, batch, p, kSeed, kStep);
  std::vector<S> dlogits;
  return reference::Loss(model, batch, fw.logits, dlogits);
}

std::vector<double> ReferenceGradient(const IclModel& model, const Batch& batch, float p) {
  const std::vector<double> params(model.params.begin(), model.params.end());
  const reference::ForwardResult<double> fw = reference::Forward<double>(model, params, batch, p, kSeed, kStep);
  std::vector<double> dlogits;
  reference::Loss(model, batch, fw.logits, dlogits);
  return reference::Backward(model, params, batch, fw, dlogits, p, kSeed, kStep).grad;
}

double Norm(const double* v, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

TEST(IclGradientCheckTest, DoubleReferenceAgreesWithCentralDifferences) {
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.name);
    const IclModel model = GradientModel(v.dims, kModelSeed);
    const Rows rows = VariantRows(v);
    const Batch batch = rows.AsBatch(v.nc, v.weights);
    const std::vector<double> g = ReferenceGradient(model, batch, v.p);
    std::vector<double> theta(model.params.begin(), model.params.end());
    const double L = ReferenceLoss(model, theta, batch, v.p);
    const double abs_tol = 1e-7 * std::max(1.0, std::fabs(L));
    for (const IclModel::TensorInfo& t : model.tensors) {
      for (size_t i = t.offset; i < t.offset + t.size; ++i) {
        const double keep = theta[i];
        const double h = 1e-6 * std::max(1.0, std::fabs(keep));
        theta[i] = keep + h;
        const double up = ReferenceLoss(model, theta, batch, v.p);
        theta[i] = keep - h;
        const double down = ReferenceLoss(model, theta, batch, v.p);
        theta[i] = keep;
        const double fd = (up - down) / (2.0 * h);
        ASSERT_NEAR(g[i], fd, 1e-5 * std::max(std::fabs(g[i]), std::fabs(fd)) + abs_tol)
            << t.name << "[" << i - t.offset << "]";
      }
    }
  }
}

TEST(IclGradientCheckTest, FloatFastPathAgreesWithDifferencesAndTheDoubleReference) {
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.name);
    const IclModel model = GradientModel(v.dims, kModelSeed);
    const Rows rows = VariantRows(v);
    const Batch batch = rows.AsBatch(v.nc, v.weights);
    const IclNetwork net(v.dims);
    Workspace ws;
    std::vector<float> dlogits(static_cast<size_t>(batch.rows * v.dims.n_out));
    std::vector<float> grad(model.params.size(), 0.0f);
    net.Forward(model, batch, ws, v.p, kSeed, kStep);
    const double L = net.Loss(model, batch, ws, dlogits.data());
    net.Backward(model, batch, ws, dlogits.data(), grad, v.p, kSeed, kStep);
    const std::vector<double> gd = ReferenceGradient(model, batch, v.p);
    const double all = Norm(gd.data(), gd.size());

    IclModel perturbed = model;
    auto loss_at = [&](size_t i, float value) {
      perturbed.params[i] = value;
      net.Forward(perturbed, batch, ws, v.p, kSeed, kStep);
      return net.Loss(perturbed, batch, ws, nullptr);
    };
    const double abs_tol = 3e-4 * std::max(1.0, std::fabs(L));
    for (const IclModel::TensorInfo& t : model.tensors) {
      std::vector<double> fds(t.size), gf(t.size), diff(t.size);
      for (size_t e = 0; e < t.size; ++e) {
        const size_t i = t.offset + e;
        const float keep = model.params[i];
        const float up = keep + 0x1p-8f, down = keep - 0x1p-8f;
        const double fd = (loss_at(i, up) - loss_at(i, down)) / (static_cast<double>(up) - static_cast<double>(down));
        perturbed.params[i] = keep;
        fds[e] = fd;
        gf[e] = grad[i];
        diff[e] = gf[e] - gd[i];
        EXPECT_NEAR(gf[e], fd, 1e-2 * std::max(std::fabs(gf[e]), std::fabs(fd)) + abs_tol) << t.name << "[" << e << "]";
      }
      const double nf = Norm(gf.data(), t.size), nd = Norm(fds.data(), t.size);
      if (nf > 1e-6 && nd > 1e-6) {
        double dot = 0.0;
        for (size_t e = 0; e < t.size; ++e) dot += gf[e] * fds[e];
        EXPECT_GE(dot / (nf * nd), 0.999) << t.name;
      }
      EXPECT_LE(Norm(diff.data(), t.size), 1e-3 * Norm(gd.data() + t.offset, t.size) + 1e-6 * all) << t.name;
    }
  }
}


}  // namespace
}  // namespace orvane::icl
