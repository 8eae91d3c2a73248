#include "python/array_checks.h"

#include <limits>
#include <string>

namespace py = pybind11;

namespace orvane::python {
namespace {

constexpr py::ssize_t kMaxExtent = std::numeric_limits<int32_t>::max();

void RequireInt32Extent(py::ssize_t n, const char* what) {
  if (n > kMaxExtent) {
    throw py::value_error("X has " + std::to_string(n) + " " + what + "; at most " + std::to_string(kMaxExtent) +
                          " are supported");
  }
}

}  // namespace

void RequireInt32Extents(const py::array& X) {
  if (X.ndim() >= 1) RequireInt32Extent(X.shape()[0], "rows");
  if (X.ndim() >= 2) RequireInt32Extent(X.shape()[1], "features");
}

MatrixShape FeatureMatrixShape(const py::array& X) {
  // One message for every other dimension count: fewer than two would
  // otherwise surface as NumPy's "invalid axis", which names no argument.
  if (X.ndim() != 2) {
    throw py::value_error("X must be a 2-D array (rows x features), got ndim = " + std::to_string(X.ndim()));
  }
  const py::ssize_t rows = X.shape(0);
  const py::ssize_t features = X.shape(1);
  RequireInt32Extent(rows, "rows");
  RequireInt32Extent(features, "features");
  return {static_cast<int32_t>(rows), static_cast<int32_t>(features)};
}

}  // namespace orvane::python
