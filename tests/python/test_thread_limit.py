"""How many threads a call uses: the process-wide limit (set_max_threads /
get_max_threads) and the num_threads keyword of the batch and file methods,
of both tokenizer classes and of tessark_rs.tiktoken's Encoding.

The threads a call used are counted from the outside: the CPU time of every
thread of the process (/proc/self/task/*/schedstat, in nanoseconds) before and
after a call long enough to measure, a thread counting when it ran for at
least 2% of the call's wall time (an idle pool thread runs for none of it;
a call of tessark_rs.tiktoken spends most of its time making lists on the
calling thread). Results must not depend on the count.
"""

import os
import random
import threading
import time

import numpy as np
import pytest
import tessark_rs
import tiktoken_reference as tr
from conftest import DATA_DIR, corpus_texts, tokenizer_path
from random_text import random_documents
from tessark_rs import tiktoken as tt
from test_tokenizer_class import MAKERS

R50K_PAT = tr.public_definition("r50k_base")["pat_str"]

CPUS = len(os.sched_getaffinity(0))
HAS_SCHEDSTAT = os.path.exists(f"/proc/self/task/{threading.get_native_id()}/schedstat")
needs_schedstat = pytest.mark.skipif(
    not HAS_SCHEDSTAT, reason="this kernel does not report per-thread run times (schedstat)"
)


@pytest.fixture
def restore_limit():
    """Puts the default limit back whatever the test did."""
    yield
    tessark_rs.set_max_threads(None)


def thread_run_times():
    """Nanoseconds each thread of this process has run, by thread id."""
    times = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except OSError:  # the thread ended meanwhile
            pass
    return times


def busy_threads(call):
    """How many threads ran for at least 2% of call()'s wall time while it
    ran, and what it returned."""
    before = thread_run_times()
    start = time.perf_counter()
    result = call()
    wall_ns = (time.perf_counter() - start) * 1e9
    after = thread_run_times()
    busy = sum(1 for tid, t in after.items() if t - before.get(tid, 0) >= wall_ns / 50)
    return busy, result


@pytest.fixture(scope="module")
def long_batch(tmp_path_factory):
    """A tokenizer, its ranks and documents that take it about a second on
    one thread: r50k over random text when the reference data is there, else
    the small test tokenizer."""
    if DATA_DIR is not None:
        path = tokenizer_path("r50k_base.tiktoken")
        tok = tessark_rs.BPETokenizer.from_tiktoken(path)
        docs = random_documents(seed=41, count=30_000, max_len=400)
    else:
        path = tmp_path_factory.mktemp("small") / "small.tiktoken"
        tok = MAKERS["BPETokenizer"](path.parent)
        docs = random_documents(seed=41, count=60_000, max_len=400)
    return tok, tr.read_ranks(path), docs


@pytest.fixture
def small(tmp_path):
    return MAKERS["BPETokenizer"](tmp_path)


def rows(result):
    return [np.asarray(row).tolist() for row in result]


@needs_schedstat
@pytest.mark.skipif(CPUS < 2, reason="counting two threads needs two CPUs")
@pytest.mark.timeout(300)
def test_num_threads_bounds_the_threads_a_call_uses(long_batch, tmp_path, restore_limit):
    tok, ranks, docs = long_batch
    data = [d.encode() for d in docs]
    path = tmp_path / "docs.txt"
    path.write_text("\n".join(d.replace("\n", " ") for d in docs))
    enc = tt.Encoding("limited", pat_str=R50K_PAT, mergeable_ranks=ranks, special_tokens={})
    calls = {
        # a list of str encodes while it converts (chunks start in the arena)
        "encode_batch str": lambda n: tok.encode_batch(docs, num_threads=n),
        "encode_batch bytes": lambda n: tok.encode_batch(data, num_threads=n),
        "encode_files": lambda n: tok.encode_files(
            tessark_rs.TextFileSource([path], separator=b"\n"), progress=False, num_threads=n
        ),
        "tiktoken encode_ordinary_batch": lambda n: enc.encode_ordinary_batch(docs, num_threads=n),
    }
    for name, call in calls.items():
        call(2)  # workers made and caches warm: the counts below are of encoding
        for n in (1, 2):
            busy, _ = busy_threads(lambda: call(n))
            assert busy == n, f"{name}, num_threads={n}: {busy} threads ran"
    # The process-wide limit caps a call that names no count, and one naming more.
    tessark_rs.set_max_threads(1)
    for n in (None, 4):
        busy, _ = busy_threads(lambda: tok.encode_batch(data, num_threads=n))
        assert busy == 1, f"limit 1, num_threads={n}: {busy} threads ran"
    tessark_rs.set_max_threads(None)
    busy, _ = busy_threads(lambda: tok.encode_batch(data))
    assert busy >= 2


