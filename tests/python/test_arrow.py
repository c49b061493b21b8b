"""Arrow in and out of `encode_batch` and `encode_files`: Arrow columns of
strings (every text type, sliced, chunked, tables of one column, from
pyarrow, polars, DuckDB and `datasets`) give the ids their Python strs give, and HuggingFace
`tokenizers`' ids; nulls and other types are refused by row and format;
what was exported is released; no Python object is made per document; Arrow
results are the default rows over the same buffers, valid after the
tokenizer is gone and freed once, and decode as the default rows do;
`datasets.Dataset.map` round-trips them."""

import gc
import os
import random
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, needs_data, tokenizer_path
from hf_reference import hf_ids, hf_tokenizer
from random_text import random_documents
from test_batch import load

TEXT_TYPES = [pa.string(), pa.large_string(), pa.string_view()]
TYPE_IDS = ["string", "large_string", "string_view"]
FILES = ["r50k_base.tiktoken", "llama3.tokenizer.json", "llama2.tokenizer.json"]


@pytest.fixture(scope="module")
def r50k():
    return load("r50k_base.tiktoken")


def rows(result):
    """Rows of any result form (awkward, pyarrow) as lists of int."""
    if isinstance(result, pa.Array | pa.ChunkedArray):
        return result.to_pylist()
    return result.to_list()


@pytest.fixture(scope="module")
def sample(corpus):
    """Real documents of every corpus file (a slice of each) and random ones."""
    docs = [d for texts in corpus.values() for d in texts[:120]]
    return docs + random_documents(7, 300)


def random_chunks(docs, rng):
    """docs cut into chunks of random sizes, some of them empty."""
    chunks, at = [], 0
    while at < len(docs):
        n = rng.choice([0, 1, rng.randint(2, 60)])
        chunks.append(docs[at : at + n])
        at += n
    return chunks


# --- Arrow in ----------------------------------------------------------------


@needs_data
@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("text_type", TEXT_TYPES, ids=TYPE_IDS)
def test_arrow_columns_give_the_ids_of_their_strs(name, text_type, sample):
    tok = load(name)
    expected = rows(tok.encode_batch(sample))
    assert rows(tok.encode_batch(pa.array(sample, type=text_type))) == expected
    rng = random.Random(11)
    chunked = pa.chunked_array(random_chunks(sample, rng), type=text_type)
    assert chunked.num_chunks > 10
    assert rows(tok.encode_batch(chunked)) == expected
    # Slices start inside the offsets (and the validity bitmap).
    whole = pa.array(sample, type=text_type)
    for _ in range(5):
        start = rng.randrange(len(sample))
        stop = rng.randrange(start, len(sample) + 1)
        assert rows(tok.encode_batch(whole.slice(start, stop - start))) == expected[start:stop]


@needs_data
@pytest.mark.parametrize("name", ["llama3.tokenizer.json", "llama2.tokenizer.json"])
def test_arrow_columns_match_hf_tokenizers(name, sample):
    """The peer's ids for the same documents, read from a chunked column."""
    hf = hf_tokenizer(tokenizer_path(name))
    column = pa.chunked_array([sample[:100], sample[100:]], type=pa.large_string())
    assert rows(load(name).encode_batch(column)) == hf_ids(hf, sample)


def test_layouts_read_in_place(r50k):
    """Arrays whose rows sit where only a careful reader finds them: views
    inline (up to 12 bytes) and in several data buffers, chunks of
    different types' slices, empty strings and empty arrays."""
    short = ["", "a", "twelve bytes", "thirteen byte"]
    long = ["x" * 100, "y" * 5000]
    # Concatenated string_view arrays keep each one's data buffers.
    views = pa.concat_arrays(
        [pa.array(long[:1], pa.string_view()), pa.array(long, pa.string_view())]
    )
    cases = [
        (pa.array(short, pa.string_view()), short),
        (views, [long[0], *long]),
        (pa.array([], pa.string()), []),
        (pa.chunked_array([], pa.string()), []),
        (
            pa.chunked_array([pa.array(short).slice(1), pa.array(long).slice(1)]),
            short[1:] + long[1:],
        ),
        (pa.table({"n": range(4), "text": short})["text"], short),
        (pa.table({"text": short}).slice(2).column(0), short[2:]),
    ]
    for column, texts in cases:
        assert rows(r50k.encode_batch(column)) == rows(r50k.encode_batch(texts)), texts


