"""Type stubs of the extension module; the package ``tessark_rs`` re-exports
every public name."""

from collections.abc import Callable, Collection, Iterable, Iterator, Mapping, Sequence, Set
from os import PathLike
from typing import Any, Literal, Self, TypedDict, final

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

__all__ = [
    "train_bpe",
    "FileSource",
    "TextFileSource",
    "JsonlFileSource",
    "file_source",
    "PretokenizerIter",
    "BPETokenizer",
    "SentencePieceTokenizer",
    "ArrowRows",
    "pretokenizer",
    "pretokenized_counts",
    "save_counts",
    "load_counts",
    "load_hf_json",
    "plan_shard_groups",
    "write_shard_manifest",
    "set_max_threads",
    "get_max_threads",
    "FileReadError",
    "MissingFileError",
    "FileAccessError",
    "FileWriteError",
]

_Path = str | PathLike[str]
# Token ids: a sequence of int, or a 1-D uint32 array (read in place).
_Ids = Sequence[int] | npt.NDArray[np.uint32]
# Rows of token ids: what encode_batch returns (an awkward.Array, a list of
# NumPy arrays without awkward, Arrow lists of integers), or any sequence of
# id sequences.
_Rows = Sequence[_Ids] | Any
# What encode_batch and encode_files return: an awkward.Array of
# `n * var * uint32`, or a list of uint32 arrays when awkward is missing;
# with output="arrow" a pyarrow.LargeListArray of uint32 (ArrowRows without
# pyarrow).
_TokenRows = Any
# output: the default rows (awkward) or Arrow rows.
_Output = Literal["awkward", "arrow"] | None
# allowed_special / disallowed_special: "all", or the special tokens named
# (None: not given).
_Allowed = Literal["all"] | Set[str]
_Disallowed = Literal["all"] | Collection[str]
# A progress argument: shown or not, or a callable taking (bytes_done,
# bytes_total, documents, tokens, elapsed_seconds).
_Progress = bool | Callable[[int, int, int, int, float], object]
# format: read paths by their names (None), or all as JSON Lines / plain text.
_Format = Literal["jsonl", "text"] | None

class _TiktokenSettings(TypedDict):
    """What save_tiktoken returns: tiktoken.Encoding's other arguments."""

    pat_str: str
    special_tokens: dict[str, int]

@disjoint_base
class FileSource:
    """Base class of TextFileSource and JsonlFileSource."""

    def __reduce__(self) -> tuple[Any, ...]: ...

# A file source, a path or paths (directories and glob patterns expanded).
_Source = FileSource | _Path | Sequence[_Path]

@final
class TextFileSource(FileSource):
    def __new__(
        cls, paths: Sequence[_Path], separator: bytes | bytearray | Sequence[int] | None = None
    ) -> Self: ...

@final
class JsonlFileSource(FileSource):
    def __new__(cls, paths: Sequence[_Path], field: str = "text") -> Self: ...

def file_source(
    inputs: _Source,
    *,
    format: _Format = None,
    field: str = "text",
    separator: bytes | bytearray | Sequence[int] | None = None,
) -> TextFileSource | JsonlFileSource: ...

@final
class PretokenizerIter(Iterator[bytes]):
    def __iter__(self) -> PretokenizerIter: ...
    def __next__(self) -> bytes: ...

@final
class ArrowRows:
    """Rows of token ids as Arrow data (large_list<uint32>), exported
    through the Arrow PyCapsule interface without a copy."""

    def __len__(self) -> int: ...
    def __arrow_c_array__(
        self, requested_schema: object | None = None
    ) -> tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    @staticmethod
    def _live_columns() -> int: ...

