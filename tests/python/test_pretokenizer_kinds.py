"""Every pretokenizer kind's scanner against the `regex` package.

The scanners are reached through the native tool `pretokenize_pieces` (it
reads length-prefixed documents on stdin and writes piece end offsets), so
each instruction-set form can be forced: the scalar matcher alone, the block
step over portable masks, AVX2 and AVX-512. Its folder is $TESSARK_NATIVE_DIR
(default build/native). Zero differences are tolerated, on the table of cases,
on every document of the shared corpus and on random documents with fixed
seeds. The kinds, their patterns and the oracle are in pretokenizer_reference.
"""

import os
import struct
import subprocess

import pytest
import regex
from conftest import CHILD_TIMEOUT, NATIVE_DIR, needs_data
from pretokenizer_reference import CL100K_SECOND_FORM, KINDS, cases_of, oracle_pieces
from random_text import random_documents

TOOL = NATIVE_DIR / "pretokenize_pieces"
STRESS = os.environ.get("TESSARK_STRESS") == "1"

needs_tool = pytest.mark.skipif(
    not TOOL.exists(),
    reason=f"native tool not built: {TOOL} (run `make native` or set TESSARK_NATIVE_DIR)",
)
pytestmark = needs_tool

FORMS = ["scalar", "portable", "avx2", "avx512"]


def byte_ends(pieces):
    ends, total = [], 0
    for piece in pieces:
        total += len(piece.encode("utf-8"))
        ends.append(total)
    return ends


def run_tool(kind, form, docs):
    """The tool's raw output for the documents; None when the processor lacks the form."""
    data = b"".join(struct.pack("<I", len(d)) + d for d in (doc.encode("utf-8") for doc in docs))
    run = subprocess.run(
        [str(TOOL), "--kind", kind, "--form", form],
        input=data,
        capture_output=True,
        timeout=CHILD_TIMEOUT,
    )
    if run.returncode == 3:
        return None
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return run.stdout


def decode_output(out, count):
    offset, result = 0, []
    for _ in range(count):
        (n,) = struct.unpack_from("<I", out, offset)
        result.append(list(struct.unpack_from(f"<{n}I", out, offset + 4)))
        offset += 4 + 4 * n
    assert offset == len(out)
    return result


def encode_output(all_ends):
    return b"".join(struct.pack(f"<I{len(e)}I", len(e), *e) for e in all_ends)


def native_ends(kind, form, docs):
    """Piece end offsets of every document; None when the processor lacks the form."""
    out = run_tool(kind, form, docs)
    return None if out is None else decode_output(out, len(docs))


def first_difference(doc, got, want):
    data = doc.encode("utf-8")
    k = next(k for k in range(len(got) + 1) if k >= len(got) or k >= len(want) or got[k] != want[k])
    start = got[k - 1] if k else 0
    return (
        f"at byte {start} of {data[max(0, start - 20) : start + 40]!r}: got end "
        f"{got[k] if k < len(got) else None}, want {want[k] if k < len(want) else None}"
    )


def assert_all_forms_match(kind, docs, label):
    want = [byte_ends(oracle_pieces(kind, doc)) for doc in docs]
    want_bytes = encode_output(want)
    checked = 0
    for form in FORMS:
        out = run_tool(kind, form, docs)
        if out is None:
            continue
        checked += 1
        if out == want_bytes:
            continue
        got = decode_output(out, len(docs))
        bad = [k for k in range(len(docs)) if got[k] != want[k]]
        pytest.fail(
            f"{kind} {form} on {label}: {len(bad)} differing documents, first "
            + first_difference(docs[bad[0]], got[bad[0]], want[bad[0]])
        )
    assert checked >= 2  # the scalar and portable forms always run


@pytest.mark.parametrize("kind", KINDS)
def test_pattern_cases(kind):
    cases = cases_of(kind)
    for text, expected in cases:
        assert oracle_pieces(kind, text) == expected, repr(text)
    texts = [text for text, _ in cases]
    # The same texts far into a longer document go through the block steps.
    padded = ["q" * 100 + "." + text + "." + "q" * 100 for text in texts]
    assert_all_forms_match(kind, texts + padded, "the pattern cases")


@pytest.mark.parametrize("kind", KINDS)
def test_random_documents_match_regex(kind):
    count = 1_000_000 if STRESS else 100_000
    seed = 1000 + KINDS.index(kind)
    docs = random_documents(seed=seed, count=count, max_len=200)
    assert_all_forms_match(kind, docs, f"random documents (seed {seed})")


@pytest.mark.parametrize("kind", KINDS)
def test_long_random_documents_match_regex(kind):
    seed = 2000 + KINDS.index(kind)
    docs = random_documents(seed=seed, count=300, max_len=20_000)
    assert_all_forms_match(kind, docs, f"long random documents (seed {seed})")


@needs_data
@pytest.mark.parametrize("kind", KINDS)
def test_shared_corpus_matches_regex(kind, corpus):
    for name, docs in corpus.items():
        assert_all_forms_match(kind, docs, name)


def merge_trailing_whitespace(ends, doc):
    """The piece ends with the pieces that are all whitespace at the end joined."""
    data = doc.encode("utf-8")
    k = len(ends)
    while k > 0 and data[(ends[k - 2] if k > 1 else 0) : ends[k - 1]].decode().isspace():
        k -= 1
    return ends[:k] + ([len(data)] if k < len(ends) else [])


def test_cl100k_second_form_differs_only_at_trailing_whitespace():
    """The 114-byte cl100k form has no "\\s++$" alternative; Cl100k scans it like
    the possessive form, so the two disagree exactly where a whitespace run
    holding a line break and ending in other whitespace ends the text."""
    second = regex.compile(CL100K_SECOND_FORM)
    docs = random_documents(seed=31, count=20_000, max_len=200)
    docs += ["a\n ", "a \n ", "x\n\t\n  ", "a\n", "a \n", "a  ", "!\n \n "]
    got = native_ends("cl100k", "scalar", docs)
    differing = 0
    for doc, ends in zip(docs, got):
        want = byte_ends(second.findall(doc))
        if ends == want:
            continue
        differing += 1
        assert regex.search(r"[\r\n][^\S\r\n]+\Z", doc), repr(doc)
        assert merge_trailing_whitespace(ends, doc) == merge_trailing_whitespace(want, doc), repr(
            doc
        )
    assert differing >= 5
