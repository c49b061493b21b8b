"""Both suites stop a hanging test, name it, and fail the run.

The native binary adds a test that never ends when TESSARK_TEST_HANG is set;
the Python side runs pytest with this project's configuration on a test
file that blocks inside a C call (where a signal-based limit would never
fire). Each run is given a one- or two-second limit.
"""

import os
import subprocess
import sys
import time

import pytest
from conftest import CHILD_TIMEOUT, NATIVE_DIR, ROOT

NATIVE_TESTS = NATIVE_DIR / "tessark_tests"


needs_native_tests = pytest.mark.skipif(
    not NATIVE_TESTS.exists(), reason=f"native tests not built: {NATIVE_TESTS}"
)


def run(cmd, env, cwd=None):
    started = time.monotonic()
    done = subprocess.run(
        cmd, capture_output=True, text=True, env=env, cwd=cwd, timeout=CHILD_TIMEOUT
    )
    return done, time.monotonic() - started


@needs_native_tests
def test_native_watchdog_stops_a_hanging_test():
    env = dict(os.environ, TESSARK_TEST_HANG="1", TESSARK_TEST_TIMEOUT="1")
    env.pop("TESSARK_TEST_TIMEOUT_SCALE", None)
    done, seconds = run([str(NATIVE_TESTS), "--gtest_filter=TimeLimit.*"], env)
    assert done.returncode == 124, done.stderr
    assert "[  TIMEOUT ] TimeLimit.HangsUntilStopped is still running after 1 s" in done.stderr
    assert seconds < 30


@needs_native_tests
def test_native_hanging_test_exists_only_when_asked():
    env = dict(os.environ)
    env.pop("TESSARK_TEST_HANG", None)
    done, _ = run([str(NATIVE_TESTS), "--gtest_list_tests", "--gtest_filter=TimeLimit.*"], env)
    assert done.returncode == 0 and "HangsUntilStopped" not in done.stdout


HANGING = """
import threading


def test_blocks_in_native_code():
    threading.Event().wait()
"""


def test_pytest_time_limit_stops_a_test_blocked_in_native_code(tmp_path):
    (tmp_path / "test_hanging.py").write_text(HANGING)
    done, seconds = run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-c",
            str(ROOT / "pyproject.toml"),
            "--rootdir",
            str(tmp_path),
            "-o",
            "timeout=2",
            str(tmp_path / "test_hanging.py"),
        ],
        dict(os.environ),
        cwd=tmp_path,
    )
    output = done.stdout + done.stderr
    assert done.returncode != 0, output
    assert "Timeout" in output, output
    assert "test_blocks_in_native_code" in output, output
    assert seconds < 60
