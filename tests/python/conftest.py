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


def data_dir():
    env = os.environ.get("TESSARK_DATA_DIR")
    path = Path(env) if env else ROOT.parent / "shared" / "data"
    return path if path.is_dir() else None


DATA_DIR = data_dir()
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
