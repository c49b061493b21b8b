"""`train_bpe` and `pretokenized_counts`.

The merges are compared with HuggingFace `tokenizers` training a byte-level
BPE over the same documents with the same split (a Split +
ByteLevel(use_regex=False) pre-tokenizer for each split kind, as a trained
tokenizer is saved) and the same BpeTrainer settings (zero differences
tolerated; 0.23.3's BpeTrainer in a child process, oracle.py), on the shared
corpus and on random texts with fixed seeds. A trained tokenizer, saved,
gives tokenizers 1.x's ids. The counts are compared with a
`collections.Counter` of the `regex` package's matches of each kind's
pattern. Console lines go through sys.stderr (capsys sees them); thread
independence is checked in subprocesses pinned to one CPU.
"""

import collections
import inspect
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap

import oracle
import pytest
import regex
import tessark_rs
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, ROOT, needs_data
from pretokenizer_reference import KINDS, R50K_PATTERN, oracle_pieces
from random_text import random_documents

R50K = regex.compile(R50K_PATTERN)
EOT = "<|endoftext|>"
# Every tenth document of each corpus file: the bounded corpus of the
# differential tests in `make test` (the whole corpus behind -m slow).
SLICE_STEP = 10


def joined(documents):
    return EOT.join(documents).encode("utf-8")


def write_jsonl(path, docs):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(json.dumps({"text": d}) + "\n" for d in docs)
    return path


# (name of the documents, vocab_size): each HF reference is trained once per session.
HF_CASES = [(name, 8000) for name in CORPUS_FILES] + [("all", 32000)]


def documents_of(corpus, name):
    if name == "all":
        return [d for n in CORPUS_FILES for d in corpus[n]]
    if name == "slice":
        return [d for n in CORPUS_FILES for d in corpus[n][::SLICE_STEP]]
    return corpus[name]


@pytest.fixture(scope="session")
def hf_reference(tmp_path_factory):
    """The results of `tokenizers`' BpeTrainer (0.23.3, the training oracle in
    its own environment) over one corpus file, all of them ("all") or the
    slice ("slice"), with a split kind and BpeTrainer's settings: the merges,
    or everything the oracle returns with `full=True`."""
    reason = oracle.unavailable()
    if reason:
        pytest.skip(reason)
    cache = {}
    folder = tmp_path_factory.mktemp("oracle-input")

    def get(name, vocab_size, specials=(EOT,), full=False, **settings):
        key = (name, vocab_size, tuple(specials), tuple(sorted(settings.items())))
        if key not in cache:
            if name == "slice":
                files = [folder / "slice.jsonl"]
                if not files[0].exists():
                    docs = [d for n in CORPUS_FILES for d in corpus_docs(n)[::SLICE_STEP]]
                    write_jsonl(files[0], docs)
            else:
                files = [
                    DATA_DIR / "corpus" / f for f in (CORPUS_FILES if name == "all" else [name])
                ]
            cache[key] = oracle.train(files, vocab_size, list(specials), **settings)
        return cache[key] if full else cache[key]["merges"]

    return get


def corpus_docs(name):
    from conftest import corpus_texts

    return corpus_texts(name)


@needs_data
@pytest.mark.timeout(900)  # about two minutes for the whole corpus on two cores
@pytest.mark.parametrize("name, vocab_size", HF_CASES)
def test_merges_equal_huggingface(corpus, hf_reference, name, vocab_size):
    docs = documents_of(corpus, name)
    assert not any(EOT in d for d in docs)
    expected = hf_reference(name, vocab_size)
    # HF stops when no pair has a positive count; the comparison is only
    # meaningful while some do.
    assert len(expected) == vocab_size - 257
    vocab, merges = tessark_rs.train_bpe(joined(docs), vocab_size, [EOT])
    assert merges == expected
    assert len(vocab) == vocab_size
    assert vocab[256] == EOT.encode()
    assert all(vocab[257 + k] == left + right for k, (left, right) in enumerate(merges))


def train_ours(docs, vocab_size, specials=(EOT,), **settings):
    """train_bpe over the documents joined by <|endoftext|>, with the
    oracle's keywords: `split` is ours `pattern`."""
    pattern = settings.pop("split", None)
    return tessark_rs.train_bpe(
        joined(docs), vocab_size, list(specials), pattern=pattern, progress=False, **settings
    )


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", KINDS)
def test_each_split_kind_equals_huggingface(corpus, hf_reference, kind):
    docs = documents_of(corpus, "slice")
    expected = hf_reference("slice", 6000, split=kind)
    assert len(expected) == 6000 - 257
    vocab, merges = train_ours(docs, 6000, split=kind)
    assert merges == expected
    assert len(vocab) == 6000


@needs_data
@pytest.mark.slow
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("kind", KINDS)
def test_each_split_kind_on_the_whole_corpus(corpus, hf_reference, kind):
    expected = hf_reference("all", 32000, split=kind)
    source = tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / n for n in CORPUS_FILES])
    _, merges = tessark_rs.train_bpe(source, 32000, [EOT], pattern=kind, progress=False)
    assert merges == expected


def byte_frequencies(counts):
    """Occurrences of each byte in the words, times the words' counts."""
    frequency = collections.Counter()
    for word, n in counts:
        for b in word:
            frequency[b] += n
    return frequency


