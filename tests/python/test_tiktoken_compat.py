"""tessark_rs.tiktoken against tiktoken itself: the same constructor
arguments give the same results from every method, errors included.

Both sides are built from the same ranks, pattern and special tokens:
r50k_base and cl100k_base from the shared rank files, p50k_base and
p50k_edit from p50k's ranks rebuilt from r50k's (tiktoken_reference), o200k's
split on cl100k's ranks, and o200k_harmony's 1091 special tokens on cl100k's
ranks (two of them share an id, and the ids between the ranks and the
special tokens name nothing). Zero differences are tolerated, over the whole
shared corpus and random documents with special tokens under every
allowed_special / disallowed_special setting. The registry is checked
against tiktoken's tables and its cache layout, with tiktoken reading the
same folder.
"""

import hashlib
import os
import pickle
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import hf_reference as ref
import numpy as np
import pytest
import tiktoken
import tiktoken.model
import tiktoken_reference as tr
from conftest import CHILD_TIMEOUT, needs_data, tokenizer_path
from random_text import random_documents
from tessark_rs import tiktoken as tt

STRESS = os.environ.get("TESSARK_STRESS") == "1"
RANDOM_COUNT = 20_000 if STRESS else 1_500

# label -> (ranks, definition whose pattern and special tokens are taken,
# whether the definition's explicit_n_vocab fits the ranks)
ENCODINGS = {
    "r50k_base": ("r50k", "r50k_base", True),
    "p50k_base": ("p50k", "p50k_base", True),
    "p50k_edit": ("p50k", "p50k_edit", True),
    "cl100k_base": ("cl100k", "cl100k_base", True),
    "o200k_split": ("cl100k", "o200k_base", False),
    "harmony_specials": ("cl100k", "o200k_harmony", False),
}
NAMES = list(ENCODINGS)


@pytest.fixture(scope="session")
def ranks():
    built = {}

    def get(which):
        if which not in built:
            if which == "p50k":
                built[which] = tr.p50k_ranks(get("r50k"))
            else:
                built[which] = tr.read_ranks(tokenizer_path(f"{which}_base.tiktoken"))
        return built[which]

    return get


def arguments(name, ranks):
    which, definition_name, sized = ENCODINGS[name]
    definition = tr.public_definition(definition_name)
    return {
        "pat_str": definition["pat_str"],
        "mergeable_ranks": ranks(which),
        "special_tokens": definition["special_tokens"],
        "explicit_n_vocab": definition.get("explicit_n_vocab") if sized else None,
    }


@pytest.fixture(scope="session")
def pairs(ranks):
    """name -> (ours, tiktoken's), built once from the same arguments."""
    built = {}

    def get(name):
        if name not in built:
            args = arguments(name, ranks)
            built[name] = (tt.Encoding(name, **args), tiktoken.Encoding(name, **args))
        return built[name]

    return get


def outcome(call):
    """What a call returns, or the type and text of what it raises."""
    try:
        return ("returned", call())
    except BaseException as e:  # tiktoken's PanicException is a BaseException
        if isinstance(e, KeyboardInterrupt):
            raise
        return ("raised", type(e).__name__, str(e))


def kind(result):
    """An outcome without the error text (for TypeErrors worded by Python on
    one side and by the binding generator on the other)."""
    return result[:2]


def assert_same(ours, theirs, call, label, compare=lambda r: r):
    got, want = compare(outcome(lambda: call(ours))), compare(outcome(lambda: call(theirs)))
    assert got == want, f"{label}:\n ours   {str(got)[:400]}\n theirs {str(want)[:400]}"


def specials_to_insert(reference):
    """The special tokens (all but most of harmony's reserved ones), the
    shared-id pair, and near misses."""
    specials = sorted(t for t in reference._special_tokens if "reserved" not in t)
    specials += ["<|reserved_200018|>", "<|reserved_200100|>"] if len(specials) > 20 else []
    return [t for t in specials if t in reference._special_tokens] + [
        "<|endoftext|",
        "<|",
        "|>",
        "<<|endoftext|>>",
    ]


