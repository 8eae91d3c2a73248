"""Bad input at the module's boundary: every case ends in a Python exception
with a clear message or a sensible result, never in a crash, a hang or
unbounded memory. Cases that once crashed the interpreter run in a child
process, so that a regression shows as a signal exit code."""
import os
import random
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _orvane

Booster = _orvane.Booster
Dataset = _orvane.Dataset

# Values beyond float32 are part of the sweep; NumPy warns when casting them.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")

_rng = np.random.default_rng(0)
X = _rng.normal(size=(120, 5))
Y = X[:, 0] + 0.1 * _rng.normal(size=120)


def _train(params, X_=X, y=Y, dataset_params=None, **extras):
    booster = Booster(Dataset.build(X_, y, params=dataset_params or {}, **extras),
                      {"objective": "regression", "num_iterations": "2", **params})
    booster.train()
    return booster


def _child(code, timeout=60):
    """Runs code in a fresh interpreter; returns (exit code, stdout). A crash
    gives a negative exit code (the signal), a hang fails the test."""
    source = "import numpy as np, _orvane\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))
    return done.returncode, done.stdout


# ---- values and shapes that must train and predict

def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("name, make", [
    ("NaN in a column", lambda: np.where(_rng.random(X.shape) < 0.3, np.nan, X)),
    ("infinities", lambda: np.where(X > 1.5, np.inf, np.where(X < -1.5, -np.inf, X))),
    ("float32 limits", lambda: np.where(X > 0, 1e38, -1e38)),
    ("beyond float32", lambda: np.where(X > 0, 1e300, -1e300)),
    ("all-NaN column", lambda: np.column_stack([np.full(120, np.nan), X[:, 1:]])),
    ("all NaN", lambda: np.full(X.shape, np.nan)),
    ("constant", lambda: np.ones(X.shape)),
    ("one feature", lambda: X[:, :1].copy()),
    ("negative strides", lambda: X[::-1, ::-1]),
    ("read-only", lambda: _read_only(X)),
])
@pytest.mark.parametrize("tier", ["0", "2", "3"])
def test_odd_feature_values_train_and_predict_finite(name, make, tier):
    data = make()
    booster = _train({"tier": tier}, data, Y)
    for rows in (data, np.full((3, data.shape[1]), np.nan), np.full((3, data.shape[1]), -np.inf)):
        scores = booster.predict(rows)
        assert scores.shape == (rows.shape[0],) and np.isfinite(scores).all(), name


@pytest.mark.parametrize("tier", ["0", "1", "2", "3"])
def test_one_row_trains(tier):
    booster = _train({"tier": tier, "min_data_in_leaf": "0", "row_context_size": "1"}, X[:1], Y[:1])
    assert np.isfinite(booster.predict(X)).all()


def test_unaligned_inputs_give_the_results_of_aligned_copies():
    # A float32 view at an odd byte offset is C-contiguous but misaligned;
    # the binding copies it rather than hand the library misaligned floats.
    def unaligned(a):
        raw = np.frombuffer(b"\0" + np.ascontiguousarray(a, np.float32).tobytes(), np.float32, offset=1)
        return raw.reshape(a.shape)

    Xu, yu = unaligned(X), unaligned(Y)
    assert not Xu.flags.aligned and Xu.flags.c_contiguous
    reference = _train({"tier": "2"}, X.astype(np.float32), Y.astype(np.float32))
    booster = _train({"tier": "2"}, Xu, yu, weights=unaligned(np.ones(120)))
    np.testing.assert_array_equal(booster.predict(Xu), reference.predict(X.astype(np.float32)))


# ---- inputs the data set refuses

@pytest.mark.parametrize("X_, y, error, message", [
    (np.zeros((0, 5)), np.zeros(0), RuntimeError, "^num_data must be > 0$"),
    (np.zeros((5, 0)), np.zeros(5), RuntimeError, "^num_features must be > 0$"),
    (np.zeros((0, 0)), np.zeros(0), RuntimeError, "^num_data must be > 0$"),
    (np.array([["1", "a"]]), np.zeros(1), ValueError, "could not convert string to float"),
    (np.zeros((3, 2), dtype=[("a", "f4"), ("b", "i4")]), np.zeros(3), TypeError, "Cannot cast"),
    (X, np.where(np.arange(120) == 7, np.nan, Y), RuntimeError, r"^label at row 7 is not finite \(nan\)$"),
    (X, np.where(np.arange(120) == 3, 1e300, Y), RuntimeError, r"^label at row 3 is not finite \(inf\)$"),
])
def test_bad_data_is_refused(X_, y, error, message):
    with pytest.raises(error, match=message):
        Dataset.build(X_, y)


