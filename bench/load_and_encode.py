"""Loading tokenizer.json files and single-document encoding, against
HuggingFace `tokenizers`.

Load: for each real tokenizer.json, the best wall-clock time of several loads
by `BPETokenizer.from_hf` (and `load_hf_json` on the file's bytes) and by
`tokenizers` 1.x (`Tokenizer.from_file` and `compile()`, which gives its
encoder), in the same run. Encode: every document of each corpus file, one
call at a time, by `tokenizers` (one thread: `tokenizers.set_max_threads(1)`)
and by BPETokenizer (one thread), on a fresh tokenizer (cold pretoken cache)
and again (warm cache), in CPU seconds of the calling thread; ids are checked
equal. The table names the peer's version.

Writes a table to stdout, bench/out/load_and_encode.json and
bench/out/load_and_encode.png.

    python bench/load_and_encode.py [--model llama3 ...] [--limit N] [--loads N]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from hf_reference import hf_tokenizer  # noqa: E402

# Both encoders on one thread, ours as it encodes one document.
THREADS = 1
DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
MODELS = ["llama3", "qwen3", "deepseek_v3"]
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]


def model_path(model):
    return DATA / "tokenizers" / f"{model}.tokenizer.json"


def read_docs(name, limit=None):
    with open(DATA / "corpus" / name, encoding="utf-8") as f:
        docs = [json.loads(line)["text"] for line in f if line.strip()]
    return docs[:limit] if limit else docs


def timed(fn):
    """Wall-clock seconds (loading may use the thread pool)."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def cpu_timed(fn):
    """CPU seconds of the calling thread: both encoders run on it alone, and
    the machine may be shared."""
    start = time.thread_time()
    result = fn()
    return time.thread_time() - start, result


def bench_load(model, loads):
    import tessark_rs

    path = model_path(model)
    contents = path.read_bytes()
    ours = min(timed(lambda: tessark_rs.BPETokenizer.from_hf(path))[0] for _ in range(loads))
    ours_json = min(timed(lambda: tessark_rs.load_hf_json(contents))[0] for _ in range(loads))
    theirs = min(timed(lambda: hf_tokenizer(path))[0] for _ in range(loads))
    row = {
        "model": model,
        "file_mb": len(contents) / 1e6,
        "ours_ms": ours * 1e3,
        "ours_load_hf_json_ms": ours_json * 1e3,
        "tokenizers_ms": theirs * 1e3,
        "speedup": theirs / ours,
    }
    print(
        f"{model:<12} {row['file_mb']:7.1f} {row['ours_ms']:9.1f} {row['ours_load_hf_json_ms']:9.1f} "
        f"{row['tokenizers_ms']:11.1f} {row['speedup']:7.1f}x",
        flush=True,
    )
    return row


def bench_encode(model, name, limit):
    import tessark_rs

    docs = read_docs(name, limit)
    size = sum(len(d.encode("utf-8")) for d in docs)
    hf = hf_tokenizer(model_path(model))
    t_hf, reference = cpu_timed(lambda: [hf.encode(d, add_special_tokens=False).ids for d in docs])
    tok = tessark_rs.BPETokenizer.from_hf(model_path(model))
    tok.encode("warm up the NumPy import")
    cold, got = cpu_timed(lambda: [tok.encode(d) for d in docs])
    warm, again = cpu_timed(lambda: [tok.encode(d) for d in docs])
    mismatches = sum(
        not np.array_equal(g, np.asarray(r, dtype=np.uint32)) for g, r in zip(got, reference)
    )
    mismatches += sum(not np.array_equal(a, g) for a, g in zip(again, got))
    row = {
        "model": model,
        "file": name,
        "documents": len(docs),
        "bytes": size,
        "tokens": sum(len(r) for r in reference),
        "tokenizers_mbps": size / t_hf / 1e6,
        "ours_mbps": [size / cold / 1e6, size / warm / 1e6],
        "mismatched_documents": mismatches,
    }
    row["speedup_cold"] = row["ours_mbps"][0] / row["tokenizers_mbps"]
    row["speedup_warm"] = row["ours_mbps"][1] / row["tokenizers_mbps"]
    print(
        f"{model:<12} {name:<18} {size / 1e6:7.1f} {row['tokenizers_mbps']:9.2f} "
        f"{row['ours_mbps'][0]:9.1f} {row['ours_mbps'][1]:9.1f} "
        f"{row['speedup_cold']:7.1f}x {row['speedup_warm']:7.1f}x "
        f"{'ok' if mismatches == 0 else 'MISMATCH ' + str(mismatches)}",
        flush=True,
    )
    return row


