import importlib
import os
import shutil
import subprocess
import sys

import pytest

import _orvane


def test_doc_string():
    assert _orvane.__doc__ == "Orvane: Attentive GBDT Python bindings"


def test_second_import_returns_the_same_module():
    again = importlib.import_module("_orvane")
    assert again is _orvane


def _other_pythons():
    here = f"{sys.version_info.major}.{sys.version_info.minor}"
    found = []
    root = os.path.expanduser("~/.pyenv/versions")
    for minor in ("3.10", "3.11", "3.12", "3.13"):
        if minor == here:
            continue
        exe = None
        if os.path.isdir(root):
            for name in sorted(os.listdir(root)):
                if name.startswith(minor + "."):
                    exe = os.path.join(root, name, "bin", "python3")
        exe = exe or shutil.which(f"python{minor}")
        if exe and os.path.exists(exe):
            found.append(exe)
    return found


def test_other_interpreter_is_refused():
    others = _other_pythons()
    if not others:
        pytest.skip("no second Python interpreter installed")
    # The file name carries this interpreter's ABI tag, so another Python
    # would not find it by name: load it explicitly.
    load = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        "loader = m.ExtensionFileLoader('_orvane', sys.argv[1])\n"
        "spec = u.spec_from_file_location('_orvane', sys.argv[1], loader=loader)\n"
        "u.module_from_spec(spec)\n"
    )
    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    gated = 0
    for exe in others:
        proc = subprocess.run(
            [exe, "-c", load, _orvane.__file__], capture_output=True, text=True
        )
        assert proc.returncode != 0
        assert "ImportError" in proc.stderr
        if "undefined symbol" in proc.stderr:
            # The dynamic loader refused the file before its init function ran.
            continue
        version = subprocess.run(
            [exe, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
        ).stdout.strip()
        assert (
            f"Python version mismatch: module was compiled for Python {built_for}, "
            f"but the interpreter version is incompatible: {version}." in proc.stderr
        )
        gated += 1
    if not gated:
        pytest.skip("no other interpreter could load the file far enough")


# A training in a fresh interpreter under ORVANE_SIMD: the level is chosen at
# the first call that needs a kernel, once per process.
_LEVEL_SCRIPT = """
import numpy as np, _orvane
rng = np.random.default_rng(0)
X = rng.random((300, 4)).astype(np.float32)
y = (X[:, 0] + 0.3 * X[:, 1] > 0.7).astype(np.float32)
try:
    d = _orvane.Dataset.build(X, y)
    b = _orvane.Booster(d, {"objective": "binary", "num_iterations": "3", "tier": "2"})
    b.train()
    print(b.predict(X[:5]).tobytes().hex())
except RuntimeError as e:
    print("RuntimeError:", e)
"""


def _run_at(level):
    env = dict(os.environ)
    env.pop("ORVANE_SIMD", None)
    if level is not None:
        env["ORVANE_SIMD"] = level
    out = subprocess.run([sys.executable, "-c", _LEVEL_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def _host_has_avx512():
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line for line in f if line.startswith("flags")), "").split()
    except OSError:
        return False
    return all(f in flags for f in ("avx512f", "avx512bw", "avx512dq", "avx512vl"))


def test_a_forced_level_gives_the_same_bits_and_a_bad_one_a_clear_error():
    native = _run_at(None)
    assert not native.startswith("RuntimeError"), native
    assert _run_at("portable") == native
    assert _run_at("bogus") == "RuntimeError: ORVANE_SIMD=bogus is not a level (portable, avx2 or avx512)"
    if sys.platform.startswith("linux") and os.uname().machine == "x86_64" and not _host_has_avx512():
        assert _run_at("avx512").startswith(
            "RuntimeError: ORVANE_SIMD=avx512 asks for instructions that this processor or build lacks")
