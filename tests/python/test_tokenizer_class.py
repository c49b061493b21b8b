"""What the two tokenizer classes share through one binding: the same method
does the same thing in both (decode refuses an id past the vocabulary), and
each class keeps its own method order and text signatures.

Small tokenizers made here, so these run without the reference data.
"""

import base64
import inspect
import json

import numpy as np
import pytest
import tessark_rs


def small_bpe(tmp_path):
    tokens = [bytes([b]) for b in range(256)] + [b"hi", b" hi"]
    path = tmp_path / "small.tiktoken"
    path.write_bytes(b"".join(base64.b64encode(t) + b" %d\n" % i for i, t in enumerate(tokens)))
    return tessark_rs.BPETokenizer.from_tiktoken(
        path, pattern="r50k", special_tokens={"<|endoftext|>": 258}
    )


def small_sentencepiece(tmp_path, gap=0):
    """Byte fallback, "▁", "h", "i", then "hi" and "▁hi" (`gap` ids further
    on: ids that name no token)."""
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    for b in range(256):
        vocab[f"<0x{b:02X}>"] = len(vocab)
    for token in ["▁", "h", "i", "hi", "▁hi"]:
        vocab[token] = len(vocab) + (gap if token.endswith("hi") else 0)
    model = {
        "type": "BPE",
        "unk_token": "<unk>",
        "fuse_unk": True,
        "byte_fallback": True,
        "vocab": vocab,
        "merges": [["h", "i"], ["▁", "hi"]],
    }
    pre_tokenizer = {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"}
    return tessark_rs.load_hf_json(
        json.dumps({"added_tokens": [], "pre_tokenizer": pre_tokenizer, "model": model})
    )


MAKERS = {"BPETokenizer": small_bpe, "SentencePieceTokenizer": small_sentencepiece}


@pytest.mark.parametrize("name", MAKERS)
def test_decode_refuses_ids_past_the_vocabulary(name, tmp_path):
    tok = MAKERS[name](tmp_path)
    assert type(tok).__name__ == name
    ids = tok.encode("hi hi!").tolist()
    assert tok.decode(ids) == b"hi hi!"
    n = tok.vocab_size
    assert tok.decode([n - 1])  # the last id is still in range
    for bad, given in [
        ([n], n),
        (ids + [n, 0], n),
        ([0, 2**32 - 1, n], 2**32 - 1),
        (np.array(ids + [n + 5], dtype=np.uint32), n + 5),
    ]:
        with pytest.raises(ValueError) as e:
            tok.decode(bad)
        assert str(e.value) == f"token id {given} is out of range (vocab_size is {n})"
    # The refused call leaves the object usable.
    assert tok.decode(ids) == b"hi hi!"


class BytesPath:
    def __fspath__(self):
        return b"tokenizer.json"


@pytest.mark.parametrize("name", MAKERS)
@pytest.mark.parametrize(
    "path, message",
    [
        (42, "expected str or os.PathLike, got <class 'int'>"),
        (b"tokenizer.json", "expected str or os.PathLike returning str, got <class 'bytes'>"),
        (BytesPath(), "expected str or os.PathLike returning str, got <class 'bytes'>"),
    ],
)
def test_from_hf_refuses_paths_that_are_not_text(name, path, message):
    with pytest.raises(TypeError) as e:
        getattr(tessark_rs, name).from_hf(path)
    assert str(e.value) == "argument 'path': " + message


# Every method in each class's order, with its text signature: the class's
# own, then the ones both classes list last.
SPECIAL = "*, allowed_special=None, disallowed_special=None"
ADD = "add_special_tokens=False"
SHARDS = (
    "write_shards",
    "(self, /, source, out_dir, *, eos=None, dtype=None, shard_tokens=134217728, threads=None, "
    "progress=True, group_bytes=1073741824, window_bytes=33554432, groups=None, "
    "allowed_special=None, disallowed_special=None, format=None, shard_format='npy', "
    "verify='checksum', add_special_tokens=False)",
)
SAVE = ("save", "(self, /, path)")
FROM_PRETRAINED = ("from_pretrained", "(repo_id, *, revision=None)")
SAVE_PRETRAINED = ("save_pretrained", "(self, /, folder, *, model_max_length=None)")
SHARED = [
    ("decode", "(self, /, tokens, *, skip_special_tokens=False)"),
    ("decode_str", "(self, /, tokens, *, errors='replace', skip_special_tokens=False)"),
    ("decode_batch", "(self, /, rows, *, skip_special_tokens=False, num_threads=None)"),
    (
        "decode_str_batch",
        "(self, /, rows, *, errors='replace', skip_special_tokens=False, num_threads=None)",
    ),
    ("token_to_id", "(self, /, token)"),
    ("id_to_token", "(self, /, id)"),
    ("encode_single_token", "(self, /, token)"),
    ("_from_state", "(state, checksum=None)"),
]
SURFACE = {
    "BPETokenizer": [
        ("from_tiktoken", "(path, *, pattern=None, special_tokens=None)"),
        ("from_hf", "(path)"),
        FROM_PRETRAINED,
        ("from_vocab", "(vocab, merges, *, pattern='r50k', special_tokens=None)"),
        ("encode", f"(self, /, input, {SPECIAL}, {ADD})"),
        ("encode_ordinary", "(self, /, input)"),
        (
            "encode_batch",
            f"(self, /, inputs, {SPECIAL}, skip_nulls=False, output=None, {ADD}, num_threads=None)",
        ),
        (
            "encode_files",
            f"(self, /, source, {SPECIAL}, progress=True, format=None, output=None, {ADD}, num_threads=None)",
        ),
        SHARDS,
        SAVE,
        SAVE_PRETRAINED,
        ("save_tiktoken", "(self, /, path)"),
        *SHARED,
    ],
    "SentencePieceTokenizer": [
        ("from_hf", "(path)"),
        FROM_PRETRAINED,
        (
            "encode_batch",
            f"(self, /, inputs, {SPECIAL}, skip_nulls=False, output=None, {ADD}, num_threads=None)",
        ),
        ("encode", f"(self, /, input, {SPECIAL}, {ADD})"),
        ("encode_ordinary", "(self, /, input)"),
        (
            "encode_files",
            f"(self, /, source, {SPECIAL}, progress=True, format=None, output=None, {ADD}, num_threads=None)",
        ),
        ("encode_no_normalize", "(self, /, input)"),
        SHARDS,
        SAVE,
        SAVE_PRETRAINED,
        *SHARED,
    ],
}


@pytest.mark.parametrize("name", SURFACE)
def test_method_order_and_signatures(name):
    cls = getattr(tessark_rs, name)
    methods = [
        (attr, str(inspect.signature(getattr(cls, attr))))
        for attr, value in vars(cls).items()
        if not attr.startswith("__") and callable(getattr(cls, attr))
    ]
    assert methods == SURFACE[name]
    properties = [attr for attr, value in vars(cls).items() if inspect.isgetsetdescriptor(value)]
    assert properties == ["vocab_size", "vocab", "merges", "special_tokens"]
