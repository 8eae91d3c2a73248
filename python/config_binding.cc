#include "python/bindings.h"

namespace orvane::python {

void BindConfig(pybind11::module_& /*m*/) {}

}  // namespace orvane::python
