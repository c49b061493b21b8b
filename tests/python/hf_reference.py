"""Reference material for the tokenizer.json tests: HuggingFace `tokenizers`
as the id oracle (`hf_tokenizer`, `hf_ids`), the byte-level alphabet, a
GPT-2-style tokenizer.json rebuilt from a tiktoken rank file, documents with
added tokens inserted, and the oracle's ids cached per session.
"""

import base64
import json
import os
import random


def hf_tokenizer(source):
    """HuggingFace `tokenizers`' compiled tokenizer (1.x: an editable
    description loaded, then `compile()`) for one tokenizer.json, given as a path (str or
    os.PathLike), its JSON text (str or bytes) or its parsed document (dict)."""
    import tokenizers

    if isinstance(source, dict):
        source = json.dumps(source, ensure_ascii=False)
    elif isinstance(source, bytes | bytearray):
        source = bytes(source).decode("utf-8")
    if isinstance(source, os.PathLike) or not source.lstrip().startswith("{"):
        editable = tokenizers.Tokenizer.from_file(os.fspath(source))
    else:
        editable = tokenizers.Tokenizer.from_str(source)
    return editable.compile()


def hf_ids(hf, docs, **options):
    """The oracle's ids of every document, without the post-processor's
    tokens (`add_special_tokens=False`), as lists of int; `options` go to
    `encode_batch` (`encode_special_tokens=True`)."""
    return [e.ids for e in hf.encode_batch(docs, add_special_tokens=False, **options)]


# The byte-level alphabet: printable Latin-1 bytes stand for themselves, the
# other 68 bytes for U+0100.. in ascending byte order.
_PRINTABLE = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
BYTE_CHAR = {}
_next = 0x100
for _b in range(256):
    if _b in _PRINTABLE:
        BYTE_CHAR[_b] = chr(_b)
    else:
        BYTE_CHAR[_b] = chr(_next)
        _next += 1
CHAR_BYTE = {c: b for b, c in BYTE_CHAR.items()}


def spell(data: bytes) -> str:
    return "".join(BYTE_CHAR[b] for b in data)


def unspell(text: str) -> bytes:
    """A vocabulary string's bytes: spelled in the alphabet, or literal UTF-8."""
    if all(c in CHAR_BYTE for c in text):
        return bytes(CHAR_BYTE[c] for c in text)
    return text.encode("utf-8")


def read_ranks(path):
    with open(path, "rb") as f:
        return [base64.b64decode(line.split()[0]) for line in f if line.strip()]


def merges_from_ranks(tokens):
    """The merge of every multi-byte token: BPE over the lower ranks leaves
    exactly two parts."""
    rank = {t: i for i, t in enumerate(tokens)}
    merges = []
    for i, token in enumerate(tokens):
        if len(token) < 2:
            continue
        parts = [bytes([b]) for b in token]
        while len(parts) > 2:
            best = None
            for j in range(len(parts) - 1):
                r = rank.get(parts[j] + parts[j + 1])
                if r is not None and r < i and (best is None or r < best[0]):
                    best = (r, j)
            j = best[1]
            parts[j : j + 2] = [parts[j] + parts[j + 1]]
        merges.append((parts[0], parts[1]))
    return merges


def added_token(id_, content, special=True):
    return {
        "id": id_,
        "content": content,
        "single_word": False,
        "lstrip": False,
        "rstrip": False,
        "normalized": False,
        "special": special,
    }


def gpt2_style_json(rank_file, array_merges=False) -> str:
    """A tokenizer.json equivalent to the rank file plus <|endoftext|>: a lone
    ByteLevel pre-tokenizer (no Split), merges in rank order."""
    tokens = read_ranks(rank_file)
    merges = merges_from_ranks(tokens)
    doc = {
        "version": "1.0",
        "added_tokens": [added_token(len(tokens), "<|endoftext|>")],
        "normalizer": None,
        "pre_tokenizer": {
            "type": "ByteLevel",
            "add_prefix_space": False,
            "trim_offsets": True,
            "use_regex": True,
        },
        "decoder": {
            "type": "ByteLevel",
            "add_prefix_space": True,
            "trim_offsets": True,
            "use_regex": True,
        },
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": "",
            "end_of_word_suffix": "",
            "fuse_unk": False,
            "byte_fallback": False,
            "vocab": {spell(t): i for i, t in enumerate(tokens)},
            "merges": [
                [spell(a), spell(b)] if array_merges else f"{spell(a)} {spell(b)}"
                for a, b in merges
            ],
        },
    }
    return json.dumps(doc, ensure_ascii=False)


def with_split_steps(doc, patterns) -> str:
    """A tokenizer.json document (dict) with its pre-tokenizer replaced by
    Split steps of these regexes (Isolated, not inverted) and a ByteLevel
    step that splits nothing more, as JSON text."""
    doc = dict(doc)
    doc["pre_tokenizer"] = {
        "type": "Sequence",
        "pretokenizers": [
            *(
                {"type": "Split", "pattern": {"Regex": p}, "behavior": "Isolated", "invert": False}
                for p in patterns
            ),
            {
                "type": "ByteLevel",
                "add_prefix_space": False,
                "trim_offsets": False,
                "use_regex": False,
            },
        ],
    }
    return json.dumps(doc, ensure_ascii=False)


def with_added_tokens(docs, contents, seed):
    """Documents with added-token contents inserted at the start, at the end,
    back to back and inside words."""
    rng = random.Random(seed)
    out = []
    for doc in docs:
        cuts = sorted(rng.randint(0, len(doc)) for _ in range(rng.randint(1, 4)))
        pieces, last = [], 0
        for cut in cuts:
            pieces.append(doc[last:cut])
            run = rng.choice([1, 1, 1, 2, 3])
            pieces.append("".join(rng.choice(contents) for _ in range(run)))
            last = cut
        pieces.append(doc[last:])
        text = "".join(pieces)
        shape = rng.random()
        if shape < 0.2:
            text = rng.choice(contents) + text
        elif shape < 0.4:
            text = text + rng.choice(contents)
        out.append(text)
    out.append("".join(contents))
    out.append(contents[0] + " word" + contents[-1] + "in" + contents[0] + "side" + contents[-1])
    return out


class ReferenceIds:
    """`tokenizers` ids, cached for the session: the same documents are asked
    for by several tests. `load()` gives the compiled tokenizer
    (`hf_tokenizer`)."""

    def __init__(self):
        self._tokenizers = {}
        self._ids = {}

    def tokenizer(self, key, load):
        if key not in self._tokenizers:
            self._tokenizers[key] = load()
        return self._tokenizers[key]

    def ids(self, key, load, name, docs):
        cache_key = (key, name)
        if cache_key not in self._ids:
            self._ids[cache_key] = hf_ids(self.tokenizer(key, load), docs)
        return self._ids[cache_key]
