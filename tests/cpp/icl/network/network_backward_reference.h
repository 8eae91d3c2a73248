// Plain reference of the tier-5 training loss and backward pass, templated
// on the scalar type like the forward reference (network_reference.h): every
// stage written out row by row, cell by cell and head by head with the
// reference kernels, the key lists of every attention spelled out. With float
// it must equal IclNetwork::Loss and IclNetwork::Backward bit for bit; with
// double it is the exact derivative of the double forward reference, for
// finite-difference checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "icl/kernel_reference.h"
#include "icl/network/network_reference.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/label_class.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl::reference {

// The weighted mean loss of the query rows; dlogits receives its derivative.
template <typename S>
double Loss(const IclModel& model, const Batch& batch, const std::vector<S>& logits, std::vector<S>& dlogits) {
  const IclDims& dm = model.dims;
  // n rows, of which the first nc are context; K outputs per row, so the logits are n x K.
  const int64_t n = batch.rows, nc = batch.n_context, K = dm.n_out;
  // Context rows keep a zero gradient because only query rows are written below.
  dlogits.assign(static_cast<size_t>(n * K), S(0));
  // No query rows: zero loss and an all-zero gradient.
  if (nc >= n) return 0.0;
  double S_w = 0.0;
  // S_w is the total weight of the query rows, 1 each when there are no weights; context-row
  // weights are ignored.
  for (int64_t i = nc; i < n; ++i) S_w += batch.w == nullptr ? 1.0 : static_cast<double>(batch.w[i]);
  // Written as !(S_w > 0) so that zero, negative and NaN totals all give zero loss and gradient.
  if (!(S_w > 0.0)) return 0.0;
  double loss = 0.0;
  for (int64_t i = nc; i < n; ++i) {
    // Each row's share is a = w_i / S_w; weights 1 and 3 give 0.25 and 0.75, so the loss is a
    // weighted mean.
    const double a = (1.0 / S_w) * (batch.w == nullptr ? 1.0 : static_cast<double>(batch.w[i]));
    const size_t at = static_cast<size_t>(i * K);
    if (!dm.is_classification) {
      // Targets are standardised with the model's statistics: with mean 2 and scale 4, y = 4
      // becomes 0.5.
      const double t = (static_cast<double>(batch.y[i]) - model.target_mean) / model.target_scale;
      const double e = static_cast<double>(logits[at]) - t;
      // Half squared error in this exact fma grouping; its derivative a * e goes to the single
      // output.
      loss = std::fma((a * 0.5) * e, e, loss);
      dlogits[at] = static_cast<S>(a * e);
    } else if (K == 1) {
      const double o = static_cast<double>(logits[at]);
      // Labels above 0.5 are positive; 0.5 itself counts as class 0.
      const double y = batch.y[i] > 0.5f ? 1.0 : 0.0;
      // Softplus(o) - o y written stably: log1p(exp(-|o|)) cannot overflow, and at o = 0 the loss
      // is log 2.
      loss += a * (std::log1p(std::exp(-std::fabs(o))) + (std::max(o, 0.0) - o * y));
      // Sigmoid minus label: at o = 0 and y = 1 the gradient is a * -0.5.
      dlogits[at] = static_cast<S>(a * (1.0 / (std::exp(-o) + 1.0) - y));
    } else {
      // Classes are clamped to min(C, K), so with three classes and two outputs label 2 lands on
      // the last output of its own row.
      const int c = LabelClass(batch.y[i], std::min(dm.n_classes, static_cast<int32_t>(K)));
      double mx = static_cast<double>(logits[at]);
      // The largest logit is subtracted before exponentiating so the sum cannot overflow; lse is
      // the log-sum-exp.
      for (int64_t k = 1; k < K; ++k) mx = std::max(mx, static_cast<double>(logits[at + static_cast<size_t>(k)]));
      double sum = 0.0;
      for (int64_t k = 0; k < K; ++k) sum += std::exp(static_cast<double>(logits[at + static_cast<size_t>(k)]) - mx);
      const double lse = mx + std::log(sum);
      loss += a * (lse - static_cast<double>(logits[at + static_cast<size_t>(c)]));
      for (int64_t k = 0; k < K; ++k) {
        const double o = static_cast<double>(logits[at + static_cast<size_t>(k)]);
        // Softmax minus one-hot: three equal outputs with label 1 give 1/3, -2/3, 1/3 before the
        // weight.
        dlogits[at + static_cast<size_t>(k)] = static_cast<S>(a * (std::exp(o - lse) - (k == c ? 1.0 : 0.0)));
      }
    }
  }
  return loss;
}

