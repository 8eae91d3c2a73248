#!/usr/bin/env python3
"""Peak memory of one fit on the higgs-like rows of compare.py.

    python bench/fit_memory.py ROWS TIER [ITERATIONS] [--peer]

Prints the growth of the peak resident memory (VmHWM, Linux) of a child
process over the rows it loads: building the data set and training
ITERATIONS (default 3) iterations at TIER with the settings compare.py gives
every library (31 leaves; at tier 0 2 gate leaves, as compare.py --ratio;
below 10 iterations the warm-up is 1, so the attention refits run). Each fit runs in a fresh child that reads the
rows from a file, so the peak of generating them hides nothing (compare.py's
runner, as --ratio uses it). --peer adds LightGBM on the same rows and
settings, and the ratio; its figure varies between runs (run a few).
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402

import compare  # noqa: E402
import compare_data  # noqa: E402


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rows, tier = int(args[0]), int(args[1])
    iterations = int(args[2]) if len(args) > 2 else 3
    libs = ["orvane"] + (["lightgbm"] if "--peer" in sys.argv else [])
    case = next(compare_data.synthetic_cases(rows))
    grown = {}
    with tempfile.TemporaryDirectory(prefix="orvane-memory-") as tmp:
        data_path = os.path.join(tmp, "case.npz")
        np.savez(data_path, **{k: v for k, v in case.items() if isinstance(v, np.ndarray)})
        for lib in libs:
            spec = {"library": lib, "tier": tier if lib == "orvane" else None, "task": "binary", "num_class": 1,
                    "leaves": 31, "gate_leaves": 2 if tier == 0 else None, "iterations": iterations,
                    "learning_rate": 0.1, "data": data_path, "predict_seconds": 0.01, "curve_iterations": []}
            res = compare.run_child(spec, tmp, 3600)
            if "error" in res or "skipped" in res:
                sys.exit(f"{lib}: {res.get('error') or res.get('skipped')}")
            grown[lib] = res["rss_fit_mb"] - res["rss_base_mb"]
            name = f"tier {tier}" if lib == "orvane" else lib
            print(f"{name}, {rows:,} rows, {iterations} iterations: +{grown[lib]:.0f} MB peak "
                  f"({grown[lib] * 1e6 / rows:.1f} bytes per row), fit {res['fit_s']:.1f} s")
    if "lightgbm" in grown:
        print(f"peak growth over LightGBM's: {grown['orvane'] / grown['lightgbm']:.2f}")


if __name__ == "__main__":
    main()
