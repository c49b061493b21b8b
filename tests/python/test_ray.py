"""tessark_rs.ray on a real local Ray cluster (two CPUs, started once for the
module): the Ray Data stage against encode_batch; the helpers that split the
work; the import error without Ray."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, DATA_DIR, needs_data, tokenizer_path

ray = pytest.importorskip("ray", reason="Ray is not installed: pip install 'tessark_rs[ray]'")
tray = pytest.importorskip("tessark_rs.ray")

pytestmark = pytest.mark.timeout(150)


@pytest.fixture(scope="module")
def cluster():
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        log_to_driver=False,
        configure_logging=False,
        # Workers import the package from where the driver found it.
        runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(sys.path)}},
    )
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def r50k():
    return tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken"))


def corpus_lines(count):
    """The first `count` lines of each shared corpus file."""
    out = {}
    for name in ("en_docs.jsonl", "code_python.jsonl", "multi_man.jsonl"):
        with open(DATA_DIR / "corpus" / name, encoding="utf-8") as f:
            out[name] = [next(f) for _ in range(count)]
    return out


@pytest.fixture(scope="module")
def small_corpus(tmp_path_factory):
    """Seven JSONL files of unequal sizes cut from the shared corpus, in a
    folder of their own."""
    if DATA_DIR is None:
        pytest.skip("reference data folder not found: set TESSARK_DATA_DIR")
    folder = tmp_path_factory.mktemp("corpus")
    lines = [line for chunk in corpus_lines(120).values() for line in chunk]
    cuts = [0, 5, 60, 70, 150, 200, 230, len(lines)]
    for k in range(len(cuts) - 1):
        (folder / f"part{k}.jsonl").write_text("".join(lines[cuts[k] : cuts[k + 1]]))
    return folder


def test_import_without_ray_says_how_to_install():
    code = "import sys; sys.modules['ray'] = None\nimport tessark_rs.ray"
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert out.returncode != 0
    assert "ImportError: tessark_rs.ray needs Ray" in out.stderr
    assert "pip install 'tessark_rs[ray]'" in out.stderr


@pytest.mark.parametrize(
    ("sizes", "bins"),
    [
        ([5, 1, 1, 1, 1, 1], 2),
        ([3, 3, 2, 2, 2], 2),
        ([7], 4),
        ([0, 0, 0], 2),
        (list(range(40, 0, -3)), 3),
        ([], 3),
    ],
)
def test_balance_splits_every_item_once_near_evenly(sizes, bins):
    lists = tray.balance(sizes, bins)
    assert sorted(k for items in lists for k in items) == list(range(len(sizes)))
    assert all(items == sorted(items) and items for items in lists)
    assert len(lists) <= max(1, bins)
    if sizes:
        loads = [sum(sizes[k] for k in items) for items in lists]
        # The greedy rule: the heaviest list less its last item is no heavier
        # than the lightest list.
        heaviest = lists[loads.index(max(loads))]
        assert max(loads) - min(sizes[k] for k in heaviest) <= min(loads)


def test_input_files_from_a_folder_a_glob_and_a_list(tmp_path):
    for name in ("b.txt", "a.txt", "c.jsonl"):
        (tmp_path / name).write_text(name)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "d.txt").write_text("d")
    names = lambda paths: [os.path.relpath(p, tmp_path) for p in paths]  # noqa: E731
    assert names(tray.input_files(tmp_path)) == ["a.txt", "b.txt", "c.jsonl"]
    assert names(tray.input_files(str(tmp_path / "*.txt"))) == ["a.txt", "b.txt"]
    listed = [tmp_path / "c.jsonl", str(tmp_path / "sub")]
    assert names(tray.input_files(listed)) == ["c.jsonl", "sub/d.txt"]
    assert all(os.path.isabs(p) for p in tray.input_files(tmp_path))
    with pytest.raises(FileNotFoundError, match="no file matches"):
        tray.input_files(str(tmp_path / "*.parquet"))


# ----------------------------------------------------------------- Ray Data


def awkward_rows(rows):
    return [np.asarray(r, dtype=np.uint32) for r in rows]


@needs_data
def test_tokenize_stage_on_numpy_and_arrow_batches(r50k):
    """The stage called directly: both batch formats give encode_batch's rows
    in a new column, the other columns kept, empty texts and bytes rows
    included."""
    import pyarrow as pa

    texts = [json.loads(line)["text"] for line in corpus_lines(20)["multi_man.jsonl"]]
    texts += ["", "<|endoftext|> x", "\u00e9\u00e9"]
    expected = awkward_rows(r50k.encode_batch(texts))
    stage = tray.Tokenize(r50k)
    out = stage({"text": np.array(texts, dtype=object), "n": np.arange(len(texts))})
    assert list(out["n"]) == list(range(len(texts)))
    assert [r.tolist() for r in out["ids"]] == [r.tolist() for r in expected]
    assert all(r.dtype == np.uint32 for r in out["ids"])
    table = stage(pa.table({"text": texts}))
    assert table.column("ids").to_pylist() == [r.tolist() for r in expected]
    stage = tray.Tokenize(r50k, column="body")
    out = stage({"body": np.array([t.encode() for t in texts], dtype=object)})
    assert [r.tolist() for r in out["ids"]] == [r.tolist() for r in expected]


def test_tokenize_stage_errors(r50k):
    stage = tray.Tokenize(r50k)
    with pytest.raises(KeyError):
        stage({"body": np.array(["a"], dtype=object)})
    with pytest.raises(TypeError, match="column 'text' row 1: expected str or bytes, got int"):
        stage({"text": np.array(["a", 3], dtype=object)})
    with pytest.raises(TypeError, match="numpy or pyarrow batches"):
        stage([{"text": "a"}])


@needs_data
def test_tokenize_on_an_actor_pool_equals_encode_batch(cluster, r50k):
    import ray.data

    texts = [json.loads(line)["text"] for chunk in corpus_lines(60).values() for line in chunk]
    ds = ray.data.from_items(
        [{"k": k, "text": t} for k, t in enumerate(texts)], override_num_blocks=6
    )
    ref = ray.put(r50k)
    rows = ds.map_batches(
        tray.Tokenize,
        fn_constructor_args=(ref,),
        compute=ray.data.ActorPoolStrategy(size=2),
        batch_size=16,
    ).take_all()
    got = {row["k"]: np.asarray(row["ids"]).tolist() for row in rows}
    expected = [r.tolist() for r in awkward_rows(r50k.encode_batch(texts))]
    assert [got[k] for k in range(len(texts))] == expected
