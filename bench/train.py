"""BPE training time: tessark_rs `train_bpe` next to HuggingFace `tokenizers`
`BpeTrainer` on the shared corpus (all three files, documents joined by
<|endoftext|>), same vocabulary size, same split, same merges checked, on 1
and on 2 threads.

`BpeTrainer` is the training oracle's: `tokenizers` 0.23.3 (1.x has no
trainer) in its own environment ($TESSARK_ORACLE_PYTHON, `make oracle`),
timed in its child process (tests/python/oracle.py); the table names its
version. Every run is its own process pinned with `taskset` to the first 1 or
2 CPUs the benchmark may use (and, for BpeTrainer, RAYON_NUM_THREADS set to
as many), so its peak RSS is its own and the two engines get the same cores.
With --pattern other than r50k, BpeTrainer runs the Split +
ByteLevel(use_regex=False) pre-tokenizer a trained tokenizer is saved with.
tessark_rs is split into counting (the time of its "Counted ..." line) and
the rest (word building and the merge loop). Prints a table, writes
bench/out/train.json and bench/out/train.png.

    python bench/train.py [--vocab-size 32000] [--files N] [--pattern KIND] [--threads 1,2]
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import oracle  # noqa: E402

OUT = ROOT / "bench" / "out"
CORPUS_FILES = ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl")

CHILD_PRELUDE = """
import hashlib, json, resource, sys, time
from pathlib import Path
data_dir = Path(sys.argv[1]); vocab_size = int(sys.argv[2]); pattern = sys.argv[3]
docs = []
for name in {files!r}:
    with open(data_dir / "corpus" / name, encoding="utf-8") as f:
        docs += [json.loads(line)["text"] for line in f if line.strip()]
