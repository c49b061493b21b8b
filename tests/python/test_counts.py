"""Training from counts: pretokenized_counts takes every input train_bpe
takes, counts of the parts of a corpus cut between documents sum to the
counts of the whole and train to the same merges (under every split kind),
and counts files keep them with the split that cut them (round trips, a
file of another split refused, files of the first version read as r50k's,
and every kind of damaged file refused with a clear error)."""

import collections
import gzip
import json
import re
import struct
import zlib

import pytest
import tessark_rs
from conftest import needs_data
from random_text import random_documents

EOT = "<|endoftext|>"


def counts_of(data, **kwargs):
    return dict(tessark_rs.pretokenized_counts(data, progress=False, **kwargs))


def train(data, vocab_size=700, **kwargs):
    return tessark_rs.train_bpe(data, vocab_size, [EOT], progress=False, **kwargs)


def random_corpus():
    return random_documents(seed=11, count=600, max_len=500)


def shared_corpus_sample():
    from conftest import DATA_DIR

    docs = []
    for name in ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"):
        with open(DATA_DIR / "corpus" / name, encoding="utf-8") as f:
            docs += [json.loads(line)["text"] for line in list(f)[::12]]
    return docs


@pytest.mark.parametrize(
    "corpus", [random_corpus, pytest.param(shared_corpus_sample, marks=needs_data)]
)
@pytest.mark.parametrize("pattern", ["r50k", "o200k", "deepseek_v3"])
@pytest.mark.timeout(300)
def test_counts_of_a_three_way_split_sum_to_the_whole_and_train_the_same(corpus, pattern):
    docs = corpus()
    whole = EOT.join(docs).encode()
    cuts = [0, len(docs) // 5, len(docs) // 2, len(docs)]  # uneven parts, documents whole
    parts = [EOT.join(docs[a:b]).encode() for a, b in zip(cuts, cuts[1:])]
    summed = collections.Counter()
    for part in parts:
        summed.update(counts_of(part, pattern=pattern))
    assert dict(summed) == counts_of(whole, pattern=pattern)

    expected = train(whole, pattern=pattern)
    assert train(summed) == expected  # a Counter (a mapping)
    assert train(list(summed.items())) == expected  # a list of pairs
    assert train(iter(summed.items())) == expected  # any iterable
    # Counts given in pieces that repeat a pretoken are summed.
    repeated = [
        (piece, n) for part in parts for piece, n in counts_of(part, pattern=pattern).items()
    ]
    assert train(repeated) == expected
    assert counts_of(repeated) == dict(summed)


def test_every_training_input_counts_alike(tmp_path):
    docs = random_corpus()[:200]
    whole = EOT.join(docs).encode()
    expected = counts_of(whole)
    (tmp_path / "corpus.txt").write_bytes(whole)
    with gzip.open(tmp_path / "corpus.txt.gz", "wb") as f:
        f.write(whole)
    with open(tmp_path / "corpus.jsonl", "w", encoding="utf-8") as f:
        f.writelines(json.dumps({"text": doc}) + "\n" for doc in docs)
    inputs = [
        tmp_path / "corpus.txt",
        str(tmp_path / "corpus.txt.gz"),
        tessark_rs.JsonlFileSource([tmp_path / "corpus.jsonl"]),
        tessark_rs.TextFileSource([tmp_path / "corpus.txt"], separator=EOT.encode()),
    ]
    for data in inputs:
        assert counts_of(data) == expected, data
    assert counts_of(b"a|b|a", separator=b"|") == {b"a": 2, b"b": 1}


def test_counts_files_round_trip(tmp_path):
    counts = counts_of(EOT.join(random_corpus()).encode())
    path = tmp_path / "a.counts"
    tessark_rs.save_counts(counts, path)
    loaded = tessark_rs.load_counts(path)
    assert loaded == sorted(counts.items())
    # Equal counts, equal files: order and repeats of the input do not matter.
    shuffled = list(reversed(loaded)) + [(b" the", 0)]
    split = [(p, 1) for p, n in loaded if n >= 2] + [(p, n - (n >= 2)) for p, n in loaded]
    for other in (shuffled, split):
        tessark_rs.save_counts(other, tmp_path / "b.counts")
        assert (tmp_path / "b.counts").read_bytes() == path.read_bytes()
    assert train(loaded) == train(counts)
    # Edge cases: nothing, bytes of every value, huge counts.
    for edge in ({}, {bytes(range(256)): 1, b"\x00": 2**64 - 1}):
        tessark_rs.save_counts(edge, tmp_path / "edge.counts")
        assert tessark_rs.load_counts(tmp_path / "edge.counts") == sorted(edge.items())


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def counts_file(entries, version=2, count=None, tail=b"", split=b"r50k"):
    """A counts file written independently of the module (version 1 has no
    split name)."""
    body = b"TSKC" + struct.pack("<I", version)
    if version != 1:
        body += varint(len(split)) + split
    body += struct.pack("<Q", len(entries) if count is None else count)
    body += b"".join(varint(len(p)) + p + varint(n) for p, n in entries) + tail
    return body + struct.pack("<I", zlib.crc32(body))


def test_the_layout_is_the_documented_one(tmp_path):
    entries = [(b" a", 3), (b"b" * 200, 300)]
    tessark_rs.save_counts(dict(entries), tmp_path / "c.counts")
    assert (tmp_path / "c.counts").read_bytes() == counts_file(entries)
    tessark_rs.save_counts(dict(entries), tmp_path / "q.counts", pattern="qwen3_5")
    assert (tmp_path / "q.counts").read_bytes() == counts_file(entries, split=b"qwen3_5")


def test_counts_files_keep_their_split(tmp_path):
    """A file records the split that cut its counts; asked for another, it is
    refused, so counts of one split never train as another's."""
    docs = random_corpus()[:100]
    counts = counts_of(EOT.join(docs).encode(), pattern="o200k")
    path = tmp_path / "o200k.counts"
    tessark_rs.save_counts(counts, path, pattern="o200k")
    assert dict(tessark_rs.load_counts(path, pattern="o200k")) == counts
    assert dict(tessark_rs.load_counts(path)) == counts  # no check asked for
    with pytest.raises(ValueError) as error:
        tessark_rs.load_counts(path, pattern="r50k")
    assert str(error.value) == (
        f"{path}: counted with the o200k split, not r50k (counts of one split never train "
        "another's)"
    )
    # A kind named by its pattern text is that kind.
    from pretokenizer_reference import PATTERNS

    assert tessark_rs.load_counts(path, pattern=PATTERNS["o200k"]) == sorted(counts.items())
    with pytest.raises(ValueError, match="unknown pattern"):
        tessark_rs.save_counts(counts, path, pattern="o300k")
    # The first version of the format had no split: all of it was r50k's.
    (tmp_path / "v1.counts").write_bytes(counts_file([(b" a", 3)], version=1))
    assert tessark_rs.load_counts(tmp_path / "v1.counts", pattern="r50k") == [(b" a", 3)]
    with pytest.raises(ValueError, match="counted with the r50k split, not cl100k"):
        tessark_rs.load_counts(tmp_path / "v1.counts", pattern="cl100k")


GOOD = counts_file([(b" a", 3), (b"bc", 1)])
DAMAGED = {
    "not a counts file": b"PK\x03\x04" + GOOD[4:],
    "empty file": b"",
    "header cut": GOOD[:10],
    "a byte flipped": GOOD[:23] + bytes([GOOD[23] ^ 1]) + GOOD[24:],
    "checksum cut": GOOD[:-1],
    "newer version": counts_file([(b"a", 1)], version=3),
    "no split name": counts_file([(b"a", 1)], split=b""),
    "more entries than fit": counts_file([(b"a", 1)], count=1000),
    "entry cut off": counts_file([(b"a", 1)], count=2, tail=b"\x05ab"),
    "out of order": counts_file([(b"b", 1), (b"a", 1)]),
    "repeated": counts_file([(b"a", 1), (b"a", 1)]),
    "zero count": counts_file([(b"a", 0)]),
    "bytes after the entries": counts_file([(b"a", 1)], tail=b"\x00"),
}
MESSAGES = {
    "not a counts file": "not a counts file",
    "empty file": "not a counts file",
    "header cut": "truncated",
    "a byte flipped": "checksum",
    "checksum cut": "checksum",
    "newer version": "version 3 is newer",
    "no split name": "no split name",
    "more entries than fit": "cannot fit",
    "entry cut off": "cut off",
    "out of order": "out of order",
    "repeated": "out of order",
    "zero count": "empty",
    "bytes after the entries": "after the last entry",
}


@pytest.mark.parametrize("case", list(DAMAGED))
def test_damaged_counts_files_are_clear_errors(case, tmp_path):
    path = tmp_path / "bad.counts"
    path.write_bytes(DAMAGED[case])
    with pytest.raises(ValueError, match=MESSAGES[case]) as error:
        tessark_rs.load_counts(path)
    assert str(path) in str(error.value)


def test_every_truncation_is_refused(tmp_path):
    good = counts_file([(bytes([b]) * (b % 7 + 1), b + 1) for b in range(40)])
    path = tmp_path / "cut.counts"
    for end in range(len(good)):
        path.write_bytes(good[:end])
        with pytest.raises(ValueError):
            tessark_rs.load_counts(path)


def test_bad_counts_arguments():
    cases = [
        ([(b"a", -1)], ValueError, "entry 0: the count -1"),
        ([(b"a", 2**64)], ValueError, "not in 0..2\\*\\*64-1"),
        ([("a", 1)], TypeError, "entry 0: expected a \\(bytes, int\\) pair"),
        ([(b"a", 1), b"b"], TypeError, "entry 1"),
        ([(b"a", 1, 2)], TypeError, "pair"),
        (12, TypeError, "word counts"),
    ]
    for data, error, message in cases:
        with pytest.raises(error, match=message):
            train(data)
        with pytest.raises(error, match=message):
            tessark_rs.pretokenized_counts(data, progress=False)
    with pytest.raises(TypeError, match="argument 'counts'"):
        tessark_rs.save_counts(b"abc", "x.counts")
    with pytest.raises(tessark_rs.MissingFileError):
        tessark_rs.load_counts("/nonexistent/x.counts")


# ---------------------------------------------------------------- counting within a memory budget


def spilled_counts(data, tmp_path, capfd, limit, least_runs=1, **kwargs):
    """Counts under `limit` with the runs in tmp_path/runs; asserts at least
    `least_runs` runs were written (the progress line says how many were
    merged) and that they were removed."""
    runs = tmp_path / "runs"
    runs.mkdir(exist_ok=True)
    counts = dict(
        tessark_rs.pretokenized_counts(
            data, memory_limit=limit, spill_dir=runs, progress=True, **kwargs
        )
    )
    err = capfd.readouterr().err
    merged = re.search(r"Merged ([\d,]+) sorted runs? spilled to disk", err)
    assert merged and int(merged[1].replace(",", "")) >= least_runs, err
    assert list(runs.iterdir()) == []  # the runs' folder is gone
    return counts


def write_parts(tmp_path, docs, parts=3):
    """JSON Lines parts: the first gzipped (counted as a stream), the others
    mapped (counted in line windows)."""
    paths = []
    for k in range(parts):
        lines = "".join(json.dumps({"text": d}) + "\n" for d in docs[k::parts]).encode()
        path = tmp_path / (f"part{k}.jsonl" + (".gz" if k == 0 else ""))
        path.write_bytes(gzip.compress(lines) if k == 0 else lines)
        paths.append(path)
    return paths


@pytest.mark.parametrize(
    "corpus, small, large",
    [
        (random_corpus, 1 << 14, 1 << 20),
        pytest.param(shared_corpus_sample, 1 << 19, 1 << 23, marks=needs_data),
    ],
)
@pytest.mark.timeout(120)
def test_counts_past_the_memory_limit_are_exactly_the_counts_in_memory(
    corpus, small, large, tmp_path, capfd
):
    docs = corpus()
    whole = EOT.join(docs).encode()
    expected = counts_of(whole, pattern="o200k")
    # Small: tens of entries per table, so thousands of runs, merged 64 at a
    # time more than once; large: a few runs.
    for limit, least_runs in ((small, 65), (large, 1)):
        spilled = spilled_counts(whole, tmp_path, capfd, limit, least_runs, pattern="o200k")
        assert spilled == expected
    # Files: a gzip stream and JSON Lines windows, each spilling, and the
    # tables of the workers that sum them.
    source = tessark_rs.file_source([str(p) for p in write_parts(tmp_path, docs)])
    from_files = counts_of(source)
    assert from_files == counts_of(whole)
    assert spilled_counts(source, tmp_path, capfd, small * 2) == from_files
    # Training on them: the same merges.
    runs = tmp_path / "runs"
    assert tessark_rs.train_bpe(
        whole, 700, [EOT], progress=False, memory_limit=small * 4, spill_dir=runs
    ) == train(whole)


def test_a_limit_no_table_reaches_writes_nothing(tmp_path):
    data = EOT.join(random_documents(seed=5, count=50, max_len=200)).encode()
    runs = tmp_path / "runs"
    runs.mkdir()
    assert counts_of(data, memory_limit=1 << 30, spill_dir=runs) == counts_of(data)
    assert list(runs.iterdir()) == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(memory_limit=-1), OverflowError, "memory_limit"),
        (dict(memory_limit="1G"), TypeError, "memory_limit"),
        (dict(max_words=0), ValueError, "max_words"),
        (dict(max_words=-3), OverflowError, "max_words"),
        (dict(spill_dir=3), TypeError, "spill_dir"),
    ],
)
def test_bad_count_limits_are_refused(kwargs, error, message):
    for call in (counts_of, train):
        with pytest.raises(error, match=message):
            call(b"some text", **kwargs)


