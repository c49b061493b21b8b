"""The command line, end to end in subprocesses (`python -m tessark_rs`) on a
small corpus: every subcommand's results against the module's own; inputs as
the library takes them (directories, globs, --format, --field, refused
binary formats); special tokens in documents; the summary line, -q and
--version; Ctrl-C during encode; --help, and the exit status of success (0),
bad input (1, one line on stderr), bad arguments (2) and an interrupt
(130)."""

import gzip
import importlib
import json
import os
import re
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, ROOT, TIMEOUT_SCALE
from random_text import random_documents

PACKAGE_PARENT = Path(tessark_rs.__file__).resolve().parents[1]


def command(*args):
    return [sys.executable, "-m", "tessark_rs", *map(str, args)]


ENV = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))


def tessark(*args, cwd):
    return subprocess.run(
        command(*args), capture_output=True, text=True, cwd=cwd, env=ENV, timeout=CHILD_TIMEOUT
    )


def ok(*args, cwd):
    out = tessark(*args, cwd=cwd)
    assert out.returncode == 0, out.stderr
    return out


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Three JSON Lines files of seeded random documents and English-like text."""
    folder = tmp_path_factory.mktemp("cli")
    docs = random_documents(seed=5, count=300, max_len=600)
    docs += [f"Line {i}: the quick brown fox, it's {i * 37} o'clock.\n" * 3 for i in range(300)]
    parts = [docs[0::3], docs[1::3], docs[2::3]]
    for k, part in enumerate(parts):
        with open(folder / f"part{k}.jsonl", "w", encoding="utf-8") as f:
            f.writelines(json.dumps({"text": doc}) + "\n" for doc in part)
    return folder


PARTS = ["part0.jsonl", "part1.jsonl", "part2.jsonl"]


def test_count_then_train_from_counts_equals_training_on_the_corpus(corpus):
    train = ["train", "--vocab-size", 600, "--special-token", "<|endoftext|>", "-q"]
    whole = ok(*train, "--out", "whole.json", *PARTS, cwd=corpus)
    assert whole.stdout.startswith("whole.json: 600 tokens")
    for k, part in enumerate(PARTS):
        out = ok("count", "--out", f"{k}.counts", part, cwd=corpus)
        assert out.stdout.startswith(f"{k}.counts: ")
        assert "Counting words (r50k split)" in out.stderr  # progress on stderr, never stdout
    ok(
        *train,
        "--out",
        "summed.json",
        "--from-counts",
        "0.counts",
        "1.counts",
        "2.counts",
        cwd=corpus,
    )
    assert (corpus / "summed.json").read_bytes() == (corpus / "whole.json").read_bytes()

    # The file is what the module makes of the same training.
    vocab, merges = tessark_rs.train_bpe(
        tessark_rs.JsonlFileSource([corpus / p for p in PARTS]),
        600,
        ["<|endoftext|>"],
        progress=False,
    )
    tok = tessark_rs.BPETokenizer.from_hf(corpus / "whole.json")
    assert tok.vocab == vocab and set(tok.merges) == set(merges)
    assert dict(tok.special_tokens) == {"<|endoftext|>": 256}


def test_training_flags_train_as_the_library_does(corpus, tmp_path):
    """--pattern and BpeTrainer's settings as flags: the tokenizer.json holds
    what train_bpe gives for the same keywords, saved with that split."""
    ok(
        "train",
        "-q",
        "--vocab-size",
        700,
        "--special-token",
        "<|endoftext|>",
        "--special-tokens-first",
        "--pattern",
        "o200k",
        "--min-frequency",
        3,
        "--max-token-length",
        6,
        "--max-words",
        1500,
        "--memory-limit",
        "64K",
        "--spill-dir",
        tmp_path,
        "--out",
        tmp_path / "t.json",
        *PARTS,
        cwd=corpus,
    )
    vocab, merges = tessark_rs.train_bpe(
        tessark_rs.JsonlFileSource([corpus / p for p in PARTS]),
        700,
        ["<|endoftext|>"],
        pattern="o200k",
        min_frequency=3,
        max_token_length=6,
        special_tokens_first=True,
        max_words=1500,
        progress=False,
    )
    tok = tessark_rs.BPETokenizer.from_hf(tmp_path / "t.json")
    assert tok.vocab == vocab and set(tok.merges) == set(merges)
    assert dict(tok.special_tokens) == {"<|endoftext|>": 0}
    saved = json.loads((tmp_path / "t.json").read_text())["pre_tokenizer"]["pretokenizers"]
    assert saved[0]["pattern"]["Regex"].startswith("[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}")  # o200k's


def test_count_within_a_memory_limit_writes_the_same_file(corpus, tmp_path):
    ok("count", "-q", "--out", tmp_path / "a.counts", *PARTS, cwd=corpus)
    spilled = ok(
        "count",
        "--memory-limit",
        "32K",
        "--spill-dir",
        tmp_path,
        "--out",
        tmp_path / "b.counts",
        *PARTS,
        cwd=corpus,
    )
    assert "sorted runs spilled to disk" in spilled.stderr
    assert (tmp_path / "a.counts").read_bytes() == (tmp_path / "b.counts").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.counts", "b.counts"]


def test_counts_of_one_split_never_train_another(corpus, tmp_path):
    ok("count", "-q", "--pattern", "qwen2", "--out", tmp_path / "q.counts", *PARTS, cwd=corpus)
    train = ["train", "-q", "--vocab-size", 500, "--from-counts", tmp_path / "q.counts"]
    out = tessark(*train, "--out", tmp_path / "r.json", cwd=corpus)
    assert out.returncode == 1
    assert out.stderr.strip() == (
        f"tessark train: {tmp_path / 'q.counts'}: counted with the qwen2 split, not r50k "
        "(counts of one split never train another's)"
    )
    ok(*train, "--pattern", "qwen2", "--out", tmp_path / "q.json", cwd=corpus)
    ok(
        "train",
        "-q",
        "--vocab-size",
        500,
        "--pattern",
        "qwen2",
        "--out",
        tmp_path / "d.json",
        *PARTS,
        cwd=corpus,
    )
    assert (tmp_path / "q.json").read_bytes() == (tmp_path / "d.json").read_bytes()


def test_inspect_shows_the_tokens(corpus):
    ok("train", "--vocab-size", 500, "--out", "small.json", "-q", *PARTS, cwd=corpus)
    tok = tessark_rs.BPETokenizer.from_hf(corpus / "small.json")
    text = "The quick brown fox, it's 1234 o'clock!"
    out = ok("inspect", "--tokenizer", "small.json", text, cwd=corpus)
    lines = out.stdout.splitlines()
    ids = [int(line.split()[0]) for line in lines[1:]]
    assert ids == list(tok.encode(text))
    assert lines[0].startswith(f"{len(ids)} tokens for {len(text)} bytes")
    assert [eval(line.split(None, 1)[1]) for line in lines[1:]] == [
        tok.id_to_token(i).decode() for i in ids
    ]


def test_inspect_reads_a_rank_file_by_its_content(tmp_path):
    tok = tessark_rs.BPETokenizer.from_vocab(
        {i: bytes([i]) for i in range(256)} | {256: b"ab"}, [(b"a", b"b")]
    )
    tok.save_tiktoken(tmp_path / "ranks.json")  # the name says json, the content does not
    out = ok("inspect", "--tokenizer", "ranks.json", "abc", cwd=tmp_path)
    assert out.stdout.splitlines()[1:] == ["256  'ab'", " 99  'c'"]


@pytest.mark.skipif(
    not hasattr(tessark_rs.BPETokenizer, "write_shards"), reason="no shard writer in this build"
)
def test_encode_writes_the_shards_of_the_corpus(corpus):
    ok("train", "--vocab-size", 500, "--out", "enc.json", "-q", *PARTS, cwd=corpus)
    tok = tessark_rs.BPETokenizer.from_hf(corpus / "enc.json")
    out = ok(
        "encode",
        "--tokenizer",
        "enc.json",
        "--out",
        "shards",
        "--dtype",
        "uint16",
        "--shard-tokens",
        5000,
        "-q",
        *PARTS,
        cwd=corpus,
    )
    manifest = json.loads(out.stdout)
    assert manifest == json.loads((corpus / "shards" / "manifest.json").read_text())
    shards = sorted((corpus / "shards").glob("shard-*.tokens.npy"))
    assert len(shards) > 1
    tokens = np.concatenate([np.load(p) for p in shards])
    assert tokens.dtype == np.uint16
    rows = tok.encode_files([corpus / p for p in PARTS])
    assert list(tokens) == [int(i) for row in rows for i in row]


def shard_files(folder):
    """name -> bytes of every shard file of a folder."""
    return {p.name: p.read_bytes() for p in sorted(Path(folder).glob("shard-*"))}


def last_line(out):
    return out.stderr.strip().splitlines()[-1]


def test_directories_and_globs_are_inputs_of_every_command(corpus):
    """A folder, a glob (given unexpanded, as a quoted shell argument) and
    the files themselves: the same counts, the same vocabulary, the same
    shards."""
    folder = corpus / "only"
    folder.mkdir(exist_ok=True)
    for part in PARTS:
        (folder / part).write_bytes((corpus / part).read_bytes())
    forms = {"files": PARTS, "folder": ["only"], "glob": ["only/part*.jsonl"]}
    results = {}
    for form, inputs in forms.items():
        ok("count", "-q", "--out", f"{form}.counts", *inputs, cwd=corpus)
        ok("train", "-q", "--vocab-size", 400, "--out", f"{form}.json", *inputs, cwd=corpus)
        tokenizer = "files.json"
        ok("encode", "-q", "--tokenizer", tokenizer, "--out", f"{form}-shards", *inputs, cwd=corpus)
        results[form] = (
            (corpus / f"{form}.counts").read_bytes(),
            (corpus / f"{form}.json").read_bytes(),
            shard_files(corpus / f"{form}-shards"),
        )
    assert results["folder"] == results["files"] == results["glob"]
    assert results["files"][2]


def test_field_format_and_compressed_json_lines(corpus, tmp_path):
    """--field names the key; --format reads any name; a .json.gz file is
    JSON Lines; --field with plain text is a usage error."""
    ok("train", "-q", "--vocab-size", 400, "--out", tmp_path / "t.json", *PARTS, cwd=corpus)
    tok = tessark_rs.BPETokenizer.from_hf(tmp_path / "t.json")
    docs = ["first document", "second <|endoftext|> document", "third"]
    body = tmp_path / "body.jsonl"
    body.write_text("".join(json.dumps({"body": d, "text": 1}) + "\n" for d in docs))
    (tmp_path / "docs.txt").write_bytes(body.read_bytes())
    (tmp_path / "c.json.gz").write_bytes(
        gzip.compress("".join(json.dumps({"text": d}) + "\n" for d in docs).encode())
    )
    expected = [int(i) for d in docs for i in tok.encode_ordinary(d)]
    encode = ["encode", "-q", "--tokenizer", "t.json"]
    for name, extra in [
        ("body.jsonl", ["--field", "body"]),
        ("docs.txt", ["--format", "jsonl", "--field", "body"]),
        ("c.json.gz", []),
    ]:
        out = ok(*encode, "--out", f"s-{name}", *extra, name, cwd=tmp_path)
        assert json.loads(out.stdout)["total_documents"] == 3, name
        tokens = np.concatenate(
            [np.load(p) for p in sorted((tmp_path / f"s-{name}").glob("*tokens.npy"))]
        )
        assert tokens.tolist() == expected, name
    for extra in (["--field", "body"], ["--format", "text", "--field", "body"]):
        out = tessark(*encode, "--out", "s", *extra, "docs.txt", cwd=tmp_path)
        assert out.returncode == 2 and "--field" in last_line(out), out.stderr


def test_binary_and_misnamed_inputs_are_refused_before_any_shard(corpus, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    ok("train", "-q", "--vocab-size", 300, "--out", tmp_path / "t.json", *PARTS, cwd=corpus)
    pq.write_table(pa.table({"text": ["a document"] * 500}), tmp_path / "corpus.parquet")
    (tmp_path / "corpus.jsonl").write_bytes((tmp_path / "corpus.parquet").read_bytes())
    (tmp_path / "packed.jsonl").write_bytes(gzip.compress(b'{"text": "a"}\n'))
    cases = [
        ("corpus.parquet", "corpus.parquet: Parquet files are not read by this build"),
        ("corpus.jsonl", "corpus.jsonl: Parquet data (by its first bytes): Parquet files"),
        ("packed.jsonl", "packed.jsonl: gzip-compressed data under a name without .gz"),
    ]
    for name, message in cases:
        for args in (
            ["encode", "--tokenizer", "t.json", "--out", "shards"],
            ["count", "--out", "x.counts"],
            ["train", "--vocab-size", 300, "--out", "x.json"],
        ):
            out = tessark(*args, name, cwd=tmp_path)
            assert out.returncode == 1, out.stderr
            assert last_line(out) == f"tessark {args[0]}: {message}" or last_line(out).startswith(
                f"tessark {args[0]}: {message}"
            )
            assert out.stdout == ""
    assert not (tmp_path / "shards").exists() and not (tmp_path / "x.counts").exists()


def test_summary_lines_rerun_and_quiet(corpus, tmp_path):
    """One summary line on stderr (none with -q); a rerun over a finished
    folder says so and writes nothing; another special-token setting
    redoes it."""
    train = ["train", "-q", "--vocab-size", 400, "--special-token", "<|endoftext|>"]
    ok(*train, "--out", tmp_path / "t.json", *PARTS, cwd=corpus)
    inputs = [corpus / p for p in PARTS]
    size_mb = sum(p.stat().st_size for p in inputs) / 1e6
    out = ok("count", "--out", tmp_path / "c.counts", *inputs, cwd=tmp_path)
    total = sum(n for _, n in tessark_rs.load_counts(tmp_path / "c.counts"))
    assert re.fullmatch(
        rf"tessark count: {size_mb:.1f} MB in [\d.]+ s: {total} pretokens, \d+ distinct",
        last_line(out),
    ), out.stderr
    out = ok("train", "--vocab-size", 300, "--out", tmp_path / "u.json", *inputs, cwd=tmp_path)
    assert re.fullmatch(
        rf"tessark train: {size_mb:.1f} MB in [\d.]+ s: 300 tokens, 44 merges", last_line(out)
    ), out.stderr

    encode = ["encode", "--tokenizer", "t.json", "--out", "shards", "--eos", "<|endoftext|>"]
    out = ok(*encode, *inputs, cwd=tmp_path)
    manifest = json.loads(out.stdout)
    documents, tokens = manifest["total_documents"], manifest["total_tokens"]
    assert last_line(out) == (
        f"tessark encode: {documents} documents, {tokens} tokens, {size_mb:.1f} MB in "
        + last_line(out).rsplit(" in ", 1)[1]
    )
    assert re.fullmatch(r"[\d.]+ s", last_line(out).rsplit(" in ", 1)[1])
    before = {p.name: p.stat().st_mtime_ns for p in (tmp_path / "shards").glob("shard-*")}
    out = ok(*encode, *inputs, cwd=tmp_path)
    assert last_line(out) == (
        f"tessark encode: already complete: nothing to do ({documents} documents, "
        f"{tokens} tokens in shards)"
    )
    assert json.loads(out.stdout) == manifest
    assert {p.name: p.stat().st_mtime_ns for p in (tmp_path / "shards").glob("shard-*")} == before
    out = ok(*encode, "--allowed-special", "all", *inputs, cwd=tmp_path)
    assert last_line(out).startswith(f"tessark encode: {documents} documents, ")
    assert json.loads(out.stdout)["allowed_special"] == "all"
    for args in (
        ["count", "--out", tmp_path / "q.counts", *inputs],
        ["train", "--vocab-size", 300, "--out", tmp_path / "q.json", *inputs],
        [*encode, *inputs],
        ["inspect", "--tokenizer", "t.json", "hello"],
    ):
        out = ok(*args, "-q", cwd=tmp_path)
        assert out.stderr == "", args


def test_version(tmp_path):
    out = ok("--version", cwd=tmp_path)
    assert out.stdout.strip() == f"tessark {tessark_rs.__version__}"


def test_special_tokens_in_documents(corpus, tmp_path):
    """Document text is ordinary text by default; --allowed-special matches
    the token, --disallowed-special refuses it naming the file and line."""
    ok(
        "train",
        "-q",
        "--vocab-size",
        400,
        "--special-token",
        "<|endoftext|>",
        "--out",
        tmp_path / "t.json",
        *PARTS,
        cwd=corpus,
    )
    tok = tessark_rs.BPETokenizer.from_hf(tmp_path / "t.json")
    docs = ["plain", "web text with <|endoftext|> planted", "more"]
    (tmp_path / "web.jsonl").write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
    encode = ["encode", "-q", "--tokenizer", "t.json", "web.jsonl"]
    for extra, expected in [
        ([], [tok.encode_ordinary(d) for d in docs]),
        (["--allowed-special", "all"], [tok.encode(d) for d in docs]),
        (["--allowed-special", "<|endoftext|>"], [tok.encode(d) for d in docs]),
    ]:
        out = ok(*encode, "--out", "s", *extra, cwd=tmp_path)
        tokens = np.load(tmp_path / "s" / "shard-00000-00000.tokens.npy")
        assert tokens.tolist() == [int(i) for ids in expected for i in ids], extra
    assert 256 in tok.encode(docs[1]).tolist() and 256 not in tok.encode_ordinary(docs[1]).tolist()
    out = tessark(*encode, "--out", "r", "--disallowed-special", "all", cwd=tmp_path)
    assert out.returncode == 1
    assert last_line(out) == (
        'tessark encode: web.jsonl: line 2: disallowed special token "<|endoftext|>" at byte 14'
    )


def test_ctrl_c_stops_encode_and_keeps_the_groups_done(tmp_path):
    """SIGINT while encoding many groups: the process ends within a couple of
    seconds with status 130, the manifest lists the groups done and is not
    complete, and no other group's file (nor a temporary file) is left."""
    tok = tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
    tok.save(tmp_path / "t.json")
    docs = random_documents(seed=3, count=500, max_len=2000)
    base = tmp_path / "base.jsonl"
    base.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
    (tmp_path / "in").mkdir()
    for k in range(4000):  # gigabytes: far more than encodes in the time the test waits
        (tmp_path / "in" / f"part-{k:04d}.jsonl").symlink_to(base)
    size = base.stat().st_size
    out = tmp_path / "shards"
    args = ["encode", "--tokenizer", "t.json", "--out", out, "--threads", 2]
    child = subprocess.Popen(
        command(*args, "--group-bytes", 4 * size, "in"),
        cwd=tmp_path,
        env=ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + CHILD_TIMEOUT
        while time.monotonic() < deadline:
            manifest = out / "manifest.json"
            if manifest.exists() and json.loads(manifest.read_text())["groups"]:
                break
            assert child.poll() is None, child.communicate()
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stdout, stderr = child.communicate(timeout=CHILD_TIMEOUT)
        waited = time.monotonic() - sent
    finally:
        child.kill()
    assert child.returncode == 130, stderr
    assert waited < 3 * TIMEOUT_SCALE, waited
    assert stdout == ""
    assert "tessark encode: interrupted" in stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert not manifest["complete"] and 0 < len(manifest["groups"]) < 500
    listed = {
        s[k]
        for g in manifest["groups"]
        for s in g["shards"]
        for k in ("tokens_file", "offsets_file")
    }
    assert {p.name for p in out.iterdir()} == listed | {"manifest.json"}


BAD_INPUT = [
    (["count", "--out", "x.counts", "missing.jsonl"], "missing.jsonl"),
    (["count", "--out", "x.counts", "broken.jsonl"], "broken.jsonl"),
    (["count", "--out", "x.counts", "part0.jsonl", "plain.txt"], "mix"),
    (["count", "--out", "no/such/dir/x.counts", "part0.jsonl"], "no/such/dir"),
    (
        ["train", "--vocab-size", 300, "--out", "t.json", "--from-counts", "bad.counts"],
        "bad.counts",
    ),
    (
        ["train", "--vocab-size", 300, "--out", "t.json", "--from-counts", "none.counts"],
        "none.counts",
    ),
    (["inspect", "--tokenizer", "plain.txt", "hi"], "plain.txt: not a usable tokenizer"),
    (["inspect", "--tokenizer", "bad.json", "hi"], "bad.json: not a usable tokenizer"),
    (["inspect", "--tokenizer", "missing.json", "hi"], "missing.json"),
    (["encode", "--tokenizer", "missing.json", "--out", "s", "part0.jsonl"], "missing.json"),
]


@pytest.mark.parametrize(
    "args, names", BAD_INPUT, ids=[" ".join(map(str, a[:2])) for a, _ in BAD_INPUT]
)
def test_bad_input_exits_1_with_one_line(args, names, corpus):
    (corpus / "broken.jsonl").write_text('{"text": "fine"}\n{"text": nope}\n')
    (corpus / "plain.txt").write_text("just text\n")
    (corpus / "bad.counts").write_bytes(b"TSKC\x01\x00\x00\x00garbage-garbage")
    (corpus / "bad.json").write_text('{"model": {"vocab": {}}}')
    out = tessark(*args, cwd=corpus)
    assert out.returncode == 1, out.stderr
    lines = out.stderr.strip().splitlines()
    assert lines[-1].startswith(f"tessark {args[0]}: ") and names in lines[-1], out.stderr
    assert out.stdout == ""


BAD_ARGUMENTS = [
    [],
    ["frobnicate"],
    ["count", "part0.jsonl"],
    ["count", "--out", "x.counts"],
    ["train", "--vocab-size", "many", "--out", "t.json", "part0.jsonl"],
    ["train", "--vocab-size", "0", "--out", "t.json", "part0.jsonl"],
    ["train", "--vocab-size", "300", "--out", "t.json", "--tie-breaking", "coin", "part0.jsonl"],
    ["train", "--vocab-size", "300", "--out", "t.json"],
    ["train", "--vocab-size", "300", "--out", "t.json", "part0.jsonl", "--from-counts", "a.counts"],
    ["train", "--vocab-size", "300", "--out", "t.json", "--pattern", "gpt5", "part0.jsonl"],
    ["train", "--vocab-size", "300", "--out", "t.json", "--min-frequency", "-1", "part0.jsonl"],
    ["train", "--vocab-size", "300", "--out", "t.json", "--max-token-length", "x", "part0.jsonl"],
    ["train", "--vocab-size", "300", "--out", "t.json", "--max-words", "0", "part0.jsonl"],
    ["count", "--out", "x.counts", "--memory-limit", "0", "part0.jsonl"],
    ["count", "--out", "x.counts", "--memory-limit", "4T", "part0.jsonl"],
    ["count", "--out", "x.counts", "--pattern", "cl200k", "part0.jsonl"],
    ["encode", "--tokenizer", "t.json", "--out", "s", "--dtype", "int8", "part0.jsonl"],
    ["encode", "--tokenizer", "t.json", "--out", "s", "--shard-tokens", "-5", "part0.jsonl"],
    ["inspect", "--tokenizer", "t.json"],
]


@pytest.mark.parametrize(
    "args", BAD_ARGUMENTS, ids=[" ".join(a[:2]) or "none" for a in BAD_ARGUMENTS]
)
def test_bad_arguments_exit_2(args, corpus):
    out = tessark(*args, cwd=corpus)
    assert out.returncode == 2, out.stderr
    assert "usage: tessark" in out.stderr or "error:" in out.stderr
    assert out.stdout == ""


def test_help_on_every_command(tmp_path):
    out = ok("--help", cwd=tmp_path)
    for command in ("count", "train", "encode", "inspect"):
        assert command in out.stdout
    expected = {
        "count": ["--out COUNTS", "INPUT"],
        "train": ["--vocab-size N", "--special-token T", "--tie-breaking RULE", "--from-counts"],
        "encode": [
            "--tokenizer FILE",
            "--eos TOKEN",
            "--dtype",
            "--shard-tokens N",
            "--threads N",
            "--group-bytes N",
            "--allowed-special TOKEN",
            "--disallowed-special TOKEN",
            "--format",
            "--field NAME",
        ],
        "inspect": ["--tokenizer FILE", "TEXT", "-q"],
    }
    for command, options in expected.items():
        out = ok(command, "--help", cwd=tmp_path)
        for option in options:
            assert option in out.stdout, (command, option)


def test_console_script_is_declared():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, function = scripts["tessark"].partition(":")
    assert module == "tessark_rs.cli"
    assert callable(getattr(importlib.import_module(module), function))


def test_demo_runs_the_whole_job_and_checks_the_peers(tmp_path):
    # The README's main command, small: one copy of the standard library, a
    # 1,000-token vocabulary. A second run must encode again rather than find
    # the first run's finished shards and report a rate for no work.
    def demo():
        out = subprocess.run(
            [sys.executable, str(ROOT / "tools" / "demo.py"), "--copies", "1"]
            + ["--vocab-size", "1000", "--sample-mb", "0.5", "--folder", str(tmp_path)],
            capture_output=True,
            text=True,
            env=dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT)),
            timeout=CHILD_TIMEOUT,
        )
        assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
        return out.stdout

    first = demo()
    manifest = json.loads((tmp_path / "shards" / "manifest.json").read_text())
    assert manifest["complete"] is True and manifest["total_documents"] > 0
    shards = sorted((tmp_path / "shards").glob("*.tokens.npy"))
    written = [shard.stat().st_mtime_ns for shard in shards]
    for peer in ("tiktoken encode_ordinary_batch", "tokenizers "):
        line = next(line for line in first.splitlines() if line.strip().startswith(peer))
        assert "ids differ in 0 of" in line
    # The corpus is the standard library alone: none of the packages a
    # virtualenv's base interpreter keeps below it.
    with open(tmp_path / "stdlib-0.jsonl", encoding="utf-8") as f:
        names = [json.loads(line)["path"] for line in f]
    assert len(names) > 500 and "json/decoder.py" in names
    assert not [n for n in names if {"site-packages", "dist-packages"} & set(Path(n).parts)]
    last = first.rstrip().splitlines()[-1]
    assert last.startswith(f"{tmp_path}: ") and last.endswith(" MB on disk"), last
    demo()
    assert sorted((tmp_path / "shards").glob("*.tokens.npy")) == shards
    assert all(shard.stat().st_mtime_ns != t for shard, t in zip(shards, written))


def test_demo_gathers_no_package_folder_below_the_standard_library(tmp_path, monkeypatch):
    # An interpreter layout with installed packages inside its standard
    # library's folder, as pyenv's and a virtualenv's base interpreter have.
    import importlib.util

    found = importlib.util.spec_from_file_location("demo", ROOT / "tools" / "demo.py")
    demo = importlib.util.module_from_spec(found)
    found.loader.exec_module(demo)
    for name in (
        "os.py",
        "json/decoder.py",
        "site-packages/numpy/core.py",
        "dist-packages/six.py",
        "vendored/site-packages/pkg.py",
        "site_packages_notes.py",
        "empty.py",
    ):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("" if name == "empty.py" else f"# {name}\n")
    monkeypatch.setattr(demo, "STDLIB", tmp_path)
    assert [name for name, _ in demo.stdlib_sources()] == [
        "json/decoder.py",
        "os.py",
        "site_packages_notes.py",
    ]
