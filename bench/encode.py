"""Single-document encode throughput of BPETokenizer against tiktoken.

For each encoding and corpus file, every document is encoded one call at a
time, by tiktoken (its own encoding of that name, built from the same ranks)
and by BPETokenizer: a first pass on a fresh tokenizer (cold pretoken cache)
and a second pass (warm cache). Ids are checked equal. The encodings are
r50k_base and cl100k_base from their files, and o200k: o200k's split and
special tokens on cl100k's ranks (no o200k file here). Peak
memory of each engine is measured in a child process per file. Then single
pretokens of 10^4, 10^5 and 10^6 bytes (one repeated letter, spaces, random
letters) are timed against tiktoken's own path, each tiktoken run in a child
process so that a panic or a stall is reported instead of ending the run.

Throughput is UTF-8 bytes per second of the calling thread's CPU time (both
engines encode on the calling thread), so that other load on the machine does
not distort the ratio; wall times are kept in the JSON.

Writes a table to stdout, bench/out/encode.json and bench/out/encode.png.

    python bench/encode.py [--rank r50k_base] [--rank cl100k_base] [--rank o200k] [--quick]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from byte_level import public_definition, public_encoding, read_rank_file  # noqa: E402
from proc_status import rss_kib  # noqa: E402

DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]
# name -> (rank file, the public encoding whose split and special tokens
# apply, whether our tokenizer is given them as keywords).
ENCODINGS = {
    "r50k_base": ("r50k_base", "r50k_base", False),
    "cl100k_base": ("cl100k_base", "cl100k_base", False),
    "o200k": ("cl100k_base", "o200k_base", True),
}
LONG_SIZES = [10**4, 10**5, 10**6]
LONG_KINDS = ["repeated letter", "spaces", "random letters"]
TIKTOKEN_TIMEOUT = 300


def rank_path(rank):
    return DATA / "tokenizers" / f"{rank}.tiktoken"


def tiktoken_encoding(name):
    rank, public, _ = ENCODINGS[name]
    return public_encoding(public, read_rank_file(rank_path(rank)))


def ours(name):
    import tessark_rs

    rank, public, keywords = ENCODINGS[name]
    if not keywords:
        return tessark_rs.BPETokenizer.from_tiktoken(str(rank_path(rank)))
    definition = public_definition(public)
    return tessark_rs.BPETokenizer.from_tiktoken(
        str(rank_path(rank)),
        pattern=public.split("_")[0],
        special_tokens=definition["special_tokens"],
    )


def available(name):
    """False (with a line saying why) for an encoding this build cannot load."""
    try:
        ours(name)
    except ValueError as e:
        print(f"{name:<12} skipped: {e}", flush=True)
        return False
    return True


def read_docs(name, limit=None):
    with open(DATA / "corpus" / name, encoding="utf-8") as f:
        docs = [json.loads(line)["text"] for line in f if line.strip()]
    return docs[:limit] if limit else docs


WALL = {}


def timed(fn, key=None):
    """CPU seconds of this thread (on a shared machine wall time mostly measures
    other processes; both engines encode on the calling thread). Wall seconds
    are kept in WALL[key]."""
    wall, cpu = time.perf_counter(), time.thread_time()
    result = fn()
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    if key:
        WALL[key] = wall
    return cpu, result


def child_memory(engine, rank, name, limit):
    """Runs in a child: RSS before building the engine, peak after two passes."""
    docs = read_docs(name, limit)
    base = rss_kib("VmRSS")
    if engine == "tiktoken":
        enc = tiktoken_encoding(rank)

        def run():
            return [enc.encode(d, allowed_special="all") for d in docs]

    else:
        tok = ours(rank)
        tok.encode("warm up the NumPy import")

        def run():
            return [tok.encode(d) for d in docs]

    for _ in range(2):
        run()
    print(json.dumps({"base_kib": base, "peak_kib": rss_kib("VmHWM")}))


def measure_memory(engine, rank, name, limit):
    cmd = [sys.executable, __file__, "--child-memory", engine, rank, name]
    if limit:
        cmd += ["--limit", str(limit)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    m = json.loads(out.strip().splitlines()[-1])
    return {"peak_mib": m["peak_kib"] / 1024, "growth_mib": (m["peak_kib"] - m["base_kib"]) / 1024}


def long_text(kind, n):
    if kind == "repeated letter":
        return "a" * n
    if kind == "spaces":
        return " " * n
    rng = random.Random(n)
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n))


def child_long(rank, kind, n):
    """Runs in a child: tiktoken on one long pretoken."""
    enc = tiktoken_encoding(rank)
    text = long_text(kind, n)
    try:
        seconds, ids = timed(lambda: enc.encode(text, allowed_special="all"))
        print(json.dumps({"seconds": seconds, "tokens": len(ids)}))
    except BaseException as e:  # tiktoken's panics derive from BaseException
        print(json.dumps({"error": f"{type(e).__name__}: {str(e)[:120]}"}))


def tiktoken_long(rank, kind, n):
    cmd = [sys.executable, __file__, "--child-long", rank, kind, str(n)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIKTOKEN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {TIKTOKEN_TIMEOUT} s"}
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"error": f"exit code {proc.returncode}"}
    return json.loads(lines[-1])


def bench_corpus(rank, limit):
    enc = tiktoken_encoding(rank)
    rows = []
    for name in CORPUS_FILES:
        docs = read_docs(name, limit)
        size = sum(len(d.encode("utf-8")) for d in docs)
        t1, reference = timed(lambda: [enc.encode(d, allowed_special="all") for d in docs], "t1")
        t2, _ = timed(lambda: [enc.encode(d, allowed_special="all") for d in docs], "t2")
        tok = ours(rank)
        tok.encode("warm up the NumPy import")
        c1, got = timed(lambda: [tok.encode(d) for d in docs], "c1")
        c2, again = timed(lambda: [tok.encode(d) for d in docs], "c2")
        mismatches = sum(
            not np.array_equal(g, np.asarray(r, dtype=np.uint32)) for g, r in zip(got, reference)
        ) + sum(not np.array_equal(a, g) for a, g in zip(again, got))
        row = {
            "rank_file": rank,
            "file": name,
            "documents": len(docs),
            "bytes": size,
            "tokens": int(sum(len(r) for r in reference)),
            "tiktoken_mbps": [size / t1 / 1e6, size / t2 / 1e6],
            "ours_mbps": [size / c1 / 1e6, size / c2 / 1e6],
            "wall_seconds": {
                "tiktoken": [WALL["t1"], WALL["t2"]],
                "ours": [WALL["c1"], WALL["c2"]],
            },
            "mismatched_documents": mismatches,
            "memory": {
                "tiktoken": measure_memory("tiktoken", rank, name, limit),
                "ours": measure_memory("ours", rank, name, limit),
            },
        }
        best_tiktoken = max(row["tiktoken_mbps"])
        row["speedup_cold"] = row["ours_mbps"][0] / best_tiktoken
        row["speedup_warm"] = row["ours_mbps"][1] / best_tiktoken
        rows.append(row)
        print_corpus_row(row)
    return rows


def print_corpus_row(r):
    m = r["memory"]
    print(
        f"{r['rank_file']:<12} {r['file']:<18} {r['bytes'] / 1e6:7.1f} "
        f"{r['tiktoken_mbps'][0]:9.1f} {r['tiktoken_mbps'][1]:9.1f} "
        f"{r['ours_mbps'][0]:9.1f} {r['ours_mbps'][1]:9.1f} "
        f"{r['speedup_cold']:7.1f}x {r['speedup_warm']:7.1f}x "
        f"{m['tiktoken']['peak_mib']:8.0f} {m['ours']['peak_mib']:8.0f} "
        f"{'ok' if r['mismatched_documents'] == 0 else 'MISMATCH ' + str(r['mismatched_documents'])}",
        flush=True,
    )


def bench_long(rank, sizes):
    rows = []
    for n in sizes:
        for kind in LONG_KINDS:
            text = long_text(kind, n)
            tok = ours(rank)
            tok.encode("warm up")
            seconds, ids = timed(lambda: tok.encode(text))
            assert tok.decode(ids) == text.encode()
            theirs = tiktoken_long(rank, kind, n)
            row = {
                "rank_file": rank,
                "kind": kind,
                "bytes": n,
                "ours_seconds": seconds,
                "ours_tokens": len(ids),
                "tiktoken": theirs,
            }
            if "tokens" in theirs and theirs["tokens"] != len(ids):
                row["note"] = "token counts differ"
            rows.append(row)
            t = f"{theirs['seconds']:10.4f}" if "seconds" in theirs else f"{'-':>10}"
            ratio = f"{theirs['seconds'] / seconds:7.1f}x" if "seconds" in theirs else f"{'':>8}"
            print(
                f"{rank:<12} {kind:<16} {n:>9} {seconds:10.4f} {t} {ratio} "
                f"{theirs.get('error', '')}",
                flush=True,
            )
    return rows


def chart(corpus_rows, long_rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5.5))
    labels = [f"{r['rank_file'].split('_')[0]}\n{r['file'].split('.')[0]}" for r in corpus_rows]
    x = np.arange(len(corpus_rows))
    w = 0.27
    ax1.bar(x - w, [max(r["tiktoken_mbps"]) for r in corpus_rows], w, label="tiktoken")
    ax1.bar(x, [r["ours_mbps"][0] for r in corpus_rows], w, label="tessark_rs, cold cache")
    ax1.bar(x + w, [r["ours_mbps"][1] for r in corpus_rows], w, label="tessark_rs, warm cache")
    for i, r in enumerate(corpus_rows):
        ax1.text(
            i + w,
            r["ours_mbps"][1],
            f"{r['speedup_warm']:.0f}x",
            ha="center",
            va="bottom",
            fontsize=8,
        )
    ax1.set_xticks(x, labels, fontsize=8)
    ax1.set_ylabel("MB/s (thread CPU time), one document per call")
    ax1.set_title("encode() throughput")
    ax1.legend(fontsize=8)

    names = [f"{r['kind']}\n{r['bytes']:.0e}" for r in long_rows]
    y = np.arange(len(long_rows))
    ax2.barh(y - 0.2, [r["ours_seconds"] for r in long_rows], 0.4, label="tessark_rs")
    theirs = [r["tiktoken"].get("seconds", np.nan) for r in long_rows]
    ax2.barh(y + 0.2, theirs, 0.4, label="tiktoken")
    for i, r in enumerate(long_rows):
        if "error" in r["tiktoken"]:
            ax2.text(
                r["ours_seconds"],
                i + 0.2,
                "  tiktoken: " + r["tiktoken"]["error"].split(":")[0],
                va="center",
                fontsize=7,
                color="red",
            )
    ax2.set_yticks(y, names, fontsize=7)
    ax2.set_xscale("log")
    ax2.set_xlabel("seconds (log scale)")
    ax2.set_title(f"one long pretoken ({long_rows[0]['rank_file'] if long_rows else ''})")
    ax2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument(
        "--rank",
        action="append",
        choices=list(ENCODINGS),
        help="encoding (default: all of them)",
    )
    ap.add_argument(
        "--quick", action="store_true", help="first 100 documents per file, sizes up to 10^5"
    )
    ap.add_argument(
        "--child-memory", nargs=3, metavar=("ENGINE", "RANK", "FILE"), help=argparse.SUPPRESS
    )
    ap.add_argument("--child-long", nargs=3, metavar=("RANK", "KIND", "N"), help=argparse.SUPPRESS)
    ap.add_argument("--limit", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child_memory:
        return child_memory(*args.child_memory, args.limit)
    if args.child_long:
        rank, kind, n = args.child_long
        return child_long(rank, kind, int(n))

    ranks = args.rank or list(ENCODINGS)
    limit = 100 if args.quick else None
    sizes = LONG_SIZES[:2] if args.quick else LONG_SIZES
    print(
        f"{'rank file':<12} {'file':<18} {'MB':>7} {'tt pass1':>9} {'tt pass2':>9} "
        f"{'ours cold':>9} {'ours warm':>9} {'cold':>8} {'warm':>8} {'tt MiB':>8} {'our MiB':>8} ids"
    )
    corpus_rows = []
    for rank in ranks:
        if available(rank):
            corpus_rows += bench_corpus(rank, limit)
    o200k = [r["speedup_warm"] for r in corpus_rows if r["rank_file"] == "o200k"]
    if o200k:
        print(f"o200k warm speedup: {min(o200k):.1f}x to {max(o200k):.1f}x (goal: 15x or more)")
    print(
        f"\n{'rank file':<12} {'pretoken':<16} {'bytes':>9} {'ours s':>10} {'tiktoken s':>10} {'ratio':>8}"
    )
    long_rows = bench_long(ranks[0], sizes)

    OUT.mkdir(parents=True, exist_ok=True)
    import tessark_rs

    result = {
        "module": getattr(tessark_rs, "__file__", None),
        "cpu_count": os.cpu_count(),
        "note": "MB/s = UTF-8 bytes / thread CPU seconds (wall seconds kept per row); "
        "speedups against tiktoken's better pass",
        "corpus": corpus_rows,
        "long_pretokens": long_rows,
    }
    (OUT / "encode.json").write_text(json.dumps(result, indent=2))
    chart(corpus_rows, long_rows, OUT / "encode.png")
    print(f"\nwrote {OUT / 'encode.json'} and {OUT / 'encode.png'}")
    if any(r["mismatched_documents"] for r in corpus_rows):
        sys.exit("ids differ from tiktoken")


if __name__ == "__main__":
    main()
