"""`write_shards`: the shards of every input form hold exactly the rows of
`encode_files`, in order; end-of-document tokens and dtypes; special tokens
planted in documents are ordinary text unless allowed (against tiktoken), and
a disallowed one fails its group; shard boundaries that depend on the inputs
alone (not on threads or windows); the grouping rule; resume after a run
killed mid-way; a bad record leaves nothing of its group behind; progress
figures; path expansion."""

import gzip
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import awkward as ak
import numpy as np
import pytest
import tessark_rs
import tiktoken_reference as tr
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, needs_data, tokenizer_path
from random_text import random_documents
from test_batch import load
from test_encode_files import zstd_file

SEPARATOR = b"<|endoftext|>"
MIB = 1 << 20


def shard_rows(out_dir, manifest):
    """Every document of the shards in order: (flat ids, lengths)."""
    flats, lengths = [], []
    for group in manifest["groups"]:
        for shard in group["shards"]:
            tokens = np.load(Path(out_dir) / shard["tokens_file"], mmap_mode="r")
            offsets = np.load(Path(out_dir) / shard["offsets_file"])
            assert offsets[0] == 0 and offsets[-1] == len(tokens) == shard["tokens"]
            assert len(offsets) == shard["documents"] + 1
            flats.append(np.asarray(tokens, dtype=np.uint32))
            lengths.append(np.diff(offsets))
    if not flats:
        return np.zeros(0, np.uint32), np.zeros(0, np.int64)
    return np.concatenate(flats), np.concatenate(lengths)


def expected_rows(tok, source, eos=None):
    """encode_files' rows as (flat ids, lengths), eos after every row, with
    the shards' own default: document text as ordinary text."""
    rows = tok.encode_files(source, progress=False, allowed_special=(), disallowed_special=())
    flat = np.asarray(ak.flatten(rows), dtype=np.uint32)
    lengths = np.asarray(ak.num(rows), dtype=np.int64)
    if eos is not None:
        flat = np.insert(flat, np.cumsum(lengths), eos)
        lengths = lengths + 1
    return flat, lengths


def same(a, b):
    assert np.array_equal(a[1], b[1]) and np.array_equal(a[0], b[0])


def identity(path):
    """What changes when a file is written again."""
    info = os.stat(path)
    return info.st_ino, info.st_mtime_ns


def file_digests(out_dir):
    """name -> SHA-256 of every shard file (the manifest excluded)."""
    return {
        p.name: hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(Path(out_dir).iterdir())
        if p.name.startswith("shard-")
    }


@pytest.fixture(scope="module")
def r50k():
    return load("r50k_base.tiktoken")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, corpus):
    """The shared corpus in every input form: JSON Lines plain, .gz and .zst,
    text with a separator, and each file as one plain-text document."""
    folder = tmp_path_factory.mktemp("shard_inputs")
    forms = {k: [] for k in ("jsonl", "gz", "zst", "sep", "whole")}
    for name in CORPUS_FILES:
        stem = name.removesuffix(".jsonl")
        jsonl = folder / "jsonl" / name
        jsonl.parent.mkdir(exist_ok=True)
        shutil.copy(DATA_DIR / "corpus" / name, jsonl)
        forms["jsonl"].append(jsonl)
        gz = folder / "gz" / f"{name}.gz"
        gz.parent.mkdir(exist_ok=True)
        gz.write_bytes(gzip.compress(jsonl.read_bytes(), compresslevel=1))
        forms["gz"].append(gz)
        if shutil.which("zstd"):
            copy = folder / "zst" / name
            copy.parent.mkdir(exist_ok=True)
            shutil.copy(jsonl, copy)
            forms["zst"].append(zstd_file(copy))
            copy.unlink()
        docs = corpus[name]
        sep = folder / "sep" / f"{stem}.txt"
        sep.parent.mkdir(exist_ok=True)
        sep.write_bytes(SEPARATOR.join(d.encode() for d in docs))
        forms["sep"].append(sep)
        whole = folder / "whole" / f"{stem}.txt"
        whole.parent.mkdir(exist_ok=True)
        whole.write_bytes("\n".join(docs[:40]).encode())
        forms["whole"].append(whole)
    return folder, forms


