"""FileSource, TextFileSource and JsonlFileSource: construction, argument
errors, the class rules, and reprs (the one place where what a source took
from its arguments shows: the path count, the separator decoded with
replacement and escaped, the field)."""

import inspect
import pathlib
import random

import pytest
import tessark_rs as t


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: t.TextFileSource([]), "TextFileSource(paths=[0 files])"),
        (lambda: t.TextFileSource(["a"]), "TextFileSource(paths=[1 files])"),
        (lambda: t.TextFileSource(["a", "a"], None), "TextFileSource(paths=[2 files])"),
        (
            lambda: t.TextFileSource([], separator=b""),
            'TextFileSource(paths=[0 files], separator="")',
        ),
        (
            lambda: t.TextFileSource([], separator=b"\xff"),
            'TextFileSource(paths=[0 files], separator="\ufffd")',
        ),
        (
            lambda: t.TextFileSource([], b"<|endoftext|>"),
            'TextFileSource(paths=[0 files], separator="<|endoftext|>")',
        ),
        (
            lambda: t.TextFileSource([], separator=b'\n\n\r\t\0"\\'),
            'TextFileSource(paths=[0 files], separator="\\n\\n\\r\\t\\0\\"\\\\")',
        ),
        (
            lambda: t.TextFileSource([], separator=b"\x01\xc2\xa0\xe2\x80\x8b\xee\x80\x80 x"),
            'TextFileSource(paths=[0 files], separator="\\u{1}\\u{a0}\\u{200b}\\u{e000} x")',
        ),
        (
            lambda: t.TextFileSource([], separator=bytearray(b"ab")),
            'TextFileSource(paths=[0 files], separator="ab")',
        ),
        (
            lambda: t.TextFileSource([], separator=[0x3C, 0x7C]),
            'TextFileSource(paths=[0 files], separator="<|")',
        ),
        (
            lambda: t.TextFileSource([], separator=(0xE2, 0x82, 0xAC)),
            'TextFileSource(paths=[0 files], separator="\u20ac")',
        ),
        (
            lambda: t.TextFileSource([], separator=memoryview(b"mv")),
            'TextFileSource(paths=[0 files], separator="mv")',
        ),
        (lambda: t.JsonlFileSource(["a", "b"]), 'JsonlFileSource(paths=[2 files], field="text")'),
        (
            lambda: t.JsonlFileSource(paths=("a",), field="body"),
            'JsonlFileSource(paths=[1 files], field="body")',
        ),
        (
            lambda: t.JsonlFileSource([], field='a"b\\\t\x7f\u00e9'),
            'JsonlFileSource(paths=[0 files], field="a\\"b\\\\\\t\\u{7f}\u00e9")',
        ),
        (lambda: t.JsonlFileSource([], field=""), 'JsonlFileSource(paths=[0 files], field="")'),
    ],
)
def test_repr(make, expected):
    assert repr(make()) == expected


# Printable in every Unicode version involved, or plainly not printable.
_PIECES = [
    b"a",
    b"Z",
    b" ",
    b"\x00",
    b"\x1f",
    b"\x7f",
    b'"',
    b"\\",
    b"\n",
    b"\t",
    b"\r",
    "é".encode(),
    "€".encode(),
    "😀".encode(),
    "\u00a0".encode(),
    "\u200b".encode(),
    "\ue000".encode(),
    "\u2028".encode(),
    "\ufffd".encode(),
]


def _escaped(text):
    """The quoted notation of the repr, written out in Python."""
    out = []
    for ch in text:
        out.append(
            {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}.get(ch)
            or (ch if ch.isprintable() else f"\\u{{{ord(ch):x}}}")
        )
    return '"' + "".join(out) + '"'


def test_separator_repr_decodes_like_python_with_replacement():
    rng = random.Random(1234)
    for _ in range(3000):
        sep = b""
        for _ in range(rng.randint(0, 12)):
            if rng.random() < 0.4:
                sep += bytes([rng.randint(0x80, 0xFF)])
            elif rng.random() < 0.2:
                sep += rng.choice(_PIECES)[:-1] or b"\xc3"  # a cut sequence
            else:
                sep += rng.choice(_PIECES)
        expected = (
            f"TextFileSource(paths=[0 files], separator={_escaped(sep.decode('utf-8', 'replace'))})"
        )
        assert repr(t.TextFileSource([], separator=sep)) == expected, sep


class _PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class _Sequence:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return f"file{i}.txt"


