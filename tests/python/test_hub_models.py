"""Real models' tokenizer.json files from the Hugging Face Hub, downloaded by
name (hub_models.py), against HuggingFace `tokenizers` 1.x.

The ids of `encode`, `encode_batch` and `encode_files` must equal
`Tokenizer.from_file(path).compile().encode(text, add_special_tokens=False)`
with zero differences, on the shared corpus (every tenth document of each
file here, all of them under `-m slow`) and on random documents with the
models' added tokens inserted. RoBERTa and BART list about half of their
merges out of id order, whisper-tiny has 1,608 added tokens, special and
not, and RoBERTa's <mask> takes the space before it along (lstrip). Models
of other types are refused by name.
"""

import json
import pickle

import hf_reference as ref
import pytest
import tessark_rs
import tokenizers
from conftest import CORPUS_FILES, needs_data
from hub_models import BPE_MODELS, OTHER_MODELS, hub_file
from random_text import random_documents
from tessark_rs import BPETokenizer, load_hf_json

CORPUS_STEP = 10


@pytest.fixture(scope="module")
def models():
    """repo -> (path, ours, the compiled peer), each loaded on first use."""
    loaded = {}

    def get(repo):
        if repo not in loaded:
            path = hub_file(repo)
            ours = BPETokenizer.from_hf(path)
            peer = tokenizers.Tokenizer.from_file(str(path)).compile()
            loaded[repo] = (path, ours, peer)
        return loaded[repo]

    return get


def peer_ids(peer, docs):
    return [e.ids for e in peer.encode_batch(docs, add_special_tokens=False)]


def as_lists(rows):
    return rows.tolist() if hasattr(rows, "tolist") else [row.tolist() for row in rows]


def differences(got, expected, docs):
    bad = [i for i, (g, e) in enumerate(zip(got, expected)) if g != e]
    assert len(got) == len(expected)
    lines = []
    for i in bad[:3]:
        g, e = got[i], expected[i]
        n = next((k for k, (a, b) in enumerate(zip(g, e)) if a != b), min(len(g), len(e)))
        lines.append(
            f"document {i} ({docs[i][:50]!r}): at id {n} ours {g[n : n + 5]}, "
            f"tokenizers {e[n : n + 5]}"
        )
    return f"{len(bad)} of {len(docs)} documents differ\n" + "\n".join(lines) if bad else ""


def check_every_entry_point(ours, docs, expected, tmp_path, label):
    """encode, encode_batch and encode_files against the peer's ids."""
    diff = differences([ours.encode(d).tolist() for d in docs], expected, docs)
    assert not diff, f"{label} encode: {diff}"
    diff = differences(as_lists(ours.encode_batch(docs)), expected, docs)
    assert not diff, f"{label} encode_batch: {diff}"
    path = tmp_path / "docs.jsonl"
    lines = [json.dumps({"text": d}, ensure_ascii=False) + "\n" for d in docs]
    path.write_text("".join(lines), encoding="utf-8")
    diff = differences(as_lists(ours.encode_files([path], progress=False)), expected, docs)
    assert not diff, f"{label} encode_files: {diff}"


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize("repo", BPE_MODELS)
def test_corpus_slice_matches_tokenizers(repo, models, corpus, tmp_path):
    path, ours, peer = models(repo)
    for name in CORPUS_FILES:
        docs = corpus[name][::CORPUS_STEP]
        check_every_entry_point(ours, docs, peer_ids(peer, docs), tmp_path, f"{repo} {name}")


@needs_data
@pytest.mark.slow
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("repo", BPE_MODELS)
def test_whole_corpus_matches_tokenizers(repo, models, corpus, tmp_path):
    path, ours, peer = models(repo)
    for name in CORPUS_FILES:
        docs = corpus[name]
        check_every_entry_point(ours, docs, peer_ids(peer, docs), tmp_path, f"{repo} {name}")


@pytest.mark.timeout(600)
@pytest.mark.parametrize("repo", BPE_MODELS)
def test_random_documents_with_added_tokens_match_tokenizers(repo, models, tmp_path):
    path, ours, peer = models(repo)
    contents = [t.content for t in peer.added_tokens.values()]
    seed = 7100 + BPE_MODELS.index(repo)
    base = random_documents(seed=seed, count=1500, max_len=300)
    # Spaces and line breaks around the tokens: what lstrip and rstrip take.
    spaced = [" " + c for c in contents] + [c + "\n " for c in contents] + contents
    docs = base[:300] + ref.with_added_tokens(base[300:], spaced, seed=seed + 50)
    check_every_entry_point(ours, docs, peer_ids(peer, docs), tmp_path, f"{repo} random")


@pytest.mark.parametrize("repo", sorted(OTHER_MODELS))
def test_other_model_types_are_refused_by_name(repo):
    path = hub_file(repo)
    expected = f'model type "{OTHER_MODELS[repo]}" is not supported (this module reads BPE models)'
    with pytest.raises(RuntimeError) as e:
        BPETokenizer.from_hf(path)
    assert str(e.value).splitlines()[0] == f"{path}: {expected}"
    with pytest.raises(RuntimeError) as e:
        tessark_rs.SentencePieceTokenizer.from_hf(path)
    assert str(e.value).splitlines()[0] == f"{path}: {expected}"
    with pytest.raises(RuntimeError) as e:
        load_hf_json(path.read_bytes())
    assert str(e.value).splitlines()[0] == expected


@pytest.mark.timeout(300)
def test_roberta_saved_pickled_and_loaded_back(models, tmp_path):
    path, ours, peer = models("FacebookAI/roberta-base")
    assert ours.encode("Hello world").tolist() == [31414, 232]
    # The merges in the file's order, which is their priority.
    with open(path, encoding="utf-8") as f:
        file_merges = [tuple(m.split(" ")) for m in json.load(f)["model"]["merges"]]
    assert ours.merges == tuple((ref.unspell(a), ref.unspell(b)) for a, b in file_merges)

    saved = tmp_path / "roberta.json"
    ours.save(saved)
    again = BPETokenizer.from_hf(saved)
    assert again.merges == ours.merges
    peer_again = tokenizers.Tokenizer.from_file(str(saved)).compile()
    unpickled = pickle.loads(pickle.dumps(ours))
    assert unpickled.merges == ours.merges
    contents = [t.content for t in peer.added_tokens.values()]
    base = random_documents(seed=7200, count=400, max_len=300)
    docs = ref.with_added_tokens(base, [" " + c for c in contents] + contents, seed=7201)
    expected = peer_ids(peer, docs)
    assert peer_ids(peer_again, docs) == expected
    for label, tok in [("loaded back", again), ("unpickled", unpickled)]:
        diff = differences(as_lists(tok.encode_batch(docs)), expected, docs)
        assert not diff, f"{label}: {diff}"


def test_hub_download_skips_when_the_hub_cannot_be_reached(tmp_path):
    with pytest.raises(pytest.skip.Exception) as e:
        hub_file("openai-community/gpt2", cache_dir=tmp_path, endpoint="http://127.0.0.1:9")
    message = str(e.value)
    assert message.startswith("openai-community/gpt2: tokenizer.json could not be downloaded")
    assert "Connect" in message
    # The next download from there skips at once.
    with pytest.raises(pytest.skip.Exception):
        hub_file("FacebookAI/roberta-base", cache_dir=tmp_path, endpoint="http://127.0.0.1:9")