// What one backward pass yields: parameter gradients laid out like the store, and the gradients at
// the two points that Run records on the way.
template <typename S>
struct BackwardResult {
  std::vector<S> grad;      // one element per parameter, from 0
  // Gradient at the input of the row layers, taken after the last of them is undone and before the
  // label and compression stages.
  std::vector<S> d_row_in;  // gradient of the in-context input
  // Gradient at the embedding's output, taken after every grid layer is undone.
  std::vector<S> d_cell;    // gradient of the cell embedding's output
};

// Walks the forward reference backwards stage by stage. The sizes n_, nc_, r_, d_, F_, K_, Q_, H_
// and m_ used below come from the PassShape base, built from the model and batch.
template <typename S>
class BackwardReference : private PassShape {
 public:
  // Keeps references to the model, parameters, batch and forward result, so those must outlive the
  // object; p, seed and step rebuild the dropout masks.
  BackwardReference(const IclModel& model, const std::vector<S>& params, const Batch& batch, const ForwardResult<S>& fw,
                    float p, uint64_t seed, uint64_t step)
      : PassShape(model, batch),
        model_(model),
        P_(params),
        batch_(batch),
        fw_(fw),
        p_(p),
        seed_(seed),
        step_(step) {}

  // Stages run in reverse of the network: head, row layers from last to first, labels,
  // compression, grid layers from last to first, embedding. d_row_ carries the row-stream gradient
  // down to Compress, which starts d_cell_ for the grid layers.
  BackwardResult<S> Run(const std::vector<S>& dlogits) {
    // Stages add into their tensors' slots, so the gradient must start at zero.
    out_.grad.assign(P_.size(), S(0));
    Head(dlogits);
    for (int L = model_.dims.icl_layers - 1; L >= 0; --L) RowLayer(L);
    out_.d_row_in = d_row_;
    Labels();
    Compress();
    for (int L = model_.dims.grid_layers - 1; L >= 0; --L) GridLayer(L);
    out_.d_cell = d_cell_;
    Embed();
    return out_;
  }

 private:
  // T reads a tensor from the given parameter vector and G its slot in the gradient, both at the
  // registry offset; an unknown name throws from Off.
  const S* T(const std::string& name) const { return P_.data() + model_.Off(name); }
  S* G(const std::string& name) { return out_.grad.data() + model_.Off(name); }
  static std::vector<S> Zeros(int64_t n) { return std::vector<S>(static_cast<size_t>(n), S(0)); }

  // z = fma(xhat, g, b) per vector.
  std::vector<S> Output(const std::vector<S>& xhat, int64_t count, int64_t w, const S* g, const S* b) {
    // Recomputes the layer-norm output from the saved normalised input, because the weight
    // gradients need the matrix input and only xhat and rstd are kept.
    std::vector<S> z = Zeros(count * w);
    for (int64_t i = 0; i < count; ++i)
      for (int64_t k = 0; k < w; ++k) {
        const size_t at = static_cast<size_t>(i * w + k);
        z[at] = std::fma(xhat[at], g[k], b[k]);
      }
    return z;
  }

