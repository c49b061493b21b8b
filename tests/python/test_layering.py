"""The folders of src/ include only what docs/layout.md says they may, and the
build enforces it: with a folder's own compile flags (the native build's
compile database), a header of every folder it may include is found, and a
header of every other folder is not."""

import json
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from conftest import CHILD_TIMEOUT, NATIVE_DIR, ROOT

SRC = ROOT / "src"
CORE = sorted(p.name for p in SRC.iterdir() if p.is_dir() and p.name != "lib")
COMPILE_DB = NATIVE_DIR / "compile_commands.json"


def may_include():
    """Folder -> the folders docs/layout.md lets it include (itself too)."""
    allowed = {}
    for line in (ROOT / "docs" / "layout.md").read_text(encoding="utf-8").splitlines():
        row = re.match(r"\|\s*`src/(\w+)`\s*\|(.*)\|\s*$", line)
        if not row:
            continue
        folder, text = row[1], row[2]
        rule = re.search(r"Includes ([^|.]*)", text)
        assert rule, f"docs/layout.md: the row of src/{folder} says nothing of what it includes"
        if rule[1].startswith("nothing of the project"):
            names = []
        elif rule[1].startswith("every core folder"):
            names = CORE
        else:
            names = re.findall(r"`(\w+)`", rule[1])
            assert names, f"docs/layout.md: cannot read src/{folder}'s includes: {rule[1]!r}"
        allowed[folder] = {folder, *names}
    return allowed


def test_layout_names_every_folder():
    allowed = may_include()
    assert set(allowed) == set(CORE) | {"lib"}
    for folder, names in allowed.items():
        assert names <= set(CORE) | {folder}, f"src/{folder} may include unknown folders"


def test_includes_name_a_folder():
    """Project headers are included by their path from src/ ("util/file.hpp"):
    a relative path ("../bpe/model.hpp") would pass by the views."""
    folders = set(CORE) | {"lib"}
    bad = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
            if m and m[1].split("/")[0] not in folders:
                bad.append(f"{path.relative_to(ROOT)}:{n}: {m[1]}")
    assert not bad, "includes not named from src/:\n" + "\n".join(bad)


def preprocess_flags(command):
    """The flags of a compile command that decide what an #include finds."""
    args = shlex.split(command)
    keep = [args[0]]
    for k, arg in enumerate(args[1:], 1):
        if arg.startswith(("-I", "-isystem", "-iquote", "-D", "-std=")):
            keep.append(arg)
            if arg in ("-I", "-isystem", "-iquote", "-D"):
                keep.append(args[k + 1])
    return keep


def folder_flags():
    if not COMPILE_DB.is_file():
        pytest.skip(f"no compile database at {COMPILE_DB} (run `make native`)")
    flags = {}
    for entry in json.loads(COMPILE_DB.read_text()):
        source = Path(entry["file"])
        if SRC in source.parents:
            folder = source.relative_to(SRC).parts[0]
            command = entry.get("command") or shlex.join(entry["arguments"])
            flags.setdefault(folder, preprocess_flags(command))
    return flags


def finds(flags, header, probe_dir):
    probe = probe_dir / f"probe_{abs(hash((tuple(flags), header)))}.cpp"
    probe.write_text(f'#include "{header}"\n')
    result = subprocess.run(
        [*flags, "-E", "-o", "/dev/null", str(probe)],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    if result.returncode == 0:
        return True
    assert "No such file" in result.stderr, result.stderr[-2000:]
    return False


@pytest.mark.timeout(300)
def test_a_folder_sees_only_the_headers_it_may_include(tmp_path):
    allowed = may_include()
    flags = folder_flags()
    first_header = {
        folder: min(p.relative_to(SRC).as_posix() for p in (SRC / folder).glob("*.hpp"))
        for folder in CORE
    }
    pairs = [(folder, other) for folder in sorted(flags) for other in CORE]
    with ThreadPoolExecutor(4) as pool:
        seen = list(pool.map(lambda p: finds(flags[p[0]], first_header[p[1]], tmp_path), pairs))
    wrong = [
        f"src/{folder} {'sees' if found else 'does not see'} {first_header[other]}"
        for (folder, other), found in zip(pairs, seen)
        if found != (other in allowed[folder])
    ]
    assert not wrong, "\n".join(wrong)
    assert set(CORE) <= set(flags), "the compile database lacks some folders"
