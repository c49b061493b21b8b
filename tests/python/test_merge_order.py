"""A merge's priority is its position in the file's `merges` list, for every
way a model is made: tokenizer.json (both engines), `from_vocab`, `save()`
and pickling keep that order, and the `merges` property lists it.

The tokenizer.json cases are checked against HuggingFace `tokenizers` 1.x:
random models whose ids have nothing to do with the order of their merges,
that list pairs again and reach one token by several merges, on random
documents; and the merge lists `tokenizers` refuses, which are refused here
too, naming the merge.
"""

import json
import pickle
import random
import tempfile
from pathlib import Path

import hf_reference as ref
import pytest
import tokenizers
from conftest import needs_data, tokenizer_path
from tessark_rs import BPETokenizer, SentencePieceTokenizer, load_hf_json

LETTERS = "abcde"


def byte_level_doc(vocab, merges, added_tokens=()):
    """A GPT-2-style tokenizer.json: `vocab` {bytes: id}, `merges` [(bytes, bytes)]."""
    return {
        "version": "1.0",
        "added_tokens": list(added_tokens),
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "use_regex": True},
        "decoder": {"type": "ByteLevel"},
        "model": {
            "type": "BPE",
            "vocab": {ref.spell(t): i for t, i in vocab.items()},
            "merges": [f"{ref.spell(a)} {ref.spell(b)}" for a, b in merges],
        },
    }


