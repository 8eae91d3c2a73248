"""Child process of the side-by-side benchmark: trains one library on one case
and writes its figures as JSON.

    python bench/compare_runners.py SPEC.json

Each run lives in its own process so that thread settings are applied before
the library is imported and so that the peak resident memory belongs to that
run alone. The parent sets OMP_NUM_THREADS=1 in the environment; each library
is also told to use one thread through its own setting.
"""

import json
import os
import pickle
import re
import resource
import sys
import tempfile
import time
import traceback

import numpy as np


def peak_rss_mb():
    """Peak resident memory of this process in MB.

    On Linux ru_maxrss survives execve: a child started by vfork/exec from the
    parent (which holds every case's arrays) starts with the parent's peak.
    VmHWM belongs to the process's own address space, so it is read there;
    getrusage serves elsewhere (macOS reports bytes)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / (1024.0 * 1024.0) if sys.platform == "darwin" else peak / 1024.0


# --------------------------------------------------------------------------
# Held-out quality, computed here from raw scores so that every library is
# judged by the same formulas.

def _sigmoid(s):
    return 1.0 / (1.0 + np.exp(-s))


def binary_logloss(y, s):
    p = np.clip(_sigmoid(s), 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def multi_logloss(y, s):
    m = s.max(axis=1, keepdims=True)
    lse = np.log(np.exp(s - m).sum(axis=1)) + m[:, 0]
    return float(np.mean(lse - s[np.arange(len(y)), y.astype(np.int64)]))


def auc(y, s):
    # Mann-Whitney statistic with mid-ranks for ties.
    order = np.argsort(s, kind="mergesort")
    ss = s[order]
    ranks = np.empty(len(s), dtype=np.float64)
    i = 0
    while i < len(ss):
        j = i
        while j + 1 < len(ss) and ss[j + 1] == ss[i]:
            j += 1
        ranks[order[i:j + 1]] = 0.5 * (i + j) + 1.0
        i = j + 1
    pos = y > 0.5
    n_pos, n_neg = int(pos.sum()), int((~pos).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def mean_ndcg(y, s, sizes, k=10):
    # Gain 2^y - 1, discount 1/log2(rank + 2); a group without a relevant
    # document scores 0. Equal scores keep row order.
    disc = 1.0 / np.log2(np.arange(k) + 2.0)
    total, start = 0.0, 0
    for m in sizes:
        yy, sc = y[start:start + m], s[start:start + m]
        start += m
        kk = min(k, m)
        gain = 2.0 ** yy - 1.0
        ideal = np.sort(gain)[::-1][:kk] @ disc[:kk]
        if ideal > 0:
            total += gain[np.argsort(-sc, kind="mergesort")][:kk] @ disc[:kk] / ideal
    return total / max(len(sizes), 1)


def quality(task, y, s, sizes=None):
    if task == "binary":
        return {"auc": auc(y, s), "logloss": binary_logloss(y, s), "accuracy": float(np.mean((s > 0) == (y > 0.5)))}
    if task == "multiclass":
        return {"logloss": multi_logloss(y, s), "accuracy": float(np.mean(s.argmax(axis=1) == y.astype(np.int64)))}
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((s - y) ** 2)))}
    return {"ndcg@10": mean_ndcg(y, s, sizes)}


def curve_loss(task, y, s, sizes=None):
    """The loss drawn against training time: log-loss, RMSE or 1 - NDCG@10."""
    q = quality(task, y, s, sizes)
    return q["rmse"] if task == "regression" else (1.0 - q["ndcg@10"] if task == "ranking" else q["logloss"])


# --------------------------------------------------------------------------
# One adapter per library. fit() returns (binning seconds or None, boosting
# seconds); raw() gives raw scores (N,) or (N, K); staged_many(ks) the raw
# scores after the first k iterations for each k in ks.

class Runner:
    trees_per_iter = 1
    module = None  # imported by prepare(), before the memory baseline

    def __init__(self, spec, data):
        self.spec, self.data = spec, data
        self.task, self.k = spec["task"], spec["num_class"]
        self.leaves, self.iters, self.lr = spec["leaves"], spec["iterations"], spec["learning_rate"]
        if self.task == "multiclass":
            self.trees_per_iter = self.k

    def prepare(self):
        import importlib
        self.lib = importlib.import_module(self.module)

    def save(self, path):
        self.model.save_model(path)

    def timed_fit(self, build, boost):
        """Runs build() (the binned data set), then boost(data) (the model);
        returns both times."""
        t0 = time.perf_counter()
        data = build()
        t1 = time.perf_counter()
        self.model = boost(data)
        return t1 - t0, time.perf_counter() - t1

    def staged(self, X, k):
        return None

    def staged_many(self, X, ks):
        return {k: self.staged(X, k) for k in ks}


class LightGBMRunner(Runner):
    ext, module = ".txt", "lightgbm"

    def fit(self):
        lgb, d = self.lib, self.data
        obj = {"binary": "binary", "multiclass": "multiclass", "regression": "regression", "ranking": "lambdarank"}
        p = {"objective": obj[self.task], "num_leaves": self.leaves, "max_depth": -1, "learning_rate": self.lr,
             "num_threads": 1, "max_bin": 255, "min_data_in_leaf": 20, "min_sum_hessian_in_leaf": 1e-3,
             "lambda_l2": 1.0, "verbose": -1, "seed": 0, "deterministic": True}
        if self.task == "multiclass":
            p["num_class"] = self.k
        times = self.timed_fit(
            lambda: lgb.Dataset(d["X_train"], d["y_train"], group=d.get("groups_train"), params=p).construct(),
            lambda ds: lgb.train(p, ds, num_boost_round=self.iters))
        self.iterations = self.model.current_iteration()
        return times

    def raw(self, X, model=None):
        return (model or self.model).predict(X, raw_score=True, num_threads=1)

    def staged(self, X, k):
        return self.model.predict(X, raw_score=True, num_iteration=k, num_threads=1)

    def load(self, path):
        return self.lib.Booster(model_file=path)


class XGBoostRunner(Runner):
    ext, module = ".ubj", "xgboost"

    def fit(self):
        xgb, d = self.lib, self.data
        obj = {"binary": "binary:logistic", "multiclass": "multi:softprob", "regression": "reg:squarederror",
               "ranking": "rank:ndcg"}
        p = {"objective": obj[self.task], "tree_method": "hist", "grow_policy": "lossguide", "max_leaves": self.leaves,
             "max_depth": 0, "eta": self.lr, "nthread": 1, "max_bin": 255, "min_child_weight": 1e-3, "lambda": 1.0,
             "verbosity": 0, "seed": 0}
        if self.task == "multiclass":
            p["num_class"] = self.k
        qid = None
        if "groups_train" in d:
            qid = np.repeat(np.arange(len(d["groups_train"]), dtype=np.int32), d["groups_train"])
            p["eval_metric"] = "ndcg@10"
        times = self.timed_fit(
            lambda: xgb.QuantileDMatrix(d["X_train"], d["y_train"], qid=qid, max_bin=255, nthread=1),
            lambda dm: xgb.train(p, dm, num_boost_round=self.iters))
        self.iterations = self.model.num_boosted_rounds()
        return times

    def raw(self, X, model=None):
        return (model or self.model).inplace_predict(X, predict_type="margin")

    def staged(self, X, k):
        return self.model.inplace_predict(X, predict_type="margin", iteration_range=(0, k))

    def load(self, path):
        b = self.lib.Booster(model_file=path)
        b.set_param({"nthread": 1})
        return b


class SklearnRunner(Runner):
    ext = ".pkl"

    def prepare(self):
        if self.task == "ranking":
            raise NotImplementedError("no ranking objective")
        try:
            from threadpoolctl import threadpool_limits
            threadpool_limits(1)
        except ImportError:
            pass  # OMP_NUM_THREADS=1 from the parent already holds
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        self.cls = HistGradientBoostingRegressor if self.task == "regression" else HistGradientBoostingClassifier

    def fit(self):
        import contextlib
        import io
        cls = self.cls
        self.model = cls(learning_rate=self.lr, max_iter=self.iters, max_leaf_nodes=self.leaves, max_depth=None,
                         min_samples_leaf=20, l2_regularization=1.0, max_bins=255, early_stopping=False,
                         random_state=0, verbose=1)
        # Binning runs inside fit(); its time is read from the verbose report.
        out = io.StringIO()
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(out):
            self.model.fit(self.data["X_train"], self.data["y_train"])
        total = time.perf_counter() - t0
        self.model.set_params(verbose=0)
        self.iterations = self.model.n_iter_
        m = re.search(r"Binning [0-9.]+ GB of training data: ([0-9.]+) s", out.getvalue())
        if m:
            return float(m.group(1)), total - float(m.group(1))
        return None, total

    def _score(self, model, X):
        return model.predict(X) if self.task == "regression" else model.decision_function(X)

    def raw(self, X, model=None):
        return self._score(model or self.model, X)

    def staged_many(self, X, ks):
        # One pass over the staged generator: each step adds one iteration.
        it = (self.model.staged_predict(X) if self.task == "regression" else self.model.staged_decision_function(X))
        want = set(ks)
        return {i: s for i, s in enumerate(it, 1) if i in want}

    def save(self, path):
        with open(path, "wb") as f:
            pickle.dump(self.model, f, protocol=pickle.HIGHEST_PROTOCOL)

    def load(self, path):
        with open(path, "rb") as f:
            return pickle.load(f)


class OrvaneRunner(Runner):
    ext, module = ".orv", "_orvane"

    def _params(self):
        tier = self.spec["tier"]
        obj = {"binary": "binary", "multiclass": "multiclass", "regression": "l2", "ranking": "lambdarank"}
        ds = {"max_bin": "255", "tier": str(tier), "seed": "0"}
        bp = {"objective": obj[self.task], "num_iterations": str(self.iters), "learning_rate": repr(self.lr),
              "tier": str(tier), "token_num_leaves": str(self.leaves),
              "gate_num_leaves": str(self.spec.get("gate_leaves") or self.leaves),
              "min_data_in_leaf": "20", "min_sum_hessian_in_leaf": "0.001", "lambda_v": "1.0", "seed": "0"}
        if self.task == "multiclass":
            bp["num_class"] = str(self.k)
        return ds, bp

    def fit(self):
        _orvane, d = self.lib, self.data
        ds_params, self.params = self._params()

        def boost(ds):
            self.train_ds = ds
            b = _orvane.Booster(ds, self.params)
            b.train()
            return b

        times = self.timed_fit(
            lambda: _orvane.Dataset.build(d["X_train"], d["y_train"], groups=d.get("groups_train"), params=ds_params),
            boost)
        self.iterations = self.model.num_iterations()
        # A block's token trees carry its output; the gate tree grown beside
        # them is counted in the time, not as a tree.
        self.trees_per_iter = max(self.model.num_tokens(), 1)
        return times

    def raw(self, X, model=None):
        return (model or self.model).predict(X)

    def save(self, path):
        if not hasattr(self.model, "save_model"):
            raise NotImplementedError("Booster.save_model is not available in this build")
        super().save(path)

    def load(self, path):
        # A Booster needs a training set; making one is not part of the load.
        b = self.lib.Booster(self.train_ds, self.params)
        t0 = time.perf_counter()
        b.load_model(path)
        self.load_only = time.perf_counter() - t0
        return b

    def curve(self, ks):
        """Held-out metric after the iterations ks, from the progress lines of
        a second run with the test set attached. The timed run has no
        validation set, so its time is not charged with scoring the test rows."""
        d = self.data
        valid = self.train_ds.build_like(d["X_test"], d["y_test"], groups=d.get("groups_test"))
        b = self.lib.Booster(self.train_ds, self.params)
        b.add_valid(valid)
        with tempfile.TemporaryFile(mode="w+b") as log:
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(log.fileno(), 2)
            try:
                b.train()
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
        pts = {int(m.group(1)): float(m.group(2))
               for m in re.finditer(r"\[\s*(\d+)\] train metric=\S+\s+valid metric=(\S+)", text)}
        return [[k, pts[k]] for k in ks if k in pts]


RUNNERS = {"lightgbm": LightGBMRunner, "xgboost": XGBoostRunner, "sklearn": SklearnRunner, "orvane": OrvaneRunner}


def _timed_predict(fn, X, min_seconds):
    fn(X[: min(len(X), 100)])  # first call may build caches
    best, spent, reps = float("inf"), 0.0, 0
    while reps < 1 or (spent < min_seconds and reps < 5):
        t0 = time.perf_counter()
        out = fn(X)
        dt = time.perf_counter() - t0
        best, spent, reps = min(best, dt), spent + dt, reps + 1
    return np.asarray(out, dtype=np.float64), best


def run(spec):
    res = {"notes": []}
    data = dict(np.load(spec["data"]))
    r = RUNNERS[spec["library"]](spec, data)
    r.prepare()
    res["rss_base_mb"] = peak_rss_mb()
    bin_s, fit_s = r.fit()
    res["rss_fit_mb"] = peak_rss_mb()
    res.update(bin_s=bin_s, fit_s=fit_s, iterations=int(r.iterations), trees_per_iter=int(r.trees_per_iter))

    X, y, sizes = data["X_test"], data["y_test"], data.get("groups_test")
    s, pred_s = _timed_predict(r.raw, X, spec["predict_seconds"])
    res["predict_rows_per_s"] = len(X) / pred_s if pred_s > 0 else None
    res["quality"] = quality(r.task, y, s, sizes)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model" + r.ext)
        try:
            r.save(path)
            res["model_bytes"] = os.path.getsize(path)
            loads = []
            for _ in range(3):
                t0 = time.perf_counter()
                m2 = r.load(path)
                loads.append(getattr(r, "load_only", time.perf_counter() - t0))
            res["load_s"] = min(loads)
            diff = float(np.max(np.abs(np.asarray(r.raw(X[:1000], m2), dtype=np.float64) - s[:1000])))
            if not diff <= 1e-6 * max(1.0, float(np.max(np.abs(s[:1000])))):
                res["notes"].append(f"reloaded model predicts differently (max diff {diff:.3g})")
        except NotImplementedError as e:
            res["notes"].append(f"model file skipped, {e}")

    ks = spec.get("curve_iterations") or []
    if ks and hasattr(r, "curve"):
        res["curve"] = [[k, v] for k, v in r.curve(ks)]
    elif ks:
        staged = r.staged_many(X, ks)
        res["curve"] = [[k, curve_loss(r.task, y, np.asarray(staged[k], dtype=np.float64), sizes)]
                        for k in ks if staged.get(k) is not None]
    res["rss_end_mb"] = peak_rss_mb()
    return res


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    try:
        res = run(spec)
    except NotImplementedError as e:
        res = {"skipped": str(e)}
    except Exception as e:  # reported by the parent beside the table
        res = {"error": f"{type(e).__name__}: {e}", "traceback": traceback.format_exc()}
    with open(spec["out"], "w") as f:
        json.dump(res, f)


if __name__ == "__main__":
    main()
