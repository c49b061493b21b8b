"""The command line: ``tessark`` (or ``python -m tessark_rs``).

    tessark count --out COUNTS INPUT...
    tessark train --vocab-size N --out tokenizer.json INPUT...
    tessark train --vocab-size N --out tokenizer.json --from-counts COUNTS...
    tessark encode --tokenizer FILE --out DIR INPUT...
    tessark inspect --tokenizer FILE TEXT

Inputs are files: ``.jsonl`` (optionally ``.gz`` / ``.zst``) are JSON Lines
with the text in "text", anything else plain text whose documents are
separated by ``<|endoftext|>``. A tokenizer file is a tiktoken rank file or a
tokenizer.json, told apart by its content. Results go to stdout, progress and
errors to stderr; the exit status is 0 on success, 1 for bad input (a missing
file, a bad record, a bad tokenizer) and 2 for bad arguments.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import tessark_rs

EOT = "<|endoftext|>"
JSONL_SUFFIXES = (".jsonl", ".jsonl.gz", ".jsonl.zst", ".jsonl.zstd")


class InputError(Exception):
    """Bad input found by the command line itself (exit status 1)."""


def file_source(paths: Sequence[str]) -> tessark_rs.FileSource:
    """The documents of INPUT files, as training and counting read them."""
    jsonl = [p for p in paths if p.endswith(JSONL_SUFFIXES)]
    if jsonl and len(jsonl) != len(paths):
        raise InputError("the inputs mix JSON Lines and plain text files; give one kind")
    for path in paths:
        if not Path(path).is_file():
            raise InputError(f"{path}: no such file")
    if jsonl:
        return tessark_rs.JsonlFileSource(list(paths))
    return tessark_rs.TextFileSource(list(paths), separator=EOT.encode())


def load_tokenizer(path: str) -> tessark_rs.BPETokenizer | tessark_rs.SentencePieceTokenizer:
    """A tokenizer.json (its content starts with "{") or a tiktoken rank file."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096).lstrip()
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or error}") from error
    try:
        if head.startswith(b"{"):
            return tessark_rs.load_hf_json(Path(path).read_bytes())
        return tessark_rs.BPETokenizer.from_tiktoken(path)
    except (ValueError, RuntimeError) as error:
        raise InputError(f"{path}: not a usable tokenizer: {first_line(error)}") from error


def progress_to_stderr() -> contextlib.AbstractContextManager[Any]:
    """Training and counting write their word-count lines to stdout; the
    command line keeps stdout for results, so they go to stderr."""
    return contextlib.redirect_stdout(sys.stderr)


def run_count(args: argparse.Namespace) -> None:
    with progress_to_stderr():
        counts = tessark_rs.pretokenized_counts(file_source(args.inputs), progress=not args.quiet)
    tessark_rs.save_counts(counts, args.out)
    total = sum(n for _, n in counts)
    print(f"{args.out}: {len(counts)} distinct pretokens, {total} in all")


def run_train(args: argparse.Namespace) -> None:
    if bool(args.inputs) == bool(args.from_counts):
        raise UsageError("give INPUT files or --from-counts COUNTS files, not both or neither")
    data: Any
    if args.from_counts:
        data = [entry for path in args.from_counts for entry in tessark_rs.load_counts(path)]
    else:
        data = file_source(args.inputs)
    specials = list(dict.fromkeys(args.special_token or []))
    with progress_to_stderr():
        vocab, merges = tessark_rs.train_bpe(
            data, args.vocab_size, specials, args.tie_breaking, progress=not args.quiet
        )
    ids = {}
    for token in specials:
        ids[token] = next(i for i, t in sorted(vocab.items()) if t == token.encode())
    tok = tessark_rs.BPETokenizer.from_vocab(vocab, merges, special_tokens=ids)
    tok.save(args.out)
    print(f"{args.out}: {len(vocab)} tokens, {len(merges)} merges, {tok!r}")