def test_one_column_tables(r50k):
    """A table, record batch or query result of one text column is read as
    that column: from the struct's offset, null where the struct is."""
    texts = ["first", None, "third", "fourth"]
    mask = pa.array([False, False, False, True])
    struct = pa.StructArray.from_arrays([pa.array(texts)], names=["text"], mask=mask)
    cases = [
        (pa.table({"text": texts}), texts),
        (pa.table({"text": texts}).slice(1), texts[1:]),
        (pa.record_batch([pa.array(texts, pa.string_view())], names=["t"]).slice(2), texts[2:]),
        (struct, texts[:3] + [None]),
        (struct.slice(1, 2), texts[1:3]),
    ]
    duckdb = pytest.importorskip("duckdb")
    query = duckdb.sql("select * from (values ('first'), (null), ('third')) t(text)")
    cases.append((query, texts[:3]))
    for column, expected in cases:
        got = rows(r50k.encode_batch(column, skip_nulls=True))
        assert got == [[] if t is None else r50k.encode(t).tolist() for t in expected]
    with pytest.raises(ValueError, match="^row 1 is null"):  # the struct's null
        r50k.encode_batch(struct.slice(2))


@pytest.mark.parametrize("text_type", TEXT_TYPES, ids=TYPE_IDS)
def test_nulls_are_refused_by_row_or_encoded_empty(r50k, text_type):
    values = ["first", None, "third", None]
    cases = [
        (pa.array(values, text_type), 1),
        (pa.array(values, text_type).slice(2), 1),  # rows count from the slice
        (pa.chunked_array([["a", "b"], ["c", None]], text_type), 3),  # across chunks
    ]
    for column, row in cases:
        with pytest.raises(ValueError, match=rf"^row {row} is null \(skip_nulls=True"):
            r50k.encode_batch(column)
        skipped = rows(r50k.encode_batch(column, skip_nulls=True))
        texts = column.to_pylist()
        assert len(skipped) == len(texts)
        assert skipped == [[] if t is None else r50k.encode(t).tolist() for t in texts]


def test_skip_nulls_in_a_list(r50k):
    assert rows(r50k.encode_batch([None, "a", None], skip_nulls=True)) == [[], [64], []]
    assert rows(r50k.encode_batch([b"a", None], skip_nulls=True)) == [[64], []]
    assert rows(r50k.encode_batch([None], skip_nulls=True)) == [[]]
    with pytest.raises(TypeError, match="expected str or bytes, got <class 'NoneType'>"):
        r50k.encode_batch(["a", None])


@pytest.mark.parametrize(
    ("column", "format_text"),
    [
        (pa.array([1, 2]), "format 'l'"),
        (pa.array([b"ab"]), "format 'z'"),
        (pa.array([b"ab"], pa.large_binary()), "format 'Z'"),
        (pa.array(["a", "a"]).dictionary_encode(), "dictionary-encoded array of format 'i'"),
        (pa.array([["a"]]), "format '+l'"),
        (pa.table({"a": ["a"], "b": ["b"]}), "format '+s' (a struct, such as a table of 2 columns"),
        (pa.table({"n": [1]}), "format '+s' (a struct of one column, of format 'l')"),
        (pa.chunked_array([[1.5]]), "format 'g'"),
    ],
)
def test_other_types_name_their_format(r50k, column, format_text):
    with pytest.raises(TypeError, match="expected an Arrow array of strings") as caught:
        r50k.encode_batch(column)
    assert format_text in str(caught.value)


