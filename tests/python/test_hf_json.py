"""tokenizer.json loading (`BPETokenizer.from_hf`, `load_hf_json`) against
HuggingFace `tokenizers`.

The ids of every model must equal `Tokenizer.from_file(path).compile()
.encode(text, add_special_tokens=False).ids` with zero differences: on the shared corpus, on
random documents and on documents with the files' added tokens inserted, the
whole corpus for every model.
"""

import inspect
import json
import os
import unicodedata

import hf_reference as ref
import pytest
import tessark_rs
import tiktoken_reference as tr
from conftest import CORPUS_FILES, needs_data, tokenizer_path
from pretokenizer_reference import CL100K_SECOND_FORM, PATTERNS
from random_text import random_documents
from tessark_rs import BPETokenizer, load_hf_json

MODELS = ["llama3", "qwen3", "deepseek_v3"]
# `make stress` sets TESSARK_STRESS=1: many more random documents.
RANDOM_COUNT = 100_000 if os.environ.get("TESSARK_STRESS") == "1" else 1500


@pytest.fixture(scope="session")
def reference():
    return ref.ReferenceIds()


@pytest.fixture(scope="session")
def loaded():
    """Our tokenizer of each model, loaded once per session."""
    cache = {}

    def get(model):
        if model not in cache:
            cache[model] = BPETokenizer.from_hf(tokenizer_path(f"{model}.tokenizer.json"))
        return cache[model]

    return get


def hf_loader(model):
    return lambda: ref.hf_tokenizer(tokenizer_path(f"{model}.tokenizer.json"))


def added_contents(model):
    with open(tokenizer_path(f"{model}.tokenizer.json"), encoding="utf-8") as f:
        return [t["content"] for t in json.load(f)["added_tokens"]]


def first_difference(got, expected):
    n = next(
        (i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected))
    )
    return f"at id {n}: ours {got[max(0, n - 3) : n + 4]} vs tokenizers {expected[max(0, n - 3) : n + 4]}"


def assert_same_ids(ours, docs, expected, label):
    bad = []
    for i, (doc, want) in enumerate(zip(docs, expected)):
        got = ours.encode(doc).tolist()
        if got != want:
            bad.append(f"document {i} ({doc[:60]!r}...): {first_difference(got, want)}")
    assert not bad, f"{label}: {len(bad)} of {len(docs)} documents differ\n" + "\n".join(bad[:5])


def assert_decodes_back(ours, docs, label):
    """decode(encode(doc)) is the document whenever NFC leaves it unchanged."""
    bad = [
        i
        for i, doc in enumerate(docs)
        if unicodedata.is_normalized("NFC", doc) and ours.decode(ours.encode(doc)) != doc.encode()
    ]
    assert not bad, f"{label}: {len(bad)} documents do not decode back, first {bad[:5]}"


CORPUS_RUNS = [
    pytest.param("llama3", 1, id="llama3-all"),
    pytest.param("qwen3", 1, id="qwen3-all"),
    pytest.param("deepseek_v3", 1, id="deepseek_v3-all"),
]


@needs_data
@pytest.mark.parametrize("model, step", CORPUS_RUNS)
def test_corpus_matches_tokenizers(model, step, corpus, loaded, reference):
    ours = loaded(model)
    for name in CORPUS_FILES:
        docs = corpus[name][::step]
        expected = reference.ids(model, hf_loader(model), f"{name}/{step}", docs)
        assert_same_ids(ours, docs, expected, f"{model} {name}")
        assert_decodes_back(ours, docs, f"{model} {name}")


@needs_data
@pytest.mark.parametrize("model", MODELS)
def test_random_documents_match_tokenizers(model, loaded, reference):
    ours = loaded(model)
    docs = random_documents(seed=4100 + MODELS.index(model), count=RANDOM_COUNT, max_len=400)
    expected = reference.ids(model, hf_loader(model), "random", docs)
    assert_same_ids(ours, docs, expected, f"{model} random")
    assert_decodes_back(ours, docs, f"{model} random")


