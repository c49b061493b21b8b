"""Post-processors: the special tokens `add_special_tokens=True` puts around a
document, against HuggingFace `tokenizers` 1.x's
`encode(text, add_special_tokens=True)`.

Real files (the Hub models of hub_models.py, SmolLM2 once it loads, and the
shared llama3, qwen3, deepseek-v3 and llama2 files) on a slice of the corpus
and on random documents with fixed seeds through encode, encode_batch and
encode_files, with add_special_tokens True and False, zero differences;
save() and pickling keep the post-processor; generated TemplateProcessing,
RobertaProcessing and BertProcessing variants (several specials before and
after, type ids of any value, a special of several ids, Sequences around
them) on a small trained model; what tokenizers refuses is refused by name;
write_shards puts the ids around every document; save_pretrained gives a
folder that transformers' AutoTokenizer (the oracle environment) encodes
with the same ids.
"""

import json
import pickle
import random
import subprocess

import numpy as np
import oracle
import pytest
import tessark_rs
import tokenizers
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, needs_data
from hub_models import BPE_MODELS, hub_file
from random_text import random_documents
from tessark_rs import BPETokenizer, SentencePieceTokenizer

SHARED_FILES = {
    "llama3": BPETokenizer,
    "qwen3": BPETokenizer,
    "deepseek_v3": BPETokenizer,
    "llama2": SentencePieceTokenizer,
}
SMOLLM = "HuggingFaceTB/SmolLM2-135M-Instruct"
CORPUS_STEP = 25


def shared_file(file_name):
    """A file of the shared data's tokenizers, or None without the data."""
    return DATA_DIR / "tokenizers" / file_name if DATA_DIR else None


def load_real(name):
    """(path, ours, the compiled peer) of a shared file or a Hub model."""
    if name in SHARED_FILES:
        path = shared_file(f"{name}.tokenizer.json")
        if path is None or not path.exists():
            pytest.skip(f"{name}.tokenizer.json is missing (the shared data)")
        cls = SHARED_FILES[name]
    else:
        path = hub_file(name)
        cls = BPETokenizer
    try:
        ours = cls.from_hf(path)
    except RuntimeError as e:
        if name != SMOLLM:
            raise
        pytest.skip(f"{name} does not load yet: {str(e).splitlines()[0]}")
    return path, ours, tokenizers.Tokenizer.from_file(str(path)).compile()


def as_lists(rows):
    return rows.tolist() if hasattr(rows, "tolist") else [row.tolist() for row in rows]


def peer_ids(peer, docs, add):
    return [e.ids for e in peer.encode_batch(docs, add_special_tokens=add)]


def first_difference(got, expected, docs, label):
    assert len(got) == len(expected), label
    bad = [i for i, (g, e) in enumerate(zip(got, expected)) if g != e]
    if bad:
        i = bad[0]
        return (
            f"{label}: {len(bad)} of {len(docs)} documents differ; first {docs[i][:40]!r}: "
            f"ours {got[i][:8]}... {got[i][-4:]}, tokenizers {expected[i][:8]}... "
            f"{expected[i][-4:]}"
        )
    return ""


def check_entry_points(ours, peer, docs, tmp_path, label):
    """encode, encode_batch and encode_files with add_special_tokens True
    (and the batch with False) against the peer."""
    expected = peer_ids(peer, docs, True)
    got = [ours.encode(d, add_special_tokens=True).tolist() for d in docs]
    assert not (diff := first_difference(got, expected, docs, f"{label} encode")), diff
    got = as_lists(ours.encode_batch(docs, add_special_tokens=True))
    assert not (diff := first_difference(got, expected, docs, f"{label} encode_batch")), diff
    # bytes go through the batch path that does not stream
    got = as_lists(ours.encode_batch([d.encode() for d in docs], add_special_tokens=True))
    assert not (diff := first_difference(got, expected, docs, f"{label} bytes batch")), diff
    path = tmp_path / "docs.jsonl"
    path.write_text(
        "".join(json.dumps({"text": d}, ensure_ascii=False) + "\n" for d in docs), encoding="utf-8"
    )
    got = as_lists(ours.encode_files([path], progress=False, add_special_tokens=True))
    assert not (diff := first_difference(got, expected, docs, f"{label} encode_files")), diff
    got = as_lists(ours.encode_batch(docs, add_special_tokens=False))
    expected = peer_ids(peer, docs, False)
    assert not (diff := first_difference(got, expected, docs, f"{label} False")), diff


