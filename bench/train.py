"""BPE training time: tessark_rs `train_bpe` next to HuggingFace `tokenizers`
`BpeTrainer` on the shared corpus (all three files, documents joined by
<|endoftext|>), same vocabulary size, same merges checked.

`BpeTrainer` is the training oracle's: `tokenizers` 0.23.3 (1.x has no
trainer) in its own environment ($TESSARK_ORACLE_PYTHON, `make oracle`),
timed in its child process (tests/python/oracle.py), on as many threads as
ours (RAYON_NUM_THREADS); the table names its version. Each run is its own
subprocess, so its peak RSS is its own. tessark_rs is
split into counting (its "Pretokenization took" line) and the rest (word
building and the merge loop); it also runs pinned to one core to show the
parallel counting. Prints a table, writes bench/out/train.json and
bench/out/train.png.

    python bench/train.py [--vocab-size 32000] [--files N]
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
data_dir = Path(sys.argv[1]); vocab_size = int(sys.argv[2])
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
vocab, merges = tessark_rs.train_bpe(data, vocab_size, ["<|endoftext|>"])
total = time.perf_counter() - t0
report(total_s=total, bytes=len(data))
"""


def run_oracle(data_dir, files, vocab_size):
    """BpeTrainer in the oracle's child, on as many threads as ours."""
    threads = len(os.sched_getaffinity(0))
    run = oracle.train(
        [data_dir / "corpus" / name for name in files],
        vocab_size,
        ["<|endoftext|>"],
        cache=False,
        env={"RAYON_NUM_THREADS": str(threads)},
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


def run_child(body, data_dir, files, vocab_size, cpus=None):
    code = textwrap.dedent(CHILD_PRELUDE.format(files=files)) + textwrap.dedent(body)
    cmd = [sys.executable, "-c", code, str(data_dir), str(vocab_size)]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus, *cmd]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(cmd, capture_output=True, env=env, check=True)
    out = done.stdout.decode()
    err = done.stderr.decode()
    result = json.loads(next(line for line in out.splitlines() if line.startswith("RESULT "))[7:])
    took = re.search(r"Pretokenization took ([\d.]+)(s|ms|µs|ns)", err)
    if took:
        scale = {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[took.group(2)]
        result["counting_s"] = float(took.group(1)) * scale
        result["merging_s"] = result["total_s"] - result["counting_s"]
    threads = re.search(r"Using (\d+) threads", err)
    if threads:
        result["threads"] = int(threads.group(1))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab-size", type=int, default=32000)
    parser.add_argument(
        "--files", type=int, default=len(CORPUS_FILES), help="the first N corpus files (all 3)"
    )
    args = parser.parse_args()
    data_dir = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
    if not (data_dir / "corpus").is_dir():
        sys.exit(f"corpus not found under {data_dir} (set TESSARK_DATA_DIR)")
    if reason := oracle.unavailable():
        sys.exit(reason)
    files = CORPUS_FILES[: args.files]

    runs = {}
    runs["huggingface"] = run_oracle(data_dir, files, args.vocab_size)
    runs["tessark_rs"] = run_child(OURS, data_dir, files, args.vocab_size)
    if shutil.which("taskset"):
        runs["tessark_rs (1 core)"] = run_child(OURS, data_dir, files, args.vocab_size, cpus="0")

    hf = runs["huggingface"]
    for run in runs.values():
        run["same_merges_as_huggingface"] = run["merges_sha256"] == hf["merges_sha256"]
        run["speedup_vs_huggingface"] = hf["total_s"] / run["total_s"]
        if "counting_s" in run:
            run["counting_mb_per_s"] = runs["tessark_rs"]["bytes"] / 1e6 / run["counting_s"]

    header = f"{'engine':22} {'total s':>8} {'count s':>8} {'merge s':>8} {'count MB/s':>10} {'peak RSS MB':>11} {'(before)':>9} {'x HF':>6} {'same merges':>11}"
    print(
        f"BPE training, vocab_size {args.vocab_size}, "
        f"{runs['tessark_rs']['bytes'] / 1e6:.1f} MB, {runs['tessark_rs']['merges']} merges; "
        f"huggingface = tokenizers {hf['version']} BpeTrainer on {hf['threads']} threads"
    )
    print(header)
    for name, run in runs.items():

        def f(key, fmt):
            return format(run[key], fmt) if key in run else "-"

        print(
            f"{name:22} {f('total_s', '8.2f')} {f('counting_s', '8.3f'):>8} {f('merging_s', '8.2f'):>8} "
            f"{f('counting_mb_per_s', '10.0f'):>10} {f('peak_rss_mb', '11.0f')} {f('baseline_rss_mb', '9.0f')} "
            f"{f('speedup_vs_huggingface', '6.1f')} {str(run['same_merges_as_huggingface']):>11}"
        )

    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "train.json").write_text(
        json.dumps({"vocab_size": args.vocab_size, "runs": runs}, indent=2)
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
    ax.set_title(f"BPE training, vocab {args.vocab_size}")
    ax.legend(fontsize=8)
    ax.invert_yaxis()
    ax2.barh(names, [runs[n]["peak_rss_mb"] for n in names], color="#55a868")
    ax2.set_xlabel("peak RSS, MB (incl. corpus in Python)")
    ax2.invert_yaxis()
    fig.tight_layout()
    fig.savefig(OUT / "train.png", dpi=100)


if __name__ == "__main__":
    main()