@needs_data
@pytest.mark.parametrize("model", MODELS)
def test_added_tokens_anywhere_match_tokenizers(model, corpus, loaded, reference):
    ours = loaded(model)
    contents = added_contents(model)
    base = random_documents(seed=4200 + MODELS.index(model), count=400, max_len=200)
    base += [doc[:2000] for doc in corpus["multi_man.jsonl"][:100]]
    docs = ref.with_added_tokens(base, contents, seed=4300 + MODELS.index(model))
    expected = reference.ids(model, hf_loader(model), "added", docs)
    assert_same_ids(ours, docs, expected, f"{model} with added tokens")
    # Every added token's content is that token's bytes in these files.
    assert_decodes_back(ours, docs, f"{model} with added tokens")


@needs_data
@pytest.mark.parametrize("model", MODELS)
def test_vocabulary_and_merges_match_the_file(model, loaded, reference):
    ours = loaded(model)
    hf = reference.tokenizer(model, hf_loader(model))
    added = {t.content: i for i, t in hf.added_tokens.items()}
    vocab = ours.vocab
    assert ours.vocab_size == max(vocab) + 1
    with open(tokenizer_path(f"{model}.tokenizer.json"), encoding="utf-8") as f:
        doc = json.load(f)
    model_ids = set(doc["model"]["vocab"].values())
    for i in range(ours.vocab_size):
        token = hf.id_to_token(i)
        if token is None:
            assert i not in vocab
            continue
        expected = ref.unspell(token) if i in model_ids else token.encode()
        assert vocab[i] == expected, (i, token)
    assert set(added.values()) <= set(vocab)
    # Merges: every entry of the file resolves, so the table holds one entry
    # per distinct pair, in merged-id order.
    pairs = [m.split(" ", 1) if isinstance(m, str) else m for m in doc["model"]["merges"]]
    distinct = {(ref.unspell(a), ref.unspell(b)) for a, b in pairs}
    merges = ours.merges
    assert len(merges) == len(distinct) and set(merges) == distinct
    merged_ids = [doc["model"]["vocab"][ref.spell(a + b)] for a, b in merges]
    assert merged_ids == sorted(merged_ids)


@needs_data
def test_llama3_words_its_merges_never_build(loaded, reference):
    # llama3 sets ignore_merges: a pretoken that is itself a vocabulary token
    # is that token, even where merging its bytes stops at several tokens.
    ours = loaded("llama3")
    docs = ["Ông ấy nói việc này", " jeho", "hợp nhiều điều", "việc" * 3]
    expected = reference.ids("llama3", hf_loader("llama3"), "unbuilt words", docs)
    assert expected[1] == [i for i, b in ours.vocab.items() if b == b" jeho"]
    assert_same_ids(ours, docs, expected, "llama3 unbuilt words")


# --- A GPT-2-style file: lone ByteLevel pre-tokenizer, no Split -------------


@pytest.fixture(scope="session")
def gpt2_json():
    return ref.gpt2_style_json(tokenizer_path("r50k_base.tiktoken"))


@needs_data
def test_gpt2_style_file_selects_r50k(gpt2_json, corpus, tmp_path_factory, reference):
    path = tmp_path_factory.mktemp("gpt2") / "tokenizer.json"
    path.write_text(gpt2_json, encoding="utf-8")
    from_json = load_hf_json(gpt2_json)
    from_file = BPETokenizer.from_hf(path)
    from_ranks = BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken"))
    assert type(from_json) is BPETokenizer
    assert repr(from_json) == repr(from_file) == repr(from_ranks)
    assert from_json.vocab == from_ranks.vocab
    assert from_json.merges == from_ranks.merges

    docs = [doc for name in CORPUS_FILES for doc in corpus[name][::10]]
    docs += random_documents(seed=4400, count=800)
    docs += ref.with_added_tokens(random_documents(seed=4401, count=200), ["<|endoftext|>"], 4402)
    expected = reference.ids("gpt2", lambda: ref.hf_tokenizer(gpt2_json), "mixed", docs)
    assert_same_ids(from_json, docs, expected, "gpt2-style json")
    assert_same_ids(from_ranks, docs, expected, "r50k rank file")
    assert_same_ids(from_file, docs[::5], expected[::5], "gpt2-style file")


# --- Every accepted pattern text, as tokenizers reads it ------------------


