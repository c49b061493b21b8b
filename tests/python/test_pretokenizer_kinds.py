"""The cl100k-family and deepseek-v3 scanners against the `regex` package.

The scanners are reached through the native tool `pretokenize_pieces` (it
reads length-prefixed documents on stdin and writes piece end offsets), so
each instruction-set form can be forced: the scalar matcher alone, the block
step over portable masks, AVX2 and AVX-512. Its folder is $TESSARK_NATIVE_DIR
(default build/native). Zero differences are tolerated, on every document of
the shared corpus and on random documents with fixed seeds.

Oracles: `regex.findall` with each kind's pattern (Cl100k with its possessive
118-byte form; Cl100kDigitRuns with that form's "\\p{N}{1,3}+" written as
the repeated group "(?:\\p{N}{1,3})+" that `tokenizers` reads there); for
DeepseekV3 its three patterns applied as successive isolating splits, each
re-splitting every piece of the one before and keeping unmatched stretches as
pieces.
"""

import os
import struct
import subprocess
from pathlib import Path

import pytest
import regex
from conftest import ROOT, needs_data
from random_text import random_documents

NATIVE_DIR = Path(os.environ.get("TESSARK_NATIVE_DIR", ROOT / "build" / "native"))
TOOL = NATIVE_DIR / "pretokenize_pieces"
STRESS = os.environ.get("TESSARK_STRESS") == "1"

needs_tool = pytest.mark.skipif(
    not TOOL.exists(),
    reason=f"native tool not built: {TOOL} (run `make native` or set TESSARK_NATIVE_DIR)",
)
pytestmark = needs_tool

PATTERNS = {
    "cl100k": r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+""",
    "qwen2": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "qwen3_5": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    "olmo3": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
}
PATTERNS["cl100k_digit_runs"] = PATTERNS["cl100k"].replace(r"\p{N}{1,3}+", r"(?:\p{N}{1,3})+")
CL100K_SECOND_FORM = r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+"""
DEEPSEEK_STEPS = [
    r"\p{N}{1,3}",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
]
assert [len(p.encode()) for p in PATTERNS.values()] == [118, 110, 122, 115, 122]
assert [len(p.encode()) for p in DEEPSEEK_STEPS] == [10, 24, 126]

COMPILED = {kind: regex.compile(p) for kind, p in PATTERNS.items()}
DEEPSEEK = [regex.compile(p) for p in DEEPSEEK_STEPS]
KINDS = ["cl100k", "cl100k_digit_runs", "olmo3", "qwen2", "qwen3_5", "deepseek_v3"]
FORMS = ["scalar", "portable", "avx2", "avx512"]


def isolate(pieces, pattern):
    """One isolating split: matches and the stretches between them."""
    out = []
    for piece in pieces:
        pos = 0
        for m in pattern.finditer(piece):
            if m.start() > pos:
                out.append(piece[pos : m.start()])
            out.append(m.group())
            pos = m.end()
        if pos < len(piece):
            out.append(piece[pos:])
    return out


def oracle_pieces(kind, text):
    if kind == "deepseek_v3":
        pieces = [text] if text else []
        for step in DEEPSEEK:
            pieces = isolate(pieces, step)
        return pieces
    return COMPILED[kind].findall(text)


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
        [str(TOOL), "--kind", kind, "--form", form], input=data, capture_output=True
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


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("cl100k", "a\n ", ["a", "\n "]),
        ("olmo3", "a\n ", ["a", "\n", " "]),
        ("cl100k", "a \n ", ["a", " \n "]),
        ("qwen2", "a \n ", ["a", " \n", " "]),
        ("cl100k", " 123", [" ", "123"]),
        ("cl100k_digit_runs", "x 1234567a", ["x", " ", "1234567", "a"]),
        ("cl100k_digit_runs", "a\n ", ["a", "\n "]),
        ("qwen2", " 123", [" ", "1", "2", "3"]),
        ("olmo3", "1234567", ["123", "456", "7"]),
        ("qwen3_5", "1234567", list("1234567")),
        ("cl100k", "\uff11\uff12\uff13\uff14", ["\uff11\uff12\uff13", "\uff14"]),
        ("olmo3", "!!abc", ["!!", "abc"]),
        ("qwen2", "DON'T", ["DON", "'T"]),
        ("cl100k", "'STRING", ["'S", "TRING"]),
        ("olmo3", "x'\u017f", ["x", "'\u017f"]),
        ("qwen2", "x!\n\nabc", ["x", "!\n\n", "abc"]),
        ("cl100k", "a\n\n b", ["a", "\n\n", " b"]),
        ("qwen3_5", "\u3000abc", ["\u3000abc"]),
        ("cl100k", "e\u0301x", ["e", "\u0301x"]),
        ("qwen3_5", "e\u0301x", ["e\u0301x"]),
        ("olmo3", "!\u0301!", ["!\u0301!"]),
        ("qwen3_5", "!\u0301!", ["!\u0301", "!"]),
        ("deepseek_v3", "12345", ["123", "45"]),
        ("deepseek_v3", "a  1", ["a", "  ", "1"]),
        ("deepseek_v3", "a  \u3042", ["a", "  ", "\u3042"]),
        ("deepseek_v3", "\u4f60\u597dworld", ["\u4f60\u597d", "world"]),
        ("deepseek_v3", "\u30a2\u30fb\u30a4", ["\u30a2", "\u30fb", "\u30a4"]),
        ("deepseek_v3", "!\u00e9", ["!", "\u00e9"]),
        ("deepseek_v3", " 'll", [" '", "ll"]),
        ("deepseek_v3", "a\u200b\u200bb", ["a", "\u200b", "\u200bb"]),
        ("deepseek_v3", "1\u0301", ["1", "\u0301"]),
    ],
)
def test_pattern_cases(kind, text, expected):
    assert oracle_pieces(kind, text) == expected
    padded = "q" * 100 + "." + text + "." + "q" * 100
    for doc in (text, padded):
        assert_all_forms_match(kind, [doc], repr(doc))
    assert native_ends(kind, "scalar", [text])[0] == byte_ends(expected)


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


def test_cl100k_second_form_is_olmo3():
    """The 114-byte cl100k form has no "\\s++$" alternative, and its
    "\\s*[\\r\\n]" ends where olmo3's "\\s*[\\r\\n]+" does: its text is read
    as Olmo3, whose scanner must give its pieces exactly."""
    second = regex.compile(CL100K_SECOND_FORM)
    docs = random_documents(seed=31, count=20_000, max_len=200)
    docs += ["a\n ", "a \n ", "x\n\t\n  ", "a\n", "a \n", "a  ", "!\n \n "]
    got = native_ends("olmo3", "scalar", docs)
    bad = [doc for doc, ends in zip(docs, got) if ends != byte_ends(second.findall(doc))]
    assert not bad, f"{len(bad)} documents differ, first {bad[0]!r}"
