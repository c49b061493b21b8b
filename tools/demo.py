"""The main job on data every machine has: pretokenize the project's own text
files with the r50k scanner and report pieces and throughput."""

import time
from pathlib import Path

import tessark_rs

ROOT = Path(__file__).resolve().parents[1]
SUFFIXES = {".py", ".md", ".cpp", ".hpp", ".txt", ".toml"}


def main():
    files = sorted(p for p in ROOT.rglob("*") if p.suffix in SUFFIXES and "build" not in p.parts)
    data = [p.read_bytes() for p in files]
    total = sum(map(len, data))
    print(f"{len(files)} files, {total / 1e6:.2f} MB")
    sample = list(tessark_rs.pretokenizer(b"Hello world, don't split \xe3\x81\x93\xe3\x82\x93 123"))
    print("pieces of a sample line:", sample)
    start = time.perf_counter()
    rounds, count = 0, 0
    while time.perf_counter() - start < 1.0:
        for blob in data:
            count += sum(1 for _ in tessark_rs.pretokenizer(blob))
        rounds += 1
    elapsed = time.perf_counter() - start
    print(f"{count // rounds} pieces per pass, {rounds * total / elapsed / 1e6:.1f} MB/s "
          "(through the Python iterator, one piece object at a time)")


if __name__ == "__main__":
    main()
