"""HuggingFace `datasets`: `Dataset.map(batched=True)` tokenizing a text
column, with this module against HuggingFace `tokenizers` 1.x in the same map.

The dataset is every document of the shared corpus (42 MB of English prose,
Python code and CJK/German manual pages) in one in-memory Dataset; every map
keeps its result in memory (no cache file), batch_size 1000, num_proc 1
(both tokenizers run their own threads inside each batch). Each variant runs
in a fresh child process pinned to --threads CPUs (`taskset`; oneTBB, and so
this module's pool, follows the affinity; `tokenizers.set_max_threads` is set
to the same number):

  tessark arrow    the documented recipe: `with_format("arrow")`, the batch's
                   text column read in place (`encode_batch(batch["text"],
                   output="arrow")`), the ids appended as a large_list<uint32>
                   column of the batch table
  tessark lists    the default (Python) format: `encode_batch` over the list
                   of str, the Arrow rows returned as lists of int (what a
                   dict-returning map has to give `datasets`)
  tokenizers       1.x's compiled `encode_batch(batch["text"],
                   add_special_tokens=False)`, `[e.ids for e in ...]`, the
                   usual map

Each variant runs twice: keeping the text column beside the ids (the map
rewrites it, which both pay alike) and dropping it (`remove_columns=["text"]`
for the dict-returning maps; the Arrow recipe returns a table of the ids
alone). The table shows seconds, document MB per second, the ratio to
`tokenizers` in the same mode and the child's peak RSS. Every variant's stored column is checked equal
(a digest of every row's ids); a mismatch is printed and makes the exit
status 1. A PNG chart goes to bench/out/datasets_map.png.

    python bench/datasets_map.py [--threads 4] [--cpus 0-3] [--runs 3]
        [--tokenizer llama3] [--quick]
"""

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("TESSARK_DATA_DIR") or ROOT.parent / "shared" / "data")
CORPUS = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]
TOKENIZERS = {"llama3": "llama3.tokenizer.json", "qwen3": "qwen3.tokenizer.json"}
VARIANTS = ["tessark arrow", "tessark lists", "tokenizers"]


