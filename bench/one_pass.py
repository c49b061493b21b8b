"""One pass over text never seen before: what a corpus job pays, against
HuggingFace `tokenizers` 1.x and tiktoken, at 1, 2, 4 and 8 threads.

Every measurement runs in a fresh child process with a fresh tokenizer and
encodes every document once (the first call, cold: no pooled worker, empty
pretoken caches); the batch and file children then time a second call over
the same text (every pretoken cached), reported as repeated text.

Tokenizers: r50k and cl100k (the rank files), o200k (its rank file when the
data folder has one, else cl100k's ranks with o200k's split and special
tokens), llama3 and qwen3 (their tokenizer.json files); llama2
(SentencePiece, byte fallback) single documents on their own. Corpora: each
corpus file and all of them.

Children (N threads = `taskset -c` the first N CPUs of --cpus; oneTBB's pool,
and so ours, follows the affinity):
  ours batch    `encode_batch` over every document, first and second call
  ours files    `encode_files` over the JSON Lines files, the same
  N procs       N one-thread `encode_files` children at once, one per CPU,
                each call started in all of them together: what N workers
                that share nothing get from the machine, the ceiling of
                N threads' scaling on it
  tokenizers    1.x's compiled `encode_batch` (`set_max_threads(N)`), first
                and second call, the Encodings' ids read after the clock
                stops (r50k / cl100k / o200k from a tokenizer.json
                built from the ranks: r50k with the ByteLevel step's own
                split, as GPT-2's file has it, the others with a Split of
                the public encoding's pattern)
  tiktoken      `encode_ordinary_batch(num_threads=N)` (rank tokenizers only;
                it keeps no cache, so one call)
  llama2        `encode` document by document on one thread, ours against
                `tokenizers` 1.x, per corpus file (`--tokenizer llama2`)
Module imports (awkward, which batch results use) happen before the clock
starts. Ids are checked equal to the peers' (a digest of every document's
ids); a mismatch is printed and makes the exit status 1.

Every row names the goal it checks and whether it holds:
  first pass      encode_batch >= 2x tokenizers 1.x and >= 12x tiktoken's batch
  repeated text   encode_batch's second call >= 4x tokenizers 1.x's second call
  batch / files   encode_batch within 15% of encode_files (first pass)
  scaling         8 threads >= 6x one thread, encode_batch and encode_files
                  (first pass), beside the N-process ceiling
  llama2          single documents >= 2x tokenizers 1.x on each corpus file

Throughput is UTF-8 document bytes per wall-clock second (with --cpu, per CPU
second of the process). The machine is shared, and its slow phases move a
single figure by up to 1.5x: every child runs --runs times (3 by default), a
round of all of them after another, and the tables show the median of each
figure over the rounds (one_pass.json keeps every round). Read the ratios of
one run.

    python bench/one_pass.py [--quick] [--cpus 4-11] [--threads 1,2] [--runs 3]
        [--tokenizer r50k] [--corpus all] [--cpu]
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from byte_level import (  # noqa: E402
    public_definition,
    public_encoding,
    read_rank_file,
    tokenizer_json_from_ranks,
)
from hf_reference import hf_tokenizer  # noqa: E402

DATA = Path(os.environ.get("TESSARK_DATA_DIR", ROOT.parent / "shared" / "data"))
OUT = ROOT / "bench" / "out"
CORPUS_FILES = {
    "en_docs": "en_docs.jsonl",
    "code": "code_python.jsonl",
    "multi_man": "multi_man.jsonl",
}
CORPORA = [*CORPUS_FILES, "all"]
TOKENIZERS = ["r50k", "cl100k", "o200k", "llama3", "qwen3"]
# The tokenizer.json files of the tokenizers that are not rank files.
JSON_FILES = {
    "llama3": "llama3.tokenizer.json",
    "qwen3": "qwen3.tokenizer.json",
    "llama2": "llama2.tokenizer.json",
}
THREADS = [1, 2, 4, 8]
QUICK_BYTES = 2_000_000  # per corpus file with --quick
CHILD_TIMEOUT = 1800  # seconds; a child past it fails the run

# Goals, by row.
FIRST_VS_TOKENIZERS = 2.0
FIRST_VS_TIKTOKEN = 12.0
AGAIN_VS_TOKENIZERS = 4.0
BATCH_VS_FILES = 0.85
SCALING_THREADS, SCALING = 8, 6.0
LLAMA2_VS_TOKENIZERS = 2.0


# cl100k's split as its tokenizer.json files on the model hub write it:
# tiktoken's pattern without its possessive quantifiers, the same pieces
# (checked: the ids are compared on every row), about 6x faster in
# tokenizers 1.x, which backtracks through the possessive form.
CL100K_WITHOUT_POSSESSIVES = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)


def rank_source(name):
    """(rank file stem, public encoding whose split and special tokens apply)
    of a rank tokenizer; o200k falls back to cl100k's ranks."""
    if name == "o200k":
        has_file = (DATA / "tokenizers" / "o200k_base.tiktoken").is_file()
        return ("o200k_base" if has_file else "cl100k_base"), "o200k_base"
    public = {"r50k": "r50k_base", "cl100k": "cl100k_base"}[name]
    return public, public


