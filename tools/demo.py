"""The main job on data every machine has.

1. Gathers the Python installation's standard-library sources (about 30 MB
   of .py files; no site-packages or dist-packages folder below it, which
   a virtualenv's base interpreter may hold), one JSON Lines record per
   file, and writes them several times over into build/demo/ (a few
   hundred MB in all).
2. Counts the pretokens of each copy with `tessark count`, one counts file
   per copy (as separate machines would), and trains a 32k byte-level BPE
   vocabulary on their sum with `tessark train --from-counts`, which writes
   it as a `tokenizer.json` ("<|endoftext|>" a special token).
3. Loads that file with `BPETokenizer.from_hf`.
4. Encodes every copy into token shards with `tessark encode` on all cores
   (with `encode_files` in this process when the build has no shard
   writer), and prints documents, tokens and MB/s.
5. Loads `tiktoken` (from the rank file `save_tiktoken` writes) and
   HuggingFace `tokenizers` 1.x (the same tokenizer.json, compiled) and
   measures all three on the same sample of documents, every one on as many
   threads as this process has cores, checking that the ids agree.

Last it prints how much disk the folder takes.

Each command-line step prints its command first.

Nothing is downloaded and nothing outside build/demo/ (or --folder) is
written. The exit status is 1 when a peer's ids differ from ours.

    python tools/demo.py [--copies 8] [--vocab-size 32000] [--sample-mb 16] [--folder DIR]
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import awkward  # noqa: F401 - batch results are awkward arrays: imported here, not in a timed call
import numpy as np
import tessark_rs

ROOT = Path(__file__).resolve().parents[1]

EOT = "<|endoftext|>"


STDLIB = Path(sysconfig.get_paths()["stdlib"])
# Folders of installed packages, wherever an interpreter keeps them below its
# standard library (a virtualenv's base interpreter has its own there).
PACKAGE_FOLDERS = {"site-packages", "dist-packages"}


def stdlib_sources():
    """(relative name, text) of every .py file of the standard library, no
    installed package among them."""
    paths = []
    for folder, subfolders, names in os.walk(STDLIB):
        subfolders[:] = [d for d in subfolders if d not in PACKAGE_FOLDERS]
        paths += [Path(folder) / name for name in names if name.endswith(".py")]
    for path in sorted(paths):
        try:
            text = path.read_bytes().decode("utf-8", errors="replace")
        except OSError:
            continue
        if text.strip():
            yield str(path.relative_to(STDLIB)), text


def write_corpus(folder, copies):
    folder.mkdir(parents=True, exist_ok=True)
    lines = [
        json.dumps({"text": text, "path": name}, ensure_ascii=False) + "\n"
        for name, text in stdlib_sources()
    ]
    blob = "".join(lines).encode("utf-8")
    files = []
    for i in range(copies):
        path = folder / f"stdlib-{i}.jsonl"
        if not path.exists() or path.stat().st_size != len(blob):
            path.write_bytes(blob)
        files.append(path)
    return files, len(lines), len(blob)


def shown(path):
    """A path as printed: from the project's root when it lies under it."""
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def tessark(*args):
    """Runs one command of the command line, shown first as typed."""
    shown_args = " ".join(shlex.quote(str(shown(a) if isinstance(a, Path) else a)) for a in args)
    print(f"$ tessark {shown_args}", flush=True)
    subprocess.run([sys.executable, "-m", "tessark_rs", *map(str, args)], check=True, cwd=ROOT)


