"""The command line: ``tessark`` (or ``python -m tessark_rs``).

    tessark count --out COUNTS [--pattern KIND] INPUT...
    tessark train --vocab-size N --out tokenizer.json [--pattern KIND] [knobs] INPUT...
    tessark train --vocab-size N --out tokenizer.json --from-counts COUNTS...
    tessark encode --tokenizer FILE --out DIR [--shard-format npy|megatron|flat] INPUT...
    tessark inspect --tokenizer FILE TEXT
    tessark inspect SHARD_DIR [--decode N --tokenizer FILE]

INPUTs are what the library takes: files, directories (every file below
them) and glob patterns, read as ``tessark_rs.file_source`` reads them: JSON
Lines when the names end in .jsonl, .json or .ndjson (optionally .gz, .zst,
.zstd), with the text in "text" (``--field``), anything else plain text
(``--format`` reads every file as one or the other); for count and train
plain-text documents are separated by ``<|endoftext|>``, for encode each
file is one document. Formats this build does not read (Parquet, Arrow,
NumPy, archives, ...) are refused by name. A tokenizer file is a tiktoken
rank file or a tokenizer.json, told apart by its content.

Results go to stdout; progress, one summary line (unless ``-q``) and errors
to stderr. The exit status is 0 on success, 1 for bad input (a missing or
unreadable file, a bad record, a bad tokenizer), 2 for bad arguments and 130
when interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import tessark_rs

EOT = "<|endoftext|>"
# The split kinds --pattern takes (tessark_rs's kind names).
SPLITS = (
    "r50k",
    "cl100k",
    "o200k",
    "qwen2",
    "qwen3_5",
    "olmo3",
    "deepseek_v3",
    "cl100k_digit_runs",
)


class InputError(Exception):
    """Bad input found by the command line itself (exit status 1)."""


class UsageError(Exception):
    """Arguments that argparse accepts one by one but not together (exit 2)."""


def input_source(args: argparse.Namespace, separator: bytes | None) -> tessark_rs.FileSource:
    """The documents of the INPUTs, as the library reads them; `separator`
    cuts plain text into documents (None: one document per file)."""
    if args.field is not None and args.format == "text":
        raise UsageError("--field names a JSON Lines key; it does not go with --format text")
    source = tessark_rs.file_source(
        args.inputs, format=args.format, field=args.field or "text", separator=separator
    )
    if args.field is not None and isinstance(source, tessark_rs.TextFileSource):
        raise UsageError(
            "--field names a JSON Lines key, but the inputs are plain text by their names "
            "(--format jsonl reads them as JSON Lines)"
        )
    return source


def source_bytes(source: tessark_rs.FileSource) -> int:
    """Bytes on disk of a file source's files."""
    paths = source.__reduce__()[1][0]
    return sum(os.path.getsize(p) for p in paths)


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


def summary(args: argparse.Namespace, text: str) -> None:
    """The command's one summary line on stderr (none with -q)."""
    if not args.quiet:
        print(f"tessark {args.command}: {text}", file=sys.stderr)


def megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB"


def run_count(args: argparse.Namespace) -> None:
    source = input_source(args, EOT.encode())
    began = time.monotonic()
    with progress_to_stderr():
        counts = tessark_rs.pretokenized_counts(
            source, progress=not args.quiet, pattern=args.pattern, **counting_limits(args)
        )
    tessark_rs.save_counts(counts, args.out, pattern=args.pattern)
    seconds = time.monotonic() - began
    total = sum(n for _, n in counts)
    print(f"{args.out}: {len(counts)} distinct pretokens, {total} in all")
    summary(
        args,
        f"{megabytes(source_bytes(source))} in {seconds:.1f} s: {total} pretokens, "
        f"{len(counts)} distinct",
    )


