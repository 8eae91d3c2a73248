// Seeded initial weights of the tier-5 network.
//
// One generator runs through the tensors in registration order, so the draws
// of a tensor depend on every tensor registered before it: the layout and the
// rule table below together fix every initial weight.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string_view>

#include "orvane/icl/network/icl_model.h"

namespace orvane::icl {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

enum class InitKind { kKeep, kOne, kNormal };

struct InitRule {
  InitKind kind = InitKind::kKeep;
  double std = 0.0;
};

// sqrt(round(sqrt(v))), rounding half away from zero: the fan-in of a square
// (or square-times-m) matrix of v floats, as a double.
double RootOfRoundedRoot(double v) { return std::sqrt(std::round(std::sqrt(v))); }

// The first rule that matches the name. The output projections of the 3G + 2T
// residual branches are scaled down by R, so the stream's variance stays near
// its start value however deep the network is.
InitRule RuleFor(std::string_view name, size_t size, const IclDims& dims, double R) {
  const double n = static_cast<double>(size);
  const double m = static_cast<double>(dims.ffn_mult);
  const double d = static_cast<double>(dims.d_model);
  const double r = static_cast<double>(dims.row_dim);
  if (name.ends_with(".ln_g")) return {InitKind::kOne, 0.0};
  if (name.ends_with(".Wq") || name.ends_with(".Wk") || name.ends_with(".Wv")) {
    return {InitKind::kNormal, 1.0 / RootOfRoundedRoot(n)};
  }
  if (name.ends_with(".Wo")) return {InitKind::kNormal, 1.0 / (R * RootOfRoundedRoot(n))};
  if (name.ends_with(".W2")) {
    return {InitKind::kNormal, 1.0 / (R * std::sqrt(std::round(std::sqrt(n / m)) * m))};
  }
  if (name.ends_with(".W1")) return {InitKind::kNormal, 1.0 / RootOfRoundedRoot(n / m)};
  if (name == "rc.Wc") return {InitKind::kNormal, 1.0 / std::sqrt(d)};
  if (name == "rc.Wz") {
    const int64_t qd = static_cast<int64_t>(dims.cls_queries) * dims.d_model;
    return {InitKind::kNormal, 1.0 / std::sqrt(static_cast<double>(qd))};
  }
  if (name == "hd.W") return {InitKind::kNormal, 1.0 / std::sqrt(r)};
  if (name == "emb.w_col" || name == "rc.u") return {InitKind::kNormal, 1.0 / std::sqrt(d)};
  if (name == "lb.Wy" || name == "lb.wy") return {InitKind::kNormal, 1.0 / std::sqrt(r)};
  return {};
}

}  // namespace

void FillNormal(double std, float* params, Rng& rng, size_t offset, size_t count) {
  float* out = params + offset;
  for (size_t i = 0; i < count; ++i) {
    double u1 = rng.Uniform();
    if (u1 < 1e-12) u1 = 1e-12;
    const double u2 = rng.Uniform();
    out[i] = static_cast<float>(std * (std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2)));
  }
}

void IclModel::Init(uint64_t seed) {
  Rng rng(seed ^ 0x1C1B5ULL);
  const int64_t r_squared =
      2 * (3 * static_cast<int64_t>(dims.grid_layers) + 2 * static_cast<int64_t>(dims.icl_layers) + 2);
  const double R = std::sqrt(static_cast<double>(r_squared));
  for (const TensorInfo& t : tensors) {
    const InitRule rule = RuleFor(t.name, t.size, dims, R);
    switch (rule.kind) {
      case InitKind::kOne:
        std::fill_n(params.begin() + static_cast<ptrdiff_t>(t.offset), t.size, 1.0f);
        break;
      case InitKind::kNormal:
        FillNormal(rule.std, params.data(), rng, t.offset, t.size);
        break;
      case InitKind::kKeep:
        break;
    }
  }
}

}  // namespace orvane::icl