def disk_usage(folder):
    """(files, bytes the file system allocates for them) below folder."""
    files, used = 0, 0
    for path in folder.rglob("*"):
        if path.is_file() and not path.is_symlink():
            files += 1
            used += path.stat().st_blocks * 512
    return files, used


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--vocab-size", type=int, default=32000)
    parser.add_argument(
        "--sample-mb", type=float, default=16.0, help="documents measured against the peers"
    )
    parser.add_argument(
        "--folder", type=Path, default=ROOT / "build" / "demo", help="where everything is written"
    )
    args = parser.parse_args()
    folder = args.folder.resolve()
    cores = len(os.sched_getaffinity(0))

    print(f"== 1. corpus: the standard library in {STDLIB} (no site-packages)")
    (files, docs_per_copy, bytes_per_copy), seconds = timed(
        lambda: write_corpus(folder, args.copies)
    )
    total_mb = bytes_per_copy * len(files) / 1e6
    print(
        f"{docs_per_copy} files -> {len(files)} JSON Lines copies of {bytes_per_copy / 1e6:.1f} MB "
        f"in {shown(folder)} ({total_mb:.0f} MB, {seconds:.1f} s)"
    )

    print(
        f"\n== 2. count each copy, train {args.vocab_size} tokens on the summed counts", flush=True
    )
    counts = [path.with_suffix(".counts") for path in files]
    start = time.perf_counter()
    for path, out in zip(files, counts):
        tessark("count", "-q", "--out", out, path)
    count_s = time.perf_counter() - start
    json_path = folder / "tokenizer.json"
    (_, train_s) = timed(
        lambda: tessark(
            "train",
            "--vocab-size",
            args.vocab_size,
            "--special-token",
            EOT,
            "--out",
            json_path,
            "--from-counts",
            *counts,
        )
    )
    print(f"counted in {count_s:.1f} s, trained in {train_s:.1f} s (each command starts a Python)")

    print("\n== 3. tokenizer.json")
    tok = tessark_rs.BPETokenizer.from_hf(json_path)
    json_text = json_path.read_text(encoding="utf-8")
    print(f"{shown(json_path)}: {len(json_text) / 1e6:.1f} MB, loaded: {tok!r}")

    print(f"\n== 4. encode all copies on {cores} cores")
    mb = sum(path.stat().st_size for path in files) / 1e6
    shards = folder / "shards"
    # A finished folder for the same inputs is complete already and the
    # command would only check it: start afresh so the rate is the job's.
    shutil.rmtree(shards, ignore_errors=True)
    (_, seconds) = timed(
        lambda: tessark("encode", "--tokenizer", json_path, "--out", shards, *files)
    )
    print(f"{mb:.0f} MB of JSON Lines in {seconds:.2f} s, {mb / seconds:.0f} MB/s")

    print("\n== 5. the same documents through the peers (same vocabulary, same split)")
    sample, size = [], 0
    with open(files[0], encoding="utf-8") as f:
        for line in f:
            text = json.loads(line)["text"]
            sample.append(text)
            size += len(text.encode())
            if size >= args.sample_mb * 1e6:
                break
    sample_mb = size / 1e6
    fresh = tessark_rs.BPETokenizer.from_hf(json_path)
    ours_cold, cold_s = timed(lambda: fresh.encode_batch(sample))
    ours_warm, warm_s = timed(lambda: fresh.encode_batch(sample))
    flat = np.asarray(ours_warm.layout.content.data)
    offsets = np.asarray(ours_warm.layout.offsets.data)
    results = [
        ("ours, encode_batch, first call", cold_s, None),
        ("ours, encode_batch, again", warm_s, None),
    ]
    try:
        import tiktoken
        import tiktoken.load

        rank_path = folder / "tokenizer.tiktoken"
        settings = tok.save_tiktoken(rank_path)
        enc = tiktoken.Encoding(
            name="demo",
            mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(rank_path)),
            **settings,
        )
        ids, seconds = timed(lambda: enc.encode_ordinary_batch(sample, num_threads=cores))
        results.append((f"tiktoken encode_ordinary_batch ({cores} threads)", seconds, ids))
    except ImportError:
        print("tiktoken is not installed: skipped")
    try:
        import tokenizers

        # 1.x: the loaded file is an editable description; compile() gives the encoder.
        hf = tokenizers.Tokenizer.from_file(str(json_path)).compile()
        tokenizers.set_max_threads(cores)
        encodings, seconds = timed(lambda: hf.encode_batch(sample, add_special_tokens=False))
        results.append(
            (
                f"tokenizers {tokenizers.__version__} encode_batch ({cores} threads)",
                seconds,
                [e.ids for e in encodings],
            )
        )
    except ImportError:
        print("tokenizers is not installed: skipped")
    print(f"sample: {len(sample)} documents, {sample_mb:.1f} MB")
    status = 0
    for name, seconds, ids in results:
        line = f"  {name:44} {sample_mb / seconds:8.1f} MB/s"
        if ids is not None:
            differing = sum(
                1
                for i, r in enumerate(ids)
                if not np.array_equal(flat[offsets[i] : offsets[i + 1]], r)
            )
            line += (
                f"   ours is {seconds / cold_s:.1f}x (first call) / {seconds / warm_s:.1f}x "
                f"(again) faster; ids differ in {differing} of {len(ids)} documents"
            )
            if differing:
                status = 1
        print(line)
    files_on_disk, used = disk_usage(folder)
    print(f"\n{shown(folder)}: {files_on_disk} files, {used / 1e6:.0f} MB on disk")
    return status


if __name__ == "__main__":
    sys.exit(main())