def clean_limit(counts, initial, at_least):
    """The smallest limit_alphabet >= at_least whose cut falls between bytes
    of different frequencies (tokenizers keeps an arbitrary one of equals),
    and below the number of bytes seen, so that it cuts."""
    initial = set(initial)
    ranked = sorted(
        (n for b, n in byte_frequencies(counts).items() if b not in initial), reverse=True
    )
    for limit in range(max(at_least, len(initial)), len(initial) + len(ranked)):
        kept = limit - len(initial)
        if kept == 0 or ranked[kept - 1] != ranked[kept]:
            return limit
    raise AssertionError("no cut between different frequencies")


# BpeTrainer's settings alone and together: (id, settings). "limit" stands
# for a limit_alphabet picked where the cut is unambiguous (clean_limit).
SETTINGS = [
    ("min_frequency", dict(min_frequency=40)),
    ("max_token_length 4", dict(max_token_length=4)),
    ("max_token_length 1", dict(max_token_length=1)),
    ("empty initial alphabet", dict(initial_alphabet=b"")),
    ("limit_alphabet", dict(initial_alphabet=b"", limit_alphabet="limit")),
    ("limit with initial bytes", dict(initial_alphabet=b"\\x00\\x01xyz", limit_alphabet="limit")),
    (
        "o200k, min_frequency, max_token_length, limit",
        dict(
            split="o200k",
            min_frequency=3,
            max_token_length=7,
            initial_alphabet=b"",
            limit_alphabet="limit",
        ),
    ),
    ("qwen2, max_token_length 2", dict(split="qwen2", max_token_length=2)),
]


def resolved(settings, counts):
    """`settings` with "limit" replaced by a clean limit for these counts."""
    out = dict(settings)
    if out.get("limit_alphabet") == "limit":
        out["limit_alphabet"] = clean_limit(counts, out.get("initial_alphabet", b""), 60)
    return out


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("settings", [s for _, s in SETTINGS], ids=[i for i, _ in SETTINGS])
def test_settings_equal_huggingface(corpus, hf_reference, settings):
    docs = documents_of(corpus, "slice")
    counts = tessark_rs.pretokenized_counts(
        joined(docs), pattern=settings.get("split"), progress=False
    )
    settings = resolved(settings, counts)
    expected = hf_reference("slice", 5000, full=True, **settings)
    vocab, merges = train_ours(docs, 5000, **settings)
    assert merges == expected["merges"]
    assert len(vocab) == len(expected["vocab"])
    assert sorted(vocab.values()) == sorted(expected["vocab"].values())


@pytest.mark.timeout(300)
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("settings", [s for _, s in SETTINGS], ids=[i for i, _ in SETTINGS])
def test_settings_on_random_texts_equal_huggingface(tmp_path, seed, settings):
    reason = oracle.unavailable()
    if reason:
        pytest.skip(reason)
    docs = [d for d in random_documents(seed, 500, max_len=400) if EOT not in d]
    counts = tessark_rs.pretokenized_counts(
        joined(docs), pattern=settings.get("split"), progress=False
    )
    if settings.get("limit_alphabet") == "limit":
        initial = settings.get("initial_alphabet", b"")
        settings = dict(settings, limit_alphabet=clean_limit(counts, initial, 20))
    expected = oracle.train([write_jsonl(tmp_path / "docs.jsonl", docs)], 900, [EOT], **settings)
    vocab, merges = train_ours(docs, 900, **settings)
    assert merges == expected["merges"]
    assert sorted(vocab.values()) == sorted(expected["vocab"].values())


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kind", KINDS)
def test_split_kinds_on_random_texts_equal_huggingface(tmp_path, kind):
    reason = oracle.unavailable()
    if reason:
        pytest.skip(reason)
    docs = [d for d in random_documents(77, 800, max_len=600) if EOT not in d]
    expected = oracle.train_merges(
        [write_jsonl(tmp_path / "docs.jsonl", docs)], 1200, [EOT], split=kind
    )
    _, merges = train_ours(docs, 1200, split=kind)
    assert merges == expected


@needs_data
@pytest.mark.timeout(300)
def test_special_tokens_first_takes_bpetrainers_ids(corpus, hf_reference):
    """Special tokens first: their ids and every merged token's id are
    BpeTrainer's (only the alphabet's order differs: ours ascending bytes,
    tokenizers' its byte-level characters')."""
    specials = ["<|endoftext|>", "<pad>", "<|im_start|>"]
    docs = documents_of(corpus, "slice")
    expected = hf_reference("slice", 3000, specials=specials, full=True)
    vocab, merges = tessark_rs.train_bpe(
        joined(docs), 3000, specials, special_tokens_first=True, progress=False
    )
    assert [vocab[i] for i in range(3)] == [t.encode() for t in specials]
    assert [vocab[3 + b] for b in range(256)] == [bytes([b]) for b in range(256)]
    assert {i: t for i, t in vocab.items() if i < 3 or i >= 259} == {
        i: t for i, t in expected["vocab"].items() if i < 3 or i >= 259
    }
    # After the bytes (the default) the specials take 256.. and the rest is equal.
    after, same = tessark_rs.train_bpe(joined(docs), 3000, specials, progress=False)
    assert same == merges == expected["merges"]
    assert [after[256 + k] for k in range(3)] == [t.encode() for t in specials]


