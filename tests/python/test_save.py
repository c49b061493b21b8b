"""Saving tokenizers: save(path) read back by HuggingFace `tokenizers`,
save_tiktoken(path) read back by tiktoken, and both read back by this module.
Every saved file is checked differentially (our ids against the peer's on the
saved file, zero differences) over a corpus sample and seeded random
documents with the added tokens inserted."""

import pickle

import hf_reference as ref
import pytest
import tessark_rs
import tiktoken
import tiktoken.load
from conftest import needs_data, tokenizer_path
from random_text import random_documents

# name -> (loader, file); the class follows from the loader.
TOKENIZERS = {
    "r50k": (tessark_rs.BPETokenizer.from_tiktoken, "r50k_base.tiktoken"),
    "cl100k": (tessark_rs.BPETokenizer.from_tiktoken, "cl100k_base.tiktoken"),
    "llama3": (tessark_rs.BPETokenizer.from_hf, "llama3.tokenizer.json"),
    "qwen3": (tessark_rs.BPETokenizer.from_hf, "qwen3.tokenizer.json"),
    "deepseek_v3": (tessark_rs.BPETokenizer.from_hf, "deepseek_v3.tokenizer.json"),
    "llama2": (tessark_rs.SentencePieceTokenizer.from_hf, "llama2.tokenizer.json"),
}
_loaded = {}


def load(name):
    if name not in _loaded:
        loader, file = TOKENIZERS[name]
        _loaded[name] = loader(tokenizer_path(file))
    return _loaded[name]


@pytest.fixture(scope="module")
def documents(corpus):
    """Every 15th corpus document, seeded random documents, and random
    documents with added tokens inserted (per tokenizer, below)."""
    sample = [doc for texts in corpus.values() for doc in texts[::15]]
    return sample + random_documents(seed=2024, count=300, max_len=400)


def with_specials(tok, docs):
    contents = sorted(tok.special_tokens)[:12]
    return ref.with_added_tokens(docs[-200:], contents, seed=7) if contents else []


def state(tok):
    """The whole model as pickling saves it: equal states, equal tokenizers."""
    return pickle.dumps(tok)


@needs_data
@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", list(TOKENIZERS))
def test_saved_tokenizer_json_gives_the_peers_ids(name, documents, tmp_path):
    tok = load(name)
    path = tmp_path / "tokenizer.json"
    tok.save(path)
    peer = ref.hf_tokenizer(path)
    docs = documents + with_specials(tok, documents)
    differing = [
        doc
        for doc in docs
        if list(tok.encode(doc)) != peer.encode(doc, add_special_tokens=False).ids
    ]
    assert not differing, (
        f"{len(differing)} of {len(docs)} documents differ, first: {differing[0]!r}"
    )

    # Loaded back it is the same tokenizer, and saving it again gives the same bytes.
    back = type(tok).from_hf(path)
    assert back.vocab == tok.vocab and back.merges == tok.merges
    assert dict(back.special_tokens) == dict(tok.special_tokens) and repr(back) == repr(tok)
    again = tmp_path / "again.json"
    back.save(again)
    assert again.read_bytes() == path.read_bytes()


@needs_data
@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", ["r50k", "cl100k", "llama3"])
def test_saved_rank_file_gives_tiktoken_ids(name, documents, tmp_path):
    tok = load(name)
    path = tmp_path / "ranks.tiktoken"
    settings = tok.save_tiktoken(path)
    assert settings["special_tokens"] == dict(tok.special_tokens)
    enc = tiktoken.Encoding(
        name="saved", mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(path)), **settings
    )
    docs = documents + with_specials(tok, documents)
    differing = [
        doc for doc in docs if list(tok.encode(doc)) != enc.encode(doc, allowed_special="all")
    ]
    assert not differing, (
        f"{len(differing)} of {len(docs)} documents differ, first: {differing[0]!r}"
    )
    if name == "llama3":
        return  # its ranks are not all reachable by merges, which from_tiktoken needs
    back = tessark_rs.BPETokenizer.from_tiktoken(
        path, pattern=settings["pat_str"], special_tokens=settings["special_tokens"]
    )
    assert state(back) == state(tok)