  std::vector<S> Input(const std::vector<S>& g, int64_t rows, int64_t o, const S* W, int64_t in) {
    // Input gradient g W^T, written into fresh zeros with kStore.
    std::vector<S> dx = Zeros(rows * in);
    InputGradient(g.data(), rows, o, W, in, dx.data(), Into::kStore);
    return dx;
  }

  // Layer-norm backward of count vectors into dx, with the gain's and bias's gradients.
  void NormBack(const std::vector<S>& dz, const std::vector<S>& xhat, const std::vector<S>& rstd, int64_t count,
                int64_t w, const std::string& prefix, std::vector<S>& dx) {
    // Gain and bias gradients are summed over all vectors in double, then cast once and added.
    std::vector<double> gg(static_cast<size_t>(w), 0.0), gb(static_cast<size_t>(w), 0.0);
    const S* g = T(prefix + "ln_g");
    for (int64_t i = 0; i < count; ++i) {
      LayerNormBackward(dz.data() + i * w, xhat.data() + i * w, rstd[static_cast<size_t>(i)], w, g, dx.data() + i * w,
                        gg, gb);
    }
    S* dg = G(prefix + "ln_g");
    S* db = G(prefix + "ln_b");
    for (int64_t k = 0; k < w; ++k) {
      dg[k] += static_cast<S>(gg[static_cast<size_t>(k)]);
      db[k] += static_cast<S>(gb[static_cast<size_t>(k)]);
    }
  }

  std::vector<S> Masked(const std::vector<S>& d_stream, uint64_t site) {
    // The copy leaves the caller's stream gradient unmasked. The mask is rebuilt from p, seed,
    // step and site, so it matches the forward mask only when those values match.
    std::vector<S> b = d_stream;
    Dropout(b.data(), static_cast<int64_t>(b.size()), p_, seed_, step_, site);
    return b;
  }

  void Head(const std::vector<S>& dlogits) {
    // The head's gradient goes back through hd.W to the norm output, and then through the norm
    // into a fresh d_row_.
    const std::vector<S> d_norm = Input(dlogits, n_, K_, T("hd.W"), r_);
    const std::vector<S> z = Output(fw_.head_xhat, n_, r_, T("hd.ln_g"), T("hd.ln_b"));
    WeightGradient(z.data(), n_, r_, dlogits.data(), K_, G("hd.W"));
    BiasGradient(dlogits.data(), n_, K_, G("hd.b"));
    d_row_ = Zeros(n_ * r_);
    NormBack(d_norm, fw_.head_xhat, fw_.head_rstd, n_, r_, "hd.", d_row_);
  }

  void FeedForward(std::vector<S>& d_stream, int64_t count, int64_t w, const std::string& prefix, uint64_t site,
                   const std::vector<S>& xhat, const std::vector<S>& rstd, const std::vector<S>& pre) {
    // The hidden width is w times the feed-forward multiplier.
    const int64_t h = w * m_;
    const std::vector<S> dY = Masked(d_stream, site);
    BiasGradient(dY.data(), count, w, G(prefix + "b2"));
    std::vector<S> act(pre.size());
    // Activations are recomputed from the saved pre-activations rather than stored.
    for (size_t i = 0; i < pre.size(); ++i) act[i] = Gelu(pre[i]);
    WeightGradient(act.data(), count, h, dY.data(), w, G(prefix + "W2"));
    std::vector<S> dA = Input(dY, count, w, T(prefix + "W2"), h);
    // Chain rule through GELU, element by element on the hidden layer.
    for (size_t i = 0; i < dA.size(); ++i) dA[i] = dA[i] * GeluGrad(pre[i]);
    BiasGradient(dA.data(), count, h, G(prefix + "b1"));
    const std::vector<S> z = Output(xhat, count, w, T(prefix + "ln_g"), T(prefix + "ln_b"));
    WeightGradient(z.data(), count, w, dA.data(), h, G(prefix + "W1"));
    // The branch's input gradient goes through the norm into d_stream, which is not cleared first
    // and so keeps the gradient arriving on the residual path.
    NormBack(Input(dA, count, h, T(prefix + "W1"), w), xhat, rstd, count, w, prefix, d_stream);
  }

