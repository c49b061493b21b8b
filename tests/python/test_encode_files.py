"""`encode_files`: plain-text, JSON Lines, gzip and zstd copies of the shared
corpus give exactly the rows of `encode_batch` of the same documents, in
order; the source forms and the rows each format gives; how names and
format= decide the format, the same for every reader of files; files that
cannot be used fail as a whole, naming the file (and line), and files of
formats this build does not read are refused by name and by first bytes
before any work."""

import gzip
import json
import os
import shutil
import subprocess
from pathlib import Path

import awkward as ak
import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, needs_data
from test_batch import BPE_FILES, SP_FILES, load

SEPARATOR = "<|endoftext|>"
needs_zstd = pytest.mark.skipif(
    shutil.which("zstd") is None, reason="the zstd tool is not installed"
)


def zstd_file(path):
    subprocess.run(
        ["zstd", "-q", "-f", str(path), "-o", f"{path}.zst"], check=True, timeout=CHILD_TIMEOUT
    )
    return Path(f"{path}.zst")


def rows(result):
    return [list(map(int, row)) for row in result.to_list()]


def same_rows(a, b):
    """Exact equality of two row results (flat ids and counts)."""
    assert len(a) == len(b)
    if len(a) == 0:
        return
    assert np.array_equal(np.asarray(ak.num(a)), np.asarray(ak.num(b)))
    assert np.array_equal(np.asarray(ak.flatten(a)), np.asarray(ak.flatten(b)))


@pytest.fixture(scope="module")
def corpus_copies(tmp_path_factory, corpus):
    """Every shared corpus file as .txt with a separator, .jsonl.gz and
    .jsonl.zst, and the whole of each file as one plain-text document."""
    folder = tmp_path_factory.mktemp("corpus")
    copies = {}
    for name, docs in corpus.items():
        stem = folder / name.removesuffix(".jsonl")
        sep = Path(f"{stem}.sep.txt")
        sep.write_text(SEPARATOR.join(docs), encoding="utf-8")
        whole = Path(f"{stem}.whole.txt")
        whole.write_text("\n".join(docs), encoding="utf-8")
        gz = Path(f"{stem}.jsonl.gz")
        with open(DATA_DIR / "corpus" / name, "rb") as f, gzip.open(gz, "wb", compresslevel=1) as g:
            shutil.copyfileobj(f, g)
        copies[name] = {"sep": sep, "whole": whole, "gz": gz}
        if shutil.which("zstd"):
            jsonl = Path(f"{stem}.jsonl")
            shutil.copy(DATA_DIR / "corpus" / name, jsonl)
            copies[name]["zst"] = zstd_file(jsonl)
    return copies


@needs_data
@pytest.mark.parametrize("name", BPE_FILES + SP_FILES)
def test_corpus_files_give_the_rows_of_encode_batch(name, corpus, corpus_copies):
    tok = load(name)
    docs = [d for file_name in CORPUS_FILES for d in corpus[file_name]]
    expected = tok.encode_batch(docs)
    jsonl = [str(DATA_DIR / "corpus" / f) for f in CORPUS_FILES]
    same_rows(tok.encode_files(jsonl), expected)
    same_rows(tok.encode_files(tessark_rs.JsonlFileSource(jsonl)), expected)
    same_rows(tok.encode_files([corpus_copies[f]["gz"] for f in CORPUS_FILES]), expected)
    if "zst" in corpus_copies[CORPUS_FILES[0]]:
        same_rows(
            tok.encode_files(
                tessark_rs.JsonlFileSource([corpus_copies[f]["zst"] for f in CORPUS_FILES])
            ),
            expected,
        )
    sep = [corpus_copies[f]["sep"] for f in CORPUS_FILES]
    same_rows(tok.encode_files(tessark_rs.TextFileSource(sep, SEPARATOR.encode())), expected)


@needs_data
@pytest.mark.parametrize("name", ["r50k_base.tiktoken", "llama3.tokenizer.json"] + SP_FILES)
def test_whole_files_are_one_document_each(name, corpus, corpus_copies):
    """Without a separator each file is one document (12 to 20 MB here, so
    byte-level tokenizers cut it into fragments)."""
    tok = load(name)
    paths = [corpus_copies[f]["whole"] for f in CORPUS_FILES]
    result = tok.encode_files(paths)
    assert len(result) == 3
    for path, row in zip(paths, result):
        text = path.read_bytes()  # as stored: read_text would translate "\r\n"
        expected = tok.encode(text.decode("utf-8") if name in SP_FILES else text)
        assert np.array_equal(np.asarray(row), expected)


