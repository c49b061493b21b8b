"""tessark_rs.tiktoken against tiktoken: the same calls on the same encoding.

Both sides are `Encoding(name, pat_str=..., mergeable_ranks=..., special_tokens=...)`
built from the same arguments (tiktoken's own definitions of r50k_base and
cl100k_base over the shared rank files), and each workload is the same call
with tiktoken's defaults on both:

- `encode(text)` once per line of the sample (texts of a few dozen bytes, as
  when counting the tokens of chat messages),
- `encode(text)` once per document,
- the batch calls with `num_threads=N`: `encode_batch(documents)`,
  `encode_ordinary_batch(documents)`, and `decode_batch(rows)` /
  `decode_bytes_batch(rows)` of the documents' ids.

Each thread count N (1, 2 and 4 by default) runs in a child process pinned
with `taskset` to N CPUs and passes num_threads=N to both; every row names
both counts. tessark_rs.tiktoken runs such a call in a pool arena of N
threads; tiktoken in a thread pool of N. "cold" is the first pass of a freshly built Encoding
(the engine's pretoken caches empty), "warm" the best of the later passes
over the same texts; tiktoken keeps no cache between calls, so its two
columns differ by noise. Ids are checked equal. Throughput is UTF-8 bytes per
wall-clock second.

Writes a table to stdout, bench/out/tiktoken_compat.json and
bench/out/tiktoken_compat.png.

    python bench/tiktoken_compat.py [--mb 8] [--threads 1 2 4] [--rounds 3] [--quick]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench"))
from byte_level import public_definition, read_rank_file  # noqa: E402
from threads import sample  # noqa: E402  (the corpus files in turn, up to N MB)

DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
ENCODINGS = ["r50k_base", "cl100k_base"]


def encoding_pair(name):
    import tiktoken
    from tessark_rs import tiktoken as drop_in

    definition = public_definition(name)
    args = {
        "pat_str": definition["pat_str"],
        "mergeable_ranks": read_rank_file(DATA / "tokenizers" / f"{name}.tiktoken"),
        "special_tokens": definition["special_tokens"],
    }
    return lambda: drop_in.Encoding(name, **args), lambda: tiktoken.Encoding(name, **args)


def workloads(docs, rows, threads):
    """name -> (the texts or rows, the call); `rows` are the documents' ids."""
    lines = [line for doc in docs for line in doc.splitlines(keepends=True)]
    return {
        "encode, per line": (lines, lambda enc: [enc.encode(t) for t in lines]),
        "encode, per document": (docs, lambda enc: [enc.encode(d) for d in docs]),
        "encode_batch": (docs, lambda enc: enc.encode_batch(docs, num_threads=threads)),
        "encode_ordinary_batch": (
            docs,
            lambda enc: enc.encode_ordinary_batch(docs, num_threads=threads),
        ),
        "decode_batch": (rows, lambda enc: enc.decode_batch(rows, num_threads=threads)),
        "decode_bytes_batch": (
            rows,
            lambda enc: enc.decode_bytes_batch(rows, num_threads=threads),
        ),
    }


