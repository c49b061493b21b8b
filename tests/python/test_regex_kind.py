"""The regex kind: split patterns no scanner reproduces, run by the regex
engine with the semantics of the peer that wrote them.

Differential: random Split regexes from a grammar of the constructs real
tokenizers use, through a tokenizer.json (ids == tokenizers 1.x) and through
from_tiktoken(pattern=...) / tessark_rs.tiktoken.Encoding (ids == tiktoken
with that pat_str), on corpus slices and random documents with fixed seeds.
"""

import json
import pickle
import random

import pytest
import tessark_rs
from conftest import needs_data, tokenizer_path
from hf_reference import gpt2_style_json, hf_tokenizer
from hf_reference import with_split_steps as with_splits
from random_text import random_documents
from tiktoken_reference import encoding, read_ranks

tiktoken = pytest.importorskip("tiktoken")
pytest.importorskip("tokenizers")

# Pieces of the patterns of real tokenizers, combined at random below.
LETTERS = [
    r"\p{L}",
    r"\p{Lu}",
    r"\p{Ll}",
    r"[\p{L}\p{M}]",
    r"\p{Han}",
    r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]",
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]",
    r"\p{Greek}",
    r"\p{Latin}",
    r"[a-zA-Z]",
    r"\w",
    r"[\p{Letter}\p{Mark}]",
    r"[^\s\p{N}\p{P}]",
]
NUMBERS = [r"\p{N}", r"\p{Nd}", r"\d", r"[0-9]"]
PUNCTS = [
    r"[^\s\p{L}\p{N}]",
    r"\p{P}",
    r"[^\r\n\p{L}\p{N}]",
    r"\p{S}",
    r"[!-/:-@\[-`{-~]",
    r"[[:punct:]]",
    r"\W",
]
PREFIXES = ["", " ?", r"[^\r\n\p{L}\p{N}]?", r"[^\r\n\p{L}\p{N}]?+", r"\p{P}?", r"(?:\s)?"]
REPEATS = ["+", "++", "{1,3}", "{1,3}+", "{2}", "{1,}", "+?", "{1,2}?"]
FIXED = [
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)",
    r"'(?:s|t|re|ve|m|ll|d)",
    r"(?i:'[sdmt]|'ll|'ve|'re)",
    r"\s+(?!\S)",
    r"\s*[\r\n]+",
    r"\s+",
    r"\s",
    r"[\r\n]",
    r"\n+",
    r" {2,}",
    r"\t+",
]


# Alternatives that can match the empty string (tiktoken panics on an empty
# match; tokenizers cuts the text there).
MAYBE_EMPTY = [r" ?[!-/:-@\[-`{-~]*+x?", r"\p{M}*", r"(?=\p{Lu})", r"\b"]


