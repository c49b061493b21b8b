"""`train_bpe` and `pretokenized_counts`.

The merges are compared with HuggingFace `tokenizers` training a byte-level
BPE with the same pretokenizer over the same documents (zero differences
tolerated; 0.23.3's BpeTrainer in a child process, oracle.py), the counts with a `collections.Counter` of the `regex` package's
r50k matches. Console lines go through sys.stdout and sys.stderr (capsys
sees them); thread independence is checked in subprocesses pinned to one CPU.
"""

import collections
import inspect
import io
import os
import shutil
import subprocess
import sys
import textwrap

import oracle
import pytest
import regex
import tessark_rs
from conftest import CHILD_TIMEOUT, CORPUS_FILES, DATA_DIR, ROOT, needs_data
from pretokenizer_reference import R50K_PATTERN
from random_text import random_documents

R50K = regex.compile(R50K_PATTERN)
EOT = "<|endoftext|>"


def joined(documents):
    return EOT.join(documents).encode("utf-8")


# (name of the documents, vocab_size): each HF reference is trained once per session.
HF_CASES = [(name, 8000) for name in CORPUS_FILES] + [("all", 32000)]


@pytest.fixture(scope="session")
def hf_reference():
    """The merges of `tokenizers`' BpeTrainer (0.23.3, the training oracle in
    its own environment) over one corpus file or all of them."""
    reason = oracle.unavailable()
    if reason:
        pytest.skip(reason)
    cache = {}

    def get(name, vocab_size):
        key = (name, vocab_size)
        if key not in cache:
            files = CORPUS_FILES if name == "all" else [name]
            cache[key] = oracle.train_merges(
                [DATA_DIR / "corpus" / f for f in files], vocab_size, [EOT]
            )
        return cache[key]

    return get


def documents_of(corpus, name):
    if name == "all":
        return [d for n in CORPUS_FILES for d in corpus[n]]
    return corpus[name]


@needs_data
@pytest.mark.timeout(900)  # about two minutes for the whole corpus on two cores
@pytest.mark.parametrize("name, vocab_size", HF_CASES)
def test_merges_equal_huggingface(corpus, hf_reference, name, vocab_size):
    docs = documents_of(corpus, name)
    assert not any(EOT in d for d in docs)
    expected = hf_reference(name, vocab_size)
    # HF stops when no pair has a positive count; the comparison is only
    # meaningful while some do.
    assert len(expected) == vocab_size - 257
    vocab, merges = tessark_rs.train_bpe(joined(docs), vocab_size, [EOT])
    assert merges == expected
    assert len(vocab) == vocab_size
    assert vocab[256] == EOT.encode()
    assert all(vocab[257 + k] == left + right for k, (left, right) in enumerate(merges))


def test_signatures():
    sig = inspect.signature(tessark_rs.train_bpe)
    assert str(sig) == (
        "(in_data, vocab_size, special_tokens, tie_breaking='huggingface', separator=None, *, "
        "progress=True)"
    )
    assert sig.parameters["tie_breaking"].default == "huggingface"
    assert sig.parameters["separator"].default is None
    assert sig.parameters["progress"].kind == inspect.Parameter.KEYWORD_ONLY
    assert (
        str(inspect.signature(tessark_rs.pretokenized_counts))
        == "(text, separator=None, *, progress=True)"
    )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(vocab_size=-1), OverflowError, "vocab_size"),
        (dict(vocab_size=2**64), OverflowError, "vocab_size"),
        (dict(vocab_size=300.0), TypeError, "vocab_size"),
        (dict(special_tokens="<|endoftext|>"), TypeError, "special_tokens"),
        (dict(special_tokens=[b"x"]), TypeError, "special_tokens"),
        (dict(special_tokens=None), TypeError, "special_tokens"),
        (dict(tie_breaking=None), TypeError, "tie_breaking"),
        (dict(tie_breaking=1), TypeError, "tie_breaking"),
        (
            dict(tie_breaking="HuggingFace"),
            ValueError,
            "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"HuggingFace\"",
        ),
        (dict(separator="x"), TypeError, "separator"),
        (dict(separator=bytearray(b"x")), TypeError, "separator"),
        (
            dict(in_data=12),
            TypeError,
            "in_data must be bytes, a path, a FileSource, or word counts",
        ),
        (
            dict(in_data=bytearray(b"abc")),
            TypeError,
            "in_data must be bytes, a path, a FileSource, or word counts",
        ),
    ],
)
def test_argument_errors(kwargs, error, message):
    args = dict(in_data=b"abc", vocab_size=300, special_tokens=[]) | kwargs
    with pytest.raises(error) as info:
        tessark_rs.train_bpe(**args)
    assert message in str(info.value)