def run_encode(args: argparse.Namespace) -> None:
    tok = load_tokenizer(args.tokenizer)
    write_shards = getattr(tok, "write_shards", None)
    if write_shards is None:
        raise InputError("this build of tessark_rs has no shard writer (write_shards)")
    for path in args.inputs:
        if not Path(path).is_file():
            raise InputError(f"{path}: no such file")
    options: dict[str, Any] = {"eos": args.eos, "dtype": args.dtype, "threads": args.threads}
    if args.shard_tokens is not None:
        options["shard_tokens"] = args.shard_tokens
    manifest = write_shards(list(args.inputs), args.out, progress=not args.quiet, **options)
    print(json.dumps(manifest, indent=2))


def run_inspect(args: argparse.Namespace) -> None:
    tok = load_tokenizer(args.tokenizer)
    ids = [int(i) for i in tok.encode(args.text)]
    size = len(args.text.encode("utf-8", "surrogateescape"))
    print(f"{len(ids)} tokens for {size} bytes, {tok!r}")
    width = len(str(max(ids, default=0)))
    for i in ids:
        piece = tok.id_to_token(i) or b""
        print(f"{i:>{width}}  {piece.decode('utf-8', 'backslashreplace')!r}")


class UsageError(Exception):
    """Arguments that argparse accepts one by one but not together (exit 2)."""


def positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessark",
        description="Byte-level BPE: count pretokens, train vocabularies, encode corpora "
        "into token shards, inspect tokenizations.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help: str, run: Callable[[argparse.Namespace], None]) -> Any:
        sub = commands.add_parser(name, help=help, description=help)
        sub.set_defaults(run=run)
        return sub

    def quiet(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")

    inputs_help = (
        "input files: .jsonl (.gz, .zst) JSON Lines with the text in 'text', "
        f"anything else plain text with documents separated by {EOT}"
    )

    count = command("count", "count the pretokens of a corpus into a counts file", run_count)
    count.add_argument("--out", required=True, metavar="COUNTS", help="counts file to write")
    count.add_argument("inputs", nargs="+", metavar="INPUT", help=inputs_help)
    quiet(count)

    train = command(
        "train", "train a byte-level BPE vocabulary and write it as a tokenizer.json", run_train
    )
    train.add_argument("--vocab-size", type=positive, required=True, metavar="N")
    train.add_argument(
        "--special-token",
        action="append",
        metavar="T",
        help="a special token (repeatable); special tokens take the ids after the 256 bytes",
    )
    train.add_argument(
        "--tie-breaking",
        default="huggingface",
        choices=["huggingface", "raw_token_ids", "assembled_bytes"],
        metavar="RULE",
        help="how pairs of equal count are ordered: huggingface (default), raw_token_ids or "
        "assembled_bytes",
    )
    train.add_argument("--out", required=True, metavar="tokenizer.json", help="file to write")
    train.add_argument(
        "--from-counts",
        nargs="+",
        metavar="COUNTS",
        help="train on the summed counts of these counts files instead of INPUT files",
    )
    train.add_argument("inputs", nargs="*", metavar="INPUT", help=inputs_help)
    quiet(train)

    encode = command(
        "encode", "encode a corpus into token shards (.npy) and a manifest", run_encode
    )
    encode.add_argument(
        "--tokenizer",
        required=True,
        metavar="FILE",
        help="a tiktoken rank file or a tokenizer.json",
    )
    encode.add_argument("--out", required=True, metavar="DIR", help="folder for the shards")
    encode.add_argument("--eos", metavar="TOKEN", help="a token appended after every document")
    encode.add_argument("--dtype", choices=["uint16", "uint32"], help="the shards' token type")
    encode.add_argument("--shard-tokens", type=positive, metavar="N", help="tokens per shard")
    encode.add_argument("--threads", type=positive, metavar="N", help="worker threads")
    encode.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="input files: .jsonl JSON Lines with the text in 'text', anything else one "
        "document per file",
    )
    quiet(encode)

    inspect = command("inspect", "show the tokens of a text", run_inspect)
    inspect.add_argument(
        "--tokenizer",
        required=True,
        metavar="FILE",
        help="a tiktoken rank file or a tokenizer.json",
    )
    inspect.add_argument("text", metavar="TEXT")
    return parser


def first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except UsageError as error:
        print(f"tessark {args.command}: error: {error}", file=sys.stderr)
        return 2
    except (InputError, OSError, ValueError, RuntimeError, UnicodeError) as error:
        print(f"tessark {args.command}: {first_line(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