REAL = [*BPE_MODELS, SMOLLM, *SHARED_FILES]


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", REAL)
def test_real_files_match_tokenizers_on_the_corpus(name, corpus, tmp_path):
    path, ours, peer = load_real(name)
    for corpus_name in CORPUS_FILES:
        docs = corpus[corpus_name][::CORPUS_STEP]
        check_entry_points(ours, peer, docs, tmp_path, f"{name} {corpus_name}")


@needs_data
@pytest.mark.slow
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("name", REAL)
def test_real_files_match_tokenizers_on_the_whole_corpus(name, corpus, tmp_path):
    path, ours, peer = load_real(name)
    for corpus_name in CORPUS_FILES:
        check_entry_points(ours, peer, corpus[corpus_name], tmp_path, f"{name} {corpus_name}")


@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", REAL)
def test_real_files_match_tokenizers_on_random_documents(name, tmp_path):
    path, ours, peer = load_real(name)
    seed = 8200 + REAL.index(name)
    docs = random_documents(seed=seed, count=400, max_len=300)
    # The post-processor's own tokens inside the text are matched as added
    # tokens, beside the ones put around it.
    contents = [t.content for t in peer.added_tokens.values()][:50]
    rng = random.Random(seed)
    docs += [rng.choice(contents) + d + rng.choice(contents) for d in docs[:100]] + [""]
    check_entry_points(ours, peer, docs, tmp_path, f"{name} random")


@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", REAL)
def test_saved_and_pickled_files_keep_the_post_processor(name, tmp_path):
    path, ours, peer = load_real(name)
    docs = random_documents(seed=8300, count=60, max_len=200) + ["", "Hello world"]
    saved = tmp_path / "saved.json"
    ours.save(saved)
    with open(path, encoding="utf-8") as f:
        original = json.load(f)["post_processor"]
    with open(saved, encoding="utf-8") as f:
        assert json.load(f)["post_processor"] == original
    again = tokenizers.Tokenizer.from_file(str(saved)).compile()
    for add in (True, False):
        assert peer_ids(again, docs, add) == peer_ids(peer, docs, add)
    for other in (type(ours).from_hf(saved), pickle.loads(pickle.dumps(ours))):
        got = as_lists(other.encode_batch(docs, add_special_tokens=True))
        assert got == peer_ids(peer, docs, True)


@pytest.mark.timeout(120)
def test_rank_files_and_trained_models_add_nothing(small_model):
    docs = ["Hello world", "", "<|endoftext|> x"]
    tiktoken_file = shared_file("r50k_base.tiktoken")
    models = [BPETokenizer.from_vocab(*small_model["trained"])]
    if tiktoken_file and tiktoken_file.exists():
        models.append(BPETokenizer.from_tiktoken(tiktoken_file))
    for tok in models:
        for d in docs:
            assert tok.encode(d, add_special_tokens=True).tolist() == tok.encode(d).tolist()
        assert as_lists(tok.encode_batch(docs, add_special_tokens=True)) == as_lists(
            tok.encode_batch(docs)
        )


# ---------------------------------------------------------------------------
# Generated post-processors on a small trained model

ADDED = ["<s>", "</s>", "<cls>", "<sep>", "<pad>"]


@pytest.fixture(scope="module")
def small_model(tmp_path_factory):
    """A byte-level tokenizer.json of a model trained here (300 tokens) with
    five added special tokens, as a dict to put post-processors into."""
    text = "\n".join(random_documents(seed=8400, count=400, max_len=400)).encode()
    vocab, merges = tessark_rs.train_bpe(text, 300, [], progress=False)
    tok = BPETokenizer.from_vocab(
        vocab, merges, special_tokens={c: 300 + i for i, c in enumerate(ADDED)}
    )
    path = tmp_path_factory.mktemp("small") / "tokenizer.json"
    tok.save(path)
    with open(path, encoding="utf-8") as f:
        return {"json": json.load(f), "trained": (vocab, merges)}


def with_post_processor(document, post):
    return json.dumps({**document, "post_processor": post})


def special(name, rng):
    piece = {"id": name, "type_id": rng.choice([0, 1, 2, 7, "0", None])}
    if rng.random() < 0.2:
        del piece["type_id"]
    return {"SpecialToken": piece}


