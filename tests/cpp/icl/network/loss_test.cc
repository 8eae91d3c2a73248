// IclNetwork::Loss on outputs written by hand: the three kinds of loss, the
// weighting of the query rows, and the cases without a loss.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

struct Case {
  std::string name;
  bool classification;
  int C, K;
  int n_context;
  std::vector<float> logits;  // rows x K
  std::vector<float> y;
  std::vector<float> w;  // empty: no weights
  double loss;
  std::vector<float> grad;
};

// Regression targets are standardised with mean 2 and scale 4: a label of 4
// is the standardised 0.5.
std::vector<Case> Cases() {
  const float third = static_cast<float>(1.0 / 3.0);
  const double log2 = std::log(2.0);
  return {
      {"regression", false, 0, 1, 0, {1.5f}, {4.0f}, {}, 0.5, {1.0f}},
      {"binary label 1", true, 2, 1, 0, {0.0f}, {1.0f}, {}, log2, {-0.5f}},
      {"binary label 0.5 is class 0", true, 2, 1, 0, {0.0f}, {0.5f}, {}, log2, {0.5f}},
      {"three equal outputs", true, 3, 3, 0, {0.7f, 0.7f, 0.7f}, {1.0f}, {}, std::log(3.0),
       {third, static_cast<float>(-2.0 / 3.0), third}},
      // Two query rows with the same loss log 2, weights 1 and 3: the mean is
      // log 2, the gradients -0.5/4 and -1.5/4.
      {"weights", true, 2, 1, 1, {50.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 1.0f}, {9.0f, 1.0f, 3.0f}, log2,
       {0.0f, -0.125f, -0.375f}},
      {"only context rows", true, 2, 1, 2, {3.0f, -3.0f}, {0.0f, 1.0f}, {}, 0.0, {0.0f, 0.0f}},
      {"zero query weights", false, 0, 1, 1, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.0,
       {0.0f, 0.0f, 0.0f}},
      // More class embeddings than outputs: label 2 takes the last output
      // rather than the next row's first.
      {"class beyond the outputs", true, 3, 2, 0, {0.0f, 0.0f, 0.0f, 0.0f}, {2.0f, 0.0f}, {}, log2,
       {0.25f, -0.25f, -0.25f, 0.25f}},
      // An extreme context-row output contributes nothing.
      {"context rows get no gradient", false, 0, 1, 1, {1e30f, 1.5f}, {0.0f, 4.0f}, {}, 0.5, {0.0f, 1.0f}},
  };
}

TEST(IclLossTest, KindsWeightsAndEmptyCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    IclDims dims;
    dims.n_features = 1;
    dims.is_classification = c.classification;
    dims.n_classes = c.C;
    dims.n_out = c.K;
    IclModel model;
    model.dims = dims;
    model.target_mean = 2.0;
    model.target_scale = 4.0;
    Workspace ws;
    ws.logits = c.logits;
    Batch batch;
    batch.rows = static_cast<int32_t>(c.y.size());
    batch.n_context = c.n_context;
    batch.y = c.y.data();
    batch.w = c.w.empty() ? nullptr : c.w.data();
    std::vector<float> grad(c.logits.size(), 7.0f);
    const double loss = IclNetwork(dims).Loss(model, batch, ws, grad.data());
    EXPECT_NEAR(loss, c.loss, 1e-15);
    EXPECT_EQ(grad, c.grad);
    EXPECT_EQ(IclNetwork(dims).Loss(model, batch, ws, nullptr), loss);
  }
}

}  // namespace
}  // namespace orvane::icl
