/*
 * Sizes the working arrays of the block being trained and ends one-token mode. Resize records the
 * shapes and sizes leaf_ids, then sizes the other per-row arrays through EnsureAllArrays unless
 * one-token mode holds; from tier 2 on it also sizes the self-attention arrays. Ending the mode
 * first writes any per-leaf outputs into rows, so no forward-pass result is lost.
 */
#include "orvane/engine/blocks/block_work.h"

namespace orvane {

void BlockWork::Resize(int n, int t, int h, int k, int tier_, bool one_token_, bool sa_gradient_rows) {
  N = n;
  T = t;
  H = h;
  K = k;
  tier = tier_;
  // The mode is granted only for T = H = 1 below tier 2; a request with any other shape sizes
  // every array instead.
  one_token = one_token_ && t == 1 && h == 1 && tier_ < 2;
  const size_t rows = static_cast<size_t>(n);
  const size_t nt = static_cast<size_t>(t);
  leaf_ids.resize((nt + 1) * rows);
  // One-token mode keeps the outputs by leaf; the rows' array is sized when
  // the mode ends.
  if (!one_token) EnsureAllArrays();
  if (tier_ >= 2) {
    const size_t nh = static_cast<size_t>(h);
    if (!share_maps) EnsureMapRows();
    if (sa_gradient_rows) EnsureSelfAttnGradientRows();
    head_maps.resize(nh * nt * nt);
    has_head_maps = false;
  }
}

void BlockWork::EnsureMapRows() {
  sa_attn.resize(static_cast<size_t>(N) * static_cast<size_t>(H) * static_cast<size_t>(T) * static_cast<size_t>(T));
}

void BlockWork::EnsureSelfAttnGradientRows() {
  const size_t n = static_cast<size_t>(N) * static_cast<size_t>(H) * static_cast<size_t>(T) * static_cast<size_t>(T);
  sa_grad.resize(n);
  sa_hess.resize(n);
}

void BlockWork::WriteOutputByLeaf() {
  output_by_leaf = false;
  const size_t nk = static_cast<size_t>(K);
  output.resize(static_cast<size_t>(N) * nk);
  for (size_t r = 0; r < static_cast<size_t>(N); ++r) {
    // Each row takes the K outputs of its leaf in token tree 0, which is the first N entries of
    // leaf_ids.
    const double* f = leaf_output.data() + static_cast<size_t>(leaf_ids[r]) * nk;
    for (size_t k = 0; k < nk; ++k) output[r * nk + k] = f[k];
  }
}

void BlockWork::EnsureAllArrays() {
  // The per-leaf outputs are copied into rows first, because once output_by_leaf is cleared
  // Output(i) reads the output array directly.
  if (output_by_leaf) WriteOutputByLeaf();
  one_token = false;
  const size_t rows = static_cast<size_t>(N);
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const size_t nk = static_cast<size_t>(K);
  output.resize(rows * nk);
  attn.resize(rows * nh * nt);
  log_attn.resize(rows * nh * nt);
  token_mix.resize(rows * nt);
  token_weight.resize(rows * nt);
  token_out.resize(rows * nt * nk);
  residual.resize(rows * nk);
  readout_grad.resize(rows * nh * nt);
  readout_hess.resize(rows * nh * nt);
}

}  // namespace orvane
