"""Tier-5 speed figures, measured side by side in one run.

Runs, in interleaved rounds, bench/icl_kernels_bench (linear map and its
weight and input gradients), NumPy's float32 matmul on the same shapes
(bench/icl_numpy_matmul.py, one BLAS thread), bench/icl_forward_bench (forward
pass, its parts, prediction) and bench/icl_backward_bench (backward pass, a
training step, the backward's parts), each pinned to one core, and prints the
minimum over the rounds of every figure with the ratios the goals are stated
in.

Usage: python bench/icl_speed.py [--build build/tests] [--rounds 3] [--cpu 3]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import icl_numpy_matmul  # noqa: E402  (sets one BLAS thread before NumPy loads)

BACKWARD_PARTS = ["dense (weight, bias and input gradients)", "sample attention", "in-context attention",
                  "feature attention", "layer norm (output recomputed)", "GELU and its derivative (tanhf)",
                  "masked copies (p > 0)", "expf calls alone (vmath::ExpArray)"]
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
    backward = os.path.join(args.build, "icl_backward_bench")
    ours, numpy_best, numpy_grad, fwd, bwd = {}, {}, {}, {}, {}
    for r in range(args.rounds):
        print(f"round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
        keep_min(ours, run_bench(kernels, "LinearMap|Gradient", 0.3, args.cpu))
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        keep_min(numpy_best, icl_numpy_matmul.measure(100))
        for shape, (t_w, t_x) in icl_numpy_matmul.measure_backward(100).items():
            keep_min(numpy_grad, {(shape, "w"): t_w, (shape, "x"): t_x})
        keep_min(fwd, run_bench(forward, ".", 1.0, args.cpu))
        keep_min(bwd, run_bench(backward, ".", 1.0, args.cpu))

    print("\nLinear map, GFLOP/s (minimum time of %d rounds)" % args.rounds)
    print("| rows x in -> out | ours | NumPy float32 matmul | ratio |")
    print("|---|---|---|---|")
    for rows, a, o in icl_numpy_matmul.SHAPES:
        flops = 2.0 * rows * a * o
        t = ours[f"BM_LinearMap/rows:{rows}/in:{a}/out:{o}"]
        tn = numpy_best[(rows, a, o)]
        print(f"| {rows} x {a} -> {o} | {flops / t * 1e-9:.1f} | {flops / tn * 1e-9:.1f} | {tn / t:.2f} |")

    print("\nWeight gradient (grad_W += a.T g) and input gradient (dx = g W.T) of the same maps, GFLOP/s")
    print("| rows x in -> out | weight: ours | NumPy a.T @ g | ratio | input: ours | NumPy g @ W.T | ratio |")
    print("|---|---|---|---|---|---|---|")
    for rows, a, o in icl_numpy_matmul.SHAPES:
        flops = 2.0 * rows * a * o
        tw = ours[f"BM_WeightGradient/rows:{rows}/in:{a}/out:{o}"]
        tx = ours[f"BM_InputGradient/rows:{rows}/in:{a}/out:{o}"]
        nw, nx = numpy_grad[((rows, a, o), "w")], numpy_grad[((rows, a, o), "x")]
        print(f"| {rows} x {a} -> {o} | {flops / tw * 1e-9:.1f} | {flops / nw * 1e-9:.1f} | {nw / tw:.2f} "
              f"| {flops / tx * 1e-9:.1f} | {flops / nx * 1e-9:.1f} | {nx / tx:.2f} |")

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
    # The backward pass: 2 x dense + 2.5 x attention; its parts' shares.
    sample = G * 4 * F * d * P
    incontext = 4 * r * T * P
    feature = G * 4 * n * F * F * d
    back_flops = 2 * dense + 2.5 * (flops - dense)
    print("\nBackward pass at the defaults (2 x dense + 2.5 x attention = %.3g FLOP)" % back_flops)
    for p in (0, 10):
        t = bwd[f"BM_Backward/p_percent:{p}"]
        ts = bwd[f"BM_Step/p_percent:{p}"]
        print(f"  dropout {p / 100:.1f}: backward {t * 1e3:.0f} ms, {back_flops / t * 1e-9:.1f} GFLOP/s; "
              f"step (Forward, Loss, Backward) {ts * 1e3:.0f} ms, {(flops + back_flops) / ts * 1e-9:.1f} GFLOP/s")
    part_flops = [2 * dense, 2.5 * sample, 2.5 * incontext, 2.5 * feature, None, None, None, None]
    t_back = bwd["BM_Backward/p_percent:0"]
    print("  split (each part alone over one pass's buffers and counts):")
    counted = 0.0
    for i, name in enumerate(BACKWARD_PARTS):
        t = bwd[f"BM_BackwardPart/part:{i}"]
        rate = f"{part_flops[i] / t * 1e-9:6.1f} GFLOP/s" if part_flops[i] else ""
        print(f"    {name:42s} {t * 1e3:7.1f} ms  {t / t_back * 100:4.0f}%  {rate}")
        if i not in (6, 7):  # masks only with p > 0; expf is inside the attentions
            counted += t
    print(f"    {'the rest (pooling, label and cell embeddings, copies)':42s} {(t_back - counted) * 1e3:7.1f} ms"
          f"  {(t_back - counted) / t_back * 100:4.0f}%")
    numpy_rate = sum(2.0 * rows * a * o / numpy_best[(rows, a, o)] for rows, a, o in icl_numpy_matmul.SHAPES) / len(
        icl_numpy_matmul.SHAPES)
    print(f"  NumPy matmul on the network's shapes, mean: {numpy_rate * 1e-9:.1f} GFLOP/s; backward at "
          f"{back_flops / t_back / numpy_rate:.2f}x of it, dense part at "
          f"{2 * dense / bwd['BM_BackwardPart/part:0'] / numpy_rate:.2f}x")

    print("\nPrediction against a cached context of 2048 rows, 256 rows")
    print(f"  batched:          {fwd['BM_PredictRows/n_ctx:2048/per_call:0'] / 256 * 1e3:.2f} ms per row")
    print(f"  one row per call: {fwd['BM_PredictRows/n_ctx:2048/per_call:1'] / 256 * 1e3:.2f} ms per row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