def documents_with_specials(reference, seed, count):
    docs = random_documents(seed=seed, count=count, max_len=200)
    with_tokens = ref.with_added_tokens(
        docs[: 2 * count // 3], specials_to_insert(reference), seed + 1
    )
    return with_tokens + docs[2 * count // 3 :]


def settings(reference):
    """Keyword sets as callers pass them; both sides get the same ones."""
    real = [t for t in specials_to_insert(reference) if t in reference._special_tokens]
    eot, last = "<|endoftext|>", real[-1]
    return [
        {},
        {"allowed_special": "all"},
        {"allowed_special": set(), "disallowed_special": ()},
        {"allowed_special": {eot}},
        {"allowed_special": frozenset([eot]), "disallowed_special": ()},
        {"allowed_special": "all", "disallowed_special": "all"},
        {"allowed_special": {last}, "disallowed_special": {eot}},
        {"allowed_special": {last, eot}, "disallowed_special": "all"},
        {"disallowed_special": [last]},
    ]


# ---------------------------------------------------------------------------
# Encoding


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", ["r50k_base", "p50k_base", "cl100k_base", "o200k_split"])
def test_corpus_batches_match_tiktoken(name, pairs, corpus):
    """The whole corpus with tiktoken's defaults (p50k_edit and harmony
    split and merge as p50k_base and o200k do)."""
    ours, theirs = pairs(name)
    for file, docs in corpus.items():
        got = outcome(lambda: ours.encode_batch(docs))
        assert got == outcome(lambda: theirs.encode_batch(docs, num_threads=2)), f"{name} {file}"
        assert got[0] == "returned", got[:3]
        assert {type(i) for row in got[1] for i in row} == {int}
        assert ours.decode_bytes_batch(got[1]) == [d.encode() for d in docs], f"{name} {file}"
    docs = corpus["en_docs.jsonl"]
    ids = theirs.encode_ordinary_batch(docs, num_threads=2)
    assert ours.encode_ordinary_batch(docs) == ids
    assert ours.encode_batch(docs, allowed_special="all") == ids
    assert ours.decode_batch(ids) == theirs.decode_batch(ids, num_threads=2)


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", NAMES)
def test_random_documents_under_every_setting(name, pairs):
    ours, theirs = pairs(name)
    docs = documents_with_specials(theirs, 9100 + NAMES.index(name), RANDOM_COUNT)
    for keywords in settings(theirs):
        label = f"{name} {keywords}"
        bad = []
        for i, text in enumerate(docs):
            got = outcome(lambda: ours.encode(text, **keywords))
            if got != outcome(lambda: theirs.encode(text, **keywords)):
                bad.append(f"{i} {text[:60]!r}: {str(got)[:200]}")
        assert not bad, f"{label}: {len(bad)} of {len(docs)} differ\n" + "\n".join(bad[:5])
        for start in range(0, len(docs), 100):
            chunk = docs[start : start + 100]
            assert_same(ours, theirs, lambda e: e.encode_batch(chunk, **keywords), label)
        for text in docs[:100]:
            assert_same(
                ours,
                theirs,
                lambda e: (lambda a: (a.tolist(), a.dtype, a.flags.writeable))(
                    e.encode_to_numpy(text, **keywords)
                ),
                f"{label} encode_to_numpy",
            )
    for text in docs:
        assert ours.encode_ordinary(text) == theirs.encode_ordinary(text), (name, text)
    assert ours.encode_ordinary_batch(docs) == theirs.encode_ordinary_batch(docs)


# Keyword values and text types the way callers get them wrong or right:
# (text, keywords, compare the error text too).
KEYWORD_CASES = [
    ("a <|endoftext|>", {"allowed_special": ["<|endoftext|>"]}, True),
    ("a <|endoftext|>", {"allowed_special": ["<|endoftext|>"], "disallowed_special": ()}, False),
    ("a <|endoftext|>", {"allowed_special": {"<|endoftext|>": 1}.keys()}, False),
    ("a <|endoftext|>", {"allowed_special": None}, True),
    ("a", {"allowed_special": None, "disallowed_special": ()}, False),
    ("a <|endoftext|>", {"allowed_special": "<|endoftext|>"}, True),
    ("a <|endoftext|>", {"disallowed_special": "<|endoftext|>"}, True),  # its characters
    ("a < b", {"disallowed_special": "<"}, True),
    ("a <|endoftext|>", {"disallowed_special": None}, True),
    ("a <|endoftext|>", {"disallowed_special": ""}, True),
    ("foo bar", {"disallowed_special": {"bar"}}, True),  # any text can be refused
    ("foo", {"disallowed_special": {"bar"}}, True),
    ("foo <|endoftext|>", {"allowed_special": {"foo"}}, True),  # not a special token
    ("foo", {"allowed_special": {"foo"}, "disallowed_special": ()}, True),
    ("x <|endoftext|> y bar", {"disallowed_special": {"bar", "<|endoftext|>"}}, True),
    ("bar x <|endoftext|>", {"disallowed_special": {"bar", "<|endoftext|>"}}, True),
    ("<|endoftext|><|endoftext|>", {"allowed_special": "all", "disallowed_special": ()}, True),
    (
        "a <|endoftext|>",
        {"allowed_special": {"<|endoftext|>"}, "disallowed_special": {"<|endoftext|>"}},
        True,
    ),
    ("a", {"allowed_special": {"<|endoftext|>"}, "disallowed_special": {"<|endoftext|>"}}, True),
    ("", {}, True),
    ("", {"allowed_special": "all"}, True),
    (b"bytes", {}, False),
    (3, {}, False),
    (None, {}, False),
]


@needs_data
@pytest.mark.parametrize("name", ["r50k_base", "harmony_specials"])
def test_keyword_values_and_text_types(name, pairs):
    ours, theirs = pairs(name)
    for text, keywords, wording in KEYWORD_CASES:
        compare = (lambda r: r) if wording else kind
        for method in ("encode", "encode_to_numpy", "encode_with_unstable"):

            def call(e, method=method, text=text, keywords=keywords):
                result = getattr(e, method)(text, **keywords)
                if method == "encode_to_numpy":
                    return result.tolist()
                if method == "encode_with_unstable":
                    return result[0], sorted(result[1])
                return result

            assert_same(ours, theirs, call, f"{method}({text!r}, {keywords})", compare)
        texts = [text, "<|endoftext|> z"] if isinstance(text, str) else [text]
        assert_same(
            ours, theirs, lambda e: e.encode_batch(texts, **keywords), f"batch {keywords}", compare
        )
    for text in [b"bytes", 3, ["a"]]:
        assert_same(ours, theirs, lambda e: e.encode_ordinary(text), repr(text), kind)
        assert_same(ours, theirs, lambda e: e.encode_ordinary_batch([text]), repr(text), kind)
    assert_same(ours, theirs, lambda e: e.encode_batch("ab"), "a str is a batch of characters")
    assert_same(ours, theirs, lambda e: e.encode_batch(("a", "b c")), "a tuple")


# Strs with surrogates: tiktoken's encode reads a pair as its character and a
# lone one as U+FFFD; encode_to_numpy and encode_with_unstable refuse them.
SURROGATE_TEXTS = [
    "\ud800",
    "\udfff",
    "a\ud83d\ude00b",
    "\udfff\ud800x",
    "\ud83d",
    "x \ud800\ud800 <|endoftext|>",
    "hello \ud83d\ude00\ud83d",
]


@needs_data
@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "harmony_specials"])
def test_surrogates(name, pairs):
    ours, theirs = pairs(name)
    for text in SURROGATE_TEXTS:
        for call in [
            lambda e: e.encode(text),
            lambda e: e.encode(text, allowed_special="all"),
            lambda e: e.encode_ordinary(text),
            lambda e: e.encode_batch(["ok", text], allowed_special="all"),
            lambda e: e.encode_ordinary_batch([text, "ok"]),
            lambda e: e.encode_to_numpy(text, disallowed_special=()).tolist(),
            lambda e: e.encode_with_unstable(text, disallowed_special=())[0],
            lambda e: e.encode_single_token(text),
        ]:
            assert_same(ours, theirs, call, repr(text))


