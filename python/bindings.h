// Registration functions of the three classes of the _orvane module, one per
// source file, called in this order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::python {

void BindConfig(pybind11::module_& m);
void BindDataset(pybind11::module_& m);
void BindBooster(pybind11::module_& m);

}  // namespace orvane::python
