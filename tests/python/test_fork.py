"""A process forked while threads encode with the same tokenizer: every call
in the child ends and gives what the parent's calls give (the pool's slots
and the special-token settings that the parent's threads held at the fork
are made afresh in the child, the parent's left alone). The stress run
(-m slow) forks many more children.
"""

import json
import os
import random
import signal
import threading
import time

import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, needs_data, tokenizer_path

SPECIALS = sorted(
    ["<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>"]
)
# More distinct requests than the settings cache keeps, so that threads keep
# making settings (under its lock) while the parent forks.
REQUESTS = [
    {
        "allowed_special": {s for k, s in enumerate(SPECIALS) if mask >> k & 1},
        "disallowed_special": (),
    }
    for mask in range(32)
]


def rows(result):
    return [np.asarray(row).tolist() for row in result]


def child_calls(tok, docs, path, out):
    """What the child does, as plain lists."""
    manifest = tok.write_shards(path, out, eos=100257, progress=False)
    return {
        "batch": rows(tok.encode_batch(docs)),
        "encode": [tok.encode(d, **REQUESTS[k % 32]).tolist() for k, d in enumerate(docs[:40])],
        "files": rows(tok.encode_files(str(path), progress=False)),
        "shards": [ids.tolist() for ids in tessark_rs.shards.open(out)]
        if manifest["complete"]
        else None,
    }


def fork_while_encoding(tok, docs, whole, tmp_path, children, seed):
    """Forks `children` children one after another, at random moments, while
    eight threads encode (batches of the `whole` documents, which keep the
    pool's slots held, and single documents under many special-token
    requests); the children that hung or gave other results."""
    path = tmp_path / "docs.jsonl"
    path.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs[:60]), encoding="utf-8")
    expected = child_calls(tok, docs, path, tmp_path / "parent")
    stop = threading.Event()

    def hammer(index):
        rng = random.Random(index)
        while not stop.is_set():
            if index % 2:
                tok.encode_batch(whole)
            else:
                for d in rng.sample(docs, 20):
                    tok.encode(d, **rng.choice(REQUESTS))

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    rng = random.Random(seed)
    bad = []
    try:
        for k in range(children):
            time.sleep(rng.uniform(0, 0.02))
            pid = os.fork()
            if pid == 0:  # the child: never returns into pytest
                status = 1
                try:
                    signal.alarm(int(CHILD_TIMEOUT))
                    got = child_calls(tok, docs, path, tmp_path / f"child{k}")
                    status = 0 if got == expected else 3
                finally:
                    os._exit(status)
            deadline = time.monotonic() + 30
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    if status != 0:
                        bad.append(f"child {k}: wait status {status}")
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    bad.append(f"child {k}: hung")
                    break
                time.sleep(0.005)
    finally:
        stop.set()
        for t in threads:
            t.join()
    return bad


def documents(corpus):
    """Pieces of corpus documents, special tokens in some (for the requests
    that match them), and whole documents."""
    texts = [t[:1500] for docs in corpus.values() for t in docs[:120]]
    pieces = [t if k % 3 else f"{t[:200]}{SPECIALS[k % 5]}{t[200:]}" for k, t in enumerate(texts)]
    return pieces, [t for docs in corpus.values() for t in docs[:400]]


@pytest.fixture(scope="module")
def cl100k():
    return tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("cl100k_base.tiktoken"))


@needs_data
@pytest.mark.timeout(300)
def test_children_forked_while_encoding_finish_with_the_same_results(cl100k, corpus, tmp_path):
    assert fork_while_encoding(cl100k, *documents(corpus), tmp_path, 24, 9100) == []


@needs_data
@pytest.mark.slow
@pytest.mark.timeout(3600)
def test_many_children_forked_while_encoding(cl100k, corpus, tmp_path):
    assert fork_while_encoding(cl100k, *documents(corpus), tmp_path, 300, 9200) == []
