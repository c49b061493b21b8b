"""One pass over text never seen before: what a corpus job pays.

Every measurement runs in a fresh child process with a fresh tokenizer and
encodes every document once (the first call, cold: no pooled worker, empty
pretoken caches). The batch and file children also time a second call over
the same text (every pretoken cached), reported as repeated text.

Workloads, for r50k and cl100k (rank files) and llama3 (tokenizer.json), on
each corpus file and on all of it:
  single   `encode` document by document, on the calling thread
  batch    `encode_batch` over every document, 1 thread (pinned with
           `taskset -c 0`; the pool follows the CPU affinity) and 2 threads
           (every CPU of the process: 2 on the machines this is made for)
  files    `encode_files` over the JSON Lines files, 1 and 2 threads, and
           two one-thread children at once (one on each CPU, each call
           started in both together): what two independent workers get from
           the machine, the ceiling of two threads' scaling on it
and the peers, each in its own fresh child as well:
  tiktoken    `encode_ordinary` document by document, `encode_ordinary_batch`
              on as many threads as ours (r50k, cl100k: the public encodings
              over the shared rank files)
  tokenizers  1.x's compiled `encode_batch` on as many threads as ours
              (`tokenizers.set_max_threads`; r50k and cl100k from a
              tokenizer.json built from the ranks with the same split, llama3
              from its file)
The tables name the peers' versions.
Module imports (awkward, which batch results use) happen before the clock
starts. Ids are checked equal to the peers' (a digest of every document's ids);
a mismatch is printed and makes the exit status 1.

Throughput is UTF-8 document bytes per wall-clock second (with --cpu, per
CPU second of the process: steadier on a busy machine, and it counts work
the threads repeat). The machine is shared, and its slow phases move a single
figure by up to 1.5x: every child runs --runs times (3 by default), a round
of all of them after another, and the tables show the median of each figure
over the rounds (one_pass.json keeps every round). Read the ratios of one run.

    python bench/one_pass.py [--quick] [--cpu] [--runs 3] [--tokenizer r50k] [--corpus all]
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
TOKENIZERS = ["r50k", "cl100k", "llama3"]
RANKS = {"r50k": "r50k_base", "cl100k": "cl100k_base"}
QUICK_BYTES = 2_000_000  # per corpus file with --quick
# (name, peer or None, threads, pinned)
OURS = [
    ("single", 1, False),
    ("batch", 1, True),
    ("batch", 2, False),
    ("files", 1, True),
    ("files", 2, False),
]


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
    """A tokenizer.json for `tokenizers`: llama3's file, or one built from the
    rank file with the public encoding's split (made once per run)."""
    if name == "llama3":
        return str(DATA / "tokenizers" / "llama3.tokenizer.json")
    path = Path(workdir) / f"{name}.tokenizer.json"
    if not path.exists():
        public = RANKS[name]
        ranks = read_rank_file(DATA / "tokenizers" / f"{public}.tiktoken")
        definition = public_definition(public)
        # tokenizers reads a possessive {1,3}+ as whole digit runs; tiktoken
        # as at most three digits, which the plain form gives in both.
        pattern = definition["pat_str"].replace(r"\p{N}{1,3}+", r"\p{N}{1,3}")
        doc = json.loads(tokenizer_json_from_ranks(ranks, definition["special_tokens"]))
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


def digest(flat, counts):
    h = hashlib.sha1(np.ascontiguousarray(flat, dtype=np.uint32).tobytes())
    h.update(np.ascontiguousarray(counts, dtype=np.int64).tobytes())
    return h.hexdigest()


def digest_lists(rows):
    counts = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
    flat = np.fromiter((i for r in rows for i in r), dtype=np.uint32, count=int(counts.sum()))
    return digest(flat, counts)


def digest_awkward(rows):
    offsets = np.asarray(rows.layout.offsets.data)
    flat = np.asarray(rows.layout.content.data)[offsets[0] : offsets[-1]]
    return digest(flat, np.diff(offsets))