@pytest.mark.parametrize("weights, message", [
    (np.where(np.arange(120) == 4, np.nan, 1.0), r"^weight at row 4 is not finite \(nan\)$"),
    (np.full(120, 1e300), r"^weight at row 0 is not finite \(inf\)$"),
    (np.where(np.arange(120) % 2 == 0, -1.0, 1.0), r"^weight at row 0 is negative \(-1\)$"),
    (np.where(np.arange(120) == 7, -0.5, np.where(np.arange(120) == 9, np.nan, 1.0)),
     r"^weight at row 7 is negative \(-0.5\)$"),
    (np.where(np.arange(120) == 119, -1e-30, 0.0), r"^weight at row 119 is negative \(-1e-30\)$"),
])
def test_non_finite_and_negative_weights_are_refused(weights, message):
    with pytest.raises(RuntimeError, match=message):
        Dataset.build(X, Y, weights=weights)
    reference = Dataset.build(X, Y)
    with pytest.raises(RuntimeError, match=message):
        reference.build_like(X, Y, weights=weights)


@pytest.mark.parametrize("labels, message", [
    (np.where(np.arange(120) % 2 == 0, 0.0, 2.0), r"^Binary label 2 at row 1 of the training set is outside \[0, 1\]$"),
    (np.where(np.arange(120) == 5, -1.0, 1.0), r"^Binary label -1 at row 5 of the training set is outside \[0, 1\]$"),
    (np.full(120, 1.5), r"^Binary label 1.5 at row 0 of the training set is outside \[0, 1\]$"),
    (np.linspace(0.0, 1.0, 120), None),  # soft labels: probabilities
    (np.r_[np.zeros(60), np.ones(60)], None),
])
@pytest.mark.parametrize("objective", ["binary", "binary_crossentropy"])
def test_binary_labels_must_be_probabilities(labels, message, objective):
    booster = Booster(Dataset.build(X, labels), {"objective": objective, "num_iterations": "2", "tier": "1"})
    if message is None:
        booster.train()
        p = booster.predict_proba(X)[:, 1]
        assert np.isfinite(p).all() and (p > 0).all() and (p < 1).all()
        return
    with pytest.raises(RuntimeError, match=message):
        booster.train()
    assert booster.num_iterations() == 0
    # The validation set's labels are checked the same way.
    train = Dataset.build(X, (Y > 0) * 1.0)
    booster = Booster(train, {"objective": objective, "num_iterations": "2", "tier": "1"})
    booster.add_valid(train.build_like(X, labels))
    with pytest.raises(RuntimeError, match=message.replace("training", "validation")):
        booster.train()


@pytest.mark.parametrize("objective", ["regression", "binary", "quantile", "lambdarank"])
@pytest.mark.parametrize("weights", ["zero", "one nonzero", "tiny"])
def test_degenerate_weights_train_or_stop_cleanly(objective, weights):
    w = {"zero": np.zeros(120), "one nonzero": (np.arange(120) == 0) * 1.0, "tiny": np.full(120, 1e-40)}[weights]
    y = (Y > 0) * 1.0 if objective == "binary" else np.floor(np.abs(Y) * 2) if objective == "lambdarank" else Y
    groups = [60, 60] if objective == "lambdarank" else None
    try:
        booster = _train({"objective": objective}, X, y, weights=w, groups=groups)
    except RuntimeError as e:
        if weights == "zero":
            assert str(e) == "weights of the training set sum to 0 (every row has weight 0)"
        else:
            assert str(e).startswith("Non-finite score detected at iteration "), str(e)
        return
    assert weights != "zero", "all-zero weights trained"
    assert np.isfinite(booster.predict(X)).all()


# ---- settings, labels and weights that once trained a wrong model in silence

