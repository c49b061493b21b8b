"""The Hugging Face Hub side of the tokenizer classes: `from_pretrained`
(a model's tokenizer.json by repository name) and `save_pretrained` (a folder
that `transformers.AutoTokenizer.from_pretrained` loads). The classes' methods
of those names call these functions; huggingface_hub is imported only here,
when a download is asked for.
"""

from __future__ import annotations

import json
import os
from typing import Any

HUB_EXTRA_HINT = "pip install tessark_rs[hub]"

# Names of special tokens as models spell them, for the roles a post-processor
# does not name, in order of preference.
_ROLE_NAMES = {
    "bos_token": ("<s>", "<|begin_of_text|>", "<|startoftext|>", "<bos>"),
    "eos_token": ("</s>", "<|end_of_text|>", "<|endoftext|>", "<eos>"),
    "pad_token": ("<pad>", "[PAD]", "<|pad|>"),
    "unk_token": ("<unk>", "[UNK]"),
}


def tokenizer_json_path(repo_id: str, revision: str | None = None) -> str:
    """The local path of `repo_id`'s tokenizer.json, downloaded into the hub
    cache ($TESSARK_HUB_CACHE, else huggingface_hub's own) when not there."""
    if not isinstance(repo_id, str):
        raise TypeError(f"argument 'repo_id': expected str, got {type(repo_id).__name__}")
    if revision is not None and not isinstance(revision, str):
        raise TypeError(f"argument 'revision': expected str or None, got {type(revision).__name__}")
    try:
        from huggingface_hub import hf_hub_download
        from huggingface_hub.errors import EntryNotFoundError, LocalEntryNotFoundError
    except ImportError as e:
        raise ImportError(
            f"from_pretrained needs huggingface_hub, which is not installed ({HUB_EXTRA_HINT})"
        ) from e
    try:
        return hf_hub_download(
            repo_id,
            "tokenizer.json",
            revision=revision,
            cache_dir=os.environ.get("TESSARK_HUB_CACHE") or None,
        )
    except EntryNotFoundError as e:
        if isinstance(e, LocalEntryNotFoundError):
            raise  # not cached, and the Hub could not be asked
        at = f" at revision {revision!r}" if revision else ""
        raise FileNotFoundError(
            f"{repo_id}{at} has no tokenizer.json (from_pretrained loads models whose "
            "tokenizer is saved as one)"
        ) from e


def from_pretrained(cls: Any, repo_id: str, revision: str | None = None) -> Any:
    return cls.from_hf(tokenizer_json_path(repo_id, revision))


def _template_tokens(
    pieces: list[dict[str, Any]], table: dict[str, Any]
) -> tuple[list[str], list[str]]:
    """The special tokens of a template before its sequence A and after it,
    as token texts (an entry of several tokens stands for none of them)."""
    before: list[str] = []
    after: list[str] = []
    side = before
    for piece in pieces:
        if "Sequence" in piece:
            side = after
            continue
        key = piece["SpecialToken"]["id"]
        tokens = table.get(key, {}).get("tokens") or [key]
        if len(tokens) == 1:
            side.append(tokens[0])
    return before, after


def _post_processor_roles(post: dict[str, Any] | None) -> dict[str, str]:
    """bos/eos (and cls/sep) as the post-processor puts them around a text."""
    if not post:
        return {}
    if post.get("type") == "Sequence":
        roles: dict[str, str] = {}
        for member in post.get("processors", []):
            roles.update(_post_processor_roles(member))
        return roles
    if post.get("type") in ("RobertaProcessing", "BertProcessing"):
        cls, sep = post["cls"][0], post["sep"][0]
        roles = {"cls_token": cls, "sep_token": sep}
        if post["type"] == "RobertaProcessing":
            roles.update(bos_token=cls, eos_token=sep)
        return roles
    if post.get("type") == "TemplateProcessing":
        before, after = _template_tokens(post["single"], post.get("special_tokens", {}))
        roles = {}
        if before:
            roles["bos_token"] = before[0]
        if after:
            roles["eos_token"] = after[-1]
        return roles
    return {}


def tokenizer_config(
    document: dict[str, Any], model_max_length: int | None = None
) -> dict[str, Any]:
    """The tokenizer_config.json of a tokenizer.json document: the special
    tokens of the roles transformers knows, taken from the post-processor,
    then from the added special tokens and the model's unk_token by name."""
    special = {t["content"] for t in document.get("added_tokens", []) if t.get("special")}
    known = special | set(document.get("model", {}).get("vocab", {}))
    config: dict[str, Any] = {
        role: token
        for role, token in _post_processor_roles(document.get("post_processor")).items()
        if token in known
    }
    unk = document.get("model", {}).get("unk_token")
    if unk and "unk_token" not in config and unk in known:
        config["unk_token"] = unk
    for role, names in _ROLE_NAMES.items():
        if role not in config:
            found = next((name for name in names if name in special), None)
            if found is not None:
                config[role] = found
    config["tokenizer_class"] = "PreTrainedTokenizerFast"
    if model_max_length is not None:
        config["model_max_length"] = model_max_length
    return config


def save_pretrained(
    tokenizer: Any, folder: Any, model_max_length: int | None = None
) -> tuple[str, str]:
    if model_max_length is not None and (
        not isinstance(model_max_length, int) or isinstance(model_max_length, bool)
    ):
        raise TypeError(
            "argument 'model_max_length': expected int or None, got "
            f"{type(model_max_length).__name__}"
        )
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    tokenizer_path = os.path.join(folder, "tokenizer.json")
    config_path = os.path.join(folder, "tokenizer_config.json")
    tokenizer.save(tokenizer_path)
    with open(tokenizer_path, encoding="utf-8") as f:
        config = tokenizer_config(json.load(f), model_max_length)
    temporary = config_path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(temporary, config_path)
    return (tokenizer_path, config_path)
