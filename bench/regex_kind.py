"""The regex kind's speed: split patterns no scanner reproduces, one pass over
the shared corpus, ours against HuggingFace `tokenizers` 1.x (the same
tokenizer.json) and tiktoken (the same rank file and pat_str), at 1 and 2
threads.

Every measurement runs in a fresh child process (`taskset -c` the first N
CPUs of --cpus; oneTBB's pool follows the affinity) with a fresh tokenizer
and encodes every document once: the first call, cold. The vocabulary is
r50k_base's; each pattern is a Split step of a tokenizer.json built from its
ranks (tokenizers) or the pat_str of an Encoding (tiktoken,
`encode_ordinary_batch(num_threads=N)`). Ids are checked equal to the peer's
(a digest of every document's ids); a mismatch makes the exit status 1.

Goal: not slower than tokenizers 1.x on the same pattern. Prints a table,
writes bench/out/regex_kind.json and bench/out/regex_kind.png.

    python bench/regex_kind.py [--cpus 2-3] [--runs 3] [--limit-mb 0]
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "bench" / "out"
sys.path.insert(0, str(ROOT / "tests" / "python"))

CORPUS_FILES = ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl")

# Patterns of the kind real tokenizers write that no scanner reproduces.
PATTERNS = {
    # cl100k's with digit groups of four.
    "cl100k, \\p{N}{1,4}": r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,4}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+",
    # o200k's with digit pairs.
    "o200k, \\p{N}{1,2}": r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,2}| ?[^\s\p{L}\p{N}]+[\r\n/]*"
    r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    "words": r"\w+|[^\w\s]+|\s+",
}


def data_dir():
    env = os.environ.get("TESSARK_DATA_DIR")
    return Path(env) if env else ROOT.parent / "shared" / "data"


def corpus(limit_mb):
    docs = []
    for name in CORPUS_FILES:
        with open(data_dir() / "corpus" / name, encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in f if line.strip()]
    if limit_mb:
        out, size = [], 0
        for d in docs:
            if size > limit_mb * 2**20:
                break
            out.append(d)
            size += len(d.encode())
        docs = out
    return docs


def tokenizer_json(pattern):
    from hf_reference import gpt2_style_json, with_split_steps

    doc = json.loads(gpt2_style_json(data_dir() / "tokenizers" / "r50k_base.tiktoken"))
    return with_split_steps(doc, [pattern])


def digest(rows):
    h = hashlib.sha256()
    for ids in rows:
        h.update(len(ids).to_bytes(8, "little"))
        h.update(b"".join(int(i).to_bytes(4, "little") for i in ids))
    return h.hexdigest()


def child(engine, pattern, limit_mb):
    docs = corpus(limit_mb)
    threads = len(os.sched_getaffinity(0))
    size = sum(len(d.encode()) for d in docs)
    if engine in ("ours-json", "tokenizers"):
        text = tokenizer_json(pattern)
    if engine.startswith("ours"):
        import awkward  # noqa: F401  (batch results use it: imported before the clock)
        import tessark_rs

        if engine == "ours-json":
            tok = tessark_rs.load_hf_json(text)
        else:
            path = data_dir() / "tokenizers" / "r50k_base.tiktoken"
            tok = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=pattern)
        reading = "tokenizers" if engine == "ours-json" else "tiktoken"
        assert f"pattern=regex({reading}" in repr(tok), repr(tok)
        t0 = time.perf_counter()
        rows = tok.encode_batch(docs)
        seconds = time.perf_counter() - t0
        rows = [r.tolist() for r in rows]
    elif engine == "tokenizers":
        import tokenizers

        tokenizers.set_max_threads(threads)
        tok = tokenizers.Tokenizer.from_str(text).compile()
        t0 = time.perf_counter()
        encodings = tok.encode_batch(docs, add_special_tokens=False)
        seconds = time.perf_counter() - t0
        rows = [e.ids for e in encodings]
    else:
        import tiktoken
        import tiktoken.load

        ranks = tiktoken.load.load_tiktoken_bpe(
            str(data_dir() / "tokenizers" / "r50k_base.tiktoken")
        )
        enc = tiktoken.Encoding("x", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
        t0 = time.perf_counter()
        rows = enc.encode_ordinary_batch(docs, num_threads=threads)
        seconds = time.perf_counter() - t0
    print(json.dumps({"bytes": size, "seconds": seconds, "digest": digest(rows)}))


def run(engine, pattern, cpus, limit_mb):
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__, "--child", engine]
    cmd += ["--pattern", pattern, "--limit-mb", str(limit_mb)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def parse_cpus(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def chart(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(PATTERNS)
    engines = ["ours-json", "tokenizers", "ours-tiktoken", "tiktoken"]
    colors = {
        "ours-json": "#1b9e77",
        "tokenizers": "#fc8d62",
        "ours-tiktoken": "#66c2a5",
        "tiktoken": "#8da0cb",
    }
    threads = sorted({r["threads"] for r in results})
    fig, axes = plt.subplots(1, len(threads), figsize=(6 * len(threads), 4.2), sharey=True)
    if len(threads) == 1:
        axes = [axes]
    width = 0.8 / len(engines)
    for ax, n in zip(axes, threads, strict=True):
        for k, engine in enumerate(engines):
            ys = [
                next(
                    r["mb_s"]
                    for r in results
                    if r["pattern"] == p and r["engine"] == engine and r["threads"] == n
                )
                for p in names
            ]
            ax.bar(
                [i + k * width for i in range(len(names))],
                ys,
                width,
                label=engine,
                color=colors[engine],
            )
        ax.set_xticks([i + 0.4 - width / 2 for i in range(len(names))], names, fontsize=8)
        ax.set_title(f"{n} thread{'s' if n > 1 else ''}, first pass")
        ax.set_ylabel("MB/s")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--child")
    p.add_argument("--pattern")
    p.add_argument("--cpus", default="2-3")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit-mb", type=float, default=0)
    args = p.parse_args()
    if args.child:
        child(args.child, args.pattern, args.limit_mb)
        return 0
    cpus = parse_cpus(args.cpus)
    results, status = [], 0
    for name, pattern in PATTERNS.items():
        for n in (1, 2):
            digests = {}
            for engine in ("ours-json", "tokenizers", "ours-tiktoken", "tiktoken"):
                rates = []
                for _ in range(args.runs):
                    r = run(engine, pattern, cpus[:n], args.limit_mb)
                    rates.append(r["bytes"] / r["seconds"] / 1e6)
                    digests[engine] = r["digest"]
                results.append(
                    {
                        "pattern": name,
                        "engine": engine,
                        "threads": n,
                        "mb_s": statistics.median(rates),
                        "runs": rates,
                    }
                )
            for ours, peer in (("ours-json", "tokenizers"), ("ours-tiktoken", "tiktoken")):
                if digests[ours] != digests[peer]:
                    print(f"MISMATCH {name} {n} threads: {ours} != {peer}")
                    status = 1
    print(
        f"{'pattern':22} {'thr':>3} {'ours json':>10} {'tokenizers':>10} {'ratio':>6} "
        f"{'ours tt':>8} {'tiktoken':>8} {'ratio':>6}  goal (>= tokenizers)"
    )
    for name in PATTERNS:
        for n in (1, 2):
            get = {
                r["engine"]: r["mb_s"]
                for r in results
                if r["pattern"] == name and r["threads"] == n
            }
            a = get["ours-json"] / get["tokenizers"]
            b = get["ours-tiktoken"] / get["tiktoken"]
            print(
                f"{name:22} {n:>3} {get['ours-json']:>10.1f} {get['tokenizers']:>10.1f} {a:>6.2f} "
                f"{get['ours-tiktoken']:>8.1f} {get['tiktoken']:>8.1f} {b:>6.2f}  "
                f"{'holds' if a >= 1 else 'MISSED'}"
            )
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "regex_kind.json").write_text(json.dumps(results, indent=1))
    chart(results, OUT / "regex_kind.png")
    return status


if __name__ == "__main__":
    sys.exit(main())
