// ForwardPass: one call of AttentionEngine::Forward (attention_forward.cc sets
// it up, forward_rows.cc runs the rows). Internal to the forward pass's
// kernel sources; forward::RunPass (attention_engine.h) is its entry point.
//
// Eight rows go through side by side, one per lane (orvane/core/lanes.h): every per-row
// quantity is a vector whose lane j belongs to row g.row[j], every lane
// repeats the scalar arithmetic in the scalar order, and the sums over tokens
// and heads run down each lane in token order. The work arrays are row-major,
// so a group's values are transposed eight at a time on the way in and out.
// A group may hold fewer rows (a chunk's last); its spare lanes repeat the
// last row and are never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/attention_engine.h"

namespace orvane::forward {
inline namespace ORVANE_ISA {

using lanes::D8;
using lanes::F8;

inline constexpr size_t kLanes = 8;

// The rows of a group: lane j is row[j] (also lane j of rows); lanes from n
// on repeat the last row. consecutive: row[j] = row[0] + j for every lane.
// block: the group's leaf ids (and, with one output, gradients and
// hessians) were loaded with seven others' (ForwardPass::LoadBlock), and it
// is group `block` of them; -1 otherwise.
struct Group {
  size_t row[kLanes];
  lanes::I8 rows;
  size_t n;
  bool consecutive;
  int block = -1;
};

// The options a pass runs with (see attention_forward.cc).
ForwardOpts EffectiveOpts(const ForwardOpts& opts, const BlockWork& work, bool frozen, bool sa, int tier,
                          bool with_q);

// A pass that writes more than its token mix and outputs: its row loop goes
// through consecutive rows (groups of rows from eight chunks would scatter
// every array it writes over eight places).
bool WritesManyRows(const ForwardOpts& opts, bool frozen);

class ForwardPass {
 public:
  ForwardPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
              const SelfAttnLUT& self_attention, const std::vector<double>& grad, const std::vector<double>& hess,
              BlockWork& work, bool frozen, const ForwardOpts& opts, bool with_q);

  // Every row; with q_rows (with_q at construction), the row part of the
  // block objective as Refitter::EvaluateQ sums it.
  void Run(double* q_rows);

 private:
  // Row loops (forward_rows.cc).
  double RunInChunkLanes(bool with_q);
  void Prefetch(const size_t* first, size_t n) const;
  void RecordKept();
  void Rows(const Group& g);
  void LoadLeaves(const Group& g);
  void LoadBlock(const size_t* first, size_t n);
  D8 Grad(const Group& g, size_t k) const;
  D8 Hess(const Group& g, size_t k) const;
  void LoadValues();
  void ReadoutSoftmax();
  void SelfAttentionMaps(const Group& g);
  void SelfAttentionOutputs();
  void StoreTokenOut(const Group& g, const F8* x);
  void LoadTokenOut(const Group& g);
  void TokenWeights(const Group& g);
  void ReadoutGradients(const Group& g, const F8* x);
  void SelfAttentionGradients(const Group& g);
  void CommonMapGradients();
  void AddToChunkSums(double* sums, const F8* cols, size_t n) const;
  void AddHeadTerms(D8* num, D8* den) const;
  void AddSelfAttnHeadTerms(D8* num, D8* den);
  void AddToStats(double* acc, const float* S) const;
  double AddObjective(double partial, const Group& g);
  D8 AddObjectiveLanes(D8 partial, const Group& g);
  size_t ObjectiveTerms(const Group& g);

  // Set-up (attention_forward.cc).
  void FindUniformMaps(const SelfAttnLUT& lut);
  bool LeavesInRange() const;
  void PrepareCommonMaps();
  // The maps of row `row` as this pass reads them back for the statistics.
  const float* StoredMaps(size_t row) const;

  const std::vector<double>& grad_;
  const std::vector<double>& hess_;
  BlockWork& work_;
  const ForwardOpts opts_;
  const bool frozen_;
  const bool uniform_;  // the attention is 1/T: a frozen pass, or one after it that reads it
  const bool keep_attention_, keep_mix_, keep_tokens_, keep_output_;
  const bool many_rows_;  // WritesManyRows
  const int64_t N_;
  const size_t nt_, nh_, nk_;
  const bool sa_;
  const double eta_, one_minus_eta_, lambda_ent_;
  const bool entropy_;
  const float eps_;
  const double inv_n_;
  bool grad_sa_ = false;  // self-attention derivatives are formed (someone keeps them)
  std::vector<float> row_g_, row_c_;  // a group's derivatives, row by row, on their way to the sums
  bool diversity_ = false;
  bool stats_ = false;
  bool need_maps_ = false;  // the rows' maps are read (self-attention applies and some option uses them)
  float frozen_attn_ = 0.0f, frozen_log_ = 0.0f;
  std::vector<uint32_t> mask_;
  std::vector<double> dgrad_, stat_total_;
  const float* readout_table_ = nullptr;
  // The readout table with heads 2p and 2p + 1 side by side (AVX2 builds):
  // [p][t][g][l][2].
  std::vector<float> readout_pairs_;
  size_t readout_leaves_ = 0;
  size_t readout_gate_ = 0;  // G * Lmax: the stride of one (head, token)
  const float* sa_table_ = nullptr;
  size_t sa_leaves_ = 0;
  std::vector<const int16_t*> columns_;
  std::vector<const float*> value_base_;
  std::vector<uint8_t> uniform_row_;  // [h][t]: map row (h, t) is the same in every row
  std::vector<float> uniform_maps_;   // [h][t][m]
  bool all_uniform_ = false;          // every map row is
  bool s_uniform_ = false;            // s_ holds the uniform maps in every lane
  // The maps every row of this pass has (H x T x T), when it is known: this
  // pass's uniform maps with every leaf in range, or the maps an earlier
  // pass kept shared (BlockWork::maps_shared). Null otherwise.
  const float* common_maps_ = nullptr;
  bool share_rows_ = false;  // the maps this pass keeps go to BlockWork::shared_maps, not to every row
  // Terms of the common maps that do not depend on the row (their products
  // in the order the row loops form them): rhoA_h S[h][t][m] of the token
  // outputs, (S[h][q][t] eta) rhoA_h of the token weights ([t][q][h]),
  // S[h][t][m] in double and the diversity term of the derivatives.
  std::vector<float> out_coef_, div_term_;
  std::vector<double> weight_coef_, map_d_;
  std::vector<D8> vd_;  // [k][t]: the group's token values in double (the token weights: the mix)
  std::vector<D8> head_u_;  // the self-attention head terms: U [h][t][k], then Ubar [t][k]
  std::vector<int32_t> token_leaves_;
  const float* rho_ = nullptr;
  const float* rhoA_ = nullptr;
  std::vector<int32_t> leaves_;  // [t][lane], t = 0..T (the gate last)
  const int32_t* leaf_ = nullptr;  // the current group's: leaves_ or a block's
  // Eight groups of rows n .. n + 7 of eight chunks, loaded together
  // (LoadBlock): leaf ids [group][t][lane]; with one output the gradients and
  // hessians [group][2].
  std::vector<int32_t> block_leaves_;
  std::vector<D8> block_gh_;
  // Each token's first 32 leaf values (zero past the array), read by
  // Lookup32 instead of a gather where every lane's index is below 32.
  std::vector<float> values32_;
  bool lookup_values_ = false;
  std::vector<F8> vecs_;
  std::vector<F8> sums_, log_sums_;  // [h]: the readout softmax sums (+ 1e-15) and their logs
  std::vector<D8> dvecs_;
  std::vector<D8> q_terms_;  // the group's objective terms: outputs, then heads x tokens
  // Group scratch, vectors by token: a_, la_ [h][t]; v_, x_ [k][t]; s_, sg_, sc_ [h][t][m].
  F8 *a_, *la_, *v_, *x_, *mix_, *w_, *g_, *c_, *s_, *sg_, *sc_;
  D8 *sum_, *res_, *hs_, *f_;  // [k]: a per-output sum (U or Y), the residual, the hessian, the output
};

}  // inline namespace ORVANE_ISA
}  // namespace orvane::forward