def sequence(name, rng):
    return {"Sequence": {"id": name, "type_id": rng.choice([0, 1])}}


def random_template(rng):
    """TemplateProcessing with 0 to 3 specials before, between and after the
    sequences, and specials of one to three ids (added tokens or not)."""
    keys = rng.sample(ADDED + ["[X]", "[Y]"], rng.randint(1, 4))
    table = {
        key: {
            "id": key,
            "ids": [rng.randrange(305) for _ in range(rng.randint(1, 3))],
            "tokens": [key],
        }
        for key in keys
    }

    def run():
        return [special(rng.choice(keys), rng) for _ in range(rng.randint(0, 3))]

    single = run() + [sequence("A", rng)] + run()
    pair = run() + [sequence("A", rng)] + run() + [sequence("B", rng)] + run()
    return {"type": "TemplateProcessing", "single": single, "pair": pair, "special_tokens": table}


def random_post_processor(rng):
    kind = rng.choice(["template", "template", "roberta", "bert", "bytelevel"])
    if kind == "template":
        post = random_template(rng)
    elif kind == "bytelevel":
        post = {"type": "ByteLevel", "add_prefix_space": rng.random() < 0.5, "trim_offsets": True}
    else:
        cls, sep = rng.sample(range(305), 2)
        post = {
            "type": "RobertaProcessing" if kind == "roberta" else "BertProcessing",
            "sep": [f"tok{sep}", sep],
            "cls": [f"tok{cls}", cls],
        }
        if kind == "roberta":
            post.update(trim_offsets=rng.random() < 0.5, add_prefix_space=rng.random() < 0.5)
    shape = rng.random()
    if shape < 0.2:
        return {"type": "Sequence", "processors": [{"type": "ByteLevel"}, post]}
    if shape < 0.3:
        return {"type": "Sequence", "processors": [{"type": "Sequence", "processors": [post]}]}
    return post


@pytest.mark.timeout(300)
def test_generated_post_processors_match_tokenizers(small_model, tmp_path):
    rng = random.Random(8500)
    docs = random_documents(seed=8501, count=40, max_len=120) + ["", " <s> ", "</s>x"]
    saved = tmp_path / "saved.json"
    for n in range(80):
        post = random_post_processor(rng)
        text = with_post_processor(small_model["json"], post)
        peer = tokenizers.Tokenizer.from_str(text).compile()
        ours = tessark_rs.load_hf_json(text)
        label = f"variant {n} {json.dumps(post)[:300]}"
        for add in (True, False):
            expected = peer_ids(peer, docs, add)
            assert [ours.encode(d, add_special_tokens=add).tolist() for d in docs] == expected, (
                label
            )
            assert as_lists(ours.encode_batch(docs, add_special_tokens=add)) == expected, label
        ours.save(saved)
        again = tokenizers.Tokenizer.from_file(str(saved)).compile()
        assert peer_ids(again, docs, True) == peer_ids(peer, docs, True), label
        assert as_lists(
            pickle.loads(pickle.dumps(ours)).encode_batch(docs, add_special_tokens=True)
        ) == peer_ids(peer, docs, True), label


@pytest.mark.timeout(120)
def test_long_documents_get_the_tokens_once(small_model):
    """A document long enough to be cut into fragments still gets one set of
    special tokens, at its ends."""
    post = random_template(random.Random(8600))
    post["single"] = [
        {"SpecialToken": {"id": "<cls>", "type_id": 0}},
        {"Sequence": {"id": "A", "type_id": 0}},
        {"SpecialToken": {"id": "<sep>", "type_id": 0}},
    ]
    post["special_tokens"].update(
        {
            "<cls>": {"id": "<cls>", "ids": [302, 1], "tokens": []},
            "<sep>": {"id": "<sep>", "ids": [303], "tokens": []},
        }
    )
    text = with_post_processor(small_model["json"], post)
    ours = tessark_rs.load_hf_json(text)
    peer = tokenizers.Tokenizer.from_str(text).compile()
    docs = [" ".join(random_documents(seed=8601, count=6000, max_len=800)), "a", ""]
    assert len(docs[0]) > 2_000_000
    assert as_lists(ours.encode_batch(docs, add_special_tokens=True)) == peer_ids(peer, docs, True)


def spec_with(**members):
    return {"type": "TemplateProcessing", **members}