@pytest.mark.parametrize(
    "paths, count",
    [
        ([], 0),
        (["a.txt"], 1),
        (("a", "b"), 2),
        ([pathlib.Path("x.jsonl"), _PathLike("y")], 2),
        (_Sequence(), 3),
        (["a\udcff.txt"], 1),
        (["same", "same", "same"], 3),
    ],
)
def test_paths_accepted(paths, count):
    assert repr(t.TextFileSource(paths)) == f"TextFileSource(paths=[{count} files])"
    assert repr(t.JsonlFileSource(paths)).startswith(f"JsonlFileSource(paths=[{count} files]")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: t.TextFileSource("a.txt"), TypeError, "argument 'paths'"),
        (lambda: t.JsonlFileSource("a.jsonl"), TypeError, "argument 'paths'"),
        (lambda: t.TextFileSource(pathlib.Path("a.txt")), TypeError, "argument 'paths'"),
        (lambda: t.TextFileSource(b"a.txt"), TypeError, "argument 'paths'"),
        (lambda: t.TextFileSource(None), TypeError, "argument 'paths'"),
        (lambda: t.TextFileSource({"a.txt"}), TypeError, "argument 'paths'"),
        (lambda: t.TextFileSource([1]), TypeError, "argument 'paths': item 0"),
        (lambda: t.TextFileSource(["a", b"b"]), TypeError, "argument 'paths': item 1"),
        (lambda: t.TextFileSource([_PathLike(b"bytes")]), TypeError, "argument 'paths': item 0"),
        (lambda: t.TextFileSource(["\ud800"]), UnicodeEncodeError, "argument 'paths'"),
        (lambda: t.TextFileSource([], separator="\n"), TypeError, "argument 'separator'"),
        (lambda: t.TextFileSource([], separator=10), TypeError, "argument 'separator'"),
        (lambda: t.TextFileSource([], separator=["a"]), TypeError, "argument 'separator'"),
        (lambda: t.TextFileSource([], separator=[256]), OverflowError, "argument 'separator'"),
        (lambda: t.TextFileSource([], separator=[-1]), OverflowError, "argument 'separator'"),
        (lambda: t.JsonlFileSource([], field=b"text"), TypeError, "argument 'field'"),
        (lambda: t.JsonlFileSource([], field=None), TypeError, "argument 'field'"),
        (lambda: t.JsonlFileSource([], field="\ud800"), UnicodeEncodeError, "argument 'field'"),
        (lambda: t.TextFileSource(), TypeError, "'paths'"),
        (lambda: t.TextFileSource([], b"x", 3), TypeError, "TextFileSource()"),
        (lambda: t.TextFileSource([], sep=b"x"), TypeError, "'sep'"),
        (lambda: t.JsonlFileSource([], paths=[]), TypeError, "'paths'"),
    ],
)
def test_argument_errors_name_the_parameter(call, error, text):
    """The parameter is named in the message, or for a codec's error (whose
    message names the position) in a note."""
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_class_rules():
    with pytest.raises(TypeError):
        t.FileSource()

    class Custom(t.FileSource):
        pass

    assert issubclass(Custom, t.FileSource)
    for final in (t.TextFileSource, t.JsonlFileSource):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})
    assert isinstance(t.TextFileSource([]), t.FileSource)
    assert isinstance(t.JsonlFileSource([]), t.FileSource)
    assert not isinstance(t.TextFileSource([]), t.JsonlFileSource)
    source = t.TextFileSource(["a"])
    with pytest.raises(AttributeError):
        source.paths = []


def test_signatures():
    assert str(inspect.signature(t.TextFileSource)) == "(paths, separator=None)"
    assert str(inspect.signature(t.JsonlFileSource)) == "(paths, field='text')"


def test_missing_paths_are_not_checked_at_construction(tmp_path):
    source = t.JsonlFileSource([tmp_path / "does-not-exist.jsonl"])
    assert repr(source) == 'JsonlFileSource(paths=[1 files], field="text")'


def test_file_source_is_what_inputs_stand_for(tmp_path):
    """file_source: the class and files a path, a list, a directory, a
    pattern or a source stand for, read as every reader reads them."""
    (tmp_path / "sub").mkdir()
    for name in ("a.jsonl", "sub/b.json.gz", "sub/.hidden.jsonl"):
        (tmp_path / name).write_bytes(b"")
    jsonl = [str(tmp_path / "a.jsonl"), str(tmp_path / "sub" / "b.json.gz")]
    (tmp_path / "notes.txt").write_text("x")
    cases = [
        ((tmp_path / "sub", jsonl[0]), {}, t.JsonlFileSource([jsonl[1], jsonl[0]])),
        (str(tmp_path / "*.jsonl"), {"field": "body"}, t.JsonlFileSource(jsonl[:1], "body")),
        (
            tmp_path / "notes.txt",
            {"separator": b"\n\n", "field": "body"},
            t.TextFileSource([str(tmp_path / "notes.txt")], b"\n\n"),
        ),
        ([tmp_path / "sub"], {"format": "text"}, t.TextFileSource(jsonl[1:])),
        (
            [tmp_path / "notes.txt"],
            {"format": "jsonl"},
            t.JsonlFileSource([str(tmp_path / "notes.txt")]),
        ),
        (t.TextFileSource([tmp_path / "sub"], b"|"), {}, t.TextFileSource(jsonl[1:], b"|")),
        ([], {}, t.TextFileSource([])),
    ]
    for inputs, kwargs, expected in cases:
        got = t.file_source(inputs, **kwargs)
        assert type(got) is type(expected), (inputs, kwargs)
        assert got.__reduce__() == expected.__reduce__(), (inputs, kwargs)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda d: t.file_source(d / "none-*.jsonl"), t.MissingFileError, "no file matches"),
        (lambda d: t.file_source(d, format="csv"), ValueError, "argument 'format'"),
        (lambda d: t.file_source(d, field=3), TypeError, "argument 'field'"),
        (lambda d: t.file_source(d, separator="x"), TypeError, "argument 'separator'"),
        (lambda d: t.file_source(t.JsonlFileSource([d]), format="jsonl"), ValueError, "own format"),
        (lambda d: t.file_source(42), TypeError, "a path, or a list of paths"),
    ],
)
def test_file_source_errors(call, error, text, tmp_path):
    (tmp_path / "a.jsonl").write_text("")
    with pytest.raises(error, match=text):
        call(tmp_path)
