/*
 * Checks IclDims::FromConfig, which turns a Config and a separately passed feature count into the
 * network shape. The objective string alone decides whether the shape is a classifier and how many
 * class embeddings and outputs it gets. The width, layer, head, query and feed-forward settings
 * are copied field by field, and a Config left at its defaults must give a default-constructed
 * IclDims.
 */
#include "orvane/icl/network/icl_dims.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::icl {
namespace {

TEST(IclDimsTest, ObjectiveDecidesClassesAndOutputs) {
  struct Case {
    const char* objective;
    int num_class;
    int32_t n_classes;
    int32_t n_out;
    bool is_classification;
  };
  // In these rows a classifier with num_class above one gets that many class embeddings and
  // outputs, and any other classifier gets two embeddings and one output. For example "Regression"
  // misses the case-sensitive regression names, so it yields 4 and 4.
  const Case cases[] = {
      {"binary", 1, 2, 1, true},         // two class embeddings, one output
      {"multiclass", 3, 3, 3, true},
      {"regression", 1, 0, 1, false},
      {"regression", 5, 0, 1, false},    // num_class is ignored
      {"huber", 3, 0, 1, false},         // every regression name and alias
      {"l1", 1, 0, 1, false},
      {"lambdarank", 1, 2, 1, true},     // not a regression name
      {"no_such_loss", 0, 2, 1, true},   // unknown names are classifiers
      {"Regression", 4, 4, 4, true},     // names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.objective) + " num_class " + std::to_string(c.num_class));
    Config config;
    config.objective = c.objective;
    config.num_class = c.num_class;
    // The feature count comes from the second argument, not from the Config.
    const IclDims dims = IclDims::FromConfig(config, 7);
    EXPECT_EQ(dims.n_classes, c.n_classes);
    EXPECT_EQ(dims.n_out, c.n_out);
    EXPECT_EQ(dims.is_classification, c.is_classification);
    EXPECT_EQ(dims.n_features, 7);
  }
}

TEST(IclDimsTest, WidthsAndLayersComeFromTheSettings) {
  Config config;
  config.objective = "binary";
  config.icl_d_model = 32;
  config.icl_row_dim = 48;
  config.icl_grid_layers = 2;
  config.icl_icl_layers = 5;
  config.icl_heads = 8;
  config.icl_ffn_mult = 3;     // declared before icl_cls_queries in the settings,
  config.icl_cls_queries = 6;  // stored after it in the shape
  const IclDims dims = IclDims::FromConfig(config, 11);
  EXPECT_EQ(dims.n_features, 11);
  EXPECT_EQ(dims.d_model, 32);
  EXPECT_EQ(dims.row_dim, 48);
  EXPECT_EQ(dims.grid_layers, 2);
  EXPECT_EQ(dims.icl_layers, 5);
  EXPECT_EQ(dims.heads, 8);
  EXPECT_EQ(dims.cls_queries, 6);
  EXPECT_EQ(dims.ffn_mult, 3);
}

TEST(IclDimsTest, DefaultSettingsGiveTheDefaultShape) {
  Config config;
  config.objective = "binary";
  // Passing zero features is what lets the whole struct compare equal. So this also requires the
  // default-constructed IclDims to hold n_features 0 and the binary class and output counts.
  EXPECT_EQ(IclDims::FromConfig(config, 0), IclDims{});
}

}  // namespace
}  // namespace orvane::icl
