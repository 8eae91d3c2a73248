// The Python Dataset class: conversion of the NumPy inputs and the checks at
// this boundary; binning and planning are Dataset::Build / BuildLike.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "python/array_checks.h"
#include "python/bindings.h"
#include "python/initialised_caster.h"

namespace py = pybind11;

namespace orvane::python {
namespace {

// Converted weights and group sizes; empty means none given.
struct RowExtras {
  FloatArray weights;
  std::vector<int32_t> groups;
  bool has_weights = false;

  const float* WeightsOrNull() const { return has_weights ? weights.data() : nullptr; }
  const int32_t* GroupsOrNull() const { return groups.empty() ? nullptr : groups.data(); }
  int NumGroups() const { return static_cast<int>(groups.size()); }
};

// Group sizes go through float64 first so that every value a cast to int32
// would change (NaN, 50.9, 2**32 + 50) is refused instead of silently wrapped
// or truncated. float64 holds every int32 exactly, and anything it rounds lies
// outside that range anyway. Sizes below 1 are left to the library's check.
std::vector<int32_t> ConvertGroups(const py::object& groups) {
  const DoubleArray sizes(groups);
  if (sizes.size() > std::numeric_limits<int32_t>::max()) {
    throw py::value_error("groups has " + std::to_string(sizes.size()) + " elements; at most " +
                          std::to_string(std::numeric_limits<int32_t>::max()) + " are supported");
  }
  const double* v = sizes.data();
  std::vector<int32_t> out(static_cast<size_t>(sizes.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const char* fault = nullptr;
    if (!std::isfinite(v[i])) {
      fault = "is not finite";
    } else if (v[i] != std::trunc(v[i])) {
      fault = "is not a whole number";
    } else if (v[i] < std::numeric_limits<int32_t>::min() || v[i] > std::numeric_limits<int32_t>::max()) {
      fault = "does not fit in int32";
    }
    if (fault != nullptr) {
      throw py::value_error("group size at index " + std::to_string(i) + " " + fault + " (" +
                            py::repr(py::float_(v[i])).cast<std::string>() + ")");
    }
    out[i] = static_cast<int32_t>(v[i]);
  }
  return out;
}

RowExtras ConvertExtras(const py::object& weights, const py::object& groups) {
  RowExtras extras;
  if (!weights.is_none()) {
    extras.weights = FloatArray(weights);
    extras.has_weights = extras.weights.size() > 0;
  }
  if (!groups.is_none()) extras.groups = ConvertGroups(groups);
  return extras;
}

void CheckLengths(const FloatArray& y, const RowExtras& extras, int32_t rows) {
  if (y.size() != rows) {
    throw py::value_error("y has " + std::to_string(y.size()) + " elements but X has " + std::to_string(rows) +
                          " rows");
  }
  if (extras.has_weights && extras.weights.size() != rows) {
    throw py::value_error("weights has " + std::to_string(extras.weights.size()) + " elements but X has " +
                          std::to_string(rows) + " rows");
  }
}

// Runs build() with the interpreter lock released; the caller keeps the
// converted arrays alive, and the lock is taken back also when build() throws.
template <typename BuildFn>
std::shared_ptr<Dataset> WithoutLock(BuildFn&& build) {
  std::unique_ptr<Dataset> ds;
  {
    py::gil_scoped_release release;
    ds = build();
  }
  return std::shared_ptr<Dataset>(std::move(ds));
}

std::shared_ptr<Dataset> Build(const py::array& X, const py::array& y, const py::object& weights,
                               const py::object& groups, const std::map<std::string, std::string>& params) {
  RequireInt32Extents(X);
  const FloatArray x(X);
  const FloatArray labels(y);
  const Config cfg = Config::FromMap(params);
  const MatrixShape shape = FeatureMatrixShape(x);
  const RowExtras extras = ConvertExtras(weights, groups);
  CheckLengths(labels, extras, shape.rows);
  return WithoutLock([&] {
    return Dataset::Build(x.data(), shape.rows, shape.features, labels.data(), extras.WeightsOrNull(),
                          extras.GroupsOrNull(), extras.NumGroups(), cfg);
  });
}

std::shared_ptr<Dataset> BuildLike(const Dataset& self, const py::array& X, const py::array& y,
                                   const py::object& weights, const py::object& groups) {
  RequireInt32Extents(X);
  const FloatArray x(X);
  const FloatArray labels(y);
  const MatrixShape shape = FeatureMatrixShape(x);
  const RowExtras extras = ConvertExtras(weights, groups);
  if (shape.features != self.NumFeatures()) {
    throw std::invalid_argument("build_like: X has a different number of features than the training dataset");
  }
  CheckLengths(labels, extras, shape.rows);
  return WithoutLock([&] {
    return Dataset::BuildLike(self, x.data(), shape.rows, labels.data(), extras.WeightsOrNull(),
                              extras.GroupsOrNull(), extras.NumGroups());
  });
}

}  // namespace

void BindDataset(py::module_& m) {
  py::class_<Dataset, std::shared_ptr<Dataset>>(m, "Dataset")
      .def_static("build", &Build, py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
                  py::arg("groups") = py::none(), py::arg("params") = py::dict())
      .def("build_like", &BuildLike, py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
           py::arg("groups") = py::none())
      .def("num_data", &Dataset::NumData)
      .def("num_features", &Dataset::NumFeatures);
}

}  // namespace orvane::python
