"""Shard formats and the shard reader: every format's files, read by a reader
written here from the format's published layout (the Megatron index field by
field, the flat stream cut at eos, NumPy's .npy), hold encode_files' rows
plus eos, and tessark_rs.shards.open gives the same documents; its views,
iteration and training windows; what it refuses (an incomplete manifest,
files that disagree with it); the keyword's errors; a manifest of an
earlier writer resumed; the command line's --shard-format and inspect."""

import json
import mmap
import os
import re
import struct
import subprocess
import sys
from collections import Counter
from pathlib import Path

import awkward as ak
import numpy as np
import pytest
import tessark_rs
import tessark_rs.shards as shards
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, needs_data, tokenizer_path
from random_text import random_documents

FORMATS = ["npy", "megatron", "flat"]
EOS = 50256

# The Megatron indexed dataset's dtype codes, from its published layout.
MEGATRON_DTYPES = {
    1: np.uint8,
    2: np.int8,
    3: np.int16,
    4: np.int32,
    5: np.int64,
    6: np.float64,
    7: np.float32,
    8: np.uint16,
}


def read_megatron(prefix):
    """Documents of an indexed dataset PREFIX.bin + PREFIX.idx, read from the
    layout: magic "MMIDIDX\\0\\0", uint64 version, uint8 dtype code, uint64
    sequence count, uint64 document count, int32 sizes, int64 byte pointers,
    int64 document indices; a document is its sequences joined."""
    index = Path(f"{prefix}.idx").read_bytes()
    assert index[:9] == b"MMIDIDX\x00\x00"
    version, code, sequences, documents = struct.unpack_from("<QBQQ", index, 9)
    assert version == 1
    at = 9 + struct.calcsize("<QBQQ")
    sizes = struct.unpack_from(f"<{sequences}i", index, at)
    at += 4 * sequences
    pointers = struct.unpack_from(f"<{sequences}q", index, at)
    at += 8 * sequences
    document_index = struct.unpack_from(f"<{documents}q", index, at)
    assert at + 8 * documents == len(index)
    dtype = np.dtype(MEGATRON_DTYPES[code])
    data = Path(f"{prefix}.bin").read_bytes()
    seqs = [
        np.frombuffer(data, dtype=dtype, count=size, offset=pointer).tolist()
        for size, pointer in zip(sizes, pointers)
    ]
    out = []
    for first, end in zip(document_index, document_index[1:]):
        out.append([t for s in seqs[first:end] for t in s])
    return dtype, out


def read_flat(bin_path, offsets_path, dtype, eos):
    """A flat shard: the .bin as a loader that knows only the dtype reads
    it, cut after each eos, checked against the offsets beside it."""
    stream = np.fromfile(bin_path, dtype=dtype).tolist()
    ends = [k + 1 for k, t in enumerate(stream) if t == eos]
    docs = [stream[a:b] for a, b in zip([0, *ends], ends)]
    assert ends[-1:] == [len(stream)] or not stream  # eos ends the last one too
    offsets = np.load(offsets_path)
    assert offsets.tolist() == [0, *ends]
    return docs


def read_npy(tokens_path, offsets_path):
    tokens = np.load(tokens_path)
    offsets = np.load(offsets_path).tolist()
    return tokens.dtype, [tokens[a:b].tolist() for a, b in zip(offsets, offsets[1:])]


def documents_by_layout(out_dir, manifest):
    """Every document of the folder, each shard read by its format's layout
    alone (the manifest names the files and the dtype)."""
    docs = []
    for group in manifest["groups"]:
        for shard in group["shards"]:
            tokens = out_dir / shard["tokens_file"]
            bounds = out_dir / shard["offsets_file"]
            if manifest["shard_format"] == "megatron":
                assert tokens.suffix == ".bin" and bounds.suffix == ".idx"
                dtype, part = read_megatron(out_dir / tokens.stem)
            elif manifest["shard_format"] == "flat":
                assert tokens.suffix == ".bin" and bounds.name.endswith(".offsets.npy")
                dtype = np.dtype(manifest["dtype"])
                part = read_flat(tokens, bounds, dtype, manifest["eos"])
            else:
                dtype, part = read_npy(tokens, bounds)
            assert dtype == np.dtype(manifest["dtype"])
            assert len(part) == shard["documents"]
            assert sum(map(len, part)) == shard["tokens"]
            docs += part
    return docs