  // Element-wise gradients of one attention's queries, keys, values and context before the output
  // projection.
  struct AttentionGrads {
    std::vector<S> dq, dk, dv, d_ctx;
  };

  // Masked copy, the output projection, and zeroed query, key and value gradients.
  AttentionGrads Open(const std::vector<S>& d_stream, int64_t count, int64_t w, const std::string& prefix,
                      uint64_t site, const std::vector<S>& ctx) {
    const std::vector<S> dB = Masked(d_stream, site);
    WeightGradient(ctx.data(), count, w, dB.data(), w, G(prefix + "Wo"));
    // dq, dk and dv start at zero because one key or value slot appears in the key lists of many
    // queries; d_ctx is the masked gradient taken back through Wo.
    return {Zeros(count * w), Zeros(count * w), Zeros(count * w), Input(dB, count, w, T(prefix + "Wo"), w)};
  }

  void Close(const AttentionGrads& a, std::vector<S>& d_stream, int64_t count, int64_t w, const std::string& prefix,
             const std::vector<S>& xhat, const std::vector<S>& rstd) {
    // The norm output feeds all three projections, so their input gradients are summed: Wq stores,
    // Wk and Wv add.
    std::vector<S> d_norm = Input(a.dq, count, w, T(prefix + "Wq"), w);
    InputGradient(a.dk.data(), count, w, T(prefix + "Wk"), w, d_norm.data(), Into::kAdd);
    InputGradient(a.dv.data(), count, w, T(prefix + "Wv"), w, d_norm.data(), Into::kAdd);
    const std::vector<S> z = Output(xhat, count, w, T(prefix + "ln_g"), T(prefix + "ln_b"));
    WeightGradient(z.data(), count, w, a.dq.data(), w, G(prefix + "Wq"));
    WeightGradient(z.data(), count, w, a.dk.data(), w, G(prefix + "Wk"));
    WeightGradient(z.data(), count, w, a.dv.data(), w, G(prefix + "Wv"));
    NormBack(d_norm, xhat, rstd, count, w, prefix, d_stream);
  }

  // Attention across rows in each of `cols` columns of width w: context rows
  // see rows 0..nc-1, query rows those and then themselves; column, head,
  // row, slot.
  void AcrossRows(const std::vector<S>& q, const std::vector<S>& k, const std::vector<S>& v, int64_t cols, int64_t w,
                  AttentionGrads& a) {
    // Head width; heads sit side by side inside each w-wide vector.
    const int64_t dh = w / H_;
    for (int64_t f = 0; f < cols; ++f) {
      for (int64_t h = 0; h < H_; ++h) {
        for (int64_t i = 0; i < n_; ++i) {
          // Vectors are laid out by row, then column, then width, so a row's vector in column f
          // starts at (row * cols + f) * w.
          auto at = [&](int64_t row) { return (row * cols + f) * w + h * dh; };
          std::vector<const S*> kl, vl;
          std::vector<S*> dkl, dvl;
          // Every row sees the context rows 0..nc-1, and a query row also sees itself, appended
          // last. With nc = 2, row 3 attends to rows 0, 1 and 3, and no context row sees a query
          // row.
          for (int64_t j = 0; j < nc_; ++j) {
            kl.push_back(k.data() + at(j));
            vl.push_back(v.data() + at(j));
            dkl.push_back(a.dk.data() + at(j));
            dvl.push_back(a.dv.data() + at(j));
          }
          if (i >= nc_) {
            kl.push_back(k.data() + at(i));
            vl.push_back(v.data() + at(i));
            dkl.push_back(a.dk.data() + at(i));
            dvl.push_back(a.dv.data() + at(i));
          }
          AttendBackward(q.data() + at(i), kl, vl, a.d_ctx.data() + at(i), dh, a.dq.data() + at(i), dkl, dvl);
        }
      }
    }
  }