S = {"SpecialToken": {"id": "<s>", "type_id": 0}}
A = {"Sequence": {"id": "A", "type_id": 0}}
B = {"Sequence": {"id": "B", "type_id": 1}}
TABLE = {"<s>": {"id": "<s>", "ids": [300], "tokens": ["<s>"]}}
TEMPLATE = spec_with(single=[S, A], pair=[S, A, B], special_tokens=TABLE)

# (post_processor, what our message says, whether tokenizers refuses it too)
REFUSED = [
    ({"type": "Bogus"}, "Unsupported post_processor type: Bogus", True),
    ({"processors": []}, "missing field `type`", True),
    ({"type": "Sequence", "processors": []}, "post_processor Sequence without members", True),
    (
        {"type": "Sequence", "processors": [TEMPLATE, TEMPLATE]},
        "more than one member that adds tokens (TemplateProcessing, TemplateProcessing)",
        True,
    ),
    # tokenizers skips a member it does not know after a ByteLevel one; this
    # module refuses every type it does not know.
    (
        {"type": "Sequence", "processors": [{"type": "ByteLevel"}, {"type": "Bogus"}]},
        "Unsupported post_processor type: Bogus",
        False,
    ),
    (
        spec_with(single=[S, A], pair=[A, B], special_tokens={"<s>": {"id": "<s>"}}),
        "missing field `ids`",
        True,
    ),
    (spec_with(single=[S, A], special_tokens=TABLE), "TemplateProcessing without `pair`", True),
    (spec_with(pair=[A, B], special_tokens=TABLE), "TemplateProcessing without `single`", True),
    (spec_with(single=[S, A], pair=[A, B]), "TemplateProcessing without `special_tokens`", True),
    (
        spec_with(single=[S], pair=[A, B], special_tokens=TABLE),
        "does not reference sequence A",
        True,
    ),
    (
        spec_with(single=[A, B], pair=[A, B], special_tokens=TABLE),
        "references sequence B out of order",
        True,
    ),
    (
        spec_with(single=[A, A], pair=[A, B], special_tokens=TABLE),
        "references sequence A out of order",
        True,
    ),
    (
        spec_with(single=[A], pair=[B, A], special_tokens=TABLE),
        "`pair` references sequence B out of order",
        True,
    ),
    (
        spec_with(single=[A], pair=[A], special_tokens=TABLE),
        "`pair` does not reference sequence B",
        True,
    ),
    (
        spec_with(
            single=[{"Sequence": {"id": "C", "type_id": 0}}], pair=[A, B], special_tokens=TABLE
        ),
        'names the sequence "C"',
        True,
    ),
    (
        spec_with(
            single=[{"SpecialToken": {"id": "<x>", "type_id": 0}}, A],
            pair=[A, B],
            special_tokens=TABLE,
        ),
        'names the special token "<x>", which `special_tokens` does not hold',
        True,
    ),
    (
        spec_with(single=[{"SpecialToken": {"type_id": 0}}, A], pair=[A, B], special_tokens=TABLE),
        "missing field `id`",
        True,
    ),
    # tokenizers reads a piece of both kinds as its Sequence.
    (
        spec_with(single=[{**S, **A}], pair=[A, B], special_tokens=TABLE),
        "expected one `SpecialToken` or `Sequence` member",
        False,
    ),
    (
        spec_with(single=[S, A], pair=[A, B], special_tokens={"<s>": {"id": "<s>", "ids": [-1]}}),
        "expected an unsigned 32-bit integer",
        True,
    ),
    (
        spec_with(single=[S, A], pair=[A, B], special_tokens=[{"id": "<s>", "ids": [300]}]),
        "invalid type: an array, expected an object",
        True,
    ),
    ({"type": "RobertaProcessing", "cls": ["<s>", 0]}, "RobertaProcessing without `sep`", True),
    ({"type": "BertProcessing", "sep": ["</s>", 2]}, "BertProcessing without `cls`", True),
    (
        {"type": "RobertaProcessing", "cls": ["<s>"], "sep": ["</s>", 2]},
        "expected a [token, id] pair",
        True,
    ),
    # Ids no token has: tokenizers puts them in, this module refuses the file.
    (
        spec_with(single=[S, A], pair=[A, B], special_tokens={"<s>": {"id": "<s>", "ids": [5000]}}),
        "post_processor adds id 5000, which is not a token of this vocabulary (305 ids)",
        False,
    ),
    (
        {"type": "BertProcessing", "cls": ["[CLS]", 305], "sep": ["[SEP]", 2]},
        "post_processor adds id 305",
        False,
    ),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("post, message, peer_refuses", REFUSED)
def test_what_cannot_be_reproduced_is_refused_by_name(small_model, post, message, peer_refuses):
    text = with_post_processor(small_model["json"], post)
    with pytest.raises(RuntimeError) as e:
        tessark_rs.load_hf_json(text)
    assert message in str(e.value)
    if peer_refuses:
        with pytest.raises(ValueError):
            tokenizers.Tokenizer.from_str(text).compile()
    else:
        tokenizers.Tokenizer.from_str(text).compile()


# ---------------------------------------------------------------------------
# Shards


@pytest.mark.timeout(300)
def test_write_shards_puts_the_tokens_around_every_document(small_model, tmp_path):
    post = spec_with(
        single=[
            S,
            {"SpecialToken": {"id": "<cls>", "type_id": 0}},
            A,
            {"SpecialToken": {"id": "</s>", "type_id": 0}},
        ],
        pair=[S, A, B],
        special_tokens={**TABLE, "<cls>": {"ids": [302, 303]}, "</s>": {"ids": [301]}},
    )
    ours = tessark_rs.load_hf_json(with_post_processor(small_model["json"], post))
    docs = random_documents(seed=8700, count=300, max_len=400) + ["", "<s>"]
    source = tmp_path / "docs.jsonl"
    source.write_text(
        "".join(json.dumps({"text": d}, ensure_ascii=False) + "\n" for d in docs), encoding="utf-8"
    )
    # Shards take document text as ordinary text by default.
    rows = as_lists(
        ours.encode_files(
            [source],
            progress=False,
            allowed_special=set(),
            disallowed_special=(),
            add_special_tokens=True,
        )
    )
    assert rows[0][:3] == [300, 302, 303] and rows[0][-1] == 301
    for fmt in ("npy", "megatron"):
        out = tmp_path / fmt
        manifest = ours.write_shards(
            [source],
            out,
            eos="<pad>",
            shard_tokens=2000,
            progress=False,
            shard_format=fmt,
            add_special_tokens=True,
        )
        assert manifest["document_prefix"] == [300, 302, 303]
        assert manifest["document_suffix"] == [301]
        reader = tessark_rs.shards.open(out)
        got = [np.asarray(reader[i]).tolist() for i in range(reader.num_documents)]
        assert got == [row + [304] for row in rows]
        # Another setting is another run: nothing of this one is kept.
        again = ours.write_shards(
            [source], out, eos="<pad>", shard_tokens=2000, progress=False, shard_format=fmt
        )
        assert again["document_prefix"] == [] and again["document_suffix"] == []
        reader = tessark_rs.shards.open(out)
        plain = as_lists(
            ours.encode_files(
                [source], progress=False, allowed_special=set(), disallowed_special=()
            )
        )
        assert [np.asarray(reader[i]).tolist() for i in range(reader.num_documents)] == [
            row + [304] for row in plain
        ]


@pytest.mark.timeout(300)
def test_cli_encode_adds_special_tokens(small_model, tmp_path):
    post = {"type": "RobertaProcessing", "cls": ["<s>", 300], "sep": ["</s>", 301]}
    path = tmp_path / "tokenizer.json"
    path.write_text(with_post_processor(small_model["json"], post), encoding="utf-8")
    docs = tmp_path / "docs.jsonl"
    docs.write_text('{"text": "hello"}\n{"text": ""}\n', encoding="utf-8")
    done = subprocess.run(
        [
            oracle.sys.executable,
            "-m",
            "tessark_rs",
            "encode",
            "--tokenizer",
            str(path),
            "--out",
            str(tmp_path / "out"),
            "--add-special-tokens",
            "-q",
            str(docs),
        ],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    reader = tessark_rs.shards.open(tmp_path / "out")
    ours = BPETokenizer.from_hf(path)
    assert [np.asarray(reader[i]).tolist() for i in range(2)] == [
        [300, *ours.encode("hello").tolist(), 301],
        [300, 301],
    ]


# ---------------------------------------------------------------------------
# save_pretrained, then transformers' AutoTokenizer

AUTO_TOKENIZER = r"""
import json, sys
from transformers import AutoTokenizer
request = json.load(open(sys.argv[1]))
out = {}
for folder in request["folders"]:
    tok = AutoTokenizer.from_pretrained(folder)
    out[folder] = {
        "true": [tok(d, add_special_tokens=True)["input_ids"] for d in request["docs"]],
        "false": [tok(d, add_special_tokens=False)["input_ids"] for d in request["docs"]],
        "roles": {r: getattr(tok, r) for r in ("bos_token", "eos_token", "pad_token", "unk_token")},
    }
json.dump(out, open(sys.argv[2], "w"))
"""


def auto_tokenizer(folders, docs, tmp_path):
    if not oracle.ORACLE_PYTHON.exists():
        pytest.skip(
            f"transformers' environment not found: {oracle.ORACLE_PYTHON} ({oracle.SETUP_HINT})"
        )
    request, answer = tmp_path / "request.json", tmp_path / "answer.json"
    request.write_text(json.dumps({"folders": [str(f) for f in folders], "docs": docs}))
    done = subprocess.run(
        [str(oracle.ORACLE_PYTHON), "-c", AUTO_TOKENIZER, str(request), str(answer)],
        capture_output=True,
        text=True,
        env=oracle._child_env(),
        timeout=CHILD_TIMEOUT * 3,
    )
    if "No module named 'transformers'" in done.stderr:
        pytest.skip(f"{oracle.ORACLE_PYTHON} has no transformers ({oracle.SETUP_HINT})")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(answer.read_text())


PRETRAINED = [
    "openai-community/gpt2",
    "FacebookAI/roberta-base",
    "openai/whisper-tiny",
    "llama3",
    "qwen3",
    "llama2",
]
# The roles tokenizer_config.json names (None: left out).
ROLES = {
    "openai-community/gpt2": (None, "<|endoftext|>", None, None),
    "FacebookAI/roberta-base": ("<s>", "</s>", "<pad>", "<unk>"),
    "openai/whisper-tiny": ("<|startoftranscript|>", "<|endoftext|>", None, None),
    "llama3": ("<|begin_of_text|>", "<|end_of_text|>", None, None),
    "qwen3": (None, "<|endoftext|>", None, None),
    "llama2": ("<s>", "</s>", None, "<unk>"),
}


@pytest.mark.timeout(900)
def test_save_pretrained_folders_load_in_auto_tokenizer(tmp_path):
    loaded = {}
    for name in PRETRAINED:
        try:
            loaded[name] = load_real(name)
        except pytest.skip.Exception:
            continue
    if not loaded:
        pytest.skip("neither the Hub models nor the shared files are available")
    docs = random_documents(seed=8800, count=40, max_len=200) + ["", "Hello world", " <s>x"]
    folders = {}
    for name, (_, ours, _) in loaded.items():
        folder = tmp_path / name.replace("/", "--")
        written = ours.save_pretrained(folder)
        assert written == (str(folder / "tokenizer.json"), str(folder / "tokenizer_config.json"))
        config = json.loads((folder / "tokenizer_config.json").read_text())
        assert config["tokenizer_class"] == "PreTrainedTokenizerFast"
        roles = tuple(config.get(r) for r in ("bos_token", "eos_token", "pad_token", "unk_token"))
        assert roles == ROLES[name], name
        folders[name] = folder
    answer = auto_tokenizer(folders.values(), docs, tmp_path)
    for name, folder in folders.items():
        path, ours, peer = loaded[name]
        got = answer[str(folder)]
        assert got["true"] == peer_ids(peer, docs, True), name
        assert got["false"] == peer_ids(peer, docs, False), name
        assert tuple(got["roles"].values()) == ROLES[name], name


@pytest.mark.timeout(120)
def test_save_pretrained_writes_model_max_length(small_model, tmp_path):
    ours = tessark_rs.load_hf_json(json.dumps(small_model["json"]))
    ours.save_pretrained(tmp_path / "a", model_max_length=2048)
    config = json.loads((tmp_path / "a" / "tokenizer_config.json").read_text())
    assert config["model_max_length"] == 2048
    assert config["pad_token"] == "<pad>" and config["bos_token"] == "<s>"
    with pytest.raises(TypeError, match="model_max_length"):
        ours.save_pretrained(tmp_path / "b", model_max_length="long")
