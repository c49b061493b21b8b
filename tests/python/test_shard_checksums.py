"""Shard checksums: the manifest records each shard file's CRC-32 (what
zlib.crc32 gives for its bytes), and a rerun keeps a group only when its
files still have them (verify="checksum", the default), or only their sizes
(verify="size", the cheap check). A manifest an earlier writer wrote without
checksums stays readable: its groups are checked by size and get checksums
recorded."""

import json
import zlib

import pytest
from conftest import byte_tokenizer
from test_shard_lock import jsonl_folder

OPTIONS = {"shard_tokens": 40_000, "group_bytes": 120_000, "progress": False}


@pytest.fixture
def corpus(tmp_path):
    return jsonl_folder(tmp_path / "corpus", 3, 400, 15)


def shards_of(manifest):
    return [s for g in manifest["groups"] for s in g["shards"]]


@pytest.mark.parametrize("shard_format", ["npy", "megatron", "flat"])
def test_the_manifest_records_zlibs_crc32_of_every_file(corpus, tmp_path, shard_format):
    out = tmp_path / "out"
    manifest = byte_tokenizer().write_shards(
        corpus, out, eos=0, shard_format=shard_format, **OPTIONS
    )
    assert len(shards_of(manifest)) > 3
    for shard in shards_of(manifest):
        for key in ("tokens", "offsets"):
            data = (out / shard[f"{key}_file"]).read_bytes()
            assert shard[f"{key}_crc32"] == zlib.crc32(data), shard


def flip_one_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x10
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("key", ["tokens_file", "offsets_file"])
def test_a_damaged_shard_of_the_same_size_is_redone(corpus, tmp_path, key):
    tok = byte_tokenizer()
    out = tmp_path / "out"
    first = tok.write_shards(corpus, out, **OPTIONS)
    clean = {p.name: p.read_bytes() for p in out.iterdir()}
    damaged = out / shards_of(first)[1][key]
    flip_one_byte(damaged)
    # The cheap check keeps it: same name, same size.
    assert tok.write_shards(corpus, out, verify="size", **OPTIONS) == first
    assert damaged.read_bytes() != clean[damaged.name]
    # The default reads it, finds the checksum wrong and redoes its group.
    assert tok.write_shards(corpus, out, **OPTIONS) == first
    assert {p.name: p.read_bytes() for p in out.iterdir()} == clean


def test_a_manifest_without_checksums_is_read_and_completed(corpus, tmp_path):
    tok = byte_tokenizer()
    out = tmp_path / "out"
    first = tok.write_shards(corpus, out, **OPTIONS)
    # As an earlier writer wrote it: no checksums.
    older = json.loads((out / "manifest.json").read_text())
    for shard in shards_of(older):
        del shard["tokens_crc32"], shard["offsets_crc32"]
    (out / "manifest.json").write_text(json.dumps(older))
    times = {p.name: p.stat().st_mtime_ns for p in out.iterdir() if p.name.startswith("shard-")}
    assert tok.write_shards(corpus, out, verify="size", **OPTIONS) == older
    assert tok.write_shards(corpus, out, **OPTIONS) == first
    assert {
        p.name: p.stat().st_mtime_ns for p in out.iterdir() if p.name.startswith("shard-")
    } == times


@pytest.mark.parametrize("verify, error", [("crc", ValueError), (3, TypeError)])
def test_verify_argument_errors(corpus, tmp_path, verify, error):
    with pytest.raises(error, match="argument 'verify': expected 'checksum' or 'size'"):
        byte_tokenizer().write_shards(corpus, tmp_path / "out", verify=verify, **OPTIONS)
