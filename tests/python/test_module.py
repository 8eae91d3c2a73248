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