def random_alternative(rng, maybe_empty=False):
    if maybe_empty and rng.random() < 0.1:
        return rng.choice(MAYBE_EMPTY)
    roll = rng.random()
    if roll < 0.3:
        return rng.choice(FIXED)
    if roll < 0.55:
        cls = rng.choice(LETTERS)
        tail = rng.choice(["", r"\p{M}*", r"(?=\s)", r"(?!\p{N})", r"(?i:'s)?", "'?"])
        return rng.choice(PREFIXES) + cls + rng.choice(REPEATS) + tail
    if roll < 0.7:
        return rng.choice(["", " ?", r"\p{P}?"]) + rng.choice(NUMBERS) + rng.choice(REPEATS)
    if roll < 0.85:
        return " ?" + rng.choice(PUNCTS) + rng.choice(["+", "++", "*+x", "+[\r\n]*", "+[\r\n/]*"])
    upper, lower = rng.choice(LETTERS), rng.choice(LETTERS)
    return (
        rng.choice(PREFIXES)
        + upper
        + rng.choice(["*", "*+", "?"])
        + lower
        + rng.choice(["+", "++"])
        + rng.choice(["", r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"])
    )


def random_patterns(seed, count, maybe_empty=False):
    rng = random.Random(seed)
    return [
        "|".join(random_alternative(rng, maybe_empty) for _ in range(rng.randint(1, 7)))
        for _ in range(count)
    ]


def corpus_slices(corpus, seed, count, size=3000):
    rng = random.Random(seed)
    texts = [doc for docs in corpus.values() for doc in docs if len(doc) > size]
    out = []
    for _ in range(count):
        doc = rng.choice(texts)
        start = rng.randrange(len(doc) - size)
        out.append(doc[start : start + size])
    return out


@pytest.fixture(scope="module")
def r50k_json():
    return json.loads(gpt2_style_json(tokenizer_path("r50k_base.tiktoken")))


def assert_same_ids(ours, theirs, docs, what):
    for i, doc in enumerate(docs):
        got, want = ours(doc), theirs(doc)
        assert got == want, f"{what}: document {i} {doc[:200]!r}"


@needs_data
@pytest.mark.timeout(600)
def test_random_split_regexes_give_the_ids_of_tokenizers(r50k_json, corpus):
    docs = corpus_slices(corpus, 11, 6) + random_documents(12, 60)
    for k, pattern in enumerate(random_patterns(1, 40, maybe_empty=True)):
        text = with_splits(r50k_json, [pattern])
        ours = tessark_rs.load_hf_json(text)
        assert "pattern=regex(tokenizers" in repr(ours), pattern
        hf = hf_tokenizer(text)
        batch = ours.encode_batch(docs)
        want = [e.ids for e in hf.encode_batch(docs, add_special_tokens=False)]
        for i, (got, ids) in enumerate(zip(batch, want, strict=True)):
            assert got.tolist() == ids, f"pattern {k} {pattern!r}: document {i} {docs[i][:200]!r}"


@needs_data
@pytest.mark.timeout(600)
def test_random_split_regexes_give_the_ids_of_tiktoken(corpus):
    path = tokenizer_path("r50k_base.tiktoken")
    ranks = read_ranks(path)
    docs = corpus_slices(corpus, 21, 6) + random_documents(22, 60)
    for k, pattern in enumerate(random_patterns(2, 40)):
        ours = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=pattern)
        theirs = encoding("x", ranks, pattern, {"<|endoftext|>": 50256})
        batch = ours.encode_batch(docs)
        for i, doc in enumerate(docs):
            want = theirs.encode_ordinary(doc)
            assert batch[i].tolist() == want, f"pattern {k} {pattern!r}: document {i} {doc[:200]!r}"


# Constructs whose meaning differs between the peers or from the engine's
# own, each on a text that shows it (docs/loading.md, "Regex kind").
SEMANTICS = [
    (r"\p{N}{1,3}+", "12345 x 1234567"),  # possessive for tiktoken, repeated for tokenizers
    (r"\p{L}?+\p{L}|\s", "a b cd"),
    (r"a*+a|\S", "aaa b"),
    (r"\h+|\S", "cafe 12 xyz"),  # hex digits, not horizontal space
    (r"\w+|\S", "ab_\u00b2\u0660x\u200c\u00b7y \u2160"),
    (r"[\w]+|\S", "ab\u00b2c \u200c"),
    (r"\b\w|\S", "ab \u00b2c d\u200ce"),
    (r"\s|\S+", "a\u180eb\u0085c\u00a0d\u200be\u2028f\x1cg"),
    (r"\d+|\D", "1\u0660\u00b2\u2460x"),
    (r"\v|\S", "a\x0b\nb\u2028"),
    (r"a$|\S+", "a\na ba\n"),
    (r"^b|\S", "b\nb"),
    (r"b\Z|\S", "bb\n"),
    (r".", "a\nb\rc"),
    (r"[[:alpha:]]+|\S", "ab\u00e9c1"),
    (r"[[:punct:]]+|\S", "a!$+<b\u00bf"),
    (r"\p{Greek}+|\S", "\u03b1\u1fb3\u1dc0"),
    (r"\p{Han}+|\S", "\u4e00\u3001\u3005"),
    (r"\pL+|\p{IsLatin}+|\p{gc=Nd}|\S", "ab 12\u03b1"),
    (r"x{,2}y|\S", "xxxy"),
    (r"(?i:ss)|(?i:k)|\S", "ssSS\u00df\u017fs Kk\u212a"),
    (r"(?<=a)b+|(?<!a)c|\S", "abbcbb acc"),
    (r"(?>a+)b|\S", "aab a"),
    (r"\x41\x{42}\u0043|\t\n\r\f\a\e|\S", "ABC\t\n\r\x0c\x07\x1b"),
]


@needs_data
@pytest.mark.parametrize("pattern, text", SEMANTICS, ids=[p for p, _ in SEMANTICS])
def test_each_peers_reading_of_a_construct(r50k_json, pattern, text):
    path = tokenizer_path("r50k_base.tiktoken")
    doc = with_splits(r50k_json, [pattern])
    hf = hf_tokenizer(doc)
    ours = tessark_rs.load_hf_json(doc)
    assert ours.encode(text).tolist() == hf.encode(text, add_special_tokens=False).ids
    theirs = encoding("x", read_ranks(path), pattern, {"<|endoftext|>": 50256})
    ours = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=pattern)
    assert ours.encode(text).tolist() == theirs.encode_ordinary(text)


