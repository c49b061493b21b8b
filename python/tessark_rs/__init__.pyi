from tessark_rs._native import BPETokenizer as BPETokenizer
from tessark_rs._native import FileAccessError as FileAccessError
from tessark_rs._native import FileReadError as FileReadError
from tessark_rs._native import FileSource as FileSource
from tessark_rs._native import JsonlFileSource as JsonlFileSource
from tessark_rs._native import MissingFileError as MissingFileError
from tessark_rs._native import PretokenizerIter as PretokenizerIter
from tessark_rs._native import SentencePieceTokenizer as SentencePieceTokenizer
from tessark_rs._native import TextFileSource as TextFileSource
from tessark_rs._native import load_hf_json as load_hf_json
from tessark_rs._native import pretokenized_counts as pretokenized_counts
from tessark_rs._native import pretokenizer as pretokenizer
from tessark_rs._native import train_bpe as train_bpe

__version__: str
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
