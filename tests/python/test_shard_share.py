"""write_shards over a share of the plan (groups=...) and write_shard_manifest:
what a cluster driver builds a run from. Shares written into one folder,
plus the driver's manifest, are the whole run's files byte for byte."""

import filecmp
import json
import os

import pytest
import tessark_rs
from conftest import DATA_DIR, tokenizer_path

OPTIONS = {"shard_tokens": 30_000, "group_bytes": 400_000, "progress": False}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Five JSON Lines files cut from the shared corpus."""
    if DATA_DIR is None:
        pytest.skip("reference data folder not found: set TESSARK_DATA_DIR")
    out = tmp_path_factory.mktemp("share_corpus")
    with open(DATA_DIR / "corpus" / "en_docs.jsonl", encoding="utf-8") as f:
        lines = [next(f) for _ in range(100)]
    for k, (a, b) in enumerate([(0, 10), (10, 40), (40, 45), (45, 80), (80, 100)]):
        (out / f"f{k}.jsonl").write_text("".join(lines[a:b]))
    return out


@pytest.fixture(scope="module")
def tok():
    return tessark_rs.BPETokenizer.from_tiktoken(tokenizer_path("r50k_base.tiktoken"))


@pytest.fixture(scope="module")
def whole(folder, tok, tmp_path_factory):
    out = tmp_path_factory.mktemp("whole")
    tok.write_shards(folder, out, **OPTIONS)
    return out


def files_of(folder, groups):
    return sorted(
        n for n in os.listdir(folder) if n.startswith(tuple(f"shard-{g:05d}-" for g in groups))
    )


def test_shares_and_the_drivers_manifest_make_the_whole_run(folder, tok, whole, tmp_path):
    plan = tessark_rs.plan_shard_groups(folder, group_bytes=OPTIONS["group_bytes"])
    assert len(plan) >= 3
    first, rest = [0, 2], [g for g in range(len(plan)) if g not in (0, 2)]
    a = tok.write_shards(folder, tmp_path, groups=first, **OPTIONS)
    assert sorted(os.listdir(tmp_path)) == files_of(whole, first)
    assert [g["group"] for g in a["groups"]] == first and not a["complete"]
    b = tok.write_shards(folder, tmp_path, groups=rest, **OPTIONS)
    assert not (tmp_path / "manifest.json").exists()
    groups = sorted(a["groups"] + b["groups"], key=lambda g: g["group"])
    tessark_rs.write_shard_manifest(tmp_path, {**a, "groups": groups, "complete": True})
    names = sorted(os.listdir(whole))
    assert sorted(os.listdir(tmp_path)) == names
    assert all(filecmp.cmp(tmp_path / n, whole / n, shallow=False) for n in names)


def test_a_share_resumes_from_the_manifest_and_touches_no_other_group(folder, tok, whole, tmp_path):
    """Groups listed and intact are kept (an empty share only reports them);
    group 0's half-written files are removed and the group rewritten; other
    groups' files, even stray ones, are left alone."""
    plan = tessark_rs.plan_shard_groups(folder, group_bytes=OPTIONS["group_bytes"])
    whole_manifest = json.loads((whole / "manifest.json").read_text())
    for name in os.listdir(whole):
        (tmp_path / name).write_bytes((whole / name).read_bytes())
    times = {n: (tmp_path / n).stat().st_mtime_ns for n in files_of(whole, [1])}
    (tmp_path / "shard-00000-00000.tokens.npy").unlink()
    (tmp_path / "shard-00000-00001.tokens.npy.tmp").write_bytes(b"half")
    (tmp_path / "shard-00002-00000.tokens.npy.tmp").write_bytes(b"another machine's")
    done = tok.write_shards(folder, tmp_path, groups=[], **OPTIONS)
    assert [g["group"] for g in done["groups"]] == list(range(1, len(plan)))
    assert (tmp_path / "shard-00000-00001.tokens.npy.tmp").exists()
    manifest = tok.write_shards(folder, tmp_path, groups=[1, 0], **OPTIONS)
    assert [g["group"] for g in manifest["groups"]] == list(range(len(plan)))
    assert manifest["groups"] == whole_manifest["groups"]
    assert {n: (tmp_path / n).stat().st_mtime_ns for n in times} == times
    assert (tmp_path / "shard-00002-00000.tokens.npy.tmp").read_bytes() == b"another machine's"
    assert not (tmp_path / "shard-00000-00001.tokens.npy.tmp").exists()
    assert all(filecmp.cmp(tmp_path / n, whole / n, shallow=False) for n in files_of(whole, [0, 1]))


def test_share_and_manifest_errors(folder, tok, whole, tmp_path):
    n = len(tessark_rs.plan_shard_groups(folder, group_bytes=OPTIONS["group_bytes"]))
    cases = [
        ([n], ValueError, f"group {n} is not in the plan of {n} groups"),
        ([-1], ValueError, "argument 'groups': expected group numbers >= 0"),
        ("01", TypeError, "argument 'groups': expected a sequence of int, got <class 'str'>"),
        ([0.5], TypeError, "groups"),
    ]
    for groups, error, message in cases:
        with pytest.raises(error, match=message):
            tok.write_shards(folder, tmp_path, groups=groups, **OPTIONS)
    assert not any(tmp_path.iterdir())
    for manifest, error in [({"groups": []}, ValueError), ({1, 2}, TypeError)]:
        with pytest.raises(error, match="manifest"):
            tessark_rs.write_shard_manifest(tmp_path, manifest)