def source_of(form, paths):
    if form == "sep":
        return tessark_rs.TextFileSource([str(p) for p in paths], separator=SEPARATOR)
    if form == "whole":
        return [str(p) for p in paths]
    return tessark_rs.JsonlFileSource([str(p) for p in paths])


@needs_data
@pytest.mark.parametrize("form", ["jsonl", "gz", "zst", "sep", "whole"])
def test_shards_hold_the_rows_of_encode_files(r50k, inputs, form, tmp_path):
    _, forms = inputs
    if not forms[form]:
        pytest.skip("the zstd tool is not installed")
    source = source_of(form, forms[form])
    expected = expected_rows(r50k, source)
    # Small windows and shards: many windows per file, several shards per group.
    manifest = r50k.write_shards(
        source, tmp_path, shard_tokens=400_000, window_bytes=3 * MIB, progress=False
    )
    same(shard_rows(tmp_path, manifest), expected)
    assert manifest["complete"] and manifest["dtype"] == "uint16"
    assert manifest["total_documents"] == len(expected[1])
    assert manifest["total_tokens"] == len(expected[0])
    assert json.loads((tmp_path / "manifest.json").read_text()) == manifest
    assert not list(tmp_path.glob("*.tmp*"))


@needs_data
def test_sentencepiece_shards_hold_the_rows_of_encode_files(inputs, tmp_path):
    tok = load("llama2.tokenizer.json")
    _, forms = inputs
    source = tessark_rs.JsonlFileSource([str(p) for p in forms["gz"][:2]])
    manifest = tok.write_shards(source, tmp_path, window_bytes=2 * MIB, progress=False)
    same(shard_rows(tmp_path, manifest), expected_rows(tok, source))


@needs_data
def test_directories_and_globs_give_the_files_in_sorted_order(r50k, inputs, tmp_path):
    folder, forms = inputs
    listed = sorted(str(p) for p in forms["jsonl"])
    expected = expected_rows(r50k, listed)
    for source in (str(folder / "jsonl"), str(folder / "jsonl" / "*.jsonl")):
        out = tmp_path / str(len(list(tmp_path.iterdir())))
        manifest = r50k.write_shards(source, out, progress=False)
        assert [i["path"] for g in manifest["groups"] for i in g["inputs"]] == listed
        same(shard_rows(out, manifest), expected)
    assert tessark_rs.plan_shard_groups(str(folder / "jsonl")) == [listed]


@needs_data
def test_path_expansion_for_encode_files(r50k, tmp_path):
    """Directories recurse in sorted order, skipping hidden names; a pattern
    matching nothing is a MissingFileError naming it."""
    tok = r50k
    (tmp_path / "b").mkdir()
    (tmp_path / "a.jsonl").write_text('{"text": "one"}\n')
    (tmp_path / "b" / "c.jsonl").write_text('{"text": "two"}\n{"text": "three"}\n')
    (tmp_path / ".hidden.jsonl").write_text("not json\n")
    got = tok.encode_files(str(tmp_path)).to_list()
    assert got == [tok.encode(t).tolist() for t in ("one", "two", "three")]
    assert tessark_rs.plan_shard_groups([str(tmp_path)]) == [
        [str(tmp_path / "a.jsonl"), str(tmp_path / "b" / "c.jsonl")]
    ]
    with pytest.raises(tessark_rs.MissingFileError, match="nothing-\\*.jsonl: no file matches"):
        tok.encode_files(str(tmp_path / "nothing-*.jsonl"))


@needs_data
def test_eos_and_dtype(r50k, inputs, tmp_path):
    _, forms = inputs
    source = source_of("jsonl", forms["jsonl"][:1])
    by_text = r50k.write_shards(source, tmp_path / "a", eos="<|endoftext|>", progress=False)
    assert by_text["eos"] == 50256
    same(shard_rows(tmp_path / "a", by_text), expected_rows(r50k, source, eos=50256))
    wide = r50k.write_shards(source, tmp_path / "b", eos=50256, dtype="uint32", progress=False)
    assert wide["dtype"] == "uint32"
    for a, b in zip(by_text["groups"][0]["shards"], wide["groups"][0]["shards"]):
        narrow = np.load(tmp_path / "a" / a["tokens_file"])
        assert (
            narrow.dtype == np.uint16
            and np.load(tmp_path / "b" / b["tokens_file"]).dtype == np.uint32
        )
        assert np.array_equal(narrow, np.load(tmp_path / "b" / b["tokens_file"]))
    assert (
        r50k.write_shards(source, tmp_path / "c", dtype=np.uint16, progress=False)["dtype"]
        == "uint16"
    )