def is_rank(name):
    return name not in JSON_FILES


# ---------------------------------------------------------------------------
# Inputs


def corpus_paths(corpus):
    names = CORPUS_FILES.values() if corpus == "all" else [CORPUS_FILES[corpus]]
    return [DATA / "corpus" / name for name in names]


def read_docs(path, quick):
    """The documents of one JSON Lines file (with quick, its first ~2 MB) and
    the lines holding them."""
    docs, lines, size = [], [], 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            docs.append(json.loads(line)["text"])
            lines.append(line)
            size += len(docs[-1].encode())
            if quick and size >= QUICK_BYTES:
                break
    return docs, lines


def corpus_input(corpus, quick, workdir):
    """The documents of a corpus set and the files encode_files reads (with
    quick, shortened copies in workdir)."""
    docs, files = [], []
    for path in corpus_paths(corpus):
        d, lines = read_docs(path, quick)
        docs += d
        if quick:
            path = Path(workdir) / path.name
            if not path.exists():
                path.write_text("".join(lines), encoding="utf-8")
        files.append(str(path))
    return docs, files


def peer_json(name, workdir):
    """A tokenizer.json for `tokenizers`: the tokenizer's own file, or one
    built from the rank file with the public encoding's split (made once per
    run)."""
    if not is_rank(name):
        return str(DATA / "tokenizers" / JSON_FILES[name])
    path = Path(workdir) / f"{name}.tokenizer.json"
    if not path.exists():
        stem, public = rank_source(name)
        ranks = read_rank_file(DATA / "tokenizers" / f"{stem}.tiktoken")
        definition = public_definition(public)
        doc = json.loads(tokenizer_json_from_ranks(ranks, definition["special_tokens"]))
        # r50k keeps GPT-2's own form, the ByteLevel step's built-in split
        # (r50k's pattern), which tokenizers 1.x runs about 5x faster than
        # the same pattern given as a Split; the others need the Split.
        if public != "r50k_base":
            # tokenizers reads a possessive {1,3}+ as whole digit runs;
            # tiktoken as at most three digits, which the plain form gives in
            # both.
            pattern = definition["pat_str"].replace(r"\p{N}{1,3}+", r"\p{N}{1,3}")
            if public == "cl100k_base":
                pattern = CL100K_WITHOUT_POSSESSIVES
            doc["pre_tokenizer"] = {
                "type": "Sequence",
                "pretokenizers": [
                    {
                        "type": "Split",
                        "pattern": {"Regex": pattern},
                        "behavior": "Isolated",
                        "invert": False,
                    },
                    {
                        "type": "ByteLevel",
                        "add_prefix_space": False,
                        "trim_offsets": True,
                        "use_regex": False,
                    },
                ],
            }
        path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return str(path)


