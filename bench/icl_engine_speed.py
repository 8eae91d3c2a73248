"""Tier-5 engine speed, side by side with the PyTorch anchor in one run.

Runs, in interleaved rounds, bench/icl_engine_bench (an epoch of Train with
and without validation, the first cache build, chunked as the engine builds
it and from one batch pass, Predict) and, when PyTorch is
installed, the same network in PyTorch (t5_torch_anchor.py: a whole AdamW
step at c = 768, the cache build over 2,048 rows, cached batched prediction),
each pinned to one core, and prints the minimum over the rounds.

An epoch here is four steps at a random context count c in [384, 768]
(mean 576); the anchor's step is at c = 768.

Usage: python bench/icl_engine_speed.py [--build build/tests] [--rounds 3] [--cpu 3]
       [--anchor ../shared/bench/t5_torch_anchor.py]
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from icl_speed import keep_min, run_bench  # noqa: E402
ANCHOR_LINES = {
    "step": r"^\(c\) AdamW training step c768\+q256 +min +([0-9.]+)",
    "cache": r"^\(d2\) context cache build, 2048 rows \(whole\) +min +([0-9.]+)",
    "row": r"^\(d3\) predict with cache, 256 q rows batched, per row +min +([0-9.]+)",
}


def pinned(cmd, cpu):
    return cmd if cpu is None else ["taskset", "-c", str(cpu)] + cmd


def run_anchor(script, cpu):
    cmd = pinned([sys.executable, script, "--reps", "5", "--skip", "a,b"], cpu)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    result = {}
    for key, pattern in ANCHOR_LINES.items():
        m = re.search(pattern, out, re.M)
        if m:
            result[key] = float(m.group(1)) * 1e-3  # the anchor prints milliseconds
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/tests")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None, help="pin every run to this core (taskset)")
    parser.add_argument("--anchor", default=os.path.join(HERE, "..", "..", "shared", "bench", "t5_torch_anchor.py"))
    args = parser.parse_args()
    binary = os.path.join(args.build, "icl_engine_bench")
    with_torch = importlib.util.find_spec("torch") is not None and os.path.exists(args.anchor)
    ours, torch = {}, {}
    for r in range(args.rounds):
        print(f"round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
        keep_min(ours, run_bench(binary, ".", 0.5, args.cpu))
        if with_torch:
            keep_min(torch, run_anchor(args.anchor, args.cpu))

    fixed = ours["BM_Train/epochs:0/valid:0/iterations:1"]
    epoch = ours["BM_Train/epochs:1/valid:0/iterations:1"] - fixed
    epoch_valid = ours["BM_Train/epochs:1/valid:1/iterations:1"] - fixed
    row = ours["BM_Predict"] / 1024
    print(f"\nTier-5 engine, defaults, F 10, N 4096 (minimum of {args.rounds} rounds)")
    print(f"  epoch (4 steps), no validation:     {epoch:.2f} s  ({epoch / 4:.2f} s a step)")
    print(f"  epoch with 1,024 validation rows:   {epoch_valid:.2f} s")
    print(f"  fixed cost of a run:                {fixed:.2f} s")
    print(f"  first cache build, 2,048 rows:      {ours['BM_FirstCacheBuild']:.2f} s "
          f"(from one batch pass: {ours['BM_CacheBuildBatchPass']:.2f} s)")
    print(f"  predict: {row * 1e3:.2f} ms a row, {1 / row:.0f} rows/s")
    if torch:
        print("PyTorch anchor, same run")
        print(f"  AdamW step at c 768: {torch['step']:.2f} s (4 steps {4 * torch['step']:.2f} s); "
              f"epoch ratio {epoch / (4 * torch['step']):.2f}")
        print(f"  cache build: {torch['cache']:.2f} s; ratio {ours['BM_FirstCacheBuild'] / torch['cache']:.2f}")
        print(f"  predict: {torch['row'] * 1e3:.2f} ms a row; ratio {row / torch['row']:.2f}")
    else:
        print("PyTorch anchor skipped (torch not installed or anchor script not found)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
