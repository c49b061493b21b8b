"""Errors a Python user expects: a file the system refuses raises an
exception that is both the OSError of its errno (FileNotFoundError, ...) and
a RuntimeError, from every way of reading a file; error reports show source
positions relative to the project root, never a machine path; a str that
cannot be encoded as UTF-8 raises the codec's UnicodeEncodeError.
"""

import errno
import os
import re

import pytest
import tessark_rs
from conftest import ROOT
from test_tokenizer_class import MAKERS

READERS = {
    "from_tiktoken": lambda p: tessark_rs.BPETokenizer.from_tiktoken(p),
    "BPETokenizer.from_hf": lambda p: tessark_rs.BPETokenizer.from_hf(p),
    "SentencePieceTokenizer.from_hf": lambda p: tessark_rs.SentencePieceTokenizer.from_hf(p),
    "encode_files": lambda p: MAKERS["BPETokenizer"](p.parent).encode_files(p),
    "encode_files(JsonlFileSource)": lambda p: MAKERS["SentencePieceTokenizer"](
        p.parent
    ).encode_files(tessark_rs.JsonlFileSource([p])),
    "train_bpe": lambda p: tessark_rs.train_bpe(p, 300, [], progress=False),
    "train_bpe(TextFileSource)": lambda p: tessark_rs.train_bpe(
        tessark_rs.TextFileSource([p]), 300, [], progress=False
    ),
}


@pytest.mark.parametrize("read", READERS.values(), ids=READERS)
def test_missing_file(read, tmp_path):
    missing = tmp_path / "missing.txt"
    with pytest.raises(FileNotFoundError) as e:
        read(missing)
    assert isinstance(e.value, tessark_rs.MissingFileError)
    assert isinstance(e.value, RuntimeError)  # the class such failures had before
    assert e.value.errno == errno.ENOENT
    assert e.value.strerror == os.strerror(errno.ENOENT)
    assert str(missing) in str(e.value) and "No such file or directory" in str(e.value)


@pytest.mark.parametrize("name", READERS)
def test_directory_instead_of_a_file(name, tmp_path):
    """Readers of one file refuse a directory; file encoding and training on a
    file source take the files in it, so a directory without any is a
    missing file."""
    with pytest.raises(tessark_rs.FileReadError) as e:
        READERS[name](tmp_path)
    assert isinstance(e.value, OSError) and isinstance(e.value, RuntimeError)
    if name.startswith("encode_files") or name.endswith("FileSource)"):
        assert isinstance(e.value, tessark_rs.MissingFileError)
        assert f"{tmp_path}: no file in the directory" in str(e.value)
    else:
        assert e.value.errno == errno.EISDIR


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file(tmp_path):
    path = tmp_path / "locked.tiktoken"
    path.write_bytes(b"")
    path.chmod(0)
    with pytest.raises(PermissionError) as e:
        tessark_rs.BPETokenizer.from_tiktoken(path)
    assert isinstance(e.value, tessark_rs.FileAccessError) and isinstance(e.value, RuntimeError)


def test_reports_name_positions_relative_to_the_project(tmp_path):
    path = tmp_path / "bad.tiktoken"
    path.write_bytes(b"IQ== 0\nIg== x\n")
    with pytest.raises(RuntimeError) as e:
        tessark_rs.BPETokenizer.from_tiktoken(path)
    text = str(e.value)
    location = text.split("\n\nLocation:\n    ")[1]
    assert re.fullmatch(r"src/load_tokenizer/rank_file\.cpp:\d+:\d+", location), location
    assert str(ROOT) not in text


@pytest.mark.parametrize(
    "call",
    [
        lambda tok: tok.encode("ab\ud800"),
        lambda tok: tok.encode_batch(["ok", "ab\ud800"]),
        lambda tok: tok.token_to_id("ab\ud800"),
    ],
)
@pytest.mark.parametrize("name", MAKERS)
def test_lone_surrogates_raise_the_codec_error(call, name, tmp_path):
    tok = MAKERS[name](tmp_path)
    with pytest.raises(UnicodeEncodeError) as e:
        call(tok)
    assert e.value.start == 2 and e.value.reason == "surrogates not allowed"
    assert "in position 2" in str(e.value)


# Out of memory in the native code: a MemoryError that says so (it had no
# message). The child lowers its address-space limit after making its input.
MEMORY_CHILD = r"""
import resource, tessark_rs
tok = tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
text = b"a" * (64 << 20)
tok.encode(b"warm up")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (96 << 20), hard))
try:
    tok.encode(text)
    print("no error")
except MemoryError as e:
    print("MemoryError:", e)
"""


@pytest.mark.timeout(60)
def test_memory_errors_have_a_message():
    import subprocess
    import sys

    from conftest import CHILD_TIMEOUT

    done = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("MemoryError: out of memory"), done.stdout


@pytest.mark.timeout(60)
def test_a_full_disk_is_a_write_error(tmp_path):
    # ENOSPC while shards are written: FileWriteError naming the file (it was
    # FileReadError, as if the input could not be read).
    import subprocess

    from conftest import byte_tokenizer

    out = tmp_path / "small"
    out.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(out)], capture_output=True
    )
    if done.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + done.stderr.decode()[-200:])
    try:
        corpus = tmp_path / "in.jsonl"
        corpus.write_text('{"text": "a line of text"}\n' * 50_000)
        with pytest.raises(tessark_rs.FileWriteError) as raised:
            byte_tokenizer().write_shards(corpus, out, progress=False)
        assert raised.value.errno == errno.ENOSPC and str(out) in str(raised.value)
        assert not isinstance(raised.value, tessark_rs.FileReadError)
    finally:
        subprocess.run(["umount", str(out)], check=True)
