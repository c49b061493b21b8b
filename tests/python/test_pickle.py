"""Pickling: a tokenizer pickles its whole model (no path), so it unpickles in
another process without the file it was loaded from and gives the same ids,
special tokens and settings; the state is versioned, compact, and refused
with a clear message when it is not one. File sources pickle as their
constructor call; the pretokenizer iterator refuses. Process pools (spawn
and fork) get working tokenizers.
"""

import copy
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import pytest
import tessark_rs
from conftest import needs_data, tokenizer_path
from random_text import random_documents
from test_tokenizer_class import MAKERS

PACKAGE_PARENT = str(Path(tessark_rs.__file__).resolve().parents[1])

FILES = [
    "r50k_base.tiktoken",
    "cl100k_base.tiktoken",
    "llama3.tokenizer.json",
    "qwen3.tokenizer.json",
    "deepseek_v3.tokenizer.json",
    "llama2.tokenizer.json",
]


def load(path):
    path = str(path)
    if path.endswith(".tiktoken"):
        return tessark_rs.BPETokenizer.from_tiktoken(path)
    with open(path, "rb") as f:
        return tessark_rs.load_hf_json(f.read())


def describe(tok, docs):
    """What must survive pickling: ids of the documents, special tokens, and
    the settings repr shows."""
    return {
        "repr": repr(tok),
        "special_tokens": dict(tok.special_tokens),
        "vocab_size": tok.vocab_size,
        "ids": [tok.encode(d).tolist() for d in docs],
    }


UNPICKLE = """
import pickle, sys
sys.path.insert(0, sys.argv[3])
import test_pickle
with open(sys.argv[1], "rb") as f:
    tokenizers, docs = pickle.load(f)
with open(sys.argv[2], "wb") as f:
    pickle.dump([test_pickle.describe(t, docs) for t in tokenizers], f)
"""


@needs_data
@pytest.mark.timeout(600)
def test_unpickled_in_another_process_without_the_files(corpus, tmp_path):
    docs = [d for name in corpus for d in corpus[name][:40]]
    docs += random_documents(3, 40)
    originals, expected = [], []
    for name in FILES:
        copied = tmp_path / name
        shutil.copy(tokenizer_path(name), copied)
        tok = load(copied)
        copied.unlink()  # the child cannot read it, nor the reference data
        originals.append(tok)
        expected.append(describe(tok, docs))
    (tmp_path / "in.pkl").write_bytes(pickle.dumps((originals, docs)))
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, HOME=str(tmp_path))
    env["TESSARK_DATA_DIR"] = str(tmp_path / "no-data")
    subprocess.run(
        [sys.executable, "-c", UNPICKLE, tmp_path / "in.pkl", tmp_path / "out.pkl"]
        + [str(Path(__file__).parent)],
        env=env,
        check=True,
        timeout=400,
    )
    got = pickle.loads((tmp_path / "out.pkl").read_bytes())
    for name, want, have in zip(FILES, expected, got):
        assert have == want, name


@needs_data
@pytest.mark.parametrize("name", FILES)
def test_state_is_no_larger_than_the_file(name):
    tok = load(tokenizer_path(name))
    state = tok.__reduce__()[1][0]
    assert len(state) <= os.path.getsize(tokenizer_path(name))
    assert tok.__reduce__()[1][0] is state  # made once per object
    assert len(pickle.dumps(tok)) < len(state) + 200


