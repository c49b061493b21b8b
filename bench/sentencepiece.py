"""Single-document encode throughput of SentencePieceTokenizer next to
HuggingFace `tokenizers` on the Llama-2 tokenizer.json, one corpus file at a
time, in the same process; the ids of every document are checked equal.

Both encode one document per call on one thread (HF is `tokenizers` 1.x,
compiled, its pool capped at one thread with `tokenizers.set_max_threads(1)`;
the table names its version). Throughput is
UTF-8 MB per CPU second of the calling thread, which stays steady on a busy
machine. Ours starts from a fresh tokenizer per run ("cold": the figure
includes filling the cache; best of --repeat), then encodes the file once more
("warm").
Prints a table, writes bench/out/sentencepiece.json and
bench/out/sentencepiece.png.

    python bench/sentencepiece.py [--repeat 3] [--limit N]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import tessark_rs
import tokenizers

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from hf_reference import hf_tokenizer  # noqa: E402

OUT = ROOT / "bench" / "out"
CORPUS_FILES = ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl")


def read_texts(path, limit=None):
    with open(path, encoding="utf-8") as f:
        texts = [json.loads(line)["text"] for line in f if line.strip()]
    return texts[:limit] if limit else texts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs for ours")
    parser.add_argument("--limit", type=int, help="documents per corpus file (default: all)")
    args = parser.parse_args()
    data_dir = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
    tok_path = data_dir / "tokenizers" / "llama2.tokenizer.json"
    if not tok_path.is_file():
        sys.exit(f"{tok_path} not found (set TESSARK_DATA_DIR)")
    tokenizers.set_max_threads(1)
    hf = hf_tokenizer(tok_path)

    results = []
    for name in CORPUS_FILES:
        texts = read_texts(data_dir / "corpus" / name, args.limit)
        size = sum(len(t.encode("utf-8")) for t in texts)

        t0 = time.thread_time()
        expected = [hf.encode(t, add_special_tokens=False).ids for t in texts]
        hf_s = time.thread_time() - t0

        ours_cold = None
        ours_s = float("inf")
        for _ in range(args.repeat):
            ours = tessark_rs.SentencePieceTokenizer.from_hf(tok_path)
            t0 = time.thread_time()
            got = [ours.encode(t) for t in texts]
            took = time.thread_time() - t0
            ours_s = min(ours_s, took)
            if ours_cold is None:
                ours_cold = took
        t0 = time.thread_time()
        for t in texts:
            ours.encode(t)
        warm_s = time.thread_time() - t0
        same = all(g.tolist() == e for g, e in zip(got, expected))
        results.append(
            {
                "file": name,
                "documents": len(texts),
                "bytes": size,
                "hf_s": hf_s,
                "ours_s": ours_s,
                "ours_first_run_s": ours_cold,
                "ours_warm_cache_s": warm_s,
                "hf_mb_per_s": size / 1e6 / hf_s,
                "ours_mb_per_s": size / 1e6 / ours_s,
                "ours_warm_mb_per_s": size / 1e6 / warm_s,
                "speedup": hf_s / ours_s,
                "same_ids": same,
            }
        )

    print(
        "SentencePiece encode, llama2.tokenizer.json, one document per call, one thread; "
        f"HF = tokenizers {tokenizers.__version__}"
    )
    print(
        f"{'file':20} {'MB':>6} {'HF MB/s':>8} {'ours MB/s':>10} {'warm MB/s':>10} {'x HF':>6} {'same ids':>9}"
    )
    for r in results:
        print(
            f"{r['file']:20} {r['bytes'] / 1e6:6.1f} {r['hf_mb_per_s']:8.2f} {r['ours_mb_per_s']:10.1f} "
            f"{r['ours_warm_mb_per_s']:10.1f} {r['speedup']:6.1f} {str(r['same_ids']):>9}"
        )

    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "sentencepiece.json").write_text(
        json.dumps(
            {
                "tokenizer": "llama2.tokenizer.json",
                "tokenizers_version": tokenizers.__version__,
                "results": results,
            },
            indent=2,
        )
    )
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    names = [r["file"] for r in results]
    ys = range(len(names))
    fig, ax = plt.subplots(figsize=(8, 3.2))
    ax.barh(
        [y + 0.2 for y in ys],
        [r["ours_mb_per_s"] for r in results],
        height=0.4,
        label="tessark_rs SentencePieceTokenizer.encode",
        color="#4c72b0",
    )
    ax.barh(
        [y - 0.2 for y in ys],
        [r["hf_mb_per_s"] for r in results],
        height=0.4,
        label=f"tokenizers {tokenizers.__version__} encode",
        color="#dd8452",
    )
    for y, r in zip(ys, results):
        ax.text(r["ours_mb_per_s"], y + 0.2, f" {r['speedup']:.0f}x", va="center")
    ax.set_yticks(list(ys), names)
    ax.set_xlabel("MB/s, one thread, one document per call")
    ax.set_title("Llama-2 (SentencePiece BPE, byte fallback) encode throughput")
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(OUT / "sentencepiece.png", dpi=120)


if __name__ == "__main__":
    main()
