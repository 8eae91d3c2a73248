// The settings record as a Python class: defaults, 25 settings as attributes,
// and parsing of a str -> str mapping. pybind11's casters give the type rules
// (an int32 attribute refuses floats and values outside int32, `seed` refuses
// negatives, a float attribute takes ints, from_dict takes any Mapping of str).
#include <pybind11/stl.h>

#include <map>
#include <string>

#include "orvane/core/config.h"
#include "python/bindings.h"
#include "python/initialised_caster.h"

namespace py = pybind11;

namespace orvane::python {

void BindConfig(py::module_& m) {
  // No class of the module carries a docstring; the README says which settings
  // are properties and how the others are given.
  py::class_<Config>(m, "Config")
      .def(py::init<>())
      .def_readwrite("objective", &Config::objective)
      .def_readwrite("num_class", &Config::num_class)
      .def_readwrite("num_iterations", &Config::num_iterations)
      .def_readwrite("learning_rate", &Config::learning_rate)
      .def_readwrite("tier", &Config::tier)
      .def_readwrite("num_tokens", &Config::num_tokens)
      .def_readwrite("num_heads", &Config::num_heads)
      .def_readwrite("attention_mode", &Config::attention_mode)
      .def_readwrite("d_attn", &Config::d_attn)
      .def_readwrite("eta_attn", &Config::eta_attn)
      .def_readwrite("attn_mask", &Config::attn_mask)
      .def_readwrite("token_num_leaves", &Config::token_num_leaves)
      .def_readwrite("gate_num_leaves", &Config::gate_num_leaves)
      .def_readwrite("inner_refit_steps", &Config::inner_refit_steps)
      .def_readwrite("min_data_in_leaf", &Config::min_data_in_leaf)
      .def_readwrite("lambda_v", &Config::lambda_v)
      .def_readwrite("lambda_q", &Config::lambda_q)
      .def_readwrite("lambda_k", &Config::lambda_k)
      .def_readwrite("lambda_z", &Config::lambda_z)
      .def_readwrite("lambda_ent", &Config::lambda_ent)
      .def_readwrite("lambda_div", &Config::lambda_div)
      .def_readwrite("max_bin", &Config::max_bin)
      .def_readwrite("early_stopping_rounds", &Config::early_stopping_rounds)
      .def_readwrite("num_threads", &Config::num_threads)
      .def_readwrite("seed", &Config::seed)
      .def_static(
          "from_dict",
          [](const std::map<std::string, std::string>& params) { return Config::FromMap(params); },
          py::arg("params"));
}

}  // namespace orvane::python
