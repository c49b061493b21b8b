"""Many Python threads calling encode() on one tokenizer object.

Each thread encodes every document of the sample one call at a time, all
threads at once, on one shared BPETokenizer (r50k_base) and one shared
SentencePieceTokenizer (llama2); tiktoken (an Encoding from the same ranks)
does the same for reference. Caches are warm: every thread count runs once
before it is timed. Throughput is UTF-8 bytes of all threads per second of
wall time, best of three; the ratio to one thread is printed, and the
process's CPU time over wall time in that run (how many cores the threads
kept busy: below the thread count when the GIL serializes them, or when other
work on the machine takes the cores). Ids are checked equal to a serial run
for every thread.

Writes a table to stdout, bench/out/threads.json and bench/out/threads.png.

    python bench/threads.py [--mb 8] [--threads 1 2]
"""

import argparse
import base64
import json
import os
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]
R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
EOT = "<|endoftext|>"


def sample(megabytes):
    """Documents from the three corpus files in turn, up to `megabytes`."""
    per_file = [
        [json.loads(line)["text"] for line in open(DATA / "corpus" / name, encoding="utf-8")]
        for name in CORPUS_FILES
    ]
    docs, size, i = [], 0, 0
    while size < megabytes * 1e6 and any(i < len(f) for f in per_file):
        for f in per_file:
            if i < len(f):
                docs.append(f[i])
                size += len(f[i].encode())
        i += 1
    return docs, size


def engines():
    import tessark_rs
    import tiktoken

    ranks = {}
    with open(DATA / "tokenizers" / "r50k_base.tiktoken", "rb") as f:
        for line in f:
            token, r = line.split()
            ranks[base64.b64decode(token)] = int(r)
    enc = tiktoken.Encoding(
        name="bench_r50k", pat_str=R50K_PATTERN, mergeable_ranks=ranks, special_tokens={EOT: 50256}
    )
    bpe = tessark_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / "r50k_base.tiktoken")
    sp = tessark_rs.SentencePieceTokenizer.from_hf(DATA / "tokenizers" / "llama2.tokenizer.json")
    return {
        "BPETokenizer r50k_base": bpe.encode,
        "SentencePieceTokenizer llama2": sp.encode,
        "tiktoken r50k_base": lambda d: enc.encode(d, allowed_special="all"),
    }


def as_lists(results):
    return [[list(map(int, ids)) for ids in thread] for thread in results]


def run(encode, docs, threads):
    """Wall seconds and process CPU seconds for `threads` threads each
    encoding every document, and what each thread got (the ids as the engine
    returns them)."""
    results = [None] * threads
    start = threading.Barrier(threads + 1)

    def work(k):
        start.wait()
        results[k] = [encode(d) for d in docs]

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    began, cpu = time.perf_counter(), time.process_time()
    for t in pool:
        t.join()
    return time.perf_counter() - began, time.process_time() - cpu, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=8.0, help="sample size in MB of UTF-8")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    docs, size = sample(args.mb)
    print(f"{len(docs)} documents, {size / 1e6:.1f} MB; {os.cpu_count()} cores", flush=True)
    print(f"{'engine':<32} {'threads':>7} {'MB/s':>9} {'vs 1 thread':>12} {'CPU/wall':>9}  ids")
    rows = []
    for name, encode in engines().items():
        expected = [list(map(int, encode(d))) for d in docs]
        base = None
        for n in args.threads:
            run(encode, docs, n)  # warms every context the threads use
            best, busy, same = float("inf"), 0.0, True
            for _ in range(args.repeat):
                seconds, cpu, results = run(encode, docs, n)
                if seconds < best:
                    best, busy = seconds, cpu / seconds
                same = same and all(r == expected for r in as_lists(results))
            mbps = n * size / best / 1e6
            base = base or mbps
            rows.append(
                {"engine": name, "threads": n, "mbps": mbps, "ratio": mbps / base, "cores": busy}
            )
            print(
                f"{name:<32} {n:>7} {mbps:9.1f} {mbps / base:11.2f}x {busy:9.2f}  "
                f"{'equal' if same else 'DIFFERENT'}",
                flush=True,
            )
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "threads.json").write_text(json.dumps({"bytes": size, "rows": rows}, indent=1))
    chart(rows, OUT / "threads.png")


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    names = list(dict.fromkeys(r["engine"] for r in rows))
    counts = sorted({r["threads"] for r in rows})
    width = 0.8 / len(counts)
    for k, n in enumerate(counts):
        values = [
            next(r["mbps"] for r in rows if r["engine"] == e and r["threads"] == n) for e in names
        ]
        bars = ax.bar(
            [i + k * width for i in range(len(names))], values, width, label=f"{n} thread(s)"
        )
        for bar, e in zip(bars, names):
            ratio = next(r["ratio"] for r in rows if r["engine"] == e and r["threads"] == n)
            ax.text(
                bar.get_x() + width / 2,
                bar.get_height(),
                f"{ratio:.2f}x",
                ha="center",
                va="bottom",
                fontsize=8,
            )
    ax.set_xticks([i + width * (len(counts) - 1) / 2 for i in range(len(names))], names, fontsize=8)
    ax.set_ylabel("MB/s of all threads (wall time), warm caches")
    ax.set_title("encode() from several threads on one object")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
