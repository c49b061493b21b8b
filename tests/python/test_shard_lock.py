"""Two writers on one shard folder: a run holds an advisory lock on what it
writes (the whole folder, or a share's groups), so a second run fails at
once naming the folder and the process holding it, instead of removing the
first one's files and reporting a manifest of shards that do not exist.
Shares of one plan still run side by side; temporary names carry the
writing process; a finished folder is re-checked without writing, even when
it cannot be written."""

import errno
import json
import os
import subprocess
import sys
import threading

import pytest
import tessark_rs
from conftest import CHILD_TIMEOUT, byte_tokenizer

LOCK = ".tessark-shards.lock"


def jsonl_folder(d, files, lines, repeat):
    """`files` JSON Lines files of `lines` lines each in a new folder `d`."""
    d.mkdir()
    for k in range(files):
        (d / f"f{k}.jsonl").write_text(
            "".join(
                json.dumps({"text": f"file {k} line {i} " * repeat}) + "\n" for i in range(lines)
            )
        )
    return d


@pytest.fixture
def corpus(tmp_path):
    """Four JSON Lines files of about 200 KB each."""
    return jsonl_folder(tmp_path / "corpus", 4, 500, 20)


OPTIONS = {"shard_tokens": 50_000, "group_bytes": 150_000, "window_bytes": 16 << 10}


def listed_files_exist(out):
    manifest = json.loads((out / "manifest.json").read_text())
    names = [
        s[k]
        for g in manifest["groups"]
        for s in g["shards"]
        for k in ("tokens_file", "offsets_file")
    ]
    return manifest, all((out / n).exists() for n in names)


# A first run in another process, paused in its progress callback until the
# test lets it go: the lock is held meanwhile.
HOLDER = r"""
import os, sys, time, tessark_rs
corpus, out, gate = sys.argv[1], sys.argv[2], sys.argv[3]
tok = tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
def wait(*_):
    if not os.path.exists(gate + ".go"):
        open(gate, "w").close()
        while not os.path.exists(gate + ".go"):
            time.sleep(0.01)
manifest = tok.write_shards(corpus, out, shard_tokens=50_000, group_bytes=150_000,
                            window_bytes=16 << 10, progress=wait)
print(manifest["complete"])
"""


@pytest.mark.timeout(60)
def test_a_second_writer_fails_at_once_naming_the_first(corpus, tmp_path):
    out, gate = tmp_path / "out", tmp_path / "gate"
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(corpus), str(out), str(gate)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        while not gate.exists():
            assert holder.poll() is None, "the first run ended early"
            threading.Event().wait(0.01)
        tok = byte_tokenizer()
        for kwargs in ({}, {"groups": [1]}):
            with pytest.raises(tessark_rs.FileWriteError, match="another run is writing") as raised:
                tok.write_shards(corpus, out, progress=False, **OPTIONS, **kwargs)
            assert str(out) in str(raised.value) and f"process {holder.pid}" in str(raised.value)
        sample = tok.write_shards(corpus, tmp_path / "other", progress=False, **OPTIONS)
        with pytest.raises(OSError, match="another run is writing shards"):
            tessark_rs.write_shard_manifest(out, sample)
        # The shards the first run wrote so far are untouched.
        (gate.parent / "gate.go").touch()
        assert holder.communicate(timeout=CHILD_TIMEOUT)[0].strip() == "True"
    finally:
        holder.kill()
        holder.wait()
    manifest, present = listed_files_exist(out)
    assert manifest["complete"] and present
    assert not (out / LOCK).exists()
    assert not [n for n in os.listdir(out) if ".tmp" in n]


@pytest.mark.timeout(60)
def test_threads_of_one_process_exclude_each_other_but_shares_do_not(corpus, tmp_path):
    tok = byte_tokenizer()
    out = tmp_path / "out"
    plan = tessark_rs.plan_shard_groups(corpus, group_bytes=OPTIONS["group_bytes"])
    assert len(plan) >= 3
    entered, release = threading.Event(), threading.Event()

    def pause(*_):
        entered.set()
        release.wait(30)

    results = {}

    def first():
        results["first"] = tok.write_shards(corpus, out, groups=[0], progress=pause, **OPTIONS)

    thread = threading.Thread(target=first)
    thread.start()
    try:
        assert entered.wait(30)
        # Other groups of the plan: written while group 0 is.
        other = tok.write_shards(corpus, out, groups=[1, 2], progress=False, **OPTIONS)
        assert [g["group"] for g in other["groups"]] == [1, 2]
        for kwargs in ({"groups": [0]}, {}):
            with pytest.raises(OSError, match="another run is writing shards"):
                tok.write_shards(corpus, out, progress=False, **OPTIONS, **kwargs)
    finally:
        release.set()
        thread.join(30)
    assert [g["group"] for g in results["first"]["groups"]] == [0]
    done = tok.write_shards(corpus, out, progress=False, **OPTIONS)
    assert done["complete"] and listed_files_exist(out)[1]
    assert not (out / LOCK).exists()