def child(args):
    """Runs in the pinned process: prints one JSON row per measurement."""
    docs, size = sample(args.mb)
    threads = len(os.sched_getaffinity(0))
    for name in ENCODINGS:
        ours_factory, theirs_factory = encoding_pair(name)
        rows = theirs_factory().encode_ordinary_batch(docs)
        for workload, (texts, call) in workloads(docs, rows, threads).items():
            expected = None
            for engine, factory in [
                ("tessark_rs.tiktoken", ours_factory),
                ("tiktoken", theirs_factory),
            ]:
                cold = warm = float("inf")
                for _ in range(args.rounds):
                    enc = factory()
                    began = time.perf_counter()
                    ids = call(enc)
                    cold = min(cold, time.perf_counter() - began)
                    for _ in range(2):
                        began = time.perf_counter()
                        call(enc)
                        warm = min(warm, time.perf_counter() - began)
                expected = expected if expected is not None else ids
                row = {
                    "encoding": name,
                    "workload": workload,
                    "engine": engine,
                    "cpus": threads,
                    "num_threads": threads,
                    "calls": len(texts) if "batch" not in workload else 1,
                    "cold_mbps": size / cold / 1e6,
                    "warm_mbps": size / warm / 1e6,
                    "equal": ids == expected,
                }
                print(json.dumps(row), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=8.0, help="sample size in MB of UTF-8")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="2 MB, 2 rounds")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.quick:
        args.mb, args.rounds = min(args.mb, 2.0), 2
    if args.child:
        return child(args)
    if shutil.which("taskset") is None:
        sys.exit("taskset is needed to pin each thread count to its CPUs")

    import tessark_rs
    import tiktoken

    cpus = sorted(os.sched_getaffinity(0))
    print(
        f"tiktoken {tiktoken.__version__}, tessark_rs {tessark_rs.__version__}; "
        f"{args.mb:g} MB sample; CPUs available: {len(cpus)}",
        flush=True,
    )
    header = (
        f"{'encoding':<12} {'workload':<21} {'engine':<20} {'CPUs':>4} {'num_threads':>11} "
        f"{'cold MB/s':>10} {'warm MB/s':>10}  result"
    )
    print(header)
    rows = []
    for n in args.threads:
        if n > len(cpus):
            print(f"skipping {n} threads: only {len(cpus)} CPUs", flush=True)
            continue
        pinned = ",".join(map(str, cpus[:n]))
        cmd = ["taskset", "-c", pinned, sys.executable, __file__, "--child"]
        cmd += ["--mb", str(args.mb), "--rounds", str(args.rounds)]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            row = json.loads(line)
            rows.append(row)
            print(
                f"{row['encoding']:<12} {row['workload']:<21} {row['engine']:<20} "
                f"{row['cpus']:>4} {row['num_threads']:>11} "
                f"{row['cold_mbps']:10.1f} {row['warm_mbps']:10.1f}  "
                f"{'equal' if row['equal'] else 'DIFFERENT'}",
                flush=True,
            )
    print_speedups(rows)
    OUT.mkdir(parents=True, exist_ok=True)
    versions = {"tiktoken": tiktoken.__version__, "tessark_rs": tessark_rs.__version__}
    (OUT / "tiktoken_compat.json").write_text(
        json.dumps({"versions": versions, "mb": args.mb, "rows": rows}, indent=1)
    )
    chart(rows, OUT / "tiktoken_compat.png")


def pairs_of(rows):
    for row in rows:
        if row["engine"] == "tiktoken":
            ours = next(
                r
                for r in rows
                if r["engine"] != "tiktoken"
                and (r["encoding"], r["workload"], r["num_threads"])
                == (row["encoding"], row["workload"], row["num_threads"])
            )
            yield ours, row


def print_speedups(rows):
    print("\nspeed-up over tiktoken (cold / warm):")
    for ours, theirs in pairs_of(rows):
        print(
            f"  {ours['encoding']:<12} {ours['workload']:<21} "
            f"num_threads={ours['num_threads']} on {ours['cpus']} CPU(s): "
            f"{ours['cold_mbps'] / theirs['cold_mbps']:5.1f}x / "
            f"{ours['warm_mbps'] / theirs['warm_mbps']:5.1f}x"
        )


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = [(o, t) for o, t in pairs_of(rows)]
    labels = [
        f"{o['encoding']}\n{o['workload'].replace('encode, ', '')}\n{o['num_threads']} thr"
        for o, _ in groups
    ]
    fig, ax = plt.subplots(figsize=(max(8, len(groups) * 1.1), 4.8))
    x = range(len(groups))
    ax.bar(
        [i - 0.2 for i in x],
        [o["cold_mbps"] for o, _ in groups],
        0.4,
        label="tessark_rs.tiktoken (cold)",
    )
    ax.bar([i + 0.2 for i in x], [t["cold_mbps"] for _, t in groups], 0.4, label="tiktoken")
    ax.set_xticks(list(x), labels, fontsize=7)
    ax.set_ylabel("MB/s (UTF-8 input)")
    ax.set_title("Same calls, same encoding: tessark_rs.tiktoken vs tiktoken")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    main()
