import locale
import math
import types
from collections.abc import Mapping

import numpy as np
import pytest

import _orvane
from _orvane import Config

PROPERTIES = [
    "objective", "num_class", "num_iterations", "learning_rate", "tier", "num_tokens",
    "num_heads", "attention_mode", "d_attn", "eta_attn", "attn_mask", "token_num_leaves",
    "gate_num_leaves", "inner_refit_steps", "min_data_in_leaf", "lambda_v", "lambda_q",
    "lambda_k", "lambda_z", "lambda_ent", "lambda_div", "max_bin", "early_stopping_rounds",
    "num_threads", "seed",
]
DEFAULTS = dict(zip(PROPERTIES, [
    "", 1, 1000, 0.05, 2, 8, 2, "qk_leaf", 4, 0.5, "full", 31, 31, 2, 20, 1.0, 0.1, 0.1, 0.1,
    0.001, 0.001, 255, 0, 0, 0,
]))
INT_PROPERTIES = [p for p in PROPERTIES if type(DEFAULTS[p]) is int and p != "seed"]
FLOAT_PROPERTIES = [p for p in PROPERTIES if type(DEFAULTS[p]) is float]
STR_PROPERTIES = [p for p in PROPERTIES if type(DEFAULTS[p]) is str]


class FloatSubclass(float):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FrozenMapping(Mapping):
    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


def test_exactly_the_properties_in_order():
    props = [k for k, v in vars(Config).items() if isinstance(v, property)]
    assert props == PROPERTIES


def test_defaults_match_an_empty_mapping():
    made, parsed = Config(), Config.from_dict({})
    for name, value in DEFAULTS.items():
        assert getattr(made, name) == value, name
        assert type(getattr(made, name)) is type(value), name
        assert getattr(parsed, name) == value, name


def test_properties_round_trip_without_checks():
    c = Config()
    expected = {}
    for i, name in enumerate(PROPERTIES):
        expected[name] = {str: f"v{i}", int: -7 - i, float: 0.25 + i}[type(DEFAULTS[name])]
    expected["seed"] = 2**64 - 1
    expected["tier"] = 7  # out of range for training, still stored
    for name, value in expected.items():
        setattr(c, name, value)
    assert {name: getattr(c, name) for name in PROPERTIES} == expected


@pytest.mark.parametrize("name", INT_PROPERTIES)
@pytest.mark.parametrize("value", [2.0, FloatSubclass(3.0), 2**31, -(2**31) - 1, "3", None])
def test_int_property_refuses(name, value):
    c = Config()
    with pytest.raises(TypeError):
        setattr(c, name, value)
    assert getattr(c, name) == DEFAULTS[name]


@pytest.mark.parametrize("name", INT_PROPERTIES)
def test_int_property_accepts_int32_and_index(name):
    c = Config()
    setattr(c, name, 2**31 - 1)
    assert getattr(c, name) == 2**31 - 1
    setattr(c, name, -(2**31))
    assert getattr(c, name) == -(2**31)
    setattr(c, name, Index(5))
    assert getattr(c, name) == 5


@pytest.mark.parametrize("name", FLOAT_PROPERTIES)
def test_float_property_accepts_int(name):
    c = Config()
    setattr(c, name, 1)
    assert getattr(c, name) == 1.0 and type(getattr(c, name)) is float
    setattr(c, name, FloatSubclass(0.5))
    assert getattr(c, name) == 0.5
    with pytest.raises(TypeError):
        setattr(c, name, "0.5")
    assert getattr(c, name) == 0.5


@pytest.mark.parametrize("name", STR_PROPERTIES)
def test_str_property(name):
    c = Config()
    setattr(c, name, "héllo")
    assert getattr(c, name) == "héllo"
    with pytest.raises(TypeError):
        setattr(c, name, 3)
    assert getattr(c, name) == "héllo"


