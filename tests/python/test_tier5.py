import os
import re
import struct

import numpy as np
import pytest

import _orvane

Booster = _orvane.Booster
Dataset = _orvane.Dataset

# F 4, d 8, r 8, 2 heads, one layer of each kind, Q 1, m 1, context 16:
# 1,417 weights for a binary classifier.
TINY = {"tier": "5", "icl_d_model": "8", "icl_row_dim": "8", "icl_heads": "2", "icl_grid_layers": "1",
        "icl_icl_layers": "1", "icl_cls_queries": "1", "icl_ffn_mult": "1", "context_size": "16",
        "icl_episode_rows": "32", "icl_epochs": "3", "icl_lr": "3e-3", "seed": "3"}


def _params(objective="binary", **extra):
    p = dict(TINY, objective=objective)
    p.update({k: str(v) for k, v in extra.items()})
    return p


def _table(n=80, f=4, kind="binary", seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f))
    X[::7, 1] = np.nan
    t = np.sin(2 * X[:, 0]) + X[:, 3] + 0.2 * rng.normal(size=n)
    if kind == "binary":
        y = (t > 0).astype(np.float64)
    elif kind == "multiclass":
        y = np.digitize(t, [-0.4, 0.4]).astype(np.float64)
    else:
        y = t
    return X, y


@pytest.fixture(scope="module")
def binary():
    X, y = _table()
    ds = Dataset.build(X, y)
    booster = Booster(ds, _params())
    booster.train()
    return ds, booster, X


def test_training_saving_and_loading_write_their_lines(capfd, tmp_path):
    X, y = _table()
    ds = Dataset.build(X, y)
    b = Booster(ds, _params())
    capfd.readouterr()
    b.train()
    err = capfd.readouterr().err.splitlines()
    epochs = [line for line in err if "[epoch" in line]
    assert [re.match(r"\[ORVANE INFO\]  \[epoch +(\d)\] train loss=[0-9.e+-]+$", line).group(1)
            for line in epochs] == ["1", "2", "3"]
    assert err[-1] == "[ORVANE INFO]  tier=5: training complete (1417 params, context=16 rows)"
    assert (b.best_iteration(), b.num_iterations(), b.num_tokens()) == (3, 0, 0)

    path = str(tmp_path / "t5.orv")
    b.save_model(path)
    other = Booster(ds, {"objective": "l2"})
    other.load_model(path)
    err = capfd.readouterr().err
    assert f"[ORVANE INFO]  ICL model saved to {path} ({os.path.getsize(path)} bytes)\n" in err
    assert f"[ORVANE INFO]  ICL model loaded from {path} (1417 params, context=16 rows)\n" in err
    assert other.best_iteration() == 0  # a file does not store it


def test_result_shapes_and_dtypes(binary):
    _, b, X = binary
    raw = b.predict(X)
    assert raw.shape == (80,) and raw.dtype == np.float64
    proba = b.predict_proba(X)
    assert proba.shape == (80, 2) and proba.dtype == np.float64
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-raw)))
    np.testing.assert_array_equal(b.predict(X), raw)  # the cache is reused, the bits stay

    idx, w = b.predict_neighbors(X[:10], 5)
    assert idx.shape == (10, 5) and idx.dtype == np.int32
    assert w.shape == (10, 5) and w.dtype == np.float32
    assert np.all(np.diff(w, axis=1) <= 0)
    assert np.all((idx >= 0) & (idx < 80))
    # Past the 16 context rows the slots are padding; all 16 weights sum to 1.
    idx, w = b.predict_neighbors(X[:10], 20)
    assert np.all(idx[:, 16:] == -1) and np.all(w[:, 16:] == 0)
    np.testing.assert_allclose(w.sum(axis=1), 1.0, rtol=1e-5)
    assert all(len(set(row[:16])) == 16 and set(row[:16]) == set(idx[0, :16]) for row in idx)
    idx, w = b.predict_neighbors(X, 0)
    assert idx.shape == (80, 0) and w.shape == (80, 0)


