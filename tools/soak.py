"""Memory and reference soak: many calls mixing every public method, with good
and bad inputs, on one tokenizer. Every tenth of the run it prints the RSS
(VmRSS of /proc/self/status), the count of live objects the collector tracks
(gc.get_objects()) and, on a debug build of Python, the total reference
count. It fails when RSS, the object count or the total reference count
still grows after warm-up, or when a reference to an argument was kept or
dropped.

    python3 tools/soak.py --calls 100000

Run it under `python3 -X dev` for the debug memory-allocator hooks. The total
reference count only means something when every extension module loaded was
built against the debug interpreter's headers (a release-built one changes
reference counts without counting them): otherwise it is printed but not
checked, and the modules are named.
"""

import argparse
import base64
import gc
import json
import os
import pickle
import sys
import sysconfig
import tempfile

import numpy as np
import tessark_rs
from proc_status import rss_kib

TEXT = "Hello world, 123 caf\u00e9 <|endoftext|> they're \u65e5\u672c\u8a9e  \n\n end"
WORDS = [f"word{n % 97} and more text {n}" for n in range(300)]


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


def make_sentencepiece():
    """A byte-fallback tokenizer.json tokenizer over a few words."""
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    vocab.update({f"<0x{b:02X}>": 3 + b for b in range(256)})
    merges = [["w", "o"], ["wo", "r"], ["wor", "d"], ["\u2581", "word"]]
    for token in ["\u2581", "w", "o", "r", "d", "wo", "wor", "word", "\u2581word"]:
        vocab[token] = len(vocab)
    model = {"type": "BPE", "unk_token": "<unk>", "fuse_unk": True, "byte_fallback": True}
    model.update(vocab=vocab, merges=merges)
    pre = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"}
    return tessark_rs.load_hf_json(
        json.dumps({"added_tokens": [], "pre_tokenizer": pre, "model": model})
    )


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def calls(tok, sp, folder):
    """The mix: each entry is one call, good or bad."""
    good_file = os.path.join(folder, "docs.txt")
    with open(good_file, "w") as f:
        f.write("\n\n".join(WORDS[:40]))
    jsonl_file = os.path.join(folder, "docs.jsonl")
    with open(jsonl_file, "w") as f:
        f.writelines(json.dumps({"text": w}) + "\n" for w in WORDS[:20])
    missing = os.path.join(folder, "missing.txt")
    shards = os.path.join(folder, "shards")
    saved = os.path.join(folder, "saved.json")
    ranks = os.path.join(folder, "saved.tiktoken")
    counts_file = os.path.join(folder, "words.counts")
    ids = tok.encode(TEXT)
    id_list = [int(i) for i in ids]
    rows = tok.encode_batch(WORDS[:8])
    bad_utf8 = b"ok \xff\xfe bad"
    bad_ids = tok.encode(bad_utf8)
    counts = tessark_rs.pretokenized_counts(TEXT.encode() * 3, progress=False)
    manifest = tok.write_shards(good_file, shards, eos="<|endoftext|>", progress=False, threads=1)
    vocab, merges = dict(tok.vocab), list(tok.merges)
    text_source = tessark_rs.TextFileSource([good_file], separator=b"\n\n")
    jsonl_source = tessark_rs.JsonlFileSource([jsonl_file])

    def progress(*report):
        return None

    def failing_progress(*report):
        raise KeyError("stop")

    return [
        lambda: tok.encode(TEXT),
        lambda: tok.encode(bad_utf8),
        lambda: tok.encode_ordinary(TEXT),
        lambda: expect(
            ValueError, tok.encode, TEXT, allowed_special=set(), disallowed_special="all"
        ),
        lambda: expect(ValueError, tok.encode, TEXT, allowed_special={"<|nope|>"}),
        lambda: expect(TypeError, tok.encode, 12),
        lambda: tok.encode_batch(WORDS[:16]),
        lambda: tok.encode_batch([w.encode() for w in WORDS[:4]]),
        lambda: expect(TypeError, tok.encode_batch, [1, 2, 3]),
        lambda: tok.encode_files([good_file]),
        lambda: tok.encode_files(text_source, progress=progress),
        lambda: tok.encode_files(jsonl_source, progress=False),
        lambda: expect(KeyError, tok.encode_files, [good_file], progress=failing_progress),
        lambda: expect(OSError, tok.encode_files, [missing]),
        lambda: tok.write_shards(good_file, shards, eos="<|endoftext|>", progress=False, threads=1),
        lambda: expect(OSError, tok.write_shards, missing, shards, progress=False),
        lambda: tessark_rs.write_shard_manifest(shards, manifest),
        lambda: expect((TypeError, ValueError), tessark_rs.write_shard_manifest, shards, {"x": 1}),
        lambda: tessark_rs.plan_shard_groups([good_file, jsonl_file]),
        lambda: tok.decode(ids),
        lambda: tok.decode(id_list, skip_special_tokens=True),
        lambda: expect(ValueError, tok.decode, [10**6]),
        lambda: expect((TypeError, ValueError, OverflowError), tok.decode, [-1]),
        lambda: tok.decode_str(id_list, errors="replace"),
        lambda: expect(LookupError, tok.decode_str, bad_ids, errors="no-such-handler"),
        lambda: tok.decode_batch(rows),
        lambda: expect(TypeError, tok.decode_batch, 5),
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
        lambda: repr(tok),
        lambda: pickle.loads(pickle.dumps(tok)).vocab_size,
        lambda: tok.save(saved),
        lambda: tessark_rs.BPETokenizer.from_hf(saved).vocab_size,
        lambda: expect(OSError, tessark_rs.BPETokenizer.from_hf, missing),
        lambda: tok.save_tiktoken(ranks),
        lambda: tessark_rs.BPETokenizer.from_vocab(vocab, merges, pattern="cl100k"),
        lambda: expect(ValueError, tessark_rs.BPETokenizer.from_vocab, {0: b"a"}, [(b"a", b"b")]),
        lambda: sp.encode("word words w\u00f6rd"),
        lambda: sp.encode_ordinary("a word"),
        lambda: sp.encode_no_normalize("\u2581word"),
        lambda: expect(TypeError, sp.encode, b"bytes"),
        lambda: sp.decode_str(sp.encode("word w\u00f6rd")),
        lambda: sp.decode_batch(sp.encode_batch(["word", "wo rd"])),
        lambda: pickle.loads(pickle.dumps(sp)).vocab_size,
        lambda: pickle.loads(pickle.dumps(text_source)),
        lambda: repr(jsonl_source),
        lambda: list(tessark_rs.pretokenizer(TEXT.encode())),
        lambda: next(tessark_rs.pretokenizer(TEXT.encode())),
        lambda: tessark_rs.pretokenized_counts(TEXT.encode() * 3, progress=False),
        lambda: tessark_rs.save_counts(counts, counts_file),
        lambda: tessark_rs.load_counts(counts_file),
        lambda: expect(OSError, tessark_rs.load_counts, missing),
        lambda: expect((ValueError, RuntimeError), tessark_rs.load_hf_json, '{"model": {}}'),
        lambda: expect(TypeError, tessark_rs.load_hf_json, 12),
        lambda: tessark_rs.train_bpe(TEXT.encode() * 4, 270, ["<|endoftext|>"], progress=False),
        lambda: tessark_rs.train_bpe(counts, 262, [], progress=False),
        lambda: tessark_rs.train_bpe(text_source, 262, [], progress=False),
        lambda: expect(OSError, tessark_rs.train_bpe, missing, 270, [], progress=False),
        lambda: np.asarray(tok.encode(TEXT)).sum(),
    ]


