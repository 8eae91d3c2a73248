import re
import threading
import time

import numpy as np
import pytest

import _orvane

Booster = _orvane.Booster
Dataset = _orvane.Dataset


def _table(n=200, f=5, kind="binary", seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f))
    t = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n)
    if kind == "binary":
        y = (t > 0).astype(np.float64)
    elif kind == "multiclass":
        y = np.digitize(t, [-0.4, 0.4]).astype(np.float64)
    else:
        y = t
    return X, y


def _trained(params, kind="binary", n=200, f=5):
    X, y = _table(n, f, kind)
    booster = Booster(Dataset.build(X, y), params)
    booster.train()
    return booster, X


def test_untrained_booster_predicts_zeros():
    X, y = _table(30)
    b = Booster(Dataset.build(X, y), {"objective": "binary"})
    assert (b.num_iterations(), b.num_tokens(), b.best_iteration()) == (0, 0, 0)
    np.testing.assert_array_equal(b.predict(X), np.zeros(30))
    np.testing.assert_array_equal(b.predict_proba(X), np.full((30, 2), 0.5))
    scores, contrib = b.predict_contrib(X)
    np.testing.assert_array_equal(scores, np.zeros(30))
    assert contrib.dtype == np.float32
    np.testing.assert_array_equal(contrib, np.zeros((30, 1), np.float32))


def test_constructor_checks():
    X, y = _table(30)
    ds = Dataset.build(X, y)
    with pytest.raises(RuntimeError, match=r"^num_tokens must be in \[1, 16\]$"):
        Booster(ds, {"objective": "binary", "num_tokens": "20"})
    with pytest.raises(TypeError):
        Booster(None)
    with pytest.raises(TypeError):
        Booster(ds, {"num_tokens": 20})


def test_binary_scores_and_probabilities():
    b, X = _trained({"objective": "binary", "num_iterations": "8"})
    raw = b.predict(X)
    assert raw.shape == (200,) and raw.dtype == np.float64
    proba = b.predict_proba(X)
    assert proba.shape == (200, 2)
    # NumPy's exp may differ from the C library's in the last bit.
    np.testing.assert_allclose(proba[:, 1], 1.0 / (np.exp(-raw) + 1.0), rtol=1e-15)
    np.testing.assert_array_equal(proba[:, 0], 1.0 - proba[:, 1])
    assert b.num_iterations() == 8 and b.num_tokens() == 8


def test_multiclass_scores_and_probabilities():
    b, X = _trained({"objective": "multiclass", "num_class": "3", "num_iterations": "5"}, "multiclass")
    raw = b.predict(X)
    assert raw.shape == (200, 3)
    proba = b.predict_proba(X)
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, e / e.sum(axis=1, keepdims=True), rtol=1e-14)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-14)


def test_contributions_are_token_weights():
    b, X = _trained({"objective": "regression", "num_iterations": "14", "num_tokens": "4"}, "regression")
    scores, contrib = b.predict_contrib(X)
    np.testing.assert_array_equal(scores, b.predict(X))
    assert contrib.shape == (200, 4) and contrib.dtype == np.float32
    np.testing.assert_allclose(contrib.sum(axis=1), 1.0, rtol=1e-5)


def test_progress_lines(capfd):
    X, y = _table(100)
    b = Booster(Dataset.build(X, y), {"objective": "binary", "num_iterations": "25", "tier": "1"})
    capfd.readouterr()
    b.train()
    err = capfd.readouterr().err
    iterations = [int(m) for m in re.findall(r"^\[ORVANE INFO\]  \[ *(\d+)\] train metric=\S+$", err, re.M)]
    assert iterations == [1] + list(range(2, 25, 2))
    assert err.endswith("[ORVANE INFO]  Training complete. Best iteration: 25\n")