def accepted_pattern_texts():
    """name -> every single Split text a tokenizer.json may hold: the kinds'
    texts, the plain cl100k form, and tiktoken's own r50k and cl100k texts."""
    texts = {k: v for k, v in PATTERNS.items() if k != "cl100k_digit_runs"}
    texts["cl100k_plain"] = CL100K_SECOND_FORM
    texts["r50k_tiktoken"] = tr.public_definition("r50k_base")["pat_str"]
    texts["cl100k_tiktoken"] = tr.public_definition("cl100k_base")["pat_str"]
    return texts


PATTERN_TEXTS = accepted_pattern_texts()


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", PATTERN_TEXTS)
def test_split_texts_give_the_ids_of_tokenizers(name, corpus):
    """llama3's file with each accepted Split text: the possessive cl100k
    texts keep runs of numbers whole there, the plain one cuts a final
    whitespace run after its last line break. A quarter of the corpus (all
    of it with TESSARK_STRESS=1) and random documents."""
    doc = json.loads(tokenizer_path("llama3.tokenizer.json").read_text(encoding="utf-8"))
    doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = PATTERN_TEXTS[name]
    text = json.dumps(doc)
    ours, hf = load_hf_json(text), ref.hf_tokenizer(text)
    step = 1 if os.environ.get("TESSARK_STRESS") == "1" else 4
    docs = [d for file in CORPUS_FILES for d in corpus[file][::step]]
    docs += random_documents(seed=4500 + sorted(PATTERN_TEXTS).index(name), count=RANDOM_COUNT)
    docs += ["In 2010, 1234567 people", "x１２３４５y 12\u0663\u06644", "a\n ", "a \n\t", "1" * 40]
    assert_same_ids(ours, docs, ref.hf_ids(hf, docs), f"llama3 with the {name} text")


# --- Inputs, refusals and messages ------------------------------------------


def spelled_bytes_vocab():
    return {ref.spell(bytes([b])): b for b in range(256)}


def tiny(**top):
    """A small byte-level document; keyword arguments replace top-level members
    (a `model` dict is merged into the default model)."""
    model = {"type": "BPE", "vocab": {**spelled_bytes_vocab(), "ab": 256}, "merges": ["a b"]}
    model.update(top.pop("model", {}))
    doc = {"model": model, "pre_tokenizer": {"type": "ByteLevel"}, **top}
    return json.dumps(doc, ensure_ascii=False)


def test_accepts_str_bytes_bytearray_and_paths(tmp_path):
    text = tiny(added_tokens=[ref.added_token(257, "<|x|>")])
    path = tmp_path / "tokenizer.json"
    path.write_text(text, encoding="utf-8")
    loaded = [
        load_hf_json(text),
        load_hf_json(text.encode()),
        load_hf_json(bytearray(text.encode())),
        load_hf_json(data=text),
        BPETokenizer.from_hf(str(path)),
        BPETokenizer.from_hf(path),
        BPETokenizer.from_hf(path=path),
    ]
    for t in loaded:
        assert type(t) is BPETokenizer
        assert t.vocab_size == 258
        assert t.encode("ab<|x|>abc").tolist() == [256, 257, 256, ord("c")]


def test_argument_types():
    for bad, shown in [
        (42, "<class 'int'>"),
        (None, "<class 'NoneType'>"),
        (memoryview(b"{}"), "<class 'memoryview'>"),
    ]:
        with pytest.raises(TypeError) as e:
            load_hf_json(bad)
        assert str(e.value) == "expected tokenizer.json contents as str or bytes, got " + shown
    with pytest.raises(TypeError, match="path"):
        BPETokenizer.from_hf(42)
    with pytest.raises(TypeError, match="path"):
        BPETokenizer.from_hf(b"/tmp/tokenizer.json")
    with pytest.raises(TypeError):
        load_hf_json()
    with pytest.raises(TypeError):
        load_hf_json("{}", "{}")


# A Split regex the regex engine refuses (tokenizers refuses it too).
REFUSED_SPLIT = r"\p{N}{1,2}| ?\X"

