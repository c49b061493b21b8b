"""Reading the token shards ``write_shards`` writes, in every shard format.

    reader = tessark_rs.shards.open("shards/")
    len(reader), reader.num_tokens        # documents, tokens (eos included)
    reader[3]                             # document 3: a read-only view of the mapped file
    for ids in reader: ...                # every document, in order
    window = reader.sample(1024, rng)     # 1025 consecutive tokens: x, y = window[:-1], window[1:]

The reader trusts nothing but the manifest: every shard file must be there
with the size the manifest gives, and a file whose header or index does not
agree with it is a ``ValueError`` naming the file. Shards are mapped when
first touched (a few dozen stay mapped at once; a view returned keeps its own
mapping alive), so opening a folder of thousands of shards costs a stat per
file, not a mapping.
"""

from __future__ import annotations

import bisect
import builtins
import hashlib
import json
import operator
import os
import threading
from collections import OrderedDict
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["ShardReader", "open", "tokenizer_sha256"]

_Path = str | os.PathLike[str]
Ids = npt.NDArray[Any]

MANIFEST = "manifest.json"
FORMATS = ("npy", "megatron", "flat")
DTYPES: dict[str, np.dtype[Any]] = {
    "uint16": np.dtype("<u2"),
    "uint32": np.dtype("<u4"),
    "int32": np.dtype("<i4"),
}
NPY_HEADER_BYTES = 128
# The index of a Megatron-style indexed dataset: magic, version, dtype code,
# sequence count, document count, then sizes (int32), pointers (int64) and
# document indices (int64).
MEGATRON_MAGIC = b"MMIDIDX\x00\x00"
MEGATRON_HEADER = np.dtype(
    [("version", "<u8"), ("code", "u1"), ("sequences", "<u8"), ("documents", "<u8")]
)
MEGATRON_CODES = {8: "uint16", 4: "int32"}
# Shards kept mapped at once.
MAPPED_SHARDS = 64


def open(out_dir: _Path, *, partial: bool = False) -> ShardReader:
    """The shards in `out_dir`, as its manifest.json lists them.

    A manifest that is not complete (a run in progress, stopped or failed)
    is refused with ValueError; ``partial=True`` reads the groups it lists
    (each finished whole), in group order, which may leave gaps where groups
    are missing. Raises FileNotFoundError when there is no manifest or a
    shard file is missing, ValueError when the manifest is not one
    write_shards writes or a file disagrees with it.
    """
    return ShardReader(out_dir, partial=partial)


def tokenizer_sha256(tokenizer: Any) -> str:
    """The SHA-256 (hex) a shard manifest records for a tokenizer: of its
    saved model, the bytes it pickles to, so two tokenizers with the same
    model give the same digest whatever file they were loaded from."""
    state = tokenizer.__reduce__()[1][0]
    return hashlib.sha256(state).hexdigest()


@dataclass(frozen=True)
class _Shard:
    tokens_file: str
    offsets_file: str
    documents: int
    tokens: int


@dataclass(frozen=True)
class _Mapped:
    tokens: Ids  # the ids, read-only, mapped
    offsets: npt.NDArray[np.int64]  # documents + 1, from 0


