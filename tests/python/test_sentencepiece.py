"""SentencePieceTokenizer against HuggingFace `tokenizers`.

The configurations are one table: the Llama-2 tokenizer.json as it is and
configurations built from its vocabulary at test time (every Metaspace
prepend scheme, split or not, Replace, Strip, Precompiled, added tokens
normalized or not). Every check runs over every row: ids equal to
`tokenizers`' on a corpus sample and random documents, decoding equal to
`tokenizers`' decoder on those ids and to Python's codec on random ids, and
batch rows equal to the ids. Also the Llama-2 file on the whole corpus, the
class surface and every refusal of the model construction with its message.
"""

import base64
import copy
import io
import json
import os
import random
from typing import NamedTuple

import awkward as ak
import hf_reference as ref
import numpy as np
import pytest
import tessark_rs
from conftest import CORPUS_FILES, needs_data, tokenizer_path
from random_text import random_documents

pytestmark = needs_data


META = "\u2581"
STRESS = os.environ.get("TESSARK_STRESS") == "1"
LLAMA = "llama2.tokenizer.json"


@pytest.fixture(scope="module")
def llama_json():
    return json.loads(tokenizer_path(LLAMA).read_text(encoding="utf-8"))


def pair(doc):
    """(ours, HF) tokenizers for one tokenizer.json document (a dict)."""
    return tessark_rs.load_hf_json(json.dumps(doc)), ref.hf_tokenizer(doc)


def variant(base, normalizer="keep", pre_tokenizer="keep", added_tokens=None):
    doc = copy.deepcopy(base)
    if normalizer != "keep":
        doc["normalizer"] = normalizer
    if pre_tokenizer != "keep":
        doc["pre_tokenizer"] = pre_tokenizer
    if added_tokens is not None:
        doc["added_tokens"] = doc["added_tokens"] + added_tokens
    return doc


def assert_same_ids(ours, hf, texts, label, reference=None):
    expected = reference if reference is not None else ref.hf_ids(hf, texts)
    for i, (text, want) in enumerate(zip(texts, expected)):
        got = ours.encode(text)
        assert got.dtype == np.uint32
        got = got.tolist()
        if got != want:
            k = next(
                (j for j, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want))
            )
            pytest.fail(
                f"{label}: document {i} differs at token {k}: ours {got[max(0, k - 3) : k + 5]}, "
                f"HF {want[max(0, k - 3) : k + 5]}; text {text[:200]!r}"
            )


# Characters for SentencePiece-specific random documents: marker characters,
# runs of spaces, leading and trailing whitespace, characters outside the
# Llama-2 vocabulary (byte fallback), emoji, and the file's added tokens.
SP_PIECES = [
    " ",
    "  ",
    "   ",
    "      ",
    "\t",
    "\n",
    "\r\n",
    " \n ",
    META,
    META * 3,
    " " + META,
    META + " ",
    "\u3000",
    "\u00a0",
    "\U0001f600",
    "\U0001f44d\U0001f3fd",
    "\u2764\ufe0f",
    "\U0001f468\u200d\U0001f469",
    "\U00020000",
    "\U0002a6d6",
    "\u9fa6",
    "\uac00\u11a8",
    "\u0915\u094d\u0937",
    "\ufb01",
    "\u2460",
    "\uff21\u0301",
    "e\u0301\u0301",
    "\u3099",
    "\u00e9",
    "...",
    "!?",
    '")',
    "x.",
    " .",
    ":;",
    "<s>",
    "</s>",
    "<unk>",
    "<s",
    "s>",
]


def sp_documents(seed, count, extra=()):
    rng = random.Random(seed)
    pieces = SP_PIECES + list(extra)
    docs = []
    for text in random_documents(seed, count, max_len=200):
        parts = [text]
        for _ in range(rng.randint(0, 6)):
            at = rng.randint(0, len(parts[-1]))
            last = parts.pop()
            parts += [last[:at], rng.choice(pieces), last[at:]]
        doc = "".join(parts)
        if rng.random() < 0.2:
            doc = " " * rng.randint(1, 3) + doc
        if rng.random() < 0.2:
            doc += " " * rng.randint(1, 3)
        docs.append(doc)
    return docs