_TINY_TIER5 = {"tier": "5", "icl_d_model": "8", "icl_row_dim": "8", "icl_heads": "2", "icl_grid_layers": "1",
               "icl_icl_layers": "1", "icl_cls_queries": "1", "icl_ffn_mult": "1", "context_size": "16",
               "icl_episode_rows": "32", "icl_epochs": "1"}


@pytest.mark.parametrize("params, message", [
    ({"min_gain_to_split": "nan"}, "min_gain_to_split must be finite"),
    ({"min_gain_to_split": "inf"}, "min_gain_to_split must be finite"),
    ({"h_min": "nan"}, r"h_min must be >= 0 \(finite\)"),
    ({"h_min": "inf"}, r"h_min must be >= 0 \(finite\)"),
    ({"h_min": "-inf"}, r"h_min must be >= 0 \(finite\)"),
    ({"h_min": "-1e-6"}, r"h_min must be >= 0 \(finite\)"),
    ({"lambda_l1": "inf"}, "lambda_l1/reg_alpha must be finite"),
    ({"reg_alpha": "inf"}, "lambda_l1/reg_alpha must be finite"),
    ({"min_sum_hessian_in_leaf": "inf"}, "min_sum_hessian_in_leaf/min_child_weight must be finite"),
    ({"min_child_weight": "inf"}, "min_sum_hessian_in_leaf/min_child_weight must be finite"),
    ({"eps_damping": "nan"}, r"eps_damping must be >= 0 \(finite\)"),
    ({"eps_damping": "inf"}, r"eps_damping must be >= 0 \(finite\)"),
    ({"eps_damping": "-1e-6"}, r"eps_damping must be >= 0 \(finite\)"),
    ({"sigma_rank": "0"}, r"sigma_rank must be > 0 \(finite\)"),
    ({"sigma_rank": "-1", "objective": "lambdarank"}, r"sigma_rank must be > 0 \(finite\)"),
    ({"sigma_rank": "nan"}, r"sigma_rank must be > 0 \(finite\)"),
    ({"sigma_rank": "inf"}, r"sigma_rank must be > 0 \(finite\)"),
    ({"lambda_v": "inf"}, "lambda_v/reg_lambda must be finite"),
    ({"reg_lambda": "inf"}, "lambda_v/reg_lambda must be finite"),
    ({**_TINY_TIER5, "icl_lr": "inf"}, "icl_lr must be finite"),
    ({**_TINY_TIER5, "icl_weight_decay": "nan"}, "icl_weight_decay must be finite"),
    ({**_TINY_TIER5, "icl_weight_decay": "inf"}, "icl_weight_decay must be finite"),
    ({**_TINY_TIER5, "icl_weight_decay": "-inf"}, "icl_weight_decay must be finite"),
])
def test_settings_that_train_a_wrong_model_are_refused_at_the_check(params, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        Booster(Dataset.build(X, (Y > 0) * 1.0), {"objective": "binary", **params})


_LABELS = np.arange(120.0) % 3


def _with(labels, row, value):
    out = np.array(labels, dtype=float)
    out[row] = value
    return out


@pytest.mark.parametrize("params, labels, weights, message", [
    # Block tiers: ranking grades and class indices the objectives cannot use.
    ({"objective": "lambdarank", "tier": "1"}, _with(_LABELS, 5, -1), None,
     "LambdaRank label -1 at row 5 of the training set is negative"),
    ({"objective": "lambdarank", "tier": "2"}, _with(_LABELS, 3, 1e9), None,
     "LambdaRank label 1e+09 at row 3 of the training set is too large: the gains 2^label - 1 of its query group "
     "overflow"),
    ({"objective": "multiclass", "num_class": "3", "tier": "0"}, _with(_LABELS, 7, 2.5), None,
     "Multiclass label 2.5 at row 7 of the training set is not a class in 0..2"),
    ({"objective": "multiclass", "num_class": "3", "tier": "3"}, _with(_LABELS, 2, 0.5), None,
     "Multiclass label 0.5 at row 2 of the training set is not a class in 0..2"),
    ({"objective": "regression", "tier": "1"}, Y, np.zeros(120),
     r"weights of the training set sum to 0 (every row has weight 0)"),
    ({"objective": "binary", "tier": "0"}, (Y > 0) * 1.0, np.zeros(120),
     r"weights of the training set sum to 0 (every row has weight 0)"),
    # Tier 5, whose objective was made only for a validation metric.
    ({**_TINY_TIER5, "objective": "xyz"}, (Y > 0) * 1.0, None, r"Unknown objective: xyz. Supported: "),
    ({**_TINY_TIER5, "objective": "regresion"}, Y, None, r"Unknown objective: regresion. Supported: "),
    ({**_TINY_TIER5, "objective": "binary", "num_class": "3"}, _LABELS, None,
     "num_class=3 gives 3 score columns per row, but objective 'binary' has 1 output per row"),
    ({**_TINY_TIER5, "objective": "binary"}, np.where(np.arange(120) % 2 == 0, 0.0, 2.0), None,
     r"Binary label 2 at row 1 of the training set is outside [0, 1]"),
    ({**_TINY_TIER5, "objective": "binary"}, np.where(np.arange(120) % 2 == 0, -1.0, 1.0), None,
     r"Binary label -1 at row 0 of the training set is outside [0, 1]"),
    ({**_TINY_TIER5, "objective": "binary"}, _with((Y > 0) * 1.0, 4, 0.5), None,
     r"Binary label 0.5 at row 4 of the training set is not 0 or 1 (tier 5 trains on classes)"),
    ({**_TINY_TIER5, "objective": "multiclass", "num_class": "3"}, _with(_LABELS, 1, 2.5), None,
     "Multiclass label 2.5 at row 1 of the training set is not a class in 0..2"),
    ({**_TINY_TIER5, "objective": "multiclass", "num_class": "3"}, _with(_LABELS, 0, 3), None,
     "Multiclass label 3 at row 0 of the training set is not a class in 0..2"),
    ({**_TINY_TIER5, "objective": "multiclass", "num_class": "3"}, _with(_LABELS, 9, -1), None,
     "Multiclass label -1 at row 9 of the training set is not a class in 0..2"),
    ({**_TINY_TIER5, "objective": "multiclass", "num_class": "3"}, _with(_LABELS, 6, 1e9), None,
     r"Multiclass label 1e+09 at row 6 of the training set is not a class in 0..2"),
    ({**_TINY_TIER5, "objective": "regression"}, Y, np.zeros(120),
     r"weights of the training set sum to 0 (every row has weight 0)"),
])
@pytest.mark.parametrize("with_valid", [False, True])
def test_labels_and_weights_are_refused_before_training(params, labels, weights, message, with_valid):
    groups = [60, 60] if params["objective"] == "lambdarank" else None
    train = Dataset.build(X, labels, weights=weights, groups=groups)
    booster = Booster(train, {"num_iterations": "2", **params})
    if with_valid:
        good = _LABELS if params.get("num_class") == "3" else (Y > 0) * 1.0
        booster.add_valid(train.build_like(X, good, groups=groups))
    with pytest.raises(RuntimeError) as err:
        booster.train()
    assert str(err.value).startswith(message), str(err.value)
    # Nothing was trained: no blocks, no best iteration, and a tier-5
    # booster holds no network.
    assert (booster.num_iterations(), booster.best_iteration()) == (0, 0)
    if params["tier"] == "5":
        with pytest.raises(RuntimeError, match=r"^tier=5: model not trained/loaded$"):
            booster.predict(X)
    else:
        np.testing.assert_array_equal(booster.predict(X), np.zeros(120))  # the untrained model


def test_sizes_that_cannot_fit_are_refused_at_once_with_a_memory_error():
    # In a child whose address space is 3 GiB: both runs once filled memory
    # for seconds before a bare MemoryError. The library's refusal is a
    # std::bad_alloc with a message, which pybind11 turns into MemoryError.
    source = "import numpy as np, _orvane\n" + textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        rng = np.random.default_rng(0)
        cases = [
            ({"objective": "binary", "tier": "5"}, rng.normal(size=(40, 20000)), np.arange(40) % 2 * 1.0),
            ({"objective": "multiclass", "num_class": "100000", "tier": "0", "num_iterations": "1"},
             rng.normal(size=(40, 5)), np.arange(40.0) % 7),
        ]
        for params, X, y in cases:
            booster = _orvane.Booster(_orvane.Dataset.build(X, y), params)
            try:
                booster.train()
                print("trained")
            except MemoryError as e:
                print(e)
            print(booster.num_iterations(), booster.best_iteration())
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4, done.stdout
    assert re.fullmatch(r"tier=5 training on 40 rows x 20000 features \(activations of 20 rows at icl_d_model=64, "
                        r"icl_row_dim=128, icl_grid_layers=3, icl_icl_layers=4, icl_ffn_mult=2\) needs 5\.\d+ GiB, "
                        r"more than the 3 GiB of memory this process can use", lines[0]), lines[0]
    assert re.fullmatch(r"num_class=100000 at tier 0 on 40 rows x 5 features \(K-wide scores, gradients and tree "
                        r"histograms\) needs 3\.\d+ GiB, more than the 3 GiB of memory this process can use",
                        lines[2]), lines[2]
    assert lines[1] == lines[3] == "0 0"


# ---- the data set's own parameters are never validated

@pytest.mark.parametrize("params, message", [
    ({"max_bin": "0"}, None), ({"max_bin": "-5"}, None), ({"max_bin": "1000000000"}, None),
    ({"num_tokens": "1"}, None), ({"num_tokens": "17"}, None), ({"num_tokens": "4096"}, None),
    ({"num_tokens": "0"}, "^num_tokens must be >= 1 for token planning, got 0$"),
    ({"num_tokens": "4097"}, "^num_tokens must be <= 4096 for token planning, got 4097$"),
    ({"num_tokens": "0", "tier": "0"}, None),
    ({"token_feature_fraction": "nan"}, "^token_feature_fraction must be a number for token planning, got nan$"),
    ({"token_feature_fraction": "inf"}, None), ({"token_feature_fraction": "-1"}, None),
    ({"tier": "-1"}, None), ({"tier": "4"}, None), ({"tier": "99"}, None),
    ({"seed": "-1"}, None), ({"seed": "18446744073709551615"}, None),
])
def test_dataset_parameters_plan_or_refuse(params, message):
    data = np.where(_rng.random(X.shape) < 0.2, np.nan, X)
    if message is not None:
        with pytest.raises(RuntimeError, match=message):
            Dataset.build(data, Y, params=params)
        return
    ds = Dataset.build(data, Y, params=params)
    for tier in ("0", "2", "3"):
        booster = Booster(ds, {"objective": "regression", "num_iterations": "2", "tier": tier, "num_tokens": "16",
                               "attn_mask": "feature_local"})
        booster.train()
        assert np.isfinite(booster.predict(data)).all()


# ---- extreme booster settings: train, or fail with the library's message

@pytest.mark.parametrize("params", [
    {"token_num_leaves": "2"}, {"token_num_leaves": "64", "gate_num_leaves": "64", "min_data_in_leaf": "1"},
    {"min_data_in_leaf": "0"}, {"min_data_in_leaf": "2147483647"}, {"max_depth": "1"},
    {"learning_rate": "1"}, {"lambda_v": "0", "eps_damping": "0", "h_min": "0"},
    {"bagging_fraction": "1e-300", "bagging_freq": "1"}, {"feature_fraction": "1e-300"},
    {"num_tokens": "16", "num_heads": "4", "d_attn": "8"}, {"max_backtrack": "-1"}, {"beta_ls": "nan"},
    {"min_gain_to_split": "-1"}, {"attn_step_clip": "inf"}, {"seed": "18446744073709551615"},
])
@pytest.mark.parametrize("tier", ["0", "2", "3"])
def test_extreme_settings_train(params, tier):
    booster = _train({"tier": tier, "row_context_size": "1", **params})
    assert np.isfinite(booster.predict(X)).all()


@pytest.mark.parametrize("objective", ["regression", "huber", "quantile", "mae", "fair", "cauchy", "student_t",
                                       "logcosh", "binary"])
@pytest.mark.parametrize("tier", ["0", "2", "3"])
def test_constant_labels(objective, tier):
    booster = _train({"objective": objective, "tier": tier, "learning_rate": "1"}, X, np.ones(120))
    assert np.isfinite(booster.predict(X)).all()


@pytest.mark.parametrize("num_class", [2, 5, 10])
def test_multiclass_with_few_classes_present(num_class):
    y = (np.arange(120) % 2).astype(float)
    booster = _train({"objective": "multiclass", "num_class": str(num_class), "tier": "3"}, X, y)
    p = booster.predict_proba(X)
    assert p.shape == (120, num_class)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)


