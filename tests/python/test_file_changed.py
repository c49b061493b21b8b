"""A file truncated by another process while it is read: `encode_files` and
`train_bpe` raise an OSError naming the file (they never die of SIGBUS and
never return what they made of the lost bytes). Each run is a child process,
so a fault that kills shows as its exit status, and each truncates the file
from a thread at a few delays until one lands while the file is being read."""

import json
import os
import subprocess
import sys

import pytest
from conftest import CHILD_TIMEOUT, byte_tokenizer

# The child: writes a large text file, starts the call, truncates the file
# after `delay` seconds, and reports what came back as one JSON line per try.
CHILD = r"""
import base64, json, os, random, sys, threading, time
import tessark_rs

op, path = sys.argv[1], sys.argv[2]
rng = random.Random(7)
words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(1, 9)))
         for _ in range(5000)]
block = b" ".join(rng.choices(words, k=400_000)) + b"\n"
full = block * 24  # about 100 MB
kept = len(full) // 5
# Every byte a token and no merges: one id per byte.
ranks = path + ".tiktoken"
with open(ranks, "wb") as f:
    f.writelines(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))
tokenizer = tessark_rs.BPETokenizer.from_tiktoken(ranks, pattern="r50k")

def run():
    if op == "encode_files":
        rows = tokenizer.encode_files([path])
        return int(sum(len(row) for row in rows.to_list()))
    vocab, merges = tessark_rs.train_bpe(path, 300, [], progress=False)
    return len(merges)

for delay in (0.05, 0.15, 0.3, 0.6, 1.0, 0.02, 0.4, 0.8):
    with open(path, "wb") as f:
        f.write(full)
    timer = threading.Timer(delay, os.truncate, (path, kept))
    timer.start()
    try:
        outcome = {"ok": run(), "sizes": [len(full), kept]}
    except OSError as error:
        outcome = {"error": str(error), "type": type(error).__name__}
    timer.join()
    print(json.dumps(outcome), flush=True)
    if "error" in outcome:
        break
"""


def child_outcomes(script, args, timeout):
    """Runs a child that prints one JSON outcome per try; its outcomes and
    those that are errors, of which there must be one."""
    done = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    # A negative status is a signal: SIGBUS is what an unguarded mapping dies
    # of, SIGSEGV a parser reading past one.
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    errors = [o for o in outcomes if "error" in o]
    assert errors, f"the truncation never landed while the file was read: {outcomes}"
    return outcomes, errors


@pytest.mark.timeout(300)
@pytest.mark.parametrize("op", ["encode_files", "train_bpe"])
def test_truncated_while_read_is_an_os_error(tmp_path, op):
    path = tmp_path / "big.txt"
    outcomes, errors = child_outcomes(CHILD, [op, path], 3 * CHILD_TIMEOUT)
    assert str(path) in errors[0]["error"]
    assert "shrank while it was read" in errors[0]["error"]
    # A call the truncation did not reach read either the whole file or the
    # part that was kept, never a mix: the child's tokenizer has no merges, so
    # it gives one id per byte.
    if op == "encode_files":
        for o in outcomes[:-1]:
            assert o["ok"] in o["sizes"]


@pytest.mark.timeout(60)
def test_jsonl_truncated_between_windows_is_the_os_error(tmp_path):
    # write_shards reads a mapped JSON Lines file a window at a time; the file
    # is truncated when the first window is done, so the later windows read
    # zeros. They are the OSError about the file, not a bad record at line 1.
    tokenizer = byte_tokenizer()
    path = tmp_path / "a.jsonl"
    line = json.dumps({"text": "x" * 4000}) + "\n"
    path.write_text(line * 2000)

    def truncate(*_):
        os.truncate(path, 0)

    with pytest.raises(OSError, match="shrank while it was read") as raised:
        tokenizer.write_shards(
            str(path), str(tmp_path / "out"), threads=1, window_bytes=64 << 10, progress=truncate
        )
    assert str(path) in str(raised.value)
    assert not isinstance(raised.value, ValueError)


# The child of the race below: write_shards over a large JSON Lines file of
# long strings (the parser scans them for their closing quote) while a thread
# truncates the file at a random moment. Prints one JSON line per try.
RACE_CHILD = r"""
import json, os, random, sys, threading
import tessark_rs

path, out, tries = sys.argv[1], sys.argv[2], int(sys.argv[3])
tokenizer = tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
rng = random.Random(11)
lines = [json.dumps({"text": "".join(rng.choices("ab ", k=rng.randint(1, 300_000)))}) + "\n"
         for _ in range(400)]
body = "".join(lines).encode()
# Cut at line ends only: a file cut before it is opened is then still good
# JSON Lines, so every ValueError is a fault.
cuts = [0, len("".join(lines[:130]).encode()), len("".join(lines[:1]).encode())]
for t in range(tries):
    with open(path, "wb") as f:
        f.write(body)
    timer = threading.Timer(rng.uniform(0.0, 0.6), os.truncate, (path, rng.choice(cuts)))
    timer.start()
    try:
        tokenizer.write_shards(path, out, threads=1, window_bytes=4 << 20, progress=False)
        outcome = {"ok": True}
    except Exception as error:
        outcome = {"error": str(error), "type": type(error).__name__}
    timer.join()
    print(json.dumps(outcome), flush=True)
"""


@pytest.mark.slow
@pytest.mark.timeout(900)
def test_jsonl_truncation_race_never_crashes(tmp_path):
    _, errors = child_outcomes(
        RACE_CHILD, [tmp_path / "a.jsonl", tmp_path / "out", 150], 8 * CHILD_TIMEOUT
    )
    for o in errors:
        assert o["type"] != "ValueError" and "shrank while it was read" in o["error"], o