def test_vocab_size_bound_is_an_assertion_outside_exception():
    caught = None
    try:
        try:
            # Checked before the tie rule and before the input is looked at.
            tessark_rs.train_bpe(12, 2**32, [], "bogus")
        except Exception:  # must not catch it
            pytest.fail("the bound was raised as an Exception")
    except BaseException as e:  # noqa: BLE001
        caught = e
    assert caught is not None and not isinstance(caught, Exception)
    assert "vocab_size must be less than 2^32" in str(caught)
    # The first failing conversion wins: vocab_size before special_tokens.
    with pytest.raises(OverflowError):
        tessark_rs.train_bpe(b"", -1, "x", None, "y")


def test_small_results():
    vocab, merges = tessark_rs.train_bpe(b"", 1000, [EOT])
    assert merges == [] and len(vocab) == 257 and vocab[256] == EOT.encode()
    assert list(vocab) == list(range(257))
    vocab, merges = tessark_rs.train_bpe(b"ab ab ab", 256, [EOT], separator=b"")
    assert merges == [] and len(vocab) == 257
    # Default tie rule is huggingface: the printable pair beats the space pair.
    _, merges = tessark_rs.train_bpe(b"xy z", 257, [])
    assert merges == [(b"x", b"y")]
    _, merges = tessark_rs.train_bpe(b"xy z", 257, [], "raw_token_ids")
    assert merges == [(b" ", b"z")]
    # Special tokens take no part in counting: the separator text is never seen,
    # while a special token inside a document is ordinary text.
    _, merges = tessark_rs.train_bpe(b"ab<|endoftext|>ab", 300, [])
    assert merges == [(b"a", b"b")]
    _, merges = tessark_rs.train_bpe(b"zz<|x|>", 258, ["<|x|>"], separator=b"")
    assert (b"<", b"|") in merges or (b"|", b">") in merges


def test_separator_argument():
    text = b"ab|ab"
    # With "|" as separator the documents are "ab" twice; without splitting
    # the text pretokenizes as "ab", "|", "ab".
    _, split = tessark_rs.train_bpe(text, 1000, [], "raw_token_ids", b"|")
    assert split == [(b"a", b"b")]
    _, whole = tessark_rs.train_bpe(text, 1000, [], "raw_token_ids", b"")
    assert whole == [(b"a", b"b")]
    assert tessark_rs.pretokenized_counts(text, b"") != tessark_rs.pretokenized_counts(text, b"|")


def regex_counts(documents):
    counts = collections.Counter()
    for doc in documents:
        counts.update(m.encode("utf-8") for m in R50K.findall(doc))
    return counts


def test_pretokenized_counts_cases():
    assert sorted(tessark_rs.pretokenized_counts(b"a a a")) == [(b" a", 2), (b"a", 1)]
    a = tessark_rs.pretokenized_counts(b"x y<|endoftext|>x")
    assert sorted(a) == [(b" y", 1), (b"x", 2)]
    assert sorted(tessark_rs.pretokenized_counts(b"x y<|endoftext|>x", None)) == sorted(a)
    assert sorted(tessark_rs.pretokenized_counts(b"x y<|endoftext|>x", EOT.encode())) == sorted(a)
    assert tessark_rs.pretokenized_counts(b"") == []
    for bad in (bytearray(b"x"), None, 12):
        with pytest.raises(TypeError, match="text"):
            tessark_rs.pretokenized_counts(bad)
    with pytest.raises(tessark_rs.MissingFileError):  # a str is a path
        tessark_rs.pretokenized_counts("no such file")
    with pytest.raises(TypeError, match="separator"):
        tessark_rs.pretokenized_counts(b"x", "y")