@pytest.mark.parametrize("labels, groups", [
    (np.arange(120.0) % 3, np.ones(120)),  # every group of size 1
    (np.ones(120), [60, 60]),  # all labels equal
    (np.full(120, 30.0), [60, 60]),  # large grades whose gains stay finite
])
def test_lambdarank_degenerate_groups(labels, groups):
    booster = _train({"objective": "lambdarank"}, X, labels, groups=groups)
    assert np.isfinite(booster.predict(X)).all()


@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("objective", ["regression", "binary", "quantile", "multiclass"])
def test_early_stopping_on_a_tiny_validation_set(rows, objective):
    y = (Y > 0) * 1.0 if objective != "regression" and objective != "quantile" else Y
    extra = {"num_class": "2"} if objective == "multiclass" else {}
    ds = Dataset.build(X, y)
    booster = Booster(ds, {"objective": objective, "num_iterations": "5", "early_stopping_rounds": "1", **extra})
    booster.add_valid(ds.build_like(X[:rows], y[:rows]))
    booster.train()
    assert 1 <= booster.num_iterations() == booster.best_iteration() <= 5


# ---- prediction inputs

@pytest.mark.parametrize("rows, error, message", [
    (np.zeros((0, 5)), None, None),
    (X.astype(np.int8), None, None),
    (X > 0, None, None),
    (X[:, :4], RuntimeError,
     "^Predict(Contrib)?: num_features=4 does not match the 5 features the model was trained on$"),
    (np.zeros((3, 0)), RuntimeError, "^Predict(Contrib)?: num_features=0 does not match the 5 features"),
    (np.zeros(5), ValueError, r"^X must be a 2-D array \(rows x features\), got ndim = 1$"),
    (np.array(2.0), ValueError, r"^X must be a 2-D array \(rows x features\), got ndim = 0$"),
    (np.lib.stride_tricks.as_strided(np.zeros(1), (2**31, 5), (0, 0)), ValueError,
     "^X has 2147483648 rows; at most 2147483647 are supported$"),
])
def test_prediction_rows(rows, error, message):
    booster = _train({"objective": "multiclass", "num_class": "3"}, X, np.arange(120.0) % 3)
    for method in (booster.predict, booster.predict_proba, booster.predict_contrib):
        if error is None:
            out = method(rows)
            first = out[0] if isinstance(out, tuple) else out
            assert first.shape == (rows.shape[0], 3) and np.isfinite(first).all()
        else:
            with pytest.raises(error, match=message):
                method(rows)


