"""Memory and reference soak: many calls mixing every public method, with good
and bad inputs, on one tokenizer. Every tenth of the run it prints the RSS
(VmRSS of /proc/self/status), the count of live objects the collector tracks
(gc.get_objects()) and, on a debug build of Python, the total reference
count. It fails when RSS or the object count still grows after warm-up, or
when a reference to an argument was kept or dropped.

    python3 tools/soak.py --calls 100000

Run it under `python3 -X dev` for the debug memory-allocator hooks.
"""

import argparse
import base64
import gc
import os
import pickle
import sys
import tempfile

import numpy as np
import tessark_rs

TEXT = "Hello world, 123 caf\u00e9 <|endoftext|> they're \u65e5\u672c\u8a9e  \n\n end"
WORDS = [f"word{n % 97} and more text {n}" for n in range(300)]


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_tokenizer(folder):
    """A byte-level tokenizer from a rank file of train_bpe's own vocabulary."""
    corpus = ("\n".join(WORDS * 4) + TEXT).encode()
    vocab, _ = tessark_rs.train_bpe(corpus, 400, [], progress=False)
    path = os.path.join(folder, "soak.tiktoken")
    with open(path, "wb") as f:
        for rank in range(len(vocab)):
            f.write(base64.b64encode(vocab[rank]) + b" %d\n" % rank)
    return tessark_rs.BPETokenizer.from_tiktoken(
        path, pattern="cl100k", special_tokens={"<|endoftext|>": len(vocab)}
    )


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def calls(tok, folder):
    """The mix: each entry is one call, good or bad."""
    good_file = os.path.join(folder, "docs.txt")
    with open(good_file, "w") as f:
        f.write("\n\n".join(WORDS[:40]))
    missing = os.path.join(folder, "missing.txt")
    ids = tok.encode(TEXT)
    id_list = [int(i) for i in ids]
    rows = tok.encode_batch(WORDS[:8])
    bad_utf8 = b"ok \xff\xfe bad"
    return [
        lambda: tok.encode(TEXT),
        lambda: tok.encode(bad_utf8),
        lambda: tok.encode_ordinary(TEXT),
        lambda: expect(
            ValueError, tok.encode, TEXT, allowed_special=set(), disallowed_special="all"
        ),
        lambda: expect(ValueError, tok.encode, TEXT, allowed_special={"<|nope|>"}),
        lambda: tok.encode_batch(WORDS[:16]),
        lambda: expect(TypeError, tok.encode_batch, [1, 2, 3]),
        lambda: tok.encode_files([good_file]),
        lambda: expect(OSError, tok.encode_files, [missing]),
        lambda: tok.decode(ids),
        lambda: tok.decode(id_list),
        lambda: expect(ValueError, tok.decode, [10**6]),
        lambda: expect((TypeError, ValueError, OverflowError), tok.decode, [-1]),
        lambda: tok.decode_str(id_list, errors="replace"),
        lambda: tok.decode_batch(rows),
        lambda: tok.decode_str_batch([id_list, id_list[:3]]),
        lambda: tok.token_to_id(b"the"),
        lambda: tok.token_to_id("<|endoftext|>"),
        lambda: tok.id_to_token(5),
        lambda: tok.id_to_token(10**7),
        lambda: tok.encode_single_token("<|endoftext|>"),
        lambda: expect(ValueError, tok.encode_single_token, "no such token here"),
        lambda: tok.vocab_size,
        lambda: len(tok.vocab),
        lambda: len(tok.merges),
        lambda: dict(tok.special_tokens),
        lambda: pickle.loads(pickle.dumps(tok)).vocab_size,
        lambda: list(tessark_rs.pretokenizer(TEXT.encode())),
        lambda: tessark_rs.pretokenized_counts(TEXT.encode() * 3, progress=False),
        lambda: expect((ValueError, RuntimeError), tessark_rs.load_hf_json, '{"model": {}}'),
        lambda: expect(TypeError, tessark_rs.load_hf_json, 12),
        lambda: tessark_rs.train_bpe(TEXT.encode() * 4, 270, ["<|endoftext|>"], progress=False),
        lambda: expect(OSError, tessark_rs.train_bpe, missing, 270, [], progress=False),
        lambda: np.asarray(tok.encode(TEXT)).sum(),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--reports", type=int, default=10)
    args = parser.parse_args()
    total_refs = getattr(sys, "gettotalrefcount", None)
    with tempfile.TemporaryDirectory() as folder:
        tok = make_tokenizer(folder)
        mix = calls(tok, folder)
        watched = (TEXT, WORDS, tok)
        before = [sys.getrefcount(x) for x in watched]
        every = max(1, args.calls // args.reports)
        curve = []
        print(f"{'calls':>9} {'RSS KiB':>9} {'objects':>9}" + (" total refs" if total_refs else ""))
        for n in range(1, args.calls + 1):
            mix[n % len(mix)]()
            if n % every == 0:
                gc.collect()
                point = (n, rss_kib(), len(gc.get_objects()))
                curve.append(point)
                extra = f" {total_refs():>10}" if total_refs else ""
                print(f"{point[0]:>9} {point[1]:>9} {point[2]:>9}{extra}", flush=True)
        after = [sys.getrefcount(x) for x in watched]
    del mix
    failures = []
    if before != after:
        failures.append(f"references to the arguments changed: {before} -> {after}")
    # Flat after warm-up: from the third report on, RSS may wander by a few
    # MiB (allocator caches) and the object count by a few dozen.
    if len(curve) >= 4:
        warm = curve[2]
        last = curve[-1]
        if last[1] - warm[1] > 8 * 1024:
            failures.append(f"RSS grew {last[1] - warm[1]} KiB after warm-up")
        if last[2] - warm[2] > 100:
            failures.append(f"live objects grew by {last[2] - warm[2]} after warm-up")
    for failure in failures:
        print("FAIL:", failure)
    print("soak:", "failed" if failures else "flat", f"({args.calls} calls)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