  void RowLayer(int L) {
    const std::string pre = "t" + std::to_string(L);
    const auto& t = fw_.rows[static_cast<size_t>(L)];
    // Undo the feed-forward sub-block first, then attention, each with its own dropout site for
    // layer L.
    FeedForward(d_row_, n_, r_, pre + ".ff.", DropoutSite(L, kSiteRowFfn), t.ff_xhat, t.ff_rstd, t.ff_pre);
    AttentionGrads a = Open(d_row_, n_, r_, pre + ".at.", DropoutSite(L, kSiteRowAttention), t.at_ctx);
    // Row attention is a single column of width r across all rows.
    AcrossRows(t.at_q, t.at_k, t.at_v, 1, r_, a);
    Close(a, d_row_, n_, r_, pre + ".at.", t.at_xhat, t.at_rstd);
  }

  // Context rows pass their gradient to their label's embedding, and query rows to lb.u_null.
  // d_row_ itself is left as it is and read again by Compress.
  void Labels() {
    const IclDims& dm = model_.dims;
    const std::vector<S>& g0 = d_row_;
    for (int64_t k = 0; k < r_; ++k) {
      if (dm.is_classification) {
        for (int64_t j = 0; j < nc_; ++j) {
          // Each context row adds its gradient to the embedding row of its clamped class, so rows
          // that share a class accumulate.
          S& e = G("lb.Wy")[static_cast<int64_t>(LabelClass(batch_.y[j], dm.n_classes)) * r_ + k];
          e = e + g0[static_cast<size_t>(j * r_ + k)];
        }
      } else {
        // lb.wy gathers the sum of standardised label times gradient and lb.by the plain sum, both
        // over context rows and in double.
        double sw = 0.0, sb = 0.0;
        for (int64_t j = 0; j < nc_; ++j) {
          // Same standardisation as in Loss.
          const double yn = (static_cast<double>(batch_.y[j]) - model_.target_mean) / model_.target_scale;
          sw = std::fma(yn, static_cast<double>(g0[static_cast<size_t>(j * r_ + k)]), sw);
          sb += static_cast<double>(g0[static_cast<size_t>(j * r_ + k)]);
        }
        G("lb.wy")[k] += static_cast<S>(sw);
        G("lb.by")[k] += static_cast<S>(sb);
      }
      double su = 0.0;
      // Query rows carry no label, so their gradient goes to the shared lb.u_null.
      for (int64_t i = nc_; i < n_; ++i) su += static_cast<double>(g0[static_cast<size_t>(i * r_ + k)]);
      G("lb.u_null")[k] += static_cast<S>(su);
    }
  }

  // "rc.u": per query, a chain over the rows and cells in succession.
  void LearnedQueries(const std::vector<S>& dscore, const std::vector<S>& z, S scale) {
    // Loops query, row, cell, width, so each rc.u element gets its fma chain in one fixed order.
    for (int64_t q = 0; q < Q_; ++q) {
      for (int64_t i = 0; i < n_; ++i) {
        for (int64_t f = 0; f < F_; ++f) {
          // A score is scale * (u_q . z), so its derivative in u_q is scale * dscore * z.
          const S coef = scale * dscore[static_cast<size_t>((i * Q_ + q) * F_ + f)];
          for (int64_t e = 0; e < d_; ++e) {
            S& x = G("rc.u")[q * d_ + e];
            x = std::fma(coef, z[static_cast<size_t>((i * F_ + f) * d_ + e)], x);
          }
        }
      }
    }
  }

