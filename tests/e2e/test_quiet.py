"""-quiet: nothing printed when the command succeeded and the server took
every line; otherwise, at the end, the command's output as it would have been
mirrored, then the client's diagnostic lines. Shipping and the exit status
stay as they are without it."""
import os
import re
import subprocess

import pytest

from conftest import CLIENT, clean_env, closed_port, run_client
from logsrv import LogServer, pb
from test_server import start_server  # noqa: F401

DIAGNOSTIC = re.compile(rb"^(Failed to |Command exited with |Resp: |ContinueOnDisconnect is set)")
INTERLEAVED = "for i in 1 2 3; do echo out$i; echo err$i >&2; done"
# 5 MB of 1000-byte lines on standard output, with a line on standard error
# after every thousand: far past what is held in memory.
LARGE = ("for i in $(seq 1 5000); do printf '%0999d\\n' $i; "
         "if (( i % 1000 == 0 )); then echo err$i >&2; fi; done; exit 3")


def args(port, command, quiet=True):
    return ["-server", f"127.0.0.1:{port}", "-no-tls"] + (["-quiet"] if quiet else []) + ["--", command]


def split_stderr(data):
    """The command's lines and the client's diagnostic lines, each in order."""
    lines = data.splitlines(keepends=True)
    return ([l for l in lines if not DIAGNOSTIC.match(l)], [l for l in lines if DIAGNOSTIC.match(l)])


def answer_ok(stream, requests, context):
    for _ in requests:
        pass
    return pb().ReceiveResponse(message="ok")


@pytest.mark.parametrize("flag", ["-quiet", "--quiet", "-quiet=true"])
def test_success_prints_nothing_and_ships_every_line(flag):
    with LogServer() as s:
        r = run_client(["-server", f"127.0.0.1:{s.port}", "-no-tls", flag, "--", INTERLEAVED])
        (stream,) = s.streams
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert sorted((m.pipe, m.line) for m in stream.lines) == sorted(
        [("stdout", f"echo 'out{i}'") for i in (1, 2, 3)] + [("stderr", f"echo 'err{i}'") for i in (1, 2, 3)])


def test_success_against_the_collector_prints_nothing(start_server):  # noqa: F811
    # morvix-server answers "received 1 line" and asks for the run's outcome.
    srv = start_server()
    r = run_client(["-server", srv.address, "-no-tls", "-quiet", "--", "echo one"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    srv.wait_out(lambda line: "one" in line)


# (name, command, server: "up", "down" or "ok-answer", status)
PRINTED = [
    ("failing command", INTERLEAVED + "; exit 3", "up", 3),
    ("collector down", INTERLEAVED, "down", 0),
    ("answer not counting the lines", INTERLEAVED, "ok-answer", 0),
    ("output past the memory bound", LARGE, "up", 3),
]


@pytest.mark.parametrize("command,server,status", [c[1:] for c in PRINTED], ids=[c[0] for c in PRINTED])
def test_otherwise_prints_what_would_have_been_mirrored_then_the_diagnostics(tmp_path, command, server, status):
    env = clean_env(TMPDIR=str(tmp_path))
    down = closed_port()

    def run(quiet):
        if server == "down":
            return run_client(args(down, command, quiet), env=env, timeout=120)
        with LogServer(handler=answer_ok if server == "ok-answer" else None) as s:
            return run_client(args(s.port, command, quiet), env=env, timeout=120)

    plain, quiet = run(False), run(True)
    assert plain.returncode == quiet.returncode == status
    assert quiet.stdout == plain.stdout
    out, diags = split_stderr(plain.stderr)
    assert diags, plain.stderr
    assert quiet.stderr == b"".join(out + diags)
    # The temporary file was gone from the start.
    assert os.listdir(tmp_path) == []


def test_order_between_the_streams_is_kept():
    # One pipe for both: the held output comes back in the order it was
    # read, which is the order the lines were shipped in.
    with LogServer() as s:
        command = "for i in $(seq 1 200); do echo out$i; echo err$i >&2; done; exit 3"
        r = subprocess.run([str(CLIENT), *args(s.port, command)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, env=clean_env(), timeout=60)
        (stream,) = s.streams
    assert r.returncode == 3
    shipped = [re.fullmatch(r"echo '(.*)'", m.line).group(1) for m in stream.lines]
    assert len(shipped) == 400
    lines = r.stdout.decode().splitlines()
    assert lines[:400] == shipped
    assert lines[400:] == ["Command exited with exit status 3", 'Resp: message:"received 400 lines" elapsed_time:7']


def test_without_a_temporary_file_memory_is_shown_and_the_failure_told():
    missing = "/nonexistent/morvix-quiet-test"
    with LogServer() as s:
        r = run_client(args(s.port, LARGE), env=clean_env(TMPDIR=missing), timeout=120)
    assert r.returncode == 3
    # What was read before memory ran out (up to 1 MiB, whole reads, so whole
    # lines here), nothing past it.
    assert 900_000 <= len(r.stdout) <= 1 << 20
    assert r.stdout == b"".join(b"%0999d\n" % i for i in range(1, len(r.stdout) // 1000 + 1))
    out, diags = split_stderr(r.stderr)
    assert out in ([], [b"err1000\n"])
    m = re.fullmatch(rb"Failed to hold back the command's output past its first (\d+) bytes: "
                     rb"create a temporary file in /nonexistent/morvix-quiet-test: no such file or directory\n",
                     diags[0])
    assert m, diags
    assert int(m.group(1)) == len(r.stdout) + len(b"".join(out))
    assert diags[1:] == [b"Command exited with exit status 3\n", b'Resp: message:"received 5005 lines" elapsed_time:7\n']
