"""Look-ups: token_to_id, id_to_token, encode_single_token, special_tokens
and vocab_size, for every token of every reference tokenizer, compared with
tiktoken and HuggingFace tokenizers; the cases a look-up finds nothing; and
the settings __repr__ shows.
"""

import types

import pytest
import tessark_rs
from conftest import needs_data, tokenizer_path
from hf_reference import hf_tokenizer, unspell
from test_decode import EOT, HF_FILES, tiktoken_pair
from test_tokenizer_class import MAKERS


@needs_data
@pytest.mark.parametrize("rank", ["r50k_base", "cl100k_base"])
def test_lookups_match_tiktoken(rank):
    ours, enc = tiktoken_pair(rank)
    assert ours.vocab_size == enc.n_vocab
    for i in range(enc.n_vocab):
        try:
            token = enc.decode_single_token_bytes(i)
        except KeyError:  # a gap in the ranks (cl100k has several): no token
            assert ours.id_to_token(i) is None
            continue
        assert ours.id_to_token(i) == token
        assert ours.encode_single_token(token) == enc.encode_single_token(token)
        assert ours.token_to_id(token) == enc.encode_single_token(token)
    assert dict(ours.special_tokens) == {
        t: enc.encode_single_token(t) for t in enc.special_tokens_set
    }
    assert ours.encode_single_token(EOT) == enc.encode_single_token(EOT)
    for text in ["hello world", "", "\u2581the"]:
        with pytest.raises(KeyError):
            enc.encode_single_token(text)
        with pytest.raises(ValueError) as e:
            ours.encode_single_token(text)
        assert str(e.value) == f"no single token is spelled {text!r}"
        assert ours.token_to_id(text) is None


def sentencepiece_bytes(text):
    """A SentencePiece vocabulary string's bytes: <0xHH> is that byte."""
    if len(text) == 6 and text.startswith("<0x") and text.endswith(">"):
        return bytes([int(text[3:5], 16)])
    return text.encode()


@needs_data
@pytest.mark.parametrize("name", HF_FILES)
def test_lookups_match_tokenizers(name):
    path = tokenizer_path(name)
    hf = hf_tokenizer(path)
    ours = tessark_rs.load_hf_json(path.read_bytes())
    spelled = sentencepiece_bytes if "llama2" in name else unspell
    model_vocab = hf.get_vocab(with_added_tokens=False)
    added = hf.added_tokens
    # 1.x counts vocabulary strings, and lists a model token whose text is not
    # spelled in the byte-level alphabet (deepseek_v3's ids 0-2) under both
    # spellings: the number of ids is the number of distinct values.
    assert ours.vocab_size == len(set(hf.get_vocab(with_added_tokens=True).values()))
    assert dict(ours.special_tokens) == {t.content: i for i, t in added.items()}
    assert list(ours.special_tokens.values()) == sorted(added)
    expected = {i: spelled(s) for s, i in model_vocab.items()}
    for i, token in added.items():
        expected.setdefault(i, token.content.encode())  # the model's own bytes stay
    for i, token in expected.items():
        assert ours.id_to_token(i) == token, i
        found = ours.token_to_id(token)
        assert ours.id_to_token(found) == token  # the same id unless bytes repeat
        assert ours.encode_single_token(token) == found
    assert ours.vocab == {i: t for i, t in expected.items() if t}


@pytest.mark.parametrize("name", MAKERS)
def test_lookups_that_find_nothing(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    n = tok.vocab_size
    for bad_id in (-1, n, 2**32, 2**80):
        assert tok.id_to_token(bad_id) is None
    assert tok.id_to_token(True) == tok.id_to_token(1)  # an int like any other
    assert tok.token_to_id(b"") is None and tok.token_to_id("no such token") is None
    with pytest.raises(ValueError, match="no single token is spelled b''"):
        tok.encode_single_token(b"")
    for call, bad in [(tok.id_to_token, "1"), (tok.id_to_token, 1.0), (tok.token_to_id, 1)]:
        with pytest.raises(TypeError):
            call(bad)
    with pytest.raises(UnicodeEncodeError):
        tok.token_to_id("\ud800")
    assert tok.token_to_id(bytearray(b"hi")) == tok.token_to_id("hi") == tok.token_to_id(b"hi")
    assert isinstance(tok.special_tokens, types.MappingProxyType)
    assert tok.special_tokens is tok.special_tokens
    with pytest.raises(TypeError):
        tok.special_tokens["x"] = 1


@needs_data
@pytest.mark.parametrize(
    "name, text",
    [
        (
            "r50k_base.tiktoken",
            "BPETokenizer(vocab_size=50257, merges=50000, pattern='r50k', special_tokens=1)",
        ),
        (
            "llama3.tokenizer.json",
            "BPETokenizer(vocab_size=128256, merges=280147, pattern='olmo3', special_tokens=256)",
        ),
        (
            "qwen3.tokenizer.json",
            "BPETokenizer(vocab_size=151669, merges=151387, pattern='qwen2', normalizer='nfc', "
            "special_tokens=26)",
        ),
        (
            "deepseek_v3.tokenizer.json",
            "BPETokenizer(vocab_size=128815, merges=127741, pattern='deepseek_v3', "
            "special_tokens=818)",
        ),
        (
            "llama2.tokenizer.json",
            "SentencePieceTokenizer(vocab_size=32000, merges=58980, special_tokens=3)",
        ),
    ],
)
def test_repr_names_the_class_and_its_settings(name, text):
    path = tokenizer_path(name)
    if name.endswith(".tiktoken"):
        tok = tessark_rs.BPETokenizer.from_tiktoken(path)
    else:
        tok = tessark_rs.load_hf_json(path.read_bytes())
    assert repr(tok) == text
