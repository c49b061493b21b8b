"""Every member of the steps a byte-level tokenizer.json may hold either
takes effect as HuggingFace `tokenizers` 1.x applies it or refuses the file,
naming the member and its value.

Honoured and checked against `tokenizers` on random documents with added
tokens inserted: ByteLevel's add_prefix_space (a space before every stretch
between added tokens that does not start with one), the added tokens'
lstrip, rstrip and normalized flags (the raw tokens are cut out first, the
normalized ones out of the normalized text between them), with and without
an NFC normalizer. Members that change nothing while unset are accepted
unset; the decoder of a byte-level model changes nothing in `tokenizers` 1.x
either.
"""

import copy
import json

import hf_reference as ref
import pytest
import tokenizers
from conftest import needs_data, tokenizer_path
from hub_models import hub_file
from random_text import random_documents
from tessark_rs import BPETokenizer, load_hf_json


@pytest.fixture(scope="module")
def gpt2():
    with open(hub_file("openai-community/gpt2"), encoding="utf-8") as f:
        return json.load(f)


def edited(doc, edit):
    doc = copy.deepcopy(doc)
    edit(doc)
    return doc


def peer(doc):
    return tokenizers.Tokenizer.from_str(json.dumps(doc)).compile()


def peer_ids(tok, texts):
    return [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]


def as_lists(rows):
    return rows.tolist() if hasattr(rows, "tolist") else [row.tolist() for row in rows]


def assert_same_as_peer(doc, texts, label):
    expected = peer_ids(peer(doc), texts)
    ours = load_hf_json(json.dumps(doc))
    for way, got in [
        ("encode", [ours.encode(t).tolist() for t in texts]),
        ("encode_batch", as_lists(ours.encode_batch(texts))),
    ]:
        bad = [i for i in range(len(texts)) if got[i] != expected[i]]
        assert not bad, (
            f"{label} {way}: {len(bad)} of {len(texts)} differ, first {texts[bad[0]][:80]!r}: "
            f"ours {got[bad[0]][:12]} vs tokenizers {expected[bad[0]][:12]}"
        )
    return ours, expected


def added(id_, content, **flags):
    return ref.added_token(id_, content, special=flags.pop("special", True)) | flags


def with_tokens(doc, tokens):
    """`doc` with added tokens (content, flags) at the ids tokenizers gives
    them: a vocabulary string's own, else the next after the vocabulary and
    the added tokens before it."""
    doc = copy.deepcopy(doc)
    vocab = doc["model"]["vocab"]
    fresh = [t["content"] for t in doc["added_tokens"] if t["content"] not in vocab]
    for content, flags in tokens:
        if content in vocab:
            id_ = vocab[content]
        else:
            id_ = len(vocab) + len(fresh)
            fresh.append(content)
        doc["added_tokens"].append(added(id_, content, **flags))
    return doc


# Whitespace of every kind next to the tokens: what lstrip and rstrip take
# (White_Space), and what they do not (U+200B, U+001C).
AROUND = [" ", "  ", "\t", "\n \n", "\u00a0", "\u3000", "\u2028", "\u200b", "\x1c", ""]