def expected_documents(tok, source, eos):
    rows = tok.encode_files(source, progress=False, allowed_special=set(), disallowed_special=())
    return [r + ([eos] if eos is not None else []) for r in ak.to_list(rows)]


@pytest.fixture(scope="module")
def r50k():
    return tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken"))


@pytest.fixture(scope="module")
def corpus_files(tmp_path_factory):
    """The shared corpus as six JSON Lines files (two per corpus file), so
    that several groups of several shards are written."""
    if DATA_DIR is None:
        pytest.skip("reference data folder not found: set TESSARK_DATA_DIR")
    folder = tmp_path_factory.mktemp("format_corpus")
    paths = []
    for name in CORPUS_FILES:
        lines = (DATA_DIR / "corpus" / name).read_bytes().splitlines(keepends=True)
        for half in range(2):
            path = folder / f"{Path(name).stem}-{half}.jsonl"
            path.write_bytes(b"".join(lines[half::2]))
            paths.append(str(path))
    return paths


SETTINGS = {"shard_tokens": 700_000, "group_bytes": 8 << 20, "window_bytes": 2 << 20}


@needs_data
@pytest.mark.timeout(300)
@pytest.mark.parametrize("shard_format", FORMATS)
@pytest.mark.parametrize("wide", [False, True], ids=["r50k", "cl100k"])
def test_every_format_holds_the_rows_of_encode_files(corpus_files, shard_format, wide, tmp_path):
    """The whole shared corpus in several groups and shards: the layout's own
    reader and tessark_rs.shards.open both give encode_files' rows plus eos,
    zero differences; a vocabulary past 65536 ids takes 4-byte ids (int32
    in the Megatron format, which has no uint32)."""
    name = "cl100k_base.tiktoken" if wide else "r50k_base.tiktoken"
    tok = tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path(name))
    eos = tok.encode_single_token("<|endoftext|>")
    manifest = tok.write_shards(
        corpus_files, tmp_path, eos=eos, shard_format=shard_format, progress=False, **SETTINGS
    )
    assert manifest["shard_format"] == shard_format and manifest["complete"]
    wide_type = "int32" if shard_format == "megatron" else "uint32"
    assert manifest["dtype"] == (wide_type if wide else "uint16")
    assert len(manifest["groups"]) >= 3 and manifest["groups"][0]["shards"][1:]
    expected = expected_documents(tok, corpus_files, eos)
    assert documents_by_layout(tmp_path, manifest) == expected
    reader = shards.open(tmp_path)
    assert len(reader) == len(expected) == manifest["total_documents"]
    assert reader.num_tokens == manifest["total_tokens"] == sum(map(len, expected))
    assert reader.dtype == np.dtype(manifest["dtype"]) and reader.eos == eos
    assert [d.tolist() for d in reader] == expected


@needs_data
@pytest.mark.parametrize(
    "shard_format, eos, dtype",
    [
        ("npy", None, None),
        ("megatron", None, None),
        ("npy", EOS, "int32"),
        ("megatron", EOS, None),
        ("flat", EOS, "int32"),
    ],
)
def test_random_and_empty_documents(r50k, shard_format, eos, dtype, tmp_path):
    """Seeded random documents, empty ones among them, and a file of empty
    documents alone (without eos: shards of no tokens, an empty .bin; flat
    needs eos); tiny shards so that most hold one or two documents; int32,
    which every format takes."""
    docs = random_documents(seed=23, count=400, max_len=120) + [""] * 5
    files = []
    for k, part in enumerate([docs[0::2], docs[1::2], [""] * 3]):
        path = tmp_path / f"r{k}.jsonl"
        path.write_text("".join(json.dumps({"text": d}) + "\n" for d in part), encoding="utf-8")
        files.append(str(path))
    out = tmp_path / "out"
    manifest = r50k.write_shards(
        files,
        out,
        eos=eos,
        dtype=dtype,
        shard_format=shard_format,
        shard_tokens=40,
        group_bytes=1,
        progress=False,
    )
    assert manifest["dtype"] == (dtype or "uint16")
    expected = expected_documents(r50k, files, eos)
    assert documents_by_layout(out, manifest) == expected
    reader = shards.open(out)
    assert [d.tolist() for d in reader] == expected
    assert [reader[k].tolist() for k in range(-len(reader), 0)] == expected
    if eos is None:
        assert manifest["groups"][2]["shards"][0]["tokens"] == 0


