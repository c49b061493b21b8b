"""Real files with one thing changed, loaded here and by the peer that
wrote them: what the peer refuses is refused here too, and what it accepts
loads with its ids (pieces of corpus documents), except the changes listed
with the reason this module cannot reproduce the peer's result and so
refuses them by name.

tokenizer.json files go to `tokenizers` 1.x (`Tokenizer.from_str(...)
.compile()`); rank files to tiktoken (`load_tiktoken_bpe` and `Encoding`).
"""

import base64
import copy
import json

import pytest
import tiktoken
import tiktoken.load
import tiktoken_reference as tr
from conftest import corpus_texts, needs_data, tokenizer_path
from tessark_rs import BPETokenizer, load_hf_json
from tokenizers import Tokenizer


def set_model(key, value):
    def change(doc):
        doc["model"][key] = value

    return change


def same_id(a, b):
    """The string at position a of the vocabulary gets the id of the one at b."""

    def change(doc):
        vocab = doc["model"]["vocab"]
        keys = list(vocab)
        vocab[keys[a]] = vocab[keys[b]]

    return change


def drop_field(list_key, field):
    def change(doc):
        doc[list_key][0].pop(field)

    return change


def set_top(key, value):
    def change(doc):
        doc[key] = value

    return change


def drop_vocab_at(k):
    def change(doc):
        del doc["model"]["vocab"][list(doc["model"]["vocab"])[k]]

    return change


def add_merge(left, right):
    def change(doc):
        merges = doc["model"]["merges"]
        merges.insert(5, [left, right] if isinstance(merges[0], list) else f"{left} {right}")

    return change


