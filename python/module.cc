// Entry point of the _orvane extension module.
//
// PYBIND11_MODULE gives the interpreter-version gate (against the Python this
// module was built for), multi-phase initialisation with a per-interpreter
// module cache, and refuses sub-interpreters: the library keeps thread-local
// scratch buffers that are not safe to share between interpreters.
#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_orvane, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Orvane: Attentive GBDT Python bindings";
  orvane::python::BindConfig(m);
  orvane::python::BindDataset(m);
  orvane::python::BindBooster(m);
}