  void Compress() {
    // One cell per row and feature: n * F vectors of width d.
    const int64_t cells = n_ * F_;
    const std::vector<S>& g0 = d_row_;
    BiasGradient(g0.data(), n_, r_, G("rc.bz"));
    // rc.Wz maps each row's Q pooled d-vectors, concatenated to Q*d, to the r-wide row stream; the
    // row gradient enters the cells here.
    WeightGradient(fw_.rc_pooled.data(), n_, Q_ * d_, g0.data(), r_, G("rc.Wz"));
    const std::vector<S> d_pooled = Input(g0, n_, r_, T("rc.Wz"), Q_ * d_);
    const std::vector<S> z = Output(fw_.rc_xhat, cells, d_, T("rc.ln_g"), T("rc.ln_b"));
    std::vector<S> d_value = Zeros(cells * d_), d_norm = Zeros(cells * d_), dscore = Zeros(n_ * Q_ * F_);
    // The same scale as the forward scores, for width d.
    const S scale = AttentionScale<S>(d_);
    for (int64_t i = 0; i < n_; ++i) {
      for (int64_t q = 0; q < Q_; ++q) {
        // dO is the gradient of query q's pooled vector in row i, and A holds its attention
        // weights over the row's F cells.
        const S* dO = d_pooled.data() + (i * Q_ + q) * d_;
        const S* A = fw_.rc_attn.data() + (i * Q_ + q) * F_;
        std::vector<S> dA(static_cast<size_t>(F_));
        for (int64_t f = 0; f < F_; ++f) {
          for (int64_t e = 0; e < d_; ++e) {
            S& x = d_value[static_cast<size_t>((i * F_ + f) * d_ + e)];
            // The pooled vector is the sum of A[f] * value, so each value gets A[f] * dO.
            x = std::fma(A[f], dO[e], x);
          }
          // Each weight's gradient is dO . value.
          dA[static_cast<size_t>(f)] = HeadDot(dO, fw_.rc_value.data() + (i * F_ + f) * d_, d_);
        }
        // Softmax backward: ds_f = A_f (dA_f - sum_g A_g dA_g); the centre is summed in double and
        // cast once.
        double centre = 0.0;
        for (int64_t f = 0; f < F_; ++f) {
          centre += static_cast<double>(dA[static_cast<size_t>(f)]) * static_cast<double>(A[f]);
        }
        const S c = static_cast<S>(centre);
        for (int64_t f = 0; f < F_; ++f) {
          const S ds = A[f] * (dA[static_cast<size_t>(f)] - c);
          dscore[static_cast<size_t>((i * Q_ + q) * F_ + f)] = ds;
          for (int64_t e = 0; e < d_; ++e) {
            S& x = d_norm[static_cast<size_t>((i * F_ + f) * d_ + e)];
            // The score depends on the cell's norm output through rc.u, which adds scale * ds *
            // u_q to its gradient.
            x = std::fma(scale * ds, T("rc.u")[q * d_ + e], x);
          }
        }
      }
    }
    // The rc.u gradients need every dscore, so they are taken after the loop.
    LearnedQueries(dscore, z, scale);
    // The value is z rc.Wc: first its weight gradient, then its input gradient added to the score
    // path in d_norm.
    WeightGradient(z.data(), cells, d_, d_value.data(), d_, G("rc.Wc"));
    InputGradient(d_value.data(), cells, d_, T("rc.Wc"), d_, d_norm.data(), Into::kAdd);
    // d_cell_ starts here: the compression norm's input gradient is the cell stream's gradient
    // after the last grid layer.
    d_cell_ = Zeros(cells * d_);
    NormBack(d_norm, fw_.rc_xhat, fw_.rc_rstd, cells, d_, "rc.", d_cell_);
  }

