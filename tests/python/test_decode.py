"""Decoding: decode (bytes), decode_str (str, with a codec error handler),
the batch forms over every shape of rows encode_batch returns, and
skip_special_tokens (the added tokens left out). Compared with tiktoken and
HuggingFace tokenizers on the ids of real documents, cut anywhere (inside a
character too), and on random ids.
"""

import base64
import random
import time

import awkward as ak
import numpy as np
import pytest
import tessark_rs
from conftest import needs_data, tokenizer_path
from hf_reference import hf_tokenizer
from random_text import random_documents
from test_tokenizer_class import MAKERS, small_sentencepiece

EOT = "<|endoftext|>"
HF_FILES = [
    "llama3.tokenizer.json",
    "qwen3.tokenizer.json",
    "deepseek_v3.tokenizer.json",
    "llama2.tokenizer.json",
]


def tiktoken_pair(rank):
    """Ours and tiktoken's public encoding over the same rank file."""
    import tiktoken_reference as tr

    path = tokenizer_path(f"{rank}.tiktoken")
    enc = tr.public_encoding(rank, tr.read_ranks(path))
    return tessark_rs.BPETokenizer.from_tiktoken(path), enc


def id_sequences(tok, docs, seed):
    """The ids of each document, a prefix of them cut at a random place, and
    random ids over the whole vocabulary (added tokens included)."""
    rng = random.Random(seed)
    out = []
    for doc in docs:
        ids = tok.encode(doc).tolist()
        out += [ids, ids[: rng.randint(0, len(ids))], ids[rng.randint(0, len(ids)) :]]
    specials = list(tok.special_tokens.values())
    for _ in range(300):
        seq = [rng.randrange(tok.vocab_size) for _ in range(rng.randint(0, 12))]
        if specials and rng.random() < 0.5:
            seq.insert(rng.randint(0, len(seq)), rng.choice(specials))
        out.append(seq)
    return out


@needs_data
@pytest.mark.parametrize("rank", ["r50k_base", "cl100k_base"])
def test_decode_matches_tiktoken(rank, corpus):
    ours, enc = tiktoken_pair(rank)
    docs = [d for name in corpus for d in corpus[name][:60]] + random_documents(2, 60)
    for ids in id_sequences(ours, docs, seed=3):
        assert ours.decode(ids) == enc.decode_bytes(ids)
        assert ours.decode_str(ids) == enc.decode(ids)  # both replace bad bytes with U+FFFD
        assert ours.decode_str(ids, errors="ignore") == enc.decode(ids, errors="ignore")
    eot = enc.encode_single_token(EOT)
    assert ours.decode_str([eot, 15496, eot], skip_special_tokens=True) == enc.decode([15496])


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", HF_FILES)
def test_decode_str_matches_tokenizers(name, corpus):
    """decode_str(ids) is tokenizers' decode(ids); with skip_special_tokens it
    is tokenizers' decode of the ids without the added tokens (tokenizers
    itself keeps the added tokens it does not mark special)."""
    path = tokenizer_path(name)
    hf = hf_tokenizer(path)
    ours = tessark_rs.load_hf_json(path.read_bytes())
    added = set(ours.special_tokens.values())
    assert added == set(hf.added_tokens)
    docs = [d for file in corpus for d in corpus[file][:25]] + random_documents(4, 40)
    for ids in id_sequences(ours, docs, seed=5):
        assert ours.decode_str(ids) == hf.decode(ids, skip_special_tokens=False), ids
        plain = [i for i in ids if i not in added]
        assert ours.decode_str(ids, skip_special_tokens=True) == hf.decode(plain), ids


def as_rows(result):
    return [np.asarray(row).tolist() for row in result]