@pytest.mark.parametrize("k, error, message", [
    (0, RuntimeError, "^PredictNeighbors is only available for tier=5 models$"),
    (-1, ValueError, r"^predict_neighbors: k must be >= 0, got -1$"),
    (-2**31, ValueError, r"^predict_neighbors: k must be >= 0, got -2147483648$"),
    (2**31, TypeError, "incompatible function arguments"),
])
def test_predict_neighbors_k(k, error, message):
    booster = _train({})
    with pytest.raises(error, match=message):
        booster.predict_neighbors(X, k)


# ---- model files

def test_odd_save_paths(tmp_path):
    booster = _train({})
    for path, message in [(str(tmp_path), "^Cannot open file for writing: "),
                          ("", "^Cannot open file for writing: $"),
                          ("/dev/full", r"^Failed to write file: /dev/full \(No space left on device\)$")]:
        with pytest.raises(RuntimeError, match=message):
            booster.save_model(path)
    for path in (str(tmp_path), "", "/dev/null", "/dev/full"):
        with pytest.raises(RuntimeError, match="^Cannot open model file: "):
            booster.load_model(path)
    assert np.isfinite(booster.predict(X)).all()


def test_paths_with_a_nul_are_refused_whole(tmp_path, monkeypatch):
    # The system calls would see only "m", and write or read another file.
    monkeypatch.chdir(tmp_path)
    booster = _train({})
    with pytest.raises(RuntimeError) as err:
        booster.save_model("m\0.bin")
    assert str(err.value) == "Cannot open file for writing: m\\0.bin"
    assert os.listdir(tmp_path) == []
    booster.save_model("m")
    with pytest.raises(RuntimeError) as err:
        booster.load_model("m\0.bin")
    assert str(err.value) == "Cannot open model file: m\\0.bin"


