#!/usr/bin/env python3
"""Tier 5 on small tables: its small-table settings against tier 0 and the
default tier 2 on tables that ship with scikit-learn (no download).

    PYTHONPATH=build/py python3 bench/icl_small_tables.py --cpu 7 --seeds 0,1,2   # the README table
    PYTHONPATH=build/py python3 bench/icl_small_tables.py --tables digits --tiers 5 --set icl_epochs=20

Every table is split once (70 % training, 30 % held out, `random_state` 0) and
every training runs in its own child process with one thread (pinned with
taskset when --cpu is given). The held-out metric is the ROC AUC for a binary
table, the accuracy for a multiclass one and the RMSE for regression; the
seconds are those of `Dataset.build` plus `Booster.train`. The report is a
Markdown table on standard output.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import child_env, cpu_model  # noqa: E402

# Settings that train the network well on a few hundred to a few thousand
# rows (README, "Settings for small tables", says what else was tried): a
# narrow network and short episodes, so that an epoch is several optimiser
# steps rather than one or two, a learning rate that suits the small width,
# and 80 epochs (40 leave digits 0.02 behind; 160 overfit the smallest tables,
# since without a validation set the last epoch is kept).
SMALL_TABLE_SETTINGS = {
    "icl_d_model": "16", "icl_row_dim": "32", "icl_heads": "2", "icl_grid_layers": "1", "icl_icl_layers": "2",
    "icl_episode_rows": "128", "context_size": "512", "icl_epochs": "80", "icl_lr": "1e-2",
}

# name: (loader, task). The two synthetic tables (3,000 rows each) are smooth
# functions of a few features, where a network can do well: Friedman's first
# regression function (noise 1.0, so the best RMSE is about 1) and Hastie's
# binary problem, a sphere in ten dimensions (sum of squares above 9.34).
TABLES = {
    "breast_cancer": ("load_breast_cancer", "binary"),
    "digits": ("load_digits", "multiclass"),
    "wine": ("load_wine", "multiclass"),
    "iris": ("load_iris", "multiclass"),
    "diabetes": ("load_diabetes", "regression"),
    "friedman1": ("make_friedman1", "regression"),
    "hastie_10_2": ("make_hastie_10_2", "binary"),
}

TIER_LABEL = {"0": "tier 0", "2": "tier 2", "5": "tier 5, small-table settings", "5d": "tier 5, defaults"}
METRIC = {"binary": "AUC", "multiclass": "accuracy", "regression": "RMSE"}


def load_table(name):
    import numpy as np
    from sklearn import datasets, model_selection
    loader, task = TABLES[name]
    if loader == "make_friedman1":
        X, y = datasets.make_friedman1(n_samples=3000, n_features=10, noise=1.0, random_state=0)
    elif loader == "make_hastie_10_2":
        X, y = datasets.make_hastie_10_2(n_samples=3000, random_state=0)
        y = (y > 0).astype(np.float64)
    else:
        X, y = getattr(datasets, loader)(return_X_y=True)
    Xtr, Xte, ytr, yte = model_selection.train_test_split(X, y.astype(np.float64), test_size=0.3, random_state=0)
    return task, Xtr, Xte, ytr, yte


def objective_params(task, y):
    if task == "binary":
        return {"objective": "binary"}
    if task == "multiclass":
        return {"objective": "multiclass", "num_class": str(int(y.max()) + 1)}
    return {"objective": "regression"}


def held_out_metric(task, booster, X, y):
    import numpy as np
    from sklearn import metrics
    if task == "binary":
        return float(metrics.roc_auc_score(y, booster.predict_proba(X)[:, 1]))
    if task == "multiclass":
        return float(metrics.accuracy_score(y, booster.predict_proba(X).argmax(axis=1)))
    return float(np.sqrt(metrics.mean_squared_error(y, booster.predict(X))))


def child(spec):
    """One training: prints a JSON line with the metric and the seconds."""
    import _orvane
    task, Xtr, Xte, ytr, yte = load_table(spec["table"])
    params = dict(objective_params(task, ytr), **spec["params"])
    start = time.perf_counter()
    # The data set takes the booster's parameters too: its token plan follows
    # the tier (a tier-0 block trains its one token on the plan's first list).
    booster = _orvane.Booster(_orvane.Dataset.build(Xtr, ytr, params=params), params)
    booster.train()
    seconds = time.perf_counter() - start
    print(json.dumps({"metric": held_out_metric(task, booster, Xte, yte), "seconds": seconds}))


def tier_params(tier, overrides):
    if tier == "5":
        return dict(SMALL_TABLE_SETTINGS, tier="5", **overrides)
    if tier == "5d":
        return dict({"tier": "5"}, **overrides)
    return dict({"tier": tier}, **overrides)


def run_one(table, tier, overrides, cpu, timeout):
    spec = {"table": table, "params": tier_params(tier, overrides)}
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    try:
        p = subprocess.run(cmd, env=child_env(), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:.0f} s"}
    lines = p.stdout.strip().splitlines()
    if p.returncode != 0 or not lines:
        tail = (p.stderr or "").strip().splitlines()[-1:]
        return {"error": f"exit {p.returncode}: " + " ".join(tail).replace("|", "/")}
    return json.loads(lines[-1])


def instruction_sets():
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return "instruction sets unknown (no /proc/cpuinfo)"
    sets = (("AVX2", "avx2"), ("FMA", "fma"), ("AVX-512", "avx512f"))
    have = [name for name, flag in sets if flag in flags]
    lack = [f"no {name}" for name, flag in sets if flag not in flags]
    return ", ".join(([" + ".join(have)] if have else []) + lack)


def table_size(name):
    task, Xtr, Xte, _, _ = load_table(name)
    return task, len(Xtr), len(Xte), Xtr.shape[1]


def summary(results, task):
    """Metric and seconds of one tier on one table: the value of a single
    seed, or the mean over the seeds with the range of the metric."""
    failed = [r["error"] for r in results if "error" in r]
    if failed:
        return f"failed ({failed[0]})", ""
    digits = 2 if task == "regression" else 3
    metrics = [r["metric"] for r in results]
    seconds = sum(r["seconds"] for r in results) / len(results)
    cell = f"{sum(metrics) / len(metrics):.{digits}f}"
    if len(metrics) > 1:
        cell += f" ({min(metrics):.{digits}f}-{max(metrics):.{digits}f})"
    return cell, f"{seconds:.1f}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cpu", type=int, default=None, help="pin every training to this core (taskset)")
    ap.add_argument("--tables", default=",".join(TABLES), help="comma-separated tables (default: all)")
    ap.add_argument("--tiers", default="0,2,5",
                    help="comma-separated tiers: 0, 2, 5 (the small-table settings), 5d (tier 5 at its "
                         "defaults, minutes per table); default 0,2,5")
    ap.add_argument("--seeds", default="0",
                    help="comma-separated seeds; with several, each cell is the mean and the range (default 0)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a setting for every tier-5 run (repeatable), over the small-table settings")
    ap.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed for one training")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child:
        child(json.loads(a.child))
        return
    tables = [t.strip() for t in a.tables.split(",") if t.strip()]
    tiers = [t.strip() for t in a.tiers.split(",") if t.strip()]
    seeds = [s.strip() for s in a.seeds.split(",") if s.strip()]
    try:
        overrides = dict(kv.split("=", 1) for kv in a.set)
    except ValueError:
        ap.error("--set takes KEY=VALUE")
    for t in tables:
        if t not in TABLES:
            ap.error(f"unknown table {t!r} (known: {', '.join(TABLES)})")
    for t in tiers:
        if t not in TIER_LABEL:
            ap.error(f"unknown tier {t!r} (known: {', '.join(TIER_LABEL)})")

    wall = time.perf_counter()
    print(f"Machine: CPU {cpu_model()}, {instruction_sets()}; {os.cpu_count()} logical cores, one thread per "
          f"training{'' if a.cpu is None else f' pinned to core {a.cpu}'}.")
    print()
    command = ["python3", os.path.relpath(os.path.abspath(__file__))] + sys.argv[1:]
    if os.environ.get("PYTHONPATH"):
        command.insert(0, "PYTHONPATH=" + os.environ["PYTHONPATH"])
    print("Command: `" + " ".join(shlex.quote(v) for v in command) + "`")
    print()
    if "5" in tiers:
        t5 = dict(SMALL_TABLE_SETTINGS, **overrides)
        print("Tier-5 small-table settings: " + ", ".join(f"`{k}` {v}" for k, v in t5.items()) + ".")
        print()
    if len(seeds) > 1:
        print(f"Seeds {', '.join(seeds)}: each cell is the mean, with the range of the held-out metric; "
              "seconds are the mean.")
        print()
    header = "| table | task, metric | train / held-out rows | features |"
    rule = "|---|---|---|---|"
    for t in tiers:
        header += f" {TIER_LABEL[t]} | s |"
        rule += "---|---:|"
    print(header)
    print(rule, flush=True)
    for name in tables:
        task, ntr, nte, nf = table_size(name)
        line = f"| {name} | {task}, {METRIC[task]} | {ntr} / {nte} | {nf} |"
        for t in tiers:
            tier_overrides = overrides if t.startswith("5") else {}
            results = [run_one(name, t, dict(tier_overrides, seed=s), a.cpu, a.timeout) for s in seeds]
            metric, seconds = summary(results, task)
            line += f" {metric} | {seconds} |"
        print(line, flush=True)
    print()
    print(f"Whole run: {time.perf_counter() - wall:.0f} s.")


if __name__ == "__main__":
    main()