@needs_data
def test_num_threads_is_validated(pairs):
    ours, theirs = pairs("r50k_base")
    calls = [
        lambda e, n: e.encode_batch(["a b"], num_threads=n),
        lambda e, n: e.encode_ordinary_batch(["a b"], num_threads=n),
        lambda e, n: e.decode_batch([[64]], num_threads=n),
        lambda e, n: e.decode_bytes_batch([[64]], num_threads=n),
    ]
    for n in [1, 2, 64, 1.5, 0, -1, "8"]:
        for call in calls:
            assert_same(ours, theirs, lambda e: call(e, n), f"num_threads={n!r}", kind)
    with pytest.raises(ValueError, match="num_threads must be greater than 0"):
        ours.encode_batch([], num_threads=0)


@needs_data
def test_one_encoding_on_many_threads(pairs, corpus):
    ours, theirs = pairs("cl100k_base")
    docs = corpus["multi_man.jsonl"][:300]
    want = [theirs.encode_ordinary(d) for d in docs]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(ours.encode_ordinary, docs)) == want
        assert list(pool.map(lambda d: ours.encode(d, disallowed_special=()), docs)) == want


# ---------------------------------------------------------------------------
# Unstable tokens


def unstable_texts(corpus, seed):
    rng = random.Random(seed)
    texts = [
        "hello fanta",
        "hello world  ",
        "hello !",
        " !",
        "a\n \n",
        "def f():\n    ",
        "x = 1234",
        "I can't",
        "naïve café",
        "日本語",
        "日本語"[:2] + "\u00e9",
        "a <|endoftext|>",
        "<|endoftext|>",
        "a <|endoftext|> b",
        "  ",
        "\u3000x\u3000",
        "x\u00a0",
        "tab\t",
    ]
    docs = [d for docs in corpus.values() for d in docs]
    for _ in range(COUNT_UNSTABLE):
        doc = rng.choice(docs)
        start = rng.randrange(max(1, len(doc) - 80))
        texts.append(doc[start : start + rng.randint(1, 80)])
    return texts + random_documents(seed=seed, count=COUNT_UNSTABLE, max_len=30)


