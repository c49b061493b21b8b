"""Files of real models from the Hugging Face Hub, downloaded by name.

`hub_file(repo)` gives the local path of a model's tokenizer.json, fetched
with `huggingface_hub.hf_hub_download` into $TESSARK_HUB_CACHE (default
build/hub, which the Makefile exports) the first time and read from there
afterwards. The HF_HUB_* variables of the environment apply as they are. When
the file is not cached and the Hub cannot be reached, the calling test is
skipped with the reason; after one such failure the other downloads of the
session skip at once instead of waiting for their own retries.
"""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HUB_CACHE = Path(os.environ.get("TESSARK_HUB_CACHE") or ROOT / "build" / "hub")

# The byte-level BPE models the differential tests run (whisper-tiny: 1,608
# added tokens, special and not), and models of the other types.
BPE_MODELS = [
    "openai-community/gpt2",
    "FacebookAI/roberta-base",
    "facebook/bart-large-cnn",
    "openai/whisper-tiny",
]
OTHER_MODELS = {
    "FacebookAI/xlm-roberta-base": "Unigram",
    "google-t5/t5-small": "Unigram",
    "google-bert/bert-base-uncased": "WordPiece",
}

# endpoint -> why the Hub could not be reached there
_unreachable = {}


def _causes(error):
    while error is not None:
        yield error
        error = error.__cause__ or error.__context__


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else ""


def hub_file(repo, filename="tokenizer.json", cache_dir=None, endpoint=None):
    """The local path of `filename` of model `repo`; skips the test, saying
    why, when it is not cached and cannot be downloaded."""
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        pytest.skip("huggingface_hub is not installed")
    cache = Path(cache_dir or HUB_CACHE)
    try:
        return Path(hf_hub_download(repo, filename, cache_dir=cache, local_files_only=True))
    except Exception:  # not cached yet
        pass
    if endpoint in _unreachable:
        pytest.skip(f"{repo}: {_unreachable[endpoint]}")
    try:
        return Path(hf_hub_download(repo, filename, cache_dir=cache, endpoint=endpoint))
    except Exception as e:
        causes = list(_causes(e))
        root = causes[-1]
        reason = (
            f"{filename} could not be downloaded from the Hugging Face Hub "
            f"({type(root).__name__}: {_first_line(root)})"
        )
        # No connection at all: the other downloads would fail the same way.
        if any("Connect" in type(c).__name__ or "Timeout" in type(c).__name__ for c in causes):
            _unreachable[endpoint] = reason
        pytest.skip(f"{repo}: {reason}")
