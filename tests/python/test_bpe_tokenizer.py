"""`BPETokenizer` from rank files against `tiktoken` built from the same ranks.

Zero differences are tolerated: the cases and long pretokens give exactly
tiktoken's ids (the shared corpus and random documents under every
special-token setting are in test_public_encodings), and decoding gives back
the input bytes. The rest checks the Python surface: argument conversion,
errors, properties, signatures.
"""

import base64
import inspect
import pathlib
import random
import types

import numpy as np
import pytest
import tessark_rs
import tiktoken_reference as tr
from conftest import needs_data, tokenizer_path

EOT = "<|endoftext|>"
RANK_FILES = ["r50k_base.tiktoken", "cl100k_base.tiktoken"]


_pairs = {}


def pair(name):
    """(ours, tiktoken's encoding of that name over the same ranks) for one
    rank file, built once per session."""
    if name not in _pairs:
        path = tokenizer_path(name)
        reference = tr.public_encoding(name.split(".")[0], tr.read_ranks(path))
        _pairs[name] = (tessark_rs.BPETokenizer.from_tiktoken(str(path)), reference)
    return _pairs[name]


@pytest.fixture(scope="module")
def r50k():
    return pair("r50k_base.tiktoken")[0]


def assert_same_ids(ours, reference, text):
    got = ours.encode(text)
    want = np.array(reference.encode(text, allowed_special="all"), dtype=np.uint32)
    if not np.array_equal(got, want):
        first = (
            int(np.argmax(got[: len(want)] != want[: len(got)])) if len(got) and len(want) else 0
        )
        pytest.fail(
            f"ids differ at {first} for {text[:200]!r}: {got[first : first + 8]} vs {want[first : first + 8]}"
        )
    assert ours.decode(got) == text.encode("utf-8")


@needs_data
@pytest.mark.parametrize("name", RANK_FILES)
@pytest.mark.parametrize(
    "text",
    [
        "",
        EOT,
        EOT + EOT,
        "Hello" + EOT,
        EOT + " Hello",
        "a " + EOT + " b",
        "<|endoftext|",
        "<|endoftext|>>" + "<<|endoftext|>",
        "don't " + EOT + "'s",
        " " * 1000,
        "x" * 5000,
        "  \n\n" + EOT + "\n\n  ",
        "日本語のテキスト" + EOT + "中文",
        "\U0001f600\U0001f44d " * 50,
    ],
)
def test_cases_match_tiktoken(name, text):
    ours, reference = pair(name)
    assert_same_ids(ours, reference, text)


@needs_data
def test_long_single_pretokens_match_tiktoken():
    ours, reference = pair("r50k_base.tiktoken")
    rng = random.Random(5)
    letters = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(3000))
    for text in ["a" * 3000, letters, " " + letters, "!" * 2000, "ab" * 1500]:
        assert_same_ids(ours, reference, text)
    # Far past where the quadratic reference is usable: just round-trip.
    big = "z" * 300_000 + " " + letters * 30
    assert ours.decode(ours.encode(big)) == big.encode()


@needs_data
def test_document_inputs(r50k):
    empty = r50k.encode("")
    assert empty.dtype == np.uint32 and empty.shape == (0,)
    assert r50k.encode(b"").shape == (0,)
    text = "Grüße, naïve café! 123"
    ids = r50k.encode(text)
    assert ids.dtype == np.uint32 and ids.ndim == 1
    assert ids.base is not None and ids.flags.writeable
    np.testing.assert_array_equal(r50k.encode(text.encode()), ids)
    np.testing.assert_array_equal(r50k.encode(bytearray(text.encode())), ids)
    np.testing.assert_array_equal(r50k.encode(input=text), ids)
    # Bytes that are not UTF-8 encode as bytes and decode back.
    raw = b"\xff\xfe abc \x80"
    assert r50k.decode(r50k.encode(raw)) == raw


class _Text(str):
    pass