def test_pretokenized_counts_random_documents():
    docs = random_documents(1234, 3000)
    docs = [d for d in docs if EOT not in d]
    got = tessark_rs.pretokenized_counts(joined(docs))
    assert len(got) == len({piece for piece, _ in got})
    assert dict(got) == regex_counts(docs)


@needs_data
def test_pretokenized_counts_corpus(corpus):
    docs = [d for n in CORPUS_FILES for d in corpus[n]]
    got = tessark_rs.pretokenized_counts(joined(docs))
    assert dict(got) == regex_counts(docs)


def run_python(code, cpus=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    cmd = [sys.executable, "-c", textwrap.dedent(code)]
    if cpus is not None:
        if shutil.which("taskset") is None:
            pytest.skip("taskset is not available")
        cmd = ["taskset", "-c", cpus, *cmd]
    done = subprocess.run(
        cmd, capture_output=True, env=env, check=True, cwd=ROOT, timeout=CHILD_TIMEOUT
    )
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def test_console_lines(capsys):
    tessark_rs.train_bpe(b"hello world<|endoftext|>hello there", 270, [])
    out, err = capsys.readouterr()
    assert out.splitlines() == ["3 unique words", "Starting merges"]
    lines = err.splitlines()
    assert regex.fullmatch(r"Using \d+ threads for pretokenization", lines[0])
    assert regex.fullmatch(r"Pretokenization took \d+(\.\d+)?(s|ms|µs|ns)", lines[1])
    # sys.stderr is not a terminal: the bar is drawn once, when done.
    assert len(lines) == 3
    assert regex.fullmatch(r"\[\d\d:\d\d:\d\d\] \[[█░]+\] \d+/270 \(\d+[smhd]\)", lines[2])
    assert "\r" not in err

    tessark_rs.train_bpe(b"", 300, [])
    assert capsys.readouterr().out.splitlines() == ["0 unique words", "Starting merges"]

    tessark_rs.pretokenized_counts(b"a b")
    out, err = capsys.readouterr()
    assert out == "" and len(err.splitlines()) == 2
    assert err.startswith("Using ")


def test_progress_false_silences_every_line(capsys, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"hi there<|endoftext|>there")
    for in_data in (
        b"hello world<|endoftext|>hello there",
        str(tmp_path / "a.txt"),
        tessark_rs.TextFileSource([tmp_path / "a.txt", tmp_path / "a.txt"]),
    ):
        _, merges = tessark_rs.train_bpe(in_data, 270, [], progress=False)
        assert merges
    assert tessark_rs.pretokenized_counts(b"a a", progress=False) == [(b"a", 1), (b" a", 1)]
    assert capsys.readouterr() == ("", "")
    # Any truth value; keyword only.
    tessark_rs.train_bpe(b"ab", 257, [], progress=0)
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError, match="at most 5 positional"):
        tessark_rs.train_bpe(b"ab", 257, [], "huggingface", None, False)
    with pytest.raises(TypeError, match="at most 2 positional"):
        tessark_rs.pretokenized_counts(b"ab", None, False)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_bar_on_a_terminal_is_redrawn_in_place(monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    tessark_rs.train_bpe(b"hello world<|endoftext|>hello there", 270, [])
    err = terminal.getvalue()
    # The counting lines, then carriage-return redraws ending in an erase to
    # the end of the line; the final state ends the line.
    using, took, bar = err.split("\n", 2)
    assert using.startswith("Using ") and took.startswith("Pretokenization took ")
    assert bar.startswith("\r") and bar.endswith("\x1b[K\n")
    states = bar[:-1].split("\r")[1:]
    assert 1 <= len(states) <= 3
    assert all(state.endswith("\x1b[K") for state in states)
    assert regex.fullmatch(r"\[\d\d:\d\d:\d\d\] \[█+\] \d+/270 \(0s\)\x1b\[K", states[-1])


def test_a_failing_write_is_raised_after_the_call(monkeypatch):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    with pytest.raises(ValueError, match="closed file"):
        tessark_rs.train_bpe(b"ab ab", 300, [])
    # Without output there is nothing to fail.
    _, merges = tessark_rs.train_bpe(b"ab ab", 300, [], progress=False)
    assert merges[0] == (b"a", b"b")


TRAIN_AND_PRINT = """
    import hashlib, sys
    sys.path.insert(0, "tests/python")
    import tessark_rs
    from conftest import DATA_DIR, corpus_texts
    docs = corpus_texts("multi_man.jsonl")[:400] + corpus_texts("code_python.jsonl")[:100]
    data = "<|endoftext|>".join(docs).encode()
    for rule in ("huggingface", "raw_token_ids", "assembled_bytes"):
        _, merges = tessark_rs.train_bpe(data, 4000, ["<|endoftext|>"], rule)
        print(rule, hashlib.sha256(repr(merges).encode()).hexdigest(), len(merges), file=sys.stderr)
    # JSON Lines files are counted per line window, one window per thread.
    source = tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / "multi_man.jsonl"])
    _, merges = tessark_rs.train_bpe(source, 4000, [])
    print("jsonl-source-bytes", hashlib.sha256(repr(merges).encode()).hexdigest(), file=sys.stderr)
"""


@needs_data
def test_one_thread_and_all_threads_give_the_same_merges():
    _, err_all = run_python(TRAIN_AND_PRINT)
    _, err_one = run_python(TRAIN_AND_PRINT, cpus="0")
    assert "Using 1 threads for pretokenization" in err_one

    def results(err):
        return [
            line
            for line in err.splitlines()
            if line.split(" ")[0].endswith(("face", "ids", "bytes"))
        ]

    assert len(results(err_all)) == 4
    assert results(err_all) == results(err_one)


def write_inputs(tmp_path, docs):
    """The documents as plain text joined by <|endoftext|>, as JSON Lines, and
    gzip / zstd copies of both. Returns name -> path."""
    import gzip
    import json

    text = joined(docs)
    lines = "".join(json.dumps({"id": k, "text": d}) + "\n" for k, d in enumerate(docs)).encode()
    paths = {}
    for name, content in (("docs.txt", text), ("docs.jsonl", lines)):
        plain = tmp_path / name
        plain.write_bytes(content)
        paths[name] = plain
        gz = tmp_path / (name + ".gz")
        gz.write_bytes(gzip.compress(content, compresslevel=1))
        paths[name + ".gz"] = gz
        if shutil.which("zstd"):
            zst = tmp_path / (name + ".zst")
            subprocess.run(
                ["zstd", "-q", "-1", str(plain), "-o", str(zst)], check=True, timeout=CHILD_TIMEOUT
            )
            paths[name + ".zst"] = zst
    return paths


@needs_data
def test_every_input_form_gives_the_huggingface_merges(corpus, hf_reference, tmp_path):
    name = "en_docs.jsonl"
    docs = corpus[name]
    expected = hf_reference(name, 8000)
    paths = write_inputs(tmp_path, docs)
    sources = {
        "bytes": joined(docs),
        "path str": str(paths["docs.txt"]),
        "path object": paths["docs.txt"],
        # A bare compressed path is decompressed by its suffix.
        "gz path": str(paths["docs.txt.gz"]),
        "text source": tessark_rs.TextFileSource([paths["docs.txt"]], separator=EOT.encode()),
        "gz text source": tessark_rs.TextFileSource([paths["docs.txt.gz"]], separator=EOT.encode()),
        "jsonl source": tessark_rs.JsonlFileSource([paths["docs.jsonl"]]),
        "gz jsonl source": tessark_rs.JsonlFileSource([paths["docs.jsonl.gz"]]),
        "corpus file in place": tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / name]),
    }
    if "docs.txt.zst" in paths:
        sources["zst path"] = str(paths["docs.txt.zst"])
        sources["zst text source"] = tessark_rs.TextFileSource(
            [paths["docs.txt.zst"]], EOT.encode()
        )
        sources["zst jsonl source"] = tessark_rs.JsonlFileSource([paths["docs.jsonl.zst"]])
    for label, source in sources.items():
        _, merges = tessark_rs.train_bpe(source, 8000, [EOT])
        assert merges == expected, label


