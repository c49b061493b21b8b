"""allowed_special, disallowed_special and encode_ordinary on both classes.

tokenizer.json files: the special tokens are the added tokens marked
"special": true; the others are always matched. Each setting is compared
with `tokenizers` running the same file with the special tokens that are
not allowed made unmatchable (so their text is ordinary text there too),
and "none allowed" also with its own `encode_special_tokens` switch. A refusal names the first disallowed token and its byte offset.
encode_batch and encode_files give the rows of encode under every setting,
and their refusals name the first refused document, or the file and line.
"""

import copy
import json

import awkward as ak
import hf_reference as ref
import pytest
import tessark_rs
import tiktoken_reference as tr
from conftest import needs_data, tokenizer_path
from random_text import random_documents
from tessark_rs import BPETokenizer, load_hf_json

pytestmark = needs_data


def file_json(name):
    return json.loads(tokenizer_path(name).read_text(encoding="utf-8"))


def specials_of(doc):
    return sorted(t["content"] for t in doc["added_tokens"] if t["special"])


def without_specials(doc, kept):
    """`tokenizers` with the special tokens not in `kept` never matched: their
    contents become texts no document holds. `tokenizers` numbers added
    tokens itself, in list order: a content the model's vocabulary has takes
    that id, any other the next new id. A renamed token that took a new id
    keeps its place; one that was in the vocabulary moves to the end, so no
    other token is renumbered."""
    doc = copy.deepcopy(doc)
    vocab = doc["model"]["vocab"]
    kept_in_place, moved = [], []
    for k, token in enumerate(doc["added_tokens"]):
        if token["special"] and token["content"] not in kept:
            (moved if token["content"] in vocab else kept_in_place).append(token)
            token["content"] = f"\x00\x00never {k}\x00\x00"
        else:
            kept_in_place.append(token)
    doc["added_tokens"] = kept_in_place + moved
    return ref.hf_tokenizer(doc)


