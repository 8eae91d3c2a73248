// Saving and loading a booster's model. The engine and the model-file code
// depend on each other: model_io reads and writes the engine's Model, and the
// booster saves and loads through model_io's Serializer. This file is the one
// place in orvane/engine that includes orvane/model_io, so the cycle between
// the two folders stays in view here.
#include <memory>
#include <string>
#include <utility>

#include "orvane/engine/booster/booster.h"
#include "orvane/model_io/serializer.h"

namespace orvane {

void Booster::SaveModel(const std::string& path) const { Serializer::Save(model, path); }

void Booster::LoadModel(const std::string& path) {
  Model loaded = Serializer::Load(path);
  model = std::move(loaded);
  config = model.config;
  predict_cache.reset();
  icl_engine.reset();
  if (model.icl_saved) icl_engine = std::make_unique<icl::IclEngine>(model.icl_saved);
  settings_unchecked_ = true;
}

}  // namespace orvane