@needs_data
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"eos": "not a token at all"}, ValueError, "no single token"),
        ({"eos": 50257}, ValueError, "not below vocab_size"),
        ({"eos": 1.5}, TypeError, "expected str or int"),
        ({"dtype": "int8"}, ValueError, "expected 'uint16', 'uint32' or 'int32'"),
        ({"shard_tokens": 0}, ValueError, "shard_tokens"),
        ({"window_bytes": -1}, ValueError, "window_bytes"),
    ],
)
def test_bad_options_are_refused_before_any_work(r50k, inputs, tmp_path, kwargs, error, message):
    _, forms = inputs
    with pytest.raises(error, match=message):
        r50k.write_shards(str(forms["jsonl"][0]), tmp_path / "out", progress=False, **kwargs)
    assert not (tmp_path / "out").exists()


@needs_data
def test_uint16_is_refused_for_a_large_vocabulary(inputs, tmp_path):
    tok = load("cl100k_base.tiktoken")
    _, forms = inputs
    with pytest.raises(ValueError, match="uint16 cannot hold the ids of a vocabulary of 100"):
        tok.write_shards(str(forms["jsonl"][0]), tmp_path / "out", dtype="uint16")
    assert not (tmp_path / "out").exists()
    manifest = tok.write_shards(str(forms["jsonl"][0]), tmp_path / "ok", progress=False)
    assert manifest["dtype"] == "uint32"


PLANTED = ["<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>", "<|endoftext|><|endoftext|>"]


def planted(seed, texts):
    """`texts` with a special token's text planted in each, where web text
    carries it (mid-sentence, at either end)."""
    rng = random.Random(seed)
    out = []
    for text in texts:
        at = rng.choice([0, len(text), rng.randrange(len(text) + 1)])
        out.append(text[:at] + rng.choice(PLANTED) + text[at:])
    return out


def write_jsonl(path, docs):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(json.dumps({"text": d}) + "\n" for d in docs)
    return path


def rows_of(flat, lengths):
    ends = np.cumsum(lengths)
    return [flat[a:b].tolist() for a, b in zip(np.concatenate([[0], ends[:-1]]), ends)]


@needs_data
@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base"])
def test_planted_special_tokens_are_ordinary_text_unless_allowed(name, corpus, tmp_path):
    """Documents holding special tokens' text, through the shards and through
    tiktoken with the same ranks: by default each document's ids are
    tiktoken's encode_ordinary (eos only between documents); a rerun into the
    same folder with allowed_special="all" redoes every group and gives
    tiktoken's encode(allowed_special="all"); encode_files keeps matching
    them. Zero differences on corpus and random documents."""
    path = tokenizer_path(f"{name}.tiktoken")
    tok = tessark_rs.BPETokenizer.from_tiktoken(path)
    enc = tr.public_encoding(name, tr.read_ranks(path))
    texts = [t for file in CORPUS_FILES for t in corpus[file][::8]]
    docs = planted(7, texts + random_documents(seed=11, count=300, max_len=400))
    source = [str(write_jsonl(tmp_path / f"web{k}.jsonl", docs[k::3])) for k in range(3)]
    docs = [d for k in range(3) for d in docs[k::3]]
    out = tmp_path / "shards"
    settings = {"eos": "<|endoftext|>", "group_bytes": 1, "window_bytes": MIB}
    ordinary = [enc.encode_ordinary(d) for d in docs]
    matched = enc.encode_batch(docs, allowed_special="all")
    for kwargs, expected, recorded in [
        ({}, ordinary, []),
        ({"allowed_special": "all"}, matched, "all"),
    ]:
        manifest = tok.write_shards(source, out, progress=False, **settings, **kwargs)
        assert len(manifest["groups"]) > 1
        assert manifest["allowed_special"] == recorded and manifest["disallowed_special"] == []
        flat, lengths = shard_rows(out, manifest)
        assert rows_of(flat, lengths) == [ids + [enc.eot_token] for ids in expected]
    assert sum(ids != o for ids, o in zip(matched, ordinary)) > len(docs) // 2
    rows = tok.encode_files(source, progress=False)
    assert [r.tolist() for r in rows] == matched


