"""Shard writer against encode_files on a corpus larger than a gigabyte.

The input is built from the shared corpus: `--copies` copies of its three
JSON Lines files written to a temporary folder (24 copies: 1.05 GB), once as
plain .jsonl and once as .jsonl.zst (zstd -3). BPETokenizer (r50k_base ranks)
then encodes each form with `encode_files` (every row in memory) and with
`write_shards` (uint16 shards in a temporary folder, 32 MiB windows), each
call in a fresh child process on all cores: wall-clock throughput in MB of
decoded JSON Lines per second, and the growth of the peak resident set
(VmHWM) over the resident set after loading the tokenizer. The calls of one
form alternate, `--rounds` times, and the best time of each is kept, so a
busy machine slows both alike; the ratio is what to read.

Writes a table to stdout and bench/out/shards.json.

    python bench/shards.py [--copies 24] [--rounds 2] [--keep DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ["en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"]
RANKS = DATA / "tokenizers" / "r50k_base.tiktoken"

CHILD = """
import json, shutil, sys, time, tessark_rs
sys.path.insert(0, sys.argv[1])
from proc_status import rss_kib

tools, ranks, mode, out, *paths = sys.argv[1:]
tok = tessark_rs.BPETokenizer.from_tiktoken(ranks)
base = rss_kib("VmRSS")
start = time.perf_counter()
if mode == "encode_files":
    rows = tok.encode_files(paths, progress=False)
    tokens = int(len(rows.layout.content))
else:
    tokens = tok.write_shards(paths, out, progress=False)["total_tokens"]
    shutil.rmtree(out)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "tokens": tokens, "peak_growth_mib": (rss_kib("VmHWM") - base) / 1024}))
"""


def build_inputs(folder, copies):
    """The plain and zstd copies; returns (plain paths, zst paths, decoded bytes)."""
    plain, zst = folder / "plain", folder / "zst"
    plain.mkdir(parents=True, exist_ok=True)
    zst.mkdir(parents=True, exist_ok=True)
    paths, packed = [], []
    for k in range(copies):
        for name in CORPUS_FILES:
            path = plain / f"copy-{k:03d}-{name}"
            if not path.exists():
                shutil.copyfile(DATA / "corpus" / name, path)
            paths.append(str(path))
            target = zst / f"{path.name}.zst"
            if not target.exists():
                subprocess.run(["zstd", "-q", "-3", str(path), "-o", str(target)], check=True)
            packed.append(str(target))
    return paths, packed, sum(os.path.getsize(p) for p in paths)


def run_child(mode, paths, out):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(ROOT / "tools"), str(RANKS), mode, str(out), *paths],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keep", help="build the input here and keep it")
    args = parser.parse_args()
    folder = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="shards-bench-"))
    try:
        plain, packed, decoded = build_inputs(folder, args.copies)
        results = {}
        for form, paths in (("jsonl", plain), ("jsonl.zst", packed)):
            best = {}
            for _ in range(args.rounds):
                for mode in ("encode_files", "write_shards"):
                    got = run_child(mode, paths, folder / "out")
                    if mode not in best or got["seconds"] < best[mode]["seconds"]:
                        best[mode] = got
            results[form] = best
        print(f"input: {len(plain)} files, {decoded / 1e9:.2f} GB of JSON Lines\n")
        print("| form | call | MB/s | peak RSS growth (MiB) | tokens |")
        print("|---|---|---|---|---|")
        for form, best in results.items():
            for mode, got in best.items():
                rate = decoded / got["seconds"] / 1e6
                print(
                    f"| {form} | {mode} | {rate:.0f} | {got['peak_growth_mib']:.0f} | {got['tokens']} |"
                )
            ratio = best["encode_files"]["seconds"] / best["write_shards"]["seconds"]
            print(f"| {form} | write_shards / encode_files | {ratio:.2f}x | | |")
        OUT.mkdir(parents=True, exist_ok=True)
        report = {"decoded_bytes": decoded, "files": len(plain), "results": results}
        (OUT / "shards.json").write_text(json.dumps(report, indent=2) + "\n")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