def ours_tokenizer(name):
    import tessark_rs

    if name == "llama3":
        return tessark_rs.BPETokenizer.from_hf(str(DATA / "tokenizers" / "llama3.tokenizer.json"))
    return tessark_rs.BPETokenizer.from_tiktoken(
        str(DATA / "tokenizers" / f"{RANKS[name]}.tiktoken")
    )


def peer_threads():
    """A peer's threads in its child: as many as ours in the many-thread
    children, which run on every CPU of the process."""
    return len(os.sched_getaffinity(0))


def peer_versions():
    import tiktoken
    import tokenizers

    return (
        f"peers: tiktoken {tiktoken.__version__}, tokenizers {tokenizers.__version__}, "
        f"on {peer_threads()} threads (ours' '2 thr')"
    )


def timed(fn, sync=False):
    """(wall seconds, CPU seconds of the whole process, result). With sync,
    the clock starts when the parent says so: it prints "ready" and waits for
    a line on stdin, so that two children start a call together."""
    if sync:
        print("ready", flush=True)
        sys.stdin.readline()
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def child(args):
    docs, files = corpus_input(args.corpus, args.quick, args.workdir)
    out = {"bytes": sum(len(d.encode()) for d in docs)}
    if args.engine == "ours":
        import awkward  # noqa: F401 - imported by the first batch result otherwise (~0.3 s)

        tok = ours_tokenizer(args.tokenizer)
        if args.workload == "single":
            out["first"], out["first_cpu"], rows = timed(
                lambda: [tok.encode_ordinary(d) for d in docs]
            )
            out["digest"] = digest_lists(rows)
        else:
            call = (
                (lambda: tok.encode_batch(docs))
                if args.workload == "batch"
                else (lambda: tok.encode_files(files))
            )
            out["first"], out["first_cpu"], rows = timed(call, args.sync)
            out["digest"] = digest_awkward(rows)
            del rows
            out["second"], out["second_cpu"], _ = timed(call, args.sync)
    elif args.engine == "tiktoken":
        enc = public_encoding(
            RANKS[args.tokenizer],
            read_rank_file(DATA / "tokenizers" / f"{RANKS[args.tokenizer]}.tiktoken"),
        )
        if args.workload == "single":
            out["first"], out["first_cpu"], rows = timed(
                lambda: [enc.encode_ordinary(d) for d in docs]
            )
        else:
            out["first"], out["first_cpu"], rows = timed(
                lambda: enc.encode_ordinary_batch(docs, num_threads=peer_threads())
            )
        out["digest"] = digest_lists(rows)
    else:
        import tokenizers

        tokenizers.set_max_threads(peer_threads())
        hf = hf_tokenizer(peer_json(args.tokenizer, args.workdir))
        out["first"], out["first_cpu"], rows = timed(
            lambda: hf.encode_batch(docs, add_special_tokens=False)
        )
        out["digest"] = digest_lists([e.ids for e in rows])
    print(json.dumps(out))


def child_command(engine, tokenizer, corpus, workload, cpu, args):
    """The command of one child; cpu pins it to that CPU (None: every CPU)."""
    cmd = [sys.executable, __file__, "--child", "--engine", engine, "--workdir", args.workdir]
    cmd += ["--tokenizer", tokenizer, "--corpus", corpus, "--workload", workload]
    if args.quick:
        cmd.append("--quick")
    return cmd if cpu is None else ["taskset", "-c", str(cpu), *cmd]