@needs_data
def test_disallowed_special_fails_its_group_naming_file_and_line(r50k, tmp_path):
    """A refused token names the file and the line (JSON Lines) or the line
    it is on (a whole-file text document); the groups before stay, nothing
    of the failing group is left, the manifest records the setting."""
    clean = [f"document {k}" for k in range(30)]
    paths = [
        write_jsonl(tmp_path / "a.jsonl", clean),
        write_jsonl(tmp_path / "b.jsonl", clean[:4] + ["x <|endoftext|> y"] + clean),
        write_jsonl(tmp_path / "c.jsonl", clean),
    ]
    out = tmp_path / "out"
    message = f'{paths[1]}: line 5: disallowed special token "<|endoftext|>" at byte 2'
    for disallowed in ({"<|endoftext|>"}, "all"):
        with pytest.raises(ValueError) as info:
            r50k.write_shards(
                [str(p) for p in paths],
                out,
                group_bytes=1,
                disallowed_special=disallowed,
                progress=False,
            )
        assert str(info.value) == message
        manifest = json.loads((out / "manifest.json").read_text())
        assert not manifest["complete"] and [g["group"] for g in manifest["groups"]] == [0]
        assert manifest["disallowed_special"] == (
            "all" if disallowed == "all" else ["<|endoftext|>"]
        )
        assert sorted(p.name for p in out.iterdir() if not p.name.startswith("shard-00000-")) == [
            "manifest.json"
        ]
    text = tmp_path / "whole.txt"
    text.write_text("first line\nsecond <|endoftext|>\n")
    with pytest.raises(ValueError, match=f"{text}: line 2: disallowed special token"):
        r50k.write_shards(text, tmp_path / "text", disallowed_special="all", progress=False)
    # Allowed wins over disallowed "all": nothing refused.
    manifest = r50k.write_shards(
        [str(p) for p in paths],
        out,
        allowed_special={"<|endoftext|>"},
        disallowed_special="all",
        progress=False,
    )
    assert manifest["complete"] and manifest["allowed_special"] == ["<|endoftext|>"]