def corpus_texts(quick):
    texts = []
    for name in CORPUS:
        with open(DATA / "corpus" / name, encoding="utf-8") as f:
            lines = [json.loads(line)["text"] for line in f if line.strip()]
        texts += lines[: len(lines) // 8] if quick else lines
    return texts


def column_digest(table, name):
    """SHA-256 of a list column's row lengths and ids (as uint32)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    column = table.column(name).combine_chunks()
    lengths = pc.list_value_length(column).to_numpy(zero_copy_only=False).astype("int64")
    values = pc.list_flatten(column).cast(pa.uint32()).to_numpy(zero_copy_only=False)
    digest = hashlib.sha256(lengths.tobytes())
    digest.update(values.tobytes())
    return digest.hexdigest()


def child(variant, tokenizer_file, threads, quick, keep_text):
    import datasets

    datasets.disable_progress_bars()
    texts = corpus_texts(quick)
    size = sum(len(t.encode("utf-8")) for t in texts)
    ds = datasets.Dataset.from_dict({"text": texts})
    del texts
    if variant.startswith("tessark"):
        import pyarrow as pa  # imported before the clock
        import tessark_rs

        tok = tessark_rs.BPETokenizer.from_hf(tokenizer_file)
        tok.encode_batch(["warm up"], output="arrow")
        if variant == "tessark arrow":

            def tokenize(batch):
                ids = tok.encode_batch(batch["text"], output="arrow")
                if keep_text:
                    return batch.append_column("input_ids", ids)
                return pa.table({"input_ids": ids})

            source = ds.with_format("arrow")
        else:

            def tokenize(batch):
                return {"input_ids": tok.encode_batch(batch["text"], output="arrow").to_pylist()}

            source = ds
    else:
        import tokenizers

        tokenizers.set_max_threads(threads)
        hf = tokenizers.Tokenizer.from_file(tokenizer_file).compile()
        hf.encode_batch(["warm up"], add_special_tokens=False)

        def tokenize(batch):
            encodings = hf.encode_batch(batch["text"], add_special_tokens=False)
            return {"input_ids": [e.ids for e in encodings]}

        source = ds
    start = time.perf_counter()
    remove = None if keep_text or variant == "tessark arrow" else ["text"]
    mapped = source.map(
        tokenize, batched=True, batch_size=1000, keep_in_memory=True, remove_columns=remove
    )
    assert mapped.column_names == (["text", "input_ids"] if keep_text else ["input_ids"])
    seconds = time.perf_counter() - start
    result = {
        "seconds": seconds,
        "bytes": size,
        "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "digest": column_digest(mapped.data, "input_ids"),
        "type": str(mapped.features["input_ids"]),
        "versions": f"datasets {datasets.__version__}"
        + ("" if variant.startswith("tessark") else f", tokenizers {tokenizers.__version__}"),
    }
    print(json.dumps(result))


def run_child(variant, keep_text, tokenizer_file, args):
    command = [sys.executable, __file__, "--child", variant, "--tokenizer-file", tokenizer_file]
    command += ["--keep-text"] if keep_text else []
    command += ["--threads", str(args.threads)] + (["--quick"] if args.quick else [])
    out = subprocess.run(
        ["taskset", "-c", args.cpus, *command],
        capture_output=True,
        text=True,
        timeout=1800,
        env=dict(os.environ),
    )
    if out.returncode != 0:
        raise SystemExit(f"{variant} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def chart(rows, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    names = [r[0] for r in rows]
    speeds = [r[2] for r in rows]
    ax.barh(names, speeds, color=["#3b7dd8", "#7fa8e0", "#999999"] * (len(rows) // 3))
    ax.invert_yaxis()
    ax.set_xlabel("document MB/s (higher is better)")
    ax.set_title(title)
    for i, v in enumerate(speeds):
        ax.text(v, i, f" {v:.1f}", va="center")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--cpus", default=None, help="CPU list for taskset (default 0-(threads-1))")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tokenizer", choices=sorted(TOKENIZERS), default="llama3")
    parser.add_argument("--quick", action="store_true", help="an eighth of each corpus file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--tokenizer-file", help=argparse.SUPPRESS)
    parser.add_argument("--keep-text", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.tokenizer_file, args.threads, args.quick, args.keep_text)
        return 0
    args.cpus = args.cpus or f"0-{args.threads - 1}"
    tokenizer_file = str(DATA / "tokenizers" / TOKENIZERS[args.tokenizer])
    modes = [("text kept", True), ("text dropped", False)]
    runs = {(m, v): [] for m, _ in modes for v in VARIANTS}
    for _ in range(args.runs):
        for mode, keep in modes:
            for variant in VARIANTS:
                runs[mode, variant].append(run_child(variant, keep, tokenizer_file, args))
    digests = {key: {r["digest"] for r in values} for key, values in runs.items()}
    status = 0
    if len(set().union(*digests.values())) != 1:
        print("MISMATCH: the stored ids differ:", digests)
        status = 1
    size = runs[modes[0][0], "tokenizers"][0]["bytes"]
    print(
        f"datasets.map(batched=True), {size / 1e6:.1f} MB, {args.tokenizer}, "
        f"{args.threads} threads (CPUs {args.cpus}), median of {args.runs}; "
        f"{runs[modes[0][0], 'tokenizers'][0]['versions']}"
    )
    print(
        f"{'mode':<14}{'variant':<16}{'seconds':>9}{'MB/s':>9}{'vs tokenizers':>15}"
        f"{'peak RSS MB':>13}  column"
    )
    table = []
    for mode, _ in modes:
        base = statistics.median(r["seconds"] for r in runs[mode, "tokenizers"])
        for variant in VARIANTS:
            found = runs[mode, variant]
            seconds = statistics.median(r["seconds"] for r in found)
            rss = max(r["rss_mb"] for r in found)
            speed = size / seconds / 1e6
            table.append((f"{variant}, {mode}", seconds, speed))
            print(
                f"{mode:<14}{variant:<16}{seconds:>9.2f}{speed:>9.1f}{base / seconds:>14.2f}x"
                f"{rss:>13.0f}  {found[0]['type']}"
            )
    chart(
        table,
        ROOT / "bench" / "out" / "datasets_map.png",
        f"datasets.map(batched=True), {args.tokenizer}, {args.threads} threads",
    )
    return status


if __name__ == "__main__":
    sys.exit(main())