# ---------------------------------------------------------------------------
# Children: each prints one JSON line


def digest(rows):
    """A digest of every row's ids and of the row lengths: rows are lists of
    ints, NumPy arrays or an awkward Array."""
    if hasattr(rows, "layout"):
        offsets = np.asarray(rows.layout.offsets.data)
        flat = np.asarray(rows.layout.content.data)[offsets[0] : offsets[-1]]
        counts = np.diff(offsets)
    else:
        rows = [np.asarray(r, dtype=np.uint32) for r in rows]
        counts = np.array([len(r) for r in rows], dtype=np.int64)
        flat = np.concatenate(rows) if rows else np.zeros(0, dtype=np.uint32)
    h = hashlib.sha1(np.ascontiguousarray(flat, dtype=np.uint32).tobytes())
    h.update(np.ascontiguousarray(counts, dtype=np.int64).tobytes())
    return h.hexdigest()


def ours_tokenizer(name):
    import tessark_rs

    if name == "llama2":
        return tessark_rs.SentencePieceTokenizer.from_hf(
            str(DATA / "tokenizers" / JSON_FILES[name])
        )
    if not is_rank(name):
        return tessark_rs.BPETokenizer.from_hf(str(DATA / "tokenizers" / JSON_FILES[name]))
    stem, public = rank_source(name)
    path = str(DATA / "tokenizers" / f"{stem}.tiktoken")
    if stem == public:
        return tessark_rs.BPETokenizer.from_tiktoken(path)
    return tessark_rs.BPETokenizer.from_tiktoken(
        path,
        pattern=public.split("_")[0],
        special_tokens=public_definition(public)["special_tokens"],
    )


def threads_here():
    """The threads of this child: its CPUs (the pool follows the affinity)."""
    return len(os.sched_getaffinity(0))


def timed(fn, sync=False):
    """(wall seconds, CPU seconds of the whole process, result). With sync,
    the clock starts when the parent says so: it prints "ready" and waits for
    a line on stdin, so that several children start a call together."""
    if sync:
        print("ready", flush=True)
        sys.stdin.readline()
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def two_calls(out, call, sync=False, ids=lambda rows: rows):
    """Times a first and a second call of `call`; the digest of the first's
    ids(result), taken after the clock stops."""
    out["first"], out["first_cpu"], rows = timed(call, sync)
    out["digest"] = digest(ids(rows))
    del rows
    out["second"], out["second_cpu"], _ = timed(call, sync)


def child(args):
    docs, files = corpus_input(args.corpus, args.quick, args.workdir)
    out = {"bytes": sum(len(d.encode()) for d in docs), "threads": threads_here()}
    if args.engine == "ours":
        import awkward  # noqa: F401 - imported by the first batch result otherwise (~0.3 s)

        tok = ours_tokenizer(args.tokenizer)
        if args.workload == "single":
            out["first"], out["first_cpu"], rows = timed(lambda: [tok.encode(d) for d in docs])
            out["digest"] = digest(rows)
        elif args.workload == "batch":
            two_calls(out, lambda: tok.encode_batch(docs), args.sync)
        else:
            two_calls(out, lambda: tok.encode_files(files), args.sync)
    elif args.engine == "tiktoken":
        stem, public = rank_source(args.tokenizer)
        enc = public_encoding(public, read_rank_file(DATA / "tokenizers" / f"{stem}.tiktoken"))
        out["first"], out["first_cpu"], rows = timed(
            lambda: enc.encode_ordinary_batch(docs, num_threads=threads_here())
        )
        out["digest"] = digest(rows)
    else:
        import tokenizers

        tokenizers.set_max_threads(threads_here())
        hf = hf_tokenizer(peer_json(args.tokenizer, args.workdir))
        # Only the encoding is timed: the Encodings' ids become Python lists
        # after the clock stops (that conversion costs tokenizers more than
        # its encoding; our results are arrays).
        if args.workload == "single":
            out["first"], out["first_cpu"], rows = timed(
                lambda: [hf.encode(d, add_special_tokens=False) for d in docs]
            )
            out["digest"] = digest([e.ids for e in rows])
        else:
            two_calls(
                out,
                lambda: hf.encode_batch(docs, add_special_tokens=False),
                ids=lambda rows: [e.ids for e in rows],
            )
    print(json.dumps(out))