def marked_merges(counts, merges_wanted, prefix=b"", suffix=b"", max_token_length=None):
    """BpeTrainer's merges with marks, by brute force and up to the first tie:
    tokenizers numbers marked symbols in an order that changes from run to
    run, so where two pairs share the highest count its pick is arbitrary.
    Returns (merges, True when a tie ended them)."""
    words = []
    for word, n in counts:
        symbols = []
        for i in range(len(word)):
            text = (
                (prefix if i else b"") + word[i : i + 1] + (suffix if i == len(word) - 1 else b"")
            )
            symbols.append((text, 1))
        words.append((symbols, n))
    first = {s for symbols, _ in words for s, _ in symbols}
    merges = []
    while len(merges) < merges_wanted:
        pairs = collections.Counter()
        for symbols, n in words:
            for (a, la), (b, lb) in zip(symbols, symbols[1:]):
                initial = a in first and b in first and la == lb == 1
                if max_token_length is None or initial or la + lb < max_token_length:
                    pairs[(a, b)] += n
        if not pairs:
            return merges, False
        ranked = pairs.most_common(2)
        if len(ranked) == 2 and ranked[0][1] == ranked[1][1]:
            return merges, True
        (a, b), _ = ranked[0]
        merges.append((a, b))
        joined_b = b[len(prefix) :] if prefix and b.startswith(prefix) else b
        for k, (symbols, n) in enumerate(words):
            out, i = [], 0
            while i < len(symbols):
                if i + 1 < len(symbols) and symbols[i][0] == a and symbols[i + 1][0] == b:
                    out.append((a + joined_b, symbols[i][1] + symbols[i + 1][1]))
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            words[k] = (out, n)
    return merges, False


MARKS = [
    dict(continuing_subword_prefix="##"),
    dict(end_of_word_suffix="</w>"),
    dict(continuing_subword_prefix="##", end_of_word_suffix="</w>", max_token_length=5),
]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("seed", [11, 12])
@pytest.mark.parametrize("marks", MARKS, ids=["prefix", "suffix", "both, max_token_length"])
def test_marks_equal_huggingface_up_to_the_first_tie(tmp_path, seed, marks):
    reason = oracle.unavailable()
    if reason:
        pytest.skip(reason)
    import random

    rng = random.Random(seed)
    # Words of a small alphabet, each repeated a random, large number of
    # times, so the highest counts rarely tie.
    words = sorted(
        {"".join(rng.choice("abcdefg") for _ in range(rng.randint(2, 7))) for _ in range(150)}
    )
    docs = [" ".join([w] * rng.randint(1, 3000)) for w in words]
    counts = tessark_rs.pretokenized_counts(joined(docs), progress=False)
    prefix = marks.get("continuing_subword_prefix", "").encode()
    suffix = marks.get("end_of_word_suffix", "").encode()
    reference, tied = marked_merges(counts, 200, prefix, suffix, marks.get("max_token_length"))
    assert len(reference) >= 40, "the words tie too early to tell"
    expected = oracle.train_merges(
        [write_jsonl(tmp_path / "docs.jsonl", docs)], 256 + 1 + 200, [EOT], **marks
    )
    _, merges = train_ours(docs, 256 + 1 + 200, **marks)
    assert expected[: len(reference)] == reference
    assert merges[: len(reference)] == reference
    if not tied:
        assert merges == expected


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kind", KINDS)
def test_a_trained_tokenizer_saves_its_split_and_tokenizers_and_transformers_give_the_same_ids(
    tmp_path, corpus_or_random, kind
):
    from hf_reference import hf_ids, hf_tokenizer

    docs = corpus_or_random
    specials = [EOT, "<|pad|>"]
    vocab, merges = tessark_rs.train_bpe(
        joined(docs[::2]), 3000, specials, pattern=kind, special_tokens_first=True, progress=False
    )
    ids = {t: next(i for i, v in vocab.items() if v == t.encode()) for t in specials}
    tok = tessark_rs.BPETokenizer.from_vocab(vocab, merges, pattern=kind, special_tokens=ids)
    path = tmp_path / "tokenizer.json"
    tok.save(path)
    steps = json.loads(path.read_text())["pre_tokenizer"]
    assert steps["type"] == "Sequence"
    assert [s["type"] for s in steps["pretokenizers"][:-1]] == ["Split"] * (
        3 if kind == "deepseek_v3" else 1
    )
    assert steps["pretokenizers"][-1] == {
        "type": "ByteLevel",
        "add_prefix_space": False,
        "trim_offsets": False,
        "use_regex": False,
    }
    held_out = docs[1::2][:300] + [f"{EOT}a{EOT} <|pad|>b"]
    hf = hf_tokenizer(path)
    ours = [list(tok.encode(d, allowed_special="all")) for d in held_out]
    assert ours == hf_ids(hf, held_out)
    # transformers (in the oracle's environment) loads it with the same ids.
    if oracle.unavailable() is None:
        via_transformers = oracle.transformers_ids(path, held_out)
        if via_transformers is not None:
            assert via_transformers == ours
    # The loaded file is the same tokenizer.
    again = tessark_rs.BPETokenizer.from_hf(path)
    assert [list(again.encode(d)) for d in held_out[:50]] == [
        list(tok.encode(d)) for d in held_out[:50]
    ]


