// The chunked IclNetwork::BuildContextCache (context_cache.cc sizes its
// buffers), compiled once per instruction-set level with the stages it runs.
//
// It runs the stages of Forward layer by layer. Every stage but the two
// attentions across rows works row by row, so it runs over chunks of rows
// through buffers of one chunk; an attention across rows needs the keys and
// values of every context row, which are exactly what the cache keeps, so a
// layer's projections go over all chunks first (keys and values into the
// cache, queries into one buffer of the context) and its attention over all
// chunks after. One sweep over the chunks closes layer L and opens layer
// L + 1:
//
//   sweep 0        embed cells, grid 0: feature attention, sample q k v
//   sweep 1 .. G   grid L-1: sample attention, feed-forward;
//                  then grid L's opening, or after the last grid layer the
//                  row compression, the labels and in-context 0's q k v
//   then           in-context t: attention, feed-forward; t+1's q k v
//
// The last in-context layer's attention output, its feed-forward branch and
// the head feed no key or value and are not computed. Each element comes out
// of the same stage code with the same operands as in Forward (a query's
// attention reads the same keys in the same order, whatever chunk it is in),
// so both forms give the same bits (tests/cpp/icl/network/predict_row_test.cc).
#include <algorithm>

#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/network_passes.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

const DropoutParams kNoDropout{0.0f, 0, 0, 0};

// The chunked build: the context rows [j0, j0 + rows) of one chunk go through
// one stage at a time.
class ChunkedBuild {
 public:
  ChunkedBuild(const IclDims& dims, const IclModel& model, const ContextSnapshot& snapshot,
               IclNetwork::CacheScratch& s, ContextCache& cache)
      : model_(model),
        dims_(dims),
        snapshot_(snapshot),
        s_(s),
        cache_(cache),
        n_(snapshot.n_rows),
        F_(dims_.n_features),
        d_(dims_.d_model),
        r_(dims_.row_dim) {}

  void Run() {
    const int G = dims_.grid_layers, T = dims_.icl_layers;
    Sweep([&](int64_t j0, int64_t rows) {
      EmbedCells(model_, snapshot_.x.data() + j0 * F_, snapshot_.missing.data() + j0 * F_, rows, Cell(j0));
      OpenGridOrRows(0, j0, rows);
    });
    // After the last grid layer only the in-context layers read anything.
    for (int L = 0; L < G && (L + 1 < G || T > 0); ++L) {
      const GridLayerWeights wt = FindGridLayer(model_, L);
      Sweep([&](int64_t j0, int64_t rows) {
        CloseGrid(L, wt, j0, rows);
        OpenGridOrRows(L + 1, j0, rows);
      });
    }
    for (int t = 0; t + 1 < T; ++t) {
      const RowLayerWeights wt = FindRowLayer(model_, t);
      const RowLayerWeights next = FindRowLayer(model_, t + 1);
      Sweep([&](int64_t j0, int64_t rows) {
        CloseRows(t, wt, j0, rows);
        OpenRows(t + 1, next, j0, rows);
      });
    }
  }

 private:
  template <class Stage>
  void Sweep(const Stage& stage) const {
    const int64_t chunk = s_.chunk_rows;
    for (int64_t j0 = 0; j0 < n_; j0 += chunk) stage(j0, std::min(chunk, n_ - j0));
  }

  float* Cell(int64_t j0) const { return s_.cell.data() + j0 * F_ * d_; }
  float* Row(int64_t j0) const { return s_.row.data() + j0 * r_; }

  // Grid layer L's opening, or past the last grid layer the rows' first stages.
  void OpenGridOrRows(int L, int64_t j0, int64_t rows) const {
    if (L < dims_.grid_layers) {
      OpenGrid(L, FindGridLayer(model_, L), j0, rows);
    } else if (dims_.icl_layers > 0) {
      CompressAndLabel(j0, rows);
      OpenRows(0, FindRowLayer(model_, 0), j0, rows);
    }
  }

  // Feature attention of the chunk's rows, then the sample attention's
  // projections: queries kept for every context row, keys and values into the
  // cache.
  void OpenGrid(int L, const GridLayerWeights& wt, int64_t j0, int64_t rows) const {
    const int64_t cells = rows * F_;
    float* cell = Cell(j0);
    const AttentionBuffers fb{s_.norm.data(), nullptr, nullptr, s_.q.data(), s_.k.data(), s_.v.data(), s_.ctx.data(),
                              s_.branch.data()};
    ProjectQkv(cell, cells, d_, wt.fa, fb);
    FeatureAttention(fb, rows, F_, d_, dims_.heads);
    CloseBranch(fb.ctx, cells, d_, wt.fa.Wo, nullptr, d_, kNoDropout, fb.branch, cell);

    const AttentionBuffers sb{s_.norm.data(), nullptr, nullptr, s_.cell_q.data() + j0 * F_ * d_, s_.k.data(),
                              s_.v.data(),    nullptr, nullptr};
    ProjectQkv(cell, cells, d_, wt.sa, sb);
    const size_t l = static_cast<size_t>(L);
    FeatureMajor(sb.k, j0, rows, n_, F_, d_, cache_.grid_k[l].data());
    FeatureMajor(sb.v, j0, rows, n_, F_, d_, cache_.grid_v[l].data());
  }