def _crc(data):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88420 if c & 1 else c >> 1
        table.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def test_random_and_mutated_model_files_never_crash(tmp_path):
    booster = _train({"tier": "3", "token_num_leaves": "4", "num_tokens": "3"})
    good = str(tmp_path / "good.bin")
    booster.save_model(good)
    with open(good, "rb") as f:
        image = f.read()
    body = 12 + struct.unpack("<I", image[8:12])[0]
    r = random.Random(7)
    files = [bytes(r.getrandbits(8) for _ in range(n)) for n in (0, 4, 8, 11, 12, 64)]
    for _ in range(60):
        payload = bytearray(image[:-4])
        for _ in range(r.choice([1, 2, 4])):
            pos = r.randrange(body, len(payload))
            payload[pos] = r.choice([0, 0xFF, 0x7F, 0x80, payload[pos] ^ (1 << r.randrange(8))])
        files.append(bytes(payload) + struct.pack("<I", _crc(payload)))
    for i, data in enumerate(files):
        (tmp_path / f"m{i}.bin").write_bytes(data)
    # One child for all: a crash on any file shows as a signal.
    code, out = _child(f"""
        import glob
        X = np.random.default_rng(1).normal(size=(9, 5))
        ds = _orvane.Dataset.build(np.random.default_rng(2).normal(size=(40, 5)), np.zeros(40))
        for path in sorted(glob.glob({str(tmp_path)!r} + "/m*.bin")):
            b = _orvane.Booster(ds, {{"objective": "regression"}})
            try:
                b.load_model(path)
                b.predict(X); b.predict_contrib(X); b.num_tokens()
            except (RuntimeError, ValueError, IndexError):
                pass
        print("done")
    """)
    assert (code, out.strip()) == (0, "done")


