# Tier 5 on two small real tables from scikit-learn, against tier 1 on the
# same split: the in-context network must come close to boosting. The
# breast-cancer margin is the gap the README states (an AUC within 0.01 of
# 200 boosting iterations).
import numpy as np
import pytest

import _orvane

datasets = pytest.importorskip("sklearn.datasets")
metrics = pytest.importorskip("sklearn.metrics")
model_selection = pytest.importorskip("sklearn.model_selection")

# A small network that trains both tables in about half a minute on one core:
# short episodes give many steps per epoch.
SMALL_NETWORK = {"tier": "5", "icl_d_model": "16", "icl_row_dim": "32", "icl_heads": "2", "icl_grid_layers": "1",
                 "icl_icl_layers": "2", "icl_episode_rows": "128", "context_size": "512", "icl_epochs": "40",
                 "icl_lr": "1e-2", "seed": "0"}


def _split(loader):
    X, y = loader(return_X_y=True)
    return model_selection.train_test_split(X, y.astype(np.float64), test_size=0.3, random_state=0)


def _fit(X, y, params):
    booster = _orvane.Booster(_orvane.Dataset.build(X, y), params)
    booster.train()
    return booster


@pytest.mark.parametrize("loader, objective, iterations, score, margin", [
    (datasets.load_breast_cancer, {"objective": "binary"}, "200",
     lambda y, p: metrics.roc_auc_score(y, p[:, 1]), 0.01),
    (datasets.load_digits, {"objective": "multiclass", "num_class": "10"}, "100",
     lambda y, p: metrics.accuracy_score(y, p.argmax(axis=1)), 0.05),
])
def test_tier5_comes_close_to_tier1(loader, objective, iterations, score, margin):
    Xtr, Xte, ytr, yte = _split(loader)
    boosted = _fit(Xtr, ytr, dict(objective, tier="1", num_iterations=iterations, learning_rate="0.1"))
    in_context = _fit(Xtr, ytr, dict(SMALL_NETWORK, **objective))
    reference = score(yte, boosted.predict_proba(Xte))
    got = score(yte, in_context.predict_proba(Xte))
    assert got >= reference - margin, (got, reference)