@pytest.mark.parametrize("objective, kind, extra, columns", [
    ("multiclass", "multiclass", {"num_class": 3}, 3),
    ("regression", "regression", {}, 1),
])
def test_other_objectives(objective, kind, extra, columns):
    X, y = _table(kind=kind)
    b = Booster(Dataset.build(X, y), _params(objective, **extra))
    b.train()
    raw = b.predict(X)
    assert raw.shape == ((80,) if columns == 1 else (80, columns))
    assert np.all(np.isfinite(raw))
    proba = b.predict_proba(X)
    assert proba.shape == (80, 2 if columns == 1 else columns) and proba.dtype == np.float64
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_wrong_kind_and_feature_count_errors(binary):
    _, b, X = binary
    with pytest.raises(RuntimeError, match=r"^predict_contrib is not supported for tier=5; use PredictNeighbors "
                                           r"\(context_neighbors\) instead$"):
        b.predict_contrib(X)
    with pytest.raises(RuntimeError, match=r"^Predict: num_features=3 does not match the 4 features the model "
                                           r"was trained on$"):
        b.predict(X[:, :3])
    with pytest.raises(RuntimeError, match=r"^PredictNeighbors: feature count mismatch$"):
        b.predict_neighbors(X[:, :3], 2)
    with pytest.raises(ValueError, match=r"^predict_neighbors: k must be >= 0, got -1$"):
        b.predict_neighbors(X, -1)


def test_early_stopping_keeps_the_best_epoch(capfd):
    X, y = _table(120)
    ds = Dataset.build(X[:80], y[:80])
    b = Booster(ds, _params(icl_lr="1e-50", early_stopping_rounds=3, icl_epochs=10))
    b.add_valid(ds.build_like(X[80:], y[80:]))
    capfd.readouterr()
    b.train()
    err = capfd.readouterr().err
    epochs = re.findall(r"\[epoch +(\d+)\] train loss=\S+  valid metric=\S+\n", err)
    assert epochs == ["1", "2", "3"]
    assert "[ORVANE INFO]  tier=5: early stopping at epoch 4 (best=1)\n" in err
    assert (b.best_iteration(), b.num_iterations()) == (1, 0)


def _parse_v4(image):
    """The file as the tier-5 layout gives it, field by field."""
    assert image[:4] == b"VOZU"
    version, hlen = struct.unpack_from("<II", image, 4)
    header = image[12:12 + hlen].decode()
    pos = 12 + hlen
    tag = image[pos]
    dims = struct.unpack_from("<10i", image, pos + 1)
    flag = image[pos + 41]
    mean, scale, n = struct.unpack_from("<ddI", image, pos + 42)
    pos += 62
    weights = np.frombuffer(image, np.float32, n, pos)
    pos += 4 * n
    rows, cols = struct.unpack_from("<ii", image, pos)
    pos += 8
    x = np.frombuffer(image, np.float32, rows * cols, pos).reshape(rows, cols)
    pos += 4 * rows * cols
    missing = np.frombuffer(image, np.uint8, rows * cols, pos).reshape(rows, cols)
    pos += rows * cols
    y = np.frombuffer(image, np.float32, rows, pos)
    row_ids = np.frombuffer(image, np.int32, rows, pos + 4 * rows)
    pos += 8 * rows
    return dict(version=version, header=header, tag=tag, dims=dims, flag=flag, mean=mean, scale=scale,
                weights=weights, rows=rows, cols=cols, x=x, missing=missing, y=y, row_ids=row_ids,
                binners_at=pos)