def test_the_process_limit(small, restore_limit):
    assert tessark_rs.get_max_threads() == CPUS
    for n in (1, 3, CPUS + 5):
        tessark_rs.set_max_threads(n)
        assert tessark_rs.get_max_threads() == n
    tessark_rs.set_max_threads(10**30)  # past any real count: the largest taken
    assert tessark_rs.get_max_threads() == 4096
    tessark_rs.set_max_threads(None)
    assert tessark_rs.get_max_threads() == CPUS
    for bad, error in [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("2", TypeError)]:
        with pytest.raises(error, match="max_threads"):
            tessark_rs.set_max_threads(bad)
    assert tessark_rs.get_max_threads() == CPUS
    tok = small
    for method in (tok.encode_batch, tok.decode_batch, tok.decode_str_batch):
        for bad, error in [(0, ValueError), (-1, ValueError), ("2", TypeError), (2.0, TypeError)]:
            with pytest.raises(error, match="num_threads"):
                method([], num_threads=bad)
    with pytest.raises(ValueError, match="num_threads"):
        tok.encode_files([], num_threads=0)
    # A count past the limit runs with the limit.
    assert rows(tok.encode_batch(["hi hi"], num_threads=10**30)) == [tok.encode("hi hi").tolist()]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", MAKERS)
def test_results_do_not_depend_on_the_thread_count(name, tmp_path, restore_limit):
    tok = MAKERS[name](tmp_path)
    docs = random_documents(seed=43, count=3_000, max_len=600)
    if DATA_DIR is not None and name == "BPETokenizer":
        tok = tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("cl100k_base.tiktoken"))
        docs += corpus_texts("multi_man.jsonl")[:400]
    docs.append(" ".join(docs[:200]))  # one document cut into fragments
    files = []
    for k in range(3):
        file = tmp_path / f"part{k}.txt"
        file.write_text("\n".join(d.replace("\n", " ") for d in docs[k::3]))
        files.append(file)
    source = tessark_rs.TextFileSource(files, separator=b"\n")
    expected = [tok.encode(d).tolist() for d in docs]
    ids_rows = expected * 3  # a decode batch long enough to run in parallel
    want_files = rows(tok.encode_files(source, progress=False))
    want_bytes = [tok.decode(ids) for ids in ids_rows]
    want_texts = [tok.decode_str(ids) for ids in ids_rows]
    data = [d.encode() for d in docs]
    for n in list(range(1, 9)) + [None]:
        label = f"num_threads={n}"
        assert rows(tok.encode_batch(docs, num_threads=n)) == expected, label
        assert rows(tok.encode_batch(data, num_threads=n)) == expected, label
        assert rows(tok.encode_files(source, progress=False, num_threads=n)) == want_files, label
        assert tok.decode_batch(ids_rows, num_threads=n) == want_bytes, label
        assert tok.decode_str_batch(ids_rows, num_threads=n) == want_texts, label
    # Under a process limit the same again, with the limit above and below the count.
    for limit in (1, 3):
        tessark_rs.set_max_threads(limit)
        for n in (None, 2):
            assert rows(tok.encode_batch(docs, num_threads=n)) == expected, f"limit {limit}"
            assert tok.decode_batch(ids_rows, num_threads=n) == want_bytes, f"limit {limit}"


def test_a_long_batch_names_its_first_failing_row(small):
    """Long batches decode rows in parallel; the error is still the first
    failing row's, as when rows are decoded in order."""
    tok = small
    n = tok.vocab_size
    ids_rows = [[104, 105] * 10] * 3000
    ids_rows[2500] = [104, n + 1]
    ids_rows[1700] = [n]
    for threads in (1, 4, None):
        for call in (tok.decode_batch, tok.decode_str_batch):
            with pytest.raises(ValueError) as e:
                call(ids_rows, num_threads=threads)
            assert str(e.value) == f"row 1700: token id {n} is out of range (vocab_size is {n})"


@pytest.mark.timeout(300)
def test_calls_with_their_own_counts_run_at_once(long_batch):
    """Python threads each calling with a count of their own (an arena each,
    its calling thread holding the interpreter lock while it converts) all
    finish with the results of one thread alone."""
    tok, _, docs = long_batch
    docs = docs[:3000]
    expected = rows(tok.encode_batch(docs))
    failures = []

    def work(k):
        rng = random.Random(k)
        for _ in range(4):
            n = rng.choice([1, 2, 3, None])
            if rows(tok.encode_batch(docs, num_threads=n)) != expected:
                failures.append(f"thread {k}, num_threads={n}")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
