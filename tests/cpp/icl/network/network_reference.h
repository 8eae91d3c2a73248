// Plain reference of the tier-5 forward pass, templated on the scalar type:
// every stage written out row by row, cell by cell and head by head with the
// reference kernels (kernel_reference.h), the key lists of every attention
// spelled out as lists. With float it must equal IclNetwork::Forward bit for
// bit in every activation the workspace keeps; with double it is the same
// network in double precision (the weights widened), for gradient checks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "icl/kernel_reference.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/label_class.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl::reference {

// Holds every activation one pass produces, filled stage by stage by ForwardReference::Run;
// per-cell vectors hold n*F*d values and per-row vectors n*r, with one rstd entry for each
// normalised vector.
template <typename S>
struct ForwardResult {
  // Filled by GridLayer for one grid layer: the fa_ fields come from attention over a row's F
  // cells, the sa_ fields from attention across rows within a feature column, and ff_pre is the
  // feed-forward's input to GELU, n*F*d*m long.
  struct Grid {
    std::vector<S> fa_xhat, fa_q, fa_k, fa_v, fa_ctx, sa_xhat, sa_q, sa_k, sa_v, sa_ctx, ff_xhat, ff_pre;
    std::vector<S> fa_rstd, sa_rstd, ff_rstd;
  };
  // Filled by RowLayer for one in-context layer; at_ vectors are n*r long, ff_pre is n*r*m, and
  // the rstd vectors are n long.
  struct Row {
    std::vector<S> at_xhat, at_q, at_k, at_v, at_ctx, ff_xhat, ff_pre, at_rstd, ff_rstd;
  };
  std::vector<S> embedding;  // the cells before the first grid layer
  std::vector<Grid> grid;
  std::vector<S> cell;  // after the last grid layer
  // rc_attn keeps each row's per-query probabilities over its F cells (n*Q*F), rc_pooled the
  // attended values (n*Q*d), and row_z their projection to width r (n*r).
  std::vector<S> rc_xhat, rc_rstd, rc_value, rc_attn, rc_pooled, row_z;
  std::vector<S> labelled;  // row_z plus the label embedding
  std::vector<Row> rows;
  std::vector<S> row;  // after the last in-context layer
  std::vector<S> head_xhat, head_rstd, logits;
};

// The sizes both reference passes read: rows and context rows of the batch,
// then F, d, r, H, m, Q and K of the model's shape.
struct PassShape {
  PassShape(const IclModel& model, const Batch& batch)
      : n_(batch.rows),
        nc_(batch.n_context),
        F_(model.dims.n_features),
        d_(model.dims.d_model),
        r_(model.dims.row_dim),
        H_(model.dims.heads),
        m_(model.dims.ffn_mult),
        Q_(model.dims.cls_queries),
        K_(model.dims.n_out) {}
  // The batch's row count n_ includes the nc_ context rows; rows at index nc_ and above are query
  // rows.
  int64_t n_, nc_, F_, d_, r_, H_, m_, Q_, K_;
};

template <typename S>
class ForwardReference : private PassShape {
 public:
  // params: the model's weights in S (the model supplies the shape, the
  // tensor offsets and the target statistics).
  ForwardReference(const IclModel& model, std::vector<S> params, const Batch& batch, float p, uint64_t seed,
                   uint64_t step)
      : PassShape(model, batch),
        model_(model),
        batch_(batch),
        p_(p),
        seed_(seed),
        step_(step),
        P_(std::move(params)) {}

  // The stage order is required: Embed fills cell_, each grid layer updates cell_ in place,
  // Compress reads the final cell_, Labels seeds row_ from row_z, each in-context layer updates
  // row_, and Head reads the final row_.
  ForwardResult<S> Run() {
    ForwardResult<S> out;
    Embed(out);
    out.grid.resize(static_cast<size_t>(model_.dims.grid_layers));
    for (int L = 0; L < model_.dims.grid_layers; ++L) GridLayer(L, out.grid[static_cast<size_t>(L)]);
    out.cell = cell_;
    Compress(out);
    Labels(out);
    out.rows.resize(static_cast<size_t>(model_.dims.icl_layers));
    for (int L = 0; L < model_.dims.icl_layers; ++L) RowLayer(L, out.rows[static_cast<size_t>(L)]);
    out.row = row_;
    Head(out);
    return out;
  }

 private:
  // Looks up the named tensor inside P_, the S-typed copy of the weights, at the model's offset
  // for that name.
  const S* T(const std::string& name) const { return P_.data() + model_.Off(name); }
  static std::vector<S> Zeros(int64_t n) { return std::vector<S>(static_cast<size_t>(n), S(0)); }