@pytest.fixture(scope="module")
def r50k():
    return load("r50k_base.tiktoken")


def write(folder, name, data):
    path = folder / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


@needs_data
def test_source_forms_and_rows_per_format(r50k, tmp_path):
    three = write(tmp_path, "three.jsonl", '{"text": "a"}\n{"text": "b c"}\n{"text": "d"}\n')
    assert rows(r50k.encode_files(str(three))) == rows(r50k.encode_batch(["a", "b c", "d"]))
    assert rows(r50k.encode_files(three)) == rows(r50k.encode_batch(["a", "b c", "d"]))
    ab = write(tmp_path, "ab.txt", "a\n\nb\n\n")
    assert rows(r50k.encode_files(tessark_rs.TextFileSource([ab], b"\n\n"))) == [[64], [65]]
    assert rows(r50k.encode_files(tessark_rs.TextFileSource([ab]))) == [
        r50k.encode("a\n\nb\n\n").tolist()
    ]
    assert rows(r50k.encode_files(tessark_rs.TextFileSource([ab], None))) == rows(
        r50k.encode_files([ab])
    )
    # A path list takes its format from its names.
    assert len(r50k.encode_files((three, three))) == 6
    assert len(r50k.encode_files([])) == 0
    assert isinstance(r50k.encode_files([]), ak.Array)
    assert len(r50k.encode_files(source=tessark_rs.JsonlFileSource([]))) == 0


@needs_data
def test_empty_files_and_blank_lines(r50k, tmp_path):
    empty_txt = write(tmp_path, "empty.txt", "")
    empty_jsonl = write(tmp_path, "empty.jsonl", "")
    cases = [
        (tessark_rs.TextFileSource([empty_txt]), [[]]),
        (tessark_rs.TextFileSource([empty_txt], b""), [[]]),
        (tessark_rs.TextFileSource([empty_txt], b"\n"), []),
        (tessark_rs.JsonlFileSource([empty_jsonl]), []),
        ([empty_txt, empty_txt], [[], []]),
    ]
    for source, expected in cases:
        assert rows(r50k.encode_files(source)) == expected, source
    blanks = write(tmp_path, "blanks.jsonl", '\n\r\n{"text": "x"}\n\r\n\n{"text": ""}\r\n\r')
    assert rows(r50k.encode_files(blanks)) == [[87], []]
    with_bom = write(tmp_path, "bom.jsonl", b'\xef\xbb\xbf{"text": "x"}\n')
    assert rows(r50k.encode_files(with_bom)) == [[87]]


@needs_data
def test_compressed_copies_give_the_same_rows(r50k, tmp_path):
    lines = "".join(
        json.dumps({"text": f"document {i} " * (i % 7), "id": i}) + "\n" for i in range(3000)
    )
    plain = write(tmp_path, "d.jsonl", lines)
    expected = r50k.encode_files(plain)
    assert len(expected) == 3000
    gz = tmp_path / "d.jsonl.gz"
    gz.write_bytes(gzip.compress(lines.encode()[:5000]) + gzip.compress(lines.encode()[5000:]))
    same_rows(r50k.encode_files(gz), expected)  # two gzip members
    if shutil.which("zstd"):
        same_rows(r50k.encode_files([zstd_file(plain)]), expected)
        os.rename(tmp_path / "d.jsonl.zst", tmp_path / "d.jsonl.zstd")
        same_rows(r50k.encode_files(tmp_path / "d.jsonl.zstd"), expected)