@needs_data
def test_jsonl_source_over_the_whole_corpus(hf_reference):
    source = tessark_rs.JsonlFileSource([DATA_DIR / "corpus" / n for n in CORPUS_FILES])
    _, merges = tessark_rs.train_bpe(source, 32000, [EOT])
    assert merges == hf_reference("all", 32000)


def test_file_source_documents(tmp_path):
    a = tmp_path / "a.txt"
    # As one document the pieces are x, !|!, y; split at "|" they are x, ! and !, y.
    a.write_bytes(b"x!|!y")
    _, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([a]), 300, [], "raw_token_ids")
    assert sorted(merges) == [(b"!", b"|"), (b"!|", b"!"), (b"|", b"!")]
    # The source's separator wins over the separator argument.
    _, merges = tessark_rs.train_bpe(
        tessark_rs.TextFileSource([a], b"|"), 300, [], "raw_token_ids", b""
    )
    assert merges == []
    # A bare path takes the argument: here no splitting at all.
    _, merges = tessark_rs.train_bpe(str(a), 300, [], "raw_token_ids", b"")
    assert len(merges) == 3
    # Duplicated paths are read twice; no paths is no words.
    vocab, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([]), 300, [EOT])
    assert merges == [] and len(vocab) == 257
    b = tmp_path / "b.txt"
    b.write_bytes(b"ab")
    _, merges = tessark_rs.train_bpe(tessark_rs.TextFileSource([b, b]), 300, [])
    assert merges == [(b"a", b"b")]


