#include "python/bindings.h"

namespace orvane::python {

void BindDataset(pybind11::module_& /*m*/) {}

}  // namespace orvane::python