@needs_data
@needs_zstd
def test_broken_files_fail_as_a_whole(r50k, tmp_path):
    good = write(tmp_path, "good.jsonl", '{"text": "fine"}\n')
    data = "".join(json.dumps({"text": "word " * 2000}) + "\n" for _ in range(200)).encode()
    plain = write(tmp_path, "full.jsonl", data)
    full = zstd_file(plain).read_bytes()
    truncated = write(tmp_path, "cut.jsonl.zst", full[: len(full) // 2])
    corrupt_gz = gzip.compress(data)
    corrupt_gz = corrupt_gz[:40] + bytes(b ^ 0x55 for b in corrupt_gz[40:60]) + corrupt_gz[60:]
    corrupt = write(tmp_path, "bad.jsonl.gz", corrupt_gz)
    missing = tmp_path / "missing.jsonl"
    for bad in (truncated, corrupt, missing):
        with pytest.raises(OSError) as info:
            r50k.encode_files([good, bad, good])
        assert str(info.value).startswith(f"{bad}: "), str(info.value)


@needs_data
@pytest.mark.parametrize(
    "bad_line, reason",
    [
        ('{"txt": "no key"}', 'the record has no key "text"'),
        ('{"text": 5}', 'the value of key "text" is not a string'),
        ('["text"]', "the record is not a JSON object"),
        ('{"text": "unterminated', "invalid JSON"),
        (b'{"text": "\xff"}', "invalid UTF-8"),
    ],
)
def test_bad_record_names_file_and_line(r50k, tmp_path, bad_line, reason):
    lines = [json.dumps({"text": f"line {i} " * 30000}).encode() for i in range(1, 21)]
    lines[9] = bad_line if isinstance(bad_line, bytes) else bad_line.encode()
    path = write(tmp_path, "twenty.jsonl", b"\n".join(lines) + b"\n")  # 20 lines, 4 MB: 4 ranges
    with pytest.raises(ValueError) as info:
        r50k.encode_files([path])
    assert str(info.value).startswith(f"{path}: line 10: {reason}"), str(info.value)


def random_record(rng):
    """A line of JSON-ish text: members from a few keys (some repeated, some
    escaped), values of every kind, sometimes more after the object."""
    keys = ['"text"', '"te\\u0078t"', '"x"', '"Text"']
    values = [
        '"a"',
        '"b\\n\\u00e9"',
        '""',
        "1",
        "-2.5e3",
        "null",
        "true",
        '[1, {"text": "n"}]',
        '{"text": "inner"}',
        '"\\ud83d\\ude00"',
        # Values Python's json refuses, and long numbers it takes.
        "01",
        "tru",
        "nul",
        "[1,]",
        "1.",
        "-",
        '{"y" 1}',
        "[[[]], {}]",
        "123456789012345678901234567890",
        "1e400",
    ]
    members = [f"{rng.choice(keys)}: {rng.choice(values)}" for _ in range(rng.randint(0, 4))]
    line = "{" + ", ".join(members) + "}"
    tail = rng.choice(["", "", "", " ", "\t ", '{"text": "b"}', " 1", "}", " x", "]"])
    return line + tail


def reject(name):
    """NaN and Infinity: Python's json takes them, JSON has no such values."""
    raise ValueError(name)


def test_records_are_read_as_pythons_json_reads_them(tmp_path):
    # Differential against json.loads, line by line: a second value on a line
    # is an error (it was dropped unread), a duplicated key takes its last
    # value (the first was taken), keys compare unescaped, and members that
    # are not the document's are checked too (they were skipped unread).
    import random

    tokenizer = byte_tokenizer()
    fixed = [
        '{"text": "a"}{"text": "b"}',
        '{"text": "a"} {"text": "b"}',
        '{"text": "a"}}',
        '{"text": "a"}  \t',
        '{"text": "a", "text": "b"}',
        '{"text": 1, "text": "b"}',
        '{"text": "a", "text": null}',
        '{"te\\u0078t": "a"}',
        '{"text": "a", "x": {"text": "nested"}, "text": "c"}',
    ]
    rng = random.Random(5)
    lines = fixed + [random_record(rng) for _ in range(400)]
    path = tmp_path / "one.jsonl"
    for line in lines:
        try:
            record = json.loads(line, parse_constant=reject)
            expected = record["text"] if isinstance(record.get("text"), str) else None
        except ValueError:
            expected = None
        path.write_text(line + "\n")
        if expected is None:
            with pytest.raises(ValueError, match="line 1: "):
                tokenizer.encode_files(str(path))
            continue
        got = rows(tokenizer.encode_files(str(path)))
        assert bytes(got[0]) == expected.encode("utf-8", "surrogatepass"), line


@needs_data
def test_source_type_errors(r50k):
    text = "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got "
    for source, type_text in [
        (42, "<class 'int'>"),
        (b"path", "<class 'bytes'>"),
        ([1, 2], "<class 'list'>"),
        (None, "<class 'NoneType'>"),
    ]:
        with pytest.raises(TypeError) as info:
            r50k.encode_files(source)
        assert str(info.value) == text + type_text


@needs_data
def test_fifty_megabyte_plain_file_is_one_row(r50k, corpus, tmp_path):
    docs = [d for name in CORPUS_FILES for d in corpus[name]]
    text = "\n\n".join(docs)
    while len(text.encode()) < 50_000_000:
        text += "\n" + text[:10_000_000]
    path = write(tmp_path, "big.txt", text)
    result = r50k.encode_files(path)
    assert len(result) == 1
    assert np.array_equal(np.asarray(result[0]), r50k.encode(text))


@needs_data
def test_sentencepiece_file_documents_must_be_utf8(tmp_path):
    tok = load("llama2.tokenizer.json")
    good = write(tmp_path, "good.txt", "Hello world")
    bad = write(tmp_path, "bad.txt", b"Hello\n\nw\xc3orld")
    assert rows(tok.encode_files([good])) == [tok.encode("Hello world").tolist()]
    for source in ([good, bad], tessark_rs.TextFileSource([good, bad], b"\n\n")):
        with pytest.raises(ValueError) as info:
            tok.encode_files(source)
        assert str(info.value).startswith(
            "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index "
        ), str(info.value)
    # A JSON escape of a lone surrogate is not a usable record.
    lone = write(tmp_path, "lone.jsonl", '{"text": "ok"}\n{"text": "\\ud800"}\n')
    with pytest.raises(ValueError, match=f"^{lone}: line 2: "):
        tok.encode_files(lone)


# ------------------------------------------------------------ file formats


def byte_tokenizer():
    """A tokenizer of the 256 bytes alone (no data needed)."""
    return tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])


