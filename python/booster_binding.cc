// The Python Booster class: argument conversion, result arrays, the
// probabilities of predict_proba, and the interpreter lock released around
// training and prediction.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/engine/booster/booster.h"
#include "python/array_checks.h"
#include "python/bindings.h"
#include "python/initialised_caster.h"
#include "python/probabilities.h"

namespace py = pybind11;

namespace orvane::python {
namespace {

// Once the interpreter lock is released, two Python threads could call into
// one booster at the same time and race on its prediction cache and work
// buffers, or read the model while a training changes it. Every call takes
// the mutex, and only after releasing the interpreter lock: a thread waiting
// for the booster never blocks the other Python threads.
struct PyBooster {
  std::unique_ptr<Booster> booster;
  std::mutex mutex;
};

template <typename Fn>
auto Serialised(PyBooster& self, Fn&& fn) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> guard(self.mutex);
  return fn(*self.booster);
}

// Saving and loading keep the interpreter lock; only the wait for the
// booster's mutex releases it, so a training in another thread does not
// stall every Python thread.
template <typename Fn>
void WithGilHeld(PyBooster& self, Fn&& fn) {
  {
    py::gil_scoped_release release;
    self.mutex.lock();
  }
  std::lock_guard<std::mutex> guard(self.mutex, std::adopt_lock);
  fn(*self.booster);
}

struct Rows {
  FloatArray values;
  MatrixShape shape;
};

Rows ConvertRows(const py::array& X) {
  RequireInt32Extents(X);
  Rows rows{FloatArray(X), {}};
  rows.shape = FeatureMatrixShape(rows.values);
  return rows;
}

// Scores with the model's output count and first block's token count, read
// under the mutex with them.
struct Scored {
  std::vector<double> scores;
  int64_t outputs;
  int64_t tokens;
};

int64_t NumTokens(const Booster& b) { return b.model.blocks.empty() ? 0 : b.model.blocks[0].num_tokens; }

py::array_t<double> ScoreArray(const Scored& s, int64_t n) {
  py::array_t<double> out = s.outputs == 1 ? py::array_t<double>({n}) : py::array_t<double>({n, s.outputs});
  std::copy(s.scores.begin(), s.scores.begin() + n * s.outputs, out.mutable_data());
  return out;
}

std::unique_ptr<PyBooster> MakeBooster(const std::shared_ptr<Dataset>& train,
                                       const std::map<std::string, std::string>& params) {
  if (train == nullptr) throw py::type_error("Booster: train must be a Dataset, not None");
  const Config cfg = Config::FromMap(params);
  auto self = std::make_unique<PyBooster>();
  self->booster = std::make_unique<Booster>(cfg, train);
  return self;
}

Scored Score(PyBooster& self, const Rows& rows, std::vector<float>* contrib) {
  const float* x = rows.values.data();
  return Serialised(self, [&](Booster& b) {
    Scored s;
    s.scores = contrib != nullptr ? b.PredictContrib(x, rows.shape.rows, rows.shape.features, contrib)
                                  : b.Predict(x, rows.shape.rows, rows.shape.features);
    s.outputs = b.model.num_outputs;
    s.tokens = NumTokens(b);
    return s;
  });
}

py::array_t<double> Predict(PyBooster& self, const py::array& X) {
  const Rows rows = ConvertRows(X);
  return ScoreArray(Score(self, rows, nullptr), rows.shape.rows);
}

py::array_t<double> PredictProba(PyBooster& self, const py::array& X) {
  const Rows rows = ConvertRows(X);
  const Scored s = Score(self, rows, nullptr);
  const int64_t n = rows.shape.rows;
  py::array_t<double> out({n, s.outputs == 1 ? int64_t{2} : s.outputs});
  ScoresToProbabilities(s.scores.data(), n, s.outputs, out.mutable_data());
  return out;
}

py::tuple PredictContrib(PyBooster& self, const py::array& X) {
  const Rows rows = ConvertRows(X);
  std::vector<float> contrib;
  const Scored s = Score(self, rows, &contrib);
  const int64_t n = rows.shape.rows;
  // A model without blocks returns no contributions: its one column is zeros.
  const int64_t t = s.tokens == 0 ? 1 : s.tokens;
  py::array_t<float> weights({n, t});
  float* w = weights.mutable_data();
  if (s.tokens == 0) {
    std::fill(w, w + n * t, 0.0f);
  } else {
    std::copy(contrib.begin(), contrib.begin() + n * t, w);
  }
  return py::make_tuple(ScoreArray(s, n), weights);
}

py::tuple PredictNeighbors(PyBooster& self, const py::array& X, int k) {
  // Refused here, naming k: the result arrays would otherwise fail with
  // NumPy's "negative dimensions are not allowed".
  if (k < 0) throw py::value_error("predict_neighbors: k must be >= 0, got " + std::to_string(k));
  const Rows rows = ConvertRows(X);
  const int64_t n = rows.shape.rows;
  py::array_t<int32_t> indices({n, static_cast<int64_t>(k)});
  py::array_t<float> weights({n, static_cast<int64_t>(k)});
  const float* x = rows.values.data();
  int32_t* idx = indices.mutable_data();
  float* w = weights.mutable_data();
  Serialised(self, [&](Booster& b) { b.PredictNeighbors(x, rows.shape.rows, rows.shape.features, k, idx, w); });
  return py::make_tuple(indices, weights);
}

}  // namespace
}  // namespace orvane::python

namespace pybind11::detail {
template <>
class type_caster<orvane::python::PyBooster> : public orvane::python::InitialisedCaster<orvane::python::PyBooster> {};
}  // namespace pybind11::detail

namespace orvane::python {

void BindBooster(py::module_& m) {
  py::class_<PyBooster>(m, "Booster")
      .def(py::init(&MakeBooster), py::arg("train"), py::arg("params") = py::dict())
      .def("add_valid",
           [](PyBooster& self, std::shared_ptr<Dataset> valid) {
             Serialised(self, [&](Booster& b) { b.AddValidData(std::move(valid)); });
           })
      .def("train", [](PyBooster& self) { Serialised(self, [](Booster& b) { b.Train(); }); })
      .def("predict", &Predict)
      .def("predict_proba", &PredictProba)
      .def("predict_contrib", &PredictContrib)
      .def("num_tokens", [](PyBooster& self) { return Serialised(self, [](Booster& b) { return NumTokens(b); }); })
      .def("predict_neighbors", &PredictNeighbors, py::arg("X"), py::arg("k") = 10)
      .def("save_model", [](PyBooster& self, const std::string& path) {
        WithGilHeld(self, [&](Booster& b) { b.SaveModel(path); });
      })
      .def("load_model", [](PyBooster& self, const std::string& path) {
        WithGilHeld(self, [&](Booster& b) { b.LoadModel(path); });
      })
      .def("best_iteration",
           [](PyBooster& self) { return Serialised(self, [](Booster& b) { return b.BestIteration(); }); })
      .def("num_iterations", [](PyBooster& self) {
        return Serialised(self, [](Booster& b) { return static_cast<int64_t>(b.model.blocks.size()); });
      });
}

}  // namespace orvane::python
