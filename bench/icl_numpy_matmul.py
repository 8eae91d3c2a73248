"""NumPy's float32 matmul on the tier-5 linear-map shapes, one BLAS thread.

The calibration that bench/icl_speed.py prints beside BM_LinearMap of
bench/icl_kernels_bench.cc: seconds of x @ W for x (rows x in) and W
(in x out), the minimum over the repetitions; GFLOP/s count a multiply-add as
two. Usage: python bench/icl_numpy_matmul.py [--repeat N]
"""
import argparse
import os
import sys
import time

# One BLAS thread, set before NumPy loads its BLAS.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

SHAPES = [(10240, 64, 64), (10240, 64, 128), (10240, 128, 64), (1024, 128, 128), (1024, 128, 256), (1024, 256, 128)]


def measure(repeat: int = 200) -> dict:
    """{(rows, in, out): minimum seconds of one matmul}."""
    rng = np.random.default_rng(1)
    best = {}
    for rows, a, o in SHAPES:
        x = rng.uniform(-1, 1, (rows, a)).astype(np.float32)
        w = rng.uniform(-1, 1, (a, o)).astype(np.float32)
        y = np.empty((rows, o), np.float32)
        t_min = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            np.matmul(x, w, out=y)
            t_min = min(t_min, time.perf_counter() - t0)
        best[(rows, a, o)] = t_min
    return best


def measure_backward(repeat: int = 200) -> dict:
    """{(rows, in, out): (seconds of a.T @ g, seconds of g @ W.T)}, the weight
    and input gradients of the same maps, minimum over the repetitions."""
    rng = np.random.default_rng(2)
    best = {}
    for rows, a, o in SHAPES:
        x = rng.uniform(-1, 1, (rows, a)).astype(np.float32)
        g = rng.uniform(-1, 1, (rows, o)).astype(np.float32)
        w = rng.uniform(-1, 1, (a, o)).astype(np.float32)
        gw = np.empty((a, o), np.float32)
        dx = np.empty((rows, a), np.float32)
        t_w = t_x = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            np.matmul(x.T, g, out=gw)
            t1 = time.perf_counter()
            np.matmul(g, w.T, out=dx)
            t2 = time.perf_counter()
            t_w, t_x = min(t_w, t1 - t0), min(t_x, t2 - t1)
        best[(rows, a, o)] = (t_w, t_x)
    return best


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()
    for (rows, a, o), t in measure(args.repeat).items():
        print(f"numpy_matmul/rows:{rows}/in:{a}/out:{o} GFLOPs={2.0 * rows * a * o / t * 1e-9:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
