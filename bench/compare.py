#!/usr/bin/env python3
"""Side-by-side benchmark of _orvane against the gradient-boosting libraries a
user would otherwise pick (LightGBM, XGBoost, scikit-learn's
HistGradientBoosting), on the same data, machine and run.

    python bench/compare.py            # full run: bench/RESULTS.md and the plot
    python bench/compare.py --quick    # tiny smoke run (under a minute)
    python bench/compare.py --ratio    # speed ratios of the higgs-like task, no report

Every library gets one thread, the same leaf count, 255 bins, the same
learning rate and iteration count. Each training runs in its own child
process (bench/compare_runners.py) so that thread settings and peak memory
belong to that run. Peers that are not installed are skipped and named in the
report; install them with `pip install .[bench]`.
"""

import argparse
import importlib.metadata
import importlib.util
import json
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_data  # noqa: E402

# Training rows of the binary case in a full run. _orvane's tier 2 costs about
# 25 us per row and iteration on one core, so the usual 1 M rows x 28 would
# keep all libraries and tiers busy for hours; at 50 000 rows the whole run
# takes about a quarter of an hour. `--rows 1000000 --tiers 0` measures the
# headline ratios at the usual size in a few minutes.
DEFAULT_ROWS = 50_000
PEERS = ("lightgbm", "xgboost", "sklearn")
PEER_DIST = {"lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn": "scikit-learn"}
PLOT_NAME = "compare_loss_vs_time.png"
LABEL = {"lightgbm": "LightGBM", "xgboost": "XGBoost", "sklearn": "sklearn HGB"}
LOSS_NAME = {"binary": "log-loss", "multiclass": "log-loss", "regression": "RMSE", "ranking": "1 - NDCG@10"}


def label(lib, tier=None):
    return f"_orvane tier {tier}" if lib == "orvane" else LABEL[lib]


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny sizes and few iterations (smoke test)")
    ap.add_argument("--rows", type=int, help=f"training rows of the binary case (default {DEFAULT_ROWS:,})")
    ap.add_argument("--iterations", type=int, help="boosting iterations of every run (default 100)")
    ap.add_argument("--learning-rate", type=float, default=0.1)
    ap.add_argument("--leaves", default=None, help="comma-separated leaf counts (default 31,63)")
    ap.add_argument("--libs", default="orvane," + ",".join(PEERS), help="comma-separated libraries to run")
    ap.add_argument("--tiers", default="0,1,2", help="comma-separated _orvane tiers (default 0,1,2)")
    ap.add_argument("--cases", default=None, help="comma-separated case names (default: all)")
    ap.add_argument("--out", default=None, help="output directory (default bench/; --quick: a temporary one)")
    ap.add_argument("--timeout", type=float, default=None, help="seconds allowed for one child run")
    ap.add_argument("--ratio", action="store_true",
                    help="print speed ratios on the higgs-like task (tier 0 / LightGBM per iteration, tier 0 "
                         "and tiers 1 and 2 iterations in trees and in LightGBM iterations); writes no report")
    ap.add_argument("--ratio-rows", default="200000,1000000", help="comma-separated training sizes of --ratio")
    ap.add_argument("--repeats", type=int, default=3, help="interleaved rounds of --ratio (the minimum is kept)")
    ap.add_argument("--bench-bin", default=None,
                    help="block_trainer_bench of the build under test (default: the newest under build/)")
    a = ap.parse_args(argv)
    a.rows = a.rows or (3000 if a.quick else DEFAULT_ROWS)
    a.iterations = a.iterations or (10 if a.quick else 100)
    a.leaves = [int(v) for v in (a.leaves or ("31" if a.quick else "31,63")).split(",")]
    a.libs = [v.strip() for v in a.libs.split(",") if v.strip()]
    a.tiers = [int(v) for v in a.tiers.split(",")]
    a.timeout = a.timeout or (120.0 if a.quick else 7200.0)
    a.predict_seconds = 0.05 if a.quick else 0.5
    return a


# --------------------------------------------------------------------------
# What is installed, and the machine line.

def orvane_state():
    """(usable, note): _orvane can train when its Booster has train()."""
    try:
        import _orvane
    except ImportError as e:
        return False, f"_orvane not importable ({e})"
    if not hasattr(getattr(_orvane, "Booster", None), "train"):
        return False, "_orvane.Booster has no train() in this build"
    return True, ""