# ---- state after errors, and objects without a C++ object

def test_methods_after_a_failed_training(tmp_path):
    ds = Dataset.build(X, Y)
    booster = Booster(ds, {"objective": "multiclass", "num_class": "3", "num_iterations": "2"})
    with pytest.raises(RuntimeError, match="is not a class in 0..2"):
        booster.train()
    assert (booster.num_iterations(), booster.num_tokens(), booster.best_iteration()) == (0, 0, 0)
    np.testing.assert_array_equal(booster.predict(X), np.zeros(120))
    booster.save_model(str(tmp_path / "m.bin"))
    booster.load_model(str(tmp_path / "m.bin"))
    np.testing.assert_array_equal(booster.predict_contrib(X)[0], np.zeros(120))


def test_a_training_set_without_rows_is_refused():
    code, out = _child("""
        ref = _orvane.Dataset.build(np.ones((10, 3)), np.zeros(10))
        empty = ref.build_like(np.zeros((0, 3)), np.zeros(0))
        for tier in ("0", "1", "2", "3"):
            b = _orvane.Booster(empty, {"objective": "regression", "tier": tier})
            try:
                b.train()
            except RuntimeError as e:
                print(tier, e)
            print(b.predict(np.ones((2, 3))).tolist())
    """)
    assert code == 0
    assert out.splitlines() == [line for tier in "0123" for line in
                                (f"{tier} training set has no rows", "[0.0, 0.0]")]


@pytest.mark.parametrize("cls, calls", [
    ("Booster", ["num_iterations()", "train()", "predict(np.ones((2, 3)))", "save_model('/tmp/x')"]),
    ("Dataset", ["num_data()", "num_features()", "build_like(np.zeros((3, 0)), np.zeros(3))"]),
    ("Config", ["objective", "num_class", "__setattr__('objective', 'x')"]),
])
def test_objects_made_by_new_alone_raise(cls, calls):
    # __new__ without __init__ leaves no C++ object; its methods once read
    # unconstructed memory (a Booster's mutex hung, a Dataset crashed, a
    # Config's string aborted in free()).
    lines = "\n".join(f"""
try:
    _orvane.{cls}.__new__(_orvane.{cls}).{call}
    print("accepted")
except TypeError as e:
    print(e)""" for call in calls)
    code, out = _child(lines, timeout=30)
    assert code == 0
    message = f"_orvane.{cls} object is not initialised (made by __new__ without __init__)"
    assert out.splitlines() == [message] * len(calls)