@pytest.mark.parametrize("name", MAKERS)
def test_batch_decoding_takes_every_shape_of_rows(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    docs = ["", "hi hi!"] + random_documents(6, 30)
    result = tok.encode_batch(docs)
    lists = as_rows(result)
    expected = [tok.decode(ids) for ids in lists]
    texts = [tok.decode_str(ids) for ids in lists]
    shapes = [
        result,  # awkward, uint32 content read in place
        [np.asarray(row) for row in result],  # what encode_batch gives without awkward
        lists,
        tuple(tuple(ids) for ids in lists),
        ak.Array(lists),  # int64 content
        np.array([[1, 2], [3, 4]], dtype=np.uint32),  # a 2-D array is a sequence of rows
    ]
    for rows in shapes[:-1]:
        assert tok.decode_batch(rows) == expected
        assert tok.decode_str_batch(rows) == texts
    assert tok.decode_batch(shapes[-1]) == [tok.decode([1, 2]), tok.decode([3, 4])]
    assert tok.decode_batch([]) == [] == tok.decode_str_batch(ak.Array(lists[:0]))


@pytest.mark.parametrize("name", MAKERS)
def test_decoding_errors(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    n = tok.vocab_size
    for call in (tok.decode, tok.decode_str):
        with pytest.raises(ValueError, match=f"^token id {n} is out of range"):
            call([1, n])
        with pytest.raises(TypeError):
            call("hi")
        with pytest.raises(TypeError):
            call([1], True)  # the options are keyword-only
    for call in (tok.decode_batch, tok.decode_str_batch):
        with pytest.raises(ValueError) as e:
            call([[1], [2, n + 1]])
        assert str(e.value) == f"row 1: token id {n + 1} is out of range (vocab_size is {n})"
        with pytest.raises(TypeError) as e:
            call([[1], "hi"])
        assert str(e.value) == "row 1: expected a sequence of token ids, got a str"
        for bad in ("hi", b"hi", 3, ak.Array([1, 2])):
            with pytest.raises(TypeError):
                call(bad)
    with pytest.raises(TypeError, match="argument 'errors': expected str"):
        tok.decode_str([1], errors=None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'errors'"):
        tok.decode([1], errors="strict")


def test_decode_str_error_handlers(tmp_path):
    tok = MAKERS["BPETokenizer"](tmp_path)
    ids = tok.encode(b"ok \xff\xc3").tolist()
    assert tok.decode_str(ids) == "ok \ufffd\ufffd"
    assert tok.decode_str(ids, errors="ignore") == "ok "
    assert tok.decode_str(ids, errors="surrogateescape").encode("utf-8", "surrogateescape") == (
        b"ok \xff\xc3"
    )
    with pytest.raises(UnicodeDecodeError):
        tok.decode_str(ids, errors="strict")


def test_skip_special_tokens(tmp_path):
    tok = MAKERS["BPETokenizer"](tmp_path)
    eot = tok.special_tokens[EOT]
    ids = tok.encode(f"{EOT}hi{EOT}{EOT} hi{EOT}")
    assert ids.tolist().count(eot) == 4
    assert tok.decode(ids) == f"{EOT}hi{EOT}{EOT} hi{EOT}".encode()
    assert tok.decode(ids, skip_special_tokens=True) == b"hi hi"
    assert tok.decode_str(ids, skip_special_tokens=True) == "hi hi"
    assert tok.decode_batch([ids, [eot]], skip_special_tokens=True) == [b"hi hi", b""]
    assert tok.decode_str_batch([ids], skip_special_tokens=True) == ["hi hi"]


def holed_bpe(tmp_path):
    """Ranks 0..255 and "hi" at 300: ids 256..299 name no token."""
    ranks = [(bytes([b]), b) for b in range(256)] + [(b"hi", 300)]
    path = tmp_path / "holed.tiktoken"
    path.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % i for t, i in ranks))
    return tessark_rs.BPETokenizer.from_tiktoken(path), 256


def holed_sentencepiece(tmp_path):
    """Two ids between "i" and "hi" name no token."""
    tok = small_sentencepiece(tmp_path, gap=2)
    return tok, tok.token_to_id("i") + 1


@pytest.mark.parametrize("make", [holed_bpe, holed_sentencepiece])
def test_an_id_in_a_gap_of_the_vocabulary_is_refused(make, tmp_path):
    """An id below vocab_size that names no token raises as an id past the
    vocabulary does, in every decode form (it once decoded to nothing)."""
    tok, hole = make(tmp_path)
    assert hole < tok.vocab_size and tok.id_to_token(hole) is None
    hi = tok.token_to_id("hi")
    message = f"token id {hole} names no token (a gap in the vocabulary)"
    for ids in ([hole], [hi, hole, hi], np.array([hi, hole], dtype=np.uint32)):
        for call in (tok.decode, tok.decode_str):
            with pytest.raises(ValueError) as e:
                call(ids)
            assert str(e.value) == message
    rows = [[hi]] * 20_000 + [[hi, hole]]  # long enough to decode in parallel
    for batch in (rows[-3:], rows):
        for call in (tok.decode_batch, tok.decode_str_batch):
            with pytest.raises(ValueError) as e:
                call(batch)
            assert str(e.value) == f"row {len(batch) - 1}: {message}"
    assert tok.decode([hi]) == tok.decode_batch([[hi]])[0]  # the refusals changed nothing


def test_a_batch_of_many_rows_converts_in_linear_time(tmp_path):
    """Rows given as lists are appended to one id buffer, which once grew by
    exactly one row at a time: seconds of copying for a few million ids."""
    tok = MAKERS["BPETokenizer"](tmp_path)
    rows = [[104, 105] * 250] * 10_000  # 5 million ids
    start = time.perf_counter()
    decoded = tok.decode_batch(rows)
    assert time.perf_counter() - start < 2.0
    assert decoded == [b"hi" * 250] * 10_000