class ShardReader:
    """The documents of a shard folder, in order; see ``open``."""

    def __init__(self, out_dir: _Path, *, partial: bool = False) -> None:
        self.path = os.fspath(out_dir)
        manifest = read_manifest(self.path)
        if not manifest["complete"] and not partial:
            raise ValueError(
                f"{self.path}: the manifest is not complete (a run in progress, stopped or "
                "failed); tessark_rs.shards.open(..., partial=True) reads the groups it lists"
            )
        self.manifest: dict[str, Any] = manifest
        self.shard_format: str = manifest.get("shard_format", "npy")
        self.dtype: np.dtype[Any] = DTYPES[manifest["dtype"]]
        self.eos: int | None = manifest["eos"]
        self.complete: bool = manifest["complete"]
        self.groups: list[int] = [g["group"] for g in manifest["groups"]]
        self._windows: tuple[int, npt.NDArray[np.int64]] | None = None
        self._shards = listed_shards(manifest, os.path.join(self.path, MANIFEST))
        for shard in self._shards:
            for name, size in zip((shard.tokens_file, shard.offsets_file), self._file_sizes(shard)):
                found = os.stat(os.path.join(self.path, name)).st_size
                if found != size:
                    raise ValueError(
                        f"{os.path.join(self.path, name)}: {found} bytes where the manifest "
                        f"gives {size} (changed since it was written)"
                    )
        self._first_document = [0]
        self._first_token = [0]
        for shard in self._shards:
            self._first_document.append(self._first_document[-1] + shard.documents)
            self._first_token.append(self._first_token[-1] + shard.tokens)
        self._mapped: OrderedDict[int, _Mapped] = OrderedDict()
        self._lock = threading.Lock()

    # ---------------------------------------------------------------- sizes

    @property
    def num_documents(self) -> int:
        return self._first_document[-1]

    @property
    def num_tokens(self) -> int:
        """Tokens of every document, eos included."""
        return self._first_token[-1]

    @property
    def num_shards(self) -> int:
        return len(self._shards)

    def __len__(self) -> int:
        return self.num_documents

    def __repr__(self) -> str:
        return (
            f"ShardReader({self.path!r}, shard_format={self.shard_format!r}, "
            f"dtype={self.dtype.name!r}, documents={self.num_documents}, "
            f"tokens={self.num_tokens}, shards={self.num_shards})"
        )

    # ------------------------------------------------------------ documents

    def __getitem__(self, index: int) -> Ids:
        """Document `index` (negative counts from the end): its ids, eos last
        when the shards have one, as a read-only view of the mapped file."""
        n = self.num_documents
        position = operator.index(index)
        if position < 0:
            position += n
        if not 0 <= position < n:
            raise IndexError(f"document {index} of {n}")
        k = bisect.bisect_right(self._first_document, position) - 1
        shard = self._shard(k)
        local = position - self._first_document[k]
        return shard.tokens[shard.offsets[local] : shard.offsets[local + 1]]

    def __iter__(self) -> Iterator[Ids]:
        """Every document in order, each as __getitem__ gives it."""
        block = 1 << 16
        for k in range(len(self._shards)):
            shard = self._shard(k)
            for start in range(0, len(shard.offsets) - 1, block):
                bounds = shard.offsets[start : start + block + 1].tolist()
                for begin, end in zip(bounds, bounds[1:]):
                    yield shard.tokens[begin:end]

    def sample(self, seq_len: int, rng: Any = None, *, count: int | None = None) -> Ids:
        """Training windows: `seq_len` + 1 consecutive tokens of one shard
        (inputs ``w[:-1]``, targets ``w[1:]``), starting at a position drawn
        uniformly from every position of the folder where such a window fits
        inside one shard. A window crosses document ends freely (the eos
        marks them) but never the end of a shard; a shard of seq_len tokens
        or fewer gives none.

        rng: a numpy.random.Generator, or what numpy.random.default_rng
        takes (a seed; None: fresh entropy). count: None gives one window, a
        read-only view of the mapped file; an int gives a new array of shape
        (count, seq_len + 1). Raises ValueError when seq_len is not positive
        or no shard holds seq_len + 1 tokens.
        """
        if seq_len < 1:
            raise ValueError(f"seq_len must be positive, got {seq_len}")
        if count is not None and count < 0:
            raise ValueError(f"count must be >= 0, got {count}")
        generator = np.random.default_rng(rng)
        cumulative = self._window_starts(seq_len)
        if cumulative[-1] == 0:
            raise ValueError(
                f"no shard holds seq_len + 1 = {seq_len + 1} tokens "
                f"(the largest holds {max((s.tokens for s in self._shards), default=0)})"
            )
        drawn = generator.integers(cumulative[-1], size=1 if count is None else count)
        shards = np.searchsorted(cumulative, drawn, side="right") - 1
        positions = drawn - cumulative[shards]
        if count is None:
            start = int(positions[0])
            return self._shard(int(shards[0])).tokens[start : start + seq_len + 1]
        out = np.empty((count, seq_len + 1), dtype=self.dtype)
        span = np.arange(seq_len + 1)
        for k in np.unique(shards):
            rows = np.flatnonzero(shards == k)
            out[rows] = self._shard(int(k)).tokens[positions[rows, None] + span]
        return out

    def _window_starts(self, seq_len: int) -> npt.NDArray[np.int64]:
        """Cumulative counts of the window starts of each shard (0 first),
        kept for the last seq_len asked for."""
        if self._windows is None or self._windows[0] != seq_len:
            starts = [max(0, s.tokens - seq_len) for s in self._shards]
            self._windows = (seq_len, np.cumsum([0, *starts], dtype=np.int64))
        return self._windows[1]

    # --------------------------------------------------------------- shards

    def _shard(self, k: int) -> _Mapped:
        """Shard k (in manifest order), mapped and checked against the
        manifest; the last MAPPED_SHARDS are kept mapped."""
        with self._lock:
            mapped = self._mapped.get(k)
            if mapped is not None:
                self._mapped.move_to_end(k)
                return mapped
        mapped = self._map(self._shards[k])
        with self._lock:
            self._mapped[k] = mapped
            while len(self._mapped) > MAPPED_SHARDS:
                self._mapped.popitem(last=False)
        return mapped

    def _file_sizes(self, shard: _Shard) -> tuple[int, int]:
        ids = shard.tokens * self.dtype.itemsize
        offsets = NPY_HEADER_BYTES + (shard.documents + 1) * 8
        if self.shard_format == "npy":
            return NPY_HEADER_BYTES + ids, offsets
        if self.shard_format == "megatron":
            return ids, megatron_index_bytes(shard.documents)
        return ids, offsets

    def _map(self, shard: _Shard) -> _Mapped:
        tokens_path = os.path.join(self.path, shard.tokens_file)
        offsets_path = os.path.join(self.path, shard.offsets_file)
        if self.shard_format == "npy":
            tokens = np.asarray(np.load(tokens_path, mmap_mode="r"))
            if tokens.dtype != self.dtype or tokens.shape != (shard.tokens,):
                raise ValueError(
                    f"{tokens_path}: {tokens.dtype.name} {tokens.shape} where the manifest gives "
                    f"{self.dtype.name} ({shard.tokens},)"
                )
        else:
            tokens = map_raw(tokens_path, self.dtype, shard.tokens)
        if self.shard_format == "megatron":
            offsets = megatron_offsets(offsets_path, self.dtype, shard.documents)
        else:
            offsets = np.asarray(np.load(offsets_path, mmap_mode="r"))
            if offsets.dtype != np.dtype("<i8") or offsets.shape != (shard.documents + 1,):
                raise ValueError(
                    f"{offsets_path}: not the int64 offsets of {shard.documents} documents"
                )
        check_offsets(offsets_path, offsets, shard.tokens)
        return _Mapped(tokens, offsets)