COUNT_UNSTABLE = 400 if STRESS else 30


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", NAMES)
def test_random_unstable_tokens(name, pairs, corpus):
    ours, theirs = pairs(name)
    for text in unstable_texts(corpus, 3300 + NAMES.index(name)):
        for keywords in [{}, {"allowed_special": "all"}] if "<|" in text else [{}]:
            assert_same(
                ours,
                theirs,
                lambda e: (lambda r: (r[0], sorted(r[1])))(
                    e.encode_with_unstable(text, **keywords)
                ),
                f"{name} {text!r} {keywords}",
            )


# ---------------------------------------------------------------------------
# Decoding


def id_sequences(reference, seed, count):
    """Ids to decode: encoded documents cut anywhere (so inside characters),
    random ranks, special tokens, and ids that name nothing."""
    rng = random.Random(seed)
    docs = random_documents(seed=seed, count=count, max_len=60)
    specials = sorted(reference._special_token_values)
    named = set(reference._mergeable_ranks.values()) | reference._special_token_values
    gaps = [i for i in range(reference.n_vocab) if i not in named][:3]
    nothing = [reference.n_vocab, reference.n_vocab + 7, 2**32 - 1, -1] + gaps
    out = []
    for doc in docs:
        ids = reference.encode_ordinary(doc)
        cut = rng.randint(0, len(ids))
        ids = ids[:cut] + rng.choice([[], [rng.choice(specials)], [rng.randrange(256)]])
        if rng.random() < 0.05:
            ids.insert(rng.randint(0, len(ids)), rng.choice(nothing))
        out.append(ids)
    return out


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", NAMES)
def test_random_ids_decode_alike(name, pairs):
    ours, theirs = pairs(name)
    rows = id_sequences(theirs, 5500 + NAMES.index(name), RANDOM_COUNT)
    calls = [
        lambda e, ids: e.decode(ids),
        lambda e, ids: e.decode(ids, errors="strict"),
        lambda e, ids: e.decode(ids, "ignore"),
        lambda e, ids: e.decode_bytes(ids),
        lambda e, ids: e.decode_bytes(np.array(ids, dtype=np.int64)),
        lambda e, ids: e.decode_tokens_bytes(ids),
        lambda e, ids: e.decode_with_offsets(ids),
        lambda e, ids: [e.decode_single_token_bytes(i) for i in ids],
    ]
    for ids in rows:
        for call in calls:
            assert_same(ours, theirs, lambda e: call(e, ids), f"{name} {ids}")
    for start in range(0, len(rows), 50):
        chunk = rows[start : start + 50]
        assert_same(ours, theirs, lambda e: e.decode_batch(chunk), f"{name} rows {start}")
        assert_same(ours, theirs, lambda e: e.decode_bytes_batch(chunk), f"{name} rows {start}")
        assert_same(
            ours, theirs, lambda e: e.decode_batch(chunk, errors="strict"), f"{name} {start}"
        )


@needs_data
def test_decoding_errors_by_id(pairs):
    ours, theirs = pairs("harmony_specials")
    for token in [0, 100255, 100256, 150000, 199997, 199998, 200018, 201087, 201088, -1, 2**32]:
        for call in [
            lambda e: e.decode([token]),
            lambda e: e.decode_bytes([1, token]),
            lambda e: e.decode_single_token_bytes(token),
            lambda e: e.decode_with_offsets([token]),
            lambda e: e.decode_batch([[1], [token]]),
        ]:
            assert_same(ours, theirs, call, f"id {token}")
    for bad in ["a", 1.5, None]:
        assert_same(ours, theirs, lambda e: e.decode([bad]), repr(bad), kind)
        assert_same(ours, theirs, lambda e: e.decode_single_token_bytes(bad), repr(bad), kind)


# ---------------------------------------------------------------------------
# The vocabulary


