#!/usr/bin/env python3
"""Tier-0 fit time per iteration of two builds of the module beside LightGBM's.

    python bench/ratio_builds.py ROWS ROUNDS BASE_DIR NEW_DIR

Trains LightGBM and `_orvane` tier 0 from BASE_DIR and from NEW_DIR (each a
folder holding the built module, as build/py) on compare.py --ratio's
higgs-like rows and settings (31 token leaves, 2 gate leaves, 50
iterations, one thread), each fit in its own child process (compare.py's
runner), the three alternating for ROUNDS rounds, and prints the minimum of
each with the two builds' ratios to LightGBM's and to each other: a change's
effect on the tier-0 ratio measured side by side on a shared machine, where
LightGBM's own time moves by 10% from one run to the next.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402

import compare  # noqa: E402
import compare_data  # noqa: E402


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    rows, rounds = int(sys.argv[1]), int(sys.argv[2])
    builds = {"base": os.path.abspath(sys.argv[3]), "new": os.path.abspath(sys.argv[4])}
    case = next(compare_data.synthetic_cases(rows))
    best = {}
    with tempfile.TemporaryDirectory(prefix="orvane-builds-") as tmp:
        data_path = os.path.join(tmp, "case.npz")
        np.savez(data_path, **{k: v for k, v in case.items() if isinstance(v, np.ndarray)})
        for _ in range(rounds):
            for name in ("lightgbm", "base", "new"):
                lib = "lightgbm" if name == "lightgbm" else "orvane"
                if lib == "orvane":
                    os.environ["PYTHONPATH"] = builds[name]
                spec = {"library": lib, "tier": 0 if lib == "orvane" else None, "task": "binary", "num_class": 1,
                        "leaves": 31, "gate_leaves": 2, "iterations": compare.RATIO_ITERATIONS,
                        "learning_rate": 0.1, "data": data_path, "predict_seconds": 0.01, "curve_iterations": []}
                res = compare.run_child(spec, tmp, 3600)
                if "error" in res or "skipped" in res:
                    sys.exit(f"{name}: {res.get('error') or res.get('skipped')}")
                best[name] = min(best.get(name, 1e30), res["fit_s"] / max(res["iterations"], 1))
    lgb = best["lightgbm"]
    print(f"{rows:,} rows, minimum of {rounds} interleaved rounds: LightGBM {lgb * 1e3:.2f} ms an iteration; "
          f"tier 0 {best['base'] * 1e3:.2f} ms ({best['base'] / lgb:.3f}) from {builds['base']}, "
          f"{best['new'] * 1e3:.2f} ms ({best['new'] / lgb:.3f}) from {builds['new']}; "
          f"new / base {best['new'] / best['base']:.3f}")


if __name__ == "__main__":
    main()
