"""tessark_rs.ray on a real local Ray cluster (two CPUs, started once for the
module): shards byte for byte those of the single-machine writer (also after
a worker is killed mid-file, and on a rerun), a bad record failing the run
with nothing half-written, training merges equal to train_bpe's, the Ray Data
stage against encode_batch; the helpers that split the work."""

import filecmp
import json
import os
import shutil
import sys

import numpy as np
import pytest
import tessark_rs
from conftest import DATA_DIR, needs_data, tokenizer_path
from ray_faults import DiesOnce

ray = pytest.importorskip("ray", reason="Ray is not installed: pip install 'tessark_rs[ray]'")
import tessark_rs.ray as tray  # noqa: E402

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


# Several groups of several shards each, written a small window at a time.
SHARDS = {
    "eos": "<|endoftext|>",
    "shard_tokens": 40_000,
    "group_bytes": 700_000,
    "window_bytes": 1 << 16,
}


@pytest.fixture(scope="module")
def single_shards(small_corpus, r50k, tmp_path_factory):
    """The single-machine writer's output for the small corpus."""
    out = tmp_path_factory.mktemp("single")
    r50k.write_shards(str(small_corpus), out, progress=False, **SHARDS)
    return out


def assert_same_files(got, expected):
    """Folders `got` and `expected` hold the same files, byte for byte."""
    names = sorted(os.listdir(expected))
    assert sorted(os.listdir(got)) == names
    mismatched = [n for n in names if not filecmp.cmp(got / n, expected / n, shallow=False)]
    assert mismatched == []


def shard_times(folder):
    """Each shard file's modification time (a rewritten file gets a new one)."""
    return {p.name: p.stat().st_mtime_ns for p in folder.glob("shard-*")}


@needs_data
@pytest.mark.parametrize(
    ("inputs", "threads"), [("folder", 1), ("glob", None)], ids=["two-actors", "one-actor"]
)
def test_write_shards_equals_the_single_machine_writer(
    cluster, r50k, small_corpus, single_shards, tmp_path, inputs, threads
):
    """Two one-core actors (groups handed out as actors free up) or one
    two-core actor: every shard and the manifest byte for byte, the manifest
    returned as written; several groups of several shards each."""
    source = str(small_corpus) if inputs == "folder" else str(small_corpus / "*.jsonl")
    manifest = tray.write_shards(r50k, source, tmp_path, threads=threads, **SHARDS)
    assert_same_files(tmp_path, single_shards)
    assert manifest == json.loads((tmp_path / "manifest.json").read_text())
    assert manifest["complete"] and len(manifest["groups"]) >= 4
    assert max(len(g["shards"]) for g in manifest["groups"]) >= 3


@needs_data
def test_write_shards_takes_a_list_and_the_special_keywords(cluster, r50k, small_corpus, tmp_path):
    """A list of files, with the special-token keywords and their defaults:
    the single machine's files byte for byte, planted tokens ordinary text
    unless allowed."""
    corpus = tmp_path / "corpus"
    shutil.copytree(small_corpus, corpus)
    with open(corpus / "part3.jsonl", "a") as f:
        f.write(json.dumps({"text": "planted <|endoftext|> in web text"}) + "\n")
    files = [str(corpus / f"part{k}.jsonl") for k in (3, 0, 5)]
    for kwargs in ({}, {"allowed_special": "all"}):
        single, cluster_out = tmp_path / f"single{len(kwargs)}", tmp_path / f"ray{len(kwargs)}"
        r50k.write_shards(files, single, progress=False, **SHARDS, **kwargs)
        tray.write_shards(r50k, files, cluster_out, threads=1, **SHARDS, **kwargs)
        assert_same_files(cluster_out, single)
    for folder, extra in (("single0", 0), ("single1", 1)):
        eos = sum(
            int((np.load(p) == 50256).sum()) for p in (tmp_path / folder).glob("*.tokens.npy")
        )
        manifest = json.loads((tmp_path / folder / "manifest.json").read_text())
        assert eos == manifest["total_documents"] + extra, folder


