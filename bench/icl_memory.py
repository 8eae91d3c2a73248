#!/usr/bin/env python3
"""Tier-5 memory: what train() and the first prediction hold, beside the
context cache they need.

    PYTHONPATH=build/py python3 bench/icl_memory.py [--features 100] [--rows 4096]
        [--context 2048] [--episode 256] [--epochs 1] [--valid 0]

For each feature count (--features takes a comma-separated list) a fresh child
process builds a random binary table of --rows rows, trains the default network
(d 64, r 128, G 3, T 4) at tier 5 with `context_size` --context,
`icl_episode_rows` --episode and `icl_epochs` --epochs (with --valid rows
of validation set, whose metric builds a cache over the validation context
every epoch), then predicts 256 rows. The child reads its resident memory (VmRSS) and its peak (VmHWM, reset
through /proc/self/clear_refs before each phase; Linux 4.0 or later) and
reports, over the resident memory just before train():

- train() peak: the highest resident memory during train();
- held after train(): what stays resident when it returns;
- first predict peak and held after it (the context cache is built then).

The cached keys and values are 4 bytes x n x (2 G F d + 2 T r) for the n
context rows: every grid layer's sample-attention keys and values of every
cell, every in-context layer's of every row. Each figure is printed in MB and
as a multiple of that size.
"""

import argparse
import json
import os
import subprocess
import sys

WIDTHS = {"icl_d_model": 64, "icl_row_dim": 128, "icl_grid_layers": 3, "icl_icl_layers": 4}  # the defaults


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"{key} not in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def cache_mb(features, context_rows):
    d, r = WIDTHS["icl_d_model"], WIDTHS["icl_row_dim"]
    G, T = WIDTHS["icl_grid_layers"], WIDTHS["icl_icl_layers"]
    return 4.0 * context_rows * (2 * G * features * d + 2 * T * r) / 2**20


def child(args):
    import numpy as np
    import _orvane

    rng = np.random.default_rng(0)
    X = rng.standard_normal((args.rows, int(args.features))).astype(np.float32)
    y = (X[:, 0] + X[:, 1] > 0).astype(np.float32)
    ds = _orvane.Dataset.build(X, y, params={"tier": "5"})
    params = {"objective": "binary", "tier": "5", "seed": "1", "context_size": str(args.context),
              "icl_episode_rows": str(args.episode), "icl_epochs": str(args.epochs)}
    params.update({k: str(v) for k, v in WIDTHS.items()})
    booster = _orvane.Booster(ds, params)
    if args.valid > 0:
        Xv = rng.standard_normal((args.valid, X.shape[1])).astype(np.float32)
        booster.add_valid(ds.build_like(Xv, (Xv[:, 0] + Xv[:, 1] > 0).astype(np.float32)))
    out = {}
    base = status_mb("VmRSS")
    reset_peak()
    booster.train()
    out["train_peak"] = status_mb("VmHWM") - base
    out["train_held"] = status_mb("VmRSS") - base
    reset_peak()
    booster.predict(X[:256])
    out["predict_peak"] = status_mb("VmHWM") - base
    out["predict_held"] = status_mb("VmRSS") - base
    out["base"] = base
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features", default="100")
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--context", type=int, default=2048)
    parser.add_argument("--episode", type=int, default=256)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--valid", type=int, default=0)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0
    print(f"tier 5, default network, {args.rows} rows, context {args.context}, episodes of {args.episode} rows, "
          f"{args.epochs} epoch(s), {args.valid} validation rows; MB over the resident memory before train() (x the cached keys and values)")
    print("| features | cached keys and values | train() peak | held after train() | first predict peak "
          "| held after it | resident before train() |")
    print("|---|---|---|---|---|---|---|")
    for features in [int(f) for f in args.features.split(",")]:
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--features", str(features), "--rows",
               str(args.rows), "--context", str(args.context), "--episode", str(args.episode), "--epochs",
               str(args.epochs), "--valid", str(args.valid)]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            return run.returncode
        m = json.loads(run.stdout.strip().splitlines()[-1])
        kv = cache_mb(features, min(args.rows, args.context))
        cells = [f"{m[k]:.0f} ({m[k] / kv:.2f}x)" for k in ("train_peak", "train_held", "predict_peak", "predict_held")]
        print(f"| {features} | {kv:.0f} | " + " | ".join(cells) + f" | {m['base']:.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
