"""Byte-level BPE vocabularies in the forms the peers read: a HuggingFace
`tokenizer.json` (GPT-2 byte-level alphabet, ordered merges, a ByteLevel
pre-tokenizer), tiktoken's mergeable ranks, and tiktoken's public encodings
over ranks read here. Used by the demo, the benchmarks and the tests to build
`tiktoken` and `tokenizers` from the same vocabulary as ours, with nothing
downloaded."""

import base64
import json

R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def byte_alphabet():
    """Byte value -> the character standing for it in byte-level token strings:
    printable bytes stand for themselves, the other 68 for U+0100 onwards."""
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


ALPHABET = byte_alphabet()


def token_string(token: bytes) -> str:
    return "".join(ALPHABET[b] for b in token)


def read_rank_file(path):
    """tiktoken rank file -> {token bytes: rank}."""
    ranks = {}
    with open(path, "rb") as f:
        for line in f:
            if line.strip():
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
    return ranks


def merges_from_ranks(ranks):
    """The ordered merges behind a rank table: each token of two or more bytes
    is the pair that byte-level BPE over the lower ranks leaves at the end."""
    merges = []
    for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
        if len(token) < 2:
            continue
        parts = [bytes([b]) for b in token]
        while len(parts) > 2:
            best, at = None, -1
            for i in range(len(parts) - 1):
                r = ranks.get(parts[i] + parts[i + 1])
                if r is not None and r < rank and (best is None or r < best):
                    best, at = r, i
            if best is None:
                break
            parts[at : at + 2] = [parts[at] + parts[at + 1]]
        if len(parts) == 2:
            merges.append((parts[0], parts[1]))
    return merges


def tokenizer_json(vocab, merges, special_tokens):
    """A byte-level BPE tokenizer.json. `vocab`: {id: token bytes}; `merges`:
    ordered (left bytes, right bytes); `special_tokens`: {text: id}. A token
    whose bytes repeat an earlier id's keeps the earlier id."""
    strings = {}
    for i in sorted(vocab):
        strings.setdefault(token_string(vocab[i]), i)
    for text, i in special_tokens.items():
        strings.setdefault(text, i)
    document = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {
                "id": i,
                "content": text,
                "single_word": False,
                "lstrip": False,
                "rstrip": False,
                "normalized": False,
                "special": True,
            }
            for text, i in special_tokens.items()
        ],
        "normalizer": None,
        "pre_tokenizer": {
            "type": "ByteLevel",
            "add_prefix_space": False,
            "trim_offsets": True,
            "use_regex": True,
        },
        "post_processor": None,
        "decoder": {
            "type": "ByteLevel",
            "add_prefix_space": False,
            "trim_offsets": True,
            "use_regex": True,
        },
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "ignore_merges": False,
            "vocab": strings,
            "merges": [[token_string(a), token_string(b)] for a, b in merges],
        },
    }
    return json.dumps(document, ensure_ascii=False)


def tokenizer_json_from_ranks(ranks, special_tokens):
    return tokenizer_json(
        {r: t for t, r in ranks.items()}, merges_from_ranks(ranks), special_tokens
    )


def public_definition(name):
    """tiktoken's own definition of a public encoding ("r50k_base", ...): its
    name, split pattern, special tokens and vocabulary size, without ranks
    (`tiktoken_ext.openai_public` with its downloader stubbed out)."""
    from tiktoken_ext import openai_public

    loaders = ("load_tiktoken_bpe", "data_gym_to_mergeable_bpe_ranks")  # gpt2 has the second
    saved = {loader: getattr(openai_public, loader) for loader in loaders}
    for loader in loaders:
        setattr(openai_public, loader, lambda *args, **kwargs: {})
    try:
        definition = getattr(openai_public, name)()
    finally:
        for loader, function in saved.items():
            setattr(openai_public, loader, function)
    del definition["mergeable_ranks"]
    return definition


def public_encoding(name, ranks, split_of=None):
    """tiktoken's encoding `name` over `ranks` ({token bytes: rank}), with the
    split pattern of the public encoding `split_of` when given."""
    import tiktoken

    definition = public_definition(name)
    pattern = public_definition(split_of)["pat_str"] if split_of else definition["pat_str"]
    return tiktoken.Encoding(
        name="reference_" + name,
        pat_str=pattern,
        mergeable_ranks=ranks,
        special_tokens=definition["special_tokens"],
        explicit_n_vocab=definition.get("explicit_n_vocab"),
    )
