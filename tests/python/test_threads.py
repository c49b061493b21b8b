"""One tokenizer object, many threads: every method called from any number of
Python threads at once succeeds and gives what one thread alone gives, and
encoding and decoding let other threads run (the interpreter lock is released
while the engine works). TESSARK_STRESS=1 repeats the mixed runs many times.
"""

import json
import os
import random
import sys
import threading
import time

import numpy as np
import pytest
import tessark_rs
from conftest import needs_data, tokenizer_path
from random_text import random_documents
from test_tokenizer_class import MAKERS

ROUNDS = 20 if os.environ.get("TESSARK_STRESS") else 2


def run_threads(count, work):
    """work(index) on `count` threads at once; the exceptions they raised."""
    failures = []
    start = threading.Barrier(count)

    def run(index):
        try:
            start.wait()
            work(index)
        except BaseException as e:  # noqa: BLE001 - reported by the caller
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def rows(result):
    return [np.asarray(row).tolist() for row in result]


def mixed_calls(tok, docs, files, rounds):
    """Eight threads, each doing encode, encode_batch, encode_files and decode
    on `tok` in its own random order, compared with the serial results of
    the same object (made before the threads start)."""
    expected = [tok.encode(d).tolist() for d in docs]
    expected_files = rows(tok.encode_files(files))
    texts = [tok.decode(ids) for ids in expected]
    wrong = []

    def work(index):
        rng = random.Random(index)
        for _ in range(rounds):
            calls = ["encode", "batch", "files", "decode"] * 2
            rng.shuffle(calls)
            for call in calls:
                picked = rng.sample(range(len(docs)), 12)
                if call == "encode":
                    got = [tok.encode(docs[i]).tolist() for i in picked]
                    want = [expected[i] for i in picked]
                elif call == "batch":
                    got = rows(tok.encode_batch([docs[i] for i in picked]))
                    want = [expected[i] for i in picked]
                elif call == "files":
                    got, want = rows(tok.encode_files(files)), expected_files
                else:
                    got = [tok.decode(expected[i]) for i in picked]
                    want = [texts[i] for i in picked]
                if got != want:
                    wrong.append(f"thread {index}: {call} differs")

    failures = run_threads(8, work)
    assert not failures, failures[:3]
    assert not wrong, wrong[:3]


def write_jsonl(path, docs):
    with open(path, "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps({"text": d}) + "\n")
    return str(path)


@needs_data
@pytest.mark.timeout(600)
@pytest.mark.parametrize(
    "load",
    [
        lambda: tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken")),
        lambda: tessark_rs.SentencePieceTokenizer.from_hf(tokenizer_path("llama2.tokenizer.json")),
    ],
    ids=["BPETokenizer", "SentencePieceTokenizer"],
)
def test_mixed_calls_on_one_object(load, corpus, tmp_path):
    docs = corpus["multi_man.jsonl"][:60] + corpus["en_docs.jsonl"][:60]
    files = [write_jsonl(tmp_path / "a.jsonl", docs[:50]), write_jsonl(tmp_path / "b.jsonl", docs)]
    for _ in range(ROUNDS):
        mixed_calls(load(), docs, files, rounds=3)


@pytest.mark.parametrize("name", MAKERS)
def test_mixed_calls_on_a_small_tokenizer(name, tmp_path):
    docs = random_documents(7, 80, max_len=400)
    files = [write_jsonl(tmp_path / "a.jsonl", docs)]
    for _ in range(ROUNDS):
        mixed_calls(MAKERS[name](tmp_path), docs, files, rounds=4)


@needs_data
def test_every_encode_call_succeeds_on_a_fresh_object(corpus):
    """Four threads calling encode at once on a tokenizer no one used yet:
    the busy main context sends the others to pooled contexts instead of
    failing, and each thread gets the ids of a serial run."""
    docs = corpus["en_docs.jsonl"][:200]
    path = tokenizer_path("cl100k_base.tiktoken")
    expected = [
        ids.tolist() for ids in map(tessark_rs.BPETokenizer.from_tiktoken(path).encode, docs)
    ]
    tok = tessark_rs.BPETokenizer.from_tiktoken(path)
    got = [None] * 4

    def work(index):
        got[index] = [tok.encode(d).tolist() for d in docs]

    assert run_threads(4, work) == []
    assert all(g == expected for g in got)


@pytest.mark.parametrize("name", MAKERS)
@pytest.mark.parametrize("call", ["encode", "decode"])
def test_engine_work_lets_other_threads_run(name, call, tmp_path):
    """While one long encode or decode runs, another thread runs Python. With a
    switch interval of seconds, that thread can only get the interpreter lock
    when the call gives it up: a call holding it would see no progress."""
    tok = MAKERS[name](tmp_path)
    text = "hi hi! " * 400_000
    ids = tok.encode(text)
    work = (lambda: tok.encode(text)) if call == "encode" else (lambda: tok.decode(ids))
    counted, running, done = [0], threading.Event(), threading.Event()

    def count():
        running.set()
        while not done.is_set():
            counted[0] += 1
            time.sleep(0)  # gives the lock back to the test as soon as it asks

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        counter = threading.Thread(target=count)
        counter.start()
        running.wait()
        before = counted[0]
        work()
        during = counted[0] - before
        done.set()
        counter.join()
    finally:
        sys.setswitchinterval(interval)
    assert during > 10, during