# (label, keywords, the special tokens matched, the special tokens refused),
# from the sorted special tokens of a file; None keywords: encode_ordinary.
def settings(specials):
    some = set(specials[: len(specials) // 2 + 1])
    rest = set(specials) - some
    return [
        ("every special matched", {}, set(specials), set()),
        ("none matched", {"allowed_special": set(), "disallowed_special": ()}, set(), set()),
        ("encode_ordinary", None, set(), set()),
        ("some matched", {"allowed_special": some, "disallowed_special": ()}, some, set()),
        # With one keyword given, the other takes tiktoken's default.
        ("some matched, the rest refused", {"allowed_special": some}, some, rest),
        ("all refused", {"allowed_special": set()}, set(), set(specials)),
        (
            "one refused, the rest as text",
            {"disallowed_special": {specials[0]}},
            set(),
            {specials[0]},
        ),
        (
            "one refused, the rest matched",
            {"allowed_special": "all", "disallowed_special": {specials[0]}},
            set(specials),
            {specials[0]},
        ),
    ]


def encode(ours, text, keywords):
    return ours.encode_ordinary(text) if keywords is None else ours.encode(text, **keywords)


def assert_settings_match_tokenizers(ours, doc, docs, label):
    """Every setting on every document: the ids of `tokenizers` with the
    tokens not matched made unmatchable, or the refusal of the first
    disallowed token."""
    specials = specials_of(doc)
    # `tokenizers`' own switch that encodes special tokens as text.
    switched = ref.hf_ids(ref.hf_tokenizer(doc), docs, encode_special_tokens=True)
    assert switched == ref.hf_ids(without_specials(doc, set()), docs)
    for setting, keywords, matched, refused in settings(specials):
        expected = ref.hf_ids(without_specials(doc, matched), docs)
        bad = []
        for i, (text, want) in enumerate(zip(docs, expected)):
            try:
                got = encode(ours, text, keywords).tolist()
            except ValueError as e:
                got = str(e)
            if got != (tr.refusal(text, refused) or want):
                bad.append(f"{i} {text[:80]!r}")
        assert not bad, f"{label}, {setting}: {len(bad)} of {len(docs)} differ\n" + "\n".join(
            bad[:5]
        )


# qwen3 and deepseek-v3 have added tokens that are not special.
HF_FILES = ["qwen3", "llama3", "deepseek_v3"]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("model", HF_FILES)
def test_tokenizer_json_settings_match_tokenizers(model, corpus):
    doc = file_json(f"{model}.tokenizer.json")
    ours = load_hf_json(json.dumps(doc))
    contents = [t["content"] for t in doc["added_tokens"]]
    base = random_documents(seed=8100 + HF_FILES.index(model), count=600, max_len=200)
    base += [text[:1500] for text in corpus["multi_man.jsonl"][:60]]
    docs = ref.with_added_tokens(base, contents, seed=8200 + HF_FILES.index(model))
    assert_settings_match_tokenizers(ours, doc, docs, model)


def test_only_special_tokens_can_be_named():
    """qwen3's <tool_call> is an added token marked "special": false: it is
    matched under every setting, and naming it is an error."""
    ours = BPETokenizer.from_hf(tokenizer_path("qwen3.tokenizer.json"))
    tool_call = ours.encode("<tool_call>").tolist()
    assert len(tool_call) == 1
    assert ours.encode_ordinary("<tool_call>").tolist() == tool_call
    assert (
        ours.encode("<tool_call>", allowed_special=set(), disallowed_special="all").tolist()
        == tool_call
    )
    for keyword in ("allowed_special", "disallowed_special"):
        with pytest.raises(ValueError) as e:
            ours.encode("x", **{keyword: {"<tool_call>"}})
        assert str(e.value) == f'{keyword}: "<tool_call>" is not a special token of this tokenizer'


# --- SentencePieceTokenizer --------------------------------------------------

META = "\u2581"
SP_ADDED = [
    # (content, special, lstrip, rstrip, normalized)
    ("<|raw|>", True, False, False, False),
    ("[L]", True, True, False, False),
    ("[R]", False, False, True, False),
    ("hello world", True, False, False, True),
    ("Straße", False, False, False, True),
]


@pytest.fixture(scope="module")
def sp_json():
    doc = file_json("llama2.tokenizer.json")
    for k, (content, special, lstrip, rstrip, normalized) in enumerate(SP_ADDED):
        doc["added_tokens"].append(
            {
                "id": 32000 + k,
                "content": content,
                "special": special,
                "lstrip": lstrip,
                "rstrip": rstrip,
                "normalized": normalized,
                "single_word": False,
            }
        )
    return doc


def test_sentencepiece_settings_match_tokenizers(sp_json, corpus):
    ours = load_hf_json(json.dumps(sp_json))
    assert type(ours) is tessark_rs.SentencePieceTokenizer
    contents = [t["content"] for t in sp_json["added_tokens"]] + [" hello world ", "x [L] y"]
    base = random_documents(seed=8300, count=600, max_len=200)
    base += [text[:1500] for text in corpus["en_docs.jsonl"][:40]]
    docs = ref.with_added_tokens(base, contents, seed=8301)
    assert specials_of(sp_json) == ["</s>", "<s>", "<unk>", "<|raw|>", "[L]", "hello world"]
    assert_settings_match_tokenizers(ours, sp_json, docs, "llama2 with added tokens")


# --- Batches and files --------------------------------------------------------

EOT = "<|endoftext|>"


CL100K_SPECIALS = [
    "<|endoftext|>",
    "<|fim_prefix|>",
    "<|fim_middle|>",
    "<|fim_suffix|>",
    "<|endofprompt|>",
]


@pytest.fixture(scope="module")
def cl100k():
    return BPETokenizer.from_tiktoken(tokenizer_path("cl100k_base.tiktoken"))


@pytest.fixture(scope="module")
def subjects(cl100k, sp_json):
    """name -> (tokenizer, its special tokens)."""
    return {
        "cl100k": (cl100k, CL100K_SPECIALS),
        "sp": (load_hf_json(json.dumps(sp_json)), specials_of(sp_json)),
    }


def batch_documents(specials, seed):
    docs = random_documents(seed=seed, count=300, max_len=300)
    return docs[:200] + ref.with_added_tokens(docs[200:], specials, seed + 1)


def rows(result):
    return [list(map(int, row)) for row in result.to_list()]


def outcomes(ours, docs, keywords):
    """encode of every document: its ids, or the refusal message."""
    out = []
    for text in docs:
        try:
            out.append(ours.encode(text, **keywords).tolist())
        except ValueError as e:
            out.append(str(e))
    return out


BATCH_SETTINGS = [
    {},
    {"allowed_special": set(), "disallowed_special": ()},
    {"allowed_special": {"<|endoftext|>", "<|raw|>"}, "disallowed_special": ()},
    {"allowed_special": set(), "disallowed_special": "all"},
    {"disallowed_special": {"[L]", "<|fim_middle|>"}},
    {"allowed_special": {"<|endoftext|>", "<|raw|>"}},
]


def usable(keywords, specials):
    """The keywords with the names this tokenizer has."""

    def keep(names):
        return names if isinstance(names, str) else {n for n in names if n in specials}

    return {key: keep(value) for key, value in keywords.items()}


@pytest.mark.parametrize("name", ["cl100k", "sp"])
@pytest.mark.parametrize("setting", range(len(BATCH_SETTINGS)))
def test_batch_rows_are_encode_rows(name, setting, subjects, tmp_path):
    ours, specials = subjects[name]
    keywords = usable(BATCH_SETTINGS[setting], specials)
    docs = batch_documents(specials, 8400 + setting)
    expected = outcomes(ours, docs, keywords)
    refused = [i for i, e in enumerate(expected) if isinstance(e, str)]
    assert bool(refused) == (setting >= 3)
    jsonl = tmp_path / "docs.jsonl"
    jsonl.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs), encoding="utf-8")
    separated = tmp_path / "docs.txt"
    separated.write_text("\x1e".join(docs), encoding="utf-8")
    sources = [
        (jsonl, tessark_rs.JsonlFileSource([str(jsonl)])),
        (separated, tessark_rs.TextFileSource([str(separated)], separator=b"\x1e")),
    ]
    if not refused:
        assert rows(ours.encode_batch(docs, **keywords)) == expected
        assert rows(ours.encode_batch(ak.Array(docs), **keywords)) == expected
        nonempty = [e for d, e in zip(docs, expected) if d]
        for _, source in sources:
            assert rows(ours.encode_files(source, **keywords)) == (
                nonempty if source is sources[1][1] else expected
            )
        return
    first = refused[0]
    with pytest.raises(ValueError) as e:
        ours.encode_batch(docs, **keywords)
    assert str(e.value) == f"document {first}: {expected[first]}"
    with pytest.raises(ValueError) as e:
        ours.encode_files(sources[0][1], **keywords)
    assert str(e.value) == f"{jsonl}: line {first + 1}: {expected[first]}"
    # A text file names the line the token is on.
    token, at = first_refused_in(docs[first], expected[first])
    start = len("\x1e".join(docs[:first]).encode()) + (1 if first else 0)
    line = separated.read_bytes()[: start + at].count(b"\n") + 1
    with pytest.raises(ValueError) as e:
        ours.encode_files(sources[1][1], **keywords)
    assert str(e.value) == f"{separated}: line {line}: {expected[first]}"