def foreign_extensions():
    """Loaded extension modules built for the release ABI: on a debug
    interpreter their reference changes escape the total count."""
    alt = (sysconfig.get_config_var("ALT_SOABI") or "").strip('"')
    if not alt:
        return []
    return sorted(
        name
        for name, module in list(sys.modules.items())
        if (getattr(module, "__file__", None) or "").endswith(f".{alt}.so")
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--reports", type=int, default=10)
    args = parser.parse_args()
    total_refs = getattr(sys, "gettotalrefcount", lambda: None)
    with tempfile.TemporaryDirectory() as folder:
        tok = make_tokenizer(folder)
        sp = make_sentencepiece()
        mix = calls(tok, sp, folder)
        watched = (TEXT, WORDS, tok, sp)
        before = [sys.getrefcount(x) for x in watched]
        every = max(1, args.calls // args.reports)
        curve = []
        refs_column = " total refs" if total_refs() is not None else ""
        print(f"{'calls':>9} {'RSS KiB':>9} {'objects':>9}{refs_column}")
        for n in range(1, args.calls + 1):
            mix[n % len(mix)]()
            if n % every == 0:
                gc.collect()
                point = (n, rss_kib(), len(gc.get_objects()), total_refs())
                curve.append(point)
                extra = f" {point[3]:>10}" if refs_column else ""
                print(f"{point[0]:>9} {point[1]:>9} {point[2]:>9}{extra}", flush=True)
        after = [sys.getrefcount(x) for x in watched]
    entries = len(mix)
    del mix
    failures = []
    if before != after:
        failures.append(f"references to the arguments changed: {before} -> {after}")
    foreign = foreign_extensions()
    if refs_column and foreign:
        print("total refs not checked: release-built extension modules loaded:", *foreign)
    # Flat after warm-up: from the third report on, RSS may wander by a few
    # MiB (allocator caches), the object count by a few dozen and the total
    # reference count by a few per report (the curve itself). One reference
    # kept or dropped by one entry of the mix moves it by one per run of that
    # entry: half of that fails.
    if len(curve) >= 4:
        warm = curve[2]
        last = curve[-1]
        refs_slack = max(100, (last[0] - warm[0]) // entries // 2)
        if last[1] - warm[1] > 8 * 1024:
            failures.append(f"RSS grew {last[1] - warm[1]} KiB after warm-up")
        if last[2] - warm[2] > 100:
            failures.append(f"live objects grew by {last[2] - warm[2]} after warm-up")
        if refs_column and not foreign and abs(last[3] - warm[3]) > refs_slack:
            failures.append(f"total refs went from {warm[3]} to {last[3]} after warm-up")
    for failure in failures:
        print("FAIL:", failure)
    print("soak:", "failed" if failures else "flat", f"({args.calls} calls)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
