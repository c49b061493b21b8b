"""`pretokenizer`, the Python iterator over the r50k scanner (one piece per
step), against the `regex` package running the r50k split pattern.

Zero differences are tolerated: on the r50k rows of the case table, on every
document of the shared corpus, on random documents, and under every
instruction-set form. The bulk scanners of every kind are checked in
test_pretokenizer_kinds.py.
"""

import os
import subprocess
import sys

import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, needs_data
from pretokenizer_reference import R50K_PATTERN, cases_of, oracle_pieces
from random_text import random_documents


def pieces(text: str):
    return [p.decode("utf-8") for p in tessark_rs.pretokenizer(text.encode("utf-8"))]


@pytest.mark.parametrize("text, expected", cases_of("r50k"))
def test_pattern_cases(text, expected):
    assert pieces(text) == expected
    assert oracle_pieces("r50k", text) == expected


def test_pieces_are_bytes_and_tile_the_input():
    data = "Mixed: naïve café, 12 345 \u3000 don't\r\n".encode()
    out = list(tessark_rs.pretokenizer(data))
    assert all(type(p) is bytes for p in out)
    assert b"".join(out) == data


def test_iterator_protocol():
    it = tessark_rs.pretokenizer(b"Hello world")
    assert iter(it) is it
    assert next(it) == b"Hello"
    assert next(it) == b" world"
    for _ in range(2):  # stays exhausted
        with pytest.raises(StopIteration):
            next(it)
    assert list(tessark_rs.pretokenizer(b"")) == []


class Bytes(bytes):
    pass


def test_argument_types():
    assert list(tessark_rs.pretokenizer(Bytes(b"a b"))) == [b"a", b" b"]
    assert list(tessark_rs.pretokenizer(text=b"a b")) == [b"a", b" b"]
    for bad in ["text", bytearray(b"x"), memoryview(b"x"), 5, None]:
        with pytest.raises(TypeError, match="text"):
            tessark_rs.pretokenizer(bad)
    with pytest.raises(TypeError):
        tessark_rs.pretokenizer()
    with pytest.raises(TypeError):
        tessark_rs.pretokenizer(b"a", b"b")
    with pytest.raises(TypeError):
        tessark_rs.pretokenizer(b"a", text=b"b")
    with pytest.raises(TypeError):
        tessark_rs.pretokenizer(txt=b"a")
    with pytest.raises(TypeError):
        tessark_rs.PretokenizerIter()


def test_invalid_utf8_never_breaks_tiling():
    import random

    rng = random.Random(5)
    for _ in range(2000):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
        out = list(tessark_rs.pretokenizer(data))
        assert b"".join(out) == data
        assert all(out)


def differences(texts):
    """Documents where our pieces differ from the regex package's."""
    bad = []
    for text in texts:
        if pieces(text) != oracle_pieces("r50k", text):
            bad.append(text)
    return bad


def test_random_documents_match_regex():
    docs = random_documents(seed=1234, count=100_000, max_len=200)
    bad = differences(docs)
    assert not bad, f"{len(bad)} differences, first: {bad[0]!r}"


def test_long_random_documents_match_regex():
    docs = random_documents(seed=99, count=300, max_len=20_000)
    bad = differences(docs)
    assert not bad, f"{len(bad)} differences, first: {bad[0][:200]!r}"


@needs_data
def test_shared_corpus_matches_regex(corpus):
    for name, docs in corpus.items():
        bad = differences(docs)
        assert not bad, f"{name}: {len(bad)} differing documents"


@pytest.mark.parametrize("isa", ["scalar", "avx2", "avx512"])
def test_every_instruction_set_form(isa):
    """The forced form (or the best the processor has) gives the regex pieces."""
    code = (
        "import sys, regex, tessark_rs\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from random_text import random_documents\n"
        f"pat = regex.compile({R50K_PATTERN!r})\n"
        "docs = random_documents(seed=77, count=3000, max_len=1500)\n"
        "bad = [d for d in docs if [p.decode() for p in tessark_rs.pretokenizer(d.encode())]"
        " != pat.findall(d)]\n"
        "print(len(bad))\n"
    )
    env = dict(os.environ, TESSARK_RS_ISA=isa)
    out = subprocess.run(
        [sys.executable, "-c", code, os.path.dirname(__file__)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        timeout=CHILD_TIMEOUT,
    )
    assert out.stdout.strip() == "0"
