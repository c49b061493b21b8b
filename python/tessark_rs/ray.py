"""The shard writer and BPE training on a Ray cluster, and a Ray Data stage.

``write_shards(tokenizer, inputs, out_dir, **options)`` writes the same files
as ``tokenizer.write_shards`` on one machine: the writer's groups are handed
out whole to a pool of actors, largest first; each actor encodes its groups
with the native parallel encoder on its cores and writes their shards
itself, and the driver keeps one manifest for the run.
``train_bpe(inputs, vocab_size, ...)`` counts words per group of files on the
workers, sums the counts in a tree, and runs the merge loop on the driver:
the merges are those of ``tessark_rs.train_bpe`` on the whole corpus.
``Tokenize`` is a callable class for ``Dataset.map_batches``.

Only paths, the tokenizer (put in the object store once) and small results
(manifests, word counts) travel through Ray; token ids stay on the node that
wrote them. Input files and the output folder must be on a filesystem every
node sees.
"""

from __future__ import annotations

import glob
import heapq
import importlib.util
import json
import os
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

if importlib.util.find_spec("ray") is None:
    raise ImportError(
        "tessark_rs.ray needs Ray: install the 'ray' extra (pip install 'tessark_rs[ray]')"
    )

import awkward as ak  # type: ignore[import-untyped]
import numpy as np
import pyarrow as pa  # type: ignore[import-untyped]
import ray

import tessark_rs

__all__ = ["Tokenize", "train_bpe", "write_shards"]

_Path = str | os.PathLike[str]

# Worker deaths (a killed process, a lost node) retried per task before the
# run fails; errors the code raises (a bad record) are never retried.
DEFAULT_MAX_RETRIES = 3


def balance(sizes: Sequence[int], bins: int) -> list[list[int]]:
    """Item indices cut into at most `bins` lists of near-equal total size:
    the largest item first, each to the lightest list so far (the greedy
    rule, within 4/3 of the best split); each list in ascending order and no
    list empty."""
    bins = max(1, min(bins, len(sizes)))
    heap = [(0, k) for k in range(bins)]
    lists: list[list[int]] = [[] for _ in range(bins)]
    for item in sorted(range(len(sizes)), key=lambda i: (-sizes[i], i)):
        load, k = heapq.heappop(heap)
        lists[k].append(item)
        heapq.heappush(heap, (load + sizes[item], k))
    return [sorted(items) for items in lists if items]


def cluster_cpus() -> list[int]:
    """The CPUs of each live node of the connected cluster."""
    nodes = ray.nodes()  # type: ignore[no-untyped-call]
    cpus = [int(node["Resources"].get("CPU", 0)) for node in nodes if node["Alive"]]
    return [c for c in cpus if c > 0] or [1]