  void Embed(ForwardResult<S>& out) {
    cell_ = Zeros(n_ * F_ * d_);
    const S* w = T("emb.w_col");
    const S* b = T("emb.b_col");
    const S* u = T("emb.u_miss");
    for (int64_t i = 0; i < n_; ++i) {
      for (int64_t j = 0; j < F_; ++j) {
        const S x = static_cast<S>(batch_.x[i * F_ + j]);
        const bool miss = batch_.missing[i * F_ + j] != 0;
        // Each cell's embedding is x*w+b for its feature, computed with one fused rounding, plus
        // u_miss when the cell is marked missing; e.g. x=2, w=0.5, b=1 gives 2, then 2+u[k] if
        // missing.
        for (int64_t k = 0; k < d_; ++k) {
          cell_[static_cast<size_t>((i * F_ + j) * d_ + k)] =
              std::fma(x, w[j * d_ + k], b[j * d_ + k]) + (miss ? u[k] : S(0));
        }
      }
    }
    out.embedding = cell_;
  }

  // LN of count vectors of width w: xhat, rstd and the output.
  void Norm(const std::vector<S>& v, int64_t count, int64_t w, const S* g, const S* b, std::vector<S>& xhat,
            std::vector<S>& rstd, std::vector<S>& norm) {
    // All three outputs are re-created at full size on every call, so earlier contents of the
    // caller's vectors never survive.
    xhat = Zeros(count * w);
    rstd = Zeros(count);
    norm = Zeros(count * w);
    for (int64_t i = 0; i < count; ++i) {
      LayerNorm(v.data() + i * w, w, g, b, norm.data() + i * w, xhat.data() + i * w, rstd.data() + i);
    }
  }

  std::vector<S> Map(const std::vector<S>& x, int64_t rows, int64_t a, const S* W, int64_t o, const S* bias) {
    std::vector<S> y = Zeros(rows * o);
    LinearMap(x.data(), rows, a, W, o, bias, y.data());
    return y;
  }

  // branch = in · W (+ bias), dropout at the site, stream = branch + stream.
  void Close(const std::vector<S>& in, int64_t count, int64_t a, const S* W, const S* bias, int64_t w, uint64_t site,
             std::vector<S>& stream) {
    std::vector<S> branch = Map(in, count, a, W, w, bias);
    // Dropout receives the pass's p_, seed_ and step_ together with the per-layer site, so each
    // residual branch draws its own mask.
    Dropout(branch.data(), count * w, p_, seed_, step_, site);
    for (size_t i = 0; i < branch.size(); ++i) stream[i] = branch[i] + stream[i];
  }

  // Attention across rows in each of `cols` columns of width w (stride
  // cols * w between rows): context rows see rows 0..nc-1, query rows those
  // and then themselves.
  void AcrossRows(const std::vector<S>& q, const std::vector<S>& k, const std::vector<S>& v, int64_t cols, int64_t w,
                  std::vector<S>& ctx) {
    // The head width is w / H_ with integer division; each head reads its slice starting at h*dh.
    const int64_t dh = w / H_;
    ctx = Zeros(n_ * cols * w);
    std::vector<S> probs;
    for (int64_t f = 0; f < cols; ++f) {
      for (int64_t h = 0; h < H_; ++h) {
        for (int64_t i = 0; i < n_; ++i) {
          // Offset of head h's slice for the given row in column f, since cells are stored
          // row-major with cols cells of width w per row.
          auto at = [&](int64_t row) { return (row * cols + f) * w + h * dh; };
          std::vector<const S*> kl, vl;
          // Every row's keys start with all nc_ context rows; for example with nc_=3 and n_=5,
          // rows 0 to 2 attend to rows 0,1,2, and row 4 to rows 0,1,2,4.
          for (int64_t j = 0; j < nc_; ++j) {
            kl.push_back(k.data() + at(j));
            vl.push_back(v.data() + at(j));
          }
          if (i >= nc_) {
            kl.push_back(k.data() + at(i));
            vl.push_back(v.data() + at(i));
          }
          Attend(q.data() + at(i), kl, vl, dh, ctx.data() + at(i), probs);
        }
      }
    }
  }

