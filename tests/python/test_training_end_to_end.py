"""Every objective family at every block tier: training lowers the held-out
loss well below that of zero scores, and a saved model predicts the same bits."""
import numpy as np
import pytest

import _orvane

N_TRAIN, N_VALID, F = 400, 200, 5


def _table(kind, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_TRAIN + N_VALID, F))
    t = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=len(X))
    groups = None
    if kind == "regression":
        y = t
    elif kind == "binary":
        y = (t > 0).astype(float)
    elif kind == "multiclass":
        y = np.digitize(t, [-0.5, 0.5]).astype(float)
    else:  # ranking: relevance 0..3 within groups of 20
        y = np.digitize(t, [-0.8, 0.0, 0.8]).astype(float)
        groups = np.full((N_TRAIN + N_VALID) // 20, 20)
    return X, y, groups


def _valid_loss(kind, raw, y, groups):
    if kind == "regression":
        return float(np.mean((raw - y) ** 2))
    if kind == "binary":
        p = np.clip(1 / (1 + np.exp(-raw)), 1e-12, 1 - 1e-12)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if kind == "multiclass":
        z = raw - raw.max(axis=1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))
    # 1 - mean NDCG@10 over the groups
    total, start = 0.0, 0
    for size in groups:
        s, rel = raw[start:start + size], y[start:start + size]
        order = np.argsort(-s, kind="stable")[:10]
        disc = 1 / np.log2(np.arange(2, 12))
        dcg = np.sum((2 ** rel[order] - 1) * disc[:len(order)])
        ideal = np.sort(rel)[::-1][:10]
        idcg = np.sum((2 ** ideal - 1) * disc[:len(ideal)])
        total += dcg / idcg if idcg > 0 else 1.0
        start += size
    return 1 - total / len(groups)


OBJECTIVES = {"regression": ("l2", {}), "binary": ("binary", {}),
              "multiclass": ("multiclass", {"num_class": "3"}), "ranking": ("lambdarank", {})}


@pytest.mark.parametrize("tier", ["0", "1", "2", "3"])
@pytest.mark.parametrize("kind", list(OBJECTIVES))
def test_training_learns_and_saved_models_predict_the_same(kind, tier, tmp_path):
    X, y, groups = _table(kind)
    plan = {"tier": tier, "num_tokens": "3"}
    ntr_groups = None if groups is None else groups[: N_TRAIN // 20]
    nva_groups = None if groups is None else groups[N_TRAIN // 20:]
    train = _orvane.Dataset.build(X[:N_TRAIN], y[:N_TRAIN], groups=ntr_groups, params=plan)
    valid = train.build_like(X[N_TRAIN:], y[N_TRAIN:], groups=nva_groups)
    objective, extra = OBJECTIVES[kind]
    params = {"objective": objective, "num_iterations": "12", "learning_rate": "0.3",
              "token_num_leaves": "8", "gate_num_leaves": "4", "min_data_in_leaf": "10",
              "attn_warmup": "2", "row_context_size": "64", **plan, **extra}
    if kind == "ranking" and tier == "3":
        with pytest.raises(RuntimeError, match=r"^tier=3 \(cross-sample\) does not support lambdarank"):
            _orvane.Booster(train, params)
        return
    booster = _orvane.Booster(train, params)
    booster.add_valid(valid)
    booster.train()
    assert booster.num_iterations() == 12

    raw = booster.predict(X[N_TRAIN:])
    assert np.all(np.isfinite(raw))
    before = _valid_loss(kind, np.zeros_like(raw), y[N_TRAIN:], nva_groups)
    after = _valid_loss(kind, raw, y[N_TRAIN:], nva_groups)
    assert after < 0.9 * before, (before, after)

    path = str(tmp_path / "model.bin")
    booster.save_model(path)
    loaded = _orvane.Booster(train, params)
    loaded.load_model(path)
    np.testing.assert_array_equal(loaded.predict(X[N_TRAIN:]), raw)
