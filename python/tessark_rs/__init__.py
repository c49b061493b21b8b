"""Byte-level BPE tokenization and training, in native code.

Tokenizers: ``BPETokenizer`` (tiktoken rank files and byte-level
``tokenizer.json`` files) and ``SentencePieceTokenizer`` (``tokenizer.json``
files whose BPE model has byte fallback); ``load_hf_json`` picks the class for
in-memory contents. Both encode one document, batches and whole files, decode
to bytes or str, look tokens up, may be used from any number of threads at
once, and pickle. Training: ``train_bpe``. File sources: ``TextFileSource``,
``JsonlFileSource``. Every public name is the extension's (``_native``);
the reader of written shards is ``tessark_rs.shards``.
"""

from importlib import metadata as _metadata

from tessark_rs._native import *  # noqa: F403
from tessark_rs._native import __all__ as __all__

try:
    __version__: str = _metadata.version("tessark_rs")
except _metadata.PackageNotFoundError:  # imported from a build tree, not installed
    __version__ = "0+unknown"


def __getattr__(name: str) -> object:
    # tessark_rs.shards (the shard reader) is imported when first used: it
    # needs NumPy, which the rest of `import tessark_rs` does not load.
    if name == "shards":
        import importlib

        return importlib.import_module("tessark_rs.shards")
    raise AttributeError(f"module 'tessark_rs' has no attribute {name!r}")