@needs_data
@pytest.mark.parametrize(
    "pattern, text",
    [
        (r"\p{M}*|\p{L}+", "中文 ab"),  # an empty first alternative wins at every place
        (r"x*", "axxbx"),
        (r"(?=\p{Lu})", "aBcDe"),
        (r"\b", "ab cd"),
    ],
)
def test_an_empty_match_cuts_the_text_as_tokenizers_does(r50k_json, pattern, text):
    doc = with_splits(r50k_json, [pattern])
    hf = hf_tokenizer(doc)
    assert (
        tessark_rs.load_hf_json(doc).encode(text).tolist()
        == hf.encode(text, add_special_tokens=False).ids
    )


@needs_data
@pytest.mark.timeout(300)
def test_several_split_steps_split_each_piece_in_turn(r50k_json, corpus):
    docs = corpus_slices(corpus, 31, 4) + random_documents(32, 40)
    steps = [
        [r"\p{N}{1,3}", r"[\p{Han}]+", r"\s+|\p{L}+|[^\s\p{L}]+"],
        [r" ?\p{L}+|\s+|\S", r"^\s|\p{Lu}\p{Ll}*|\p{Ll}+|.+"],
        [r"\S+\s*", r"\p{L}+$|[^\p{L}]+|\p{L}+"],
    ]
    for patterns in steps:
        text = with_splits(r50k_json, patterns)
        ours, hf = tessark_rs.load_hf_json(text), hf_tokenizer(text)
        assert_same_ids(
            lambda d: ours.encode(d).tolist(),
            lambda d: hf.encode(d, add_special_tokens=False).ids,
            docs,
            repr(patterns),
        )


@needs_data
def test_the_fast_kinds_stay_the_fast_kinds(r50k_json):
    r50k = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
    r50k_possessive = (
        r"'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"
    )
    assert "pattern='r50k'" in repr(tessark_rs.load_hf_json(with_splits(r50k_json, [r50k])))
    path = tokenizer_path("r50k_base.tiktoken")
    tok = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=r50k_possessive)
    assert "pattern='r50k'" in repr(tok)
    # GPT-2's published text spells the contractions out: the same split.
    gpt2 = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
    docs = random_documents(81, 60) + ["I'LL we'Re 'sx ''s 's"]
    text = with_splits(r50k_json, [gpt2])
    ours, hf = tessark_rs.load_hf_json(text), hf_tokenizer(text)
    assert "pattern='r50k'" in repr(ours)
    assert [a.tolist() for a in ours.encode_batch(docs)] == [
        e.ids for e in hf.encode_batch(docs, add_special_tokens=False)
    ]
    ours = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=gpt2)
    assert "pattern='r50k'" in repr(ours)
    theirs = encoding("x", read_ranks(path), gpt2, {"<|endoftext|>": 50256})
    assert [a.tolist() for a in ours.encode_batch(docs)] == theirs.encode_ordinary_batch(docs)
    tok = tessark_rs.load_hf_json(with_splits(r50k_json, [r"\p{L}+|\S"]))
    assert repr(tok).endswith(r"""pattern=regex(tokenizers, "\\p{L}+|\\S"), special_tokens=1)""")


@needs_data
@pytest.mark.parametrize(
    "pattern, message",
    [
        (r"\p{L}+|\X", r"does not compile (tokenizers semantics): the escape \X at offset"),
        (r"[\p{L}--[a]]", "a class set operation at offset 6 has no exact rewrite"),
        (r"(\p{L}", "an unclosed group"),
        (r"(?<=a+)b", "PCRE2: lookbehind assertion is not fixed length"),
        (r"\p{Klingon}", "PCRE2: unknown property"),
        (r"(?x) a", "the flag 'x'"),
    ],
)
def test_a_pattern_the_engine_refuses_is_an_error_naming_it(r50k_json, pattern, message):
    with pytest.raises(RuntimeError) as e:
        tessark_rs.load_hf_json(with_splits(r50k_json, [pattern]))
    assert str(e.value).startswith(f"the split pattern {json.dumps(pattern)} does not compile")
    assert message in str(e.value)
    with pytest.raises(ValueError, match="tiktoken semantics"):
        tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken"), pattern=pattern)