@needs_data
def test_write_shards_in_another_shard_format(cluster, r50k, small_corpus, tmp_path):
    """shard_format reaches the actors: the megatron files byte for byte
    those of the single machine."""
    options = {**SHARDS, "shard_format": "megatron"}
    r50k.write_shards(str(small_corpus), tmp_path / "single", progress=False, **options)
    manifest = tray.write_shards(r50k, str(small_corpus), tmp_path / "ray", threads=1, **options)
    assert manifest["shard_format"] == "megatron" and len(manifest["groups"]) >= 4
    assert_same_files(tmp_path / "ray", tmp_path / "single")
    assert {p.suffix for p in (tmp_path / "ray").glob("shard-*")} == {".bin", ".idx"}


@needs_data
def test_write_shards_rerun_keeps_what_is_intact(
    cluster, r50k, small_corpus, single_shards, tmp_path
):
    """A rerun rewrites nothing; after one shard of a group is removed (and
    a temporary file of it left) it redoes that group alone."""
    shutil.copytree(single_shards, tmp_path, dirs_exist_ok=True)
    before = shard_times(tmp_path)
    tray.write_shards(r50k, small_corpus, tmp_path, threads=1, **SHARDS)
    assert shard_times(tmp_path) == before
    (tmp_path / "shard-00002-00001.tokens.npy").unlink()
    (tmp_path / "shard-00002-00003.tokens.npy.tmp").write_bytes(b"half")
    tray.write_shards(r50k, small_corpus, tmp_path, threads=1, **SHARDS)
    assert_same_files(tmp_path, single_shards)
    after = shard_times(tmp_path)
    changed = {name for name in after if after[name] != before.get(name)}
    assert changed and all(name.startswith("shard-00002-") for name in changed)


@needs_data
def test_a_worker_killed_mid_file_is_retried(cluster, r50k, small_corpus, single_shards, tmp_path):
    marker = tmp_path / "died"
    out = tmp_path / "out"
    tray.write_shards(DiesOnce(r50k, str(marker)), small_corpus, out, threads=1, **SHARDS)
    # It died with its first shard half written (only the temporary file).
    group, *files = marker.read_text().split()
    stem = f"shard-{int(group.strip('[]')):05d}-00000"
    assert any(f.startswith(f"{stem}.tokens.npy.tmp-") for f in files)
    assert f"{stem}.tokens.npy" not in files
    assert_same_files(out, single_shards)


@needs_data
def test_a_bad_record_fails_the_run_naming_file_and_line(
    cluster, r50k, small_corpus, single_shards, tmp_path
):
    """The writer's error, with the file and line; afterwards no temporary
    file, and only whole shards of the groups the manifest lists; a rerun on
    the mended file writes the clean run's shards."""
    corpus = tmp_path / "corpus"
    shutil.copytree(small_corpus, corpus)
    bad = corpus / "part4.jsonl"
    lines = bad.read_text().splitlines(keepends=True)
    bad.write_text("".join(lines[:30] + ['{"text": 17}\n'] + lines[30:]))
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=r"part4\.jsonl: line 31: "):
        tray.write_shards(r50k, corpus, out, threads=1, **SHARDS)
    manifest = json.loads((out / "manifest.json").read_text())
    assert not manifest["complete"]
    shards = [s for g in manifest["groups"] for s in g["shards"]]
    listed = {s[key] for s in shards for key in ("tokens_file", "offsets_file")}
    assert set(os.listdir(out)) == listed | {"manifest.json"}
    for shard in shards:
        assert len(np.load(out / shard["tokens_file"])) == shard["tokens"]
        assert len(np.load(out / shard["offsets_file"])) == shard["documents"] + 1
    bad.write_text("".join(lines))
    tray.write_shards(r50k, corpus, out, threads=1, **SHARDS)
    names = sorted(p.name for p in single_shards.glob("shard-*"))
    assert sorted(p.name for p in out.glob("shard-*")) == names
    assert all(filecmp.cmp(out / n, single_shards / n, shallow=False) for n in names)


@needs_data
@pytest.mark.parametrize("tie_breaking", ["huggingface", "assembled_bytes"])
def test_train_bpe_equals_one_machine_over_file_groups(cluster, small_corpus, tie_breaking):
    """Counts of three groups of files summed in a tree: the vocabulary and
    merges of train_bpe over all the files (the folder expanded)."""
    files = sorted(str(p) for p in small_corpus.iterdir())
    args = (1500, ["<|endoftext|>", "<pad>"], tie_breaking)
    expected = tessark_rs.train_bpe(tessark_rs.JsonlFileSource(files), *args, progress=False)
    got = tray.train_bpe(tessark_rs.JsonlFileSource([str(small_corpus)]), *args, tasks=3)
    assert got == expected