def test_malformed_arrays_are_refused(r50k):
    """A producer's bad offsets or views fail the call, never read astray."""
    offsets = pa.py_buffer(np.array([0, 5, 2], dtype=np.int32))
    decreasing = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"hello")])
    view = np.zeros(2, dtype=[("n", "<i4"), ("prefix", "S4"), ("buffer", "<i4"), ("at", "<i4")])
    view[0] = (3, b"abc", 0, 0)
    cases = [decreasing]
    for bad in [(20, b"xxxx", 1, 0), (40, b"xxxx", 0, 0), (20, b"xxxx", 0, 20), (-1, b"", 0, 0)]:
        view[1] = bad
        buffers = [None, pa.py_buffer(view.tobytes()), pa.py_buffer(b"x" * 30)]
        cases.append(pa.Array.from_buffers(pa.string_view(), 2, buffers))
    for array in cases:
        with pytest.raises(ValueError, match=r"^malformed Arrow array \(row 1\): "):
            r50k.encode_batch(array)


def test_exported_data_is_released(r50k):
    """What pyarrow exported is let go after the call, on success and on
    every failure: pyarrow's pool is back where it was once the column is
    dropped (a stream or array never released would keep its buffers)."""
    texts = ["hello world, " * 50, None, "more text"] * 200
    calls = [
        (lambda: pa.array(texts, pa.large_string()), {"skip_nulls": True}),
        (lambda: pa.array(texts, pa.string_view()), {}),  # the null
        (lambda: pa.chunked_array([texts, texts]), {"skip_nulls": True}),
        (lambda: pa.array(texts).slice(1), {"allowed_special": {"nope"}}),  # refused later
        (lambda: pa.table({"text": texts, "more": texts}), {}),  # the type
    ]
    for make, keywords in calls:
        gc.collect()
        before = pa.total_allocated_bytes()
        column = make()
        assert pa.total_allocated_bytes() > before
        try:
            result = r50k.encode_batch(column, **keywords)
        except (ValueError, TypeError):
            result = None
        del column
        gc.collect()
        assert pa.total_allocated_bytes() == before, keywords
        if result is not None:  # the rows encoded outlive the column
            assert rows(result)[:3] == rows(r50k.encode_batch(texts[:3], skip_nulls=True))


def test_no_python_object_per_document(r50k):
    """A column of 200,000 documents converts without a str or bytes per
    document: the Python heap's peak during the call stays far below one
    small object per document."""
    texts = [f"document {i} of the column" for i in range(200_000)]
    column = pa.array(texts, pa.large_string())
    r50k.encode_batch(column[:10], output="arrow")  # first-call imports done
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start, _ = tracemalloc.get_traced_memory()
        result = r50k.encode_batch(column, output="arrow")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak - start < 64 * 1024  # a str per document would be > 10 MB
    assert result[123_456].as_py() == r50k.encode(texts[123_456]).tolist()


@needs_data
def test_polars_series(sample):
    """polars exports its strings as string_view chunks."""
    pl = pytest.importorskip("polars")
    tok = load("llama3.tokenizer.json")
    series = pl.concat(
        [pl.Series(sample[:200]), pl.Series([None]), pl.Series(sample[200:])], rechunk=False
    )
    expected = rows(tok.encode_batch(sample[:200] + [""] + sample[200:]))
    assert rows(tok.encode_batch(series, skip_nulls=True)) == expected
    # And the ids go back into polars without pyarrow in between.
    ids = pl.Series(tok.encode_batch(series, skip_nulls=True, output="arrow"))
    assert ids.dtype == pl.List(pl.UInt32)
    assert ids.to_list() == expected


# --- Arrow out ---------------------------------------------------------------