  void GridLayer(int L) {
    const std::string pre = "g" + std::to_string(L);
    const auto& g = fw_.grid[static_cast<size_t>(L)];
    const int64_t cells = n_ * F_, dh = d_ / H_;
    // Sub-blocks are undone in the order feed-forward, sample attention, feature attention, each
    // with its own dropout site.
    FeedForward(d_cell_, cells, d_, pre + ".ff.", DropoutSite(L, kSiteGridFfn), g.ff_xhat, g.ff_rstd, g.ff_pre);
    AttentionGrads sa = Open(d_cell_, cells, d_, pre + ".sa.", DropoutSite(L, kSiteSampleAttention), g.sa_ctx);
    // Sample attention runs across rows in each of the F columns, with the same context rule as
    // row attention.
    AcrossRows(g.sa_q, g.sa_k, g.sa_v, F_, d_, sa);
    Close(sa, d_cell_, cells, d_, pre + ".sa.", g.sa_xhat, g.sa_rstd);
    // Feature attention: row, head, query cell, key cell.
    AttentionGrads fa = Open(d_cell_, cells, d_, pre + ".fa.", DropoutSite(L, kSiteFeatureAttention), g.fa_ctx);
    // Feature attention: inside each row every cell attends to all F cells of that row, itself
    // included, with no context rule.
    for (int64_t i = 0; i < n_; ++i) {
      for (int64_t h = 0; h < H_; ++h) {
        for (int64_t j = 0; j < F_; ++j) {
          auto at = [&](int64_t c) { return (i * F_ + c) * d_ + h * dh; };
          std::vector<const S*> kl, vl;
          std::vector<S*> dkl, dvl;
          for (int64_t c = 0; c < F_; ++c) {
            kl.push_back(g.fa_k.data() + at(c));
            vl.push_back(g.fa_v.data() + at(c));
            dkl.push_back(fa.dk.data() + at(c));
            dvl.push_back(fa.dv.data() + at(c));
          }
          AttendBackward(g.fa_q.data() + at(j), kl, vl, fa.d_ctx.data() + at(j), dh, fa.dq.data() + at(j), dkl, dvl);
        }
      }
    }
    Close(fa, d_cell_, cells, d_, pre + ".fa.", g.fa_xhat, g.fa_rstd);
  }

  // Gradients of the per-feature column weights and biases, and of the missing vector.
  void Embed() {
    for (int64_t f = 0; f < F_; ++f) {
      for (int64_t i = 0; i < n_; ++i) {
        // x is n x F row-major. Each cell adds x * g to its feature's column weight and g to its
        // bias.
        const S x = static_cast<S>(batch_.x[i * F_ + f]);
        for (int64_t k = 0; k < d_; ++k) {
          const S g = d_cell_[static_cast<size_t>((i * F_ + f) * d_ + k)];
          S& w = G("emb.w_col")[f * d_ + k];
          w = std::fma(x, g, w);
          S& b = G("emb.b_col")[f * d_ + k];
          b = b + g;
        }
      }
    }
    // Cells flagged missing also take emb.u_miss, so its gradient sums those cells' gradients, in
    // double.
    for (int64_t k = 0; k < d_; ++k) {
      double sum = 0.0;
      for (int64_t cell = 0; cell < n_ * F_; ++cell) {
        if (batch_.missing[cell] != 0) sum += static_cast<double>(d_cell_[static_cast<size_t>(cell * d_ + k)]);
      }
      G("emb.u_miss")[k] += static_cast<S>(sum);
    }
  }

  const IclModel& model_;
  const std::vector<S>& P_;
  const Batch& batch_;
  const ForwardResult<S>& fw_;
  float p_;
  uint64_t seed_, step_;
  BackwardResult<S> out_;
  // Running gradients of the row stream (n x r) and of the cell stream (n*F x d).
  std::vector<S> d_row_, d_cell_;
};

// Builds a one-shot BackwardReference and runs it.
template <typename S>
BackwardResult<S> Backward(const IclModel& model, const std::vector<S>& params, const Batch& batch,
                           const ForwardResult<S>& fw, const std::vector<S>& dlogits, float p, uint64_t seed,
                           uint64_t step) {
  return BackwardReference<S>(model, params, batch, fw, p, seed, step).Run(dlogits);
}

}  // namespace orvane::icl::reference
