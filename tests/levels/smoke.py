"""Trains small models at tiers 0, 2, 3 and 5, saves and predicts, and prints
one hash of every model file's bytes and every prediction's bits, so that
two runs (two instruction-set levels, or a native and an emulated
processor) can be compared by that line alone. Small enough to run under
qemu-x86_64 in well under a minute."""
import hashlib
import os
import tempfile

import numpy as np

import _orvane

rng = np.random.default_rng(7)
X = rng.normal(size=(300, 6))
X[rng.random(X.shape) < 0.05] = np.nan
y = (np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1]) * np.nan_to_num(X[:, 2]) > 0).astype(float)

digest = hashlib.sha256()
with tempfile.TemporaryDirectory() as folder:
    runs = [
        {"tier": "0", "num_iterations": "8"},
        {"tier": "2", "num_iterations": "4"},
        {"tier": "3", "num_iterations": "3"},
        {"tier": "5", "icl_epochs": "1", "icl_d_model": "8", "icl_row_dim": "16", "icl_heads": "2",
         "icl_grid_layers": "1", "icl_icl_layers": "1", "icl_episode_rows": "64", "context_size": "128"},
    ]
    for params in runs:
        params = dict(params, objective="binary")
        data = _orvane.Dataset.build(X[:240], y[:240], params={"tier": params["tier"]})
        booster = _orvane.Booster(data, params)
        booster.train()
        path = os.path.join(folder, "model.orv")
        booster.save_model(path)
        with open(path, "rb") as f:
            digest.update(f.read())
        digest.update(np.ascontiguousarray(booster.predict(X[240:]), dtype=np.float64).tobytes())
print(digest.hexdigest())