@needs_data
def test_train_bpe_takes_the_split_and_bpetrainers_settings(cluster, small_corpus):
    """The tasks count with the split asked for (and within a memory limit),
    the driver merges with the settings: the single machine's vocabulary and
    merges."""
    files = sorted(str(p) for p in small_corpus.iterdir())
    settings = dict(
        pattern="deepseek_v3",
        min_frequency=2,
        max_token_length=8,
        special_tokens_first=True,
        initial_alphabet=b"",
        limit_alphabet=150,
    )
    expected = tessark_rs.train_bpe(
        tessark_rs.JsonlFileSource(files), 1200, ["<s>"], progress=False, **settings
    )
    assert tray.train_bpe(files, 1200, ["<s>"], tasks=2, **settings) == expected
    # The tasks spill past their memory limit, the total is cut to max_words.
    settings["max_words"] = 3000
    expected = tessark_rs.train_bpe(
        tessark_rs.JsonlFileSource(files), 1200, ["<s>"], progress=False, **settings
    )
    got = tray.train_bpe(files, 1200, ["<s>"], tasks=2, memory_limit=1 << 18, **settings)
    assert got == expected


@needs_data
def test_train_bpe_takes_paths_as_the_single_machine_does(cluster, small_corpus, tmp_path):
    """One text file (documents separated by <|endoftext|>), a list of files,
    a folder and a glob: the merges of the single machine on the same files,
    JSON Lines read as JSON Lines."""
    text = tmp_path / "docs.txt"
    docs = [json.loads(line)["text"] for line in (small_corpus / "part2.jsonl").open()]
    text.write_text("<|endoftext|>".join(docs))
    expected = tessark_rs.train_bpe(str(text), 600, [], progress=False)
    assert tray.train_bpe(text, 600) == expected
    assert tray.train_bpe([str(text)], 600) == expected
    files = sorted(str(p) for p in small_corpus.iterdir())
    expected = tessark_rs.train_bpe(tessark_rs.JsonlFileSource(files), 600, [], progress=False)
    for inputs in (files[::-1], small_corpus, str(small_corpus / "part*.jsonl")):
        assert tray.train_bpe(inputs, 600, tasks=2) == expected, inputs
    with pytest.raises(FileNotFoundError):
        tray.train_bpe(tessark_rs.TextFileSource([str(tmp_path / "missing.txt")]), 600)
    with pytest.raises(ValueError, match="Parquet files are not read by this build"):
        tray.train_bpe([str(tmp_path / "x.parquet")], 600)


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


def test_inputs_are_made_absolute_for_other_nodes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    here = str(tmp_path)
    assert tray.absolute_source("a.jsonl") == f"{here}/a.jsonl"
    assert tray.absolute_source(["d", "/x/*.txt"]) == [f"{here}/d", "/x/*.txt"]
    source = tray.absolute_source(tessark_rs.JsonlFileSource(["a.jsonl"], field="body"))
    assert source.__reduce__()[1] == ([f"{here}/a.jsonl"], "body")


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
    # write_shards' defaults: special tokens' text is ordinary text.
    expected = awkward_rows(r50k.encode_batch(texts, allowed_special=set(), disallowed_special=()))
    matched = tray.Tokenize(r50k, allowed_special="all")({"text": np.array(texts, dtype=object)})
    assert [r.tolist() for r in matched["ids"]] == [
        r.tolist() for r in awkward_rows(r50k.encode_batch(texts))
    ]
    assert matched["ids"][-2].tolist()[0] == 50256 != expected[-2].tolist()[0]
    refusing = tray.Tokenize(r50k, disallowed_special="all")
    with pytest.raises(ValueError, match='document 21: disallowed special token "<|endoftext|>"'):
        refusing({"text": np.array(texts, dtype=object)})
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
    expected = [
        r.tolist()
        for r in awkward_rows(r50k.encode_batch(texts, allowed_special=(), disallowed_special=()))
    ]
    assert [got[k] for k in range(len(texts))] == expected