@pytest.fixture(scope="module")
def corpus_or_random():
    """Documents of the shared corpus (a slice), or random ones without it."""
    if DATA_DIR is not None:
        from conftest import corpus_texts

        return [d for n in CORPUS_FILES for d in corpus_texts(n)[::40]]
    return [d for d in random_documents(21, 600, max_len=800) if EOT not in d]


@pytest.mark.parametrize("kind", KINDS)
def test_counts_of_every_kind_are_the_regex_packages(kind, corpus_or_random):
    docs = corpus_or_random[:400] + random_documents(5, 300)
    docs = [d for d in docs if EOT not in d]
    expected = collections.Counter()
    for doc in docs:
        expected.update(p.encode("utf-8") for p in oracle_pieces(kind, doc))
    assert (
        dict(tessark_rs.pretokenized_counts(joined(docs), pattern=kind, progress=False)) == expected
    )


def test_stops_when_no_pair_occurs_or_min_frequency_is_not_reached():
    # " ab" holds the pair (" ", "ab") once; then nothing is left to merge.
    _, merges = tessark_rs.train_bpe(b"ab ab", 300, [], progress=False)
    assert merges == [(b"a", b"b"), (b" ", b"ab")]
    # Words "ab" x3, " cd" x2, " ef" x1: merges ab (3), cd and " cd" (2), ef and " ef" (1).
    cases = [(0, 5), (1, 5), (2, 3), (3, 1), (4, 0)]
    for min_frequency, made in cases:
        _, merges = tessark_rs.train_bpe(
            b"ab<|endoftext|>ab<|endoftext|>ab<|endoftext|> cd cd ef",
            300,
            [],
            min_frequency=min_frequency,
            progress=False,
        )
        assert len(merges) == made, min_frequency


def test_signatures():
    sig = inspect.signature(tessark_rs.train_bpe)
    assert str(sig) == (
        "(in_data, vocab_size, special_tokens, tie_breaking='huggingface', separator=None, *, "
        "progress=True, pattern='r50k', min_frequency=0, limit_alphabet=None, "
        "initial_alphabet=None, max_token_length=None, special_tokens_first=False, "
        "continuing_subword_prefix=None, end_of_word_suffix=None, max_words=None, "
        "memory_limit=None, spill_dir=None)"
    )
    assert sig.parameters["tie_breaking"].default == "huggingface"
    assert sig.parameters["separator"].default is None
    assert sig.parameters["progress"].kind == inspect.Parameter.KEYWORD_ONLY
    assert (
        str(inspect.signature(tessark_rs.pretokenized_counts))
        == "(text, separator=None, *, progress=True, pattern='r50k', max_words=None, "
        "memory_limit=None, spill_dir=None)"
    )
    assert str(inspect.signature(tessark_rs.save_counts)) == "(counts, path, *, pattern='r50k')"
    assert str(inspect.signature(tessark_rs.load_counts)) == "(path, *, pattern=None)"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(vocab_size=-1), OverflowError, "vocab_size"),
        (dict(vocab_size=2**64), OverflowError, "vocab_size"),
        (dict(vocab_size=300.0), TypeError, "vocab_size"),
        (dict(special_tokens="<|endoftext|>"), TypeError, "special_tokens"),
        (dict(special_tokens=[b"x"]), TypeError, "special_tokens"),
        (dict(special_tokens=None), TypeError, "special_tokens"),
        (dict(tie_breaking=None), TypeError, "tie_breaking"),
        (dict(tie_breaking=1), TypeError, "tie_breaking"),
        (
            dict(tie_breaking="HuggingFace"),
            ValueError,
            "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"HuggingFace\"",
        ),
        (dict(separator="x"), TypeError, "separator"),
        (dict(separator=bytearray(b"x")), TypeError, "separator"),
        (
            dict(in_data=12),
            TypeError,
            "in_data must be bytes, a path, a FileSource, or word counts",
        ),
        (
            dict(in_data=bytearray(b"abc")),
            TypeError,
            "in_data must be bytes, a path, a FileSource, or word counts",
        ),
        (dict(pattern="gpt5"), ValueError, "argument 'pattern': unknown pattern \"gpt5\""),
        (dict(pattern=b"r50k"), TypeError, "argument 'pattern'"),
        (dict(min_frequency=-1), OverflowError, "argument 'min_frequency'"),
        (dict(min_frequency=1.5), TypeError, "argument 'min_frequency'"),
        (dict(min_frequency=True), TypeError, "argument 'min_frequency'"),
        (dict(limit_alphabet=-1), OverflowError, "argument 'limit_alphabet'"),
        (dict(limit_alphabet="3"), TypeError, "argument 'limit_alphabet'"),
        (dict(max_token_length=-2), OverflowError, "argument 'max_token_length'"),
        (dict(initial_alphabet="abc"), TypeError, "got a str"),
        (dict(initial_alphabet=[b"a"]), TypeError, "expected non-empty str items"),
        (dict(initial_alphabet=[""]), TypeError, "expected non-empty str items"),
        (dict(initial_alphabet=5), TypeError, "expected bytes or an iterable of str"),
        (dict(initial_alphabet=["中"]), ValueError, "not a character of the byte-level alphabet"),
        (dict(continuing_subword_prefix=b"##"), TypeError, "argument 'continuing_subword_prefix'"),
        (dict(end_of_word_suffix=3), TypeError, "argument 'end_of_word_suffix'"),
    ],
)
def test_argument_errors(kwargs, error, message):
    args = dict(in_data=b"abc", vocab_size=300, special_tokens=[]) | kwargs
    with pytest.raises(error) as info:
        tessark_rs.train_bpe(**args)
    assert message in str(info.value)