@needs_data
@pytest.mark.timeout(60)
def test_catastrophic_patterns_stop_at_the_engines_limit():
    tok = tessark_rs.BPETokenizer.from_tiktoken(
        tokenizer_path("r50k_base.tiktoken"), pattern=r"(?:\p{L}+)+\d|\s"
    )
    text = "a" * 5000 + "!"
    message = r'the split pattern "\(\?:\\\\p\{L\}\+\)\+\\\\d\|\\\\s" gave up on the text at byte 0: PCRE2: match limit exceeded'
    for call in [
        lambda: tok.encode(text),
        lambda: tok.encode_batch(["ok", text]),
        lambda: tok.encode_batch([b"ok", text.encode()]),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
    # The failure is that call's: the next one encodes.
    assert tok.encode("ab 12").tolist() == [220]


@needs_data
def test_invalid_utf8_loses_no_byte(r50k_json):
    data = b"caf\xc3\xa9 \xff\xfe bad \xe2\x82 end"
    for tok in [
        tessark_rs.load_hf_json(with_splits(r50k_json, [r"\p{L}+|\s"])),
        tessark_rs.BPETokenizer.from_tiktoken(
            tokenizer_path("r50k_base.tiktoken"), pattern=r"\p{L}+|\s"
        ),
    ]:
        ids = tok.encode(data)
        # Only the bytes the pattern drops by design are missing: tiktoken's
        # gaps of valid text ("caf\xc3\xa9" matches; nothing valid is left out here).
        assert tok.decode(ids) == data


@needs_data
def test_pickle_save_and_save_tiktoken_keep_the_pattern(r50k_json, tmp_path):
    path = tokenizer_path("r50k_base.tiktoken")
    docs = random_documents(41, 30)
    pattern = r"(?i:'s|'t)|\p{L}{1,3}+|\p{N}|[^\s\p{L}\p{N}]+|\s+"
    from_json = tessark_rs.load_hf_json(with_splits(r50k_json, [pattern]))
    from_ranks = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=pattern)
    for tok in [from_json, from_ranks]:
        back = pickle.loads(pickle.dumps(tok))
        assert repr(back) == repr(tok)
        assert [a.tolist() for a in back.encode_batch(docs)] == [
            a.tolist() for a in tok.encode_batch(docs)
        ]
    # Each peer's own text goes back to it.
    from_json.save(tmp_path / "own.json")
    hf = hf_tokenizer(tmp_path / "own.json")
    assert [hf.encode(d, add_special_tokens=False).ids for d in docs] == [
        a.tolist() for a in from_json.encode_batch(docs)
    ]
    settings = from_ranks.save_tiktoken(tmp_path / "own.tiktoken")
    assert settings["pat_str"] == pattern
    # "{1,3}+" is read differently by the other peer: no text for it.
    with pytest.raises(ValueError, match="no tiktoken pattern reproduces the regex"):
        from_json.save_tiktoken(tmp_path / "other.tiktoken")
    with pytest.raises(ValueError, match="no tokenizer.json split reproduces the regex"):
        from_ranks.save(tmp_path / "other.json")
    # A text both read alike crosses over.
    alike = r"(?i:'s|'t)|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+|\s+"
    tok = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=alike)
    tok.save(tmp_path / "alike.json")
    hf = hf_tokenizer(tmp_path / "alike.json")
    assert [hf.encode(d, add_special_tokens=False).ids for d in docs] == [
        a.tolist() for a in tok.encode_batch(docs)
    ]