@needs_data
def test_special_keyword_errors_come_before_any_work(r50k, tmp_path):
    (tmp_path / "a.jsonl").write_text('{"text": "x"}\n')
    cases = [
        ({"allowed_special": {"<|nope|>"}}, ValueError, "not a special token"),
        ({"disallowed_special": ["<|nope|>"]}, ValueError, "not a special token"),
        ({"allowed_special": "some"}, TypeError, "allowed_special"),
        ({"disallowed_special": 5}, TypeError, "disallowed_special"),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            r50k.write_shards(tmp_path / "a.jsonl", tmp_path / "out", progress=False, **kwargs)
    assert not (tmp_path / "out").exists()


@needs_data
def test_boundaries_depend_on_the_inputs_alone(r50k, inputs, tmp_path):
    """Threads and read windows change nothing in the files; every shard but a
    group's last closes at the first document end at or past shard_tokens."""
    _, forms = inputs
    source = source_of("gz", forms["gz"])
    runs = [(1, 1 * MIB), (2, 7 * MIB), (None, 64 * MIB)]
    digests = []
    for k, (threads, window) in enumerate(runs):
        out = tmp_path / str(k)
        manifest = r50k.write_shards(
            source,
            out,
            shard_tokens=300_000,
            group_bytes=3 * MIB,
            threads=threads,
            window_bytes=window,
            progress=False,
        )
        digests.append(file_digests(out))
    assert digests[0] == digests[1] == digests[2]
    assert len(manifest["groups"]) == len(tessark_rs.plan_shard_groups(source, 3 * MIB)) > 1
    for group in manifest["groups"]:
        for k, shard in enumerate(group["shards"]):
            offsets = np.load(tmp_path / "0" / shard["offsets_file"])
            last_doc = int(offsets[-1] - offsets[-2])
            if k + 1 < len(group["shards"]):
                assert shard["tokens"] >= 300_000 > shard["tokens"] - last_doc
            else:
                assert shard["tokens"] - last_doc < 300_000


@pytest.mark.parametrize(
    "sizes, group_bytes, groups",
    [
        ([5, 5, 5, 5], 10, [[0, 1], [2, 3]]),
        ([5, 6, 1, 20, 1], 10, [[0, 1], [2, 3], [4]]),
        ([30, 1, 1], 10, [[0], [1, 2]]),
        ([1, 1, 1], 100, [[0, 1, 2]]),
        ([0, 0, 10, 0], 10, [[0, 1, 2], [3]]),
    ],
)
def test_grouping_rule(tmp_path, sizes, group_bytes, groups):
    paths = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"f{i}.txt"
        path.write_bytes(b"x" * size)
        paths.append(str(path))
    assert tessark_rs.plan_shard_groups(paths, group_bytes) == [
        [paths[i] for i in g] for g in groups
    ]


def separator_documents(rng, n):
    """Documents full of line-feed runs, for the self-overlapping separator
    b"\\n\\n" (where a document ends depends on where the scan started)."""
    alphabet = ["a", "b", " ", "\n", "\n\n", "\n\n\n", "é", "x y"]
    return "".join(rng.choice(alphabet) for _ in range(n))


@needs_data
def test_self_overlapping_separator_in_compressed_windows(r50k, tmp_path):
    tok = r50k
    rng = random.Random(7)
    paths = []
    for i in range(3):
        path = tmp_path / f"t{i}.txt.gz"
        path.write_bytes(gzip.compress(separator_documents(rng, 400_000).encode()))
        paths.append(str(path))
    source = tessark_rs.TextFileSource(paths, separator=b"\n\n")
    expected = expected_rows(tok, source)
    for window in (1000, 65_536, 1 << 20):
        out = tmp_path / f"w{window}"
        manifest = tok.write_shards(source, out, window_bytes=window, progress=False)
        same(shard_rows(out, manifest), expected)


CHILD = textwrap.dedent(
    """
    import sys, time, tessark_rs
    tok = tessark_rs.BPETokenizer.from_tiktoken(sys.argv[1])
    def progress(done, total, documents, tokens, elapsed):
        if done >= int(sys.argv[4]):
            print("stop", flush=True)
            time.sleep(600)
    tok.write_shards(tessark_rs.JsonlFileSource(sys.argv[5:]), sys.argv[2],
                     shard_tokens=200_000, group_bytes=int(sys.argv[3]), window_bytes=1 << 20,
                     progress=progress)
    """
)


@needs_data
def test_resume_after_a_killed_run(r50k, inputs, tmp_path):
    """A run killed (SIGKILL) mid-way leaves complete shards only; the rerun
    keeps the groups done, redoes the rest and ends byte-identical to an
    uninterrupted run."""
    _, forms = inputs
    lines = b"".join(p.read_bytes() for p in forms["jsonl"]).splitlines(keepends=True)
    paths = []
    for k in range(8):
        path = tmp_path / f"part-{k}.jsonl.gz"
        path.write_bytes(gzip.compress(b"".join(lines[k::8]), compresslevel=1))
        paths.append(str(path))
    group_bytes = 2 * MIB
    plan = tessark_rs.plan_shard_groups(paths, group_bytes)
    assert len(plan) >= 4
    sizes = [os.path.getsize(p) for p in paths]
    stop_at = sum(sizes) // 2
    out = tmp_path / "killed"
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            CHILD,
            str(DATA_DIR / "tokenizers" / "r50k_base.tiktoken"),
            str(out),
            str(group_bytes),
            str(stop_at),
            *paths,
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "stop"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=CHILD_TIMEOUT)
    partial = json.loads((out / "manifest.json").read_text())
    assert not partial["complete"]
    done = {g["group"] for g in partial["groups"]}
    assert 0 < len(done) < len(plan)
    kept = {
        s[k]: identity(out / s[k])
        for g in partial["groups"]
        for s in g["shards"]
        for k in ("tokens_file", "offsets_file")
    }
    source = tessark_rs.JsonlFileSource(paths)
    options = dict(shard_tokens=200_000, group_bytes=group_bytes, window_bytes=1 << 20)
    resumed = r50k.write_shards(source, out, progress=False, **options)
    fresh = r50k.write_shards(source, tmp_path / "fresh", progress=False, **options)
    assert resumed == fresh
    assert file_digests(out) == file_digests(tmp_path / "fresh")
    assert {name: identity(out / name) for name in kept} == kept
    assert not list(out.glob("*.tmp*"))


