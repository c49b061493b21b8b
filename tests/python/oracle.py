"""The training oracle: HuggingFace `tokenizers` 0.23.3 training a byte-level
BPE with `BpeTrainer` (1.x has no trainer) in an environment of its own,
$TESSARK_ORACLE_PYTHON (`make oracle` makes build/oracle-venv), in a child
process: the two releases cannot share an environment.

This file is both sides. The caller (`train_merges`, `train`, `unavailable`)
runs it with the oracle's interpreter; the child reads the documents from JSON
Lines files (one {"text": ...} per line), trains with the pre-tokenizer and
BpeTrainer settings asked for, and writes the merges, the vocabulary, the
training's seconds and its peak RSS to a JSON file. Only the standard library
is imported at the top, so the child needs nothing but `tokenizers`.

The pre-tokenizer is a lone ByteLevel step (GPT-2's split), or for a split
kind the Split steps and ByteLevel(use_regex=False) that tessark_rs saves for
that kind (`split_regexes`), which is what a trained tokenizer is saved with.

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
    # The last item is the layout of the results (2: with the vocabulary).
    h = hashlib.sha256(json.dumps([version(), settings, 2]).encode())
    for path in files:
        with open(path, "rb") as f:
            while block := f.read(1 << 24):
                h.update(block)
        h.update(b"\0file\0")
    return h.hexdigest()


# BpeTrainer's settings train() passes on when given (its keyword names).
KNOBS = (
    "min_frequency",
    "limit_alphabet",
    "max_token_length",
    "continuing_subword_prefix",
    "end_of_word_suffix",
)


def split_regexes(kind):
    """The regexes of the Split steps tessark_rs saves for a split kind, read
    from a tokenizer.json it writes (None for r50k: a lone ByteLevel step)."""
    if kind in (None, "r50k"):
        return None
    import tessark_rs

    vocab = {b: bytes([b]) for b in range(256)}
    with tempfile.TemporaryDirectory(prefix="tessark-split-") as tmp:
        path = Path(tmp) / "tokenizer.json"
        tessark_rs.BPETokenizer.from_vocab(vocab, [], pattern=kind).save(str(path))
        steps = json.loads(path.read_text())["pre_tokenizer"]["pretokenizers"]
    assert steps[-1] == {
        "type": "ByteLevel",
        "add_prefix_space": False,
        "trim_offsets": False,
        "use_regex": False,
    }
    return [step["pattern"]["Regex"] for step in steps[:-1]]


def train(
    files,
    vocab_size,
    special_tokens,
    *,
    split=None,
    initial_alphabet=None,
    cache=True,
    env=None,
    cpus=None,
    timeout=1800,
    **knobs,
):
    """BpeTrainer over the documents of the JSON Lines `files` (in order).
    The pre-tokenizer: `split` (a tessark_rs kind name: its Split steps and
    ByteLevel(use_regex=False)), else a lone ByteLevel step (no prefix space,
    GPT-2's split). The alphabet starts from `initial_alphabet`: bytes (their
    byte-level characters), or None for all 256 (ByteLevel.alphabet()).
    `knobs` are BpeTrainer's other settings (KNOBS). Returns a dict: "merges"
    (a list of (bytes, bytes)), "vocab" ({id: bytes}), "seconds" (the
    training alone), "peak_rss_mb", "baseline_rss_mb" (after reading the
    documents), "version". `env` adds variables to the child's environment
    (RAYON_NUM_THREADS), `cpus` pins it (taskset -c); a cached result skips
    the child."""
    reason = unavailable()
    if reason:
        raise RuntimeError(reason)
    unknown = set(knobs) - set(KNOBS)
    if unknown:
        raise TypeError(f"not a BpeTrainer setting: {sorted(unknown)}")
    settings = {"vocab_size": vocab_size, "special_tokens": list(special_tokens)}
    if split not in (None, "r50k"):
        settings["split"] = split_regexes(split)
    if initial_alphabet is not None:
        settings["initial_alphabet"] = bytes(initial_alphabet).hex()
    settings |= {k: v for k, v in knobs.items() if v is not None}
    files = [str(f) for f in files]
    cached = CACHE_DIR / f"{_cache_key(files, settings)}.json" if cache else None
    if cached is not None and cached.exists():
        result = json.loads(cached.read_text())
    else:
        with tempfile.TemporaryDirectory(prefix="tessark-oracle-") as tmp:
            request, answer = Path(tmp) / "request.json", Path(tmp) / "result.json"
            request.write_text(json.dumps({"files": files, **settings}))
            pin = ["taskset", "-c", cpus] if cpus is not None else []
            done = subprocess.run(
                [*pin, str(ORACLE_PYTHON), __file__, "train", str(request), str(answer)],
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
    result["vocab"] = {int(i): bytes.fromhex(t) for i, t in result.get("vocab", {}).items()}
    return result


def train_merges(files, vocab_size, special_tokens, **settings):
    """The oracle's merges alone (cached)."""
    return train(files, vocab_size, special_tokens, **settings)["merges"]