def test_a_saved_model_loads_into_a_tier2_booster_bit_for_bit(binary, tmp_path):
    ds, b, X = binary
    path = str(tmp_path / "t5.orv")
    b.save_model(path)
    with open(path, "rb") as f:
        image = f.read()
    v4 = _parse_v4(image)
    assert v4["version"] == 4
    assert v4["header"] == '{"objective":"binary","num_class":1,"tier":5}'
    assert v4["tag"] == 1
    assert v4["dims"] == (4, 2, 1, 8, 8, 1, 1, 2, 1, 1)
    assert (v4["flag"], v4["mean"], v4["scale"], v4["weights"].size) == (1, 0.0, 1.0, 1417)
    assert (v4["rows"], v4["cols"]) == (16, 4)
    assert np.all(v4["x"][v4["missing"] == 1] == 0)
    assert set(v4["y"]) <= {0.0, 1.0}
    assert len(set(v4["row_ids"])) == 16
    assert image[v4["binners_at"]] == 0x42
    assert struct.unpack_from("<I", image, v4["binners_at"] + 1)[0] == 4

    other = Booster(ds, {"objective": "binary", "tier": "2"})
    other.load_model(path)
    assert np.array_equal(other.predict(X).view(np.uint64), b.predict(X).view(np.uint64))
    for a, c in zip(other.predict_neighbors(X, 7), b.predict_neighbors(X, 7)):
        assert np.array_equal(a, c)
    # Its context rows are the saved ones: the weights of every row name them.
    idx, _ = other.predict_neighbors(X[:3], 16)
    assert set(idx[0]) == set(v4["row_ids"])
    with pytest.raises(RuntimeError, match=r"^predict_contrib is not supported for tier=5"):
        other.predict_contrib(X)
    again = str(tmp_path / "again.orv")
    other.save_model(again)
    with open(again, "rb") as f:
        assert f.read() == image


def test_a_block_file_loaded_afterwards_drops_the_engine(binary, tmp_path):
    ds, b, X = binary
    X2, y2 = _table()
    blocks = Booster(ds, {"objective": "binary", "num_iterations": "3", "tier": "1", "num_tokens": "2"})
    blocks.train()
    path = str(tmp_path / "blocks.orv")
    blocks.save_model(path)
    t5 = Booster(ds, _params())
    t5.train()
    t5.load_model(path)
    np.testing.assert_array_equal(t5.predict(X), blocks.predict(X))
    assert t5.num_iterations() == 3
    with pytest.raises(RuntimeError, match=r"^PredictNeighbors is only available for tier=5 models$"):
        t5.predict_neighbors(X, 2)
    t5.predict_contrib(X)


def test_a_failed_training_keeps_the_former_model(tmp_path):
    X, y = _table()
    ds = Dataset.build(X, y)
    # An objective name that no objective bears fails before the first step.
    b = Booster(ds, _params("no_such_objective"))
    b.add_valid(ds.build_like(X, y))
    with pytest.raises(RuntimeError, match=r"^Unknown objective: no_such_objective"):
        b.train()
    with pytest.raises(RuntimeError, match=r"^tier=5: model not trained/loaded$"):
        b.predict(X)
    with pytest.raises(RuntimeError, match=r"^tier=5: model not trained/loaded$"):
        b.predict_neighbors(X, 2)
    path = str(tmp_path / "former.orv")
    b.save_model(path)  # the former (untrained) model, a block-model file
    with open(path, "rb") as f:
        assert struct.unpack_from("<I", f.read(), 4)[0] == 5
    # Without a validation set the name is checked too: it once selected a
    # classifier in silence.
    c = Booster(ds, _params("no_such_objective"))
    with pytest.raises(RuntimeError, match=r"^Unknown objective: no_such_objective"):
        c.train()
    assert c.best_iteration() == 0


# A weight decay that is no number is refused by the settings check now
# (test_robustness.py); a finite one this large still overflows the weights.
@pytest.mark.parametrize("key, value", [("icl_lr", "1e39"), ("icl_weight_decay", "1e45")])
def test_a_run_whose_last_update_breaks_the_weights_fails(key, value):
    # One epoch of one episode: no later step would see the broken weights.
    X, y = _table(20)
    b = Booster(Dataset.build(X, y), _params(icl_epochs=1, **{key: value}))
    with pytest.raises(RuntimeError, match=r"^tier=5: non-finite weights after step 1$"):
        b.train()
    with pytest.raises(RuntimeError, match=r"^tier=5: model not trained/loaded$"):
        b.predict(X)