@needs_data
@pytest.mark.parametrize("name", FILES)
def test_arrow_rows_equal_the_default_rows(name, sample):
    tok = load(name)
    result = tok.encode_batch(sample, output="arrow")
    assert isinstance(result, pa.LargeListArray)
    assert result.type == pa.large_list(pa.uint32())
    assert result.null_count == 0
    assert rows(result) == rows(tok.encode_batch(sample))
    # Through the Arrow input too, and the empty batch.
    assert rows(tok.encode_batch(pa.array(sample), output="arrow")) == rows(result)
    for empty in ([], pa.array([], pa.string())):
        assert tok.encode_batch(empty, output="arrow").type == pa.large_list(pa.uint32())
        assert len(tok.encode_batch(empty, output="arrow")) == 0
    assert rows(tok.encode_batch(sample[:5], output="awkward")) == rows(result)[:5]


def test_encode_files_arrow_rows(r50k, tmp_path):
    path = tmp_path / "docs.jsonl"
    path.write_text('{"text": "hello world"}\n{"text": ""}\n{"text": "one more"}\n')
    result = r50k.encode_files(path, output="arrow", progress=False)
    assert isinstance(result, pa.LargeListArray)
    assert rows(result) == rows(r50k.encode_files(path, progress=False))


@pytest.mark.parametrize("value", ["numpy", "Arrow", 1])
def test_output_choices(r50k, value):
    error = TypeError if not isinstance(value, str) else ValueError
    with pytest.raises(error, match="argument 'output'"):
        r50k.encode_batch(["a"], output=value)
    with pytest.raises(error, match="argument 'output'"):
        r50k.encode_files([], output=value)


def test_arrow_rows_are_the_native_buffers(r50k):
    """pyarrow allocates nothing for the result (its buffers are ours, the
    ids in their own page-aligned mapping), the array outlives the
    tokenizer, and the buffers are freed once, when the last array over
    them goes (a child moved out on its own keeps them)."""
    tok = tessark_rs.BPETokenizer.from_tiktoken(str(tokenizer_path("r50k_base.tiktoken")))
    docs = random_documents(3, 2000, max_len=3000)
    expected = rows(tok.encode_batch(docs))
    base = tessark_rs.ArrowRows._live_columns()
    allocated = pa.total_allocated_bytes()
    result = tok.encode_batch(docs, output="arrow")
    assert pa.total_allocated_bytes() == allocated
    assert result.values.buffers()[1].address % 4096 == 0
    assert tessark_rs.ArrowRows._live_columns() == base + 1
    del tok
    gc.collect()
    values = result.values
    del result
    gc.collect()
    assert tessark_rs.ArrowRows._live_columns() == base + 1
    assert values.to_numpy().tolist() == [i for row in expected for i in row]
    del values
    gc.collect()
    assert tessark_rs.ArrowRows._live_columns() == base