def child_command(engine, tokenizer, corpus, workload, cpus, args):
    """The command of one child, pinned to the CPUs `cpus`."""
    cmd = [sys.executable, __file__, "--child", "--engine", engine, "--workdir", args.workdir]
    cmd += ["--tokenizer", tokenizer, "--corpus", corpus, "--workload", workload]
    if args.quick:
        cmd.append("--quick")
    return ["taskset", "-c", ",".join(map(str, cpus)), *cmd]


def run_child(engine, tokenizer, corpus, workload, threads, args):
    cmd = child_command(engine, tokenizer, corpus, workload, args.cpus[:threads], args)
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        sys.exit(f"child timed out after {CHILD_TIMEOUT} s: {' '.join(cmd)}")
    if done.returncode != 0:
        sys.exit(f"child failed: {' '.join(cmd)}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_procs(tokenizer, corpus, n, args):
    """n one-thread encode_files children, one on each of the first n CPUs,
    each call started in all of them at once: what n independent processes
    get from the machine together, the ceiling of n threads' scaling here."""
    cmds = [
        child_command("ours", tokenizer, corpus, "files", [cpu], args) + ["--sync"]
        for cpu in args.cpus[:n]
    ]
    kids = [
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for cmd in cmds
    ]
    try:
        for _ in ("first", "second"):
            # All must be ready; a child that failed is at end of file, and
            # the others then get end of file on stdin too (communicate
            # closes it).
            if [kid.stdout.readline().strip() for kid in kids] != ["ready"] * len(kids):
                break
            for kid in kids:
                kid.stdin.write("go\n")
                kid.stdin.flush()
        results = []
        for kid, cmd in zip(kids, cmds):
            out, _ = kid.communicate(timeout=CHILD_TIMEOUT)
            if kid.returncode != 0:
                sys.exit(f"child failed: {' '.join(cmd)}")
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for kid in kids:
            if kid.poll() is None:
                kid.kill()
    return results


# ---------------------------------------------------------------------------
# Measurements


def median_rounds(rounds):
    """Each figure's median over the rounds, the digests checked across them."""
    r = {"mb": rounds[0]["mb"], "digest": rounds[0]["digest"], "rounds": rounds}
    for key, value in rounds[0].items():
        if isinstance(value, float) and key != "mb":
            r[key] = statistics.median(x[key] for x in rounds if key in x)
    mismatch = sorted({m for x in rounds for m in x.get("mismatch", [])})
    mismatch += [f"round {i + 1}" for i, x in enumerate(rounds) if x["digest"] != r["digest"]]
    if mismatch:
        r["mismatch"] = mismatch
    return r


def note(r, c, what):
    r.setdefault("digest", c["digest"])
    if c["digest"] != r["digest"]:
        r.setdefault("mismatch", []).append(what)


def measure_once(tokenizer, corpus, args):
    """MB/s of every child of one tokenizer on one corpus set (keys such as
    batch2, batch2_again, files8, procs8, tokenizers4, tiktoken1), and the
    peers' digests checked against ours."""
    r = {}
    clock = args.clock
    for workload in ("batch", "files"):
        for n in args.threads:
            c = run_child("ours", tokenizer, corpus, workload, n, args)
            mb = c["bytes"] / 1e6
            r[f"{workload}{n}"] = mb / c[clock["first"]]
            r[f"{workload}{n}_again"] = mb / c[clock["second"]]
            note(r, c, f"ours {workload} {n} threads")
    r["mb"] = mb
    for n in args.threads:
        if n == 1:
            continue
        procs = run_procs(tokenizer, corpus, n, args)
        for call, key in (("first", f"procs{n}"), ("second", f"procs{n}_again")):
            r[key] = sum(c["bytes"] / 1e6 / c[clock[call]] for c in procs)
        for c in procs:
            note(r, c, f"ours files, {n} processes")
    for n in args.threads:
        c = run_child("tokenizers", tokenizer, corpus, "batch", n, args)
        r[f"tokenizers{n}"] = c["bytes"] / 1e6 / c[clock["first"]]
        r[f"tokenizers{n}_again"] = c["bytes"] / 1e6 / c[clock["second"]]
        note(r, c, f"tokenizers {n} threads")
        if is_rank(tokenizer):
            c = run_child("tiktoken", tokenizer, corpus, "batch", n, args)
            r[f"tiktoken{n}"] = c["bytes"] / 1e6 / c[clock["first"]]
            note(r, c, f"tiktoken {n} threads")
    return r


def measure_llama2_once(corpus, args):
    r = {}
    for engine in ("ours", "tokenizers"):
        c = run_child(engine, "llama2", corpus, "single", 1, args)
        r["mb"] = c["bytes"] / 1e6
        r[engine] = r["mb"] / c[args.clock["first"]]
        note(r, c, engine)
    return r


# ---------------------------------------------------------------------------
# Report


def ratio(a, b):
    return a / b if a and b else None


def show_ratio(x):
    return f"{x:6.2f}x" if x is not None else "      -"


def verdict(x, goal, failures, what):
    """'yes' / 'NO' for a ratio against its goal ('-' when not measured); a
    miss is kept in `failures`."""
    if x is None:
        return "  -"
    if x >= goal:
        return "yes"
    failures.append(what)
    return " NO"


def rate(v):
    return f"{v:6.0f}" if v else "     -"


def print_tables(results, llama2, args, failures):
    import tiktoken
    import tokenizers

    print(
        f"\npeers: tokenizers {tokenizers.__version__} (compiled, set_max_threads = our threads),"
        f" tiktoken {tiktoken.__version__} (encode_ordinary_batch, num_threads = our threads);"
        f" CPUs {','.join(map(str, args.cpus[: max(args.threads)]))}"
        f"{' (MB per CPU second)' if args.cpu else ''}"
    )
    head = f"{'tokenizer':<9} {'corpus':<10} {'thr':>3}"

    print(
        f"\nFirst pass (fresh process, fresh tokenizer, every document once): encode_batch, MB/s"
        f"\ngoals: >= {FIRST_VS_TOKENIZERS:g}x tokenizers 1.x, >= {FIRST_VS_TIKTOKEN:g}x tiktoken batch"
    )
    print(
        f"{head} {'ours':>6} {'tokenizers':>10} {'ratio':>7} {'goal':>4}"
        f" {'tiktoken':>8} {'ratio':>7} {'goal':>4}"
    )
    for (tok, corpus), r in results.items():
        for n in args.threads:
            ours, hf, tk = r[f"batch{n}"], r.get(f"tokenizers{n}"), r.get(f"tiktoken{n}")
            where = f"{tok} {corpus} {n} thr"
            x_hf, x_tk = ratio(ours, hf), ratio(ours, tk)
            print(
                f"{tok:<9} {corpus:<10} {n:>3} {rate(ours)} {rate(hf):>10} {show_ratio(x_hf)}"
                f" {verdict(x_hf, FIRST_VS_TOKENIZERS, failures, f'first pass vs tokenizers, {where}'):>4}"
                f" {rate(tk):>8} {show_ratio(x_tk)}"
                f" {verdict(x_tk, FIRST_VS_TIKTOKEN, failures, f'first pass vs tiktoken, {where}'):>4}"
            )

    print(
        "\nRepeated text (a second encode_batch call over the same documents), MB/s"
        f"\ngoal: >= {AGAIN_VS_TOKENIZERS:g}x tokenizers 1.x's second call"
    )
    print(f"{head} {'ours':>6} {'tokenizers':>10} {'ratio':>7} {'goal':>4}")
    for (tok, corpus), r in results.items():
        for n in args.threads:
            ours, hf = r[f"batch{n}_again"], r.get(f"tokenizers{n}_again")
            x = ratio(ours, hf)
            what = f"repeated text vs tokenizers, {tok} {corpus} {n} thr"
            print(
                f"{tok:<9} {corpus:<10} {n:>3} {rate(ours)} {rate(hf):>10} {show_ratio(x)}"
                f" {verdict(x, AGAIN_VS_TOKENIZERS, failures, what):>4}"
            )

    print(
        "\nencode_batch against encode_files, first pass (repeated text beside it), MB/s"
        f"\ngoal: encode_batch within 15% of encode_files (>= {BATCH_VS_FILES:g}x)"
    )
    print(
        f"{head} {'batch':>6} {'files':>6} {'ratio':>7} {'goal':>4}"
        f" {'again:':>6} {'batch':>6} {'files':>6}"
    )
    for (tok, corpus), r in results.items():
        for n in args.threads:
            batch, files = r[f"batch{n}"], r[f"files{n}"]
            x = ratio(batch, files)
            what = f"batch vs files, {tok} {corpus} {n} thr"
            print(
                f"{tok:<9} {corpus:<10} {n:>3} {rate(batch)} {rate(files)} {show_ratio(x)}"
                f" {verdict(x, BATCH_VS_FILES, failures, what):>4}"
                f" {'':>6} {rate(r[f'batch{n}_again'])} {rate(r[f'files{n}_again'])}"
            )

    top = max(args.threads)
    if top > 1:
        cols = "".join(f" {f'{n} thr':>6}" for n in args.threads)
        procs = "".join(f" {f'{n} proc':>7}" for n in args.threads if n > 1)
        print(
            f"\nScaling, first pass, MB/s by threads; scale = {top} threads / 1;"
            f" N proc = N one-thread encode_files processes at once, their summed rate / one alone"
            f"\n(what the machine gives N workers that share nothing)"
            f"; goal: {SCALING_THREADS} threads >= {SCALING:g}x one thread"
        )
        print(f"{'tokenizer':<9} {'corpus':<10} {'call':<10}{cols} {'scale':>7} {'goal':>4}{procs}")
        for (tok, corpus), r in results.items():
            ceiling = "".join(
                f" {show_ratio(ratio(r.get(f'procs{n}'), r['files1'])):>7}"
                for n in args.threads
                if n > 1
            )
            for call, key in (("batch", "batch"), ("files", "files"), ("tokenizers", "tokenizers")):
                x = ratio(r.get(f"{key}{top}"), r.get(f"{key}1"))
                what = f"scaling of {call}, {tok} {corpus}"
                goal = (
                    verdict(x, SCALING, failures, what)
                    if top == SCALING_THREADS and call != "tokenizers"
                    else "  -"
                )
                line = f"{tok:<9} {corpus:<10} {call:<10}"
                line += "".join(f" {rate(r.get(f'{key}{n}'))}" for n in args.threads)
                print(f"{line} {show_ratio(x)} {goal:>4}{ceiling if call == 'files' else ''}")

    if llama2:
        print(
            "\nllama2 (SentencePiece, byte fallback): encode document by document, one thread,"
            f" first pass, MB/s\ngoal: >= {LLAMA2_VS_TOKENIZERS:g}x tokenizers 1.x on each corpus file"
        )
        print(f"{'corpus':<10} {'MB':>5} {'ours':>6} {'tokenizers':>10} {'ratio':>7} {'goal':>4}")
        for corpus, r in llama2.items():
            x = ratio(r["ours"], r["tokenizers"])
            what = f"llama2 single documents, {corpus}"
            print(
                f"{corpus:<10} {r['mb']:5.1f} {rate(r['ours'])} {rate(r['tokenizers']):>10}"
                f" {show_ratio(x)} {verdict(x, LLAMA2_VS_TOKENIZERS, failures, what):>4}"
            )

    bad = {k: r["mismatch"] for k, r in [*results.items(), *llama2.items()] if "mismatch" in r}
    for key, which in bad.items():
        print(f"IDS DIFFER: {key}: {', '.join(which)}")
    if not bad:
        print("\nids equal to the peers' on every row")
    if failures:
        print(f"goals missed: {len(failures)} of the rows above")
    else:
        print("every goal above holds")
    return not bad


def cpu_list(text):
    """'4-7,12' -> [4, 5, 6, 7, 12]."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="the first ~2 MB of each corpus file, one round unless --runs says otherwise",
    )
    parser.add_argument("--tokenizer", action="append", choices=[*TOKENIZERS, "llama2"])
    parser.add_argument("--corpus", action="append", choices=CORPORA)
    parser.add_argument(
        "--cpus",
        type=cpu_list,
        help="the CPUs to run on, as taskset reads them (default: this process's);"
        " N threads take the first N",
    )
    parser.add_argument(
        "--threads",
        type=lambda s: [int(x) for x in s.split(",")],
        help="thread counts (default: 1, 2, 4 and 8, as far as the CPUs go)",
    )
    parser.add_argument(
        "--cpu",
        action="store_true",
        help="MB per CPU second of the process instead of per wall second",
    )
    parser.add_argument(
        "--runs",
        type=int,
        help="rounds of every child; the tables show each figure's median (default 3, 1 with --quick)",
    )
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument(
        "--engine", choices=["ours", "tiktoken", "tokenizers"], help=argparse.SUPPRESS
    )
    parser.add_argument("--workload", choices=["single", "batch", "files"], help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    parser.add_argument("--sync", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.tokenizer = args.tokenizer[0]
        args.corpus = args.corpus[0]
        return child(args)
    if shutil.which("taskset") is None:
        sys.exit("taskset is needed to pin the children")
    args.cpus = args.cpus or sorted(os.sched_getaffinity(0))
    args.threads = sorted(set(args.threads or [n for n in THREADS if n <= len(args.cpus)]))
    if args.threads[-1] > len(args.cpus):
        sys.exit(f"{args.threads[-1]} threads need as many CPUs; --cpus gives {len(args.cpus)}")
    if args.threads[0] != 1:
        args.threads.insert(0, 1)  # every ratio of scaling is against one thread
    args.runs = args.runs or (1 if args.quick else 3)
    args.clock = {k: k + "_cpu" if args.cpu else k for k in ("first", "second")}
    corpora = args.corpus or CORPORA
    chosen = args.tokenizer or [*TOKENIZERS, "llama2"]
    results, llama2 = {}, {}
    with tempfile.TemporaryDirectory() as workdir:
        args.workdir = workdir
        for tok in (t for t in chosen if t != "llama2"):
            for corpus in corpora:
                rounds = [measure_once(tok, corpus, args) for _ in range(args.runs)]
                results[(tok, corpus)] = r = median_rounds(rounds)
                print(
                    f"{tok} {corpus}: batch {r['batch1']:.0f} MB/s on 1 thread,"
                    f" tokenizers {r['tokenizers1']:.0f}",
                    file=sys.stderr,
                    flush=True,
                )
        if "llama2" in chosen:
            for corpus in (c for c in corpora if c != "all"):
                rounds = [measure_llama2_once(corpus, args) for _ in range(args.runs)]
                llama2[corpus] = median_rounds(rounds)
    failures = []
    ok = print_tables(results, llama2, args, failures)
    OUT.mkdir(parents=True, exist_ok=True)
    with open(OUT / "one_pass.json", "w") as f:
        json.dump(
            {
                "cpus": args.cpus[: max(args.threads)],
                "threads": args.threads,
                "quick": args.quick,
                "goals_missed": failures,
                "rows": [{"tokenizer": t, "corpus": c, **r} for (t, c), r in results.items()],
                "llama2": [{"corpus": c, **r} for c, r in llama2.items()],
            },
            f,
            indent=1,
        )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