def chart(load_rows, encode_rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (a, b) = plt.subplots(1, 2, figsize=(13, 4.8), gridspec_kw={"width_ratios": [1, 2]})
    x = np.arange(len(load_rows))
    a.bar(x - 0.2, [r["tokenizers_ms"] for r in load_rows], 0.4, label="tokenizers", color="#999")
    a.bar(x + 0.2, [r["ours_ms"] for r in load_rows], 0.4, label="tessark_rs", color="#1f77b4")
    a.set_xticks(x, [r["model"] for r in load_rows])
    a.set_ylabel("load time (ms), lower is better")
    a.set_title("tokenizer.json load")
    a.legend()

    labels = [f"{r['model']}\n{r['file'].split('.')[0]}" for r in encode_rows]
    x = np.arange(len(encode_rows))
    b.bar(
        x - 0.27,
        [r["tokenizers_mbps"] for r in encode_rows],
        0.27,
        label="tokenizers",
        color="#999",
    )
    b.bar(
        x,
        [r["ours_mbps"][0] for r in encode_rows],
        0.27,
        label="tessark_rs, cold cache",
        color="#aec7e8",
    )
    b.bar(
        x + 0.27,
        [r["ours_mbps"][1] for r in encode_rows],
        0.27,
        label="tessark_rs, warm cache",
        color="#1f77b4",
    )
    for i, r in enumerate(encode_rows):
        b.annotate(
            f"{r['speedup_cold']:.0f}x",
            (i, r["ours_mbps"][0]),
            ha="center",
            va="bottom",
            fontsize=7,
        )
        b.annotate(
            f"{r['speedup_warm']:.0f}x",
            (i + 0.27, r["ours_mbps"][1]),
            ha="center",
            va="bottom",
            fontsize=7,
        )
    b.set_xticks(x, labels, fontsize=8)
    b.set_ylabel("MB per CPU second, one thread, one document per call")
    b.set_title("single-document encode")
    b.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", action="append", choices=MODELS)
    parser.add_argument("--limit", type=int, help="documents per corpus file (default: all)")
    parser.add_argument("--loads", type=int, default=5, help="loads per file, best is kept")
    args = parser.parse_args()
    models = args.model or MODELS
    import tokenizers

    tokenizers.set_max_threads(THREADS)
    print(f"peer: tokenizers {tokenizers.__version__}, {THREADS} thread; ours {THREADS} thread")
    print(
        f"{'model':<12} {'file MB':>7} {'ours ms':>9} {'json ms':>9} {'tokenizers':>11} "
        f"{'speedup':>8}"
    )
    load_rows = [bench_load(m, args.loads) for m in models]
    print()
    print(
        f"{'model':<12} {'file':<18} {'MB':>7} {'tok MB/s':>9} {'cold':>9} {'warm':>9} "
        f"{'cold':>8} {'warm':>8} ids"
    )
    encode_rows = [bench_encode(m, name, args.limit) for m in models for name in CORPUS_FILES]

    OUT.mkdir(parents=True, exist_ok=True)
    result = {
        "load": load_rows,
        "encode": encode_rows,
        "threads": {"tokenizers": THREADS, "ours": THREADS},
        "tokenizers_version": tokenizers.__version__,
        "cpu_count": os.cpu_count(),
    }
    (OUT / "load_and_encode.json").write_text(json.dumps(result, indent=2))
    chart(load_rows, encode_rows, OUT / "load_and_encode.png")
    print(f"\nwrote {OUT / 'load_and_encode.json'} and {OUT / 'load_and_encode.png'}")


if __name__ == "__main__":
    main()