def test_json_lines_names_and_the_format_override(tmp_path):
    """.jsonl, .json and .ndjson (under .gz, .zst, .zstd too) are JSON Lines
    for every reader; format= reads any name either way; names that mix
    the two are refused rather than read as the first one says."""
    tok = byte_tokenizer()
    docs = ["first <|endoftext|> one", "second"]
    lines = "".join(json.dumps({"text": d}) + "\n" for d in docs).encode()
    expected = rows(tok.encode_batch(docs))
    for name, data in [
        ("c.json.gz", gzip.compress(lines)),
        ("c.ndjson", lines),
        ("c.jsonl.gz", gzip.compress(lines)),
    ]:
        path = write(tmp_path, name, data)
        assert rows(tok.encode_files(path)) == expected, name
        counts = dict(tessark_rs.pretokenized_counts(path, progress=False))
        source = tessark_rs.JsonlFileSource([path])
        assert counts == dict(tessark_rs.pretokenized_counts(source, progress=False))
        assert isinstance(tessark_rs.file_source(path), tessark_rs.JsonlFileSource)
    text = write(tmp_path, "c.txt", lines)
    assert rows(tok.encode_files(text, format="jsonl")) == expected
    assert rows(tok.encode_files(tmp_path / "c.ndjson", format="text")) == [list(lines)]
    mixed = [tmp_path / "c.ndjson", text]
    with pytest.raises(ValueError) as info:
        tok.encode_files(mixed)
    assert str(info.value) == (
        f"the inputs mix JSON Lines and plain text by their names ({mixed[0]} is JSON Lines, "
        f"{text} plain text): give files of one format, or name the format to read them as"
    )
    assert len(tok.encode_files(mixed, format="jsonl")) == 4
    with pytest.raises(ValueError, match="a file source has its own format"):
        tok.encode_files(tessark_rs.TextFileSource([text]), format="jsonl")
    with pytest.raises(ValueError, match="argument 'format'"):
        tok.encode_files(text, format="parquet")
    with pytest.raises(TypeError, match="argument 'format'"):
        tessark_rs.plan_shard_groups(text, format=1)


