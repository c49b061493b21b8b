"""The training oracle: HuggingFace `tokenizers` 0.23.3 training a byte-level
BPE with `BpeTrainer` (1.x has no trainer) in an environment of its own,
$TESSARK_ORACLE_PYTHON (`make oracle` makes build/oracle-venv), in a child
process: the two releases cannot share an environment.

This file is both sides. The caller (`train_merges`, `unavailable`) runs it
with the oracle's interpreter; the child reads the documents from JSON Lines
files (one {"text": ...} per line), trains, and writes the merges, the
training's seconds and its peak RSS to a JSON file. Only the standard library
is imported at the top, so the child needs nothing but `tokenizers`.

Results are cached under build/oracle-cache, keyed by the SHA-256 of the
oracle's version, the settings and the documents' bytes: the tests ask for
the same few trainings on every run.
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ORACLE_PYTHON = Path(
    os.environ.get("TESSARK_ORACLE_PYTHON") or ROOT / "build" / "oracle-venv" / "bin" / "python"
)
CACHE_DIR = ROOT / "build" / "oracle-cache"
SETUP_HINT = "make oracle makes it; TESSARK_ORACLE_PYTHON names another"


def _child_env(extra=None):
    """The caller's environment without what would put this environment's
    packages (tokenizers 1.x) before the oracle's own."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(extra or {})
    return env


_version = None


def version():
    """The oracle's `tokenizers` version, or None when it cannot train (no
    interpreter there, or one whose `tokenizers` has no trainer)."""
    global _version
    if _version is None:
        _version = ""
        if ORACLE_PYTHON.exists():
            done = subprocess.run(
                [str(ORACLE_PYTHON), __file__, "version"],
                capture_output=True,
                text=True,
                env=_child_env(),
                timeout=60,
            )
            if done.returncode == 0:
                _version = done.stdout.strip()
    return _version or None


def unavailable():
    """Why the oracle cannot run, or None when it can."""
    if not ORACLE_PYTHON.exists():
        return f"training oracle not found: {ORACLE_PYTHON} ({SETUP_HINT})"
    if version() is None:
        return (
            f"training oracle {ORACLE_PYTHON} has no tokenizers with BpeTrainer "
            f"(tokenizers 0.23.3; {SETUP_HINT})"
        )
    return None


def _cache_key(files, settings):
    h = hashlib.sha256(json.dumps([version(), settings]).encode())
    for path in files:
        with open(path, "rb") as f:
            while block := f.read(1 << 24):
                h.update(block)
        h.update(b"\0file\0")
    return h.hexdigest()


def train(files, vocab_size, special_tokens, *, cache=True, env=None, timeout=1800):
    """BpeTrainer over the documents of the JSON Lines `files` (in order) with
    a lone ByteLevel pre-tokenizer (no prefix space, GPT-2's split) and the
    full byte alphabet. Returns a dict: "merges" (a list of (bytes, bytes)),
    "seconds" (the training alone), "peak_rss_mb", "baseline_rss_mb" (after
    reading the documents), "version". `env` adds variables to the child's
    environment (RAYON_NUM_THREADS); a cached result skips the child."""
    reason = unavailable()
    if reason:
        raise RuntimeError(reason)
    settings = {"vocab_size": vocab_size, "special_tokens": list(special_tokens)}
    files = [str(f) for f in files]
    cached = CACHE_DIR / f"{_cache_key(files, settings)}.json" if cache else None
    if cached is not None and cached.exists():
        result = json.loads(cached.read_text())
    else:
        with tempfile.TemporaryDirectory(prefix="tessark-oracle-") as tmp:
            request, answer = Path(tmp) / "request.json", Path(tmp) / "result.json"
            request.write_text(json.dumps({"files": files, **settings}))
            done = subprocess.run(
                [str(ORACLE_PYTHON), __file__, "train", str(request), str(answer)],
                capture_output=True,
                text=True,
                env=_child_env(env),
                timeout=timeout,
            )
            if done.returncode != 0:
                raise RuntimeError(f"training oracle failed:\n{done.stderr[-4000:]}")
            result = json.loads(answer.read_text())
        if cached is not None:
            CACHE_DIR.mkdir(parents=True, exist_ok=True)
            partial = cached.with_suffix(f".{os.getpid()}.tmp")
            partial.write_text(json.dumps(result))
            os.replace(partial, cached)
    result["merges"] = [(bytes.fromhex(a), bytes.fromhex(b)) for a, b in result["merges"]]
    return result


def train_merges(files, vocab_size, special_tokens):
    """The oracle's merges alone (cached)."""
    return train(files, vocab_size, special_tokens)["merges"]


# --- The child: run by the oracle's interpreter ------------------------------


def _byte_decoder():
    """Byte-level alphabet character -> byte: printable Latin-1 bytes stand
    for themselves, the other 68 for U+0100.. in ascending byte order."""
    printable = [*range(33, 127), *range(161, 173), *range(174, 256)]
    chars = {b: b for b in printable}
    for b in range(256):
        if b not in chars:
            chars[b] = 256 + len(chars) - len(printable)
    return {chr(c): b for b, c in chars.items()}


def _child_train(request_path, result_path):
    import resource
    import time

    from tokenizers import Tokenizer, models, pre_tokenizers, trainers

    request = json.loads(Path(request_path).read_text())
    docs = []
    for name in request["files"]:
        with open(name, encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in f if line.strip()]
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    start = time.perf_counter()
    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(
        vocab_size=request["vocab_size"],
        special_tokens=request["special_tokens"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tokenizer.train_from_iterator(docs, trainer)
    seconds = time.perf_counter() - start
    decode = _byte_decoder()
    merges = []
    for merge in json.loads(tokenizer.to_str())["model"]["merges"]:
        left, right = merge if isinstance(merge, list) else merge.split(" ")
        merges.append([bytes(decode[c] for c in side).hex() for side in (left, right)])
    result = {
        "merges": merges,
        "seconds": seconds,
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "baseline_rss_mb": baseline,
        "version": __import__("tokenizers").__version__,
    }
    Path(result_path).write_text(json.dumps(result))


def _child_version():
    import tokenizers
    import tokenizers.trainers  # noqa: F401 (the oracle must have a trainer)

    print(tokenizers.__version__)


if __name__ == "__main__":
    if sys.argv[1:2] == ["version"]:
        _child_version()
    elif sys.argv[1:2] == ["train"] and len(sys.argv) == 4:
        _child_train(sys.argv[2], sys.argv[3])
    else:
        sys.exit(f"usage: {sys.argv[0]} version | train REQUEST.json RESULT.json")