@needs_data
@pytest.mark.parametrize("shard_format", FORMATS)
def test_documents_are_read_only_views_of_the_mapped_files(
    r50k, corpus_files, shard_format, tmp_path
):
    r50k.write_shards(
        corpus_files[:2], tmp_path, eos=EOS, shard_format=shard_format, progress=False, **SETTINGS
    )
    reader = shards.open(tmp_path)
    doc = reader[7]
    assert not doc.flags.writeable and not doc.flags.owndata
    base = doc
    while isinstance(base, np.ndarray):
        base = base.base
    assert isinstance(base, mmap.mmap)
    with pytest.raises(ValueError):
        doc[0] = 1
    n = len(reader)
    for bad, error in [(n, IndexError), (-n - 1, IndexError), (slice(0, 2), TypeError)]:
        with pytest.raises(error):
            reader[bad]
    assert repr(reader).startswith(f"ShardReader({str(tmp_path)!r}, shard_format={shard_format!r}")


def window_origins(reader, windows, seq_len):
    """The shards' token streams, and the (shard, start) of each window in
    them, found by its first 16 tokens and checked whole."""
    streams, first = [], 0
    for shard in (s for g in reader.manifest["groups"] for s in g["shards"]):
        docs = [reader[i] for i in range(first, first + shard["documents"])]
        streams.append(np.concatenate(docs))
        first += shard["documents"]
    where = {}
    for k, stream in enumerate(streams):
        for s in range(len(stream) - seq_len):
            where.setdefault(tuple(stream[s : s + 16].tolist()), []).append((k, s))
    origins = []
    for window in windows:
        found = [
            (k, s)
            for k, s in where.get(tuple(window[:16].tolist()), [])
            if np.array_equal(streams[k][s : s + seq_len + 1], window)
        ]
        assert len(found) == 1, "a window that is no slice of one shard"
        origins.append(found[0])
    return streams, origins


@needs_data
def test_sample_draws_windows_uniformly_inside_shards(r50k, tmp_path):
    """Windows are seq_len + 1 consecutive tokens of one shard: drawn with a
    fixed seed they are the same twice; every start where a window fits in a
    shard is drawn, about equally often, windows cross document ends (an
    eos inside) and never a shard's end; a shard of seq_len tokens or fewer
    gives none."""
    # Documents of numbers that never repeat, so a window has one origin.
    rng = np.random.default_rng(31)
    numbers = iter(range(10_000, 100_000))
    docs = [" ".join(str(next(numbers)) for _ in range(rng.integers(1, 12))) for _ in range(200)]
    files = []
    for k in range(10):  # ten groups, each ending with a shard of what is left
        path = tmp_path / f"d{k}.jsonl"
        path.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs[k::10]))
        files.append(str(path))
    r50k.write_shards(
        files, tmp_path / "out", eos=EOS, shard_tokens=90, group_bytes=1, progress=False
    )
    reader = shards.open(tmp_path / "out")
    seq_len = 64
    windows = reader.sample(seq_len, np.random.default_rng(5), count=40_000)
    assert windows.shape == (40_000, seq_len + 1) and windows.dtype == np.uint16
    assert np.array_equal(windows, reader.sample(seq_len, 5, count=40_000))
    streams, origins = window_origins(reader, windows, seq_len)
    fits = {(k, s) for k, st in enumerate(streams) for s in range(len(st) - seq_len)}
    assert set(origins) == fits
    assert any(len(st) <= seq_len for st in streams)  # shards that give no window
    # Each shard's share of the windows is its share of the starts (for a
    # shard of 20 starts or more, within 25% is over four standard deviations).
    per_shard = Counter(k for k, _ in origins)
    for k, stream in enumerate(streams):
        if len(stream) - seq_len >= 20:
            expected = len(windows) * (len(stream) - seq_len) / len(fits)
            assert abs(per_shard[k] - expected) <= 0.25 * expected, k
    assert any(EOS in w[:-1] for w in windows.tolist())
    one = reader.sample(seq_len, 9)
    assert one.shape == (seq_len + 1,) and not one.flags.writeable and not one.flags.owndata
    longest = max(len(st) for st in streams)
    for bad in (0, longest):
        with pytest.raises(ValueError, match="seq_len"):
            reader.sample(bad, 1)


