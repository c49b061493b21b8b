"""The public encodings loaded from rank files against tiktoken's encodings
of the same ranks, split and special tokens (tiktoken_reference).

r50k_base and cl100k_base are the real files, recognised by content;
p50k_base is rebuilt from r50k's ranks (a gap at 50256, where its special
token sits), which gives the public file byte for byte, also recognised by
content; o200k is cl100k's ranks with o200k's split and special tokens, given
as keywords. Zero differences are tolerated: on the whole shared corpus, and on
random documents and pieces of corpus documents with special tokens planted,
under every combination of allowed_special / disallowed_special given alike
to both (a keyword left out takes tiktoken's default once the other is
given), refusals included (the same documents refused, naming the first
disallowed token and its byte offset).
"""

import base64
import hashlib
import os
import warnings

import hf_reference as ref
import pytest
import tiktoken_reference as tr
from conftest import needs_data, tokenizer_path
from random_text import random_documents
from tessark_rs import BPETokenizer

STRESS = os.environ.get("TESSARK_STRESS") == "1"
RANDOM_COUNT = 100_000 if STRESS else 10_000
NAMES = ["r50k_base", "p50k_base", "cl100k_base", "o200k_base"]
P50K_SHA256 = "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069"


@pytest.fixture(scope="session")
def pairs(tmp_path_factory):
    """name -> (ours, tiktoken's), each built on first use."""
    built = {}
    folder = tmp_path_factory.mktemp("ranks")

    def get(name):
        if name in built:
            return built[name]
        if name in ("r50k_base", "cl100k_base"):
            path = tokenizer_path(f"{name}.tiktoken")
            pair = (BPETokenizer.from_tiktoken(path), tr.public_encoding(name, tr.read_ranks(path)))
        elif name == "p50k_base":
            ranks = tr.p50k_ranks(tr.read_ranks(tokenizer_path("r50k_base.tiktoken")))
            path = tr.write_ranks(folder / "p50k_base.tiktoken", ranks)
            assert hashlib.sha256(path.read_bytes()).hexdigest() == P50K_SHA256
            pair = (BPETokenizer.from_tiktoken(path), tr.public_encoding(name, ranks))
        else:
            path = tokenizer_path("cl100k_base.tiktoken")
            specials = tr.public_definition("o200k_base")["special_tokens"]
            ours = BPETokenizer.from_tiktoken(path, pattern="o200k", special_tokens=specials)
            pair = (ours, tr.public_encoding(name, tr.read_ranks(path)))
        built[name] = pair
        return pair

    return get


def specials_of(reference):
    return sorted(reference._special_tokens)


def settings_for(reference):
    """(label, keywords or None for encode_ordinary): every combination of
    the two keywords, each given to both modules alike."""
    settings = tr.keyword_combinations(specials_of(reference))
    return [*settings, ("encode_ordinary", None)]


def planted_corpus_documents(reference, corpus, seed):
    """Pieces of corpus documents of every file with special tokens planted."""
    texts = [text[:3000] for docs in corpus.values() for text in docs[::25]]
    return ref.with_added_tokens(texts, specials_of(reference), seed)