def test_a_spill_folder_that_cannot_be_made_is_an_os_error(tmp_path):
    data = EOT.join(random_documents(seed=6, count=100, max_len=300)).encode()
    missing = tmp_path / "no" / "such"
    with pytest.raises(OSError, match="cannot make a folder for counting runs"):
        counts_of(data, memory_limit=1 << 12, spill_dir=missing)


# ---------------------------------------------------------------- max_words


def most_frequent(counts, n):
    ranked = sorted(counts.items(), key=lambda e: (-e[1], e[0]))
    return dict(ranked[:n])


@pytest.mark.parametrize(
    "corpus", [random_corpus, pytest.param(shared_corpus_sample, marks=needs_data)]
)
@pytest.mark.timeout(300)
def test_max_words_keeps_the_most_frequent_words_ties_in_byte_order(corpus, tmp_path):
    whole = EOT.join(corpus()).encode()
    full = counts_of(whole)
    # A cut inside a run of equal counts (the ones most of all), and one above
    # the number of words (nothing cut).
    n = sum(1 for c in full.values() if c > 1) + 7
    kept = most_frequent(full, n)
    assert counts_of(whole, max_words=n) == kept
    assert counts_of(whole, max_words=len(full) + 1) == full
    # Spilled runs are cut while they are merged, to the same words.
    spilled = dict(
        tessark_rs.pretokenized_counts(
            whole, max_words=n, memory_limit=1 << 16, spill_dir=tmp_path, progress=False
        )
    )
    assert spilled == kept
    # Training: as if the kept words were the input, given or counted.
    assert train(whole, max_words=n) == train(kept)
    assert train(full, max_words=n) == train(kept)
    assert train(whole, max_words=n, memory_limit=1 << 16, spill_dir=tmp_path) == train(kept)