def test_vocab_size_bound_is_an_assertion_outside_exception():
    caught = None
    try:
        try:
            # Checked before the tie rule and before the input is looked at.
            tessark_rs.train_bpe(12, 2**32, [], "bogus")
        except Exception:  # must not catch it
            pytest.fail("the bound was raised as an Exception")
    except BaseException as e:  # noqa: BLE001
        caught = e
    assert caught is not None and not isinstance(caught, Exception)
    assert "vocab_size must be less than 2^32" in str(caught)
    # The first failing conversion wins: vocab_size before special_tokens.
    with pytest.raises(OverflowError):
        tessark_rs.train_bpe(b"", -1, "x", None, "y")


def test_small_results():
    vocab, merges = tessark_rs.train_bpe(b"", 1000, [EOT])
    assert merges == [] and len(vocab) == 257 and vocab[256] == EOT.encode()
    assert list(vocab) == list(range(257))
    vocab, merges = tessark_rs.train_bpe(b"ab ab ab", 256, [EOT], separator=b"")
    assert merges == [] and len(vocab) == 257
    # Default tie rule is huggingface: the printable pair beats the space pair.
    _, merges = tessark_rs.train_bpe(b"xy z", 257, [])
    assert merges == [(b"x", b"y")]
    _, merges = tessark_rs.train_bpe(b"xy z", 257, [], "raw_token_ids")
    assert merges == [(b" ", b"z")]
    # Special tokens take no part in counting: the separator text is never seen,
    # while a special token inside a document is ordinary text.
    _, merges = tessark_rs.train_bpe(b"ab<|endoftext|>ab", 300, [])
    assert merges == [(b"a", b"b")]
    _, merges = tessark_rs.train_bpe(b"zz<|x|>", 258, ["<|x|>"], separator=b"")
    assert (b"<", b"|") in merges or (b"|", b">") in merges


def test_separator_argument():
    text = b"ab|ab"
    # With "|" as separator the documents are "ab" twice; without splitting
    # the text pretokenizes as "ab", "|", "ab".
    _, split = tessark_rs.train_bpe(text, 1000, [], "raw_token_ids", b"|")
    assert split == [(b"a", b"b")]
    _, whole = tessark_rs.train_bpe(text, 1000, [], "raw_token_ids", b"")
    assert whole == [(b"a", b"b")]
    assert tessark_rs.pretokenized_counts(text, b"") != tessark_rs.pretokenized_counts(text, b"|")


def regex_counts(documents):
    counts = collections.Counter()
    for doc in documents:
        counts.update(m.encode("utf-8") for m in R50K.findall(doc))
    return counts


def test_pretokenized_counts_cases():
    assert sorted(tessark_rs.pretokenized_counts(b"a a a")) == [(b" a", 2), (b"a", 1)]
    a = tessark_rs.pretokenized_counts(b"x y<|endoftext|>x")
    assert sorted(a) == [(b" y", 1), (b"x", 2)]
    assert sorted(tessark_rs.pretokenized_counts(b"x y<|endoftext|>x", None)) == sorted(a)
    assert sorted(tessark_rs.pretokenized_counts(b"x y<|endoftext|>x", EOT.encode())) == sorted(a)
    assert tessark_rs.pretokenized_counts(b"") == []
    for bad in (bytearray(b"x"), None, 12):
        with pytest.raises(TypeError, match="text"):
            tessark_rs.pretokenized_counts(bad)
    with pytest.raises(tessark_rs.MissingFileError):  # a str is a path
        tessark_rs.pretokenized_counts("no such file")
    with pytest.raises(TypeError, match="separator"):
        tessark_rs.pretokenized_counts(b"x", "y")
    with pytest.raises(ValueError, match="unknown pattern"):
        tessark_rs.pretokenized_counts(b"x", pattern="nope")


def test_the_initial_alphabet_in_either_form():
    """bytes, or BpeTrainer's str items (the byte-level characters, first
    character of each): the same alphabet."""
    from hf_reference import spell

    data = b"aab ab\xff"
    bytes_form = tessark_rs.train_bpe(data, 280, [], initial_alphabet=b"xa", progress=False)
    str_form = tessark_rs.train_bpe(
        data, 280, [], initial_alphabet=["xyz", spell(b"a")], progress=False
    )
    assert bytes_form == str_form
    assert sorted(t for t in bytes_form[0].values() if len(t) == 1) == [
        b" ",
        b"a",
        b"b",
        b"x",
        b"\xff",
    ]
    # The default: every byte, seen or not.
    vocab, _ = tessark_rs.train_bpe(data, 280, [], progress=False)
    assert [vocab[b] for b in range(256)] == [bytes([b]) for b in range(256)]


def test_pretokenized_counts_random_documents():
    docs = random_documents(1234, 3000)
    docs = [d for d in docs if EOT not in d]
    got = tessark_rs.pretokenized_counts(joined(docs))
    assert len(got) == len({piece for piece, _ in got})
    assert dict(got) == regex_counts(docs)


@needs_data
def test_pretokenized_counts_corpus(corpus):
    docs = [d for n in CORPUS_FILES for d in corpus[n]]
    got = tessark_rs.pretokenized_counts(joined(docs))
    assert dict(got) == regex_counts(docs)


