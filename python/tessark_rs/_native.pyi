"""Type stubs of the extension module; the package ``tessark_rs`` re-exports
every public name."""

from collections.abc import Collection, Iterator, Mapping, Sequence
from collections.abc import Set as AbstractSet
from os import PathLike
from typing import Any, Literal, Self, final

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

__all__ = [
    "train_bpe",
    "FileSource",
    "TextFileSource",
    "JsonlFileSource",
    "PretokenizerIter",
    "BPETokenizer",
    "SentencePieceTokenizer",
    "pretokenizer",
    "pretokenized_counts",
    "load_hf_json",
    "FileReadError",
    "MissingFileError",
    "FileAccessError",
]

_Path = str | PathLike[str]
# Token ids: a sequence of int, or a 1-D uint32 array (read in place).
_Ids = Sequence[int] | npt.NDArray[np.uint32]
# Rows of token ids: what encode_batch returns (an awkward.Array, or a list of
# NumPy arrays without awkward), or any sequence of id sequences.
_Rows = Sequence[_Ids] | Any
# What encode_batch and encode_files return: an awkward.Array of
# `n * var * uint32`, or a list of uint32 arrays when awkward is missing.
_TokenRows = Any
# allowed_special / disallowed_special: "all", or the special tokens named.
_Allowed = Literal["all"] | AbstractSet[str]
_Disallowed = Literal["all"] | Collection[str]

@disjoint_base
class FileSource:
    """Base class of TextFileSource and JsonlFileSource."""

    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class TextFileSource(FileSource):
    def __new__(
        cls, paths: Sequence[_Path], separator: bytes | bytearray | Sequence[int] | None = None
    ) -> Self: ...

@final
class JsonlFileSource(FileSource):
    def __new__(cls, paths: Sequence[_Path], field: str = "text") -> Self: ...

@final
class PretokenizerIter(Iterator[bytes]):
    def __iter__(self) -> PretokenizerIter: ...
    def __next__(self) -> bytes: ...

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
        inputs: Sequence[str] | Sequence[bytes | bytearray] | Any,
        *,
        allowed_special: _Allowed = "all",
        disallowed_special: _Disallowed = (),
    ) -> _TokenRows: ...
    def encode_files(
        self,
        source: FileSource | _Path | Sequence[_Path],
        *,
        allowed_special: _Allowed = "all",
        disallowed_special: _Disallowed = (),
    ) -> _TokenRows: ...
    def decode(self, tokens: _Ids, *, skip_special_tokens: bool = False) -> bytes: ...
    def decode_str(
        self, tokens: _Ids, *, errors: str = "replace", skip_special_tokens: bool = False
    ) -> str: ...
    def decode_batch(self, rows: _Rows, *, skip_special_tokens: bool = False) -> list[bytes]: ...
    def decode_str_batch(
        self, rows: _Rows, *, errors: str = "replace", skip_special_tokens: bool = False
    ) -> list[str]: ...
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
    def encode(
        self,
        input: str | bytes | bytearray,
        *,
        allowed_special: _Allowed = "all",
        disallowed_special: _Disallowed = (),
    ) -> npt.NDArray[np.uint32]: ...
    def encode_ordinary(self, input: str | bytes | bytearray) -> npt.NDArray[np.uint32]: ...

@final
class SentencePieceTokenizer(_Tokenizer):
    @staticmethod
    def from_hf(path: _Path) -> SentencePieceTokenizer: ...
    def encode(
        self, input: str, *, allowed_special: _Allowed = "all", disallowed_special: _Disallowed = ()
    ) -> npt.NDArray[np.uint32]: ...
    def encode_ordinary(self, input: str) -> npt.NDArray[np.uint32]: ...
    def encode_no_normalize(self, input: str) -> npt.NDArray[np.uint32]: ...

class FileReadError(OSError, RuntimeError):
    """A file could not be opened or read (errno and strerror set)."""

class MissingFileError(FileNotFoundError, FileReadError):
    """A file that does not exist."""

class FileAccessError(PermissionError, FileReadError):
    """A file the process may not read."""

def train_bpe(
    in_data: bytes | _Path | FileSource,
    vocab_size: int,
    special_tokens: Sequence[str],
    tie_breaking: str = "huggingface",
    separator: bytes | None = None,
    *,
    progress: bool = True,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]: ...
def pretokenizer(text: bytes) -> PretokenizerIter: ...
def pretokenized_counts(
    text: bytes, separator: bytes | None = None, *, progress: bool = True
) -> list[tuple[bytes, int]]: ...
def load_hf_json(data: str | bytes | bytearray) -> BPETokenizer | SentencePieceTokenizer: ...