@needs_data
def test_changed_settings_or_inputs_redo_the_groups(r50k, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(3):
        (folder / f"{i}.jsonl").write_text(
            "".join(f'{{"text": "doc {i} {k}"}}\n' for k in range(50))
        )
    out = tmp_path / "out"
    first = r50k.write_shards(str(folder), out, group_bytes=1, progress=False)
    before = identity(out / "shard-00000-00000.tokens.npy")
    (folder / "1.jsonl").write_text('{"text": "changed"}\n')
    second = r50k.write_shards(str(folder), out, group_bytes=1, progress=False)
    assert identity(out / "shard-00000-00000.tokens.npy") == before
    assert second["groups"][1]["shards"][0]["documents"] == 1
    assert second["groups"][0] == first["groups"][0] and second["groups"][2] == first["groups"][2]
    third = r50k.write_shards(str(folder), out, group_bytes=1, eos=50256, progress=False)
    assert third["total_tokens"] == second["total_tokens"] + third["total_documents"]
    assert first["total_documents"] == 150
    # Fewer inputs: the shards of groups past the plan go.
    (folder / "2.jsonl").unlink()
    r50k.write_shards(str(folder), out, group_bytes=1, eos=50256, progress=False)
    assert not list(out.glob("shard-00002-*"))


@needs_data
@pytest.mark.parametrize("compress", [False, True])
def test_bad_record_leaves_nothing_of_its_group(r50k, compress, tmp_path):
    """The error names the file and line (also deep in a compressed file
    read in many windows); the group's shards and temporary files are gone,
    the groups before it stay listed."""
    tok = r50k
    good = "".join(f'{{"text": "document {k} " }}\n' for k in range(20_000))
    bad = good + '{"text": 5}\n' + good
    names = ["a.jsonl", "b.jsonl"]
    paths = []
    for name, text in zip(names, [good, bad]):
        path = tmp_path / (name + (".gz" if compress else ""))
        path.write_bytes(gzip.compress(text.encode()) if compress else text.encode())
        paths.append(str(path))
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=f"{paths[1]}: line 20001: "):
        tok.write_shards(
            tessark_rs.JsonlFileSource(paths),
            out,
            group_bytes=1,
            shard_tokens=10_000,
            window_bytes=50_000,
            progress=False,
        )
    names = sorted(p.name for p in out.iterdir())
    assert not [n for n in names if n.startswith("shard-00001") or ".tmp" in n]
    assert "shard-00000-00000.tokens.npy" in names
    manifest = json.loads((out / "manifest.json").read_text())
    assert not manifest["complete"] and [g["group"] for g in manifest["groups"]] == [0]


@needs_data
def test_progress_figures_add_up(r50k, inputs, tmp_path):
    _, forms = inputs
    paths = [str(p) for p in forms["zst"] or forms["gz"]]
    calls = []
    manifest = r50k.write_shards(
        paths, tmp_path, window_bytes=4 * MIB, progress=lambda *figures: calls.append(figures)
    )
    total = sum(os.path.getsize(p) for p in paths)
    assert len(calls) > 3
    for before, after in zip(calls, calls[1:]):
        assert all(a >= b for a, b in zip(after[:4], before[:4])) and after[4] >= before[4]
    assert all(c[1] == total for c in calls)
    assert calls[-1][:4] == (total, total, manifest["total_documents"], manifest["total_tokens"])

    calls.clear()
    rows = r50k.encode_files(paths, progress=lambda *figures: calls.append(figures))
    assert calls[-1][0] == calls[-1][1]
    assert calls[-1][2:4] == (len(rows), len(ak.flatten(rows)))


@needs_data
def test_progress_false_prints_nothing(r50k, inputs, tmp_path, capfd):
    _, forms = inputs
    r50k.encode_files([str(p) for p in forms["jsonl"]], progress=False)
    r50k.write_shards([str(p) for p in forms["jsonl"]], tmp_path, progress=False)
    assert capfd.readouterr() == ("", "")


@needs_data
def test_a_raising_callback_is_raised_at_the_end(r50k, tmp_path):
    tok = r50k
    (tmp_path / "a.jsonl").write_text('{"text": "x"}\n')

    def progress(*figures):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        tok.write_shards(str(tmp_path / "a.jsonl"), tmp_path / "out", progress=progress)
