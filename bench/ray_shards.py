"""Shards written through a local Ray cluster against the single-machine writer.

Builds an input of at least --mb MB in a temporary folder (copies of the
shared corpus files, each copy a file of its own), then writes token shards
of it with r50k_base twice: with `tokenizer.write_shards` in this process,
and with `tessark_rs.ray.write_shards` on a local cluster of --cpus CPUs
(started before the clock runs: a cluster is up before its jobs), in groups
of --group-mb MB. Both use every core: the single-machine writer its thread
pool, the Ray writer one actor per node with the node's CPUs. The two
outputs are compared file by file (they must be identical). Each writer runs
--repeat times, alternating, with a fresh tokenizer each time (cold caches on
both sides); the best time of each is reported.

Ray's overhead is measured, not guessed: the difference of the two runs'
times, and on its own the round trip every run pays (the tokenizer put in
the object store, a task scheduled that loads it in a worker and returns a
small result); the throughput of both writers is printed with their ratio.
The two runs share the machine, so the ratio is what to read when other work
is running; the absolute figures are only as clean as the machine was.

Writes a table to stdout, bench/out/ray_shards.json and bench/out/ray_shards.png.

    python bench/ray_shards.py [--mb 500] [--cpus 2] [--group-mb 64]
"""

import argparse
import filecmp
import json
import os
import shutil
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]


def build_input(folder, megabytes):
    """Copies of the corpus files in `folder` until they hold `megabytes`;
    the total bytes."""
    total, k = 0, 0
    while total < megabytes * 1e6:
        name = CORPUS_FILES[k % len(CORPUS_FILES)]
        target = folder / f"{k:03d}_{name}"
        shutil.copyfile(DATA / "corpus" / name, target)
        total += target.stat().st_size
        k += 1
    return total


def same_tree(a, b):
    """Whether folders a and b hold the same files with the same bytes."""
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    return all(filecmp.cmp(a / n, b / n, shallow=False) for n in names)


def fixed_cost(ray, tok):
    """Seconds for what every Ray run does besides encoding: the tokenizer put
    in the object store, one task scheduled that loads it and returns a small
    result."""

    @ray.remote
    def load(tokenizer):
        return tokenizer.vocab_size

    began = time.perf_counter()
    ray.get(load.remote(ray.put(tok)))
    return time.perf_counter() - began


def timed(fn):
    began = time.perf_counter()
    fn()
    return time.perf_counter() - began


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=500.0, help="input size in MB")
    ap.add_argument("--cpus", type=int, default=2, help="CPUs of the local cluster")
    ap.add_argument("--group-mb", type=float, default=64.0, help="group_bytes in MB")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each writer (best taken)")
    args = ap.parse_args()

    import ray
    import tessark_rs
    import tessark_rs.ray as tray

    def load_tokenizer():
        return tessark_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / "r50k_base.tiktoken")

    tok = load_tokenizer()
    with tempfile.TemporaryDirectory(prefix="ray_shards_") as tmp:
        tmp = Path(tmp)
        corpus, single, cluster = tmp / "corpus", tmp / "single", tmp / "ray"
        corpus.mkdir()
        size = build_input(corpus, args.mb)
        files = sorted(str(p) for p in corpus.iterdir())
        print(f"{len(files)} files, {size / 1e6:.0f} MB; {os.cpu_count()} cores", flush=True)

        began = time.perf_counter()
        ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False)
        startup = time.perf_counter() - began
        overhead = min(fixed_cost(ray, tok) for _ in range(3))

        options = {"group_bytes": int(args.group_mb * 1e6)}
        groups = len(tessark_rs.plan_shard_groups(files, **options))
        print(f"{groups} groups of about {args.group_mb:.0f} MB", flush=True)
        single_times, ray_times, identical = [], [], True
        for _ in range(args.repeat):
            # A fresh tokenizer for each run: both writers start with cold
            # caches (each actor loads a fresh copy).
            shutil.rmtree(single, ignore_errors=True)
            shutil.rmtree(cluster, ignore_errors=True)
            fresh = load_tokenizer()
            single_times.append(
                timed(lambda: fresh.write_shards(files, single, progress=False, **options))
            )
            fresh = load_tokenizer()
            ray_times.append(timed(lambda: tray.write_shards(fresh, files, cluster, **options)))
            identical = identical and same_tree(single, cluster)
            print(f"  single {single_times[-1]:.2f} s, Ray {ray_times[-1]:.2f} s", flush=True)
        ray.shutdown()
        single_s, ray_s = min(single_times), min(ray_times)

    rows = [
        ("single machine", single_s, size / single_s / 1e6),
        ("Ray", ray_s, size / ray_s / 1e6),
    ]
    print(f"{'writer':<16} {'seconds':>8} {'MB/s':>8}")
    for name, seconds, mbps in rows:
        print(f"{name:<16} {seconds:>8.2f} {mbps:>8.1f}")
    ratio = single_s / ray_s
    print(f"Ray / single machine throughput: {ratio:.0%} (goal >= 80%)")
    print(
        f"Ray's cost: {ray_s - single_s:+.2f} s over the run; a round trip (tokenizer put, "
        f"a task loading it) {overhead:.3f} s; cluster start, once: {startup:.1f} s"
    )
    print(f"outputs identical: {identical}")

    OUT.mkdir(parents=True, exist_ok=True)
    result = {
        "megabytes": size / 1e6,
        "cpus": args.cpus,
        "single_seconds": single_times,
        "ray_seconds": ray_times,
        "ratio": ratio,
        "groups": groups,
        "fixed_cost_seconds": overhead,
        "cluster_start_seconds": startup,
        "identical": identical,
    }
    (OUT / "ray_shards.json").write_text(json.dumps(result, indent=1) + "\n")
    chart(rows, ratio)
    if not identical:
        raise SystemExit("the Ray writer's shards differ from the single-machine writer's")


def chart(rows, ratio):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 2.4))
    names = [r[0] for r in rows]
    ax.barh(names, [r[2] for r in rows], color=["#4c72b0", "#dd8452"])
    ax.set_xlabel("MB/s (r50k_base, shards written)")
    ax.set_title(f"Token shards on 2 cores: Ray at {ratio:.0%} of one process")
    ax.invert_yaxis()
    fig.tight_layout()
    fig.savefig(OUT / "ray_shards.png", dpi=120)


if __name__ == "__main__":
    main()