@needs_data
@pytest.mark.parametrize("name", NAMES)
def test_vocabulary_and_properties(name, pairs):
    ours, theirs = pairs(name)
    for attribute in ["name", "n_vocab", "max_token_value", "special_tokens_set"]:
        assert getattr(ours, attribute) == getattr(theirs, attribute), attribute
    assert type(ours.special_tokens_set) is set and repr(ours) == repr(theirs)
    assert ours.eot_token == theirs.eot_token
    assert ours._pat_str == theirs._pat_str and ours._special_tokens == theirs._special_tokens
    assert ours.token_byte_values() == theirs.token_byte_values()
    assert ours._mergeable_ranks == theirs._mergeable_ranks
    probes = sorted(theirs._special_token_values) + [-1, 0, 255, ours.n_vocab, ours.n_vocab - 2]
    assert [ours.is_special_token(i) for i in probes] == [
        theirs.is_special_token(i) for i in probes
    ]
    tokens = list(theirs._special_tokens) + [t for t in list(theirs._mergeable_ranks)[::501]]
    for token in tokens + ["hello world", b"\xff\xfe", bytearray(b"a"), 5, "\ud800"]:
        assert_same(ours, theirs, lambda e: e.encode_single_token(token), repr(token))
        if isinstance(token, bytes):
            try:
                text = token.decode()
            except UnicodeDecodeError:
                continue
            assert_same(ours, theirs, lambda e: e.encode_single_token(text), repr(text))
    for token in ["a", 1.5]:
        assert_same(ours, theirs, lambda e: e.is_special_token(token), repr(token))


@needs_data
def test_special_tokens_sharing_an_id(pairs):
    """o200k_harmony gives <|endofprompt|> and <|reserved_200018|> one id:
    both encode to it, it decodes to the first, as tiktoken's does."""
    ours, theirs = pairs("harmony_specials")
    text = "a<|reserved_200018|>b<|endofprompt|><|reserved_200018|>"
    for keywords in [
        {"allowed_special": "all"},
        {"allowed_special": {"<|reserved_200018|>"}},
        {"allowed_special": {"<|endofprompt|>"}, "disallowed_special": ()},
        {"allowed_special": {"<|endofprompt|>"}},
    ]:
        assert_same(ours, theirs, lambda e: e.encode(text, **keywords), str(keywords))
        assert_same(ours, theirs, lambda e: e.encode_batch([text, "x"], **keywords), str(keywords))
    assert ours.encode(text, allowed_special="all") == [64, 200018, 65, 200018, 200018]
    assert ours.decode([200018]) == theirs.decode([200018]) == "<|endofprompt|>"
    assert ours.encode_single_token("<|reserved_200018|>") == 200018


# ---------------------------------------------------------------------------
# Building an Encoding, with no data files: a small vocabulary of its own.


def small_ranks():
    ranks = {bytes([b]): b for b in range(256)}
    for token in [b"he", b"ll", b"hell", b"hello", b" w", b"or", b" wor", b"ld", b" world"]:
        ranks[token] = len(ranks)
    return ranks


R50K_PAT = tr.public_definition("r50k_base")["pat_str"]


def small(cls, special_tokens=None, **kwargs):
    specials = {"<|endoftext|>": 265} if special_tokens is None else special_tokens
    return cls(
        "small", pat_str=R50K_PAT, mergeable_ranks=small_ranks(), special_tokens=specials, **kwargs
    )


def test_constructor_arguments_as_tiktoken_takes_them():
    ours, theirs = small(tt.Encoding), small(tiktoken.Encoding)
    for text in ["hello world", "hello<|endoftext|>", "x hello  world"]:
        assert ours.encode(text, allowed_special="all") == theirs.encode(
            text, allowed_special="all"
        )
    args = ("small", R50K_PAT, small_ranks(), {})
    assert kind(outcome(lambda: tt.Encoding(*args))) == kind(
        outcome(lambda: tiktoken.Encoding(*args))
    )
    for n in [266, 267, 265]:
        assert_same(
            tt.Encoding, tiktoken.Encoding, lambda c: small(c, explicit_n_vocab=n).n_vocab, f"n={n}"
        )
    assert_same(
        tt.Encoding,
        tiktoken.Encoding,
        lambda c: c("empty", pat_str=R50K_PAT, mergeable_ranks={}, special_tokens={}),
        "no ranks",
    )
    for specials in [{}, {"<|a|>": 300}]:
        assert_same(tt.Encoding, tiktoken.Encoding, lambda c: small(c, specials).eot_token, "eot")
        assert_same(tt.Encoding, tiktoken.Encoding, lambda c: small(c, specials).n_vocab, "n")


