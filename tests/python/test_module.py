"""The package surface as a whole: the names it exports, their signatures
and the rules every class follows (a docstring on every public class,
function and method; the package as __module__). Each subsystem's own tests
cover its callables."""

import inspect
import subprocess
import sys

import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT

REGISTRY = [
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
CLASSES = [name for name in REGISTRY if name[0].isupper()]
FUNCTIONS = [name for name in REGISTRY if not name[0].isupper()]


def test_exports_exactly_the_public_names():
    assert sorted(tessark_rs.__all__) == sorted(REGISTRY)
    assert tessark_rs.__all__ == tessark_rs._native.__all__
    # Submodules (tessark_rs.ray, once imported) are not the extension's names.
    public = {
        name
        for name, value in vars(tessark_rs).items()
        if not name.startswith("_") and not inspect.ismodule(value)
    }
    assert public == set(REGISTRY)
    assert isinstance(tessark_rs.__version__, str) and tessark_rs.__version__


def test_classes_and_functions():
    for name in CLASSES:
        cls = getattr(tessark_rs, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "tessark_rs"
    for name in FUNCTIONS:
        fn = getattr(tessark_rs, name)
        assert callable(fn) and fn.__name__ == name
        assert fn.__module__ == "tessark_rs"
    assert issubclass(tessark_rs.TextFileSource, tessark_rs.FileSource)
    assert issubclass(tessark_rs.JsonlFileSource, tessark_rs.FileSource)


def public_callables():
    """Every public class and function, and every public method of the
    classes, with its qualified name."""
    for name in REGISTRY:
        obj = getattr(tessark_rs, name)
        yield name, obj
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            for attr in vars(obj):
                if not attr.startswith("_") or attr == "__reduce__":
                    yield f"{name}.{attr}", getattr(obj, attr)


def test_everything_public_has_a_docstring():
    missing = [name for name, obj in public_callables() if not (obj.__doc__ or "").strip()]
    assert missing == []


@pytest.mark.parametrize("name", ["FileSource", "PretokenizerIter", "SentencePieceTokenizer"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(tessark_rs, name)()


@pytest.mark.parametrize(
    "name, subclassable",
    [
        ("FileSource", True),
        ("TextFileSource", False),
        ("JsonlFileSource", False),
        ("PretokenizerIter", False),
        ("BPETokenizer", False),
        ("SentencePieceTokenizer", False),
    ],
)
def test_only_file_source_is_subclassable(name, subclassable):
    base = getattr(tessark_rs, name)
    if subclassable:
        type("Derived", (base,), {})
    else:
        with pytest.raises(TypeError):
            type("Derived", (base,), {})


def test_text_signatures():
    expected = {
        "train_bpe": (
            "(in_data, vocab_size, special_tokens, tie_breaking='huggingface', separator=None, "
            "*, progress=True, pattern='r50k', min_frequency=0, limit_alphabet=None, "
            "initial_alphabet=None, max_token_length=None, special_tokens_first=False, "
            "continuing_subword_prefix=None, end_of_word_suffix=None, max_words=None, "
            "memory_limit=None, spill_dir=None)"
        ),
        "pretokenizer": "(text)",
        "pretokenized_counts": (
            "(text, separator=None, *, progress=True, pattern='r50k', max_words=None, "
            "memory_limit=None, spill_dir=None)"
        ),
        "load_hf_json": "(data)",
        "write_shard_manifest": "(out_dir, manifest)",
        "set_max_threads": "(max_threads)",
        "get_max_threads": "()",
        "plan_shard_groups": "(paths, group_bytes=1073741824, *, format=None)",
        "file_source": "(inputs, *, format=None, field='text', separator=None)",
        "BPETokenizer": "()",
        "TextFileSource": "(paths, separator=None)",
        "JsonlFileSource": "(paths, field='text')",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(tessark_rs, name))) == text, name
    assert str(inspect.signature(tessark_rs.BPETokenizer.from_hf)) == "(path)"
    assert str(inspect.signature(tessark_rs.SentencePieceTokenizer.from_hf)) == "(path)"


def test_ray_module_without_ray_says_how_to_install():
    code = "import sys; sys.modules['ray'] = None\nimport tessark_rs.ray"
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert out.returncode != 0
    assert "ImportError: tessark_rs.ray needs Ray" in out.stderr
    assert "pip install 'tessark_rs[ray]'" in out.stderr