REFUSALS = [
    (tiny(model={"type": "WordPiece"}), 'model type "WordPiece" is not supported'),
    (tiny(normalizer={"type": "Lowercase"}), "Unsupported normalizer type: Lowercase"),
    (
        tiny(normalizer={"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NFKC"}]}),
        "Unsupported normalizer type: NFKC",
    ),
    (
        tiny(pre_tokenizer={"type": "Metaspace", "replacement": "\u2581"}),
        "Unsupported pre_tokenizer type: Metaspace",
    ),
    (
        tiny(
            pre_tokenizer={
                "type": "Sequence",
                "pretokenizers": [
                    {"type": "Split", "pattern": {"Regex": REFUSED_SPLIT}, "behavior": "Isolated"},
                    {"type": "ByteLevel", "use_regex": False},
                ],
            }
        ),
        'the split pattern "\\\\p{N}{1,2}| ?\\\\X" does not compile (tokenizers semantics): '
        "the escape \\X at offset 13 has no exact rewrite",
    ),
    (
        tiny(model={"vocab": {k: v for k, v in spelled_bytes_vocab().items() if v != 0x80}}),
        "Byte remapping failed: no single-byte vocab entry for byte 0x80",
    ),
    ("", "Failed to parse tokenizer JSON: "),
    ('{"model": ', "Failed to parse tokenizer JSON: "),
    ("[1, 2]", "Failed to parse tokenizer JSON: invalid type: an array, expected an object"),
    ('{"added_tokens": []}', "Failed to parse tokenizer JSON: missing field `model`"),
    (
        '{"model": {"type": "BPE", "vocab": {}}}',
        "Failed to parse tokenizer JSON: missing field `merges` at model",
    ),
    (
        '{"model": {"vocab": {}, "merges": [], "vocab": {}}}',
        "Failed to parse tokenizer JSON: duplicate field `vocab` at model",
    ),
    (
        '{"model": {"vocab": {}, "merges": ["ab"]}}',
        'Failed to parse tokenizer JSON: merge "ab" does not split into exactly two tokens',
    ),
    (
        '{"model": {"vocab": {}, "merges": [["a", "b", "c"]]}}',
        'Failed to parse tokenizer JSON: merge ["a","b","c"] is neither a ["left", "right"] pair',
    ),
    (
        '{"model": {"vocab": {"a": -1}, "merges": []}}',
        "Failed to parse tokenizer JSON: invalid value: integer -1, expected an unsigned 32-bit"
        ' integer at model.vocab["a"]',
    ),
]


@pytest.mark.parametrize("text, message", REFUSALS)
def test_refusals_name_the_offending_value(text, message, tmp_path):
    with pytest.raises(RuntimeError) as e:
        load_hf_json(text)
    assert str(e.value).startswith(message), str(e.value)
    assert "\n\nLocation:\n    " in str(e.value)
    # The same document from a file: parse errors become the cause of
    # "Failed to parse <path>", build errors stay as they are.
    path = tmp_path / "tokenizer.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(path)
    if message.startswith("Failed to parse tokenizer JSON: "):
        assert str(e.value).startswith(f"Failed to parse {path}\n\nCaused by:\n    {message}")
    elif message.startswith("model type"):  # named with the file
        assert str(e.value).startswith(f"{path}: {message}")
    else:
        assert str(e.value).startswith(message)


def test_file_errors(tmp_path):
    # A path that is not UTF-8 is shown with escapes, not refused while reporting.
    odd = tmp_path / os.fsdecode(b"no\xff.json")
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(odd)
    assert str(e.value).startswith(f"Failed to read {tmp_path}/no\\xff.json\n\nCaused by:")
    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(missing)
    assert str(e.value).startswith(
        f"Failed to read {missing}\n\nCaused by:\n    {missing}: No such file or directory"
    )
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(tmp_path)
    assert str(e.value).startswith(
        f"Failed to read {tmp_path}\n\nCaused by:\n    {tmp_path}: Is a directory"
    )
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'{"model": "\xff"}')
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(bad)
    assert str(e.value).startswith(
        f"Failed to parse {bad}\n\nCaused by:\n    Failed to parse tokenizer JSON: "
    )
    assert "UTF-8" in str(e.value)


@needs_data
def test_byte_fallback_models():
    path = tokenizer_path("llama2.tokenizer.json")
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(path)
    assert str(e.value).startswith(
        "byte_fallback tokenizers should use load_hf_sentencepiece instead"
    )
    # load_hf_json sends such a file to the SentencePiece class.
    assert isinstance(load_hf_json(path.read_bytes()), tessark_rs.SentencePieceTokenizer)


def test_signatures():
    assert str(inspect.signature(load_hf_json)) == "(data)"
    assert str(inspect.signature(BPETokenizer.from_hf)) == "(path)"
