"""Loading by name: `from_pretrained(repo_id, revision=None)` downloads a
model's tokenizer.json with huggingface_hub into the hub's cache
($TESSARK_HUB_CACHE here) and loads it as from_hf does; without
huggingface_hub it is an ImportError naming the extra, and a repository
without a tokenizer.json is refused naming it.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import CHILD_TIMEOUT, tokenizer_path
from hub_models import HUB_CACHE, hub_file
from random_text import random_documents
from tessark_rs import BPETokenizer, SentencePieceTokenizer

GPT2 = "openai-community/gpt2"


@pytest.fixture
def hub_cache(monkeypatch):
    monkeypatch.setenv("TESSARK_HUB_CACHE", str(HUB_CACHE))
    return HUB_CACHE


def ids(tok, docs):
    return [tok.encode(d, add_special_tokens=True).tolist() for d in docs]


@pytest.mark.timeout(300)
def test_a_model_by_name_is_its_tokenizer_json(hub_cache):
    path = hub_file(GPT2)  # cached (or the test skips, saying why)
    docs = random_documents(seed=8900, count=50, max_len=200)
    expected = ids(BPETokenizer.from_hf(path), docs)
    assert ids(BPETokenizer.from_pretrained(GPT2), docs) == expected
    # The commit of the cached snapshot names the same file.
    commit = path.parent.name
    assert ids(BPETokenizer.from_pretrained(GPT2, revision=commit), docs) == expected
    # The very file the hub cache holds, in the hub's layout.
    from tessark_rs._pretrained import tokenizer_json_path

    assert Path(tokenizer_json_path(GPT2)).resolve() == path.resolve()
    assert path.resolve().is_relative_to(hub_cache.resolve() / "models--openai-community--gpt2")


@pytest.mark.timeout(300)
def test_a_cached_model_loads_offline(hub_cache):
    """The file is cached as the hub caches it: huggingface_hub finds it with
    the Hub out of reach (HF_HUB_OFFLINE is read when it is imported)."""
    hub_file(GPT2)
    code = (
        "import sys; from tessark_rs import BPETokenizer; "
        "print(BPETokenizer.from_pretrained(sys.argv[1]).encode('Hello world').tolist())"
    )
    env = {**os.environ, "HF_HUB_OFFLINE": "1", "TESSARK_HUB_CACHE": str(hub_cache)}
    done = subprocess.run(
        [sys.executable, "-c", code, GPT2],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[15496, 995]"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("cls", [BPETokenizer, SentencePieceTokenizer])
def test_without_huggingface_hub_the_error_names_the_extra(cls, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ImportError, match=r"pip install tessark_rs\[hub\]"):
        cls.from_pretrained(GPT2)


@pytest.mark.timeout(60)
def test_download_errors_name_the_repository(monkeypatch):
    import huggingface_hub
    from huggingface_hub.errors import EntryNotFoundError, LocalEntryNotFoundError

    asked = []

    def no_file(repo_id, filename, **options):
        asked.append((repo_id, filename, options))
        raise EntryNotFoundError(f"{filename} not found")

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", no_file)
    with pytest.raises(
        FileNotFoundError, match="^some/model at revision 'v2' has no tokenizer.json"
    ):
        BPETokenizer.from_pretrained("some/model", revision="v2")
    assert asked[0][:2] == ("some/model", "tokenizer.json")
    assert asked[0][2]["revision"] == "v2"

    # Not cached and the Hub out of reach: huggingface_hub's own error stays.
    def offline(repo_id, filename, **options):
        raise LocalEntryNotFoundError("cannot reach the Hub")

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", offline)
    with pytest.raises(LocalEntryNotFoundError, match="cannot reach"):
        BPETokenizer.from_pretrained("some/model")
    for bad, message in [((5,), "argument 'repo_id'"), (("a/b",), "argument 'revision'")]:
        with pytest.raises(TypeError, match=message):
            BPETokenizer.from_pretrained(*bad, **({"revision": 3} if bad == ("a/b",) else {}))


@pytest.mark.timeout(60)
def test_each_class_loads_its_own_kind(monkeypatch, hub_cache):
    """The download goes to the hub cache, and each class reads the file as
    its from_hf does (a SentencePiece file through SentencePieceTokenizer)."""
    import huggingface_hub

    llama2 = tokenizer_path("llama2.tokenizer.json")
    if not llama2.exists():
        pytest.skip(f"{llama2} is missing (the shared data)")
    asked = []

    def download(repo_id, filename, **options):
        asked.append(options)
        return str(llama2)

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", download)
    tok = SentencePieceTokenizer.from_pretrained("meta/llama2")
    assert type(tok) is SentencePieceTokenizer
    assert tok.encode("Hello", add_special_tokens=True).tolist() == [1, 22557]
    assert asked[0] == {"revision": None, "cache_dir": str(hub_cache)}
    with pytest.raises(RuntimeError, match="byte_fallback"):
        BPETokenizer.from_pretrained("meta/llama2")
