/*
 * Refuses, with a TypeError naming the Python type, an instance of a bound class whose holder was
 * never constructed; every other object returns without effect.
 */
#include "python/initialised_caster.h"

namespace py = pybind11;

namespace orvane::python {

void RequireConstructed(py::handle src, const std::type_info& type) {
  const py::detail::type_info* tinfo = py::detail::get_type_info(type);
  // Unregistered types, None and objects of other classes are left to pybind11's own casting
  // rules.
  if (tinfo == nullptr || src.is_none() || !PyObject_TypeCheck(src.ptr(), tinfo->type)) return;
  auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
  const py::detail::value_and_holder vh = inst->get_value_and_holder(tinfo, false);
  if (vh && vh.holder_constructed()) return;
  throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       " object is not initialised (made by __new__ without __init__)");
}

}  // namespace orvane::python
