// Argument caster that refuses instances whose C++ object was never built.
//
// `Booster.__new__(Booster)` (or any class's __new__ called alone) returns a
// Python object with no C++ object behind it. pybind11 would hand the methods
// fresh, unconstructed memory for it, so a call would read garbage: a
// Booster's mutex deadlocks, a Dataset's vectors crash, a Config's strings
// abort in free(). pybind11 itself only ignores a second __init__; this
// caster adds the other half, a TypeError for a missing first one. Return
// values and the shared_ptr<Dataset> arguments (whose holder caster already
// refuses such instances) are unaffected.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"

namespace orvane::python {

// Throws TypeError when src is an instance of T's class whose holder was
// never constructed (no __init__, or a class without one entered through
// __new__).
void RequireConstructed(pybind11::handle src, const std::type_info& type);

template <typename T>
class InitialisedCaster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle src, bool convert) {
    if (!pybind11::detail::type_caster_base<T>::load(src, convert)) return false;
    RequireConstructed(src, typeid(T));
    return true;
  }
};

}  // namespace orvane::python

// Every translation unit of the module sees these before any use of the two
// casters, as the one-definition rule requires; the Booster's wrapper type is
// local to its binding and specialised there.
namespace pybind11::detail {
template <>
class type_caster<orvane::Config> : public orvane::python::InitialisedCaster<orvane::Config> {};
template <>
class type_caster<orvane::Dataset> : public orvane::python::InitialisedCaster<orvane::Dataset> {};
}  // namespace pybind11::detail
