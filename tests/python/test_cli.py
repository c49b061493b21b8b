"""The command line, end to end in subprocesses (`python -m tessark_rs`) on a
small corpus: every subcommand's results against the module's own, --help,
and the exit status of success (0), bad input (1, one line on stderr) and
bad arguments (2)."""

import importlib
import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, ROOT
from random_text import random_documents

PACKAGE_PARENT = Path(tessark_rs.__file__).resolve().parents[1]


def tessark(*args, cwd):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    return subprocess.run(
        [sys.executable, "-m", "tessark_rs", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=CHILD_TIMEOUT,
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
        assert "Processing" in out.stderr  # progress on stderr, never stdout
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
        "encode": ["--tokenizer FILE", "--eos TOKEN", "--dtype", "--shard-tokens N", "--threads N"],
        "inspect": ["--tokenizer FILE", "TEXT"],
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

    spec = importlib.util.spec_from_file_location("demo", ROOT / "tools" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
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