# Without keywords encode_batch and encode_files match every special token
# (tiktoken's encode with allowed_special="all"), write_shards none.
CALL_DEFAULTS = {
    "encode_batch": {"allowed_special": "all"},
    "encode_files": {"allowed_special": "all"},
    "write_shards": {"allowed_special": set(), "disallowed_special": ()},
}


@pytest.mark.timeout(600)
def test_every_keyword_combination_matches_tiktoken_in_every_call(cl100k, corpus, tmp_path):
    """Every combination of allowed_special / disallowed_special, given alike
    to tiktoken's encode and to encode_batch, encode_files and write_shards,
    on pieces of corpus documents with cl100k's special tokens planted in the
    later half: tiktoken's rows (write_shards: eos after each document), or,
    where tiktoken refuses a document, the refusal of the first one, naming
    the document or the file and line. None stands for a keyword not given."""
    enc = tr.public_encoding("cl100k_base", tr.read_ranks(tokenizer_path("cl100k_base.tiktoken")))
    texts = [text[:2500] for docs in corpus.values() for text in docs[::50]]
    half = len(texts) // 2
    docs = texts[:half] + ref.with_added_tokens(texts[half:], CL100K_SPECIALS, 8600)
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs), encoding="utf-8")

    def run(call, keywords, out):
        """The call's rows, or its refusal."""
        try:
            if call == "encode_batch":
                return rows(cl100k.encode_batch(docs, **keywords))
            if call == "encode_files":
                return rows(cl100k.encode_files(str(path), progress=False, **keywords))
            manifest = cl100k.write_shards(path, out, eos=EOT, progress=False, **keywords)
            assert manifest["complete"]
            return [ids.tolist() for ids in tessark_rs.shards.open(out)]
        except ValueError as e:
            return str(e)

    combinations = tr.keyword_combinations(sorted(CL100K_SPECIALS))
    assert len(combinations) == 25
    refusing = 0
    for k, (label, keywords) in enumerate(combinations):
        for call, default in CALL_DEFAULTS.items():
            expected = [tr.outcome(enc, d, keywords, default) for d in docs]
            first = next((i for i, e in enumerate(expected) if isinstance(e, str)), None)
            if first is not None:
                refusing += 1
                where = (
                    f"document {first}" if call == "encode_batch" else f"{path}: line {first + 1}"
                )
                expected = f"{where}: {expected[first]}"
            elif call == "write_shards":
                expected = [ids + [enc.eot_token] for ids in expected]
            assert run(call, keywords, tmp_path / f"shards{k}") == expected, (label, call)
            # None is a keyword not given.
            nones = {"allowed_special": None, "disallowed_special": None, **keywords}
            assert run(call, nones, tmp_path / f"nones{k}") == expected, (label, call)
    assert 30 < refusing < 75


