"""Shared fixtures: where the reference data lives and how to read it.

The reference data folder is $TESSARK_DATA_DIR, else ../shared/data next to
the project root. Tests that need it skip with a clear reason when it is
missing.
"""

import json
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The native test binary and tools: $TESSARK_NATIVE_DIR, else build/native.
NATIVE_DIR = Path(os.environ.get("TESSARK_NATIVE_DIR", ROOT / "build" / "native"))


def data_dir():
    env = os.environ.get("TESSARK_DATA_DIR")
    path = Path(env) if env else ROOT.parent / "shared" / "data"
    return path if path.is_dir() else None


DATA_DIR = data_dir()

# Time limits (pytest-timeout, configured in pyproject.toml) are multiplied by
# TESSARK_TEST_TIMEOUT_SCALE, for runs that are slower by design (sanitizers,
# TESSARK_STRESS).
TIMEOUT_SCALE = float(os.environ.get("TESSARK_TEST_TIMEOUT_SCALE") or 1)
# A child process a test starts is killed after this many seconds (before the
# test's own limit), so a hang never leaves a process behind.
CHILD_TIMEOUT = 100 * TIMEOUT_SCALE


def pytest_collection_modifyitems(config, items):
    if TIMEOUT_SCALE == 1:
        return
    default = float(config.getoption("timeout") or config.getini("timeout") or 0)
    for item in items:
        marker = item.get_closest_marker("timeout")
        limit = default
        if marker is not None:
            limit = float(marker.args[0] if marker.args else marker.kwargs.get("timeout", 0))
        if limit > 0:
            item.add_marker(pytest.mark.timeout(limit * TIMEOUT_SCALE), append=False)


CORPUS_FILES = ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl")

needs_data = pytest.mark.skipif(
    DATA_DIR is None,
    reason="reference data folder not found: set TESSARK_DATA_DIR or place it at ../shared/data",
)


def corpus_texts(name):
    """The documents (str) of one corpus file."""
    with open(DATA_DIR / "corpus" / name, encoding="utf-8") as f:
        return [json.loads(line)["text"] for line in f if line.strip()]


@pytest.fixture(scope="session")
def corpus():
    """Every shared corpus file: name -> list of documents."""
    if DATA_DIR is None:
        pytest.skip(
            "reference data folder not found: set TESSARK_DATA_DIR or place it at ../shared/data"
        )
    return {name: corpus_texts(name) for name in CORPUS_FILES}


def tokenizer_path(name):
    if DATA_DIR is None:
        pytest.skip(
            "reference data folder not found: set TESSARK_DATA_DIR or place it at ../shared/data"
        )
    return DATA_DIR / "tokenizers" / name


def byte_tokenizer():
    """A tokenizer of the 256 bytes alone, no merges (one id per byte; no
    data needed)."""
    import tessark_rs

    return tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