@needs_data
@pytest.mark.timeout(300)
def test_tiktoken_encoding_takes_any_pat_str():
    from tessark_rs import tiktoken as tt

    ranks = read_ranks(tokenizer_path("r50k_base.tiktoken"))
    specials = {"<|endoftext|>": 50256}
    docs = random_documents(51, 40)
    for pattern in random_patterns(5, 15) + ["hello", "r50k", r"\w+|[^\w\s]+"]:
        ours = tt.Encoding("x", pat_str=pattern, mergeable_ranks=ranks, special_tokens=specials)
        theirs = encoding("x", ranks, pattern, specials)
        assert ours.encode_ordinary_batch(docs) == theirs.encode_ordinary_batch(docs), pattern
        doc = docs[0] + "<|endoftext|>" + docs[1]
        assert ours.encode(doc, allowed_special="all") == theirs.encode(doc, allowed_special="all")


@needs_data
@pytest.mark.timeout(300)
def test_olmo3_text_with_other_digit_forms_gives_the_ids_of_tokenizers(r50k_json, corpus):
    # tokenizers 1.x splits these in digit groups of three, whatever they say
    # (its reading is what a tokenizer.json means); tiktoken as written.
    olmo3 = (
        r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
        r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
    )
    docs = corpus_slices(corpus, 61, 8) + random_documents(62, 60) + ["030401 12345 1 22"]
    path = tokenizer_path("r50k_base.tiktoken")
    for digits in [r"\p{N}{1,2}", r"\p{N}+"]:
        pattern = olmo3.replace(r"\p{N}{1,3}", digits)
        text = with_splits(r50k_json, [pattern])
        ours, hf = tessark_rs.load_hf_json(text), hf_tokenizer(text)
        assert "pattern='olmo3'" in repr(ours)
        want = [e.ids for e in hf.encode_batch(docs, add_special_tokens=False)]
        assert [a.tolist() for a in ours.encode_batch(docs)] == want, digits
        ours = tessark_rs.BPETokenizer.from_tiktoken(path, pattern=pattern)
        theirs = encoding("x", read_ranks(path), pattern, {"<|endoftext|>": 50256})
        assert [a.tolist() for a in ours.encode_batch(docs)] == theirs.encode_ordinary_batch(docs)


def tool_pieces(pattern, dialect, docs):
    """The regex kind's pieces of each document (str) from the native tool."""
    import struct
    import subprocess

    from conftest import CHILD_TIMEOUT, NATIVE_DIR

    tool = NATIVE_DIR / "pretokenize_pieces"
    if not tool.exists():
        pytest.skip(f"native tool not built: {tool} (run `make native`)")
    encoded = [d.encode() for d in docs]
    run = subprocess.run(
        [str(tool), "--pattern", pattern, "--dialect", dialect],
        input=b"".join(struct.pack("<I", len(d)) + d for d in encoded),
        capture_output=True,
        timeout=CHILD_TIMEOUT,
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    out, offset, result = run.stdout, 0, []
    for d in encoded:
        (n,) = struct.unpack_from("<I", out, offset)
        spans = struct.unpack_from(f"<{2 * n}I", out, offset + 4)
        result.append([d[spans[2 * k] : spans[2 * k + 1]].decode() for k in range(n)])
        offset += 4 + 8 * n
    assert offset == len(out)
    return result


def regex_package_pieces(pattern, dialect, text):
    import regex

    matches = list(regex.finditer(pattern, text))
    if dialect == "tiktoken":
        return [m.group() for m in matches if m.group()]
    out, pos = [], 0
    for m in matches:
        if m.start() > pos:
            out.append(text[pos : m.start()])
        if m.group():
            out.append(m.group())
        pos = max(pos, m.end())
    if pos < len(text):
        out.append(text[pos:])
    return out


@pytest.mark.timeout(300)
@pytest.mark.parametrize("dialect", ["tokenizers", "tiktoken"])
def test_pieces_equal_the_regex_package_where_it_reads_alike(dialect):
    # Left out: what the regex package reads otherwise (POSIX classes, and
    # for tokenizers \w and the repeated interval "{n,m}+").
    def agrees(pattern):
        if "[[:" in pattern:
            return False
        return dialect == "tiktoken" or not (
            r"\w" in pattern or r"\W" in pattern or "}+" in pattern
        )

    # (Empty matches are left out too: after one, the regex package tries a
    # longer match at the same place, which neither peer does.)
    patterns = [p for p in random_patterns(7, 80) if agrees(p)]
    docs = random_documents(91, 80)
    for pattern in patterns[:30]:
        got = tool_pieces(pattern, dialect, docs)
        for doc, pieces in zip(docs, got, strict=True):
            assert pieces == regex_package_pieces(pattern, dialect, doc), (pattern, doc)