  void FeedForward(std::vector<S>& stream, int64_t count, int64_t w, const std::string& prefix, uint64_t site,
                   std::vector<S>& xhat, std::vector<S>& rstd, std::vector<S>& pre) {
    std::vector<S> norm;
    Norm(stream, count, w, T(prefix + ".ln_g"), T(prefix + ".ln_b"), xhat, rstd, norm);
    // The hidden width is w*m_; after GELU, Close projects back to width w and adds the result
    // into the stream.
    pre = Map(norm, count, w, T(prefix + ".W1"), w * m_, T(prefix + ".b1"));
    std::vector<S> act(pre.size());
    for (size_t i = 0; i < pre.size(); ++i) act[i] = Gelu(pre[i]);
    Close(act, count, w * m_, T(prefix + ".W2"), T(prefix + ".b2"), w, site, stream);
  }

  void GridLayer(int L, typename ForwardResult<S>::Grid& g) {
    const std::string pre = "g" + std::to_string(L);
    const int64_t cells = n_ * F_, dh = d_ / H_;
    std::vector<S> norm;
    // Feature attention: the F cells of a row, in feature order.
    Norm(cell_, cells, d_, T(pre + ".fa.ln_g"), T(pre + ".fa.ln_b"), g.fa_xhat, g.fa_rstd, norm);
    g.fa_q = Map(norm, cells, d_, T(pre + ".fa.Wq"), d_, nullptr);
    g.fa_k = Map(norm, cells, d_, T(pre + ".fa.Wk"), d_, nullptr);
    g.fa_v = Map(norm, cells, d_, T(pre + ".fa.Wv"), d_, nullptr);
    g.fa_ctx = Zeros(cells * d_);
    std::vector<S> probs;
    for (int64_t i = 0; i < n_; ++i) {
      for (int64_t h = 0; h < H_; ++h) {
        // Feature attention has no mask: each cell's query sees all F cells of its own row, itself
        // included.
        for (int64_t j = 0; j < F_; ++j) {
          std::vector<const S*> kl, vl;
          for (int64_t c = 0; c < F_; ++c) {
            kl.push_back(g.fa_k.data() + (i * F_ + c) * d_ + h * dh);
            vl.push_back(g.fa_v.data() + (i * F_ + c) * d_ + h * dh);
          }
          Attend(g.fa_q.data() + (i * F_ + j) * d_ + h * dh, kl, vl, dh, g.fa_ctx.data() + (i * F_ + j) * d_ + h * dh,
                 probs);
        }
      }
    }
    Close(g.fa_ctx, cells, d_, T(pre + ".fa.Wo"), nullptr, d_, DropoutSite(L, kSiteFeatureAttention), cell_);
    // Sample attention: within each feature column, across rows.
    Norm(cell_, cells, d_, T(pre + ".sa.ln_g"), T(pre + ".sa.ln_b"), g.sa_xhat, g.sa_rstd, norm);
    g.sa_q = Map(norm, cells, d_, T(pre + ".sa.Wq"), d_, nullptr);
    g.sa_k = Map(norm, cells, d_, T(pre + ".sa.Wk"), d_, nullptr);
    g.sa_v = Map(norm, cells, d_, T(pre + ".sa.Wv"), d_, nullptr);
    // Passing cols=F makes every feature column its own sequence across the n_ rows.
    AcrossRows(g.sa_q, g.sa_k, g.sa_v, F_, d_, g.sa_ctx);
    Close(g.sa_ctx, cells, d_, T(pre + ".sa.Wo"), nullptr, d_, DropoutSite(L, kSiteSampleAttention), cell_);
    FeedForward(cell_, cells, d_, pre + ".ff", DropoutSite(L, kSiteGridFfn), g.ff_xhat, g.ff_rstd, g.ff_pre);
  }

  void Compress(ForwardResult<S>& out) {
    const int64_t cells = n_ * F_;
    std::vector<S> norm;
    // Compression is single-headed at width d: the keys are the normalised cells themselves, the
    // values their Wc projection, and the queries the Q learned vectors of rc.u.
    Norm(cell_, cells, d_, T("rc.ln_g"), T("rc.ln_b"), out.rc_xhat, out.rc_rstd, norm);
    out.rc_value = Map(norm, cells, d_, T("rc.Wc"), d_, nullptr);
    out.rc_attn = Zeros(n_ * Q_ * F_);
    out.rc_pooled = Zeros(n_ * Q_ * d_);
    const S* u = T("rc.u");
    std::vector<S> probs;
    for (int64_t i = 0; i < n_; ++i) {
      for (int64_t q = 0; q < Q_; ++q) {
        std::vector<const S*> kl, vl;
        for (int64_t j = 0; j < F_; ++j) {
          kl.push_back(norm.data() + (i * F_ + j) * d_);
          vl.push_back(out.rc_value.data() + (i * F_ + j) * d_);
        }
        Attend(u + q * d_, kl, vl, d_, out.rc_pooled.data() + (i * Q_ + q) * d_, probs);
        // After Attend, probs holds the F probabilities for this query, which are copied out
        // before the next Attend overwrites them.
        for (int64_t j = 0; j < F_; ++j) out.rc_attn[static_cast<size_t>((i * Q_ + q) * F_ + j)] = probs[static_cast<size_t>(j)];
      }
    }
    // The Q pooled vectors of a row are read as one flat input of width Q*d and mapped to r with
    // bias bz.
    out.row_z = Map(out.rc_pooled, n_, Q_ * d_, T("rc.Wz"), r_, T("rc.bz"));
  }