@needs_data
def test_long_str_documents_encode_as_their_utf8(r50k):
    # A long str that is not ASCII is converted to UTF-8 by the module itself
    # (not through the copy CPython keeps): every width of str, lengths on
    # both sides of where that starts, a str subclass, and a lone surrogate
    # far in, which must still raise the codec's error.
    pieces = ["Grüße ", "naïve ", "日本語の文書 ", "Ünïcödé ", "emoji 😀🎉 ", "plain ascii text "]
    for n in [1000, 1023, 1024, 1025, 5000]:
        for width in [pieces[:2], pieces[2:3], pieces[4:5], pieces]:
            text = ("".join(width) * (n // 5 + 1))[:n]
            ids = r50k.encode(text)
            np.testing.assert_array_equal(ids, r50k.encode(text.encode()))
            np.testing.assert_array_equal(r50k.encode_ordinary(_Text(text)), ids)
    with pytest.raises(UnicodeEncodeError) as e:
        r50k.encode("ü" * 3000 + "\ud800")
    assert e.value.start == 3000 and e.value.reason == "surrogates not allowed"


@needs_data
def test_document_input_errors(r50k):
    with pytest.raises(TypeError) as e:
        r50k.encode(42)
    assert str(e.value) == "expected str or bytes, got <class 'int'>"
    with pytest.raises(TypeError) as e:
        r50k.encode(pathlib.Path("x.txt"))
    assert str(e.value) == (
        f"expected str or bytes, got {type(pathlib.Path('x.txt'))}; to encode files, use encode_files"
    )
    with pytest.raises(UnicodeEncodeError) as e:
        r50k.encode("lone \ud800 surrogate")
    assert str(e.value) == (
        "'utf-8' codec can't encode character '\\ud800' in position 5: surrogates not allowed"
    )
    for bad in [None, memoryview(b"x"), ["a"]]:
        with pytest.raises(TypeError):
            r50k.encode(bad)
    with pytest.raises(TypeError):
        r50k.encode()
    with pytest.raises(TypeError):
        r50k.encode("a", "b")
    with pytest.raises(TypeError):
        r50k.encode(text="a")


@needs_data
def test_decode_inputs(r50k):
    ids = r50k.encode("Hello world, decode me")
    want = b"Hello world, decode me"
    for tokens in [
        ids,
        list(ids),
        tuple(int(i) for i in ids),
        ids.astype(np.int64),
        ids.astype(np.dtype(">u4")),
    ]:
        assert r50k.decode(tokens) == want
    assert r50k.decode([]) == b""
    assert r50k.decode(np.array([], dtype=np.uint32)) == b""
    assert r50k.decode(tokens=[15496]) == b"Hello"
    doubled = np.repeat(ids, 2)[::2]
    with pytest.raises(TypeError) as e:
        r50k.decode(doubled)
    assert str(e.value) == "The given array is not contiguous or is misaligned."
    misaligned = np.frombuffer(b"\0" + ids.tobytes(), dtype=np.uint8)[1:].view(np.uint32)
    assert not misaligned.flags.aligned
    with pytest.raises(TypeError) as e:
        r50k.decode(misaligned)
    assert str(e.value) == "The given array is not contiguous or is misaligned."
    for bad in ["abc", 5, None, [1.5], [[1]]]:
        with pytest.raises(TypeError):
            r50k.decode(bad)
    for bad in [[-1], [2**32], [0, 2**70]]:
        with pytest.raises(OverflowError) as e:
            r50k.decode(bad)
        assert str(e.value) == "out of range integral type conversion attempted"


@needs_data
def test_decode_refuses_ids_past_the_vocabulary(r50k):
    assert r50k.decode([50256]) == EOT.encode()
    for bad in ([50257], np.array([1, 2**32 - 1], dtype=np.uint32)):
        with pytest.raises(ValueError) as e:
            r50k.decode(bad)
        assert str(bad[-1]) in str(e.value)


@needs_data
def test_properties(r50k):
    assert r50k.vocab_size == 50257
    vocab = r50k.vocab
    assert len(vocab) == 50257 and list(vocab) == sorted(vocab)
    assert vocab[50256] == EOT.encode()
    assert vocab[0] == b"!" and vocab[198] == b"\n"
    # Built once and kept, read-only.
    assert r50k.vocab is vocab and isinstance(vocab, types.MappingProxyType)
    with pytest.raises(TypeError):
        vocab[0] = b"?"
    merges = r50k.merges
    assert r50k.merges is merges and isinstance(merges, tuple)
    assert len(merges) == 50000
    assert merges[:3] == ((b" ", b"t"), (b" ", b"a"), (b"h", b"e"))
    # Merge i makes token 256 + i of a rank vocabulary.
    assert all(left + right == vocab[256 + i] for i, (left, right) in enumerate(merges))
    with pytest.raises(AttributeError):
        r50k.vocab_size = 3
    with pytest.raises(AttributeError):
        del r50k.vocab


def write_rank_file(path, tokens):
    path.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % i for i, t in enumerate(tokens)))
    return path