def documents_with_specials(reference, seed, count):
    """Random documents, two in three with special tokens (and near misses)
    inserted at the ends, back to back and inside words."""
    docs = random_documents(seed=seed, count=count, max_len=200)
    inserted = specials_of(reference) + ["<|endoftext|", "<|", "|>", "<<|endoftext|>>"]
    with_tokens = ref.with_added_tokens(docs[: 2 * count // 3], inserted, seed + 1)
    return with_tokens + docs[2 * count // 3 :]


# Our encode without keywords is tiktoken's encode(allowed_special="all").
OUR_DEFAULT = {"allowed_special": "all"}


def assert_same_outcomes(ours, reference, docs, keywords, label):
    """Every document: tiktoken's ids under the same keywords, or the refusal
    of the first disallowed token where tiktoken refuses the document."""
    bad = []
    for i, text in enumerate(docs):
        if keywords is None:
            want = reference.encode_ordinary(text)
            got = ours.encode_ordinary(text).tolist()
        else:
            want = tr.outcome(reference, text, keywords, OUR_DEFAULT)
            try:
                got = ours.encode(text, **keywords).tolist()
            except ValueError as e:
                got = str(e)
        if got != want:
            shown = want if isinstance(want, str) else "ids"
            bad.append(f"{i} {text[:60]!r}: want {shown}, got {got!r}"[:300])
    assert not bad, f"{label}: {len(bad)} of {len(docs)} documents differ\n" + "\n".join(bad[:5])


@needs_data
@pytest.mark.timeout(900)
@pytest.mark.parametrize("name", NAMES)
def test_corpus_matches_tiktoken(name, pairs, corpus):
    ours, reference = pairs(name)
    for file, docs in corpus.items():
        bad = []
        for i, text in enumerate(docs):
            ids = ours.encode(text)
            if ids.tolist() != reference.encode(text, allowed_special="all"):
                bad.append(i)
            elif ours.decode(ids) != text.encode():
                bad.append(f"{i} (decode)")
        assert not bad, f"{name} {file}: {len(bad)} documents differ, first {bad[:5]}"


@needs_data
@pytest.mark.timeout(900)
@pytest.mark.parametrize("name", NAMES)
def test_documents_under_every_setting(name, pairs, corpus):
    ours, reference = pairs(name)
    docs = documents_with_specials(reference, 7100 + NAMES.index(name), RANDOM_COUNT)
    docs += planted_corpus_documents(reference, corpus, 7200 + NAMES.index(name))
    for label, keywords in settings_for(reference):
        assert_same_outcomes(ours, reference, docs, keywords, f"{name}, {label}")


@needs_data
@pytest.mark.parametrize("name", NAMES)
def test_vocabulary_and_special_tokens(name, pairs):
    ours, reference = pairs(name)
    assert ours.vocab_size == reference.n_vocab
    vocab = ours.vocab
    for token, id_ in reference._special_tokens.items():
        assert vocab[id_] == token.encode()
        assert ours.encode(token).tolist() == [id_]
    for token, rank in list(reference._mergeable_ranks.items())[::97]:
        assert vocab[rank] == token


@needs_data
def test_gap_in_a_file_that_is_no_public_encoding(tmp_path):
    """p50k without its last rank is no public encoding: the r50k split, no
    token in the gap, and <|endoftext|> after the last rank."""
    ranks = tr.p50k_ranks(tr.read_ranks(tokenizer_path("r50k_base.tiktoken")))
    del ranks[b" " * 25]
    path = tr.write_ranks(tmp_path / "p50k_like.tiktoken", ranks)
    with pytest.warns(UserWarning, match="none of the public encodings"):
        ours = BPETokenizer.from_tiktoken(path)
    reference = tr.encoding("plain", ranks, tr.public_definition("r50k_base")["pat_str"], {})
    assert ours.vocab_size == 50281 and 50256 not in ours.vocab
    assert ours.encode("<|endoftext|>").tolist() == [50280]
    for text in ["def f():\n" + " " * 12 + "return 1", "a" + " " * 40 + "b", " " * 30]:
        assert ours.encode(text).tolist() == reference.encode_ordinary(text)


@needs_data
@pytest.mark.parametrize(
    "keywords, gets",
    [
        (
            {},
            'the r50k split and the special token "<|endoftext|>" with id 100256; '
            "pass pattern= and special_tokens= to choose instead",
        ),
        (
            {"pattern": "cl100k"},
            'the special token "<|endoftext|>" with id 100256; pass special_tokens= to choose instead',
        ),
        (
            {"special_tokens": {"<|x|>": 100256}},
            "the r50k split; pass pattern= to choose instead",
        ),
        ({"pattern": "cl100k", "special_tokens": {"<|x|>": 100256}}, None),
    ],
)
def test_changed_public_file_warns_what_it_gets(keywords, gets, tmp_path):
    """cl100k's file with its last byte changed (a space for the final
    newline: the same ranks, another SHA-256) is no public encoding any more:
    it loads with a UserWarning naming the split and special token it gets
    for the keywords left out, and why; with both given, no warning. The
    public file itself never warns."""
    changed = bytearray(tokenizer_path("cl100k_base.tiktoken").read_bytes())
    changed[-1] = ord(" ")
    path = tmp_path / "cl100k_base.tiktoken"
    path.write_bytes(bytes(changed))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ours = BPETokenizer.from_tiktoken(path, **keywords)
        BPETokenizer.from_tiktoken(tokenizer_path("cl100k_base.tiktoken"), **keywords)
    messages = [str(w.message) for w in seen]
    if gets is None:
        assert messages == []
        return
    assert messages == [
        f"{path} is none of the public encodings (its SHA-256 is that of none of r50k_base, "
        "p50k_base, cl100k_base, o200k_base; it has as many ranks as cl100k_base (100256): "
        f"a changed copy of it?), so it gets {gets}"
    ]
    assert seen[0].category is UserWarning and seen[0].filename == __file__
    assert ours.encode("<|endoftext|>").tolist() == (
        [100256]
        if "special_tokens" not in keywords
        else ours.encode_ordinary("<|endoftext|>").tolist()
    )
    # Warnings turned into errors refuse the file.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="none of the public encodings"):
            BPETokenizer.from_tiktoken(path, **keywords)


@needs_data
def test_keywords_replace_what_the_file_implies():
    path = tokenizer_path("cl100k_base.tiktoken")
    as_r50k = BPETokenizer.from_tiktoken(path, pattern="r50k", special_tokens={"<|x|>": 100256})
    reference = tr.encoding(
        "r50k_split_cl100k_ranks",
        tr.read_ranks(path),
        tr.public_definition("r50k_base")["pat_str"],
        {"<|x|>": 100256},
    )
    text = "In 2010, 123456 people said 'hello'<|x|><|endoftext|>  \n\n x"
    assert as_r50k.encode(text).tolist() == reference.encode(text, allowed_special="all")
    assert as_r50k.vocab_size == 100257
    # Any accepted pattern text, read as tiktoken reads it: the possessive
    # cl100k text keeps digit groups of three.
    cl100k = tr.public_encoding("cl100k_base", tr.read_ranks(path))
    digits = "x 1234567 '2010'"
    for pattern in ["cl100k", cl100k._pat_str, cl100k._pat_str + "+"]:
        ours = BPETokenizer.from_tiktoken(path, pattern=pattern)
        assert ours.encode(digits).tolist() == cl100k.encode(digits)
    no_specials = BPETokenizer.from_tiktoken(path, special_tokens={})
    assert no_specials.vocab_size == 100256
    assert no_specials.encode("<|endoftext|>").tolist() == [27, 91, 8862, 728, 428, 91, 29]


def test_keyword_errors(tmp_path):
    path = tr.write_ranks(tmp_path / "bytes.tiktoken", {bytes([b]): b for b in range(256)})
    cases = [
        ({"pattern": "gpt5"}, ValueError, 'unknown pattern "gpt5": expected a kind name (r50k, '),
        ({"pattern": b"r50k"}, TypeError, "argument 'pattern': expected str"),
        ({"special_tokens": {"": 300}}, ValueError, "a special token cannot be empty"),
        ({"special_tokens": {"<|a|>": 65}}, ValueError, 'special token "<|a|>" has id 65, a rank'),
        (
            {"special_tokens": {"<|a|>": 300, "<|b|>": 300}},
            ValueError,
            'special token "<|b|>" has id 300, as "<|a|>" has',
        ),
        ({"special_tokens": {"<|a|>": -1}}, OverflowError, "argument 'special_tokens': the id"),
        ({"special_tokens": {"<|a|>": 2**32}}, OverflowError, "argument 'special_tokens': the id"),
        (
            {"special_tokens": {"<|a|>": 2**24}},
            ValueError,
            'special token "<|a|>" has id 16777216, past the largest token id 16777215',
        ),
        ({"special_tokens": {"<|a|>": "1"}}, TypeError, "argument 'special_tokens': expected a"),
        ({"special_tokens": ["<|a|>"]}, TypeError, "argument 'special_tokens': expected a"),
    ]
    for keywords, error, start in cases:
        with pytest.raises(error) as e:
            BPETokenizer.from_tiktoken(path, **keywords)
        assert str(e.value).startswith(start), (keywords, str(e.value))
    with pytest.raises(TypeError):
        BPETokenizer.from_tiktoken(path, "r50k")  # keyword-only
    with pytest.warns(UserWarning, match="none of the public encodings"):  # None: not given
        ours = BPETokenizer.from_tiktoken(path, pattern=None, special_tokens=None)
    assert ours.vocab_size == 257


def test_ranks_as_tiktoken_reads_them(tmp_path):
    """Pairs in any order, gaps left empty; the vocabulary counts the specials."""
    ranks = {bytes([b]): b for b in range(256)}
    ranks.update({b"ab": 260, b"abc": 300})
    lines = [base64_line(t, r) for t, r in ranks.items()]
    path = tmp_path / "shuffled.tiktoken"
    path.write_bytes(b"".join(reversed(lines)))
    ours = BPETokenizer.from_tiktoken(path, pattern="r50k", special_tokens={"<|s|>": 280})
    reference = tr.encoding(
        "gaps", ranks, tr.public_definition("r50k_base")["pat_str"], {"<|s|>": 280}
    )
    assert ours.vocab_size == 301 == reference.n_vocab
    for text in ["abc ab abcab <|s|>", "xabcabc<|s|>ab"]:
        assert ours.encode(text).tolist() == reference.encode(text, allowed_special="all")
    path.write_bytes(b"".join(lines) + base64_line(b"zz", 300))
    with pytest.raises(
        RuntimeError, match=r"^Malformed rank file: line 259 has rank 300, given on"
    ):
        BPETokenizer.from_tiktoken(path)


def base64_line(token, rank):
    return base64.b64encode(token) + b" %d\n" % rank