def test_path_errors(tmp_path):
    with pytest.raises(OSError) as info:
        tessark_rs.train_bpe("hello world", 300, [])
    assert str(info.value).startswith('Failed to open file "hello world": ')
    assert "No such file or directory" in str(info.value)
    with pytest.raises(OSError, match='Failed to open file ".*missing.txt.gz": '):
        tessark_rs.train_bpe(str(tmp_path / "missing.txt.gz"), 300, [])
    # Refused by name, as every reader refuses it (file_source).
    for name in ("data.parquet", "dir.x/y.parquet"):
        with pytest.raises(ValueError) as info:
            tessark_rs.train_bpe(name, 300, [])
        assert str(info.value) == f"{name}: Parquet files are not read by this build"
    # A name whose only dot is its first character has no extension.
    with pytest.raises(OSError, match="Failed to open file"):
        tessark_rs.train_bpe(str(tmp_path / ".parquet"), 300, [])
    with pytest.raises(OSError, match="Failed to open file"):
        tessark_rs.train_bpe(str(tmp_path), 300, [])


def test_file_source_errors(tmp_path):
    import gzip
    import json

    good = tmp_path / "good.jsonl"
    good.write_text("".join(json.dumps({"text": f"doc {k}"}) + "\n" for k in range(20)))
    missing = tmp_path / "missing.jsonl"
    with pytest.raises(OSError) as info:
        tessark_rs.train_bpe(tessark_rs.JsonlFileSource([good, missing]), 300, [])
    assert str(info.value).startswith("FileSource processing failed: ")
    assert "missing.jsonl" in str(info.value)

    # A malformed record is an error naming the file and the line, in a
    # mapped file and in a compressed stream alike.
    lines = [json.dumps({"text": f"doc {k}"}) for k in range(20)]
    lines[9] = '{"text": "broken'
    bad = tmp_path / "bad.jsonl"
    bad.write_text("\n".join(lines) + "\n")
    bad_gz = tmp_path / "bad.jsonl.gz"
    bad_gz.write_bytes(gzip.compress(bad.read_bytes()))
    for path in (bad, bad_gz):
        with pytest.raises(ValueError) as info:
            tessark_rs.train_bpe(tessark_rs.JsonlFileSource([path]), 300, [])
        message = str(info.value)
        assert message.startswith("FileSource processing failed: ") and path.name in message
        assert "line 10" in message

    # A stream that breaks off is an OSError naming the file, not a silent end.
    truncated = tmp_path / "cut.txt.gz"
    truncated.write_bytes(gzip.compress(b"hello world " * 5000)[:-40])
    with pytest.raises(OSError, match="cut.txt.gz"):
        tessark_rs.train_bpe(str(truncated), 300, [])
    with pytest.raises(OSError, match="cut.txt.gz"):
        tessark_rs.train_bpe(tessark_rs.TextFileSource([truncated]), 300, [])