def first_refused_in(text, message):
    token = message.split('"')[1]
    at = int(message.rsplit(" ", 1)[1])
    assert text.encode()[at:].startswith(token.encode())
    return token, at


@pytest.mark.timeout(300)
def test_huge_document_fragments(cl100k, corpus, tmp_path):
    """A document cut into fragments for the pool: the rows of encode under a
    setting, and a refusal's offset counted in the whole document; as a
    whole-file document, the file's line."""
    text = "\n".join(corpus["en_docs.jsonl"])[: 5 << 20]
    at = len(text) - 1000
    text = text[:at] + " <|fim_prefix|> " + text[at:]
    keywords = {"allowed_special": {"<|fim_prefix|>"}}
    assert rows(cl100k.encode_batch([text], **keywords)) == [
        cl100k.encode(text, **keywords).tolist()
    ]
    with pytest.raises(ValueError) as e:
        cl100k.encode_batch(["ok", text], disallowed_special={"<|fim_prefix|>"})
    offset = len(text[: at + 1].encode())
    assert str(e.value) == f'document 1: disallowed special token "<|fim_prefix|>" at byte {offset}'
    whole = tmp_path / "whole.txt"
    whole.write_text(text, encoding="utf-8")
    line = text[: at + 1].count("\n") + 1
    with pytest.raises(ValueError) as e:
        cl100k.encode_files(str(whole), allowed_special=set(), disallowed_special="all")
    assert str(e.value) == (
        f'{whole}: line {line}: disallowed special token "<|fim_prefix|>" at byte {offset}'
    )


# --- Arguments ----------------------------------------------------------------


@pytest.mark.parametrize("method", ["encode", "encode_batch", "encode_files"])
def test_keyword_errors(cl100k, method, tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("x", encoding="utf-8")
    argument = {"encode": "x", "encode_batch": ["x"], "encode_files": str(path)}[method]
    call = getattr(cl100k, method)
    cases = [
        (
            {"allowed_special": "al"},
            TypeError,
            "argument 'allowed_special': expected 'all' or a set of str, got <class 'str'>",
        ),
        (
            {"disallowed_special": 0},
            TypeError,
            "argument 'disallowed_special': expected 'all' or a set of str, got <class 'int'>",
        ),
        (
            {"allowed_special": b"all"},
            TypeError,
            "argument 'allowed_special': expected 'all' or a set of str, got <class 'bytes'>",
        ),
        (
            {"allowed_special": {1}},
            TypeError,
            "argument 'allowed_special': expected str items, got <class 'int'>",
        ),
        (
            {"allowed_special": {"<|nope|>"}},
            ValueError,
            'allowed_special: "<|nope|>" is not a special token of this tokenizer',
        ),
        (
            {"disallowed_special": [EOT, "x"]},
            ValueError,
            'disallowed_special: "x" is not a special token of this tokenizer',
        ),
    ]
    for keywords, error, message in cases:
        with pytest.raises(error) as e:
            call(argument, **keywords)
        assert str(e.value) == message, keywords
    with pytest.raises(TypeError):
        call(argument, set())  # keyword-only
    with pytest.raises(TypeError):
        cl100k.encode_ordinary("x", allowed_special="all")


def test_settings_are_kept_and_reused(cl100k):
    """More distinct settings than are kept, then the first again: each call
    still gives its own ids (a setting dropped from the cache is made anew)."""
    specials = CL100K_SPECIALS
    text = "a" + "".join(specials) + "b"
    seen = {}
    for round_ in range(2):
        for mask in range(32):
            allowed = {s for k, s in enumerate(specials) if mask >> k & 1}
            ids = cl100k.encode(text, allowed_special=allowed, disallowed_special=()).tolist()
            assert ids.count(100257) == (specials[0] in allowed)
            assert seen.setdefault(mask, ids) == ids, (round_, mask)
    assert len(set(map(tuple, seen.values()))) == 32