def worker_slots(threads: int | None) -> tuple[int, int]:
    """(threads per task, tasks at once): by default one task per node with
    all of its CPUs (the smallest node's count), else as many `threads`-CPU
    tasks as the nodes hold."""
    cpus = cluster_cpus()
    per_task = threads if threads is not None else min(cpus)
    if per_task < 1:
        raise ValueError(f"threads must be at least 1, got {per_task}")
    return per_task, sum(max(1, c // per_task) for c in cpus)


def run_all(refs: list[Any]) -> list[Any]:
    """The results of the tasks in order. The first task that fails stops
    the others (cancelled, then waited for) and its error is raised: the
    exception the task raised, not Ray's wrapper."""
    pending = list(refs)
    while pending:
        done, pending = ray.wait(pending, num_returns=1)
        try:
            ray.get(done[0])
        except ray.exceptions.RayError as error:
            for ref in pending:
                ray.cancel(ref)
            ray.wait(pending, num_returns=len(pending))
            raise task_error(error) from None
    return ray.get(refs)


def task_error(error: BaseException) -> BaseException:
    """What a task raised, unwrapped from Ray's RayTaskError; any other
    error (a worker lost for good) as it is."""
    cause = getattr(error, "cause", None)
    if isinstance(error, ray.exceptions.RayTaskError) and isinstance(cause, BaseException):
        return cause
    return error


# ------------------------------------------------------------------- shards


class _ShardWriter:
    """One worker of a shard run: holds the tokenizer (loaded once, when the
    actor starts or restarts) and writes the groups it is given."""

    def __init__(self, tokenizer: Any, source: Any, out_dir: str, options: dict[str, Any]):
        self.tokenizer = tokenizer
        self.source = source
        self.out_dir = out_dir
        self.shard_options = options

    def write(self, group: int) -> dict[str, Any]:
        """The manifest of one group of the plan (resumed or written)."""
        manifest: dict[str, Any] = self.tokenizer.write_shards(
            self.source, self.out_dir, groups=[group], progress=False, **self.shard_options
        )
        return manifest


_shard_writer_actor: Any = ray.remote(_ShardWriter)


def absolute_source(inputs: Any) -> Any:
    """`inputs` with relative paths made absolute (a path means the same on
    every node only when absolute): a FileSource rebuilt with its options,
    a path, or a list of paths (directories and globs kept for expansion)."""

    def absolute(path: Any) -> Any:
        text = os.fspath(path)
        return text if os.path.isabs(text) else os.path.join(os.getcwd(), text)

    if isinstance(inputs, tessark_rs.FileSource):
        cls, args = inputs.__reduce__()[:2]
        return cls([absolute(p) for p in args[0]], *args[1:])
    if isinstance(inputs, str | os.PathLike):
        return absolute(inputs)
    return [absolute(p) for p in inputs]


def source_over(source: Any, paths: list[str]) -> Any:
    """`source`'s format over `paths` (files expanded on the driver, so every
    worker reads the same list): a FileSource of the same class and options,
    else the paths."""
    if isinstance(source, tessark_rs.FileSource):
        cls, args = source.__reduce__()[:2]
        return cls(paths, *args[1:])
    return paths


def expanded_files(source: Any) -> list[str]:
    """The files `source` stands for, directories and globs expanded as
    every reader of the package expands them."""
    return [path for group in tessark_rs.plan_shard_groups(source) for path in group]


def is_directory_or_pattern(path: str) -> bool:
    """Whether a path stands for several files: a directory, or a glob
    pattern (holding *, ? or [ and naming no file), as the readers expand
    them."""
    return os.path.isdir(path) or (not os.path.exists(path) and any(c in path for c in "*?["))


def remove_group_files(out_dir: str, group: int) -> None:
    """Removes every file of one group (its shards and temporary files),
    named shard-GGGGG-PPPPP.* as the writer names them in every shard
    format."""
    for path in glob.glob(os.path.join(glob.escape(out_dir), f"shard-{group:05d}-*")):
        os.unlink(path)


def write_shards(
    tokenizer: Any,
    inputs: _Path | Sequence[_Path] | tessark_rs.FileSource,
    out_dir: _Path,
    *,
    threads: int | None = None,
    workers: int | None = None,
    max_retries: int = DEFAULT_MAX_RETRIES,
    progress: Any = False,
    **options: Any,
) -> dict[str, Any]:
    """``tokenizer.write_shards(inputs, out_dir, **options)`` on the cluster:
    the same files, byte for byte, and the same manifest, which is returned.

    The driver plans the groups (``plan_shard_groups``) and gives them whole
    to an actor pool, the largest first and the next one to the actor that
    is free first; each actor loads the tokenizer once from the object store
    (put there once), encodes its groups with the native parallel encoder
    on ``threads`` cores (default: all of the smallest node's CPUs, one
    actor per node) and writes their shards itself. Only paths, the
    tokenizer and the groups' manifests travel through Ray; the driver
    rewrites manifest.json after each group, as one machine does, and marks
    it complete at the end. A rerun resumes like the single-machine writer:
    groups whose inputs and shards are unchanged are kept.

    inputs: a FileSource, a path, or a list of paths (directories and glob
    patterns expanded); relative paths are made absolute. options: eos,
    dtype, shard_tokens, group_bytes, window_bytes, allowed_special,
    disallowed_special, format and shard_format ("npy", "megatron" or
    "flat"), as the single-machine writer takes them and with its defaults
    (document text is ordinary text, shards are .npy pairs). workers: how
    many actors (default: as many as the cluster's nodes hold). max_retries: restarts of an actor whose process
    dies (a lost worker or node), its group redone from the start. progress:
    a callable called after each group with (bytes_done, bytes_total,
    documents, tokens, elapsed_seconds), or True for a line on stderr.

    A failure fails the whole run: a bad record raises the writer's
    ValueError naming the file and line, after the groups in progress end;
    the failed group's files are removed and the manifest lists the groups
    done, so a rerun resumes.
    """
    out = os.path.abspath(os.fspath(out_dir))
    source = absolute_source(inputs)
    plan = tessark_rs.plan_shard_groups(
        source, **{k: options[k] for k in ("group_bytes", "format") if k in options}
    )
    source = source_over(source, [path for group in plan for path in group])
    # On the driver, writing nothing: the options checked and the groups an
    # earlier run finished that stay valid (manifest.json lists them all
    # along, so no worker redoes one).
    kept = tokenizer.write_shards(source, out, groups=[], progress=False, **options)
    run = _ShardRun(out, plan, kept, progress)
    if not run.queue:
        return run.write_manifest(complete=True)
    per_actor, slots = worker_slots(threads)
    tokenizer_ref = ray.put(tokenizer)  # the only copy the workers load
    writer = _shard_writer_actor.options(
        num_cpus=per_actor, max_restarts=max_retries, max_task_retries=max_retries
    )
    actors = [
        writer.remote(tokenizer_ref, source, out, {**options, "threads": per_actor})
        for _ in range(min(workers or slots, len(run.queue)))
    ]
    try:
        return run.drive(actors)
    finally:
        for actor in actors:
            ray.kill(actor)


class _ShardRun:
    """The driver's side of a shard run: the groups left to write, largest
    first, the manifests of the groups done, manifest.json."""

    def __init__(
        self, out_dir: str, plan: list[list[str]], kept: dict[str, Any], progress: Any
    ) -> None:
        self.out_dir = out_dir
        sizes = [sum(os.path.getsize(p) for p in group) for group in plan]
        self.settings = {k: v for k, v in kept.items() if k != "groups"}
        self.done: dict[int, dict[str, Any]] = {g["group"]: g for g in kept["groups"]}
        self.queue = sorted(set(range(len(plan))) - set(self.done), key=lambda g: (-sizes[g], g))
        self.report = progress_reporter(progress, sum(sizes))
        for group, entry in sorted(self.done.items()):
            self.report(group, entry)

    def drive(self, actors: list[Any]) -> dict[str, Any]:
        """Hands out the groups, a new one to each actor that finishes, and
        returns the final manifest; the first failure ends the run (after
        the groups in progress end) and is raised."""
        queue = list(self.queue)
        running: dict[Any, tuple[Any, int]] = {}
        for actor in actors:
            group = queue.pop(0)
            running[actor.write.remote(group)] = (actor, group)
        failure: BaseException | None = None
        while running:
            (ref,), _ = ray.wait(list(running), num_returns=1)
            actor, group = running.pop(ref)
            try:
                self.record(group, ray.get(ref))
            except ray.exceptions.RayError as error:
                failure = failure or task_error(error)
                remove_group_files(self.out_dir, group)
                queue.clear()
                continue
            if queue and failure is None:
                group = queue.pop(0)
                running[actor.write.remote(group)] = (actor, group)
        if failure is not None:
            raise failure
        return self.write_manifest(complete=True)

    def record(self, group: int, manifest: dict[str, Any]) -> None:
        """Takes a group's entry and rewrites manifest.json."""
        (self.done[group],) = [g for g in manifest["groups"] if g["group"] == group]
        self.write_manifest(complete=False)
        self.report(group, self.done[group])

    def write_manifest(self, complete: bool) -> dict[str, Any]:
        manifest = {
            **self.settings,
            "complete": complete,
            "groups": [self.done[g] for g in sorted(self.done)],
        }
        tessark_rs.write_shard_manifest(self.out_dir, manifest)
        with open(os.path.join(self.out_dir, "manifest.json"), encoding="utf-8") as f:
            written: dict[str, Any] = json.load(f)
        return written


def progress_reporter(progress: Any, total: int) -> Callable[[int, dict[str, Any]], None]:
    """What is called with each group done: `progress` with (bytes_done,
    bytes_total, documents, tokens, elapsed_seconds), a line on stderr
    (True), or nothing (False)."""
    began = time.monotonic()
    counts = [0, 0, 0]  # bytes, documents, tokens

    def report(group: int, entry: dict[str, Any]) -> None:
        counts[0] += sum(int(i["size"]) for i in entry["inputs"])
        counts[1] += sum(int(s["documents"]) for s in entry["shards"])
        counts[2] += sum(int(s["tokens"]) for s in entry["shards"])
        elapsed = time.monotonic() - began
        if callable(progress):
            progress(counts[0], total, counts[1], counts[2], elapsed)
        elif progress:
            print(
                f"group {group} done: {counts[0]}/{total} bytes, {counts[1]} documents, "
                f"{counts[2]} tokens, {elapsed:.1f} s",
                file=sys.stderr,
            )

    return report


# ----------------------------------------------------------------- training


@ray.remote
def _count_words(source: Any, pattern: str | None, memory_limit: int | None) -> dict[bytes, int]:
    return dict(
        tessark_rs.pretokenized_counts(
            source, progress=False, pattern=pattern, memory_limit=memory_limit
        )
    )


@ray.remote
def _sum_counts(*parts: dict[bytes, int]) -> dict[bytes, int]:
    return sum_counts(parts)


def sum_counts(parts: Iterable[dict[bytes, int]]) -> dict[bytes, int]:
    """The word counts of every part added up (into a copy of the largest)."""
    ordered = sorted(parts, key=len, reverse=True)
    total = dict(ordered[0]) if ordered else {}
    for part in ordered[1:]:
        for word, count in part.items():
            total[word] = total.get(word, 0) + count
    return total


def tree_sum(refs: list[Any], fan_in: int = 4) -> dict[bytes, int]:
    """The sum of the counts behind `refs`, added on the workers in a tree of
    `fan_in` parts per node; only the total comes to the driver."""
    while len(refs) > 1:
        refs = [_sum_counts.remote(*refs[k : k + fan_in]) for k in range(0, len(refs), fan_in)]
    return ray.get(refs[0]) if refs else {}


def train_bpe(
    inputs: _Path | Sequence[_Path] | tessark_rs.FileSource,
    vocab_size: int,
    special_tokens: Sequence[str] | None = None,
    tie_breaking: str = "huggingface",
    *,
    tasks: int | None = None,
    max_retries: int = DEFAULT_MAX_RETRIES,
    pattern: str | None = "r50k",
    min_frequency: int = 0,
    limit_alphabet: int | None = None,
    initial_alphabet: bytes | Iterable[str] | None = None,
    max_token_length: int | None = None,
    special_tokens_first: bool = False,
    continuing_subword_prefix: str | None = None,
    end_of_word_suffix: str | None = None,
    max_words: int | None = None,
    memory_limit: int | None = None,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]:
    """``tessark_rs.train_bpe(inputs, ...)`` on the cluster, with the same
    vocabulary and merges: the files are cut into groups of near-equal size,
    each task counts the words of a group (``pretokenized_counts`` with
    `pattern`) on all of its node's cores, the counts are summed in a tree on
    the workers, and the merge loop runs on the driver over the total. The
    keywords from `pattern` on mean what they mean to
    ``tessark_rs.train_bpe``: `memory_limit` bounds each task's counting
    (runs spilled to the node's $TMPDIR), `max_words` cuts the total.

    inputs: a FileSource (its format kept), the path of one file (read as
    ``tessark_rs.train_bpe`` reads a path, by one task), or a list of paths,
    a directory or a glob pattern, read as ``tessark_rs.file_source`` reads
    them (JSON Lines by name, plain text documents separated by
    ``<|endoftext|>``); the files are spread over the tasks. tasks: how many
    counting tasks (default: one per node). max_retries: reruns of a task
    whose worker dies.
    """
    source = absolute_source(inputs)
    if isinstance(source, str) and not is_directory_or_pattern(source):
        per_task, parts = worker_slots(None)[0], [source]
    else:
        if not isinstance(source, tessark_rs.FileSource):
            source = tessark_rs.file_source(source, separator=b"<|endoftext|>")
        paths = expanded_files(source)
        per_task, slots = worker_slots(None)
        bins = balance([os.path.getsize(p) for p in paths], tasks or slots)
        parts = [source_over(source, [paths[k] for k in items]) for items in bins]
    counter = _count_words.options(num_cpus=per_task, max_retries=max_retries)
    refs = [counter.remote(part, pattern, memory_limit) for part in parts]
    run_all(refs)
    counts = tree_sum(refs)
    return tessark_rs.train_bpe(
        counts,
        vocab_size,
        list(special_tokens or ()),
        tie_breaking,
        progress=False,
        min_frequency=min_frequency,
        limit_alphabet=limit_alphabet,
        initial_alphabet=initial_alphabet,
        max_token_length=max_token_length,
        special_tokens_first=special_tokens_first,
        continuing_subword_prefix=continuing_subword_prefix,
        end_of_word_suffix=end_of_word_suffix,
        max_words=max_words,
    )


# ----------------------------------------------------------------- Ray Data


class Tokenize:
    """A Ray Data stage: tokenizes the text column of each batch into a new
    column ``ids`` of uint32 token arrays, one per row.

        ds.map_batches(Tokenize, fn_constructor_args=(tokenizer,),
                       compute=ray.data.ActorPoolStrategy(size=4))

    Ray Data puts the constructor arguments in the object store once; each
    actor loads the tokenizer once (a tokenizer, or an ObjectRef of one) and
    encodes every batch with ``encode_batch`` on its cores. Batches may be
    dicts of NumPy arrays (the default format) or pyarrow Tables.

    allowed_special and disallowed_special are ``write_shards``' keywords
    with its defaults: given neither, the text is ordinary text (a row
    holding "<|endoftext|>" gets the ids of that text); given either, they
    work as in ``encode`` (tiktoken's semantics); a row holding a disallowed
    special token fails the batch with ValueError naming the row.
    """

    def __init__(
        self,
        tokenizer: Any,
        column: str = "text",
        *,
        output: str = "ids",
        allowed_special: Any = None,
        disallowed_special: Any = None,
    ) -> None:
        if isinstance(tokenizer, ray.ObjectRef):
            tokenizer = ray.get(tokenizer)
        self.tokenizer = tokenizer
        self.column = column
        self.output = output
        given = {
            "allowed_special": allowed_special,
            "disallowed_special": disallowed_special,
        }
        self.special = {k: v for k, v in given.items() if v is not None} or {
            "allowed_special": (),
            "disallowed_special": (),
        }

    def __call__(self, batch: Any) -> Any:
        if isinstance(batch, dict):
            return self._numpy_batch(batch)
        if isinstance(batch, pa.Table):
            return self._arrow_batch(batch)
        raise TypeError(f"Tokenize takes numpy or pyarrow batches, got {type(batch).__name__}")

    def _rows(self, texts: Sequence[Any]) -> tuple[np.ndarray, np.ndarray]:
        """(offsets, flat ids) of the encoded texts."""
        rows = self.tokenizer.encode_batch(texts, **self.special)
        if isinstance(rows, list):  # without awkward
            lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
            offsets = np.concatenate([[0], np.cumsum(lengths)])
            return offsets, np.concatenate(rows) if rows else np.zeros(0, np.uint32)
        layout = ak.to_layout(rows)
        offsets = np.asarray(layout.offsets, dtype=np.int64)
        flat = np.asarray(layout.content.data)
        return offsets - offsets[0], flat[offsets[0] : offsets[-1]]

    def _numpy_batch(self, batch: dict[str, Any]) -> dict[str, Any]:
        texts = self._texts(batch[self.column])
        offsets, flat = self._rows(texts)
        ids = np.empty(len(texts), dtype=object)
        for k in range(len(texts)):
            ids[k] = flat[offsets[k] : offsets[k + 1]]
        return {**batch, self.output: ids}

    def _arrow_batch(self, batch: Any) -> Any:
        texts = self._texts(batch.column(self.column).to_pylist())
        offsets, flat = self._rows(texts)
        ids = pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(flat))
        return batch.append_column(self.output, ids)

    def _texts(self, column: Any) -> list[Any]:
        texts = column.tolist() if isinstance(column, np.ndarray) else list(column)
        for k, text in enumerate(texts):
            if not isinstance(text, str | bytes):
                raise TypeError(
                    f"column {self.column!r} row {k}: expected str or bytes, "
                    f"got {type(text).__name__}"
                )
        return texts