# --- The child: run by the oracle's interpreter ------------------------------


def transformers_ids(tokenizer_path, texts):
    """The ids `transformers`' PreTrainedTokenizerFast, loading
    `tokenizer_path` in the oracle's environment, gives for each of `texts`
    (no special tokens added; those in the text matched); None when that
    environment has no `transformers`."""
    with tempfile.TemporaryDirectory() as folder:
        request, result = Path(folder) / "texts.json", Path(folder) / "ids.json"
        request.write_text(json.dumps(texts))
        done = subprocess.run(
            [str(ORACLE_PYTHON), __file__, "transformers", str(tokenizer_path), request, result],
            capture_output=True,
            text=True,
            env=_child_env({"TRANSFORMERS_VERBOSITY": "error"}),
            timeout=300,
        )
        if done.returncode == 3:
            return None
        if done.returncode != 0:
            raise RuntimeError(f"transformers in the oracle failed:\n{done.stderr}")
        return json.loads(result.read_text())


def _child_transformers(tokenizer_path, request_path, result_path):
    try:
        from transformers import PreTrainedTokenizerFast
    except ImportError:
        sys.exit(3)
    tokenizer = PreTrainedTokenizerFast(tokenizer_file=tokenizer_path)
    texts = json.loads(Path(request_path).read_text())
    ids = [tokenizer.encode(text, add_special_tokens=False) for text in texts]
    Path(result_path).write_text(json.dumps(ids))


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

    from tokenizers import Regex, Tokenizer, models, pre_tokenizers, trainers

    request = json.loads(Path(request_path).read_text())
    docs = []
    for name in request["files"]:
        with open(name, encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in f if line.strip()]
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    start = time.perf_counter()
    tokenizer = Tokenizer(models.BPE())
    if "split" in request:
        tokenizer.pre_tokenizer = pre_tokenizers.Sequence(
            [pre_tokenizers.Split(Regex(p), behavior="isolated") for p in request["split"]]
            + [pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]
        )
    else:
        tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    if "initial_alphabet" in request:
        chars = {b: c for c, b in _byte_decoder().items()}
        alphabet = [chars[b] for b in bytes.fromhex(request["initial_alphabet"])]
    else:
        alphabet = pre_tokenizers.ByteLevel.alphabet()
    trainer = trainers.BpeTrainer(
        vocab_size=request["vocab_size"],
        special_tokens=request["special_tokens"],
        initial_alphabet=alphabet,
        show_progress=False,
        **{k: request[k] for k in KNOBS if k in request},
    )
    tokenizer.train_from_iterator(docs, trainer)
    seconds = time.perf_counter() - start
    decode = _byte_decoder()

    def as_bytes(token):
        # Byte-level characters stand for their bytes; a mark's other
        # characters (not in the alphabet) for their UTF-8.
        return b"".join(bytes([decode[c]]) if c in decode else c.encode() for c in token).hex()

    model = json.loads(tokenizer.to_str())["model"]
    merges = []
    for merge in model["merges"]:
        left, right = merge if isinstance(merge, list) else merge.split(" ")
        merges.append([as_bytes(left), as_bytes(right)])
    specials = set(request["special_tokens"])
    vocab = {
        i: (t.encode() if t in specials else bytes.fromhex(as_bytes(t))).hex()
        for t, i in model["vocab"].items()
    }
    result = {
        "merges": merges,
        "vocab": vocab,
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
    elif sys.argv[1:2] == ["transformers"] and len(sys.argv) == 5:
        _child_transformers(*sys.argv[2:])
    else:
        sys.exit(
            f"usage: {sys.argv[0]} version | train REQUEST.json RESULT.json "
            "| transformers TOKENIZER.json TEXTS.json IDS.json"
        )