@needs_data
def test_incomplete_manifest_is_refused_unless_partial(r50k, tmp_path):
    """A run failed at its third group: open() refuses it and says how to
    read it; partial=True reads the two groups the manifest lists."""
    good = [f'{{"text": "document {k} of group {g}"}}\n' for g in range(2) for k in range(40)]
    paths = [tmp_path / "a.jsonl", tmp_path / "b.jsonl", tmp_path / "c.jsonl"]
    paths[0].write_text("".join(good[:40]))
    paths[1].write_text("".join(good[40:]))
    paths[2].write_text('{"text": "fine"}\n{"text": 5}\n')
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="line 2"):
        r50k.write_shards(
            [str(p) for p in paths],
            out,
            eos=EOS,
            group_bytes=1,
            shard_format="megatron",
            progress=False,
        )
    with pytest.raises(ValueError, match=r"not complete .*open\(\.\.\., partial=True\)"):
        shards.open(out)
    reader = shards.open(out, partial=True)
    assert not reader.complete and reader.groups == [0, 1]
    assert [d.tolist() for d in reader] == expected_documents(
        r50k, [str(p) for p in paths[:2]], EOS
    )


def corrupt(out, manifest, how):
    shard = manifest["groups"][0]["shards"][0]
    tokens, bounds = out / shard["tokens_file"], out / shard["offsets_file"]
    if how == "missing":
        tokens.unlink()
    elif how == "cut":
        os.truncate(tokens, tokens.stat().st_size - 2)
    elif how == "dtype code":
        data = bytearray(bounds.read_bytes())
        data[17] = 4  # int32 for uint16
        bounds.write_bytes(bytes(data))
    elif how == "pointer":
        data = bytearray(bounds.read_bytes())
        n = shard["documents"]
        struct.pack_into("<q", data, 34 + 4 * n + 8, 7)  # document 1's pointer
        bounds.write_bytes(bytes(data))
    elif how == "magic":
        bounds.write_bytes(b"XXIDIDX" + bounds.read_bytes()[7:])
    return str(tokens if how in ("missing", "cut") else bounds)


@needs_data
@pytest.mark.parametrize(
    "how, error, message",
    [
        ("missing", FileNotFoundError, "No such file"),
        ("cut", ValueError, "bytes where the manifest gives"),
        ("dtype code", ValueError, "dtype code 4 where the manifest gives uint16"),
        ("pointer", ValueError, "the pointers do not follow the sizes"),
        ("magic", ValueError, "no MMIDIDX magic"),
    ],
)
def test_files_that_disagree_with_the_manifest_are_refused_by_name(
    r50k, how, error, message, tmp_path
):
    path = tmp_path / "d.jsonl"
    path.write_text("".join(f'{{"text": "document {k}"}}\n' for k in range(50)))
    out = tmp_path / "out"
    manifest = r50k.write_shards(path, out, eos=EOS, shard_format="megatron", progress=False)
    name = corrupt(out, manifest, how)
    with pytest.raises(error, match=message) as info:
        reader = shards.open(out)
        reader[0]
    assert os.path.basename(name) in str(info.value)


HEAD = {"format": "token shards", "version": 1, "dtype": "uint16"}


def one_shard(tokens_file, documents):
    """The rest of a manifest listing one shard."""
    shard = {"tokens_file": tokens_file, "offsets_file": "o", "documents": documents, "tokens": 0}
    return {"complete": True, "eos": None, "groups": [{"group": 0, "shards": [shard]}]}


def test_what_is_not_a_shard_folder_is_refused(tmp_path):
    with pytest.raises(FileNotFoundError, match="no manifest.json"):
        shards.open(tmp_path)
    for text, message in [
        ("[1, 2]", "not a shard manifest"),
        ('{"format": "token shards", "version": 2}', "manifest version 2"),
        ("{", "not JSON"),
        (json.dumps({**HEAD, "complete": True, "eos": None}), "groups missing"),
        (json.dumps({**HEAD, **one_shard("../x.bin", 1)}), "'../x.bin' is no file name"),
        (json.dumps({**HEAD, **one_shard("x.bin", -1)}), "-1 is no count"),
    ]:
        (tmp_path / "manifest.json").write_text(text)
        with pytest.raises(ValueError, match=message):
            shards.open(tmp_path)


@needs_data
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"shard_format": "parquet"}, ValueError, "expected 'npy', 'megatron' or 'flat'"),
        ({"shard_format": 5}, TypeError, "argument 'shard_format'"),
        (
            {"shard_format": "megatron", "dtype": "uint32"},
            ValueError,
            "megatron shard format has no uint32",
        ),
        ({"shard_format": "flat"}, ValueError, "flat shard format needs eos"),
        ({"dtype": "int64"}, ValueError, "expected 'uint16', 'uint32' or 'int32'"),
    ],
)
def test_keyword_errors_come_before_any_work(r50k, kwargs, error, message, tmp_path):
    (tmp_path / "a.jsonl").write_text('{"text": "x"}\n')
    with pytest.raises(error, match=message):
        r50k.write_shards(tmp_path / "a.jsonl", tmp_path / "out", progress=False, **kwargs)
    assert not (tmp_path / "out").exists()