def run_python(code, cpus=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    cmd = [sys.executable, "-c", textwrap.dedent(code)]
    if cpus is not None:
        if shutil.which("taskset") is None:
            pytest.skip("taskset is not available")
        cmd = ["taskset", "-c", cpus, *cmd]
    done = subprocess.run(
        cmd, capture_output=True, env=env, check=True, cwd=ROOT, timeout=CHILD_TIMEOUT
    )
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def test_console_lines(capsys):
    tessark_rs.train_bpe(b"hello world<|endoftext|>hello there", 268, [])
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 5, lines
    assert regex.fullmatch(r"Counting words \(r50k split\) in 35 B on \d+ threads?", lines[0])
    assert regex.fullmatch(
        r"Counted 35 B in [\d.]+(s|ms|µs|ns) \(.+/s\): 2 documents, 4 words, 3 distinct", lines[1]
    )
    assert lines[2] == (
        "Merging: 3 distinct words (4 in all), 256 bytes in the alphabet, up to 12 merges"
    )
    # sys.stderr is not a terminal: the bar is drawn once, when done.
    assert regex.fullmatch(
        r"\[\d\d:\d\d:\d\d\] \[[█░]+\] 12/12 merges  [\d.]+[kM]?/s  \d+[smhd] left", lines[3]
    )
    assert regex.fullmatch(r"Trained 268 tokens \(12 merges\) in [\d.]+(s|ms|µs|ns)", lines[4])
    assert "\r" not in err
    for internal in ("Jsonl", "Text {", "Some(", "None", "Processing"):
        assert internal not in err

    tessark_rs.train_bpe(b"", 300, [], pattern="o200k")
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].startswith("Counting words (o200k split) in 0 B on ")
    assert lines[-1].endswith("; no pair is left to merge")

    tessark_rs.pretokenized_counts(b"a b")
    out, err = capsys.readouterr()
    assert out == "" and len(err.splitlines()) == 2
    assert err.startswith("Counting words (r50k split) in 3 B on ")
    assert "2 words, 2 distinct" in err


def test_progress_false_silences_every_line(capsys, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"hi there<|endoftext|>there")
    for in_data in (
        b"hello world<|endoftext|>hello there",
        str(tmp_path / "a.txt"),
        tessark_rs.TextFileSource([tmp_path / "a.txt", tmp_path / "a.txt"]),
    ):
        _, merges = tessark_rs.train_bpe(in_data, 270, [], progress=False)
        assert merges
    assert tessark_rs.pretokenized_counts(b"a a", progress=False) == [(b"a", 1), (b" a", 1)]
    assert capsys.readouterr() == ("", "")
    # Any truth value; keyword only.
    tessark_rs.train_bpe(b"ab", 257, [], progress=0)
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError, match="at most 5 positional"):
        tessark_rs.train_bpe(b"ab", 257, [], "huggingface", None, False)
    with pytest.raises(TypeError, match="at most 2 positional"):
        tessark_rs.pretokenized_counts(b"ab", None, False)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_bar_on_a_terminal_is_redrawn_in_place(monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    tessark_rs.train_bpe(b"hello world<|endoftext|>hello there", 268, [])
    err = terminal.getvalue()
    # The counting lines, then carriage-return redraws ending in an erase to
    # the end of the line; the final state ends the line.
    counting, counted, merging, bar, done = err.split("\n", 4)
    assert counting.startswith("Counting words ") and counted.startswith("Counted ")
    assert merging.startswith("Merging: ") and done.startswith("Trained ")
    assert bar.startswith("\r") and bar.endswith("\x1b[K")
    states = bar.split("\r")[1:]
    assert 1 <= len(states) <= 3
    assert all(state.endswith("\x1b[K") for state in states)
    assert regex.fullmatch(
        r"\[\d\d:\d\d:\d\d\] \[█+\] 12/12 merges  [\d.]+[kM]?/s  0s left\x1b\[K", states[-1]
    )


def test_a_failing_write_is_raised_after_the_call(monkeypatch):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stderr", closed)
    with pytest.raises(ValueError, match="closed file"):
        tessark_rs.train_bpe(b"ab ab", 300, [])
    # Without output there is nothing to fail.
    _, merges = tessark_rs.train_bpe(b"ab ab", 300, [], progress=False)
    assert merges[0] == (b"a", b"b")


TRAIN_AND_PRINT = """
    import hashlib, sys
    sys.path.insert(0, "tests/python")
    import tessark_rs
    from conftest import DATA_DIR, corpus_texts
    docs = corpus_texts("multi_man.jsonl")[:400] + corpus_texts("code_python.jsonl")[:100]
    data = "<|endoftext|>".join(docs).encode()
    for rule in ("huggingface", "raw_token_ids", "assembled_bytes"):
        _, merges = tessark_rs.train_bpe(data, 4000, ["<|endoftext|>"], rule)
        print(rule, hashlib.sha256(repr(merges).encode()).hexdigest(), len(merges), file=sys.stderr)
    _, merges = tessark_rs.train_bpe(data, 4000, [], pattern="deepseek_v3", max_token_length=6,
                                     continuing_subword_prefix="##", progress=False)
    print("settings-bytes", hashlib.sha256(repr(merges).encode()).hexdigest(), file=sys.stderr)
    # JSON Lines files are counted per line window, one window per thread.
    source = tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / "multi_man.jsonl"])
    _, merges = tessark_rs.train_bpe(source, 4000, [])
    print("jsonl-source-bytes", hashlib.sha256(repr(merges).encode()).hexdigest(), file=sys.stderr)
"""


@needs_data
def test_one_thread_and_all_threads_give_the_same_merges():
    _, err_all = run_python(TRAIN_AND_PRINT)
    _, err_one = run_python(TRAIN_AND_PRINT, cpus="0")
    assert " on 1 thread\n" in err_one

    def results(err):
        return [
            line
            for line in err.splitlines()
            if line.split(" ")[0].endswith(("face", "ids", "bytes"))
        ]

    assert len(results(err_all)) == 5
    assert results(err_all) == results(err_one)


def write_inputs(tmp_path, docs):
    """The documents as plain text joined by <|endoftext|>, as JSON Lines, and
    gzip / zstd copies of both. Returns name -> path."""
    import gzip
    import json

    text = joined(docs)
    lines = "".join(json.dumps({"id": k, "text": d}) + "\n" for k, d in enumerate(docs)).encode()
    paths = {}
    for name, content in (("docs.txt", text), ("docs.jsonl", lines)):
        plain = tmp_path / name
        plain.write_bytes(content)
        paths[name] = plain
        gz = tmp_path / (name + ".gz")
        gz.write_bytes(gzip.compress(content, compresslevel=1))
        paths[name + ".gz"] = gz
        if shutil.which("zstd"):
            zst = tmp_path / (name + ".zst")
            subprocess.run(
                ["zstd", "-q", "-1", str(plain), "-o", str(zst)], check=True, timeout=CHILD_TIMEOUT
            )
            paths[name + ".zst"] = zst
    return paths


@needs_data
def test_every_input_form_gives_the_huggingface_merges(corpus, hf_reference, tmp_path):
    name = "en_docs.jsonl"
    docs = corpus[name]
    expected = hf_reference(name, 8000)
    paths = write_inputs(tmp_path, docs)
    sources = {
        "bytes": joined(docs),
        "path str": str(paths["docs.txt"]),
        "path object": paths["docs.txt"],
        # A bare compressed path is decompressed by its suffix.
        "gz path": str(paths["docs.txt.gz"]),
        "text source": tessark_rs.TextFileSource([paths["docs.txt"]], separator=EOT.encode()),
        "gz text source": tessark_rs.TextFileSource([paths["docs.txt.gz"]], separator=EOT.encode()),
        "jsonl source": tessark_rs.JsonlFileSource([paths["docs.jsonl"]]),
        "gz jsonl source": tessark_rs.JsonlFileSource([paths["docs.jsonl.gz"]]),
        "corpus file in place": tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / name]),
    }
    if "docs.txt.zst" in paths:
        sources["zst path"] = str(paths["docs.txt.zst"])
        sources["zst text source"] = tessark_rs.TextFileSource(
            [paths["docs.txt.zst"]], EOT.encode()
        )
        sources["zst jsonl source"] = tessark_rs.JsonlFileSource([paths["docs.jsonl.zst"]])
    for label, source in sources.items():
        _, merges = tessark_rs.train_bpe(source, 8000, [EOT])
        assert merges == expected, label