def read_manifest(path: str) -> dict[str, Any]:
    """manifest.json of a shard folder, checked to be one write_shards writes."""
    name = os.path.join(path, MANIFEST)
    if not os.path.exists(name):
        raise FileNotFoundError(f"{path}: no {MANIFEST} (not a folder of write_shards' shards)")
    with builtins.open(name, encoding="utf-8") as f:
        try:
            manifest = json.load(f)
        except json.JSONDecodeError as error:
            raise ValueError(f"{name}: not JSON ({error})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != "token shards":
        raise ValueError(f"{name}: not a shard manifest")
    if manifest.get("version") != 1:
        raise ValueError(
            f"{name}: manifest version {manifest.get('version')!r}, this reader knows 1"
        )
    if manifest.get("shard_format", "npy") not in FORMATS:
        raise ValueError(f"{name}: unknown shard_format {manifest['shard_format']!r}")
    if manifest.get("dtype") not in DTYPES:
        raise ValueError(f"{name}: unknown dtype {manifest.get('dtype')!r}")
    groups = manifest.get("groups")
    if (
        not isinstance(manifest.get("complete"), bool)
        or not isinstance(manifest.get("eos", ""), int | None)
        or not isinstance(groups, list)
        or not all(isinstance(g, dict) and isinstance(g.get("group"), int) for g in groups)
    ):
        raise ValueError(f"{name}: not a shard manifest (complete, eos or groups missing)")
    return manifest


def listed_shards(manifest: dict[str, Any], name: str) -> list[_Shard]:
    """The shards a manifest lists, in order, checked to be plain file names
    in the folder with counts."""
    try:
        listed = [
            _Shard(s["tokens_file"], s["offsets_file"], s["documents"], s["tokens"])
            for g in manifest["groups"]
            for s in g["shards"]
        ]
    except (KeyError, TypeError):
        raise ValueError(
            f"{name}: not a shard manifest (a group or shard without its fields)"
        ) from None
    for shard in listed:
        for file in (shard.tokens_file, shard.offsets_file):
            if (
                not isinstance(file, str)
                or os.path.basename(file) != file
                or file in ("", ".", "..")
            ):
                raise ValueError(f"{name}: {file!r} is no file name in the folder")
        for count in (shard.documents, shard.tokens):
            if not isinstance(count, int) or count < 0:
                raise ValueError(f"{name}: {count!r} is no count of documents or tokens")
    return listed


def megatron_index_bytes(documents: int) -> int:
    return len(MEGATRON_MAGIC) + MEGATRON_HEADER.itemsize + documents * 12 + (documents + 1) * 8


def map_raw(path: str, dtype: np.dtype[Any], count: int) -> Ids:
    """A headerless file of `count` values, mapped read-only."""
    if count == 0:  # an empty file cannot be mapped
        empty = np.zeros(0, dtype=dtype)
        empty.flags.writeable = False
        return empty
    return np.asarray(np.memmap(path, dtype=dtype, mode="r", shape=(count,)))


def megatron_offsets(path: str, dtype: np.dtype[Any], documents: int) -> npt.NDArray[np.int64]:
    """The token offsets (documents + 1, from 0) of a Megatron-style index of
    one sequence per document, after checking its header and pointers."""
    index = np.memmap(path, dtype=np.uint8, mode="r")
    at = len(MEGATRON_MAGIC)
    if bytes(index[:at]) != MEGATRON_MAGIC:
        raise ValueError(f"{path}: not a Megatron index (no MMIDIDX magic)")
    header = np.frombuffer(index, dtype=MEGATRON_HEADER, count=1, offset=at)[0]
    at += MEGATRON_HEADER.itemsize
    if int(header["version"]) != 1:
        raise ValueError(f"{path}: Megatron index version {int(header['version'])}, not 1")
    if MEGATRON_CODES.get(int(header["code"])) != dtype.name:
        raise ValueError(
            f"{path}: dtype code {int(header['code'])} where the manifest gives {dtype.name}"
        )
    n = int(header["sequences"])
    if n != documents or int(header["documents"]) != documents + 1:
        raise ValueError(f"{path}: {n} sequences where the manifest gives {documents} documents")
    sizes = np.frombuffer(index, dtype="<i4", count=n, offset=at).astype(np.int64)
    pointers = np.frombuffer(index, dtype="<i8", count=n, offset=at + 4 * n)
    document_index = np.frombuffer(index, dtype="<i8", count=n + 1, offset=at + 12 * n)
    if not np.array_equal(document_index, np.arange(n + 1)):
        raise ValueError(f"{path}: not one sequence per document")
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    if not np.array_equal(pointers, offsets[:-1] * dtype.itemsize):
        raise ValueError(f"{path}: the pointers do not follow the sizes")
    offsets.flags.writeable = False
    return offsets


def check_offsets(path: str, offsets: npt.NDArray[np.int64], tokens: int) -> None:
    if offsets[0] != 0 or offsets[-1] != tokens or np.any(np.diff(offsets) < 0):
        raise ValueError(f"{path}: the document offsets do not run from 0 to {tokens} tokens")
