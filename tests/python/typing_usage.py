"""How the package is used, for `mypy --strict` to check against the stubs
(test_stubs.py). Not a test module: nothing here runs."""

import pickle
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import numpy.typing as npt
import tessark_rs


def encode_and_decode(path: Path) -> str:
    tok = tessark_rs.BPETokenizer.from_tiktoken(path)
    ids: npt.NDArray[np.uint32] = tok.encode("Hello world")
    raw: bytes = tok.decode(ids, skip_special_tokens=True)
    text: str = tok.decode_str(ids.tolist(), errors="strict")
    return text + raw.decode()


def batches(tok: tessark_rs.BPETokenizer | tessark_rs.SentencePieceTokenizer) -> list[str]:
    rows = tok.encode_batch(["a", "b c"])
    both: list[bytes] = tok.decode_batch(rows)
    return tok.decode_str_batch([[1, 2], [3]], skip_special_tokens=True) + [b.hex() for b in both]


def lookups(tok: tessark_rs.SentencePieceTokenizer) -> int:
    found: int | None = tok.token_to_id("\u2581the")
    token: bytes | None = tok.id_to_token(found or 0)
    specials: Mapping[str, int] = tok.special_tokens
    vocab: Mapping[int, bytes] = tok.vocab
    merges: tuple[tuple[bytes, bytes], ...] = tok.merges
    return tok.encode_single_token(token or b"x") + len(specials) + len(vocab) + len(merges)


def files_and_training(folder: Path) -> int:
    source = tessark_rs.JsonlFileSource([folder / "a.jsonl"], field="text")
    copy: tessark_rs.FileSource = pickle.loads(pickle.dumps(source))
    vocab, merges = tessark_rs.train_bpe(copy, 1000, ["<|endoftext|>"], progress=False)
    pieces: list[bytes] = list(tessark_rs.pretokenizer(b"Hello world"))
    counts = tessark_rs.pretokenized_counts(b"a a a")
    return len(vocab) + len(merges) + len(pieces) + sum(n for _, n in counts)


def loading(data: bytes) -> int:
    try:
        tok = tessark_rs.load_hf_json(data)
    except tessark_rs.MissingFileError as e:
        return e.errno or 0
    except FileNotFoundError:
        return -1
    return tok.vocab_size + len(tessark_rs.__version__)


def shards(tok: tessark_rs.BPETokenizer, folder: Path) -> int:
    def progress(done: int, total: int, documents: int, tokens: int, elapsed: float) -> None:
        print(done, total, documents, tokens, elapsed)

    groups: list[list[str]] = tessark_rs.plan_shard_groups([folder], group_bytes=1 << 20)
    manifest = tok.write_shards(folder / "*.jsonl", folder / "out", eos="<|endoftext|>")
    again = tok.write_shards(groups[0], "out", dtype="uint32", threads=1, progress=progress)
    rows = tok.encode_files(folder, progress=False)
    return len(manifest) + len(again) + len(rows)


def drop_in_for_tiktoken() -> int:
    from tessark_rs import tiktoken

    enc = tiktoken.get_encoding("cl100k_base")
    ids: list[int] = enc.encode("hi <|endoftext|>", allowed_special={"<|endoftext|>"})
    rows: list[list[int]] = enc.encode_batch(["a", "b"], num_threads=4, disallowed_special=())
    array: np.ndarray = enc.encode_to_numpy("hi")
    text, offsets = enc.decode_with_offsets(ids)
    stable, completions = enc.encode_with_unstable("hello fan")
    mine = tiktoken.Encoding(
        "mine",
        pat_str=enc._pat_str,
        mergeable_ranks=enc._mergeable_ranks,
        special_tokens={**enc._special_tokens, "<|im_start|>": 100264},
    )
    name: str = tiktoken.encoding_for_model("gpt-4o").name + tiktoken.encoding_name_for_model("o1")
    return (
        len(rows)
        + len(array)
        + len(text)
        + sum(offsets)
        + len(stable)
        + len(completions)
        + mine.n_vocab
        + enc.eot_token
        + len(enc.decode(ids))
        + len(name)
        + len(enc.decode_bytes_batch(rows))
        + int(enc.is_special_token(ids[-1]))
    )