def run_child(engine, tokenizer, corpus, workload, pinned, args):
    cmd = child_command(engine, tokenizer, corpus, workload, 0 if pinned else None, args)
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"child failed: {' '.join(cmd)}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_pair(tokenizer, corpus, args):
    """Two one-thread encode_files children, one on each of CPUs 0 and 1,
    each call started in both at once: what two independent processes get
    from the machine together, the ceiling of two threads' scaling here."""
    cmds = [
        child_command("ours", tokenizer, corpus, "files", cpu, args) + ["--sync"] for cpu in (0, 1)
    ]
    kids = [
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for cmd in cmds
    ]
    for _ in ("first", "second"):
        # Both must be ready; a child that failed is at end of file, and the
        # other then gets end of file on stdin too (communicate closes it).
        if [kid.stdout.readline().strip() for kid in kids] != ["ready"] * len(kids):
            break
        for kid in kids:
            kid.stdin.write("go\n")
            kid.stdin.flush()
    results = []
    for kid, cmd in zip(kids, cmds):
        out, _ = kid.communicate()
        if kid.returncode != 0:
            sys.exit(f"child failed: {' '.join(cmd)}")
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


# ---------------------------------------------------------------------------
# Report


def measure(tokenizer, corpus, args):
    """The median MB/s of every workload of one tokenizer on one corpus set
    over args.runs rounds (each round runs every child once, ours and the
    peers', so a slow phase of the machine touches both sides), and every
    round's figures."""
    rounds = [measure_once(tokenizer, corpus, args) for _ in range(args.runs)]
    r = {"mb": rounds[0]["mb"], "digest": rounds[0]["digest"], "rounds": rounds}
    for key, value in rounds[0].items():
        if isinstance(value, float) and key != "mb":
            r[key] = statistics.median(x[key] for x in rounds)
    mismatch = sorted({m for x in rounds for m in x.get("mismatch", [])})
    mismatch += [f"round {i + 1}" for i, x in enumerate(rounds) if x["digest"] != r["digest"]]
    if mismatch:
        r["mismatch"] = mismatch
    return r


def measure_once(tokenizer, corpus, args):
    """MB/s of every workload of one tokenizer on one corpus set, and the
    peers' digests checked against ours."""
    r = {}
    for workload, threads, pinned in OURS:
        c = run_child("ours", tokenizer, corpus, workload, pinned, args)
        mb = c["bytes"] / 1e6
        key = f"{workload}{threads}" if workload != "single" else "single"
        r[key] = mb / c[args.clock["first"]]
        if "second" in c:
            r[key + "_again"] = mb / c[args.clock["second"]]
        r.setdefault("digest", c["digest"])
        if c["digest"] != r["digest"]:
            r.setdefault("mismatch", []).append(f"ours {key}")
    r["mb"] = mb
    # Two separate one-thread processes at once: their summed rate over one
    # process's alone (files1, measured just before).
    pair = run_pair(tokenizer, corpus, args)
    for call, key in (("first", "files_pair"), ("second", "files_pair_again")):
        r[key] = sum(c["bytes"] / 1e6 / c[args.clock[call]] for c in pair)
    for c in pair:
        if c["digest"] != r["digest"]:
            r.setdefault("mismatch", []).append("ours files, two processes")
    peers = [("tokenizers", "batch")]
    if tokenizer in RANKS:
        peers = [("tiktoken", "single"), ("tiktoken", "batch"), *peers]
    for engine, workload in peers:
        c = run_child(engine, tokenizer, corpus, workload, False, args)
        r[f"{engine}_{workload}"] = c["bytes"] / 1e6 / c[args.clock["first"]]
        if c["digest"] != r["digest"]:
            r.setdefault("mismatch", []).append(f"{engine} {workload}")
    return r


def ratio(a, b):
    return f"{a / b:5.1f}x" if a and b else "    -"


def rate(v):
    return f"{v:6.0f}" if v else "     -"