def peer_installed(lib):
    return importlib.util.find_spec(lib) is not None


def version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return None


def orvane_version():
    # The module the children will import: an installed package, or a build
    # directory on PYTHONPATH.
    spec = importlib.util.find_spec("_orvane")
    if spec is None:
        return "absent"
    root = os.path.dirname(HERE)
    if not os.path.abspath(spec.origin).startswith(root + os.sep):
        return version("orvane") or "installed"
    try:
        sha = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        sha = "?"
    return f"built from the tree at {sha} ({os.path.relpath(spec.origin, root)})"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    if sys.platform == "darwin":
        try:
            return subprocess.run(["sysctl", "-n", "machdep.cpu.brand_string"], capture_output=True,
                                  text=True).stdout.strip()
        except OSError:
            pass
    return platform.processor() or platform.machine()


def machine_line(libs):
    parts = [f"CPU {cpu_model()}", f"{os.cpu_count()} logical cores (1 used per run)",
             f"{platform.system()} {platform.release()}", f"Python {platform.python_version()}",
             f"NumPy {np.__version__}", f"_orvane {orvane_version()}"]
    if hasattr(os, "getloadavg"):
        parts.insert(2, f"load average {os.getloadavg()[0]:.1f} at the start")
    for lib in PEERS:
        v = version(PEER_DIST[lib]) if lib in libs else None
        parts.append(f"{PEER_DIST[lib]} {v}" if v else f"{PEER_DIST[lib]} absent")
    return "; ".join(parts)


# --------------------------------------------------------------------------
# Running the children.

def child_env():
    env = dict(os.environ)
    for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
        env[k] = "1"
    return env


def run_child(spec, tmp, timeout):
    spec_path = os.path.join(tmp, "spec.json")
    spec["out"] = os.path.join(tmp, "result.json")
    if os.path.exists(spec["out"]):
        os.remove(spec["out"])
    with open(spec_path, "w") as f:
        json.dump(spec, f)
    cmd = [sys.executable, os.path.join(HERE, "compare_runners.py"), spec_path]
    try:
        p = subprocess.run(cmd, env=child_env(), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:.0f} s"}
    if not os.path.exists(spec["out"]):
        tail = (p.stderr or "").strip().splitlines()[-3:]
        return {"error": f"child exited with {p.returncode}: " + " | ".join(tail)}
    with open(spec["out"]) as f:
        return json.load(f)