def documents_with(contents, seed, count=600):
    base = random_documents(seed=seed, count=count, max_len=200)
    rng = ref.random.Random(seed + 1)
    spaced = [rng.choice(AROUND) + c + rng.choice(AROUND) for c in contents for _ in range(8)]
    return base[: count // 4] + ref.with_added_tokens(base[count // 4 :], spaced, seed=seed + 2)


def test_add_prefix_space_as_tokenizers_applies_it(gpt2, tmp_path):
    doc = edited(gpt2, lambda d: d["pre_tokenizer"].update(add_prefix_space=True))
    doc = with_tokens(doc, [("<r>", dict(rstrip=True)), ("<n>", dict(normalized=True))])
    texts = documents_with(["<|endoftext|>", "<r>", "<n>"], seed=6100)
    texts += ["", " ", "x", " x", "  x", "\tx", "\nx", "<|endoftext|>", "<|endoftext|>x<r> y"]
    ours, expected = assert_same_as_peer(doc, texts, "add_prefix_space")
    # save() writes it (tokenizers takes it on a lone ByteLevel step only).
    path = tmp_path / "saved.json"
    ours.save(path)
    saved = json.loads(path.read_text(encoding="utf-8"))
    assert saved["pre_tokenizer"]["add_prefix_space"] is True
    assert peer_ids(peer(saved), texts) == expected
    again = BPETokenizer.from_hf(path)
    assert [again.encode(t).tolist() for t in texts] == expected


def test_added_token_flags_match_tokenizers(gpt2, tmp_path):
    tokens = [
        ("<l>", dict(lstrip=True)),
        ("<r>", dict(rstrip=True, special=False)),
        ("<b>", dict(lstrip=True, rstrip=True, normalized=True)),
        ("zqj", dict(normalized=False)),  # raw: cut out before the normalized "xzqj"
        ("xzqj", dict(normalized=True, special=False)),
        ("word", dict(rstrip=True)),  # a vocabulary string, at its own id
    ]
    doc = with_tokens(gpt2, tokens)
    contents = [content for content, _ in tokens] + ["<|endoftext|>"]
    texts = documents_with(contents, seed=6200)
    ours, expected = assert_same_as_peer(doc, texts, "added-token flags")
    path = tmp_path / "saved.json"
    ours.save(path)
    assert peer_ids(tokenizers.Tokenizer.from_file(str(path)).compile(), texts) == expected
    # A document long enough to be cut into fragments: never where an rstrip
    # token ending in a letter would lose the space after it.
    long_doc = " ".join(texts[:100]) + " word" * (1 << 20)
    assert len(long_doc.encode()) > 3 << 20
    assert as_lists(ours.encode_batch([long_doc]))[0] == ours.encode(long_doc).tolist()
    assert ours.encode(long_doc).tolist() == peer_ids(peer(doc), [long_doc])[0]


@needs_data
def test_normalized_added_tokens_under_nfc_match_tokenizers():
    with open(tokenizer_path("qwen3.tokenizer.json"), encoding="utf-8") as f:
        qwen3 = json.load(f)
    # Written decomposed: a normalized token matches the composed text too,
    # a raw one only the text as written.
    tokens = [
        ("e\u0301x", dict(normalized=True)),
        ("\u00e9y", dict(normalized=False)),
        ("o\u0301z", dict(normalized=False, lstrip=True)),
        ("<b>", dict(normalized=True, rstrip=True)),
    ]
    doc = with_tokens(qwen3, tokens)
    contents = [c for c, _ in tokens] + ["\u00e9x", "e\u0301y", "\u00f3z", "<|im_start|>"]
    assert_same_as_peer(doc, documents_with(contents, seed=6300), "normalized under NFC")


def llama3():
    with open(tokenizer_path("llama3.tokenizer.json"), encoding="utf-8") as f:  # skips without data
        return json.load(f)


def set_in(path, value):
    """An edit that sets doc[path[0]][path[1]]... to value."""

    def edit(doc):
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return edit


# (edit of GPT-2's file, our message, whether tokenizers 1.x refuses it too;
# the others it reads otherwise than any split here reproduces).
GPT2_REFUSALS = [
    (set_in(["model", "dropout"], 0.1), "model.dropout 0.1 is not supported", True),
    (
        set_in(["model", "continuing_subword_prefix"], "##"),
        'model.continuing_subword_prefix "##" is not supported',
        True,
    ),
    (
        set_in(["model", "end_of_word_suffix"], "</w>"),
        'model.end_of_word_suffix "</w>" is not supported',
        False,
    ),
    (
        lambda d: d["added_tokens"].append(added(50257, "<w>", single_word=True)),
        'added_tokens[1] "<w>": single_word true is not supported',
        False,
    ),
    # tokenizers gives added tokens its own ids, whatever the file says.
    (
        lambda d: d["added_tokens"].append(added(50300, "<w>")),
        'added_tokens[1] "<w>": id 50300 is not the id tokenizers gives it (50257, the next id '
        "after the vocabulary and the added tokens before it)",
        False,
    ),
    (
        lambda d: d["added_tokens"].append(added(50257, "hello")),
        'added_tokens[1] "hello": id 50257 is not the id tokenizers gives it (31373, its id in '
        "the vocabulary)",
        False,
    ),
    (set_in(["pre_tokenizer"], None), "pre_tokenizer null is not supported", False),
    (
        set_in(["pre_tokenizer", "use_regex"], False),
        "pre_tokenizer ByteLevel use_regex false without a Split step is not supported",
        False,
    ),
    (
        lambda d: d.update(
            pre_tokenizer={"type": "Sequence", "pretokenizers": [d["pre_tokenizer"]] * 2}
        ),
        "pre_tokenizer: a ByteLevel step after the ByteLevel step is not supported",
        True,
    ),
    (
        lambda d: d.update(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [
                    {"type": "Digits", "individual_digits": True},
                    d["pre_tokenizer"],
                ],
            }
        ),
        "Unsupported pre_tokenizer type: Digits",
        False,
    ),
    (set_in(["version"], "2.0"), 'format version "2.0" is not supported', False),
]