def report(**fields):
    fields["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    fields["baseline_rss_mb"] = baseline
    fields["merges_sha256"] = hashlib.sha256(repr(merges).encode()).hexdigest()
    fields["merges"] = len(merges)
    print("RESULT " + json.dumps(fields), flush=True)
"""

OURS = """
import tessark_rs
data = "<|endoftext|>".join(docs).encode("utf-8")
del docs
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
t0 = time.perf_counter()
vocab, merges = tessark_rs.train_bpe(data, vocab_size, ["<|endoftext|>"], pattern=pattern)
total = time.perf_counter() - t0
report(total_s=total, bytes=len(data))
"""


def run_oracle(data_dir, files, vocab_size, pattern, cpus):
    """BpeTrainer in the oracle's child, pinned to `cpus` with as many threads."""
    threads = len(cpus.split(","))
    run = oracle.train(
        [data_dir / "corpus" / name for name in files],
        vocab_size,
        ["<|endoftext|>"],
        split=pattern,
        cache=False,
        env={"RAYON_NUM_THREADS": str(threads)},
        cpus=cpus,
    )
    return {
        "total_s": run["seconds"],
        "peak_rss_mb": run["peak_rss_mb"],
        "baseline_rss_mb": run["baseline_rss_mb"],
        "merges": len(run["merges"]),
        "merges_sha256": hashlib.sha256(repr(run["merges"]).encode()).hexdigest(),
        "threads": threads,
        "version": run["version"],
    }


def run_ours(data_dir, files, vocab_size, pattern, cpus):
    code = textwrap.dedent(CHILD_PRELUDE.format(files=files)) + textwrap.dedent(OURS)
    cmd = ["taskset", "-c", cpus, sys.executable, "-c", code]
    cmd += [str(data_dir), str(vocab_size), pattern]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(cmd, capture_output=True, env=env, check=True)
    out = done.stdout.decode()
    err = done.stderr.decode()
    result = json.loads(next(line for line in out.splitlines() if line.startswith("RESULT "))[7:])
    counted = re.search(r"Counted .* in ([\d.]+)(s|ms|µs|ns) \(", err)
    if counted:
        scale = {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[counted.group(2)]
        result["counting_s"] = float(counted.group(1)) * scale
        result["merging_s"] = result["total_s"] - result["counting_s"]
    threads = re.search(r"on (\d+) threads?", err)
    if threads:
        result["threads"] = int(threads.group(1))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab-size", type=int, default=32000)
    parser.add_argument(
        "--files", type=int, default=len(CORPUS_FILES), help="the first N corpus files (all 3)"
    )
    parser.add_argument("--pattern", default="r50k", help="the split kind (default r50k)")
    parser.add_argument("--threads", default="1,2", help="thread counts to run (default 1,2)")
    args = parser.parse_args()
    data_dir = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
    if not (data_dir / "corpus").is_dir():
        sys.exit(f"corpus not found under {data_dir} (set TESSARK_DATA_DIR)")
    if reason := oracle.unavailable():
        sys.exit(reason)
    if shutil.which("taskset") is None:
        sys.exit("taskset is needed to give both engines the same cores")
    files = CORPUS_FILES[: args.files]
    allowed = sorted(os.sched_getaffinity(0))
    counts = [int(n) for n in args.threads.split(",")]
    if max(counts) > len(allowed):
        sys.exit(f"{max(counts)} threads asked for, {len(allowed)} CPUs allowed")

    runs = {}
    for n in counts:
        cpus = ",".join(str(c) for c in allowed[:n])
        runs[f"huggingface, {n} thread{'s' * (n > 1)}"] = dict(
            run_oracle(data_dir, files, args.vocab_size, args.pattern, cpus), pair=n
        )
        runs[f"tessark_rs, {n} thread{'s' * (n > 1)}"] = dict(
            run_ours(data_dir, files, args.vocab_size, args.pattern, cpus), pair=n
        )

    ours = [run for name, run in runs.items() if name.startswith("tessark_rs")]
    size = ours[0]["bytes"]
    for run in runs.values():
        hf = runs[f"huggingface, {run['pair']} thread{'s' * (run['pair'] > 1)}"]
        run["same_merges_as_huggingface"] = run["merges_sha256"] == hf["merges_sha256"]
        run["speedup_vs_huggingface"] = hf["total_s"] / run["total_s"]
        if "counting_s" in run and run["counting_s"] > 0:
            run["counting_mb_per_s"] = size / 1e6 / run["counting_s"]

    version = next(iter(runs.values()))["version"]
    print(
        f"BPE training, vocab_size {args.vocab_size}, {args.pattern} split, {size / 1e6:.1f} MB, "
        f"{ours[0]['merges']} merges; huggingface = tokenizers {version} BpeTrainer"
    )
    header = (
        f"{'engine':24} {'total s':>8} {'count s':>8} {'merge s':>8} {'count MB/s':>10} "
        f"{'peak RSS MB':>11} {'(before)':>9} {'x HF':>6} {'same merges':>11}"
    )
    print(header)
    for name, run in runs.items():

        def f(key, fmt):
            return format(run[key], fmt) if key in run else "-"

        print(
            f"{name:24} {f('total_s', '8.2f')} {f('counting_s', '8.3f'):>8} "
            f"{f('merging_s', '8.2f'):>8} {f('counting_mb_per_s', '10.0f'):>10} "
            f"{f('peak_rss_mb', '11.0f')} {f('baseline_rss_mb', '9.0f')} "
            f"{f('speedup_vs_huggingface', '6.1f')} {str(run['same_merges_as_huggingface']):>11}"
        )

    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "train.json").write_text(
        json.dumps({"vocab_size": args.vocab_size, "pattern": args.pattern, "runs": runs}, indent=2)
    )
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    names = list(runs)
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(10, 4))
    counting = [runs[n].get("counting_s", 0) for n in names]
    merging = [runs[n].get("merging_s", runs[n]["total_s"]) for n in names]
    ax.barh(names, counting, label="counting", color="#4c72b0")
    ax.barh(names, merging, left=counting, label="words + merges (HF: everything)", color="#dd8452")
    ax.set_xlabel("seconds")
    ax.set_title(f"BPE training, vocab {args.vocab_size}, {args.pattern}")
    ax.legend(fontsize=8)
    ax.invert_yaxis()
    ax2.barh(names, [runs[n]["peak_rss_mb"] for n in names], color="#55a868")
    ax2.set_xlabel("peak RSS, MB (incl. corpus in Python)")
    ax2.invert_yaxis()
    fig.tight_layout()
    fig.savefig(OUT / "train.png", dpi=100)


if __name__ == "__main__":
    main()
