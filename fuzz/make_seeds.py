"""Seed corpora for the fuzz targets, made from the shared reference data.

    python3 fuzz/make_seeds.py OUT_DIR

writes OUT_DIR/<target>/ for every target: shrunken copies of the shared
tokenizer.json files (a few hundred tokens and merges, their settings kept),
the heads of the rank files, JSON Lines and text slices of the corpus (plain
and with separators), gzip and zstd streams of corpus slices (whole and cut
short). The hand-made seeds in fuzz/seeds/ are copied too. Without the shared
data (TESSARK_DATA_DIR, else ../shared/data) only the hand-made seeds are
written.
"""

import collections
import gzip
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TARGETS = (
    "tokenizer_json",
    "rank_file",
    "charsmap",
    "jsonl",
    "decompress",
    "separators",
    "encode",
    "counts_file",
    "manifest",
    "saved_model",
    "directory_walk",
)


def data_dir():
    env = os.environ.get("TESSARK_DATA_DIR")
    path = Path(env) if env else ROOT.parent / "shared" / "data"
    return path if path.is_dir() else None


def shrink_tokenizer(doc, keep=400, merges=200):
    """The document with its vocabulary cut to ids below `keep`, the merges
    that stay within it, and its added tokens renumbered as tokenizers
    numbers them: a vocabulary string keeps its id, the others follow the
    vocabulary."""
    model = doc["model"]
    vocab = {t: i for t, i in model["vocab"].items() if i < keep}
    kept = []
    for merge in model["merges"]:
        left, right = merge.split(" ", 1) if isinstance(merge, str) else merge
        if left in vocab and right in vocab and left + right in vocab:
            kept.append(merge)
            if len(kept) == merges:
                break
    model["vocab"], model["merges"] = vocab, kept
    added = {}
    for token in doc.get("added_tokens") or []:
        content = token["content"]
        if content in vocab:
            token["id"] = vocab[content]
        else:
            token["id"] = added.setdefault(content, len(vocab) + len(added))
    return doc


def corpus_slices(data, rng, count, size):
    texts = []
    for name in ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"):
        with open(data / "corpus" / name, "rb") as f:
            lines = f.read().split(b"\n")
        for _ in range(count):
            start = rng.randrange(len(lines))
            texts.append(b"\n".join(lines[start : start + rng.randint(1, 6)])[:size])
    return texts


def varint(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def counts_file(counts):
    """A counts file of `counts` (bytes -> count), as the counting writes it."""
    body = bytearray(b"TSKC" + struct.pack("<IQ", 1, len(counts)))
    for word, count in sorted(counts.items()):
        body += varint(len(word)) + word + varint(count)
    return bytes(body) + struct.pack("<I", zlib.crc32(body))


def write(out, target, name, payload):
    (out / target).mkdir(parents=True, exist_ok=True)
    (out / target / name).write_bytes(payload)


def from_data(data, out):
    rng = random.Random(1)
    for path in sorted((data / "tokenizers").glob("*.tokenizer.json")):
        doc = shrink_tokenizer(json.loads(path.read_text(encoding="utf-8")))
        write(out, "tokenizer_json", path.stem, json.dumps(doc, ensure_ascii=False).encode())
    for path in sorted((data / "tokenizers").glob("*.tiktoken")):
        lines = path.read_bytes().split(b"\n")
        write(out, "rank_file", path.stem, b"\n".join(lines[:400]) + b"\n")
    jsonl = corpus_slices(data, rng, 8, 6000)
    for n, text in enumerate(jsonl):
        write(out, "jsonl", f"corpus_{n}", bytes([rng.randrange(256)]) + text + b"\n")
    documents = [
        json.loads(line)["text"].encode()
        for t in jsonl
        for line in t.split(b"\n")
        if line.startswith(b"{") and line.endswith(b"}")
    ]
    for n, text in enumerate(documents[:24]):
        write(out, "encode", f"corpus_{n}", text[:3000])
        sep = rng.choice([b"\n\n", b"<|endoftext|>"[:7], b"\n", b"aa"])
        joined = sep.join(documents[n : n + 3])[:4000]
        write(
            out, "separators", f"corpus_{n}", bytes([len(sep), rng.randrange(256)]) + sep + joined
        )
    for n in range(4):
        counts = collections.Counter(
            re.findall(rb" ?\w+| ?[^\w\s]+|\s+", b"".join(documents[n::4]))
        )
        sealed = counts_file(dict(counts.most_common(150)))
        write(out, "counts_file", f"corpus_{n}", sealed)
        # the target appends the checksum itself to every input
        write(out, "counts_file", f"corpus_{n}_unsealed", sealed[:-4])
    for n, text in enumerate(documents[:12]):
        packed = gzip.compress(text[:4000] * 2)
        write(out, "decompress", f"gzip_{n}", bytes([2 * rng.randrange(128)]) + packed)
        write(out, "decompress", f"gzip_cut_{n}", bytes([0]) + packed[: len(packed) // 2])
        if shutil.which("zstd"):
            done = subprocess.run(
                ["zstd", "-q", "-c"], input=text[:4000] * 2, capture_output=True, check=True
            )
            write(out, "decompress", f"zstd_{n}", bytes([2 * rng.randrange(128) + 1]) + done.stdout)
            write(out, "decompress", f"zstd_cut_{n}", bytes([1]) + done.stdout[:-5])


def main():
    out = Path(sys.argv[1])
    for target in TARGETS:
        (out / target).mkdir(parents=True, exist_ok=True)
        hand_made = ROOT / "fuzz" / "seeds" / target
        for path in sorted(hand_made.glob("*")) if hand_made.is_dir() else []:
            shutil.copy(path, out / target / path.name)
    data = data_dir()
    if data is not None:
        from_data(data, out)
    for target in TARGETS:
        print(f"{target}: {len(list((out / target).iterdir()))} seeds")


if __name__ == "__main__":
    main()
