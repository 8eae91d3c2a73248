// Shape checks for feature-matrix arguments (rows x features), shared by every
// binding that takes one: data-set building and prediction.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

namespace orvane::python {

// The form in which the library reads an input array: any numeric dtype is
// cast, and the data are copied unless C-contiguous and aligned. NumPy passes
// a float32 view at an odd byte offset (np.frombuffer(buf, offset=1)) through
// as it is, and the library's element loads need the type's alignment.
template <typename T>
using InputArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast |
                                            pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;
using FloatArray = InputArray<float>;
using DoubleArray = InputArray<double>;

struct MatrixShape {
  int32_t rows;
  int32_t features;
};

// Refuses, with ValueError, a matrix whose rows or features do not fit in
// int32. Reads only the shape, so it can run before a conversion that would
// copy an absurdly large (e.g. broadcast) array.
void RequireInt32Extents(const pybind11::array& X);

// Rows and features of X: ValueError "X must be a 2-D array (rows x
// features), got ndim = N" for any other dimension count (a 3-D array must
// not be read as its first two axes, a 1-D one is no table), or for extents
// beyond int32.
MatrixShape FeatureMatrixShape(const pybind11::array& X);

}  // namespace orvane::python