def test_ids_in_a_gap_of_the_ranks_raise_as_in_tiktoken():
    """Ranks with a hole (ids 266..299 name nothing, "hi" is 300) and a
    special token past it: every decoding form raises tiktoken's KeyError
    for an id of the hole, in a row of its own and among valid ids."""
    ranks = {**small_ranks(), b"hi": 300}
    specials = {"<|endoftext|>": 301}
    ours, theirs = (
        cls("holed", pat_str=R50K_PAT, mergeable_ranks=ranks, special_tokens=specials)
        for cls in (tt.Encoding, tiktoken.Encoding)
    )
    for token in [265, 266, 280, 299, 300, 301, 302]:
        ids = [104, token, 105]
        rows = [[104], ids, [266]]
        for call in [
            lambda e: e.decode(ids),
            lambda e: e.decode(ids, errors="strict"),
            lambda e: e.decode_bytes(ids),
            lambda e: e.decode_bytes(np.array(ids, dtype=np.uint32)),
            lambda e: e.decode_single_token_bytes(token),
            lambda e: e.decode_tokens_bytes(ids),
            lambda e: e.decode_with_offsets(ids),
            lambda e: e.decode_batch(rows),
            lambda e: e.decode_batch(rows[:2], num_threads=1),
            lambda e: e.decode_bytes_batch(rows),
            lambda e: e.decode_bytes_batch(rows[:2] * 5000),
        ]:
            assert_same(ours, theirs, call, f"id {token}")


def test_a_special_token_with_a_rank_id():
    """Its text encodes to the id, which decodes to the rank's bytes."""
    specials = {"<|endoftext|>": 265, "<|hi|>": 104}
    ours, theirs = small(tt.Encoding, specials), small(tiktoken.Encoding, specials)
    text = "<|hi|>hello<|endoftext|> <|hi|>"
    for keywords in [{"allowed_special": "all"}, {"allowed_special": {"<|hi|>"}}, {}]:
        assert_same(ours, theirs, lambda e: e.encode(text, **keywords), str(keywords))
    for call in [
        lambda e: e.decode([104, 265]),
        lambda e: e.decode_single_token_bytes(104),
        lambda e: e.is_special_token(104),
        lambda e: e.encode_single_token("<|hi|>"),
        lambda e: e.n_vocab,
        lambda e: e.token_byte_values()[:3],
    ]:
        assert_same(ours, theirs, call, "rank id")


@pytest.mark.parametrize(
    "pat_str",
    # Patterns no scanner reproduces run on the regex engine with tiktoken's
    # semantics; a bare word matches that word (it is no kind's name here).
    [r"\w+|\s+", r"[\s\S]+", "r50k", "cl100k", "hello", R50K_PAT + "|x", r"(?i:HE)|\p{L}{1,2}+|."],
)
def test_any_pattern_gives_tiktokens_ids(pat_str):
    ours, theirs = (
        cls(
            "x",
            pat_str=pat_str,
            mergeable_ranks=small_ranks(),
            special_tokens={"<|endoftext|>": 265},
        )
        for cls in (tt.Encoding, tiktoken.Encoding)
    )
    docs = random_documents(71, 50) + ["hello world r50k cl100k HEllo", "r50kr50k\n hello"]
    assert ours.encode_ordinary_batch(docs) == theirs.encode_ordinary_batch(docs)
    doc = "hello<|endoftext|> world"
    assert ours.encode(doc, allowed_special="all") == theirs.encode(doc, allowed_special="all")


@pytest.mark.parametrize("pat_str", [R50K_PAT[:-1], r"\p{L}+|\X", r"(\p{L}"])
def test_a_pattern_tiktoken_refuses_is_refused(pat_str):
    with pytest.raises(ValueError):
        tiktoken.Encoding("x", pat_str=pat_str, mergeable_ranks=small_ranks(), special_tokens={})
    with pytest.raises(ValueError) as e:
        tt.Encoding("x", pat_str=pat_str, mergeable_ranks=small_ranks(), special_tokens={})
    assert "does not compile (tiktoken semantics)" in str(e.value)


@pytest.mark.parametrize(
    "change, message",
    [
        # tiktoken encodes these and gives other ids (or panics) later.
        (lambda r: r.pop(b"ll"), "Encoding 'x': Token \"hell\" of rank"),
        (lambda r: r.pop(b"\x00"), "Encoding 'x': Byte remapping failed: no single-byte vocab"),
        (
            lambda r: r.update({b"zz": 3}),
            "Encoding 'x': tokens b'\\x03' and b'zz' both have rank 3",
        ),
    ],
)
def test_ranks_the_engine_cannot_reproduce_are_refused(change, message):
    ranks = small_ranks()
    change(ranks)
    with pytest.raises(ValueError) as e:
        tt.Encoding("x", pat_str=R50K_PAT, mergeable_ranks=ranks, special_tokens={})
    assert str(e.value).startswith(message), str(e.value)


