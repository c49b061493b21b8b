"""The shard writer and BPE training on a Ray cluster, and a Ray Data stage.

``write_shards(tokenizer, inputs, out_dir, **options)`` writes the same shards
as ``tokenizer.write_shards`` on one machine: the files are cut into the
writer's groups, whole groups go to Ray tasks balanced by size, each task
encodes its groups with the native parallel encoder on its cores and writes
the shards itself, and the driver writes one manifest for the run.
``train_bpe(inputs, vocab_size, ...)`` counts words per group on the workers,
sums the counts in a tree, and runs the merge loop on the driver: the merges
are those of ``tessark_rs.train_bpe`` on the whole corpus. ``Tokenize`` is a
callable class for ``Dataset.map_batches``.

Only paths, the tokenizer (put in the object store once) and small results
(manifests, word counts) travel through Ray; token ids stay on the node that
wrote them. Input files and the output folder must be on a filesystem every
node sees.
"""

from __future__ import annotations

import glob
import heapq
import os
from collections.abc import Iterable, Sequence
from typing import Any

try:
    import ray
except ImportError as error:  # pragma: no cover - exercised without Ray installed
    raise ImportError(
        "tessark_rs.ray needs Ray: install the 'ray' extra (pip install 'tessark_rs[ray]')"
    ) from error

import numpy as np

import tessark_rs

__all__ = ["Tokenize", "input_files", "train_bpe"]

_Path = str | os.PathLike[str]

# Worker deaths (a killed process, a lost node) retried per task before the
# run fails; errors the code raises (a bad record) are never retried.
DEFAULT_MAX_RETRIES = 3


def input_files(inputs: _Path | Sequence[_Path]) -> list[str]:
    """The input files as absolute paths: a directory's files (not its
    subdirectories), a glob's matches, a file, or a list of these; each
    directory and glob sorted by name, the list in the order given."""
    if isinstance(inputs, str | os.PathLike):
        inputs = [inputs]
    paths: list[str] = []
    for entry in inputs:
        text = os.fspath(entry)
        if os.path.isdir(text):
            names = sorted(os.listdir(text))
            found = [os.path.join(text, n) for n in names]
            paths += [p for p in found if os.path.isfile(p)]
        elif glob.has_magic(text):
            matches = sorted(glob.glob(text))
            if not matches:
                raise FileNotFoundError(f"no file matches {text!r}")
            paths += [p for p in matches if os.path.isfile(p)]
        else:
            paths.append(text)
    return [os.path.abspath(p) for p in paths]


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
    """The results of the tasks in order; the first task that fails stops
    the others (waiting for them to end) and its error is raised as the
    exception the task raised, not Ray's wrapper."""
    pending = list(refs)
    while pending:
        done, pending = ray.wait(pending, num_returns=1)
        try:
            ray.get(done[0])
        except ray.exceptions.RayTaskError as error:
            for ref in pending:
                ray.cancel(ref)
            for ref in pending:
                try:
                    ray.get(ref)
                except (ray.exceptions.RayError, Exception):
                    pass
            cause = error.cause if isinstance(error.cause, BaseException) else error
            raise cause from None
    return ray.get(refs)


# ----------------------------------------------------------------- training


@ray.remote
def _count_group(paths: list[str], source: Any) -> dict[bytes, int]:
    counts = tessark_rs.pretokenized_counts(_sub_source(source, paths), progress=False)
    return dict(counts)


@ray.remote
def _sum_counts(*parts: dict[bytes, int]) -> dict[bytes, int]:
    return sum_counts(parts)


def sum_counts(parts: Iterable[dict[bytes, int]]) -> dict[bytes, int]:
    """The word counts of every part added up (into the largest part)."""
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


def _sub_source(source: Any, paths: list[str]) -> Any:
    """`source`'s format over `paths`: a FileSource of the same class and
    options, or the paths themselves when `source` is None."""
    if source is None:
        return paths
    cls, args = source.__reduce__()[:2]
    return cls(paths, *args[1:])


def train_bpe(
    inputs: _Path | Sequence[_Path] | tessark_rs.FileSource,
    vocab_size: int,
    special_tokens: Sequence[str] | None = None,
    tie_breaking: str = "huggingface",
    *,
    tasks: int | None = None,
    max_retries: int = DEFAULT_MAX_RETRIES,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]:
    """``tessark_rs.train_bpe`` over files on the cluster: each task counts the
    words of a group of files, the counts are summed in a tree on the
    workers, and the merge loop runs on the driver. Returns ``(vocab,
    merges)`` as ``tessark_rs.train_bpe`` does on the same files.

    inputs: a FileSource (its format is kept), or files as ``input_files``
    takes them. tasks: how many counting tasks (default: one per node, each
    counting on all of the node's cores).
    """
    source, paths = resolve_inputs(inputs)
    if not paths:
        raise ValueError("no input files")
    sizes = [os.path.getsize(p) for p in paths]
    per_task, slots = worker_slots(None)
    bins = balance(sizes, tasks or slots)
    counter = _count_group.options(num_cpus=per_task, max_retries=max_retries)
    refs = [counter.remote([paths[k] for k in items], source) for items in bins]
    run_all(refs)
    counts = tree_sum(refs)
    return tessark_rs.train_bpe(
        counts, vocab_size, list(special_tokens or ()), tie_breaking, progress=False
    )


def resolve_inputs(
    inputs: _Path | Sequence[_Path] | tessark_rs.FileSource,
) -> tuple[tessark_rs.FileSource | None, list[str]]:
    """(the FileSource whose format to keep, or None; the input files)."""
    if isinstance(inputs, tessark_rs.FileSource):
        return inputs, input_files(list(inputs.__reduce__()[1][0]))
    return None, input_files(inputs)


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
    """

    def __init__(self, tokenizer: Any, column: str = "text", *, output: str = "ids") -> None:
        if isinstance(tokenizer, ray.ObjectRef):
            tokenizer = ray.get(tokenizer)
        self.tokenizer = tokenizer
        self.column = column
        self.output = output

    def __call__(self, batch: Any) -> Any:
        if isinstance(batch, dict):
            return self._numpy_batch(batch)
        import pyarrow as pa  # type: ignore[import-untyped]

        if isinstance(batch, pa.Table):
            return self._arrow_batch(batch)
        raise TypeError(f"Tokenize takes numpy or pyarrow batches, got {type(batch).__name__}")

    def _rows(self, texts: Sequence[Any]) -> tuple[np.ndarray, np.ndarray]:
        """(offsets, flat ids) of the encoded texts."""
        rows = self.tokenizer.encode_batch(texts)
        if isinstance(rows, list):  # without awkward
            lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
            offsets = np.concatenate([[0], np.cumsum(lengths)])
            return offsets, np.concatenate(rows) if rows else np.zeros(0, np.uint32)
        import awkward as ak  # type: ignore[import-untyped]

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
        import pyarrow as pa  # type: ignore[import-untyped]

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
