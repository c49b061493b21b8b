"""A file truncated by another process while it is read: `encode_files` and
`train_bpe` raise an OSError naming the file (they never die of SIGBUS and
never return what they made of the lost bytes). Each run is a child process,
so a fault that kills shows as its exit status, and each truncates the file
from a thread at a few delays until one lands while the file is being read."""

import json
import subprocess
import sys

import pytest
from conftest import CHILD_TIMEOUT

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


@pytest.mark.timeout(300)
@pytest.mark.parametrize("op", ["encode_files", "train_bpe"])
def test_truncated_while_read_is_an_os_error(tmp_path, op):
    path = tmp_path / "big.txt"
    done = subprocess.run(
        [sys.executable, "-c", CHILD, op, str(path)],
        capture_output=True,
        text=True,
        timeout=3 * CHILD_TIMEOUT,
    )
    # A negative status is a signal: SIGBUS is what an unguarded mapping dies of.
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    errors = [o for o in outcomes if "error" in o]
    assert errors, f"the truncation never landed while the file was read: {outcomes}"
    assert str(path) in errors[0]["error"]
    assert "shrank while it was read" in errors[0]["error"]
    # A call the truncation did not reach read either the whole file or the
    # part that was kept, never a mix: the child's tokenizer has no merges, so
    # it gives one id per byte.
    if op == "encode_files":
        for o in outcomes[:-1]:
            assert o["ok"] in o["sizes"]