def counting_limits(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords of counting that --memory-limit and --spill-dir set."""
    return {"memory_limit": args.memory_limit, "spill_dir": args.spill_dir}


def training_knobs(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords of train_bpe that the flags set (BpeTrainer's settings).
    The alphabet's settings and the marks are not among them: a corpus of
    UTF-8 text never holds some bytes (0xC0, 0xC1, 0xF5..0xFF), so a smaller
    alphabet leaves bytes without a token, and marks make tokens that are no
    bytes; a byte-level tokenizer.json holds neither."""
    return {
        "pattern": args.pattern,
        "min_frequency": args.min_frequency,
        "max_token_length": args.max_token_length,
        "special_tokens_first": args.special_tokens_first,
        "max_words": args.max_words,
        **counting_limits(args),
    }


def run_train(args: argparse.Namespace) -> None:
    if bool(args.inputs) == bool(args.from_counts):
        raise UsageError("give INPUT files or --from-counts COUNTS files, not both or neither")
    knobs = training_knobs(args)
    data: Any
    began = time.monotonic()
    if args.from_counts:
        # Each file must have been counted with the split the tokenizer gets.
        data = [
            entry
            for path in args.from_counts
            for entry in tessark_rs.load_counts(path, pattern=args.pattern)
        ]
        size = sum(os.path.getsize(p) for p in args.from_counts)
    else:
        data = input_source(args, EOT.encode())
        size = source_bytes(data)
    specials = list(dict.fromkeys(args.special_token or []))
    with progress_to_stderr():
        vocab, merges = tessark_rs.train_bpe(
            data, args.vocab_size, specials, args.tie_breaking, progress=not args.quiet, **knobs
        )
    ids = {}
    for token in specials:
        ids[token] = next(i for i, t in sorted(vocab.items()) if t == token.encode())
    tok = tessark_rs.BPETokenizer.from_vocab(
        vocab, merges, pattern=args.pattern, special_tokens=ids
    )
    tok.save(args.out)
    seconds = time.monotonic() - began
    print(f"{args.out}: {len(vocab)} tokens, {len(merges)} merges, {tok!r}")
    summary(
        args,
        f"{megabytes(size)} in {seconds:.1f} s: {len(vocab)} tokens, {len(merges)} merges",
    )


def special_names(values: list[str] | None) -> Any:
    """--allowed-special / --disallowed-special: 'all', or the tokens named."""
    if values is None:
        return None
    return "all" if "all" in values else set(values)


def group_totals(groups: list[dict[str, Any]]) -> tuple[int, int, int]:
    """(documents, tokens, input bytes) of manifest groups."""
    documents = sum(s["documents"] for g in groups for s in g["shards"])
    tokens = sum(s["tokens"] for g in groups for s in g["shards"])
    size = sum(i["size"] for g in groups for i in g["inputs"])
    return documents, tokens, size


def run_encode(args: argparse.Namespace) -> None:
    tok = load_tokenizer(args.tokenizer)
    write_shards = tok.write_shards
    source = input_source(args, None)
    options: dict[str, Any] = {"eos": args.eos, "dtype": args.dtype, "threads": args.threads}
    if args.shard_format == "flat" and args.eos is None:
        raise UsageError("--shard-format flat needs --eos (the token between documents)")
    for name, value in [
        ("shard_format", args.shard_format),
        ("shard_tokens", args.shard_tokens),
        ("group_bytes", args.group_bytes),
        ("allowed_special", special_names(args.allowed_special)),
        ("disallowed_special", special_names(args.disallowed_special)),
        ("add_special_tokens", args.add_special_tokens or None),
    ]:
        if value is not None:
            options[name] = value
    began = time.monotonic()
    # Writing no group tells which groups an earlier run finished and keeps.
    kept = {
        g["group"]
        for g in write_shards(source, args.out, groups=[], progress=False, **options)["groups"]
    }
    try:
        manifest = write_shards(source, args.out, progress=not args.quiet, **options)
    except KeyboardInterrupt:
        summary(args, f"interrupted: the groups finished stay in {args.out}; a rerun resumes")
        raise
    seconds = time.monotonic() - began
    print(json.dumps(manifest, indent=2))
    written = [g for g in manifest["groups"] if g["group"] not in kept]
    if not written:
        documents, tokens, _ = group_totals(manifest["groups"])
        summary(
            args,
            f"already complete: nothing to do ({documents} documents, {tokens} tokens "
            f"in {args.out})",
        )
        return
    documents, tokens, size = group_totals(written)
    text = f"{documents} documents, {tokens} tokens, {megabytes(size)} in {seconds:.1f} s"
    if kept:
        text += f" ({len(kept)} of {len(manifest['groups'])} groups kept from an earlier run)"
    summary(args, text)


def run_inspect(args: argparse.Namespace) -> None:
    if os.path.isdir(args.text):
        inspect_shards(args)
        return
    if args.decode is not None:
        raise UsageError(f"--decode goes with a SHARD_DIR; {args.text!r} is no directory")
    if args.tokenizer is None:
        raise UsageError("showing the tokens of a TEXT needs --tokenizer")
    tok = load_tokenizer(args.tokenizer)
    ids = [int(i) for i in tok.encode(args.text)]
    size = len(args.text.encode("utf-8", "surrogateescape"))
    print(f"{len(ids)} tokens for {size} bytes, {tok!r}")
    width = len(str(max(ids, default=0)))
    for i in ids:
        piece = tok.id_to_token(i) or b""
        print(f"{i:>{width}}  {piece.decode('utf-8', 'backslashreplace')!r}")


def inspect_shards(args: argparse.Namespace) -> None:
    """The manifest's summary of a shard folder, then with --decode its
    first documents decoded by --tokenizer (checked to be the shards' own)."""
    from tessark_rs import shards

    if args.decode is not None and args.tokenizer is None:
        raise UsageError("--decode needs --tokenizer (the tokenizer the shards were written with)")
    reader = shards.open(args.text, partial=True)
    manifest = reader.manifest
    tokenizer = manifest["tokenizer"]
    tok = None
    if args.tokenizer is not None:
        tok = load_tokenizer(args.tokenizer)
        sha = shards.tokenizer_sha256(tok)
        if sha != tokenizer["sha256"]:
            raise InputError(
                f"{args.tokenizer}: not the tokenizer of these shards (SHA-256 {sha}; "
                f"the manifest's is {tokenizer['sha256']})"
            )
    inputs = [i for g in manifest["groups"] for i in g["inputs"]]
    on_disk = sum(
        os.path.getsize(os.path.join(args.text, s[k]))
        for g in manifest["groups"]
        for s in g["shards"]
        for k in ("tokens_file", "offsets_file")
    )
    documents, tokens = reader.num_documents, reader.num_tokens
    state = "complete" if reader.complete else "NOT complete (a run in progress, stopped or failed)"
    specials = [
        f"{k} {v if isinstance(v, str) else ', '.join(v) or 'none'}"
        for k, v in (
            ("allowed", manifest["allowed_special"]),
            ("disallowed", manifest["disallowed_special"]),
        )
    ]
    rows = [
        (
            "manifest",
            f"{state}, {plural(len(reader.groups), 'group')}, {plural(reader.num_shards, 'shard')}",
        ),
        ("shard format", f"{reader.shard_format} ({SHARD_FILES[reader.shard_format]})"),
        ("dtype", reader.dtype.name),
        ("eos", "none" if reader.eos is None else str(reader.eos)),
        ("documents", str(documents)),
        (
            "tokens",
            f"{tokens}" + (f" ({tokens / documents:.1f} per document)" if documents else ""),
        ),
        (
            "tokenizer",
            f"vocab_size {tokenizer['vocab_size']}, SHA-256 {tokenizer['sha256']}"
            + (" (matches --tokenizer)" if tok is not None else ""),
        ),
        (
            "documents of",
            f"{len(inputs)} files, {megabytes(sum(i['size'] for i in inputs))}, "
            f"{manifest['document_format']}",
        ),
        ("special tokens", "; ".join(specials)),
        ("on disk", megabytes(on_disk)),
    ]
    width = max(len(name) for name, _ in rows)
    print(f"{args.text}")
    for name, value in rows:
        print(f"  {name:<{width}}  {value}")
    if tok is None:
        return
    for k in range(min(args.decode, documents)):
        ids = reader[k]
        print(f"\n== document {k}: {len(ids)} tokens")
        print(tok.decode_str(ids))


def plural(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


SHARD_FILES = {
    "npy": ".tokens.npy + .offsets.npy",
    "megatron": "MMIDIDX .bin + .idx",
    "flat": ".bin + .offsets.npy",
}


def positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text}")
    return value


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text}")
    return value


