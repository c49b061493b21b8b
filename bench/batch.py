"""Batch and file encoding throughput on the whole shared corpus.

BPETokenizer (r50k_base ranks) encodes every document of the three corpus
files with `encode_batch` (a list of str) and with `encode_files` (the three
JSON Lines files, read in place), with one thread and with two. The
one-thread figures run in a child process pinned to one CPU with `taskset -c
0` (the worker pool follows the process's CPU affinity); the two-thread
figures in a child with the machine's default affinity. The first call of a
child is cold (fresh worker copies, empty caches); later calls reuse the
pooled workers, and the best of them is reported as warm.

In the same run the peers encode the same documents with the same
vocabulary and split, on as many threads as ours (the process's CPUs):
tiktoken's `Encoding.encode_ordinary_batch`, and HuggingFace `tokenizers`
1.x's compiled `encode_batch` (a byte-level BPE tokenizer.json built from the
same ranks; `tokenizers.set_max_threads`). Their ids are checked equal to
ours, and the table names their versions.

Peak memory of `encode_files`: in a fresh child, the growth of the peak
resident set over the resident set before the call (VmHWM is reset through
/proc/self/clear_refs), on the first call (cold: the worker copies and their
caches are made during it) and on the fourth (warm: the caches have stopped
growing), against the goal "input mapping + 1.2 x the output ids".

A second comparison with `tokenizers` uses a tokenizer.json as shipped
(llama3): `BPETokenizer.from_hf` against `tokenizers` loading the same file.

Throughput is UTF-8 document bytes per wall-clock second. Writes a table to
stdout, bench/out/batch.json and bench/out/batch.png.

    python bench/batch.py [--rounds 4] [--quick]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from byte_level import R50K_PATTERN, read_rank_file, tokenizer_json_from_ranks  # noqa: E402
from hf_reference import hf_tokenizer  # noqa: E402
from proc_status import rss_kib  # noqa: E402

DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]
RANKS = DATA / "tokenizers" / "r50k_base.tiktoken"
EOT = "<|endoftext|>"


def corpus_paths(quick):
    paths = [DATA / "corpus" / name for name in CORPUS_FILES]
    return paths[:1] if quick else paths


def read_docs(paths):
    docs = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in f if line.strip()]
    return docs


# ---------------------------------------------------------------------------
# Child processes


def child_throughput(quick, rounds):
    import awkward  # noqa: F401 - batch results are awkward arrays: imported before any clock
    import tessark_rs

    paths = corpus_paths(quick)
    docs = read_docs(paths)
    result = {"cpus": len(os.sched_getaffinity(0))}
    for name, call in [
        ("batch", lambda tok: tok.encode_batch(docs)),
        ("files", lambda tok: tok.encode_files([str(p) for p in paths])),
    ]:
        tok = tessark_rs.BPETokenizer.from_tiktoken(str(RANKS))  # fresh workers: first call cold
        times, tokens = [], 0
        for _ in range(rounds):
            start = time.perf_counter()
            rows = call(tok)
            times.append(time.perf_counter() - start)
            tokens = len(rows.layout.content)
            del rows
        result[name] = {"cold": times[0], "warm": min(times[1:]), "tokens": tokens}
    print(json.dumps(result))


def child_rss(quick):
    import gc

    import tessark_rs

    paths = [str(p) for p in corpus_paths(quick)]
    tok = tessark_rs.BPETokenizer.from_tiktoken(str(RANKS))
    tok.encode("warm up the module and numpy")
    import awkward  # noqa: F401 - imported before measuring, as by any caller

    out = {}
    for call in range(4):
        phase = {0: "cold", 3: "warm"}.get(call)
        if phase is None:  # calls in between fill the workers' caches
            tok.encode_files(paths)
            continue
        gc.collect()
        before = rss_kib("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident set starts over from the current one
        rows = tok.encode_files(paths)
        out[phase] = {
            "before_kib": before,
            "peak_kib": rss_kib("VmHWM"),
            "tokens": len(rows.layout.content),
        }
        del rows
    print(json.dumps(out))


def run_child(args, pin=False):
    cmd = [sys.executable, __file__] + args
    if pin:
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Peers


def peer_results(docs, ours_rows, threads):
    """The peers on `threads` threads, as many as ours."""
    import tiktoken
    import tokenizers

    tokenizers.set_max_threads(threads)
    ranks = read_rank_file(RANKS)
    results = {}
    enc = tiktoken.Encoding(
        name="bench_r50k",
        pat_str=R50K_PATTERN,
        mergeable_ranks=ranks,
        special_tokens={EOT: len(ranks)},
    )
    start = time.perf_counter()
    tk_rows = enc.encode_ordinary_batch(docs, num_threads=threads)
    results["tiktoken"] = {
        "seconds": time.perf_counter() - start,
        "threads": threads,
        "version": tiktoken.__version__,
    }

    hf = hf_tokenizer(tokenizer_json_from_ranks(ranks, {EOT: len(ranks)}))
    start = time.perf_counter()
    hf_rows = hf.encode_batch(docs, add_special_tokens=False)
    results["tokenizers"] = {
        "seconds": time.perf_counter() - start,
        "threads": threads,
        "version": tokenizers.__version__,
    }

    # The same tokenizer.json file on both sides.
    import tessark_rs

    llama3 = DATA / "tokenizers" / "llama3.tokenizer.json"
    ours = tessark_rs.BPETokenizer.from_hf(str(llama3))
    times = []
    for _ in range(6):
        start = time.perf_counter()
        llama_rows = ours.encode_batch(docs)
        times.append(time.perf_counter() - start)
    results["ours llama3"] = {
        "seconds": min(times[1:]),
        "cold_seconds": times[0],
        "threads": threads,
    }
    hf3 = hf_tokenizer(llama3)
    start = time.perf_counter()
    hf3_rows = hf3.encode_batch(docs, add_special_tokens=False)
    results["tokenizers llama3"] = {
        "seconds": time.perf_counter() - start,
        "threads": threads,
        "version": tokenizers.__version__,
    }
    l_flat = np.asarray(llama_rows.layout.content.data)
    l_offsets = np.asarray(llama_rows.layout.offsets.data)
    results["tokenizers llama3"]["documents_differing"] = sum(
        1
        for i, e in enumerate(hf3_rows)
        if not np.array_equal(l_flat[l_offsets[i] : l_offsets[i + 1]], e.ids)
    )

    flat = np.asarray(ours_rows.layout.content.data)
    offsets = np.asarray(ours_rows.layout.offsets.data)
    for name, rows in (("tiktoken", tk_rows), ("tokenizers", [e.ids for e in hf_rows])):
        differing = sum(
            1
            for i, r in enumerate(rows)
            if not np.array_equal(flat[offsets[i] : offsets[i + 1]], r)
        )
        results[name]["documents_differing"] = differing
    return results


# ---------------------------------------------------------------------------
# Report


def peer_label(name, result):
    """A row's label: the peer's version (ours has none) and threads."""
    version = f" {result['version']}" if "version" in result else ""
    return f"{name}{version} batch {result['threads']}T"


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [r["label"] for r in rows]
    values = [r["mb_s"] for r in rows]
    colors = [r["color"] for r in rows]
    fig, ax = plt.subplots(figsize=(9, 4.2))
    bars = ax.barh(range(len(rows)), values, color=colors)
    ax.set_yticks(range(len(rows)), labels)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel(
        "MB/s of UTF-8 text (log scale), whole shared corpus; r50k_base unless llama3 is named"
    )
    for bar, v in zip(bars, values):
        ax.text(v * 1.05, bar.get_y() + bar.get_height() / 2, f"{v:.0f}", va="center", fontsize=8)
    ax.set_xlim(1, max(values) * 3)
    ax.set_title("encode_batch / encode_files throughput (2-core machine)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--quick", action="store_true", help="one corpus file only")
    parser.add_argument("--child", choices=["throughput", "rss"])
    args = parser.parse_args()
    if args.child == "throughput":
        return child_throughput(args.quick, args.rounds)
    if args.child == "rss":
        return child_rss(args.quick)

    import tessark_rs

    paths = corpus_paths(args.quick)
    docs = read_docs(paths)
    mb = sum(len(d.encode()) for d in docs) / 1e6
    file_mb = sum(p.stat().st_size for p in paths) / 1e6
    common = ["--rounds", str(args.rounds)] + (["--quick"] if args.quick else [])
    if shutil.which("taskset") is None:
        sys.exit("taskset is needed for the one-thread figures")
    one = run_child(["--child", "throughput"] + common, pin=True)
    two = run_child(["--child", "throughput"] + common)
    rss = run_child(["--child", "rss"] + (["--quick"] if args.quick else []))

    tok = tessark_rs.BPETokenizer.from_tiktoken(str(RANKS))
    ours_rows = tok.encode_batch(docs)
    peers = peer_results(docs, ours_rows, two["cpus"])
    tokens = len(ours_rows.layout.content)

    def mb_s(seconds):
        return mb / seconds

    rows = []
    for kind in ("batch", "files"):
        for threads, res in ((1, one), (2, two)):
            for phase in ("cold", "warm"):
                rows.append(
                    {
                        "label": f"ours {kind} {threads}T {phase}",
                        "mb_s": mb_s(res[kind][phase]),
                        "seconds": res[kind][phase],
                        "color": "#1f77b4" if kind == "batch" else "#2ca02c",
                    }
                )
    for name, color in (("tiktoken", "#d62728"), ("tokenizers", "#ff7f0e")):
        rows.append(
            {
                "label": peer_label(name, peers[name]),
                "mb_s": mb_s(peers[name]["seconds"]),
                "seconds": peers[name]["seconds"],
                "color": color,
            }
        )
    for name, color in (("ours llama3", "#9467bd"), ("tokenizers llama3", "#ff7f0e")):
        label = peer_label(name, peers[name]) + (" warm" if name.startswith("ours") else "")
        rows.append(
            {
                "label": label,
                "mb_s": mb_s(peers[name]["seconds"]),
                "seconds": peers[name]["seconds"],
                "color": color,
            }
        )

    by_label = {r["label"]: r["mb_s"] for r in rows}
    scaling = {
        kind: {
            phase: by_label[f"ours {kind} 2T {phase}"] / by_label[f"ours {kind} 1T {phase}"]
            for phase in ("cold", "warm")
        }
        for kind in ("batch", "files")
    }
    tiktoken_mb_s = by_label[peer_label("tiktoken", peers["tiktoken"])]
    tokenizers_mb_s = by_label[peer_label("tokenizers", peers["tokenizers"])]
    ratios = {
        f"{kind} 2T {phase}": {
            "tiktoken": by_label[f"ours {kind} 2T {phase}"] / tiktoken_mb_s,
            "tokenizers": by_label[f"ours {kind} 2T {phase}"] / tokenizers_mb_s,
        }
        for kind in ("batch", "files")
        for phase in ("cold", "warm")
    }
    out_mb = tokens * 4 / 1e6
    memory = {
        phase: {"growth_mb": (rss[phase]["peak_kib"] - rss[phase]["before_kib"]) * 1024 / 1e6}
        for phase in ("cold", "warm")
    }
    budget = file_mb + 1.2 * out_mb

    print(
        f"corpus: {len(docs)} documents, {mb:.1f} MB of text ({file_mb:.1f} MB of JSON Lines), "
        f"{tokens} tokens; CPUs: 1T child {one['cpus']}, 2T child {two['cpus']}; "
        f"load average {os.getloadavg()[0]:.1f}"
    )
    print(f"{'what':40} {'seconds':>8} {'MB/s':>8}")
    for r in rows:
        print(f"{r['label']:40} {r['seconds']:8.3f} {r['mb_s']:8.1f}")
    print()
    for kind in ("batch", "files"):
        print(
            f"scaling {kind}: 2T / 1T = {scaling[kind]['warm']:.2f}x warm, "
            f"{scaling[kind]['cold']:.2f}x cold (goal >= 1.85x)"
        )
    for key, r in ratios.items():
        print(
            f"ours {key}: {r['tiktoken']:.1f}x tiktoken (goal >= 20x), "
            f"{r['tokenizers']:.1f}x tokenizers (goal >= 60x)"
        )
    for phase in ("cold", "warm"):
        print(
            f"encode_files peak RSS growth, {phase} call: {memory[phase]['growth_mb']:.1f} MB; "
            f"budget input {file_mb:.1f} MB + 1.2 x ids {out_mb:.1f} MB = {budget:.1f} MB"
        )
    llama_ratio = peers["tokenizers llama3"]["seconds"] / peers["ours llama3"]["seconds"]
    print(f"llama3 tokenizer.json: ours batch 2T warm {llama_ratio:.1f}x tokenizers (goal >= 60x)")
    for name in ("tiktoken", "tokenizers", "tokenizers llama3"):
        print(
            f"{name}: {peers[name]['documents_differing']} documents with ids different from ours"
        )

    OUT.mkdir(parents=True, exist_ok=True)
    result = {
        "documents": len(docs),
        "text_mb": mb,
        "file_mb": file_mb,
        "tokens": tokens,
        "load_average": os.getloadavg()[0],
        "rows": [{k: v for k, v in r.items() if k != "color"} for r in rows],
        "scaling": scaling,
        "ratios": ratios,
        "llama3_ratio": llama_ratio,
        "peers": peers,
        "rss": rss,
        "memory": memory,
        "memory_budget_mb": budget,
    }
    (OUT / "batch.json").write_text(json.dumps(result, indent=2))
    chart(rows, OUT / "batch.png")


if __name__ == "__main__":
    main()