  // The chunk's sample attention over every context row of its column, then
  // the feed-forward branch.
  void CloseGrid(int L, const GridLayerWeights& wt, int64_t j0, int64_t rows) const {
    const int64_t cells = rows * F_;
    float* cell = Cell(j0);
    const size_t l = static_cast<size_t>(L);
    const AttentionBuffers sb{nullptr, nullptr, nullptr, s_.cell_q.data() + j0 * F_ * d_, nullptr, nullptr,
                              s_.ctx.data(), s_.branch.data()};
    ColumnAttention(sb, rows, rows, F_, d_, dims_.heads,
                    ContextKeys{cache_.grid_k[l].data(), cache_.grid_v[l].data(), n_ * d_, d_, n_}, nullptr);
    CloseBranch(sb.ctx, cells, d_, wt.sa.Wo, nullptr, d_, kNoDropout, sb.branch, cell);
    const FfnBuffers fb{s_.norm.data(), nullptr, nullptr, s_.pre.data(), s_.act.data(), s_.branch.data()};
    FeedForward(cell, cells, d_, d_ * dims_.ffn_mult, wt.ff, fb, kNoDropout);
  }

  void CompressAndLabel(int64_t j0, int64_t rows) const {
    CompressRows(model_, Cell(j0), rows,
                 PoolingBuffers{s_.norm.data(), nullptr, nullptr, s_.v.data(), nullptr, s_.pooled.data(),
                                s_.row_z.data()});
    EmbedContextLabels(model_, s_.row_z.data(), snapshot_.y.data() + j0, rows, Row(j0));
  }

  // In-context layer t's projections: keys and values straight into the
  // cache, whose layout is the row stream's; queries, kept for every context
  // row, only where a later layer reads the attention's output.
  void OpenRows(int t, const RowLayerWeights& wt, int64_t j0, int64_t rows) const {
    const size_t l = static_cast<size_t>(t);
    float* norm = s_.norm.data();
    LayerNorm(Row(j0), rows, r_, wt.at.ln_g, wt.at.ln_b, norm, nullptr, nullptr);
    if (t + 1 < dims_.icl_layers) LinearMap(norm, rows, r_, wt.at.Wq, r_, nullptr, s_.row_q.data() + j0 * r_);
    LinearMap(norm, rows, r_, wt.at.Wk, r_, nullptr, cache_.icl_k[l].data() + j0 * r_);
    LinearMap(norm, rows, r_, wt.at.Wv, r_, nullptr, cache_.icl_v[l].data() + j0 * r_);
  }

  // The chunk's in-context attention over every context row, then the
  // feed-forward branch.
  void CloseRows(int t, const RowLayerWeights& wt, int64_t j0, int64_t rows) const {
    const size_t l = static_cast<size_t>(t);
    float* row = Row(j0);
    const AttentionBuffers ab{nullptr, nullptr, nullptr, s_.row_q.data() + j0 * r_, nullptr, nullptr,
                              s_.ctx.data(), s_.branch.data()};
    ColumnAttention(ab, rows, rows, 1, r_, dims_.heads,
                    ContextKeys{cache_.icl_k[l].data(), cache_.icl_v[l].data(), 0, r_, n_}, nullptr);
    CloseBranch(ab.ctx, rows, r_, wt.at.Wo, nullptr, r_, kNoDropout, ab.branch, row);
    const FfnBuffers fb{s_.norm.data(), nullptr, nullptr, s_.pre.data(), s_.act.data(), s_.branch.data()};
    FeedForward(row, rows, r_, r_ * dims_.ffn_mult, wt.ff, fb, kNoDropout);
  }

  const IclModel& model_;
  const IclDims& dims_;
  const ContextSnapshot& snapshot_;
  IclNetwork::CacheScratch& s_;
  ContextCache& cache_;
  const int64_t n_, F_, d_, r_;
};

}  // namespace

void BuildCacheInChunks(const IclDims& dims, const IclModel& model, const ContextSnapshot& snapshot,
                        IclNetwork::CacheScratch& scratch, ContextCache& cache) {
  ChunkedBuild(dims, model, snapshot, scratch, cache).Run();
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