@needs_data
def test_jsonl_source_over_the_whole_corpus(hf_reference):
    source = tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / n for n in CORPUS_FILES])
    _, merges = tessark_rs.train_bpe(source, 32000, [EOT])
    assert merges == hf_reference("all", 32000)


def test_file_source_documents(tmp_path):
    a = tmp_path / "a.txt"
    # As one document the pieces are x, !|!, y; split at "|" they are x, ! and !, y.
    a.write_bytes(b"x!|!y")
    _, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([a]), 300, [], "raw_token_ids")
    # (!, |) then (!|, !); (|, !) no longer occurs.
    assert merges == [(b"!", b"|"), (b"!|", b"!")]
    # The source's separator wins over the separator argument.
    _, merges = tessark_rs.train_bpe(
        tessark_rs.TextFileSource([a], b"|"), 300, [], "raw_token_ids", b""
    )
    assert merges == []
    # A bare path takes the argument: here no splitting at all.
    _, merges = tessark_rs.train_bpe(str(a), 300, [], "raw_token_ids", b"")
    assert len(merges) == 2
    # Duplicated paths are read twice; no paths is no words.
    vocab, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([]), 300, [EOT])
    assert merges == [] and len(vocab) == 257
    b = tmp_path / "b.txt"
    b.write_bytes(b"ab")
    _, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([b, b]), 300, [])
    assert merges == [(b"a", b"b")]


def test_path_errors(tmp_path):
    with pytest.raises(OSError) as info:
        tessark_rs.train_bpe("hello world", 300, [])
    assert str(info.value).startswith('Failed to open file "hello world": ')
    assert "No such file or directory" in str(info.value)
    with pytest.raises(OSError, match='Failed to open file ".*missing.txt.gz": '):
        tessark_rs.train_bpe(str(tmp_path / "missing.txt.gz"), 300, [])
    # Refused by name, as every reader refuses it (file_source).
    for name in ("data.parquet", "dir.x/y.parquet"):
        with pytest.raises(ValueError) as info:
            tessark_rs.train_bpe(name, 300, [])
        assert str(info.value) == f"{name}: Parquet files are not read by this build"
    # A name whose only dot is its first character has no extension.
    with pytest.raises(OSError, match="Failed to open file"):
        tessark_rs.train_bpe(str(tmp_path / ".parquet"), 300, [])
    with pytest.raises(OSError, match="Failed to open file"):
        tessark_rs.train_bpe(str(tmp_path), 300, [])