class _Tokenizer:
    """What both tokenizer classes have (not a class at runtime)."""

    @property
    def vocab_size(self) -> int: ...
    @property
    def vocab(self) -> Mapping[int, bytes]: ...
    @property
    def merges(self) -> tuple[tuple[bytes, bytes], ...]: ...
    @property
    def special_tokens(self) -> Mapping[str, int]: ...
    def encode_batch(
        self,
        inputs: Sequence[str | None] | Sequence[bytes | bytearray | None] | Any,
        *,
        allowed_special: _Allowed | None = None,
        disallowed_special: _Disallowed | None = None,
        skip_nulls: bool = False,
        output: _Output = None,
        add_special_tokens: bool = False,
        num_threads: int | None = None,
    ) -> _TokenRows: ...
    def encode_files(
        self,
        source: _Source,
        *,
        allowed_special: _Allowed | None = None,
        disallowed_special: _Disallowed | None = None,
        progress: _Progress = True,
        format: _Format = None,
        output: _Output = None,
        add_special_tokens: bool = False,
        num_threads: int | None = None,
    ) -> _TokenRows: ...
    def write_shards(
        self,
        source: _Source,
        out_dir: _Path,
        *,
        eos: str | int | None = None,
        dtype: str | type[np.unsignedinteger[Any]] | np.dtype[Any] | None = None,
        shard_tokens: int = 134217728,
        threads: int | None = None,
        progress: _Progress = True,
        group_bytes: int = 1073741824,
        window_bytes: int = 33554432,
        groups: Sequence[int] | None = None,
        allowed_special: _Allowed | tuple[()] | None = None,
        disallowed_special: _Disallowed | None = None,
        format: _Format = None,
        shard_format: Literal["npy", "megatron", "flat"] = "npy",
        verify: Literal["checksum", "size"] = "checksum",
        add_special_tokens: bool = False,
    ) -> dict[str, Any]: ...
    def decode(self, tokens: _Ids, *, skip_special_tokens: bool = False) -> bytes: ...
    def decode_str(
        self, tokens: _Ids, *, errors: str = "replace", skip_special_tokens: bool = False
    ) -> str: ...
    def decode_batch(
        self, rows: _Rows, *, skip_special_tokens: bool = False, num_threads: int | None = None
    ) -> list[bytes]: ...
    def decode_str_batch(
        self,
        rows: _Rows,
        *,
        errors: str = "replace",
        skip_special_tokens: bool = False,
        num_threads: int | None = None,
    ) -> list[str]: ...
    def save(self, path: _Path) -> None: ...
    def save_pretrained(
        self, folder: _Path, *, model_max_length: int | None = None
    ) -> tuple[str, str]: ...
    def token_to_id(self, token: bytes | str) -> int | None: ...
    def id_to_token(self, id: int) -> bytes | None: ...
    def encode_single_token(self, token: bytes | str) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class BPETokenizer(_Tokenizer):
    def __init__(self) -> None: ...
    @staticmethod
    def from_tiktoken(
        path: _Path, *, pattern: str | None = None, special_tokens: Mapping[str, int] | None = None
    ) -> BPETokenizer: ...
    @staticmethod
    def from_hf(path: _Path) -> BPETokenizer: ...
    @classmethod
    def from_pretrained(cls, repo_id: str, *, revision: str | None = None) -> BPETokenizer: ...
    @staticmethod
    def from_vocab(
        vocab: Mapping[int, bytes],
        merges: Sequence[tuple[bytes, bytes]],
        *,
        pattern: str | None = "r50k",
        special_tokens: Mapping[str, int] | None = None,
    ) -> BPETokenizer: ...
    def encode(
        self,
        input: str | bytes | bytearray,
        *,
        allowed_special: _Allowed | None = None,
        disallowed_special: _Disallowed | None = None,
        add_special_tokens: bool = False,
    ) -> npt.NDArray[np.uint32]: ...
    def encode_ordinary(self, input: str | bytes | bytearray) -> npt.NDArray[np.uint32]: ...
    def save_tiktoken(self, path: _Path) -> _TiktokenSettings: ...

@final
class SentencePieceTokenizer(_Tokenizer):
    @staticmethod
    def from_hf(path: _Path) -> SentencePieceTokenizer: ...
    @classmethod
    def from_pretrained(
        cls, repo_id: str, *, revision: str | None = None
    ) -> SentencePieceTokenizer: ...
    def encode(
        self,
        input: str,
        *,
        allowed_special: _Allowed | None = None,
        disallowed_special: _Disallowed | None = None,
        add_special_tokens: bool = False,
    ) -> npt.NDArray[np.uint32]: ...
    def encode_ordinary(self, input: str) -> npt.NDArray[np.uint32]: ...
    def encode_no_normalize(self, input: str) -> npt.NDArray[np.uint32]: ...

class FileReadError(OSError, RuntimeError):
    """A file could not be opened or read (errno and strerror set)."""

class MissingFileError(FileNotFoundError, FileReadError):
    """A file that does not exist."""

class FileAccessError(PermissionError, FileReadError):
    """A file the process may not read."""

class FileWriteError(OSError, RuntimeError):
    """A file or folder could not be created, written, synced or renamed."""

# Word counts: pretoken bytes -> count, or (bytes, count) pairs.
_Counts = Mapping[bytes, int] | Iterable[tuple[bytes, int]]
_TrainInput = bytes | _Path | FileSource | _Counts

def train_bpe(
    in_data: _TrainInput,
    vocab_size: int,
    special_tokens: Sequence[str],
    tie_breaking: str = "huggingface",
    separator: bytes | None = None,
    *,
    progress: bool = True,
    pattern: str | None = "r50k",
    min_frequency: int = 0,
    limit_alphabet: int | None = None,
    initial_alphabet: bytes | Iterable[str] | None = None,
    max_token_length: int | None = None,
    special_tokens_first: bool = False,
    continuing_subword_prefix: str | None = None,
    end_of_word_suffix: str | None = None,
    max_words: int | None = None,
    memory_limit: int | None = None,
    spill_dir: _Path | None = None,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]: ...
def pretokenizer(text: bytes) -> PretokenizerIter: ...
def pretokenized_counts(
    text: _TrainInput,
    separator: bytes | None = None,
    *,
    progress: bool = True,
    pattern: str | None = "r50k",
    max_words: int | None = None,
    memory_limit: int | None = None,
    spill_dir: _Path | None = None,
) -> list[tuple[bytes, int]]: ...
def save_counts(counts: _Counts, path: _Path, *, pattern: str | None = "r50k") -> None: ...
def load_counts(path: _Path, *, pattern: str | None = None) -> list[tuple[bytes, int]]: ...
def load_hf_json(data: str | bytes | bytearray) -> BPETokenizer | SentencePieceTokenizer: ...
def plan_shard_groups(
    paths: _Source, group_bytes: int = 1073741824, *, format: _Format = None
) -> list[list[str]]: ...
def write_shard_manifest(out_dir: _Path, manifest: Mapping[str, Any]) -> None: ...
def set_max_threads(max_threads: int | None) -> None: ...
def get_max_threads() -> int: ...
