"""Pretokenization throughput per kind: the native scanners (scalar matcher,
AVX2 and AVX-512 block steps; DeepseekV3 is scalar only) next to the `regex`
package running the same split pattern on the same documents, in one run,
one core, for each file of the shared corpus.

The native side is bench/pretokenize_bench (best of --repeat passes over
every document of a file); the regex side is `findall` with the kind's
pattern (for DeepseekV3 the three isolating splits), best of --regex-repeat
passes. Both sides measure the CPU time of the scanning thread, so that a
busy machine does not count the time spent waiting for a core. Piece counts of both sides are compared. Prints a table, writes
bench/out/pretokenize.json and bench/out/pretokenize.png.

    python bench/pretokenize.py [--repeat 5] [--regex-repeat 1] [--kind cl100k ...]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "bench" / "out"
CORPUS_FILES = ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl")
FORMS = ("scalar", "avx2", "avx512")

sys.path.insert(0, str(ROOT / "tests" / "python"))
from pretokenizer_reference import KINDS, oracle_pieces  # noqa: E402


def time_regex(kind, docs, repeat):
    best, pieces = float("inf"), 0
    for _ in range(repeat):
        t0 = time.thread_time()
        pieces = sum(len(oracle_pieces(kind, doc)) for doc in docs)
        best = min(best, time.thread_time() - t0)
    return best, pieces


def native_results(native_dir, files, kinds, repeat):
    cmd = [str(native_dir / "pretokenize_bench"), "--repeat", str(repeat)]
    for kind in kinds:
        cmd += ["--kind", kind]
    out = subprocess.run(cmd + [str(f) for f in files], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def chart(rows, kinds, files, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = list(FORMS) + ["regex"]
    colors = {"scalar": "#8da0cb", "avx2": "#66c2a5", "avx512": "#1b9e77", "regex": "#fc8d62"}
    fig, axes = plt.subplots(1, len(files), figsize=(5.2 * len(files), 4.2), sharey=True)
    if len(files) == 1:
        axes = [axes]
    width = 0.8 / len(series)
    for ax, name in zip(axes, files):
        for j, form in enumerate(series):
            xs, ys = [], []
            for k, kind in enumerate(kinds):
                value = next(
                    (
                        r["mb_per_s"]
                        for r in rows
                        if r["kind"] == kind and r["file"] == name and r["form"] == form
                    ),
                    None,
                )
                if value:
                    xs.append(k + (j - (len(series) - 1) / 2) * width)
                    ys.append(value)
            ax.bar(xs, ys, width, label=form, color=colors[form])
        ax.set_title(name)
        ax.set_xticks(range(len(kinds)))
        ax.set_xticklabels(kinds, rotation=30)
        ax.set_yscale("log")
        ax.grid(axis="y", alpha=0.3)
    top = max(r["mb_per_s"] for r in rows)
    for ax in axes:
        ax.set_ylim(top=top * 8)  # room for the legend above the bars
    axes[0].set_ylabel("MB/s, one core (log scale)")
    axes[0].legend(ncol=4, loc="upper left", fontsize="small")
    fig.suptitle("Pretokenization throughput: tessark_rs scanners vs the regex package")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="native passes (best is kept)")
    parser.add_argument("--regex-repeat", type=int, default=1, help="regex passes (best is kept)")
    parser.add_argument("--kind", action="append", choices=KINDS, help="default: every kind")
    parser.add_argument(
        "--native-dir",
        type=Path,
        default=Path(os.environ.get("TESSARK_NATIVE_DIR", ROOT / "build" / "native")),
    )
    parser.add_argument(
        "--data-dir",
        type=Path,
        default=Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data")),
    )
    args = parser.parse_args()
    kinds = args.kind or list(KINDS)
    files = [args.data_dir / "corpus" / name for name in CORPUS_FILES]
    if not all(f.exists() for f in files):
        sys.exit(f"corpus not found under {args.data_dir} (set TESSARK_DATA_DIR)")
    if not (args.native_dir / "pretokenize_bench").exists():
        sys.exit(f"{args.native_dir / 'pretokenize_bench'} not built (run `make native`)")

    rows = native_results(args.native_dir, files, kinds, args.repeat)
    for f in files:
        with open(f, encoding="utf-8") as fh:
            docs = [json.loads(line)["text"] for line in fh if line.strip()]
        size = sum(len(d.encode("utf-8")) for d in docs)
        for kind in kinds:
            seconds, pieces = time_regex(kind, docs, args.regex_repeat)
            native_pieces = {r["pieces"] for r in rows if r["kind"] == kind and r["file"] == f.name}
            if native_pieces != {pieces}:
                sys.exit(
                    f"piece counts differ for {kind} on {f.name}: native {native_pieces}, "
                    f"regex {pieces}"
                )
            rows.append(
                {
                    "kind": kind,
                    "file": f.name,
                    "form": "regex",
                    "bytes": size,
                    "pieces": pieces,
                    "seconds": seconds,
                    "mb_per_s": size / seconds / 1e6,
                }
            )

    def mbps(kind, name, form):
        return next(
            (
                r["mb_per_s"]
                for r in rows
                if r["kind"] == kind and r["file"] == name and r["form"] == form
            ),
            None,
        )

    header = f"{'kind':<18} {'file':<18}" + "".join(
        f"{c:>10}" for c in (*FORMS, "regex", "best/re")
    )
    print("MB/s, one core")
    print(header)
    print("-" * len(header))
    for f in files:
        for kind in kinds:
            values = [mbps(kind, f.name, form) for form in (*FORMS, "regex")]
            best = max(v for v in values[:3] if v)
            cells = "".join(f"{v:>10.1f}" if v else f"{'-':>10}" for v in values)
            print(f"{kind:<18} {f.name:<18}{cells}{best / values[3]:>9.1f}x")

    en = "en_docs.jsonl"
    goals = []
    for form in ("avx512", "avx2"):
        r50k, cl100k = mbps("r50k", en, form), mbps("cl100k", en, form)
        if r50k and cl100k:
            goals.append(
                f"cl100k block step on {en} ({form}): {cl100k:.0f} MB/s, "
                f"{r50k / cl100k:.2f}x slower than r50k's {r50k:.0f} MB/s (goal <= 1.5x)"
            )
    for form in ("avx512", "avx2"):
        o200k = mbps("o200k", en, form)
        if o200k:
            goals.append(f"o200k block step on {en} ({form}): {o200k:.0f} MB/s (goal >= 1000 MB/s)")
    deepseek = mbps("deepseek_v3", en, "scalar")
    if deepseek:
        goals.append(f"deepseek_v3 scalar on {en}: {deepseek:.0f} MB/s (goal >= 300 MB/s)")
    print()
    print("\n".join(goals))

    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "pretokenize.json").write_text(json.dumps({"results": rows, "goals": goals}, indent=2))
    chart(rows, kinds, [f.name for f in files], OUT / "pretokenize.png")
    print(f"\nwrote {OUT / 'pretokenize.json'} and {OUT / 'pretokenize.png'}")


if __name__ == "__main__":
    main()