@needs_data
def test_an_earlier_writers_manifest_is_resumed_as_npy(r50k, tmp_path):
    """A manifest without shard_format (written before there were formats)
    stands for .npy shards: a rerun keeps them, a megatron run replaces them."""
    path = tmp_path / "d.jsonl"
    path.write_text("".join(f'{{"text": "document {k}"}}\n' for k in range(50)))
    out = tmp_path / "out"
    manifest = r50k.write_shards(path, out, progress=False)
    older = {k: v for k, v in manifest.items() if k != "shard_format"}
    (out / "manifest.json").write_text(json.dumps(older))
    before = {p.name: p.stat().st_ino for p in out.glob("shard-*")}
    assert r50k.write_shards(path, out, progress=False) == manifest
    assert {p.name: p.stat().st_ino for p in out.glob("shard-*")} == before
    assert shards.open(out).shard_format == "npy"
    r50k.write_shards(path, out, shard_format="megatron", progress=False)
    assert sorted(p.name for p in out.iterdir()) == [
        "manifest.json",
        "shard-00000-00000.bin",
        "shard-00000-00000.idx",
    ]


def tessark(*args, cwd):
    env = dict(os.environ, PYTHONPATH=str(Path(tessark_rs.__file__).resolve().parents[1]))
    return subprocess.run(
        [sys.executable, "-m", "tessark_rs", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=CHILD_TIMEOUT,
    )


@needs_data
def test_command_line_shard_format_and_inspect(r50k, tmp_path):
    docs = [f"Document {k}: the quick brown fox.\nSecond line {k * 7}." for k in range(30)]
    (tmp_path / "d.jsonl").write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
    ranks = tokenizer_path("r50k_base.tiktoken")
    written = tessark(
        "encode",
        "-q",
        "--tokenizer",
        ranks,
        "--out",
        "s",
        "--eos",
        "<|endoftext|>",
        "--shard-format",
        "flat",
        "d.jsonl",
        cwd=tmp_path,
    )
    assert written.returncode == 0, written.stderr
    assert json.loads(written.stdout)["shard_format"] == "flat"
    assert [d.tolist() for d in shards.open(tmp_path / "s")] == expected_documents(
        r50k, [str(tmp_path / "d.jsonl")], EOS
    )

    summary = tessark("inspect", "s", cwd=tmp_path)
    assert summary.returncode == 0, summary.stderr
    assert "complete, 1 group, 1 shard\n" in summary.stdout
    assert "flat (.bin + .offsets.npy)" in summary.stdout
    assert re.search(r"\n  documents +30\n", summary.stdout)
    decoded = tessark("inspect", "s", "--decode", 2, "--tokenizer", ranks, cwd=tmp_path)
    assert decoded.returncode == 0, decoded.stderr
    assert "(matches --tokenizer)" in decoded.stdout
    for k in range(2):
        assert (
            f"== document {k}: {len(r50k.encode(docs[k])) + 1} tokens\n{docs[k]}<|endoftext|>\n"
            in decoded.stdout
        )
    assert "== document 2" not in decoded.stdout

    other = tokenizer_path("cl100k_base.tiktoken")
    failures = [
        (["s", "--decode", 1, "--tokenizer", other], 1, "not the tokenizer of these shards"),
        (["s", "--decode", 1], 2, "--decode needs --tokenizer"),
        (
            ["not-a-folder", "--decode", 1, "--tokenizer", ranks],
            2,
            "--decode goes with a SHARD_DIR",
        ),
        (["."], 1, "no manifest.json"),
    ]
    for args, status, message in failures:
        out = tessark("inspect", *args, cwd=tmp_path)
        assert out.returncode == status and message in out.stderr, (args, out.stderr)
    flat_without_eos = tessark(
        "encode",
        "--tokenizer",
        ranks,
        "--out",
        "t",
        "--shard-format",
        "flat",
        "d.jsonl",
        cwd=tmp_path,
    )
    assert flat_without_eos.returncode == 2 and "needs --eos" in flat_without_eos.stderr
    assert not (tmp_path / "t").exists()