@pytest.mark.parametrize("name", MAKERS)
def test_round_trip_in_process(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    docs = random_documents(5, 30)
    for other in [pickle.loads(pickle.dumps(tok)), copy.copy(tok), copy.deepcopy(tok)]:
        assert type(other) is type(tok)
        assert describe(other, docs) == describe(tok, docs)
        assert other.vocab == tok.vocab and other.merges == tok.merges


def state_of(tok):
    return tok.__reduce__()[1][0]


@pytest.mark.parametrize("name", MAKERS)
def test_states_that_are_not_one_are_refused(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    cls = type(tok)
    state = state_of(tok)
    newer = state[:4] + (4).to_bytes(4, "little") + state[8:]
    other = [n for n in MAKERS if n != name][0]
    cases = [
        (b"", "not a saved tokenizer model"),
        (b"\x80\x04junk", "not a saved tokenizer model"),
        (
            newer,
            "the saved model has format version 4, and this build of tessark_rs reads "
            "format version 3 (it was saved by a newer release)",
        ),
        (state[:-3], "corrupt saved model"),
        (state_of(MAKERS[other](tmp_path)), "the saved model is for the "),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as e:
            cls._from_state(bad)
        assert str(e.value).startswith(message)
    with pytest.raises(TypeError):
        cls._from_state(bytearray(state))


@pytest.mark.parametrize("name", MAKERS)
def test_damaged_states_are_refused_by_their_checksum(name, tmp_path):
    # A state stored uncompressed had no check at all: some bit flips loaded
    # as another model and broke decode(encode(x)) == x. Every state carries
    # its CRC-32 now, compressed or not.
    import random
    import zlib

    tok = MAKERS[name](tmp_path)
    cls = type(tok)
    restore, (state, checksum) = tok.__reduce__()
    assert checksum == zlib.crc32(state)
    rng = random.Random(3)
    for _ in range(80):
        damaged = bytearray(state)
        damaged[rng.randrange(len(state))] ^= 1 << rng.randrange(8)
        with pytest.raises(ValueError, match="corrupt saved model: its checksum does not match"):
            restore(bytes(damaged), checksum)
    # A state pickled before states carried a checksum still loads.
    old = cls._from_state(state)
    assert old.encode("hi hi!").tolist() == tok.encode("hi hi!").tolist()
    with pytest.raises(TypeError, match="argument 'checksum'"):
        cls._from_state(state, "x")


def encode_all(args):
    tok, docs = args
    return [tok.encode(d).tolist() for d in docs]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("method", ["spawn", "fork"])
@pytest.mark.parametrize("name", MAKERS)
def test_process_pool(method, name, tmp_path):
    tok = MAKERS[name](tmp_path)
    docs = random_documents(9, 24)
    expected = encode_all((tok, docs))
    batch = [np.asarray(r).tolist() for r in tok.encode_batch(docs)]
    assert batch == expected
    context = multiprocessing.get_context(method)
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        parts = list(pool.map(encode_all, [(tok, docs[k::3]) for k in range(3)]))
        rows = list(pool.map(tok.encode_batch, [docs]))
    got = [None] * len(docs)
    for k, part in enumerate(parts):
        got[k::3] = part
    assert got == expected
    assert [np.asarray(r).tolist() for r in rows[0]] == expected


def test_file_sources_pickle_as_their_constructor_call(tmp_path):
    undecodable = os.fsdecode(b"caf\xe9.txt")  # surrogate-escaped on UTF-8 systems
    sources = [
        tessark_rs.TextFileSource([tmp_path / "a.txt", "b.txt.gz"]),
        tessark_rs.TextFileSource(["a.txt", undecodable], separator=b"\x00<|x|>"),
        tessark_rs.TextFileSource([], separator=[10, 10]),
        tessark_rs.JsonlFileSource(["c.jsonl.zst"]),
        tessark_rs.JsonlFileSource(["d.jsonl"], field="body ☃"),
    ]
    for source in sources:
        back = pickle.loads(pickle.dumps(source))
        assert type(back) is type(source)
        assert repr(back) == repr(source)
        assert back.__reduce__() == source.__reduce__()
    assert sources[1].__reduce__()[1] == (["a.txt", undecodable], b"\x00<|x|>")
    assert sources[4].__reduce__()[1] == (["d.jsonl"], "body ☃")


def test_file_source_pickled_encodes_the_same(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"one<|x|>two three<|x|>")
    tok = MAKERS["BPETokenizer"](tmp_path)
    source = tessark_rs.TextFileSource([tmp_path / "a.txt"], separator=b"<|x|>")
    want = [np.asarray(r).tolist() for r in tok.encode_files(source)]
    got = [np.asarray(r).tolist() for r in tok.encode_files(pickle.loads(pickle.dumps(source)))]
    assert got == want and len(got) == 2


def test_pretokenizer_iterator_refuses_to_pickle():
    it = tessark_rs.pretokenizer(b"Hello world")
    with pytest.raises(TypeError) as e:
        pickle.dumps(it)
    assert str(e.value) == (
        "cannot pickle 'PretokenizerIter' object: pickle the bytes and call pretokenizer() on "
        "them again"
    )
    assert list(it) == [b"Hello", b" world"]  # the refusal leaves it usable