def llama3_steps(edit):
    """An edit of llama3's pre_tokenizer steps (Split, then ByteLevel)."""
    return lambda d: edit(d["pre_tokenizer"]["pretokenizers"])


# The same for llama3's file (needs the shared data).
LLAMA3_REFUSALS = [
    (
        llama3_steps(lambda steps: steps[1].update(add_prefix_space=True)),
        "pre_tokenizer ByteLevel add_prefix_space true after Split steps is not supported",
        True,
    ),
    (
        llama3_steps(lambda steps: steps[1].update(use_regex=True)),
        "pre_tokenizer ByteLevel use_regex true after Split steps is not supported",
        False,
    ),
    (
        llama3_steps(lambda steps: steps.reverse()),
        "pre_tokenizer: a Split step after the ByteLevel step is not supported",
        True,
    ),
    (
        llama3_steps(lambda steps: steps[0].update(behavior="Contiguous")),
        'pre_tokenizer Split behavior "Contiguous" is not supported',
        False,
    ),
    (
        llama3_steps(lambda steps: steps[0].update(invert=True)),
        "pre_tokenizer Split invert true is not supported",
        False,
    ),
    (
        llama3_steps(lambda steps: steps[0].update(pattern={"String": " "})),
        'pre_tokenizer Split with the String pattern " " is not supported',
        False,
    ),
    (llama3_steps(lambda steps: steps.pop()), "pre_tokenizer has no ByteLevel step", False),
]


@pytest.mark.parametrize(
    "base, edit, message, peer_refuses",
    [("gpt2", *case) for case in GPT2_REFUSALS] + [("llama3", *case) for case in LLAMA3_REFUSALS],
)
def test_members_that_cannot_take_effect_are_refused_by_name(
    base, edit, message, peer_refuses, request
):
    doc = edited(request.getfixturevalue("gpt2") if base == "gpt2" else llama3(), edit)
    with pytest.raises(RuntimeError) as e:
        load_hf_json(json.dumps(doc))
    assert message in str(e.value).splitlines()[0]
    if peer_refuses:
        with pytest.raises(ValueError):
            peer(doc)


NEUTRAL = [
    set_in(["model", "dropout"], 0.0),
    set_in(["model", "unk_token"], "<|endoftext|>"),
    set_in(["model", "unk_token"], "not a token"),
    set_in(["model", "fuse_unk"], True),
    set_in(["model", "continuing_subword_prefix"], None),
    set_in(["model", "end_of_word_suffix"], None),
    set_in(["pre_tokenizer", "trim_offsets"], False),
    set_in(["pre_tokenizer", "use_regex"], None),
    set_in(["pre_tokenizer", "add_prefix_space"], None),
    lambda d: d.update(pre_tokenizer={"type": "Sequence", "pretokenizers": [d["pre_tokenizer"]]}),
    set_in(["decoder"], None),
    set_in(["decoder"], {"type": "Strip", "content": " ", "start": 1, "stop": 0}),
    set_in(["decoder"], {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"}),
    set_in(["model", "ignore_merges"], True),
]


@pytest.mark.parametrize("edit", NEUTRAL)
def test_members_that_change_nothing_are_accepted(gpt2, edit):
    doc = edited(gpt2, edit)
    texts = documents_with(["<|endoftext|>"], seed=6400, count=200)
    ours, expected = assert_same_as_peer(doc, texts, "neutral")
    # The decoder of a byte-level model changes nothing in tokenizers 1.x.
    hf = peer(doc)
    assert [ours.decode_str(ids) for ids in expected] == [
        hf.decode(ids, skip_special_tokens=False) for ids in expected
    ]
