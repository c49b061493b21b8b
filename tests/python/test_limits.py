"""The size limits are errors before any work: a document longer than
4294967295 bytes (the merge routines link a pretoken's symbols by 32-bit
positions, and a pretoken can be as long as its document) is a ValueError
naming the document or file. Files are sparse, so the checks cost no memory;
the tests that need a 4 GiB buffer in memory are marked slow."""

import base64
import os

import pytest
import tessark_rs

LIMIT = 2**32 - 1


@pytest.fixture
def tokenizer(tmp_path):
    """Every byte a token, no merges."""
    ranks = tmp_path / "bytes.tiktoken"
    ranks.write_bytes(b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256)))
    return tessark_rs.BPETokenizer.from_tiktoken(
        str(ranks), pattern="r50k", special_tokens={"<|endoftext|>": 256}
    )


def sparse_file(path, size, head=b""):
    with open(path, "wb") as f:
        f.write(head)
    os.truncate(path, size)
    return path


def test_file_past_the_limit_is_refused_before_work(tmp_path, tokenizer):
    at_limit = sparse_file(tmp_path / "at_limit.txt", LIMIT + 1)
    with pytest.raises(ValueError) as e:
        tokenizer.encode_files([str(at_limit)])
    assert str(e.value) == (
        f"{at_limit}: a document of {LIMIT + 1} bytes is longer than the limit of {LIMIT} bytes"
    )


@pytest.mark.slow
@pytest.mark.timeout(300)
def test_a_json_lines_line_past_the_limit_is_refused_before_it_is_parsed(tmp_path, tokenizer):
    # It was copied and handed to the JSON parser (gigabytes allocated, then
    # the parser's own capacity error, or a MemoryError). Slow: finding the
    # line's end reads 4 GiB of the (sparse) file's pages.
    path = sparse_file(tmp_path / "long.jsonl", LIMIT + 100, head=b'{"text": "a"}\n{"text": "')
    for call in (tokenizer.encode_files, lambda p: tokenizer.write_shards(p, tmp_path / "out")):
        with pytest.raises(ValueError) as e:
            call(str(path))
        assert str(e.value) == f"{path}: line 2: a line longer than the limit of {LIMIT} bytes"


@pytest.mark.slow
@pytest.mark.timeout(600)
def test_documents_past_the_limit_are_refused(tmp_path, tokenizer):
    big = bytes(LIMIT + 1)
    message = f"a document of {LIMIT + 1} bytes is longer than the limit of {LIMIT} bytes"
    with pytest.raises(ValueError, match=message):
        tokenizer.encode(big)
    with pytest.raises(ValueError, match=f"^document 1: {message}$"):
        tokenizer.encode_batch([b"small", big])
    del big
    # A document inside a file, cut out by a separator.
    path = sparse_file(tmp_path / "separated.txt", LIMIT + 10, head=b"first\n\n")
    source = tessark_rs.TextFileSource([str(path)], separator=b"\n\n")
    with pytest.raises(ValueError, match=f"^{path}: {message[:13]}"):
        tokenizer.encode_files(source)


@pytest.mark.slow
@pytest.mark.timeout(900)
@pytest.mark.skipif(
    __import__("shutil").which("zstd") is None, reason="the zstd tool is not installed"
)
def test_a_line_past_the_limit_in_a_compressed_file_is_refused(tmp_path, tokenizer):
    # A compressed JSON Lines file whose second line is longer than the limit:
    # write_shards reads it as a stream, and refuses the line once the limit is
    # read without its end (before, the reader asked for twice the limit,
    # which ran out of memory where the line itself would have fitted).
    import json
    import subprocess

    path = tmp_path / "long.jsonl.zst"
    with open(path, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-1", "-c"], stdin=subprocess.PIPE, stdout=out)
        zstd.stdin.write(json.dumps({"text": "short"}).encode() + b'\n{"text": "')
        block = b"a" * (64 << 20)
        for _ in range((LIMIT + 10) // len(block) + 1):
            zstd.stdin.write(block)
        zstd.stdin.write(b'"}\n')
        zstd.stdin.close()
        assert zstd.wait() == 0
    with pytest.raises(ValueError) as e:
        tokenizer.write_shards(str(path), str(tmp_path / "out"), progress=False)
    assert str(e.value) == f"{path}: line 2: a line longer than the limit of {LIMIT} bytes"