def test_an_empty_special_token_is_refused():
    """tiktoken never returns from encoding with it."""
    with pytest.raises(ValueError, match="a special token cannot be empty"):
        small(tt.Encoding, {"": 300})


def test_pickling():
    ours, theirs = small(tt.Encoding, explicit_n_vocab=266), small(tiktoken.Encoding)
    state = ours.__getstate__()
    assert set(state) == {
        "name",
        "pat_str",
        "mergeable_ranks",
        "special_tokens",
        "explicit_n_vocab",
    }
    del state["explicit_n_vocab"]
    assert state == theirs.__getstate__()
    back = pickle.loads(pickle.dumps(ours))
    assert type(back) is tt.Encoding and back.n_vocab == 266
    text = "hello world<|endoftext|>"
    assert back.encode(text, allowed_special="all") == theirs.encode(text, allowed_special="all")
    # The state is tiktoken's constructor's arguments.
    assert tiktoken.Encoding(**state).encode(text, allowed_special="all") == back.encode(
        text, allowed_special="all"
    )


# ---------------------------------------------------------------------------
# The registry


def test_model_tables_and_names_are_tiktokens():
    assert list(tt.MODEL_TO_ENCODING.items()) == list(tiktoken.model.MODEL_TO_ENCODING.items())
    assert list(tt.MODEL_PREFIX_TO_ENCODING.items()) == list(
        tiktoken.model.MODEL_PREFIX_TO_ENCODING.items()
    )
    assert tt.list_encoding_names() == tiktoken.list_encoding_names()
    models = list(tiktoken.model.MODEL_TO_ENCODING) + [
        p + suffix for p in tiktoken.model.MODEL_PREFIX_TO_ENCODING for suffix in ["", "x", "2024"]
    ]
    models += ["gpt-4o-mini", "ft:gpt-4o:org", "gpt-4-0613", "gpt-3.5-turbo-16k", "o1-mini", ""]
    for model in models + ["nope", "GPT-4", "gpt"]:
        got = outcome(lambda: tt.encoding_name_for_model(model))
        assert kind(got) == kind(outcome(lambda: tiktoken.model.encoding_name_for_model(model)))
        if got[0] == "returned":
            assert got == outcome(lambda: tiktoken.encoding_name_for_model(model)), model
    with pytest.raises(KeyError, match="Could not automatically map nope to a tokeniser"):
        tt.encoding_for_model("nope")


@pytest.mark.parametrize("name", tiktoken.list_encoding_names())
def test_public_definitions_are_tiktokens(name):
    definition = tr.public_definition(name)
    public = tt._PUBLIC[name]
    assert public.pat_str == definition["pat_str"]
    assert list(public.special_tokens.items()) == list(definition["special_tokens"].items())
    assert public.explicit_n_vocab == definition.get("explicit_n_vocab")


def test_unknown_names():
    for name in ["nope", "cl100k", "", 3, None]:
        got = outcome(lambda: tt.get_encoding(name))
        assert (
            kind(got)
            == kind(outcome(lambda: tiktoken.get_encoding(name)))
            == ("raised", "ValueError")
        )
    assert str(pytest.raises(ValueError, tt.get_encoding, "nope").value).startswith(
        "Unknown encoding nope.\nKnown encodings: ['gpt2', 'r50k_base',"
    )


@pytest.fixture
def registry(monkeypatch, tmp_path):
    """An empty registry and no cache folder but the ones a test sets."""
    monkeypatch.setattr(tt, "_ENCODINGS", {})
    monkeypatch.delenv("TESSARK_RS_CACHE", raising=False)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path / "no-tiktoken-cache"))
    return monkeypatch


def published(name, ranks, folder):
    """The published bytes of a rank file (p50k_base's rebuilt)."""
    if name == "p50k_base.tiktoken":
        return tr.write_ranks(folder / "p50k_base.rebuilt", ranks("p50k")).read_bytes()
    return tokenizer_path(name).read_bytes()


def test_a_missing_rank_file_is_named_with_where_to_put_it(registry, tmp_path):
    registry.setenv("TESSARK_RS_CACHE", str(tmp_path / "ours"))
    with pytest.raises(FileNotFoundError) as e:
        tt.get_encoding("o200k_harmony")
    message = str(e.value)
    assert message.startswith(
        "o200k_harmony needs the rank file o200k_base.tiktoken, which is neither at "
    )
    key = hashlib.sha1(b"https://openaipublic.blob.core.windows.net/encodings/o200k_base.tiktoken")
    for part in [
        str(tmp_path / "ours" / "o200k_harmony.tiktoken"),
        str(tmp_path / "ours" / "o200k_base.tiktoken"),
        str(tmp_path / "no-tiktoken-cache" / key.hexdigest()),
        "Nothing is downloaded",
        "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
    ]:
        assert part in message
    assert e.value.errno == 2
    registry.setenv("TIKTOKEN_CACHE_DIR", "")  # tiktoken's own switch: no cache
    registry.delenv("TESSARK_RS_CACHE")
    with pytest.raises(FileNotFoundError, match="nowhere to look"):
        tt.get_encoding("cl100k_base")