def byte_size(text: str) -> int:
    """A size in bytes: digits with an optional K, M or G (powers of 1024)."""
    found = re.fullmatch(r"([0-9]+)([KMG]?)B?", text.upper())
    if not found or int(found[1]) == 0:
        raise argparse.ArgumentTypeError(f"expected a size such as 4G, 512M or 1000000, got {text}")
    return int(found[1]) << {"": 0, "K": 10, "M": 20, "G": 30}[found[2]]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessark",
        description="Byte-level BPE: count pretokens, train vocabularies, encode corpora "
        "into token shards, inspect tokenizations.",
    )
    parser.add_argument("--version", action="version", version=f"tessark {tessark_rs.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help: str, run: Callable[[argparse.Namespace], None]) -> Any:
        sub = commands.add_parser(name, help=help, description=help)
        sub.set_defaults(run=run)
        sub.add_argument("-q", "--quiet", action="store_true", help="nothing on stderr but errors")
        return sub

    def inputs(sub: argparse.ArgumentParser, text_documents: str, nargs: str = "+") -> None:
        sub.add_argument(
            "inputs",
            nargs=nargs,
            metavar="INPUT",
            help="files, directories (every file below them) or glob patterns: JSON Lines "
            "when their names end in .jsonl, .json or .ndjson (optionally .gz, .zst, .zstd), "
            f"else plain text, {text_documents}",
        )
        sub.add_argument(
            "--format",
            choices=["jsonl", "text"],
            help="read every INPUT as JSON Lines or as plain text, whatever its name",
        )
        sub.add_argument(
            "--field", metavar="NAME", help="the JSON Lines key holding the text (default: text)"
        )

    separated = f"documents separated by {EOT}"

    def pattern(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--pattern",
            default="r50k",
            choices=SPLITS,
            metavar="KIND",
            help="the split that cuts text into pretokens: " + ", ".join(SPLITS) + " (default "
            "r50k); a tokenizer trained with it is saved with it",
        )

    def memory_limit(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--memory-limit",
            type=byte_size,
            metavar="SIZE",
            help="memory for counting's tables (bytes, or with K, M, G); past it, sorted runs "
            "are written to disk and merged exactly at the end",
        )
        sub.add_argument(
            "--spill-dir",
            metavar="DIR",
            help="where --memory-limit writes its runs (default: $TMPDIR, else /tmp)",
        )

    def count_of(text: str) -> int:
        value = int(text)
        if value < 0:
            raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text}")
        return value

    count = command("count", "count the pretokens of a corpus into a counts file", run_count)
    count.add_argument("--out", required=True, metavar="COUNTS", help="counts file to write")
    pattern(count)
    memory_limit(count)
    inputs(count, separated)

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
        "--special-tokens-first",
        action="store_true",
        help="give the special tokens the first ids, before the bytes (BpeTrainer's place)",
    )
    pattern(train)
    train.add_argument(
        "--min-frequency",
        type=count_of,
        default=0,
        metavar="N",
        help="merge only pairs that occur at least N times",
    )
    train.add_argument(
        "--max-token-length",
        type=count_of,
        metavar="N",
        help="make no token of N bytes or more (pairs of two single bytes excepted)",
    )
    train.add_argument(
        "--max-words",
        type=positive,
        metavar="N",
        help="train on the N most frequent distinct words only (the merge loop's memory "
        "follows the distinct words)",
    )
    memory_limit(train)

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
    inputs(train, separated, nargs="*")

    encode = command("encode", "encode a corpus into token shards and a manifest", run_encode)
    encode.add_argument(
        "--tokenizer",
        required=True,
        metavar="FILE",
        help="a tiktoken rank file or a tokenizer.json",
    )
    encode.add_argument("--out", required=True, metavar="DIR", help="folder for the shards")
    encode.add_argument("--eos", metavar="TOKEN", help="a token appended after every document")
    encode.add_argument(
        "--shard-format",
        choices=["npy", "megatron", "flat"],
        help="npy (default): .tokens.npy and .offsets.npy per shard; megatron: an indexed "
        "dataset (.bin and MMIDIDX .idx); flat: a .bin of ids with eos between documents "
        "(needs --eos) and .offsets.npy",
    )
    encode.add_argument(
        "--dtype",
        choices=["uint16", "uint32", "int32"],
        help="the shards' token type (default: uint16 when the vocabulary fits, else uint32, "
        "int32 for megatron)",
    )
    encode.add_argument("--shard-tokens", type=positive, metavar="N", help="tokens per shard")
    encode.add_argument(
        "--group-bytes", type=positive, metavar="N", help="input bytes per group (default 1 GiB)"
    )
    encode.add_argument("--threads", type=positive, metavar="N", help="worker threads")
    encode.add_argument(
        "--allowed-special",
        action="append",
        metavar="TOKEN",
        help="a special token matched in documents (repeatable; 'all': every one); by default "
        "document text is ordinary text; given alone, the special tokens not allowed are "
        "refused (as tiktoken's encode does)",
    )
    encode.add_argument(
        "--disallowed-special",
        action="append",
        metavar="TOKEN",
        help="a special token refused in documents, naming the file and line (repeatable; "
        "'all': every one not allowed); given alone, the others are ordinary text",
    )
    encode.add_argument(
        "--add-special-tokens",
        action="store_true",
        help="put the tokenizer.json post-processor's special tokens around every document "
        "(such as <|begin_of_text|> before it), in front of --eos; a rank file has none",
    )
    inputs(encode, "one document per file")

    inspect = command(
        "inspect",
        "show the tokens of a text, or summarize a shard folder and decode its documents",
        run_inspect,
    )
    inspect.add_argument(
        "--tokenizer",
        metavar="FILE",
        help="a tiktoken rank file or a tokenizer.json (for a shard folder: the one it was "
        "written with, checked by its SHA-256)",
    )
    inspect.add_argument(
        "--decode",
        type=non_negative,
        metavar="N",
        help="decode the first N documents of the SHARD_DIR (needs --tokenizer)",
    )
    inspect.add_argument(
        "text",
        metavar="TEXT | SHARD_DIR",
        help="a text to tokenize, or a folder of shards (an existing directory)",
    )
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