def curve_points(iters):
    # The iterations at which _orvane writes its progress line: 1 and every
    # multiple of max(iters / 10, 1); the peers are read at the same ones.
    step = max(iters // 10, 1)
    return sorted({1} | set(range(step, iters + 1, step)))


def run_all(a, cases, libs, notes):
    rows = []
    total = len(cases) * len(a.leaves) * sum(len(a.tiers) if lib == "orvane" else 1 for lib in libs)
    done = 0
    with tempfile.TemporaryDirectory(prefix="orvane-compare-") as tmp:
        for ci, case in enumerate(cases):
            data_path = os.path.join(tmp, "case.npz")
            np.savez(data_path, **{k: v for k, v in case.items() if isinstance(v, np.ndarray)})
            for li, leaves in enumerate(a.leaves):
                for lib in libs:
                    for tier in (a.tiers if lib == "orvane" else (None,)):
                        done += 1
                        spec = {"library": lib, "tier": tier, "task": case["task"], "num_class": case["num_class"],
                                "leaves": leaves, "iterations": a.iterations, "learning_rate": a.learning_rate,
                                "data": data_path, "predict_seconds": a.predict_seconds,
                                "curve_iterations": curve_points(a.iterations) if ci == 0 and li == 0 else []}
                        t0 = time.perf_counter()
                        res = run_child(spec, tmp, a.timeout)
                        res.update(case=case["name"], task=case["task"], library=lib, tier=tier, leaves=leaves)
                        rows.append(res)
                        state = (res.get("error") or res.get("skipped") or
                                 f"fit {res['fit_s']:.2f} s, {fmt_quality(case['task'], res['quality'])}")
                        print(f"[{done}/{total}] {case['name']} leaves={leaves} {label(lib, tier)}: {state} "
                              f"({time.perf_counter() - t0:.1f} s wall)", flush=True)
                        where = f"{case['name']}/{leaves}"
                        if "skipped" in res:
                            notes.setdefault(f"{label(lib, tier)} skipped: {res['skipped']}", []).append(where)
                        for n in res.get("notes", []):
                            notes.setdefault(f"{label(lib, tier)}: {n}", []).append(where)
    return rows


# --------------------------------------------------------------------------
# Report.

def fmt_quality(task, q):
    if task == "binary":
        return f"AUC {q['auc']:.4f}, log-loss {q['logloss']:.4f}, acc {q['accuracy']:.4f}"
    if task == "multiclass":
        return f"log-loss {q['logloss']:.4f}, acc {q['accuracy']:.4f}"
    if task == "regression":
        return f"RMSE {q['rmse']:.4f}"
    return f"NDCG@10 {q['ndcg@10']:.4f}"


def derived(r, case):
    """Per-iteration, per-tree and per-cell figures of one finished run."""
    it = max(r["iterations"], 1)
    n, f = case["X_train"].shape
    return {"s_iter": r["fit_s"] / it, "ms_tree": 1e3 * r["fit_s"] / (it * r["trees_per_iter"]),
            "ns_cell": 1e9 * r["fit_s"] / (n * f * it)}


def g(v, digits=3):
    return "n/a" if v is None else f"{v:.{digits}g}"


def table(rows, case):
    head = ("| library | leaves | iters | bin s | fit s | s/iter | ms/tree | ns/(row·feat·iter) | predict rows/s "
            "| model KB | load ms | peak MB (+fit) | held-out quality |")
    out = [head, "|" + "---|" * 13]
    for r in rows:
        if r["case"] != case["name"]:
            continue
        name = label(r["library"], r["tier"])
        if "error" in r or "skipped" in r:
            why = r.get("error") or "skipped: " + r["skipped"]
            out.append(f"| {name} | {r['leaves']} | " + " | ".join(["-"] * 10) + f" | {why} |")
            continue
        d = derived(r, case)
        kb = g(r["model_bytes"] / 1024.0) if "model_bytes" in r else "n/a"
        load = g(1e3 * r["load_s"]) if "load_s" in r else "n/a"
        mem = f"{r['rss_fit_mb']:.0f} (+{r['rss_fit_mb'] - r['rss_base_mb']:.0f})"
        rps = f"{r['predict_rows_per_s']:,.0f}" if r.get("predict_rows_per_s") else "n/a"
        out.append(f"| {name} | {r['leaves']} | {r['iterations']} | {g(r['bin_s'])} | {g(r['fit_s'])} | "
                   f"{g(d['s_iter'])} | {g(d['ms_tree'])} | {g(d['ns_cell'])} | {rps} | {kb} | {load} | {mem} | "
                   f"{fmt_quality(r['task'], r['quality'])} |")
    return "\n".join(out)


def ok(r):
    return "error" not in r and "skipped" not in r


def headline(rows, case):
    """The two ratios of the headline, per leaf count, on the first case."""
    lines = []
    for leaves in sorted({r["leaves"] for r in rows}):
        sel = [r for r in rows if ok(r) and r["case"] == case["name"] and r["leaves"] == leaves]
        peers = [r for r in sel if r["library"] != "orvane"]
        orv = {r["tier"]: r for r in sel if r["library"] == "orvane"}
        if not peers or 0 not in orv:
            lines.append(f"- {leaves} leaves: no ratio (needs _orvane tier 0 and at least one peer).")
            continue
        fast = min(peers, key=lambda r: derived(r, case)["ms_tree"])
        quick = max(peers, key=lambda r: r["predict_rows_per_s"] or 0.0)
        t_ratio = {t: derived(o, case)["ms_tree"] / derived(fast, case)["ms_tree"] for t, o in orv.items()}
        p_ratio = {t: o["predict_rows_per_s"] / quick["predict_rows_per_s"] for t, o in orv.items()}
        lines.append(
            f"- {leaves} leaves: **training time per tree, _orvane tier 0 / fastest peer ({label(fast['library'])}) "
            f"= {t_ratio[0]:.2f}x** (tier 0 grows one effective tree per iteration plus a gate-tree pass, "
            f"both in its time); **prediction throughput, _orvane tier 0 / fastest peer "
            f"({label(quick['library'])}) = {p_ratio[0]:.2f}x**.")
        more = [f"tier {t}: per tree {t_ratio[t]:.2f}x, per iteration "
                f"{derived(orv[t], case)['s_iter'] / derived(fast, case)['s_iter']:.2f}x, prediction {p_ratio[t]:.2f}x"
                for t in sorted(orv) if t != 0]
        if more:
            lines.append("  Default tiers against the same peers: " + "; ".join(more) + ".")
    return lines


def plot(rows, case, path, leaves):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "Plot skipped: matplotlib is not installed"
    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=80)
    drawn = 0
    for r in rows:
        if not ok(r) or r["case"] != case["name"] or r["leaves"] != leaves or not r.get("curve"):
            continue
        it = max(r["iterations"], 1)
        # Time to reach iteration k: the binning, then k/iters of the boosting
        # time of the timed run (iterations take near-equal time).
        xs = [(r["bin_s"] or 0.0) + r["fit_s"] * k / it for k, _ in r["curve"]]
        ys = [v for _, v in r["curve"]]
        # matplotlib hides legend entries whose label starts with "_".
        ax.plot(xs, ys, marker="o", markersize=3, label=label(r["library"], r["tier"]).lstrip("_"))
        drawn += 1
    if not drawn:
        plt.close(fig)
        return "Plot skipped: no run produced a loss curve"
    ax.set_xscale("log")
    ax.set_xlabel("training time, s (one thread, log scale)")
    ax.set_ylabel(f"held-out {LOSS_NAME[case['task']]}")
    ax.set_title(f"{case['name']}, {leaves} leaves", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return None


def command_line():
    cmd = "python3 " + " ".join(shlex.quote(v) for v in [os.path.relpath(sys.argv[0])] + sys.argv[1:])
    pp = os.environ.get("PYTHONPATH")
    return (f"PYTHONPATH={shlex.quote(pp)} " if pp else "") + cmd


def tier_words(tiers):
    words = {0: "tier 0 (one token tree, one head)", 1: "tier 1", 2: "tier 2"}
    listed = [words.get(t, f"tier {t}") for t in tiers]
    text = ", ".join(listed[:-1]) + " and " + listed[-1] if len(listed) > 1 else listed[0]
    return text + (" (tiers 1 and 2 with their defaults, 8 tokens and 2 heads)" if {1, 2} & set(tiers) else "")


def end_load():
    # Other work on the machine shows in the times; the load says how much.
    return f", load average {os.getloadavg()[0]:.1f} at the end" if hasattr(os, "getloadavg") else ""


def report(a, cases, rows, notes, machine, wall):
    md = ["# _orvane beside peer libraries", "",
          f"Machine: {machine}.", "",
          f"Command: `{command_line()}` (wall time {wall / 60:.1f} min{end_load()}).", "",
          f"Settings for every library: one thread, {', '.join(map(str, a.leaves))} leaves, 255 bins, "
          f"learning rate {a.learning_rate:g}, {a.iterations} iterations, at least 20 rows per leaf, L2 penalty 1 "
          "on leaf values, no early stopping; _orvane at " + tier_words(a.tiers) + ".", "",
          "## Headline (" + cases[0]["name"] + ")", ""]
    md += headline(rows, cases[0])
    md += ["", "Ratios are of times measured side by side in this run: above 1 means _orvane takes longer "
           "per tree, or predicts more rows per second, than the peer named.", ""]
    for case in cases:
        md += [f"## {case['name']} ({case['task']})", "", case["note"] + ".", "", table(rows, case), ""]
    md += ["## Columns", "",
           "- bin s: building the library's binned data set; fit s: boosting alone (scikit-learn bins inside "
           "fit(); its binning time is read from its verbose report and taken out of fit s).",
           "- s/iter: fit s per boosting iteration. ms/tree: fit s per tree that carries output: one per "
           "iteration and class for the peers, one per token for _orvane (1 at tier 0, 8 at tiers 1 and 2, "
           "each holding every class at once for multiclass); the gate tree that _orvane grows every "
           "iteration is in the time but not counted as a tree.",
           "- ns/(row·feat·iter): fit s divided by training rows x features x iterations.",
           "- predict rows/s: raw scores for the test rows from NumPy, best of up to 5 repeats after a warm-up.",
           "- model KB, load ms: the library's own model file (LightGBM text, XGBoost UBJSON, scikit-learn "
           "pickle, _orvane binary file) and the best of 3 loads; an _orvane load is timed without "
           "making the Booster it loads into.",
           "- peak MB (+fit): peak resident memory of the child process after training (VmHWM on Linux, "
           "ru_maxrss elsewhere), and in brackets its growth during binning and training, over the imported "
           "library and the loaded data.",
           "- held-out quality: computed by this script from each library's raw test scores "
           "(NDCG@10 with gain 2^y - 1; a query without a relevant document counts 0).", ""]
    if notes:
        md += ["## Notes", ""]
        for n, where in notes.items():
            md.append(f"- {n}" + (f" (case/leaves: {', '.join(where)})." if where else "."))
        md.append("")
    return "\n".join(md)


# --------------------------------------------------------------------------
# --ratio: the speed targets as ratios measured side by side.

RATIO_ITERATIONS = 50


def find_bench_bin(given):
    if given:
        return given
    found = []
    for root, _, files in os.walk(os.path.join(os.path.dirname(HERE), "build")):
        if "block_trainer_bench" in files:
            path = os.path.join(root, "block_trainer_bench")
            found.append((os.path.getmtime(path), path))
    return max(found)[1] if found else None


def write_ratio_file(path, X, y):
    with open(path, "wb") as f:
        np.asarray(X.shape, dtype=np.int64).tofile(f)
        np.ascontiguousarray(X, dtype=np.float32).tofile(f)
        np.ascontiguousarray(y, dtype=np.float32).tofile(f)


def bench_ratios(binary, data_file, repeats, timeout):
    """Minimum over interleaved repetitions of the tree and iteration benchmarks, in seconds."""
    env = child_env()
    env["ORVANE_RATIO_DATA"] = data_file
    env.pop("ORVANE_BENCH_SMOKE", None)
    cmd = [binary, "--benchmark_filter=BM_Ratio", f"--benchmark_repetitions={repeats}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_format=json",
           "--benchmark_report_aggregates_only=false"]
    p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, check=True)
    best = {}
    for b in json.loads(p.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        name = b["run_name"]
        best[name] = min(best.get(name, 1e30), b["real_time"] * scale)
    return best


def ratio_main(a):
    sizes = [int(v) for v in a.ratio_rows.split(",")]
    binary = find_bench_bin(a.bench_bin)
    print(f"Machine: {machine_line(['lightgbm'])}.")
    print(f"Command: `{command_line()}`; bench binary {binary}.")
    print(f"Each figure: minimum over {a.repeats} interleaved rounds, one thread.")
    lines = ["| rows | LightGBM s/iter | tier 0 s/iter | tier 0 / LightGBM | one tree s | tier 0 iter / tree "
             "| tier 1 iter / tree | tier 1 iter / LightGBM iter | tier 2 iter / tree | tier 2 iter / LightGBM iter "
             "| tree / LightGBM iter | peak MB tier 0 / LightGBM |", "|" + "---|" * 12]
    with tempfile.TemporaryDirectory(prefix="orvane-ratio-") as tmp:
        for n in sizes:
            case = next(compare_data.synthetic_cases(n))
            data_path = os.path.join(tmp, "case.npz")
            np.savez(data_path, **{k: v for k, v in case.items() if isinstance(v, np.ndarray)})
            per_iter = {"lightgbm": 1e30, "orvane": 1e30}
            peak = {"lightgbm": 1e30, "orvane": 1e30}
            for _ in range(a.repeats):
                for lib in ("lightgbm", "orvane"):
                    spec = {"library": lib, "tier": 0 if lib == "orvane" else None, "task": "binary",
                            "num_class": 1, "leaves": 31, "gate_leaves": 2, "iterations": RATIO_ITERATIONS,
                            "learning_rate": a.learning_rate, "data": data_path, "predict_seconds": 0.01,
                            "curve_iterations": []}
                    res = run_child(spec, tmp, a.timeout)
                    if "error" in res or "skipped" in res:
                        sys.exit(f"{lib} at {n} rows: {res.get('error') or res.get('skipped')}")
                    per_iter[lib] = min(per_iter[lib], res["fit_s"] / max(res["iterations"], 1))
                    peak[lib] = min(peak[lib], res["rss_fit_mb"] - res["rss_base_mb"])
            tree = it0 = it1 = it2 = None
            if binary:
                raw = os.path.join(tmp, "ratio.bin")
                write_ratio_file(raw, case["X_train"], case["y_train"])
                best = bench_ratios(binary, raw, a.repeats, a.timeout)
                tree = best.get("BM_RatioTree")
                it0 = best.get("BM_RatioIteration/tier:0")
                it1 = best.get("BM_RatioIteration/tier:1")
                it2 = best.get("BM_RatioIteration/tier:2")
            ratio = per_iter["orvane"] / per_iter["lightgbm"]
            div = (lambda v: f"{v / tree:.2f}" if v and tree else "n/a")
            per_lgb = (lambda v: f"{v / per_iter['lightgbm']:.2f}" if v else "n/a")
            lines.append(f"| {n:,} | {per_iter['lightgbm']:.4f} | {per_iter['orvane']:.4f} | **{ratio:.2f}** | "
                         f"{tree if tree is None else format(tree, '.4f')} | {div(it0)} | {div(it1)} | "
                         f"{per_lgb(it1)} | {div(it2)} | {per_lgb(it2)} | "
                         f"{'n/a' if tree is None else format(tree / per_iter['lightgbm'], '.2f')} | "
                         f"{peak['orvane']:.0f} / {peak['lightgbm']:.0f} |")
            print(lines[-1], flush=True)
    print("\n" + "\n".join(lines))
    if not binary:
        print("block_trainer_bench not found (build with -DORVANE_BUILD_BENCH=ON or pass --bench-bin): "
              "the tree columns are n/a.")
    return 0


# A section of RESULTS.md between these markers is written by hand (the
# speed targets, measured with --ratio and the micro-benchmarks) and survives
# a regeneration of the rest.
KEEP_BEGIN = "<!-- kept: speed targets -->"
KEEP_END = "<!-- end kept -->"


def kept_section(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return ""
    begin, end = text.find(KEEP_BEGIN), text.find(KEEP_END)
    if begin < 0 or end < begin:
        return ""
    return "\n" + text[begin:end + len(KEEP_END)] + "\n"


def main(argv=None):
    a = parse_args(sys.argv[1:] if argv is None else argv)
    if a.ratio:
        return ratio_main(a)
    started = time.perf_counter()
    machine = machine_line(a.libs)
    notes = {}  # message -> the case/leaves it was seen on
    libs = []
    for lib in a.libs:
        if lib == "orvane":
            usable, why = orvane_state()
            if usable:
                libs.append(lib)
            else:
                notes[f"_orvane skipped: {why}"] = []
        elif lib in PEERS:
            if peer_installed(lib):
                libs.append(lib)
            else:
                notes[f"{LABEL[lib]} skipped: not installed (pip install .[bench])"] = []
        else:
            sys.exit(f"unknown library {lib!r}; choose from orvane, {', '.join(PEERS)}")
    for n in notes:
        print(n + ".", flush=True)

    cases = list(compare_data.synthetic_cases(a.rows)) + list(compare_data.sklearn_cases())
    if not any(c["name"] == "digits" for c in cases):
        notes["scikit-learn tables skipped: scikit-learn is not installed"] = []
    if a.cases:
        want = a.cases.split(",")
        cases = [c for c in cases if c["name"] in want]
        if not cases:
            sys.exit(f"no case named {a.cases!r}")

    rows = run_all(a, cases, libs, notes) if libs else []
    out = a.out or (tempfile.mkdtemp(prefix="orvane-compare-quick-") if a.quick else HERE)
    os.makedirs(out, exist_ok=True)
    skipped_plot = plot(rows, cases[0], os.path.join(out, PLOT_NAME), a.leaves[0])
    if skipped_plot:
        notes[skipped_plot] = []
    md = report(a, cases, rows, notes, machine, time.perf_counter() - started)
    if not skipped_plot:
        md += f"\n![held-out loss against training time]({PLOT_NAME})\n"
    md += kept_section(os.path.join(out, "RESULTS.md"))
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write(md)
    print("\n" + md)
    print(f"wrote {os.path.join(out, 'RESULTS.md')}" + ("" if skipped_plot else f" and {PLOT_NAME}"))
    failed = [r for r in rows if r["library"] == "orvane" and "error" in r]
    for r in failed:
        print(f"_orvane tier {r['tier']} failed on {r['case']}: {r['error']}\n{r.get('traceback', '')}",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
