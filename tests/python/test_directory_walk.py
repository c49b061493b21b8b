"""Directory walks: links are followed but every directory is reached once
(a link back up is a loop, skipped with a warning naming it),
dangling links are skipped with a warning, and a FIFO, socket or device below
a directory is an OSError naming it (reading one could block or never end)."""

import os
import warnings

import pytest
import tessark_rs
from conftest import byte_tokenizer


def walk(directory):
    """The files plan_shard_groups finds below `directory`, and the warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        groups = tessark_rs.plan_shard_groups(str(directory))
    return [p for g in groups for p in g], [str(w.message) for w in caught]


def tree(d, links):
    d.mkdir()
    (d / "a.jsonl").write_text('{"text": "x"}\n')
    (d / "sub").mkdir()
    (d / "sub" / "b.jsonl").write_text('{"text": "y"}\n')
    for name, target in links.items():
        os.symlink(target, d / name)


@pytest.mark.timeout(20)
@pytest.mark.parametrize(
    "links, files, skipped",
    [
        # Two links to the walk's root: once a hang with growing memory.
        ({"l1": ".", "l2": "."}, ["a.jsonl", "sub/b.jsonl"], {"l1": "(a loop)", "l2": "(a loop)"}),
        ({"sub/up": ".."}, ["a.jsonl", "sub/b.jsonl"], {"sub/up": "(a loop)"}),
        # A second name of a directory: walked once, in sorted order; a file
        # is read under each of its names.
        ({"alias": "sub"}, ["a.jsonl", "alias/b.jsonl"], {"sub": "directory already listed"}),
        ({"c.jsonl": "a.jsonl"}, ["a.jsonl", "c.jsonl", "sub/b.jsonl"], {}),
        (
            {"gone.jsonl": "missing.jsonl"},
            ["a.jsonl", "sub/b.jsonl"],
            {"gone.jsonl": "link to nothing"},
        ),
        ({"self": "self"}, ["a.jsonl", "sub/b.jsonl"], {"self": "leads to itself"}),
    ],
)
def test_links_are_followed_once_and_skips_are_said(tmp_path, links, files, skipped):
    d = tmp_path / "d"
    tree(d, links)
    found, said = walk(d)
    assert found == [str(d / f) for f in files]
    assert len(said) == len(skipped), said
    for name, why in skipped.items():
        assert any(m.startswith(f"{d / name}: skipped: ") and why in m for m in said), (name, said)


@pytest.mark.timeout(20)
def test_one_link_to_the_root_encodes_the_file_once(tmp_path):
    # With `ln -s . d/l` the walk went round until names grew too long: the
    # one file came back 41 times.
    d = tmp_path / "d"
    tree(d, {"l": "."})
    with pytest.warns(RuntimeWarning, match="a loop"):
        rows = byte_tokenizer().encode_files(str(d))
    assert len(rows) == 2


@pytest.mark.timeout(20)
@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda p: os.mkfifo(p), "a FIFO"),
        (lambda p: os.symlink("/dev/zero", p), "a character device"),
        (lambda p: os.symlink("/dev/null", p), "a character device"),
    ],
)
def test_special_files_below_a_directory_are_refused(tmp_path, make, kind):
    d = tmp_path / "d"
    tree(d, {})
    make(d / "odd.jsonl")
    with pytest.raises(OSError, match=f"not a regular file \\({kind}\\)") as raised:
        walk(d)
    assert str(d / "odd.jsonl") in str(raised.value)


@pytest.mark.timeout(20)
def test_warnings_can_be_errors(tmp_path):
    d = tmp_path / "d"
    tree(d, {"l": "."})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="a loop"):
            tessark_rs.plan_shard_groups(str(d))
