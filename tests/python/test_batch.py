"""`encode_batch`: rows equal to `encode` of each document for every shared
tokenizer and every input form, long documents cut into fragments without
changing ids, the accepted inputs and their errors, the result's form (with
and without awkward), and the borrow rules under concurrent use."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import awkward as ak
import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, DATA_DIR, ROOT, needs_data, tokenizer_path
from hf_reference import hf_tokenizer
from random_text import random_documents

BPE_FILES = [
    "r50k_base.tiktoken",
    "cl100k_base.tiktoken",
    "llama3.tokenizer.json",
    "qwen3.tokenizer.json",
    "deepseek_v3.tokenizer.json",
]
SP_FILES = ["llama2.tokenizer.json"]
MIB = 1 << 20

_loaded = {}


def load(name):
    """One tokenizer per shared file, built once per session."""
    if name not in _loaded:
        path = str(tokenizer_path(name))
        if name.endswith(".tiktoken"):
            _loaded[name] = tessark_rs.BPETokenizer.from_tiktoken(path)
        elif name in SP_FILES:
            _loaded[name] = tessark_rs.SentencePieceTokenizer.from_hf(path)
        else:
            _loaded[name] = tessark_rs.BPETokenizer.from_hf(path)
    return _loaded[name]


@pytest.fixture(scope="module")
def r50k():
    return load("r50k_base.tiktoken")


def rows_as_lists(result):
    return [np.asarray(row, dtype=np.uint32) for row in result]


def assert_rows_equal_encode(tok, docs, result):
    assert len(result) == len(docs)
    flat = np.asarray(ak.flatten(result)) if len(docs) else np.zeros(0, np.uint32)
    assert flat.dtype == np.uint32
    counts = np.asarray(ak.num(result)) if len(docs) else np.zeros(0, np.int64)
    start = 0
    for i, doc in enumerate(docs):
        want = tok.encode(doc)
        got = flat[start : start + counts[i]]
        if not np.array_equal(got, want):
            first = (
                int(np.argmax(got[: len(want)] != want[: len(got)]))
                if min(len(got), len(want))
                else 0
            )
            pytest.fail(
                f"document {i}: ids differ at {first}: {got[first : first + 6]} vs "
                f"{want[first : first + 6]} ({doc[:80]!r})"
            )
        start += counts[i]
    assert start == len(flat)


def input_forms(docs):
    """The same documents as list of str, list of bytes, tuple of str and
    awkward arrays of strings and of bytestrings."""
    raw = [d.encode("utf-8") for d in docs]
    return {
        "list of str": docs,
        "list of bytes": raw,
        "tuple of str": tuple(docs),
        "awkward strings": ak.Array(docs),
        "awkward bytestrings": ak.Array(raw),
    }


@needs_data
@pytest.mark.parametrize("name", BPE_FILES + SP_FILES)
def test_corpus_rows_equal_encode_for_every_input_form(name, corpus):
    tok = load(name)
    for file_name, docs in corpus.items():
        for form, inputs in input_forms(docs).items():
            result = tok.encode_batch(inputs)
            try:
                assert_rows_equal_encode(tok, docs, result)
            except AssertionError as e:
                raise AssertionError(f"{file_name}, {form}: {e}") from None


@needs_data
@pytest.mark.parametrize("name", BPE_FILES + SP_FILES)
def test_sample_and_random_rows_equal_encode(name, corpus):
    tok = load(name)
    docs = [d for docs in corpus.values() for d in docs[::40]]
    docs += random_documents(42, 200) + ["", " ", "\n\n", "<|endoftext|> x<|endoftext|>"]
    for inputs in input_forms(docs).values():
        assert_rows_equal_encode(tok, docs, tok.encode_batch(inputs))


def run_script(script, *args):
    """What a Python script, run in a child with this package, prints (its
    stderr is the assertion's message when it fails)."""
    env = dict(os.environ, PYTHONPATH=str(Path(tessark_rs.__file__).parents[1]))
    out = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def english_text(corpus, size):
    text, i = [], 0
    docs = corpus["en_docs.jsonl"]
    total = 0
    while total < size:
        text.append(docs[i % len(docs)])
        total += len(docs[i % len(docs)].encode())
        i += 1
    return "\n".join(text)


@needs_data
@pytest.mark.parametrize("name", ["r50k_base.tiktoken", "qwen3.tokenizer.json"])
def test_huge_documents_give_the_ids_of_encode(name, corpus):
    tok = load(name)
    big = english_text(corpus, 10 * MIB)  # about ten fragments
    # Far longer than twice the chunk size, without a safe split point: one
    # fragment.
    unsplittable = ("1 " * MIB + "1")[: 2 * MIB + 1]
    mixed = ["short one", big, "another", unsplittable, ""]
    result = tok.encode_batch(mixed)
    assert_rows_equal_encode(tok, mixed, result)


@needs_data
def test_str_batches_encode_while_they_convert(r50k, corpus):
    """A list of str encodes while it converts, chunk by chunk: a str that
    cannot be converted late in the list raises as it did before any
    encoding, the first document holding a disallowed token names the error
    whichever chunk fails first, and the next batch is right."""
    docs = corpus["multi_man.jsonl"][:300]  # about 2.5 MB: dozens of chunks
    with pytest.raises(UnicodeEncodeError):
        r50k.encode_batch([*docs, "ab\ud800"])
    marked = list(docs)
    for i in (100, 250):
        marked[i] += "<|endoftext|>"
    for _ in range(3):
        with pytest.raises(ValueError, match="^document 100: disallowed special token"):
            r50k.encode_batch(marked, allowed_special=set(), disallowed_special="all")
    assert_rows_equal_encode(r50k, docs, r50k.encode_batch(docs))


@needs_data
def test_one_thread_batches_encode_chunk_by_chunk():
    """With one CPU the pool has one thread, and a batch of str encodes chunk
    by chunk as it converts (long strs that are not ASCII into scratch
    memory the next chunk reuses): rows equal encode's for both engines, and
    a lone surrogate late in the list raises as before."""
    script = textwrap.dedent(r"""
        import json, os, sys
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import numpy as np, tessark_rs
        docs = []
        for name in ("multi_man.jsonl", "en_docs.jsonl"):
            with open(os.path.join(sys.argv[1], "corpus", name), encoding="utf-8") as f:
                docs += [json.loads(line)["text"] for line in f][:150]
        docs += ["", "x", "\u00e9" * 3000, "naive caf\u00e9 " * 200]
        for cls, name in ((tessark_rs.BPETokenizer, "llama3.tokenizer.json"),
                          (tessark_rs.SentencePieceTokenizer, "llama2.tokenizer.json")):
            tok = cls.from_hf(os.path.join(sys.argv[1], "tokenizers", name))
            for _ in range(2):
                rows = tok.encode_batch(docs)
                assert len(rows) == len(docs)
                for row, doc in zip(rows, docs):
                    assert np.array_equal(np.asarray(row), tok.encode(doc)), (name, doc[:40])
            try:
                tok.encode_batch(docs + ["a" * 2000 + "\ud800"])
            except UnicodeEncodeError as e:
                assert "surrogates not allowed" in str(e)
            else:
                raise AssertionError("no UnicodeEncodeError")
        print("ok")
    """)
    assert run_script(script, DATA_DIR) == "ok"


def test_results_wrap_native_memory(r50k):
    result = r50k.encode_batch(["Hello world", "", "abc"])
    assert isinstance(result, ak.Array)
    assert str(result.type) == "3 * var * uint32"
    content = result.layout.content.data
    assert content.dtype == np.uint32
    assert not content.flags.owndata  # the native array, not a copy
    assert result.to_list() == [[15496, 995], [], [39305]]
    # The layout is the one unflatten gives (made directly: unflatten's first
    # call in a process is slow).
    assert result.layout.form == ak.unflatten(content, [2, 0, 1]).layout.form
    assert len(r50k.encode_batch([])) == 0
    assert isinstance(r50k.encode_batch([]), ak.Array)


def test_input_forms_agree(r50k):
    docs = ["Hello world", "", "naïve café 123", "a" * 5000]
    expected = r50k.encode_batch(docs).to_list()
    raw = [d.encode() for d in docs]
    sliced = ak.Array(["skip me"] + docs + ["and me"])[1:-1]  # offsets not starting at 0
    for inputs in (
        tuple(docs),
        raw,
        [bytearray(b) for b in raw],
        [raw[0], bytearray(raw[1]), raw[2], bytearray(raw[3])],
        ak.Array(docs),
        ak.Array(raw),
        sliced,
        np.array(docs),
    ):
        assert r50k.encode_batch(inputs).to_list() == expected
    assert r50k.encode_batch(inputs=docs).to_list() == expected


class PathLike:
    def __fspath__(self):
        return "some/file.txt"


@pytest.mark.parametrize(
    "inputs, error, text",
    [
        (
            "a single str",
            TypeError,
            "expected a list of str, a list of bytes, an Arrow array of strings, or an awkward Array of strings",
        ),
        (
            42,
            TypeError,
            "expected a list of str, a list of bytes, an Arrow array of strings, or an awkward Array of strings",
        ),
        (
            iter(["a"]),
            TypeError,
            "expected a list of str, a list of bytes, an Arrow array of strings, or an awkward Array of strings",
        ),
        (
            ["a", b"b"],
            TypeError,
            "all documents in a batch must be of the same type (a list of str or a list of bytes)",
        ),
        (
            [b"a", "b"],
            TypeError,
            "all documents in a batch must be of the same type (a list of str or a list of bytes)",
        ),
        (["a", 1], TypeError, "expected str or bytes, got <class 'int'>"),
        ([None], TypeError, "expected str or bytes, got <class 'NoneType'>"),
        (
            ["a", PathLike()],
            TypeError,
            "expected str or bytes, got <class 'test_batch.PathLike'>; to encode files, use encode_files",
        ),
        (
            ["ok", "ab\ud800"],
            UnicodeEncodeError,
            "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed",
        ),
        (b"bytes itself", TypeError, "expected str or bytes, got <class 'int'>"),
        (
            ak.Array([1, 2, 3]),
            TypeError,
            "awkward input must be an array of strings or bytestrings",
        ),
        (
            ak.Array([[1.5], [2.5]]),
            TypeError,
            "awkward input must be an array of strings or bytestrings",
        ),
        (
            ak.Array([{"x": "a"}]),
            TypeError,
            "awkward input must be an array of strings or bytestrings",
        ),
    ],
)
def test_input_errors(r50k, inputs, error, text):
    with pytest.raises(error) as info:
        r50k.encode_batch(inputs)
    assert str(info.value) == text


def test_awkward_errors_pass_through(r50k):
    # Lists of strings: flattening gives strings of unequal lengths, which
    # awkward itself refuses to turn into a NumPy array.
    with pytest.raises(ValueError) as info:
        r50k.encode_batch(ak.Array([["ab", "c"], ["d"]]))
    assert "awkward input must be" not in str(info.value)
    # With equal lengths the flat content is two-dimensional: refused by us.
    with pytest.raises(
        TypeError, match="^awkward input must be an array of strings or bytestrings$"
    ):
        r50k.encode_batch(ak.Array([["a", "b"], ["c"]]))
    with pytest.raises(TypeError, match="missing required argument|takes|argument"):
        r50k.encode_batch()


def test_without_awkward_rows_are_numpy_arrays():
    script = textwrap.dedent("""
        import sys
        sys.modules["awkward"] = None  # import awkward now raises ImportError
        import numpy as np, tessark_rs
        tok = tessark_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        rows = tok.encode_batch(["Hello world", "", "abc"])
        assert isinstance(rows, list) and len(rows) == 3, rows
        assert all(r.dtype == np.uint32 for r in rows)
        assert [r.tolist() for r in rows] == [[15496, 995], [], [39305]], rows
        assert tok.encode_batch([]) == []
        assert [r.tolist() for r in tok.encode_batch(("x",))] == [[87]]
        many = ["Hello world"] * 40000  # chunks on the pool (awkward is tried meanwhile)
        assert [r.tolist() for r in tok.encode_batch(many)] == [[15496, 995]] * 40000
        print("ok")
    """)
    assert run_script(script, tokenizer_path("r50k_base.tiktoken")) == "ok"


def test_signatures():
    import inspect

    for cls in (tessark_rs.BPETokenizer, tessark_rs.SentencePieceTokenizer):
        keywords = "*, allowed_special=None, disallowed_special=None"
        add = "add_special_tokens=False"
        assert (
            str(inspect.signature(cls.encode_batch))
            == f"(self, /, inputs, {keywords}, skip_nulls=False, output=None, {add}, num_threads=None)"
        )
        assert (
            str(inspect.signature(cls.encode_files))
            == f"(self, /, source, {keywords}, progress=True, format=None, output=None, {add}, num_threads=None)"
        )
        assert str(inspect.signature(cls.write_shards)) == (
            "(self, /, source, out_dir, *, eos=None, dtype=None, shard_tokens=134217728, "
            "threads=None, progress=True, group_bytes=1073741824, window_bytes=33554432, "
            "groups=None, allowed_special=None, disallowed_special=None, format=None, "
            "shard_format='npy', verify='checksum', add_special_tokens=False)"
        )


@needs_data
def test_random_concurrent_batches_and_encode_share_the_object(corpus):
    """Eight threads run encode_batch on one object at once (random document
    orders) while another calls encode: every call succeeds, every batch
    row and every encode result stays right, and reading properties always
    works. TESSARK_STRESS=1 repeats it many more times."""
    tok = tessark_rs.BPETokenizer.from_tiktoken(str(tokenizer_path("r50k_base.tiktoken")))
    docs = corpus["multi_man.jsonl"][:400] + corpus["en_docs.jsonl"][:200]
    expected = [tok.encode(d) for d in docs]
    sample = "Hello world, once more."
    sample_ids = tok.encode(sample).tolist()
    failures, ran = [], [0]
    stop = threading.Event()

    def batches(seed):
        try:
            order = np.random.default_rng(seed).permutation(len(docs))
            for _ in range(3):
                picked = [docs[i] for i in order[:150]]
                result = tok.encode_batch(picked)
                for j, i in enumerate(order[:150]):
                    if not np.array_equal(np.asarray(result[j]), expected[i]):
                        failures.append(f"wrong row for document {i}")
                        return
                order = np.roll(order, 37)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    def single():
        while not stop.is_set():
            try:
                if tok.encode(sample).tolist() != sample_ids:
                    failures.append("wrong ids from encode")
                ran[0] += 1
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
            if tok.vocab_size != 50257:
                failures.append("vocab_size")

    for round_ in range(30 if os.environ.get("TESSARK_STRESS") else 3):
        threads = [threading.Thread(target=batches, args=(round_ * 8 + k,)) for k in range(8)]
        encoder = threading.Thread(target=single)
        encoder.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        encoder.join()
        stop.clear()
        assert not failures, failures[:5]
    assert ran[0] > 0


@needs_data
def test_added_tokens_with_spaces_are_not_cut_by_fragments():
    """A byte-level tokenizer.json of the r50k vocabulary with two added
    tokens holding spaces, one of them placed exactly where the first
    fragment boundary would otherwise fall: the batch gives the ids of
    encode and of HuggingFace tokenizers."""
    sys.path.insert(0, str(ROOT / "tools"))
    from byte_level import tokenizer_json

    base = load("r50k_base.tiktoken")
    vocab = base.vocab
    special = {"<|endoftext|>": 50256, "<x y>": 50257, "a b c": 50258}
    text = tokenizer_json({i: t for i, t in vocab.items() if i < 50256}, base.merges, special)
    ours = tessark_rs.load_hf_json(text)
    reference = hf_tokenizer(text)

    def around(position, token):
        # Digits and spaces have no safe split point; the token's first
        # space lands on `position`.
        filler = ("1 " * position)[: position - token.index(" ")]
        return filler + token

    doc = around(MIB, "<x y>") + " plain words follow" * 10
    doc += around(2 * MIB - len(doc), "a b c") if len(doc) < 2 * MIB else ""
    doc += " and more words <x y> to end with" * 40000
    ids = ours.encode(doc)
    assert ids.tolist() == reference.encode(doc, add_special_tokens=False).ids
    assert 50257 in ids.tolist() and 50258 in ids.tolist()
    row = ours.encode_batch([doc])[0]
    assert np.array_equal(np.asarray(row), ids)


@needs_data
@pytest.mark.parametrize(
    "inputs, text",
    [
        ([b"\xff"], "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 0"),
        (
            [b"fine", b"ab\xe2\x82"],
            "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2",
        ),
        (
            [b"ok", b"x\xe2\x82y", b"\xff"],
            "invalid UTF-8 in document: invalid utf-8 sequence of 2 bytes from index 1",
        ),
        (
            ak.Array([b"ok", b"\xed\xa0\x80"]),
            "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 0",
        ),
    ],
)
def test_sentencepiece_batches_must_be_utf8(inputs, text):
    tok = load("llama2.tokenizer.json")
    with pytest.raises(ValueError) as info:
        tok.encode_batch(inputs)
    assert str(info.value) == text


@needs_data
def test_sentencepiece_long_document_stays_whole(corpus):
    tok = load("llama2.tokenizer.json")
    big = english_text(corpus, 5 * MIB)
    docs = ["a", big, "b" * 10, ""]
    assert_rows_equal_encode(tok, docs, tok.encode_batch(docs))