def binary_files(folder):
    """Files of formats this build does not read, made by their own
    libraries: {file name: the format's name in messages}."""
    import pickle
    import tarfile
    import zipfile

    import pyarrow as pa
    import pyarrow.feather as feather
    import pyarrow.parquet as pq

    table = pa.table({"text": [f"document {k}" for k in range(200)]})
    pq.write_table(table, folder / "corpus.parquet")
    feather.write_feather(table, folder / "corpus.arrow")
    np.save(folder / "tokens.npy", np.arange(1000, dtype=np.uint16))
    np.savez(folder / "tokens.npz", ids=np.arange(10))
    (folder / "docs.jsonl").write_text('{"text": "a"}\n')
    with zipfile.ZipFile(folder / "corpus.zip", "w") as z:
        z.write(folder / "docs.jsonl", "docs.jsonl")
    with tarfile.open(folder / "corpus.tar", "w") as tar:
        tar.add(folder / "docs.jsonl", "docs.jsonl")
    (folder / "docs.pkl").write_bytes(pickle.dumps(["a", "b"]))
    return {
        "corpus.parquet": "Parquet",
        "corpus.arrow": "Arrow IPC",
        "tokens.npy": "NumPy .npy",
        "tokens.npz": "NumPy .npz",
        "corpus.zip": "zip",
        "corpus.tar": "tar",
        "docs.pkl": "pickle",
    }


def readers(tmp_path):
    """Every reader of files, each on one path."""
    tok = byte_tokenizer()
    return {
        "encode_files": lambda p: tok.encode_files(p, progress=False),
        "write_shards": lambda p: tok.write_shards(p, tmp_path / "out", progress=False),
        "plan_shard_groups": tessark_rs.plan_shard_groups,
        "file_source": tessark_rs.file_source,
        "pretokenized_counts": lambda p: tessark_rs.pretokenized_counts(p, progress=False),
        "train_bpe": lambda p: tessark_rs.train_bpe(p, 300, [], progress=False),
        "train_bpe source": lambda p: tessark_rs.train_bpe(
            tessark_rs.JsonlFileSource([p]), 300, [], progress=False
        ),
    }


def test_binary_formats_are_refused_by_name_and_by_content(tmp_path):
    """Real Parquet, Arrow, NumPy, zip, tar and pickle files: refused by every
    reader under their own names, and by their first bytes under a JSON
    Lines or text name (also inside gzip), before anything is written."""
    formats = binary_files(tmp_path)
    content_name = {"tokens.npz": "zip"}  # an .npz is a zip archive
    for name, format_name in formats.items():
        path = tmp_path / name
        renamed = tmp_path / f"renamed-{name}.jsonl"
        renamed.write_bytes(path.read_bytes())
        inside = tmp_path / f"inside-{name}.txt.gz"
        inside.write_bytes(gzip.compress(path.read_bytes()))
        seen = content_name.get(name, format_name)
        expected = {
            path: f"{path}: {format_name} files are not read by this build",
            renamed: f"{renamed}: {seen} data (by its first bytes): {seen} files are not read "
            "by this build",
            inside: f"{inside}: {seen} data inside its gzip-compressed data (by their first "
            f"bytes): {seen} files are not read by this build",
        }
        for reader, read in readers(tmp_path).items():
            for given, message in expected.items():
                if reader == "train_bpe source" and given == path:
                    continue  # a file source's format reads any name
                with pytest.raises(ValueError) as info:
                    read(given)
                assert str(info.value) == message, (reader, name)
        assert not (tmp_path / "out").exists()


def test_compressed_data_under_a_plain_name_is_refused(tmp_path):
    tok = byte_tokenizer()
    path = write(tmp_path, "c.jsonl", gzip.compress(b'{"text": "a"}\n'))
    with pytest.raises(ValueError) as info:
        tok.encode_files(path)
    assert str(info.value) == (
        f"{path}: gzip-compressed data under a name without .gz (add .gz to its name)"
    )
    # A format given reads any name, but binary first bytes never.
    named = write(tmp_path, "data.bin", b"plain text after all")
    with pytest.raises(ValueError, match="raw binary"):
        tok.encode_files(named)
    assert rows(tok.encode_files(named, format="text")) == [list(b"plain text after all")]
    with pytest.raises(ValueError, match="gzip-compressed data under a name"):
        tok.encode_files(path, format="jsonl")