def random_model(seed, size=140):
    """Merges made the way training makes them, some tokens twice (the same
    bytes from another pair), some pairs listed again later; ids shuffled."""
    rng = random.Random(seed)
    tokens = [bytes([b]) for b in range(256)]
    made = {}
    merges = []
    common = [bytes([c]) for c in (LETTERS + " ").encode()]
    while len(merges) < size:
        pool = common + list(made)
        a, b = rng.choice(pool), rng.choice(pool)
        if (a, b) in merges or len(a + b) > 6:
            continue
        merges.append((a, b))
        if a + b not in made:
            made[a + b] = True
            tokens.append(a + b)
    for _ in range(size // 10):  # listed again, later
        merges.insert(rng.randrange(len(merges) // 2, len(merges) + 1), rng.choice(merges))
    ids = list(range(len(tokens)))
    rng.shuffle(ids)
    return {t: i for t, i in zip(tokens, ids)}, merges


def random_texts(seed, count=400):
    rng = random.Random(seed)
    return [
        "".join(rng.choice(LETTERS + " ") for _ in range(rng.randint(0, 40))) for _ in range(count)
    ]


def peer(doc):
    return tokenizers.Tokenizer.from_str(json.dumps(doc)).compile()


def peer_ids(tok, texts):
    return [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]


@pytest.mark.parametrize("seed", range(6))
def test_random_models_match_tokenizers(seed):
    vocab, merges = random_model(5000 + seed)
    doc = byte_level_doc(vocab, merges)
    ours = load_hf_json(json.dumps(doc))
    texts = random_texts(5100 + seed)
    expected = peer_ids(peer(doc), texts)
    got = [ours.encode(t).tolist() for t in texts]
    bad = [i for i in range(len(texts)) if got[i] != expected[i]]
    assert not bad, (
        f"{len(bad)} differ, first {texts[bad[0]]!r}: {got[bad[0]]} vs {expected[bad[0]]}"
    )
    # The property lists the merges in priority order: a pair listed again
    # where it was listed last.
    last = {pair: k for k, pair in enumerate(merges)}
    assert ours.merges == tuple(p for k, p in enumerate(merges) if last[p] == k)
    # Saved, pickled and loaded back: the same order, the same ids.
    again = load_hf_json(ours_json(ours))
    for other in (again, pickle.loads(pickle.dumps(ours))):
        assert other.merges == ours.merges
        assert [other.encode(t).tolist() for t in texts] == expected
    assert peer_ids(tokenizers.Tokenizer.from_str(ours_json(ours)).compile(), texts) == expected


def ours_json(tok):
    """What `save` writes for `tok`."""
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "tokenizer.json"
        tok.save(path)
        return path.read_text(encoding="utf-8")


def test_roberta_style_order_with_a_few_tokens():
    # "b c" has the lower id but comes after "a b": "abc" is "ab" + "c".
    vocab = {bytes([b]): b for b in range(256)} | {b"bc": 256, b"ab": 257, b"abc": 258}
    doc = byte_level_doc(vocab, [(b"a", b"b"), (b"b", b"c"), (b"ab", b"c")])
    ours = load_hf_json(json.dumps(doc))
    assert ours.encode("abc").tolist() == peer_ids(peer(doc), ["abc"])[0] == [258]
    assert ours.encode("bcx").tolist() == [256, ord("x")]


SMALL_VOCAB = {bytes([b]): b for b in range(256)} | {b"ab": 256, b"a b": 257}
MERGE_REFUSALS = [
    (["a b", "xy b"], 'model.merges[1] ("xy", "b"): "xy" is not in the vocabulary'),
    (["a zz"], 'model.merges[0] ("a", "zz"): "zz" is not in the vocabulary'),
    (["b a"], 'model.merges[0] ("b", "a"): their concatenation "ba" is not in the vocabulary'),
    (
        ["a b c"],
        'merge "a b c" does not split into exactly two tokens on one space at model.merges[0]',
    ),
    (
        ["a b", "ab"],
        'merge "ab" does not split into exactly two tokens on one space at model.merges[1]',
    ),
    (
        ["a  b"],
        'merge "a  b" does not split into exactly two tokens on one space at model.merges[0]',
    ),
    ([["a", "b", "c"]], "is neither a"),
]


@pytest.mark.parametrize("merges, message", MERGE_REFUSALS)
def test_merges_tokenizers_refuses_are_refused_by_name(merges, message):
    doc = byte_level_doc(SMALL_VOCAB, [])
    doc["model"]["merges"] = merges
    with pytest.raises(ValueError):
        peer(doc)
    with pytest.raises(RuntimeError) as e:
        load_hf_json(json.dumps(doc))
    assert message in str(e.value).splitlines()[0]


def test_a_token_with_a_space_merges_in_the_array_form():
    doc = byte_level_doc(SMALL_VOCAB | {b"a bb": 258}, [])
    doc["model"]["merges"] = [[ref.spell(b"a"), ref.spell(b" ")], [ref.spell(b"a b"), "b"]]
    doc["model"]["vocab"][ref.spell(b"a ")] = 259
    texts = ["a bb", "a b", " a bb"]
    assert [load_hf_json(json.dumps(doc)).encode(t).tolist() for t in texts] == peer_ids(
        peer(doc), texts
    )


def test_from_vocab_takes_the_list_order_as_priority(tmp_path):
    vocab = {i: bytes([i]) for i in range(256)} | {256: b"bc", 257: b"ab", 258: b"abc"}
    merges = [(b"a", b"b"), (b"b", b"c"), (b"ab", b"c")]
    tok = BPETokenizer.from_vocab(vocab, merges)
    assert tok.encode("abc").tolist() == [258]
    assert tok.merges == tuple(merges)
    # A pair given twice keeps its first entry.
    twice = BPETokenizer.from_vocab(vocab, [(b"b", b"c")] + merges)
    assert twice.merges == ((b"b", b"c"), (b"a", b"b"), (b"ab", b"c"))
    assert twice.encode("abc").tolist() == [ord("a"), 256]
    for t in (tok, twice):
        assert pickle.loads(pickle.dumps(t)).merges == t.merges
        path = tmp_path / "t.json"
        t.save(path)
        texts = random_texts(5300)
        assert peer_ids(tokenizers.Tokenizer.from_file(str(path)).compile(), texts) == [
            t.encode(x).tolist() for x in texts
        ]


@needs_data
def test_sentencepiece_merges_listed_again_take_their_last_position():
    with open(tokenizer_path("llama2.tokenizer.json"), encoding="utf-8") as f:
        doc = json.load(f)
    merges = doc["model"]["merges"]
    rng = random.Random(5400)
    doc["model"]["merges"] = merges + [rng.choice(merges[:2000]) for _ in range(300)]
    hf = peer(doc)
    ours = load_hf_json(json.dumps(doc))
    assert isinstance(ours, SentencePieceTokenizer)
    words = ["the", "tion", "ing", "hello", "world", "Schöne", "日本語", "▁x", "  "]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) for _ in range(800)]
    expected = peer_ids(hf, texts)
    assert [ours.encode(t).tolist() for t in texts] == expected
    assert peer_ids(peer(json.loads(ours_json(ours))), texts) == expected
    doc["model"]["merges"] = merges + ["zz qq"]
    with pytest.raises(RuntimeError, match=r'merges\[58980\] \("zz", "qq"\): their concatenation'):
        load_hf_json(json.dumps(doc))