def test_early_stopping_cuts_to_the_best_iteration(capfd):
    X, y = _table(300, kind="binary", seed=1)
    ds = Dataset.build(X[:150], y[:150])
    params = {"objective": "binary", "num_iterations": "60", "learning_rate": "0.5", "early_stopping_rounds": "3",
              "tier": "1", "num_tokens": "2"}
    b = Booster(ds, params)
    b.add_valid(ds.build_like(X[150:], y[150:]))
    capfd.readouterr()
    b.train()
    err = capfd.readouterr().err
    stop = re.search(r"Early stopping at iteration (\d+) \(best=(\d+)\)", err)
    assert stop is not None
    assert int(stop.group(1)) == int(stop.group(2)) + 3
    assert b.best_iteration() == int(stop.group(2)) == b.num_iterations()
    assert re.search(r"\[   1\] train metric=\S+  valid metric=\S+\n", err)
    # add_valid(None) detaches it: no validation set, no cut.
    b.add_valid(None)
    b.train()
    assert b.num_iterations() == 60


def test_predictions_are_reproducible():
    params = {"objective": "binary", "num_iterations": "6", "tier": "3", "row_context_size": "40"}
    a, X = _trained(params)
    b, _ = _trained(params)
    first = a.predict(X)
    np.testing.assert_array_equal(first, b.predict(X))
    a.train()
    np.testing.assert_array_equal(first, a.predict(X))


def test_error_messages():
    b, X = _trained({"objective": "binary", "num_iterations": "2"})
    with pytest.raises(RuntimeError, match=r"^Predict: num_features=4 does not match the 5 features the model was trained on$"):
        b.predict(X[:, :4])
    with pytest.raises(RuntimeError, match=r"^PredictContrib: num_features=6 does not match the 5 features"):
        b.predict_contrib(np.hstack([X, X[:, :1]]))
    with pytest.raises(RuntimeError, match=r"^PredictNeighbors is only available for tier=5 models$"):
        b.predict_neighbors(X, 3)
    with pytest.raises(TypeError):
        b.predict_neighbors(X, 2.5)
    with pytest.raises(ValueError, match=r"^predict_neighbors: k must be >= 0, got -1$"):
        b.predict_neighbors(X, -1)


@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_contrib", "predict_neighbors"])
def test_feature_matrices_must_be_two_dimensional(method):
    X, y = _table(30)
    b = Booster(Dataset.build(X, y), {"objective": "binary"})
    call = getattr(b, method)
    with pytest.raises(ValueError, match="ndim = 3"):
        call(X.reshape(30, 5, 1))
    with pytest.raises(ValueError, match=r"^X must be a 2-D array \(rows x features\), got ndim = 1$"):
        call(X[0])
    with pytest.raises(TypeError):
        call(X.tolist())


def test_bad_validation_sets_are_refused():
    X, y = _table(200)
    ds = Dataset.build(X[:100], y[:100])
    b = Booster(ds, {"objective": "binary", "num_iterations": "2"})
    b.train()
    before = b.predict(X)
    cases = [
        (Dataset.build(X[100:, :4], y[100:]), "validation set has 4 features, the training set 5"),
        (Dataset.build(X[100:], y[100:]), "validation set is binned differently from the training set"),
        (ds.build_like(X[:0], y[:0]), "validation set has no rows"),
    ]
    for valid, message in cases:
        b.add_valid(valid)
        with pytest.raises(RuntimeError, match=message):
            b.train()
        np.testing.assert_array_equal(b.predict(X), before)


def test_other_threads_run_while_training():
    X, y = _table(3000, 10)
    b = Booster(Dataset.build(X, y), {"objective": "binary", "num_iterations": "15"})
    ticks = 0
    worker = threading.Thread(target=b.train)
    worker.start()
    while worker.is_alive():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks > 5
    assert b.num_iterations() == 15


def test_calls_from_several_threads_are_serialised():
    b, X = _trained({"objective": "binary", "num_iterations": "10", "tier": "2"})
    expected = b.predict(X)
    results, errors = [], []

    def predict():
        try:
            for _ in range(5):
                results.append(b.predict(X))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=predict) for _ in range(4)] + [threading.Thread(target=b.train)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 20
    for r in results:
        np.testing.assert_array_equal(r, expected)