@needs_data
def test_rank_files_in_our_cache_folder(registry, tmp_path, ranks):
    folder = tmp_path / "ours"
    folder.mkdir()
    for file in ["r50k_base.tiktoken", "cl100k_base.tiktoken"]:
        shutil.copy(tokenizer_path(file), folder / file)
    (folder / "p50k_base.tiktoken").write_bytes(published("p50k_base.tiktoken", ranks, tmp_path))
    registry.setenv("TESSARK_RS_CACHE", str(folder))
    text = "hello  world <|endoftext|> <|fim_prefix|>   x"
    for name in ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base"]:
        definition = tr.public_definition(name)
        theirs = tiktoken.Encoding(
            name,
            pat_str=definition["pat_str"],
            mergeable_ranks=ranks(
                {"p50k_base": "p50k", "p50k_edit": "p50k", "cl100k_base": "cl100k"}.get(
                    name, "r50k"
                )
            ),
            special_tokens=definition["special_tokens"],
        )
        ours = tt.get_encoding(name)
        assert (
            ours is tt.get_encoding(name) and ours.name == name and ours.n_vocab == theirs.n_vocab
        )
        assert ours.encode(text, allowed_special="all") == theirs.encode(
            text, allowed_special="all"
        )
        assert ours._mergeable_ranks == theirs._mergeable_ranks
        assert ours.__getstate__() == name
        assert pickle.loads(pickle.dumps(ours)).encode("x y") == theirs.encode("x y")
    assert tt.encoding_for_model("gpt-4-0613") is tt.get_encoding("cl100k_base")
    assert tt.encoding_for_model("code-davinci-edit-001").name == "p50k_edit"
    # The file may also carry the encoding's own name.
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "p50k_edit.tiktoken").write_bytes(published("p50k_base.tiktoken", ranks, tmp_path))
    registry.setenv("TESSARK_RS_CACHE", str(alone))
    registry.setattr(tt, "_ENCODINGS", {})
    assert tt.get_encoding("p50k_edit").encode("<|fim_suffix|>", allowed_special="all") == [50283]
    registry.setenv("TESSARK_RS_CACHE", str(folder))
    registry.setattr(tt, "_ENCODINGS", {})
    # A file of that name with other contents would give other ids.
    shutil.copy(tokenizer_path("cl100k_base.tiktoken"), folder / "r50k_base.tiktoken")
    registry.setattr(tt, "_ENCODINGS", {})
    with pytest.raises(
        ValueError,
        match=r"r50k_base.tiktoken: not the published r50k_base.tiktoken that r50k_base needs \(SHA-256 2239",
    ):
        tt.get_encoding("r50k_base")


@needs_data
@pytest.mark.timeout(300)
def test_rank_files_in_tiktokens_cache_folder(registry, tmp_path, ranks):
    """tiktoken names a cached download by the SHA-1 of its URL: it reads
    this folder without downloading, and so does get_encoding."""
    folder = tmp_path / "tiktoken-cache"
    folder.mkdir()
    for file in ["r50k_base.tiktoken", "cl100k_base.tiktoken", "p50k_base.tiktoken"]:
        url = "https://openaipublic.blob.core.windows.net/encodings/" + file
        (folder / hashlib.sha1(url.encode()).hexdigest()).write_bytes(
            published(file, ranks, tmp_path)
        )
    registry.setenv("TIKTOKEN_CACHE_DIR", str(folder))
    text = "Hello world, 12345 <|endoftext|>\n\n  x"
    names = ["r50k_base", "p50k_base", "p50k_edit", "cl100k_base"]
    script = (
        "import sys, tiktoken\n"
        "for name in sys.argv[2:]:\n"
        "    print(tiktoken.get_encoding(name).encode(sys.argv[1], allowed_special='all'))\n"
    )
    env = dict(os.environ, TIKTOKEN_CACHE_DIR=str(folder))
    out = subprocess.run(
        [sys.executable, "-c", script, text, *names],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
        check=True,
    )
    want = out.stdout.splitlines()
    assert [str(tt.get_encoding(n).encode(text, allowed_special="all")) for n in names] == want