def byte_tokens():
    return [bytes([b]) for b in range(256)]


def test_from_tiktoken_small_file(tmp_path):
    path = write_rank_file(
        tmp_path / "small.tiktoken", byte_tokens() + [b"he", b"hel", b"\x80\x80"]
    )
    # No public encoding: the r50k split and EOT after the last rank, as the
    # warning says.
    for arg in [str(path), path]:
        with pytest.warns(UserWarning, match="gets the r50k split and the special token"):
            t = tessark_rs.BPETokenizer.from_tiktoken(arg)
        assert t.vocab_size == 260
        assert t.vocab[259] == EOT.encode()
        assert t.encode("help" + EOT).tolist() == [257, ord("p"), 259]
    with pytest.warns(UserWarning):
        assert tessark_rs.BPETokenizer.from_tiktoken(path=str(path)).vocab_size == 260


def test_from_tiktoken_errors(tmp_path):
    missing = tmp_path / "missing.tiktoken"
    with pytest.raises(RuntimeError) as e:
        tessark_rs.BPETokenizer.from_tiktoken(str(missing))
    text = str(e.value)
    assert text.startswith(
        f"Failed to read {missing}\n\nCaused by:\n    {missing}: No such file or directory"
    )
    assert "\n\nLocation:\n    " in text

    bad = tmp_path / "bad.tiktoken"
    bad.write_bytes(b"IQ== 0\nIg== 0\n")
    with pytest.raises(
        RuntimeError, match="^Malformed rank file: line 2 has rank 0, given on line 1 already"
    ):
        tessark_rs.BPETokenizer.from_tiktoken(bad)
    bad.write_bytes(b"IQ== 0\n\xff\n")
    with pytest.raises(RuntimeError, match="^stream did not contain valid UTF-8"):
        tessark_rs.BPETokenizer.from_tiktoken(bad)
    write_rank_file(bad, byte_tokens()[1:])
    with pytest.raises(
        RuntimeError, match="^Byte remapping failed: no single-byte vocab entry for byte 0x00"
    ):
        tessark_rs.BPETokenizer.from_tiktoken(bad)

    for wrong in [b"/some/path", 3, None]:
        with pytest.raises(TypeError, match="path"):
            tessark_rs.BPETokenizer.from_tiktoken(wrong)
    with pytest.raises(TypeError):
        tessark_rs.BPETokenizer.from_tiktoken()


def test_default_constructor(tmp_path, monkeypatch):
    monkeypatch.setenv("USERPROFILE", str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        tessark_rs.BPETokenizer()
    assert str(e.value).startswith(f"Failed to read {tmp_path}/data/tokenizers/r50k_base.tiktoken")
    # It says where the file comes from and what loads another; nothing is fetched.
    message = str(e.value).split("\n\n")[0]
    for part in ["tiktoken's published r50k_base.tiktoken", "from_tiktoken(path)", "downloaded"]:
        assert part in message, message
    assert not (tmp_path / "data").exists()
    folder = tmp_path / "data" / "tokenizers"
    folder.mkdir(parents=True)
    write_rank_file(folder / "r50k_base.tiktoken", byte_tokens() + [b"ab"])
    with pytest.warns(UserWarning, match="r50k_base.tiktoken is none of the public encodings"):
        t = tessark_rs.BPETokenizer()
    assert t.vocab_size == 258 and t.encode("ab").tolist() == [256]
    # Without USERPROFILE the home directory is used.
    monkeypatch.delenv("USERPROFILE")
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.warns(UserWarning):
        assert tessark_rs.BPETokenizer().vocab_size == 258
    with pytest.raises(TypeError):
        tessark_rs.BPETokenizer("x")


def test_class_surface():
    cls = tessark_rs.BPETokenizer
    assert str(inspect.signature(cls)) == "()"
    assert (
        str(inspect.signature(cls.from_tiktoken)) == "(path, *, pattern=None, special_tokens=None)"
    )
    assert (
        str(inspect.signature(cls.encode))
        == "(self, /, input, *, allowed_special=None, disallowed_special=None, "
        "add_special_tokens=False)"
    )
    assert str(inspect.signature(cls.encode_ordinary)) == "(self, /, input)"
    assert str(inspect.signature(cls.decode)) == "(self, /, tokens, *, skip_special_tokens=False)"