@pytest.fixture(scope="module")
def corpus_sample(corpus):
    """A few hundred KB of every corpus file, for the edited configurations."""
    rng = random.Random(5)
    sample = []
    for name in CORPUS_FILES:
        docs = corpus[name]
        for text in rng.sample(docs, 25):
            start = rng.randint(0, max(0, len(text) - 6000))
            sample.append(text[start : start + 6000])
    return sample


# ---------------------------------------------------------------------------
# The Llama-2 file as it is


@pytest.fixture(scope="module")
def llama(llama_json):
    return pair(llama_json)


@pytest.fixture(scope="module")
def hf_corpus_ids(llama, corpus):
    """HF ids of the whole corpus, computed once (multi-threaded)."""
    _, hf = llama
    return {name: ref.hf_ids(hf, corpus[name]) for name in CORPUS_FILES}


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_llama2_corpus_equals_hf(llama, corpus, hf_corpus_ids, name):
    ours, hf = llama
    assert_same_ids(ours, hf, corpus[name], name, hf_corpus_ids[name])


def test_llama2_vocab_and_merges_follow_the_file(llama, llama_json):
    ours, _ = llama

    def token_bytes(s):
        if len(s) == 6 and s.startswith("<0x") and s.endswith(">"):
            return bytes([int(s[3:5], 16)])
        return s.encode()

    model = llama_json["model"]
    assert ours.vocab_size == 32000
    assert ours.vocab == {
        i: token_bytes(s) for s, i in sorted(model["vocab"].items(), key=lambda e: e[1])
    }
    assert ours.merges == tuple(
        tuple(token_bytes(p) for p in m.split(" ", 1)) for m in model["merges"]
    )
    assert ours.vocab is ours.vocab


def test_llama2_decode_round_trip(llama, corpus_sample):
    ours, _ = llama
    for text in corpus_sample[:40] + [d.replace(META, "") for d in sp_documents(2, 300)]:
        if any(t in text for t in ("<s>", "</s>", "<unk>")):
            continue
        assert ours.decode(ours.encode(text)) == text.encode(), text[:100]


def test_llama2_no_normalize_takes_normalized_text(llama, corpus_sample):
    ours, _ = llama
    for text in corpus_sample[:30] + random_documents(3, 200):
        if not text:
            continue
        normalized = META + text.replace(" ", META)
        assert ours.encode_no_normalize(normalized).tolist() == ours.encode(text).tolist()


# ---------------------------------------------------------------------------
# Configurations built from the Llama-2 vocabulary


def metaspace(scheme, split):
    return {"type": "Metaspace", "replacement": META, "prepend_scheme": scheme, "split": split}


def replace(pattern, content, regex=False):
    return {
        "type": "Replace",
        "pattern": {"Regex" if regex else "String": pattern},
        "content": content,
    }


@pytest.fixture(scope="session")
def nfkc_charsmap(tmp_path_factory):
    """The precompiled charsmap of a model that sentencepiece trains with its
    NFKC-based rule, read from the serialized model proto."""
    spm = pytest.importorskip("sentencepiece")
    rng = random.Random(9)
    lines = [
        " ".join(
            rng.choice(
                [
                    "hello",
                    "world",
                    "ｆｕｌｌ",
                    "ﬁne",
                    "①②",
                    "café",
                    "日本語",
                    "テスト",
                    "ｶﾀｶﾅ",
                    "Straße",
                    "naïve",
                ]
            )
            for _ in range(12)
        )
        for _ in range(400)
    ]
    path = tmp_path_factory.mktemp("spm") / "train.txt"
    path.write_text("\n".join(lines), encoding="utf-8")
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        input=str(path),
        model_writer=model,
        vocab_size=120,
        model_type="bpe",
        normalization_rule_name="nmt_nfkc",
        character_coverage=1.0,
        minloglevel=2,
    )
    return proto_charsmap(model.getvalue())