# Each decoder step tokenizers knows, with every member it needs.
FULL_DECODERS = {
    "ByteLevel": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
    "Fuse": {"type": "Fuse"},
    "ByteFallback": {"type": "ByteFallback"},
    "Replace": {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    "Strip": {"type": "Strip", "content": " ", "start": 1, "stop": 0},
    "Metaspace": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
    "WordPiece": {"type": "WordPiece", "prefix": "##", "cleanup": True},
    "BPEDecoder": {"type": "BPEDecoder", "suffix": "</w>"},
    "CTC": {"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": True},
}


# The members a step may leave out.
OPTIONAL_DECODER_MEMBERS = {"add_prefix_space", "trim_offsets", "prepend_scheme"}


def without(step, field):
    return {k: v for k, v in step.items() if k != field}


# Decoders tokenizers takes (the decoder changes no ids); and those it
# refuses: an unknown type, a step without a member it needs.
ACCEPTED_DECODERS = [
    *((f"decoder {t}", step) for t, step in FULL_DECODERS.items()),
    (
        "decoder Sequence of every step",
        {"type": "Sequence", "decoders": list(FULL_DECODERS.values())},
    ),
    ("decoder Sequence without steps", {"type": "Sequence"}),
    ("decoder Fuse with other members", {"type": "Fuse", "content": 1, "decoders": 3}),
    *(
        (f"decoder {t} without {field}", without(step, field))
        for t, step in FULL_DECODERS.items()
        for field in OPTIONAL_DECODER_MEMBERS.intersection(step)
    ),
]
REFUSED_DECODERS = [
    *(
        (f"decoder {t} without {field}", without(step, field))
        for t, step in FULL_DECODERS.items()
        for field in set(step) - OPTIONAL_DECODER_MEMBERS - {"type"}
    ),
    ("an unknown decoder type", {"type": "Nope"}),
    ("a decoder without a type", {"content": " "}),
    (
        "an unknown decoder step",
        {"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "x"}]},
    ),
    ("decoder Strip start a string", {"type": "Strip", "content": " ", "start": "1", "stop": 0}),
    ("decoder Strip content of two characters", dict(FULL_DECODERS["Strip"], content="  ")),
    (
        "decoder Metaspace prepend_scheme unknown",
        dict(FULL_DECODERS["Metaspace"], prepend_scheme="x"),
    ),
    (
        "decoder Metaspace add_prefix_space false",
        dict(FULL_DECODERS["Metaspace"], add_prefix_space=False),
    ),
]
ADDED_TOKEN_FIELDS = ["id", "content", "special", "lstrip", "rstrip", "normalized", "single_word"]


def set_first_added(field, value):
    def change(doc):
        doc["added_tokens"][0][field] = value

    return change


# (label, change). Each runs on every file.
JSON_CHANGES = [
    *((label, set_top("decoder", step)) for label, step in ACCEPTED_DECODERS + REFUSED_DECODERS),
    *(
        (f"an added token without {field}", drop_field("added_tokens", field))
        for field in ADDED_TOKEN_FIELDS
    ),
    ("an added token's special null", set_first_added("special", None)),
    ("an unknown post_processor type", set_top("post_processor", {"type": "Nope"})),
    (
        "an unknown post_processor step",
        set_top("post_processor", {"type": "Sequence", "processors": [{"type": "Nope"}]}),
    ),
    ("a vocabulary id given twice", same_id(1000, 1001)),
    ("a byte's id given twice", same_id(300, 5)),
    ("the last vocabulary string removed", drop_vocab_at(-1)),
    ("a middle vocabulary string removed", drop_vocab_at(2000)),
    ("dropout 1e308", set_model("dropout", 1e308)),
    ("dropout 0.5", set_model("dropout", 0.5)),
    ("dropout -1", set_model("dropout", -1.0)),
    ("dropout 0", set_model("dropout", 0.0)),
    ("dropout null", set_model("dropout", None)),
    ("an unknown unk_token", set_model("unk_token", "<nope>")),
    ("unk_token null", set_model("unk_token", None)),
    ("fuse_unk true", set_model("fuse_unk", True)),
    ("continuing_subword_prefix", set_model("continuing_subword_prefix", "##")),
    ("a merge of unknown strings", add_merge("zzzq", "qqqz")),
    ("an unknown member at the top", set_top("extra_member", 1)),
    ("an unknown member in the model", set_model("extra_member", 1)),
    (
        "padding set",
        set_top(
            "padding",
            {
                "strategy": "BatchLongest",
                "direction": "Right",
                "pad_to_multiple_of": None,
                "pad_id": 0,
                "pad_type_id": 0,
                "pad_token": "x",
            },
        ),
    ),
    ("a negative id", lambda doc: doc["model"]["vocab"].update({"zzq": -3})),
]

# Accepted by tokenizers, refused here by name: (file, label) -> why.
REFUSED_HERE = {
    # tokenizers keeps one of the strings for the id, which one changing from
    # run to run: its decoding of the id cannot be reproduced.
    ("llama2", "a vocabulary id given twice"): 'has id 1001, as "ла" has',
    ("llama2", "a byte's id given twice"): 'has id 5, as "<0x02>" has',
    ("llama3", "a vocabulary id given twice"): "(tokenizers decodes the id to either",
    ("llama3", "a byte's id given twice"): "(tokenizers decodes the id to either",
    # tokenizers' encode_batch fills every row to the longest (its encode of
    # one text is unchanged, so the ids compared here agree): rows of whole
    # documents cannot be those.
    ("llama2", "padding set"): "`padding` is set",
    ("llama3", "padding set"): "`padding` is set",
    # A byte_fallback model decodes as its SentencePiece decoder does; the
    # file's decoder must say the same.
    **{
        ("llama2", label): "is not supported: a byte_fallback model decodes as"
        for label, _ in ACCEPTED_DECODERS
    },
}


def documents():
    return [
        t[:800] for name in ("en_docs.jsonl", "multi_man.jsonl") for t in corpus_texts(name)[:40]
    ]


def peer_ids(text, docs):
    try:
        peer = Tokenizer.from_str(text).compile()
    except Exception as e:  # noqa: BLE001 - any refusal
        return e
    return [peer.encode(d, add_special_tokens=False).ids for d in docs]


def our_ids(text, docs):
    try:
        ours = load_hf_json(text)
    except Exception as e:  # noqa: BLE001 - any refusal
        return e
    return [ours.encode(d).tolist() for d in docs]


@needs_data
@pytest.mark.timeout(900)
@pytest.mark.parametrize("name", ["llama2", "llama3"])
def test_changed_tokenizer_json_as_tokenizers_takes_it(name):
    base = json.loads(tokenizer_path(f"{name}.tokenizer.json").read_text(encoding="utf-8"))
    docs = documents()
    wrong = []
    for label, change in JSON_CHANGES:
        doc = copy.deepcopy(base)
        change(doc)
        text = json.dumps(doc, ensure_ascii=False)
        want, got = peer_ids(text, docs), our_ids(text, docs)
        refused_here = REFUSED_HERE.get((name, label))
        if isinstance(want, Exception) or refused_here:
            if not isinstance(got, Exception):
                wrong.append(f"{label}: accepted, tokenizers refuses: {want}")
            elif refused_here and refused_here not in str(got):
                wrong.append(f"{label}: refused as {got}, not naming {refused_here!r}")
        elif got != want:
            wrong.append(
                f"{label}: {'refused: ' + str(got)[:200] if isinstance(got, Exception) else 'other ids'}"
            )
    assert not wrong, "\n".join(wrong)


def test_refusals_name_the_member():
    """The new refusals, named: a second string for an id, an unknown
    unk_token of a byte_fallback model, an unknown member at the top, an
    unknown decoder step or one without a member it needs, an added token
    without one of its flags."""
    vocab = {f"<0x{b:02X}>": b for b in range(256)} | {"a": 256, "b": 257, "ab": 258, "<unk>": 259}
    model = {
        "type": "BPE",
        "vocab": vocab,
        "merges": ["a b"],
        "byte_fallback": True,
        "unk_token": "<unk>",
    }
    doc = {"model": model, "normalizer": None, "pre_tokenizer": None, "decoder": None}
    assert load_hf_json(json.dumps(doc)).encode("ab").tolist() == [258]
    for change, message in [
        (
            lambda d: d["model"]["vocab"].update({"ba": 257}),
            'model.vocab: "ba" has id 257, as "b" has',
        ),
        (
            lambda d: d["model"].update({"unk_token": "<nope>"}),
            'model.unk_token "<nope>" is not in the vocabulary',
        ),
        (
            lambda d: d.update({"Model": {}}),
            "Failed to parse tokenizer JSON: unknown field `Model`, expected one of `version`",
        ),
        (
            lambda d: d.update(decoder={"type": "Sequence", "decoders": [{"type": "Nope"}]}),
            'Failed to parse tokenizer JSON: unknown decoder type "Nope" at decoder.decoders[0]',
        ),
        (
            lambda d: d.update(decoder={"type": "Strip", "content": " ", "stop": 0}),
            'Failed to parse tokenizer JSON: decoder "Strip" needs `start`, a non-negative '
            "integer at decoder",
        ),
        (
            lambda d: d.update(
                added_tokens=[{"id": 259, "content": "<unk>", "lstrip": False, "rstrip": False}]
            ),
            "Failed to parse tokenizer JSON: missing field `special` at added_tokens[0]",
        ),
    ]:
        changed = copy.deepcopy(doc)
        change(changed)
        with pytest.raises(RuntimeError) as e:
            load_hf_json(json.dumps(changed))
        assert str(e.value).startswith(message), str(e.value)


# Rank files: (label, change of the lines) -> each line "<base64> <rank>".
def set_line(k, text):
    def change(lines):
        lines[k] = text(lines[k])
        return lines

    return change


RANK_CHANGES = [
    ("an empty token at the last rank", lambda lines: lines + [f" {len(lines)}"]),
    ("an empty token in the middle", set_line(500, lambda line: " " + line.split()[1])),
    ("two spaces", set_line(500, lambda line: line.replace(" ", "  "))),
    ("a trailing space", set_line(500, lambda line: line + " ")),
    ("a rank 0500", set_line(500, lambda line: line.split()[0] + " 0500")),
    ("a rank +500", set_line(500, lambda line: line.split()[0] + " +500")),
    ("a rank -1", set_line(500, lambda line: line.split()[0] + " -1")),
    ("a third field", set_line(500, lambda line: line + " x")),
    ("a rank given twice", lambda lines: lines + [base64.b64encode(b"zzzq").decode() + " 300"]),
    (
        "base64 without its padding",
        set_line(500, lambda line: line.split()[0].rstrip("=") + " 500"),
    ),
]


@needs_data
@pytest.mark.timeout(300)
@pytest.mark.parametrize("label, change", RANK_CHANGES, ids=[c[0] for c in RANK_CHANGES])
def test_changed_rank_file_as_tiktoken_takes_it(label, change, tmp_path):
    lines = tokenizer_path("r50k_base.tiktoken").read_text().splitlines()[:2000]
    path = tmp_path / "changed.tiktoken"
    path.write_text("\n".join(change(list(lines))) + "\n")
    pattern = tr.public_definition("r50k_base")["pat_str"]
    docs = documents()
    try:
        ranks = tiktoken.load.load_tiktoken_bpe(str(path))
        peer = tiktoken.Encoding(
            "changed", pat_str=pattern, mergeable_ranks=ranks, special_tokens={}
        )
        want = [peer.encode_ordinary(d) for d in docs]
    except BaseException as e:  # noqa: BLE001 - tiktoken also panics
        want = e
    try:
        ours = BPETokenizer.from_tiktoken(path, pattern="r50k", special_tokens={})
        got = [ours.encode_ordinary(d).tolist() for d in docs]
    except RuntimeError as e:
        got = e
    if isinstance(want, BaseException):
        assert isinstance(got, Exception), f"accepted, tiktoken refuses: {want}"
    else:
        assert got == want
    if label.startswith("an empty token"):
        assert str(got).startswith("Malformed rank file: line ") and "has an empty token" in str(
            got
        )