def print_tables(results):
    print(f"\n{peer_versions()}")
    print("\nSingle documents, cold (encode / tiktoken encode_ordinary), MB/s")
    print(f"{'tokenizer':<9} {'corpus':<10} {'MB':>5} {'ours':>6} {'tiktoken':>8} {'ratio':>6}")
    for (tok, corpus), r in results.items():
        tk = r.get("tiktoken_single")
        print(
            f"{tok:<9} {corpus:<10} {r['mb']:5.1f} {rate(r['single'])} {rate(tk):>8} {ratio(r['single'], tk)}"
        )
    print("\nBatch, first call over unseen text (second call: the same text again), MB/s")
    head = f"{'tokenizer':<9} {'corpus':<10} {'1 thr':>6} {'2 thr':>6} {'again':>6} {'tiktoken':>8}"
    print(head + f" {'ratio':>6} {'again':>6} {'tokenizers':>10} {'ratio':>6}")
    for (tok, corpus), r in results.items():
        tk, hf = r.get("tiktoken_batch"), r.get("tokenizers_batch")
        line = f"{tok:<9} {corpus:<10} {rate(r['batch1'])} {rate(r['batch2'])} {rate(r['batch2_again'])}"
        line += f" {rate(tk):>8} {ratio(r['batch2'], tk)} {ratio(r['batch2_again'], tk)}"
        print(line + f" {rate(hf):>10} {ratio(r['batch2'], hf)}")
    print(
        "\nencode_files, first call (second call: the same files again), MB/s; scale = 2 threads / 1;"
        "\n2 procs = two separate one-thread processes at once, their summed rate / 1 thread's"
        " (what the machine gives two workers)"
    )
    print(
        f"{'tokenizer':<9} {'corpus':<10} {'1 thr':>6} {'2 thr':>6} {'scale':>6} {'2 procs':>7}"
        f" {'again 1':>7} {'again 2':>7} {'scale':>6} {'2 procs':>7} {'vs tiktoken':>11}"
    )
    for (tok, corpus), r in results.items():
        line = f"{tok:<9} {corpus:<10} {rate(r['files1'])} {rate(r['files2'])}"
        line += f" {ratio(r['files2'], r['files1'])} {ratio(r['files_pair'], r['files1']):>7}"
        line += f" {rate(r['files1_again']):>7} {rate(r['files2_again']):>7}"
        line += f" {ratio(r['files2_again'], r['files1_again'])}"
        line += f" {ratio(r['files_pair_again'], r['files1_again']):>7}"
        print(line + f" {ratio(r['files2'], r.get('tiktoken_batch')):>11}")
    bad = {k: r["mismatch"] for k, r in results.items() if "mismatch" in r}
    for (tok, corpus), which in bad.items():
        print(f"IDS DIFFER: {tok} {corpus}: {', '.join(which)}")
    if not bad:
        print("\nids equal to the peers' on every row")
    return not bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="the first ~2 MB of each corpus file")
    parser.add_argument("--tokenizer", action="append", choices=TOKENIZERS)
    parser.add_argument("--corpus", action="append", choices=CORPORA)
    parser.add_argument(
        "--cpu",
        action="store_true",
        help="MB per CPU second of the process instead of per wall second",
    )
    parser.add_argument(
        "--runs",
        type=int,
        default=3,
        help="rounds of every child; the tables show each figure's median (default 3)",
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
        return child(
            argparse.Namespace(
                **{**vars(args), "tokenizer": args.tokenizer[0], "corpus": args.corpus[0]}
            )
        )
    if shutil.which("taskset") is None:
        sys.exit("taskset is needed for the one-thread figures")
    args.clock = {k: k + "_cpu" if args.cpu else k for k in ("first", "second")}
    results = {}
    with tempfile.TemporaryDirectory() as workdir:
        args.workdir = workdir
        for tok in args.tokenizer or TOKENIZERS:
            for corpus in args.corpus or CORPORA:
                results[(tok, corpus)] = measure(tok, corpus, args)
                r = results[(tok, corpus)]
                print(
                    f"{tok} {corpus}: single {r['single']:.0f}, batch {r['batch2']:.0f} MB/s",
                    file=sys.stderr,
                    flush=True,
                )
    ok = print_tables(results)
    OUT.mkdir(parents=True, exist_ok=True)
    with open(OUT / "one_pass.json", "w") as f:
        json.dump(
            [{"tokenizer": t, "corpus": c, **r} for (t, c), r in results.items()], f, indent=1
        )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
