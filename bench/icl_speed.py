"""Tier-5 speed figures, measured side by side in one run.

Runs, in interleaved rounds, bench/icl_kernels_bench (linear map), NumPy's
float32 matmul on the same shapes (bench/icl_numpy_matmul.py, one BLAS thread)
and bench/icl_forward_bench (forward pass, its parts, prediction), each pinned
to one core, and prints the minimum over the rounds of every figure with the
ratios the goals are stated in.

Usage: python bench/icl_speed.py [--build build/tests] [--rounds 3] [--cpu 3]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import icl_numpy_matmul  # noqa: E402  (sets one BLAS thread before NumPy loads)

PARTS = ["dense", "sample attention", "in-context attention", "feature attention", "pooling", "layer norm",
         "GELU", "dropout (p > 0)", "expf calls alone (vmath::ExpArray)", "the same, libm expf"]


def run_bench(binary, bench_filter, min_time, cpu):
    cmd = [binary, f"--benchmark_filter={bench_filter}", f"--benchmark_min_time={min_time}",
           "--benchmark_format=json"]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        result[b["name"]] = b["real_time"] * scale
    return result


def keep_min(best, new):
    for k, v in new.items():
        best[k] = min(best.get(k, float("inf")), v)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/tests")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None, help="pin every run to this core (taskset)")
    args = parser.parse_args()
    kernels = os.path.join(args.build, "icl_kernels_bench")
    forward = os.path.join(args.build, "icl_forward_bench")
    ours, numpy_best, fwd = {}, {}, {}
    for r in range(args.rounds):
        print(f"round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
        keep_min(ours, run_bench(kernels, "LinearMap", 0.3, args.cpu))
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        keep_min(numpy_best, icl_numpy_matmul.measure(100))
        keep_min(fwd, run_bench(forward, ".", 1.0, args.cpu))

    print("\nLinear map, GFLOP/s (minimum time of %d rounds)" % args.rounds)
    print("| rows x in -> out | ours | NumPy float32 matmul | ratio |")
    print("|---|---|---|---|")
    for rows, a, o in icl_numpy_matmul.SHAPES:
        flops = 2.0 * rows * a * o
        t = ours[f"BM_LinearMap/rows:{rows}/in:{a}/out:{o}"]
        tn = numpy_best[(rows, a, o)]
        print(f"| {rows} x {a} -> {o} | {flops / t * 1e-9:.1f} | {flops / tn * 1e-9:.1f} | {tn / t:.2f} |")

    # The network's FLOP model at the defaults (a multiply-add is two).
    c, q, F, d, r, G, T, Q, m, K = 768, 256, 10, 64, 128, 3, 4, 4, 2, 1
    n, P = c + q, c * c + q * (c + 1)
    dense = n * (G * F * d * d * (16 + 4 * m) + 2 * F * d * d + 2 * Q * d * r + T * r * r * (8 + 4 * m) + 2 * r * K)
    flops = dense + G * (4 * n * F * F * d + 4 * F * d * P) + 4 * n * Q * F * d + 4 * r * T * P
    print("\nForward pass at the defaults (F 10, 768 context + 256 query rows)")
    for p in (0, 10):
        t = fwd[f"BM_Forward/p_percent:{p}"]
        print(f"  dropout {p / 100:.1f}: {t * 1e3:.0f} ms, {flops / t * 1e-9:.1f} GFLOP/s")
    print("  split (each part alone over one pass's buffers and counts):")
    for i, name in enumerate(PARTS):
        print(f"    {name:36s} {fwd[f'BM_Part/part:{i}'] * 1e3:7.1f} ms")
    print("\nPrediction against a cached context of 2048 rows, 256 rows")
    print(f"  batched:          {fwd['BM_PredictRows/n_ctx:2048/per_call:0'] / 256 * 1e3:.2f} ms per row")
    print(f"  one row per call: {fwd['BM_PredictRows/n_ctx:2048/per_call:1'] / 256 * 1e3:.2f} ms per row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