def test_file_source_console_lines(tmp_path, capsys):
    import gzip

    (tmp_path / "a.jsonl.gz").write_bytes(gzip.compress(b'{"text": "hi there"}\n'))
    (tmp_path / "b.txt").write_bytes(b"hi<|endoftext|>there")
    (tmp_path / "c.txt").write_bytes(b"hi")
    tessark_rs.train_bpe(tessark_rs.JsonlFileSource([tmp_path / "a.jsonl.gz"]), 300, [])
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert regex.fullmatch(r"FileSource: processing 1 files across \d+ threads", lines[0])
    assert lines[1] == f'Processing "{tmp_path / "a.jsonl.gz"}" (Jsonl {{ field: "text" }}, Gzip)'
    assert out.splitlines()[0] == "2 unique words"
    # Several files: the lines of each come from the pool's threads.
    source = tessark_rs.TextFileSource([tmp_path / "b.txt", tmp_path / "c.txt"], b"<|")
    tessark_rs.train_bpe(source, 300, [])
    lines = capsys.readouterr().err.splitlines()
    assert regex.fullmatch(r"FileSource: processing 2 files across \d+ threads", lines[0])
    for name in ("b.txt", "c.txt"):
        line = f'Processing "{tmp_path / name}" (Text {{ separator: Some([60, 124]) }}, None)'
        assert lines.count(line) == 1


def random_words(seed, size):
    """`size` bytes of random lowercase words, about one space in seven bytes."""
    import random

    table = bytes((97 + i % 26 if i % 7 else 32) for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


@pytest.mark.parametrize("call", ["train_bpe", "pretokenized_counts"])
def test_other_threads_run_while_counting_and_merging(call):
    import threading
    import time

    data = random_words(5, 3_000_000)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.perf_counter()
        if call == "train_bpe":
            tessark_rs.train_bpe(data, 600, [])
        else:
            tessark_rs.pretokenized_counts(data * 4)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # Holding the interpreter lock throughout would leave at most a tick or two.
    assert end - start > 0.05, "the call was too short to tell"
    assert len(during) >= 10, (len(during), end - start)


def test_running_out_of_memory_is_memory_error():
    # Address space limited to a little more than is in use: counting the
    # words of random text runs out inside the pool's tasks. Both calls must
    # raise MemoryError and leave the process usable.
    pytest.importorskip("resource")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc/self/status")
    out, _ = run_python(
        """
        import resource, sys
        sys.path.insert(0, "tests/python")
        import tessark_rs
        from test_train import random_words
        tessark_rs.pretokenized_counts(b"start the pool " * 100000)
        text = random_words(11, 40_000_000)
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = size + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for call in (lambda: tessark_rs.train_bpe(text, 300, []),
                     lambda: tessark_rs.pretokenized_counts(text)):
            try:
                call()
                print("no error")
            except MemoryError:
                print("MemoryError")
        print(len(tessark_rs.pretokenized_counts(b"still working")))
        """
    )
    assert out.splitlines()[-3:] == ["MemoryError", "MemoryError", "2"]