def test_arrow_rows_without_pyarrow(tmp_path):
    """Without pyarrow the result is an ArrowRows object, which any Arrow
    consumer imports (polars, and pyarrow loaded afterwards), as often as
    asked, as an array or as a stream."""
    script = """
import sys
sys.modules["pyarrow"] = None
import tessark_rs
tok = tessark_rs.BPETokenizer.from_tiktoken(sys.argv[1])
out = tok.encode_batch(["hello world", "", "one"], output="arrow")
assert type(out) is tessark_rs.ArrowRows and len(out) == 3, out
# Capsules made and dropped unread release what they hold.
unread = tok.encode_batch(["x"], output="arrow")
unread.__arrow_c_array__(); unread.__arrow_c_stream__(); unread.__arrow_c_schema__()
live = tessark_rs.ArrowRows._live_columns()
del unread
assert tessark_rs.ArrowRows._live_columns() == live - 1
try:
    import polars  # reads the stream without pyarrow
    assert polars.Series(out).to_list() == [[31373, 995], [], [505]]
except ImportError:
    pass
del tok, sys.modules["pyarrow"]
import pyarrow as pa
expected = [[31373, 995], [], [505]]
assert pa.array(out).to_pylist() == expected
assert pa.array(out).type == pa.large_list(pa.uint32())
assert pa.chunked_array(out).to_pylist() == expected
schema = pa.DataType._import_from_c_capsule(out.__arrow_c_schema__())
assert schema == pa.large_list(pa.uint32())
arrays = [pa.array(out) for _ in range(3)]
del out
assert all(a.to_pylist() == expected for a in arrays)
del arrays
assert tessark_rs.ArrowRows._live_columns() == live - 2
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=str(Path(tessark_rs.__file__).parents[1]))
    out = subprocess.run(
        [sys.executable, "-c", script, str(tokenizer_path("r50k_base.tiktoken"))],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@needs_data
@pytest.mark.parametrize("name", ["r50k_base.tiktoken", "llama2.tokenizer.json"])
def test_decode_batch_reads_arrow_rows(name, sample):
    """Arrow rows decode as the default rows do, in every list and integer
    type `datasets` and the peers store ids in, chunked and sliced, and the
    export is released after the copy."""
    tok = load(name)
    expected = tok.decode_batch(tok.encode_batch(sample))
    result = tok.encode_batch(sample, output="arrow")
    assert tok.decode_batch(result) == expected
    ids = result.to_pylist()
    for list_type in (pa.list_, pa.large_list):
        for item in (
            pa.int32(),
            pa.int64(),
            pa.uint16() if name.startswith("llama2") else pa.uint32(),
        ):
            assert tok.decode_str_batch(pa.array(ids, list_type(item))) == [
                b.decode("utf-8", "replace") for b in expected
            ]
    chunked = pa.chunked_array([ids[:7], ids[7:]], pa.list_(pa.int32()))
    assert tok.decode_batch(chunked) == expected
    assert tok.decode_batch(result.slice(5, 20)) == expected[5:25]
    gc.collect()
    before = pa.total_allocated_bytes()
    column = pa.array(ids, pa.list_(pa.int64()))
    tok.decode_batch(column)
    del column
    gc.collect()
    assert pa.total_allocated_bytes() == before


@pytest.mark.parametrize(
    ("rows_array", "error", "message"),
    [
        (pa.array([[1], None]), ValueError, "^row 1 is null$"),
        (pa.array([[1], [2, None]]), ValueError, "^row 1: a null token id$"),
        (pa.array([[1], [-1]]), OverflowError, "^row 1: out of range integral type"),
        (pa.array([[2**32]], pa.large_list(pa.uint64())), OverflowError, "^row 0: out of range"),
        (pa.array([[50257]]), ValueError, "^row 0: token id 50257 is out of range"),
        (pa.array([["a"]]), TypeError, r"Arrow lists of integers, got format '\+l' of format 'u'$"),
        (pa.array([1.5]), TypeError, "Arrow lists of integers, got format 'g'$"),
    ],
)
def test_decode_batch_refuses_bad_arrow_rows(r50k, rows_array, error, message):
    with pytest.raises(error, match=message):
        r50k.decode_batch(rows_array)


@needs_data
@pytest.mark.timeout(300)
def test_datasets_map_round_trip(sample):
    """The documented recipe: an Arrow-formatted dataset mapped in batches,
    each batch's text column in and its ids out as Arrow, nulls kept as empty
    rows; the stored column equals HuggingFace tokenizers' ids."""
    datasets = pytest.importorskip("datasets")
    name = "llama3.tokenizer.json"
    tok = load(name)
    texts = sample[:150] + [None] + sample[150:300]
    ds = datasets.Dataset.from_dict({"id": list(range(len(texts))), "text": texts})

    def tokenize(batch):
        ids = tok.encode_batch(batch["text"], skip_nulls=True, output="arrow")
        return batch.append_column("input_ids", ids)

    mapped = ds.with_format("arrow").map(tokenize, batched=True, batch_size=64)
    assert mapped.features["input_ids"] == datasets.LargeList(datasets.Value("uint32"))
    assert mapped.column_names == ["id", "text", "input_ids"]
    stored = mapped.with_format(None)["input_ids"]
    hf = hf_tokenizer(tokenizer_path(name))
    assert list(stored) == hf_ids(hf, [t or "" for t in texts])