def test_seed_is_uint64():
    c = Config()
    c.seed = 2**64 - 1
    assert c.seed == 2**64 - 1
    c.seed = Index(42)
    assert c.seed == 42
    for bad in (-1, 2**64, 1.0, FloatSubclass(2.0)):
        with pytest.raises(TypeError):
            c.seed = bad
        assert c.seed == 42


@pytest.mark.parametrize("mapping", [
    {"lr": "0.1", "n_estimators": "7", "num_iterations": "50", "alpha": "0.2"},
    types.MappingProxyType({"lr": "0.1", "n_estimators": "7", "num_iterations": "50"}),
    FrozenMapping({"lr": "0.1", "num_iterations": "50", "n_estimators": "7"}),
])
def test_from_dict_takes_any_mapping_and_aliases_win(mapping):
    c = Config.from_dict(mapping)
    assert c.learning_rate == 0.1
    assert c.num_iterations == 7


def test_from_dict_conversions():
    c = Config.from_dict({
        "num_class": " 3 ", "seed": "-1", "tier": "4", "unknown": "x", "Objective": "l2",
        "learning_rate": "nan",
    })
    assert c.num_class == 3
    assert c.seed == 2**64 - 1
    assert c.tier == 4
    assert c.objective == ""
    assert math.isnan(c.learning_rate)


@pytest.mark.parametrize("params, error", [
    ({"num_class": "abc"}, ValueError),
    ({"num_iterations": ""}, ValueError),
    ({"num_class": "99999999999"}, IndexError),
    ({"learning_rate": "1e999"}, IndexError),
    ({"seed": "18446744073709551616"}, IndexError),
    # Table order, not the mapping's: tier is converted long before lr.
    ({"lr": "abc", "tier": "99999999999"}, IndexError),
    ({"num_class": 3}, TypeError),
    ({3: "3"}, TypeError),
    ({"num_class": None}, TypeError),
    ([("num_class", "3")], TypeError),
])
def test_from_dict_errors(params, error):
    with pytest.raises(error):
        Config.from_dict(params)


@pytest.mark.parametrize("key, text, error, message", [
    ("num_iterations", "1e3", ValueError, 'num_iterations: "1e3" has text after the number: "e3"'),
    ("tier", "2.5", ValueError, 'tier: "2.5" has text after the number: ".5"'),
    ("num_class", " 3abc", ValueError, 'num_class: " 3abc" has text after the number: "abc"'),
    ("learning_rate", "0.1 0.2", ValueError, 'learning_rate: "0.1 0.2" has text after the number: " 0.2"'),
    ("num_class", "abc", ValueError, 'num_class: "abc" is not a number'),
    ("num_iterations", "", ValueError, 'num_iterations: "" is not a number'),
    ("num_class", "99999999999", IndexError, 'num_class: "99999999999" is out of range'),
    ("learning_rate", "1e999", IndexError, 'learning_rate: "1e999" is out of range'),
])
def test_numbers_must_be_the_whole_value(key, text, error, message):
    with pytest.raises(error) as err:
        Config.from_dict({key: text})
    assert str(err.value) == message
    # The same rule for the settings of a booster and of a data set.
    ds = _orvane.Dataset.build(np.zeros((20, 2)), np.zeros(20))
    with pytest.raises(error) as err:
        _orvane.Booster(ds, {"objective": "l2", key: text})
    assert str(err.value) == message
    with pytest.raises(error):
        _orvane.Dataset.build(np.zeros((20, 2)), np.zeros(20), params={key: text})


def test_from_dict_checks_types_before_parsing():
    # The malformed number would raise ValueError if parsing began first.
    with pytest.raises(TypeError):
        Config.from_dict({"num_class": "abc", "tier": 5})


def test_numbers_parse_the_same_under_a_decimal_comma_locale():
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("de_DE.UTF-8 locale not installed")
    try:
        c = Config.from_dict({"learning_rate": "0.05", "lambda_v": "1.5e-3"})
        assert c.learning_rate == 0.05
        assert c.lambda_v == 1.5e-3
    finally:
        locale.setlocale(locale.LC_ALL, saved)
