"""The type stubs shipped with the package: mypy.stubtest finds every public
name and signature of the runtime in them (and nothing the runtime lacks), and
`mypy --strict` passes on the stubs and on a usage example."""

import os
import site
import subprocess
import sys
from pathlib import Path

import pytest
import tessark_rs

PACKAGE = Path(tessark_rs.__file__).resolve().parent
HERE = Path(__file__).resolve().parent


def run_mypy(args, tmp_path):
    """`python -m <args>` in tmp_path (where mypy keeps its cache), with the
    package's folder on both search paths; an installed package is found by
    mypy itself (it refuses site-packages on MYPYPATH)."""
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    installed = {Path(p).resolve() for p in [*site.getsitepackages(), site.getusersitepackages()]}
    if PACKAGE.parent not in installed:
        env["MYPYPATH"] = str(PACKAGE.parent)
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=600,
    )


def test_package_ships_stubs():
    for name in ("__init__.pyi", "_native.pyi", "py.typed"):
        assert (PACKAGE / name).is_file(), name


@pytest.mark.timeout(900)
def test_stubs_match_the_runtime(tmp_path):
    out = run_mypy(["mypy.stubtest", "tessark_rs"], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.timeout(900)
@pytest.mark.parametrize(
    "target", [["-p", "tessark_rs"], [str(HERE / "typing_usage.py")]], ids=["stubs", "usage"]
)
def test_mypy_strict(target, tmp_path):
    out = run_mypy(["mypy", "--strict", *target], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
