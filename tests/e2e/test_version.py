"""-version of both programs: the name and the version the build was made
with, on standard output, status 0, before anything is read, connected or
started."""
import re
import subprocess

import pytest

from conftest import BUILD, CLIENT, SERVER, clean_env


def project_version():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", cache, re.M).group(1)


@pytest.mark.parametrize("program,args", [
    (CLIENT, ["--version"]),
    (CLIENT, ["-version"]),
    # Among the flags, before a command that never runs.
    (CLIENT, ["-server", "127.0.0.1:1", "-version", "touch", "ran"]),
    (SERVER, ["--version"]),
    (SERVER, ["-version"]),
    (SERVER, ["-listen", "127.0.0.1:0", "-version"]),
], ids=lambda v: v.name if hasattr(v, "name") else " ".join(v))
def test_version_is_printed_and_nothing_else_happens(program, args, tmp_path):
    assert program.exists(), f"build it first: {program}"
    r = subprocess.run([str(program), *args], capture_output=True, timeout=10, stdin=subprocess.DEVNULL,
                       env=clean_env(), cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{program.name} {project_version()}\n".encode(), b"")
    # Neither a store (the collector's default morvix.db) nor the command's file.
    assert list(tmp_path.iterdir()) == []
