"""The main job on data every machine has.

1. Gathers the Python installation's standard-library sources (about 30 MB
   of .py files), one JSON Lines record per file, and writes them several
   times over into build/demo/ (a few hundred MB in all).
2. Trains a 32k byte-level BPE vocabulary on all of it with `train_bpe`
   (its progress bar is drawn on stderr); "<|endoftext|>" is added after
   the trained tokens, as rank files have it.
3. Writes the result as a byte-level `tokenizer.json` and loads it back
   with `load_hf_json`.
4. Encodes every copy with `encode_files` on all cores, with a progress
   line per file, and prints documents, tokens and MB/s.
5. Builds `tiktoken` and HuggingFace `tokenizers` from the same vocabulary
   and measures all three on the same sample of documents, checking that
   the ids agree.

Nothing is downloaded and nothing outside build/demo/ is written.

    python tools/demo.py [--copies 8] [--vocab-size 32000] [--sample-mb 16]
"""

import argparse
import json
import os
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import tessark_rs  # noqa: E402
from byte_level import R50K_PATTERN, tokenizer_json  # noqa: E402

EOT = "<|endoftext|>"


def stdlib_sources():
    """(relative name, text) of every .py file of the standard library,
    without installed packages."""
    paths = sysconfig.get_paths()
    stdlib = Path(paths["stdlib"])
    skip = {Path(paths["purelib"]), Path(paths["platlib"])}
    for path in sorted(stdlib.rglob("*.py")):
        if any(s == path or s in path.parents for s in skip):
            continue
        try:
            text = path.read_bytes().decode("utf-8", errors="replace")
        except OSError:
            continue
        if text.strip():
            yield str(path.relative_to(stdlib)), text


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


def show_progress(done, total, mb, seconds, width=30):
    """One progress line, redrawn in place on a terminal."""
    filled = int(width * done / total)
    bar = "█" * filled + "░" * (width - filled)
    line = f"[{bar}] {done}/{total} files  {mb:7.1f} MB  {mb / seconds:7.1f} MB/s"
    if sys.stdout.isatty():
        print("\r" + line, end="\n" if done == total else "", flush=True)
    else:
        print(line, flush=True)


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
    args = parser.parse_args()
    folder = ROOT / "build" / "demo"
    cores = len(os.sched_getaffinity(0))

    print(f"== 1. corpus: the standard library of {sys.executable}")
    (files, docs_per_copy, bytes_per_copy), seconds = timed(
        lambda: write_corpus(folder, args.copies)
    )
    total_mb = bytes_per_copy * len(files) / 1e6
    print(
        f"{docs_per_copy} files -> {len(files)} JSON Lines copies of {bytes_per_copy / 1e6:.1f} MB "
        f"in {folder.relative_to(ROOT)} ({total_mb:.0f} MB, {seconds:.1f} s)"
    )

    print(f"\n== 2. train_bpe: {args.vocab_size} tokens on all copies", flush=True)
    (vocab, merges), seconds = timed(
        lambda: tessark_rs.train_bpe(tessark_rs.JsonlFileSource(files), args.vocab_size, [])
    )
    print(
        f"{len(vocab)} tokens, {len(merges)} merges in {seconds:.1f} s; "
        f"longest tokens: {sorted(vocab.values(), key=len)[-3:]}"
    )

    print("\n== 3. tokenizer.json")
    special = {EOT: len(vocab)}
    json_text = tokenizer_json(vocab, merges, special)
    json_path = folder / "tokenizer.json"
    json_path.write_text(json_text, encoding="utf-8")
    tok = tessark_rs.load_hf_json(json_text)
    print(
        f"{json_path.relative_to(ROOT)}: {len(json_text) / 1e6:.1f} MB, loaded with load_hf_json: {tok!r}"
    )

    print(f"\n== 4. encode_files on {cores} cores")
    tokens, docs, elapsed, mb = 0, 0, 0.0, 0.0
    for i, path in enumerate(files):
        rows, seconds = timed(lambda: tok.encode_files([path]))
        tokens += len(rows.layout.content)
        docs += len(rows)
        elapsed += seconds
        mb += path.stat().st_size / 1e6
        show_progress(i + 1, len(files), mb, elapsed)
        del rows
    (rows, seconds) = timed(lambda: tok.encode_files(files))
    print(
        f"all {len(files)} files in one call: {len(rows)} documents, {len(rows.layout.content)} "
        f"tokens, {seconds:.2f} s, {mb / seconds:.0f} MB/s of JSON Lines"
    )
    del rows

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
    fresh = tessark_rs.load_hf_json(json_text)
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

        enc = tiktoken.Encoding(
            name="demo",
            pat_str=R50K_PATTERN,
            mergeable_ranks={t: i for i, t in vocab.items()},
            special_tokens=special,
        )
        ids, seconds = timed(lambda: enc.encode_ordinary_batch(sample, num_threads=cores))
        results.append((f"tiktoken encode_ordinary_batch ({cores} threads)", seconds, ids))
    except ImportError:
        print("tiktoken is not installed: skipped")
    try:
        import tokenizers

        hf = tokenizers.Tokenizer.from_str(json_text)
        encodings, seconds = timed(lambda: hf.encode_batch(sample, add_special_tokens=False))
        results.append(("tokenizers encode_batch", seconds, [e.ids for e in encodings]))
    except ImportError:
        print("tokenizers is not installed: skipped")
    print(f"sample: {len(sample)} documents, {sample_mb:.1f} MB")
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
        print(line)


if __name__ == "__main__":
    main()