@needs_data
@pytest.mark.parametrize(
    "name, message",
    [("deepseek_v3", "no tiktoken pattern reproduces the deepseek_v3 split"), ("qwen3", "NFC")],
)
def test_save_tiktoken_refuses_what_tiktoken_cannot_reproduce(name, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        load(name).save_tiktoken(tmp_path / "ranks.tiktoken")
    assert not list(tmp_path.iterdir())


CORPUS = (
    "The quick brown fox jumps over the lazy dog. It's 2024, don't panic!\n"
    "def main():\n    return [x ** 2 for x in range(10)]  # squares\n"
    "Ünïcödé: naïve café, 東京タワー, Привет мир, 12345678 items.\n"
) * 40


@pytest.fixture(scope="module")
def trained():
    vocab, merges = tessark_rs.train_bpe(CORPUS.encode(), 400, ["<|endoftext|>"], progress=False)
    return vocab, merges


def special_id(vocab):
    return next(i for i, t in vocab.items() if t == b"<|endoftext|>")


def test_trained_vocabulary_through_from_vocab_save_and_the_peers(trained, tmp_path):
    vocab, merges = trained
    eot = special_id(vocab)
    tok = tessark_rs.BPETokenizer.from_vocab(vocab, merges, special_tokens={"<|endoftext|>": eot})
    assert tok.vocab == vocab and set(tok.merges) == set(merges)
    assert dict(tok.special_tokens) == {"<|endoftext|>": eot}
    path = tmp_path / "trained.json"
    tok.save(path)
    peer = ref.hf_tokenizer(path)
    enc = tiktoken.Encoding(
        name="trained",
        pat_str=r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""",
        mergeable_ranks={t: i for i, t in vocab.items() if i != eot},
        special_tokens={"<|endoftext|>": eot},
    )
    docs = CORPUS.splitlines() + random_documents(seed=99, count=200)
    docs += ref.with_added_tokens(docs[-50:], ["<|endoftext|>"], seed=3)
    back = tessark_rs.BPETokenizer.from_hf(path)
    for doc in docs:
        ours = list(tok.encode(doc))
        assert ours == peer.encode(doc, add_special_tokens=False).ids, doc
        assert ours == enc.encode(doc, allowed_special="all"), doc
        assert ours == list(back.encode(doc)), doc
    again = tmp_path / "again.json"
    back.save(again)
    assert again.read_bytes() == path.read_bytes()


def test_bytes_of_several_ids_are_saved_once_with_the_id_encoding_gives(trained, tmp_path):
    vocab, merges = trained
    an = tessark_rs.BPETokenizer.from_vocab(vocab, merges).token_to_id(b"an")
    twice = tessark_rs.BPETokenizer.from_vocab(vocab | {len(vocab): b"an"}, merges)
    assert twice.token_to_id(b"an") == len(vocab)
    twice.save(tmp_path / "twice.json")
    back = tessark_rs.BPETokenizer.from_hf(tmp_path / "twice.json")
    assert back.id_to_token(an) is None and back.id_to_token(len(vocab)) == b"an"
    assert list(twice.encode("an")) == [len(vocab)]
    assert list(back.encode(CORPUS)) == list(twice.encode(CORPUS))


def test_from_vocab_settings(trained):
    vocab, merges = trained
    # Without special tokens the vocabulary's bytes are plain tokens; a
    # special token may take a new id past the vocabulary.
    plain = tessark_rs.BPETokenizer.from_vocab(vocab, merges)
    assert dict(plain.special_tokens) == {}
    extra = tessark_rs.BPETokenizer.from_vocab(
        vocab, merges, pattern="cl100k", special_tokens={"<|pad|>": len(vocab)}
    )
    assert extra.vocab_size == len(vocab) + 1
    assert "pattern='cl100k'" in repr(extra)
    assert list(extra.encode("a<|pad|>")) == [extra.token_to_id("a"), len(vocab)]
    # The merges' order is their priority.
    shuffled = tessark_rs.BPETokenizer.from_vocab(vocab, list(reversed(merges)))
    assert shuffled.merges == tuple(reversed(plain.merges))
    assert state(shuffled) != state(plain)


def test_from_vocab_errors(trained):
    vocab, merges = trained
    byte_a = next(i for i, t in vocab.items() if t == b"a")
    without_a = {i: t for i, t in vocab.items() if i != byte_a}
    cases = [
        ((vocab, merges + [(b"zq", b"x")]), {}, ValueError, r"merge \d+ \(\"zq\", \"x\"\)"),
        ((vocab, merges + [(b"a", b"a")]), {}, ValueError, "joined bytes are no token"),
        ((without_a, []), {}, ValueError, "byte"),
        ((vocab | {len(vocab): b""}, merges), {}, ValueError, "empty"),
        ((vocab, merges), {"special_tokens": {"<|x|>": byte_a}}, ValueError, "vocabulary gives"),
        ((vocab, merges), {"special_tokens": {"<a>": 900, "<b>": 900}}, ValueError, "another"),
        ((vocab, merges), {"pattern": "nope"}, ValueError, "unknown pattern"),
        (({0: "a"}, []), {}, TypeError, "expected bytes"),
        (({"a": b"a"}, []), {}, TypeError, "not a token id"),
        ((list(vocab.values()), merges), {}, TypeError, "mapping"),
        ((vocab, [(b"a",)]), {}, TypeError, "pair"),
    ]
    for args, kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            tessark_rs.BPETokenizer.from_vocab(*args, **kwargs)


def test_save_errors_leave_no_file(trained, tmp_path):
    vocab, merges = trained
    tok = tessark_rs.BPETokenizer.from_vocab(vocab, merges)
    with pytest.raises(tessark_rs.MissingFileError, match="missing"):
        tok.save(tmp_path / "missing" / "tokenizer.json")
    with pytest.raises(TypeError):
        tok.save(12)
    # An added token spelled as another token's string cannot be written.
    clash = tessark_rs.BPETokenizer.from_vocab(vocab, merges, special_tokens={"an": len(vocab)})
    with pytest.raises(ValueError, match="cannot hold both"):
        clash.save(tmp_path / "clash.json")
    assert not list(tmp_path.iterdir())
