#include "python/bindings.h"

namespace orvane::python {

void BindBooster(pybind11::module_& /*m*/) {}

}  // namespace orvane::python
