#!/usr/bin/env python3
"""Peak memory of one _orvane fit on the higgs-like rows of compare.py.

    python bench/fit_memory.py ROWS TIER [ITERATIONS]

Prints the growth of the process's peak resident memory (VmHWM, Linux) over
the generated rows: building the data set and training ITERATIONS (default
3) iterations at TIER with its defaults (warm-up 1, so the attention refits
run). Run it in a fresh process per figure; the rows are generated first, so
their own peak must stay below the fit's (true from about 200 000 rows at
tier 2; use compare.py --ratio for tier 0, whose children load the rows from
a file).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_data  # noqa: E402


def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    rows, tier = int(sys.argv[1]), int(sys.argv[2])
    iterations = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    case = next(compare_data.synthetic_cases(rows))
    import _orvane
    base = peak_mb()
    t0 = time.perf_counter()
    ds = _orvane.Dataset.build(case["X_train"], case["y_train"], params={"max_bin": "255", "tier": str(tier), "seed": "0"})
    params = {"objective": "binary", "num_iterations": str(iterations), "tier": str(tier), "attn_warmup": "1",
              "seed": "0"}
    _orvane.Booster(ds, params).train()
    grown = peak_mb() - base
    print(f"tier {tier}, {rows:,} rows, {iterations} iterations: +{grown:.0f} MB peak "
          f"({grown * 1e6 / rows:.0f} bytes per row), {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