@pytest.mark.timeout(60)
def test_a_finished_folder_is_checked_without_writing(corpus, tmp_path):
    tok = byte_tokenizer()
    out = tmp_path / "out"
    first = tok.write_shards(corpus, out, progress=False, **OPTIONS)
    before = {p.name: p.stat().st_mtime_ns for p in out.iterdir()}
    again = tok.write_shards(corpus, out, progress=False, **OPTIONS)
    assert again == first
    assert {p.name: p.stat().st_mtime_ns for p in out.iterdir()} == before


def read_only(folder):
    """Makes `folder` read-only: a read-only bind mount as root (who writes
    whatever the mode), else its mode. Returns the undo, or skips."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return lambda: os.chmod(folder, 0o755)
    done = subprocess.run(["mount", "--bind", str(folder), str(folder)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot make a read-only folder here: " + done.stderr.decode()[-200:])
    subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
    return lambda: subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.timeout(60)
def test_a_finished_read_only_folder_is_rechecked(corpus, tmp_path):
    # The rerun rewrote manifest.json, so a finished folder on read-only
    # storage could not be checked; a folder with work left still fails.
    tok = byte_tokenizer()
    out = tmp_path / "out"
    first = tok.write_shards(corpus, out, progress=False, **OPTIONS)
    undo = read_only(out)
    try:
        assert tok.write_shards(corpus, out, progress=False, **OPTIONS) == first
        more = corpus / "f9.jsonl"
        more.write_text(json.dumps({"text": "one more"}) + "\n")
        with pytest.raises(OSError) as raised:
            tok.write_shards(corpus, out, progress=False, **OPTIONS)
        assert str(out) in str(raised.value)
        assert raised.value.errno in (errno.EROFS, errno.EACCES)
        # Read-only storage refused a write: FileWriteError (it was FileReadError).
        if raised.value.errno == errno.EROFS:
            assert isinstance(raised.value, tessark_rs.FileWriteError)
            assert not isinstance(raised.value, tessark_rs.FileReadError)
    finally:
        undo()


# Two processes started together on one folder, many times: each either
# finishes or fails with the lock's error, and the folder ends as a clean run
# leaves it (checked by the test).
RACER = r"""
import json, sys, tessark_rs
corpus, out = sys.argv[1], sys.argv[2]
tok = tessark_rs.BPETokenizer.from_vocab({i: bytes([i]) for i in range(256)}, [])
try:
    m = tok.write_shards(corpus, out, shard_tokens=50_000, group_bytes=150_000,
                         window_bytes=16 << 10, progress=False)
    print(json.dumps({"ok": m["complete"]}))
except OSError as e:
    print(json.dumps({"error": str(e)}))
"""


@pytest.mark.slow
@pytest.mark.timeout(600)
def test_two_writers_race_on_one_folder(tmp_path):
    corpus = jsonl_folder(tmp_path / "corpus", 8, 3000, 50)
    tok = byte_tokenizer()
    clean = tmp_path / "clean"
    refused = 0
    tok.write_shards(corpus, clean, progress=False, **OPTIONS)
    expected = {p.name: p.read_bytes() for p in clean.iterdir()}
    for trial in range(20):
        out = tmp_path / f"out{trial}"
        racers = [
            subprocess.Popen(
                [sys.executable, "-c", RACER, str(corpus), str(out)],
                stdout=subprocess.PIPE,
                text=True,
            )
            for _ in range(2)
        ]
        outcomes = [json.loads(r.communicate(timeout=CHILD_TIMEOUT)[0]) for r in racers]
        assert any("ok" in o for o in outcomes), outcomes
        for o in outcomes:
            assert o.get("ok") is True or "another run is writing shards" in o["error"], o
        refused += sum("error" in o for o in outcomes)
        assert {p.name: p.read_bytes() for p in out.iterdir()} == expected, trial
    assert refused, "the two writers never overlapped"