def proto_fields(data):
    """(field number, wire type, value) of one protobuf message."""
    i = 0
    while i < len(data):
        key, i = varint(data, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(data, i)
        elif wire == 1:
            value, i = data[i : i + 8], i + 8
        elif wire == 5:
            value, i = data[i : i + 4], i + 4
        elif wire == 2:
            n, i = varint(data, i)
            value, i = data[i : i + n], i + n
        else:
            raise ValueError(f"unexpected wire type {wire}")
        yield field, wire, value


def varint(data, i):
    result = shift = 0
    while True:
        b = data[i]
        i += 1
        result |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return result, i


def proto_charsmap(model):
    # ModelProto.normalizer_spec (3) -> NormalizerSpec.precompiled_charsmap (2)
    for field, wire, value in proto_fields(model):
        if field == 3 and wire == 2:
            for inner, inner_wire, blob in proto_fields(value):
                if inner == 2 and inner_wire == 2:
                    return bytes(blob)
    raise AssertionError("no precompiled_charsmap in the model")


def precompiled(charsmap):
    return {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()}


PREPEND_REPLACE = {
    "type": "Sequence",
    "normalizers": [{"type": "Prepend", "prepend": META}, replace(" ", META)],
}

ADDED = [
    {
        "id": 32000,
        "content": "<|raw|>",
        "special": True,
        "lstrip": False,
        "rstrip": False,
        "normalized": False,
        "single_word": False,
    },
    {
        "id": 32001,
        "content": "[L]",
        "special": False,
        "lstrip": True,
        "rstrip": False,
        "normalized": False,
        "single_word": False,
    },
    {
        "id": 32002,
        "content": "[R]",
        "special": False,
        "lstrip": False,
        "rstrip": True,
        "normalized": False,
        "single_word": False,
    },
    {
        "id": 32003,
        "content": "hello world",
        "special": False,
        "lstrip": False,
        "rstrip": False,
        "normalized": True,
        "single_word": False,
    },
    {
        "id": 32004,
        "content": "Straße",
        "special": False,
        "lstrip": False,
        "rstrip": False,
        "normalized": True,
        "single_word": False,
    },
    {
        "id": 32005,
        "content": "[N]",
        "special": False,
        "lstrip": True,
        "rstrip": True,
        "normalized": True,
        "single_word": False,
    },
]
ADDED_TEXT = [
    "<|raw|>",
    "[L]",
    " [L]",
    "[R]",
    "[R] ",
    "hello world",
    " hello world ",
    "Straße",
    "hello",
    "world",
    "[L]",
    "x [L] [R] y",
    "[N]",
    " [N] ",
    "\t[N]\u3000",
    "a [N]b",
]


class Config(NamedTuple):
    """One configuration built from the Llama-2 file: its normalizer,
    pre_tokenizer ("keep" leaves the file's, None removes it) and extra added
    tokens, and whether decoding drops one leading space (a "▁" is prepended
    while encoding: a Metaspace scheme other than "never", or a Prepend
    normalizer without Metaspace)."""

    name: str
    normalizer: object
    pre_tokenizer: object
    added: list | None
    strips_prefix: bool


def configurations(charsmap):
    rows = [
        Config(
            f"metaspace-{scheme}-{'split' if split else 'nosplit'}",
            None,
            metaspace(scheme, split),
            None,
            scheme != "never",
        )
        for scheme in ("always", "first", "never")
        for split in (True, False)
    ]
    strip_collapse = [
        {"type": "Strip", "strip_left": True, "strip_right": True},
        replace(" {2,}", " ", regex=True),
    ]
    strip_right_collapse = [
        {"type": "Strip", "strip_left": False, "strip_right": True},
        replace(" {2,}", " ", regex=True),
    ]
    return rows + [
        Config("replace-only", replace(" ", META), None, None, False),
        Config("replace-empty-literal", replace("", "X"), metaspace("always", True), None, True),
        Config(
            "replace-metaspace-first",
            {"type": "Sequence", "normalizers": [replace(" ", META)]},
            metaspace("first", True),
            None,
            True,
        ),
        Config(
            "strip-collapse",
            {"type": "Sequence", "normalizers": strip_collapse},
            metaspace("always", False),
            None,
            True,
        ),
        Config(
            "strip-collapse-split",
            {"type": "Sequence", "normalizers": strip_right_collapse},
            metaspace("always", True),
            None,
            True,
        ),
        Config(
            "precompiled-metaspace", precompiled(charsmap), metaspace("always", True), None, True
        ),
        Config(
            "precompiled-prepend-replace",
            {
                "type": "Sequence",
                "normalizers": [
                    precompiled(charsmap),
                    {"type": "Prepend", "prepend": META},
                    replace(" ", META),
                ],
            },
            None,
            None,
            True,
        ),
        Config("added-llama2", PREPEND_REPLACE, None, ADDED, True),
        Config("added-metaspace-first", None, metaspace("first", True), ADDED, True),
        Config("added-raw-only-metaspace", None, metaspace("always", False), ADDED[:3], True),
        Config("llama2", "keep", "keep", None, True),
    ]


CONFIG_NAMES = [c.name for c in configurations(b"")]


def hf_decoder(strips_prefix):
    """The Llama-2 file's decoder, with or without its one-space Strip."""
    steps = [
        {"type": "Replace", "pattern": {"String": META}, "content": " "},
        {"type": "ByteFallback"},
        {"type": "Fuse"},
    ]
    if strips_prefix:
        steps.append({"type": "Strip", "content": " ", "start": 1, "stop": 0})
    return {"type": "Sequence", "decoders": steps}


class ConfigRun(NamedTuple):
    config: Config
    ours: object
    hf: object
    hf_decoding: object
    docs: list
    ids: list  # HF ids of docs


def with_raw_added_tokens(doc):
    """The same tokenizer.json with every added token's `normalized` flag
    cleared: `tokenizers` then decodes an added token to its content as
    written, as ours does (with the flag set it gives the normalized content,
    "▁hello▁world" for "hello world"). Decoding depends on nothing else the
    flag changes."""
    doc = copy.deepcopy(doc)
    for token in doc["added_tokens"]:
        token["normalized"] = False
    return ref.hf_tokenizer(doc)


@pytest.fixture(scope="module")
def config_runs(llama_json, nfkc_charsmap, corpus_sample):
    """name -> ConfigRun, built on first use: the pair of tokenizers, a corpus
    sample plus random documents (with the added tokens' texts), HF ids."""
    rows = {c.name: c for c in configurations(nfkc_charsmap)}
    built = {}

    def run(name):
        if name not in built:
            c = rows[name]
            doc = variant(llama_json, c.normalizer, c.pre_tokenizer, c.added)
            doc["decoder"] = hf_decoder(c.strips_prefix)
            ours, hf = pair(doc)
            count = 1_000_000 if STRESS else 3000
            docs = corpus_sample + sp_documents(
                10 + CONFIG_NAMES.index(name), count, extra=ADDED_TEXT
            )
            built[name] = ConfigRun(
                c, ours, hf, with_raw_added_tokens(doc), docs, ref.hf_ids(hf, docs)
            )
        return built[name]

    return run


@pytest.mark.parametrize("name", CONFIG_NAMES)
def test_configuration_encode_equals_hf(config_runs, name):
    run = config_runs(name)
    assert_same_ids(run.ours, run.hf, run.docs, name, run.ids)
    # The same documents again come from the persistent cache.
    assert_same_ids(run.ours, run.hf, run.docs[:300], f"{name}, cached", run.ids[:300])


@pytest.mark.parametrize("name", CONFIG_NAMES)
def test_configuration_decode_equals_hf(config_runs, name):
    run = config_runs(name)
    want = [run.hf_decoding.decode(ids, skip_special_tokens=False) for ids in run.ids]
    for i, (ids, text) in enumerate(zip(run.ids, want)):
        got = run.ours.decode(ids)
        if got != text.encode():
            pytest.fail(
                f"{name}: document {i} decodes to {got[:120]!r}, HF {text[:120]!r}; "
                f"text {run.docs[i][:120]!r}"
            )


@pytest.mark.parametrize("name", CONFIG_NAMES)
def test_configuration_batch_rows_equal_hf(config_runs, name):
    run = config_runs(name)
    rows = ak.to_list(run.ours.encode_batch(run.docs))
    bad = [i for i, (row, want) in enumerate(zip(rows, run.ids)) if row != want]
    assert len(rows) == len(run.ids) and not bad, (
        f"{name}: {len(bad)} rows differ, first {run.docs[bad[0]][:120]!r}" if bad else name
    )


@pytest.mark.parametrize("name", CONFIG_NAMES)
def test_configuration_decode_equals_hf_random(config_runs, name):
    # Random id sequences, runs of byte tokens among them (valid UTF-8 or not,
    # "▁" spelled in bytes), special tokens too: the text of tokenizers' decode
    # with the configuration's decoder.
    run = config_runs(name)
    ours = run.ours
    byte_ids = [run.hf.token_to_id(f"<0x{b:02X}>") for b in range(256)]
    rng = random.Random(4)
    for _ in range(3000):
        ids = [
            rng.choice(byte_ids) if rng.random() < 0.6 else rng.randrange(ours.vocab_size)
            for _ in range(rng.randint(0, 12))
        ]
        assert ours.decode(ids) == run.hf.decode(ids, skip_special_tokens=False).encode(), (
            name,
            ids,
        )


@pytest.mark.slow
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", CONFIG_NAMES)
def test_configuration_whole_corpus_equals_hf(config_runs, corpus, name):
    run = config_runs(name)
    for file in CORPUS_FILES:
        assert_same_ids(run.ours, run.hf, corpus[file], f"{name} {file}")


def test_precompiled_charsmap_changes_text(config_runs):
    # Guards the configuration itself: the trained charsmap does normalize.
    # `tokenizers` 1.x does not show normalized text; its decoding of the ids
    # does (the decoder undoes only the Metaspace marks).
    run = config_runs("precompiled-metaspace")
    text = "ｆｕｌｌ ﬁne ①"
    ids = run.hf.encode(text, add_special_tokens=False).ids
    assert run.hf_decoding.decode(ids, skip_special_tokens=False) == "full fine 1"
    assert run.ours.encode(text).tolist() == ids


# ---------------------------------------------------------------------------
# Class surface


def test_from_hf_and_load_hf_json_agree(llama, tmp_path, llama_json):
    path = tokenizer_path(LLAMA)
    a = tessark_rs.SentencePieceTokenizer.from_hf(path)
    b = tessark_rs.SentencePieceTokenizer.from_hf(str(path))
    c = tessark_rs.load_hf_json(path.read_bytes())
    d = tessark_rs.load_hf_json(bytearray(path.read_bytes()))
    for t in (a, b, c, d):
        assert isinstance(t, tessark_rs.SentencePieceTokenizer)
        assert t.encode("Hello world!").tolist() == llama[0].encode("Hello world!").tolist()


def test_encode_arguments(llama):
    ours, _ = llama
    empty = ours.encode("")
    assert empty.dtype == np.uint32 and empty.shape == (0,)
    assert ours.encode(input="Hi").tolist() == ours.encode("Hi").tolist()
    for bad in (b"Hello", bytearray(b"x"), 42, None):
        with pytest.raises(TypeError, match="input"):
            ours.encode(bad)
        with pytest.raises(TypeError, match="input"):
            ours.encode_no_normalize(bad)
    with pytest.raises(TypeError):
        ours.encode()
    with pytest.raises(TypeError):
        ours.encode("a", "b")


def test_decode_arguments(llama):
    ours, _ = llama
    ids = ours.encode("Hello world").tolist()
    expected = b"Hello world"
    assert ours.decode(ids) == expected
    assert ours.decode(tuple(ids)) == expected
    assert ours.decode(np.array(ids, dtype=np.uint32)) == expected
    assert ours.decode(np.array(ids, dtype=np.int64)) == expected
    assert ours.decode([]) == b""
    # A run of byte tokens that ends inside a character: one U+FFFD per byte,
    # as tokenizers' ByteFallback decoder.
    byte_token = {v: k for k, v in ours.vocab.items()}
    assert ours.decode([byte_token[b"\xe6"], byte_token[b"\x97"]]) == "\ufffd\ufffd".encode()
    assert (
        ours.decode([byte_token[b"\xe6"], byte_token[b"\x97"], byte_token[b"\xa5"]])
        == "\u65e5".encode()
    )
    with pytest.raises(TypeError):
        ours.decode("abc")
    with pytest.raises(OverflowError):
        ours.decode([-1])
    with pytest.raises(TypeError, match="contiguous"):
        ours.decode(np.array(ids * 2, dtype=np.uint32)[::2])


def test_properties_are_read_only(llama):
    ours, _ = llama
    with pytest.raises(AttributeError):
        ours.vocab_size = 3


def test_from_hf_refuses_byte_level_file():
    with pytest.raises(RuntimeError, match="Only byte_fallback tokenizers are supported"):
        tessark_rs.SentencePieceTokenizer.from_hf(tokenizer_path("llama3.tokenizer.json"))


def test_from_hf_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to read "):
        tessark_rs.SentencePieceTokenizer.from_hf(tmp_path / "missing.json")
    with pytest.raises(TypeError, match="path"):
        tessark_rs.SentencePieceTokenizer.from_hf(b"tokenizer.json")


def refusal_cases(base):
    def edit(**model):
        doc = copy.deepcopy(base)
        doc["model"].update(model)
        return doc

    no_bytes = copy.deepcopy(base)
    no_bytes["model"]["vocab"] = {
        k: v for k, v in no_bytes["model"]["vocab"].items() if not k.startswith("<0x")
    }
    # (Other model types are refused by the reader, naming the file:
    # test_hub_models.py.)
    return [
        (edit(byte_fallback=False), "Only byte_fallback tokenizers are supported"),
        (no_bytes, "byte_fallback is set but the vocab has no <0xHH> byte tokens"),
        (variant(base, {"type": "Prepend"}), "Prepend normalizer without a `prepend` string"),
        (
            variant(base, {"type": "Replace", "pattern": {"String": " "}}),
            "Replace normalizer without a `content` string",
        ),
        (
            variant(base, {"type": "Replace", "content": " "}),
            "Replace normalizer without a pattern",
        ),
        (
            variant(base, replace("\\s+", " ", regex=True)),
            'Unsupported Replace normalizer regex: \\s+ (only " {2,}" is supported)',
        ),
        (
            variant(base, {"type": "Precompiled"}),
            "Precompiled normalizer without a `precompiled_charsmap`",
        ),
        (
            variant(base, {"type": "Precompiled", "precompiled_charsmap": "AAA"}),
            "Failed to base64-decode precompiled_charsmap",
        ),
        (
            variant(base, precompiled(b"\x08\x00\x00\x00\x00")),
            "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap",
        ),
        (
            variant(base, precompiled(b"\x00\x00\x00\x00\xff")),
            "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap",
        ),
        (
            variant(base, {"type": "Sequence", "normalizers": [{"type": "NFKC"}]}),
            "Unsupported normalizer type for SentencePiece tokenizers: NFKC",
        ),
        (
            variant(base, "keep", {"type": "ByteLevel"}),
            "Unsupported pre_tokenizer type for SentencePiece tokenizers: ByteLevel",
        ),
        (
            variant(
                base,
                "keep",
                {
                    "type": "Sequence",
                    "pretokenizers": [metaspace("always", True), {"type": "Digits"}],
                },
            ),
            "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence",
        ),
        (
            variant(base, "keep", {"type": "Metaspace", "replacement": "_"}),
            'Unsupported Metaspace replacement: Some("_") (expected "▁")',
        ),
        (
            variant(base, "keep", {"type": "Metaspace", "prepend_scheme": "sometimes"}),
            "Unsupported Metaspace prepend_scheme: sometimes",
        ),
    ]


def test_refusals_have_exact_messages(llama_json, tmp_path):
    path = tmp_path / "tokenizer.json"
    for doc, message in refusal_cases(llama_json):
        path.write_text(json.dumps(doc), encoding="utf-8")
        calls = [lambda: tessark_rs.SentencePieceTokenizer.from_hf(path)]
        if doc["model"].get("byte_fallback"):  # load_hf_json sends the others to BPETokenizer
            calls.append(lambda: tessark_rs.load_hf_json(json.dumps(doc)))
        for call in calls:
            with pytest.raises(RuntimeError) as info:
                call()
            text = str(info.value)
            assert text.split("\n\n")[0] == message
            assert "\n\nLocation:\n" in text
            if message.startswith("Failed to base64-decode"):
                assert "\n\nCaused by:\n" in text


def test_metaspace_defaults(llama_json):
    # Without prepend_scheme, add_prefix_space false never prepends; without
    # both members a marker is always prepended.
    # (The decoder of a model that prepends no marker strips no space.)
    never_doc = variant(llama_json, None, {"type": "Metaspace", "add_prefix_space": False})
    never_doc["decoder"] = hf_decoder(False)
    never = tessark_rs.load_hf_json(json.dumps(never_doc))
    always = tessark_rs.load_hf_json(json.dumps(variant(llama_json, None, {"type": "Metaspace"})))
    hf_never = ref.hf_tokenizer(variant(llama_json, None, metaspace("never", True)))
    assert (
        never.encode("Hello world").tolist()
        == hf_never.encode("Hello world", add_special_tokens=False).ids
    )
    assert always.encode("Hello").tolist() == always.encode(" Hello").tolist()
    assert never.encode("Hello").tolist() != always.encode("Hello").tolist()


def code_like_documents(corpus, seed, count):
    """Text with few spaces, where pieces end mostly where no merge joins:
    code indented with tabs (as kernel sources are), its lines with every
    space made a tab or removed, runs of digits, and characters the Llama-2
    vocabulary lacks (byte fallback) glued between letters."""
    rng = random.Random(seed)
    code = [t for t in corpus["code_python.jsonl"] if len(t) > 2000]
    docs = []
    for _ in range(count):
        text = rng.choice(code)
        start = rng.randint(0, len(text) - 2000)
        text = text[start : start + rng.randint(200, 2000)]
        style = rng.randrange(4)
        if style == 0:
            text = "\n".join(
                "\t" * ((len(line) - len(line.lstrip(" "))) // 4) + line.lstrip(" ")
                for line in text.split("\n")
            )
        elif style == 1:
            text = text.replace(" ", "\t")
        elif style == 2:
            text = text.replace(" ", "")
        else:
            glue = ["\u0001", "\u00ad", "\U0001f600", "\t", "0123456789", "\u3000"]
            words = text.split(" ")
            text = "".join(w + rng.choice(glue) for w in words)
        docs.append(text)
    return docs


@pytest.mark.parametrize("name", ["llama2", "metaspace-always-split", "replace-only"])
def test_code_like_text_equals_hf(llama_json, corpus, name):
    """Pieces cut where no merge joins (tabs, newlines, digits and byte-fallback
    characters border no merge) give the ids of the whole text."""
    c = {c.name: c for c in configurations(b"")}[name]
    doc = variant(llama_json, c.normalizer, c.pre_tokenizer, c.added)
    doc["decoder"] = hf_decoder(c.strips_prefix)
    ours, hf = pair(doc)
    docs = code_like_documents(corpus, 31, 400)
    assert_same_ids(ours, hf, docs, name)
    assert_same_ids(ours, hf, docs[:100], f"{name}, cached")