def test_file_source_errors(tmp_path):
    import gzip
    import json

    good = tmp_path / "good.jsonl"
    good.write_text("".join(json.dumps({"text": f"doc {k}"}) + "\n" for k in range(20)))
    missing = tmp_path / "missing.jsonl"
    with pytest.raises(OSError) as info:
        tessark_rs.train_bpe(tessark_rs.JsonlFileSource([good, missing]), 300, [])
    assert str(info.value).startswith("FileSource processing failed: ")
    assert "missing.jsonl" in str(info.value)

    # A malformed record is an error naming the file and the line, in a
    # mapped file and in a compressed stream alike.
    lines = [json.dumps({"text": f"doc {k}"}) for k in range(20)]
    lines[9] = '{"text": "broken'
    bad = tmp_path / "bad.jsonl"
    bad.write_text("\n".join(lines) + "\n")
    bad_gz = tmp_path / "bad.jsonl.gz"
    bad_gz.write_bytes(gzip.compress(bad.read_bytes()))
    for path in (bad, bad_gz):
        with pytest.raises(ValueError) as info:
            tessark_rs.train_bpe(tessark_rs.JsonlFileSource([path]), 300, [])
        message = str(info.value)
        assert message.startswith("FileSource processing failed: ") and path.name in message
        assert "line 10" in message

    # A stream that breaks off is an OSError naming the file, not a silent end.
    truncated = tmp_path / "cut.txt.gz"
    truncated.write_bytes(gzip.compress(b"hello world " * 5000)[:-40])
    with pytest.raises(OSError, match="cut.txt.gz"):
        tessark_rs.train_bpe(str(truncated), 300, [])
    with pytest.raises(OSError, match="cut.txt.gz"):
        tessark_rs.train_bpe(tessark_rs.TextFileSource([truncated]), 300, [])


def test_file_source_console_lines(tmp_path, capsys):
    import gzip

    (tmp_path / "a.jsonl.gz").write_bytes(gzip.compress(b'{"text": "hi there"}\n'))
    (tmp_path / "b.txt").write_bytes(b"hi<|endoftext|>there")
    (tmp_path / "c.txt").write_bytes(b"hi")
    size = (tmp_path / "a.jsonl.gz").stat().st_size
    tessark_rs.train_bpe(tessark_rs.JsonlFileSource([tmp_path / "a.jsonl.gz"]), 300, [])
    lines = capsys.readouterr().err.splitlines()
    assert regex.fullmatch(
        rf"Counting words \(r50k split\) in 1 file, {size} B, on \d+ threads?", lines[0]
    )
    assert regex.fullmatch(rf"Counted {size} B in .*: 1 documents, 2 words, 2 distinct", lines[1])
    source = tessark_rs.TextFileSource([tmp_path / "b.txt", tmp_path / "c.txt"], b"<|")
    tessark_rs.pretokenized_counts(source, pattern="qwen3_5")
    lines = capsys.readouterr().err.splitlines()
    assert regex.fullmatch(
        r"Counting words \(qwen3_5 split\) in 2 files, 22 B, on \d+ threads?", lines[0]
    )
    # "hi", "endoftext|>there" (b.txt cut at "<|"), "hi" (c.txt).
    assert regex.fullmatch(r"Counted 22 B in .*: 3 documents, \d+ words, \d+ distinct", lines[1])


def random_words(seed, size):
    """`size` bytes of random lowercase words, about one space in seven bytes."""
    import random

    table = bytes((97 + i % 26 if i % 7 else 32) for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


@pytest.mark.parametrize("call", ["train_bpe", "pretokenized_counts"])
def test_other_threads_run_while_counting_and_merging(call):
    import threading
    import time

    data = random_words(5, 3_000_000)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.perf_counter()
        if call == "train_bpe":
            tessark_rs.train_bpe(data, 600, [])
        else:
            tessark_rs.pretokenized_counts(data * 4)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # Holding the interpreter lock throughout would leave at most a tick or two.
    assert end - start > 0.05, "the call was too short to tell"
    assert len(during) >= 10, (len(during), end - start)


def test_running_out_of_memory_is_memory_error():
    # Address space limited to a little more than is in use: counting the
    # words of random text runs out inside the pool's tasks. Both calls must
    # raise MemoryError and leave the process usable.
    pytest.importorskip("resource")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc/self/status")
    out, _ = run_python(
        """
        import resource, sys
        sys.path.insert(0, "tests/python")
        import tessark_rs
        from test_train import random_words
        tessark_rs.pretokenized_counts(b"start the pool " * 100000)
        text = random_words(11, 40_000_000)
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = size + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for call in (lambda: tessark_rs.train_bpe(text, 300, []),
                     lambda: tessark_rs.pretokenized_counts(text)):
            try:
                call()
                print("no error")
            except MemoryError:
                print("MemoryError")
        print(len(tessark_rs.pretokenized_counts(b"still working")))
        """
    )
    assert out.splitlines()[-3:] == ["MemoryError", "MemoryError", "2"]