  void Labels(ForwardResult<S>& out) {
    row_ = out.row_z;
    for (int64_t i = 0; i < n_; ++i) {
      S* row = row_.data() + i * r_;
      const S* z = out.row_z.data() + i * r_;
      // Query rows get the lb.u_null vector in place of a label; only context rows carry their
      // target.
      if (i >= nc_) {
        for (int64_t k = 0; k < r_; ++k) row[k] = z[k] + T("lb.u_null")[k];
      } else if (model_.dims.is_classification) {
        // Selects the lb.Wy row chosen by LabelClass of the row's target.
        const S* e = T("lb.Wy") + static_cast<int64_t>(LabelClass(batch_.y[i], model_.dims.n_classes)) * r_;
        for (int64_t k = 0; k < r_; ++k) row[k] = z[k] + e[k];
      } else {
        // The target is standardised in double before the cast; e.g. with mean 10 and scale 2,
        // y=14 gives yn=2, so the row adds 2*wy+by.
        const S yn = static_cast<S>((static_cast<double>(batch_.y[i]) - model_.target_mean) / model_.target_scale);
        for (int64_t k = 0; k < r_; ++k) row[k] = std::fma(yn, T("lb.wy")[k], z[k]) + T("lb.by")[k];
      }
    }
    out.labelled = row_;
  }

  void RowLayer(int L, typename ForwardResult<S>::Row& t) {
    const std::string pre = "t" + std::to_string(L);
    std::vector<S> norm;
    Norm(row_, n_, r_, T(pre + ".at.ln_g"), T(pre + ".at.ln_b"), t.at_xhat, t.at_rstd, norm);
    t.at_q = Map(norm, n_, r_, T(pre + ".at.Wq"), r_, nullptr);
    t.at_k = Map(norm, n_, r_, T(pre + ".at.Wk"), r_, nullptr);
    t.at_v = Map(norm, n_, r_, T(pre + ".at.Wv"), r_, nullptr);
    // With cols=1 each row is a single vector of width r_, attended with the same context/query
    // key lists as sample attention.
    AcrossRows(t.at_q, t.at_k, t.at_v, 1, r_, t.at_ctx);
    Close(t.at_ctx, n_, r_, T(pre + ".at.Wo"), nullptr, r_, DropoutSite(L, kSiteRowAttention), row_);
    FeedForward(row_, n_, r_, pre + ".ff", DropoutSite(L, kSiteRowFfn), t.ff_xhat, t.ff_rstd, t.ff_pre);
  }

  void Head(ForwardResult<S>& out) {
    std::vector<S> norm;
    Norm(row_, n_, r_, T("hd.ln_g"), T("hd.ln_b"), out.head_xhat, out.head_rstd, norm);
    // K_ logits per row, each from the head's layer-normed row stream.
    out.logits = Map(norm, n_, r_, T("hd.W"), K_, T("hd.b"));
  }

  const IclModel& model_;
  const Batch& batch_;
  float p_;
  uint64_t seed_, step_;
  // Owned weights in S; every T lookup reads from here, not from model_.params.
  std::vector<S> P_;
  // The two residual streams: cell_ has n*F*d values from Embed onward, row_ has n*r from Labels
  // onward, and both are mutated in place by each layer.
  std::vector<S> cell_, row_;
};

template <typename S>
ForwardResult<S> Forward(const IclModel& model, const std::vector<S>& params, const Batch& batch, float p,
                         uint64_t seed, uint64_t step) {
  return ForwardReference<S>(model, params, batch, p, seed, step).Run();
}

template <typename S>
ForwardResult<S> Forward(const IclModel& model, const Batch& batch, float p, uint64_t seed, uint64_t step) {
  // Converts the model's stored weights element by element into S and runs the pass with them.
  return Forward<S>(model, std::vector<S>(model.params.begin(), model.params.end()), batch, p, seed, step);
}

}  // namespace orvane::icl::reference
