"""Shipping through the whole client: what reaches a real server and what the
client prints about it."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import grpc
import pytest

from conftest import CLIENT, closed_port, run_client
from h2peer import Peer, goaway, respond
from logsrv import LogServer, pb

FAILED_SEND = re.compile(rb"^Failed to send log line \((.*)\): (.*)$", re.M)


def plain(server, *words, cert=None):
    args = ["-server", f"127.0.0.1:{server.port}", "-no-tls"]
    if cert is not None:
        args += ["-cert", cert]
    return args + ["--", *words]


def stderr_lines(proc):
    return proc.stderr.decode("utf-8", "replace").splitlines()


@pytest.fixture
def server():
    with LogServer() as s:
        yield s


def test_silent_command_opens_and_closes_the_stream(server):
    proc = run_client(plain(server, "true", cert="web01.example.net"))
    assert proc.returncode == 0
    assert proc.stdout == b""
    assert stderr_lines(proc) == ['Resp: message:"received 0 lines" elapsed_time:7']
    (stream,) = server.streams
    assert stream.lines == []
    assert stream.cert == "web01.example.net"


def test_lines_of_both_streams_arrive_in_order_with_their_pipe_and_time(server):
    script = "for i in 1 2 3; do echo out$i; echo err$i >&2; done; printf 'it'\\''s\\n'"
    before = int(time.time())
    proc = run_client(plain(server, script))
    after = int(time.time())
    assert proc.returncode == 0
    assert proc.stdout == b"out1\nout2\nout3\nit's\n"
    (stream,) = server.streams
    shipped = [(m.pipe, m.line) for m in stream.lines]
    assert [l for p, l in shipped if p == "stdout"] == [
        "echo 'out1'", "echo 'out2'", "echo 'out3'", "echo 'it'\\''s'"]
    assert [l for p, l in shipped if p == "stderr"] == ["echo 'err1'", "echo 'err2'", "echo 'err3'"]
    assert all(before <= m.timestamp <= after for m in stream.lines)
    # An absent -cert still travels, as an empty value.
    assert stream.cert == ""
    assert stderr_lines(proc)[-1] == 'Resp: message:"received 7 lines" elapsed_time:7'


def test_unreachable_server_is_reported_once_and_the_command_runs_on():
    proc = run_client(["-server", f"127.0.0.1:{closed_port()}", "-no-tls", "--",
                       "echo a; echo b >&2; echo c; exit 4"])
    assert proc.returncode == 4
    assert proc.stdout == b"a\nc\n"
    lines = stderr_lines(proc)
    assert lines[0] == "b" or lines[1] == "b"
    failures = [l for l in lines if l.startswith("Failed to initialize log stream: ")]
    assert len(failures) == 1
    assert failures[0].startswith("Failed to initialize log stream: rpc error: code = Unavailable desc = ")
    assert "Command exited with exit status 4" in lines
    assert len(lines) == 3


def test_absent_connection_discards_every_line():
    proc = run_client(["-server", "?x", "--", "seq 1 1000; exit 5"])
    assert proc.returncode == 5
    assert proc.stdout == b"".join(b"%d\n" % i for i in range(1, 1001))
    lines = stderr_lines(proc)
    assert lines[0].startswith("Failed to connect to morvix server: ")
    assert lines[1:] == ["Command exited with exit status 5"]


def test_default_response_prints_an_empty_rendering():
    def answer_nothing(stream, requests, context):
        for _ in requests:
            pass
        return pb().ReceiveResponse()

    with LogServer(handler=answer_nothing) as s:
        proc = run_client(plain(s, "echo x"))
    assert proc.returncode == 0
    assert proc.stderr == b"Resp: \n"


def test_line_not_utf8_travels_escaped_and_prints_its_bytes_when_run(server):
    proc = run_client(plain(server, r"printf 'a\n\xe9t\xc3\xa9 it'\''s \\ \033\n\377\nb\n'"))
    assert proc.returncode == 0
    original = [b"a", b"\xe9t\xc3\xa9 it's \\ \x1b", b"\xff", b"b"]
    assert proc.stdout == b"".join(l + b"\n" for l in original)
    # Nothing is reported: every line went out.
    assert stderr_lines(proc) == ['Resp: message:"received 4 lines" elapsed_time:7']
    shipped = [m.line for m in server.streams[0].lines]
    assert shipped == ["echo 'a'", "echo $'\\xe9t\u00e9 it\\'s \\\\ \\x1b'", "echo $'\\xff'", "echo 'b'"]
    # Each form, run by bash, prints the line's own bytes.
    for line, form in zip(original, shipped):
        ran = subprocess.run(["/bin/bash", "-c", form], capture_output=True, timeout=30)
        assert ran.returncode == 0 and ran.stdout == line + b"\n", (form, ran.stdout)


def run_against_a_rejecting_server(tmp_path, command):
    """Runs `command` once the server has rejected the call (the client is told before it prints)."""
    go = tmp_path / "go"

    def reject(stream, requests, context):
        context.abort(grpc.StatusCode.PERMISSION_DENIED, "unknown certname")

    with LogServer(handler=reject) as s:
        waiter = threading.Thread(target=lambda: (s.wait_for(lambda srv: srv.streams and srv.streams[0].ended.is_set()),
                                                  time.sleep(0.3), go.touch()))
        waiter.start()
        proc = run_client(plain(s, f"while [ ! -e {go} ]; do sleep 0.01; done; {command}"))
        waiter.join(timeout=30)
    return proc


def test_server_rejecting_the_call_gives_eof_per_line_then_its_status(tmp_path):
    proc = run_against_a_rejecting_server(tmp_path, "echo one; echo two")
    assert proc.returncode == 0
    assert proc.stdout == b"one\ntwo\n"
    failures = FAILED_SEND.findall(proc.stderr)
    assert [f[1] for f in failures] == [b"EOF", b"EOF"]
    assert stderr_lines(proc)[-1] == (
        "Failed to close log stream: rpc error: code = PermissionDenied desc = unknown certname")


SERVER_SCRIPT = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
from logsrv import LogServer
s = LogServer()
print(s.port, flush=True)
s.wait_for(lambda srv: srv.streams and srv.streams[0].lines, timeout=60)
print("got", flush=True)
threading.Event().wait()
"""


def test_server_killed_mid_stream(tmp_path):
    go = tmp_path / "go"
    srv = subprocess.Popen([sys.executable, "-c", SERVER_SCRIPT, os.path.dirname(__file__)],
                           stdout=subprocess.PIPE, env={**os.environ, "PYTHONPATH": os.path.dirname(__file__)})
    try:
        port = int(srv.stdout.readline())
        client = subprocess.Popen(
            [str(CLIENT), "-server", f"127.0.0.1:{port}", "-no-tls", "--",
             f"echo first; while [ ! -e {go} ]; do sleep 0.01; done; echo second; echo third; exit 6"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        assert srv.stdout.readline() == b"got\n"
        srv.kill()
        srv.wait(timeout=10)
        go.touch()
        out, err = client.communicate(timeout=60)
    finally:
        srv.kill()
        srv.wait(timeout=10)
    assert client.returncode == 6
    assert out == b"first\nsecond\nthird\n"
    lines = err.decode().splitlines()
    assert lines[-1].startswith("Failed to close log stream: rpc error: code = Unavailable desc = ")
    assert "Command exited with exit status 6" in lines


# A stalled server must not hold the command back for ever: both waits are
# bounded (30 seconds each), so these two tests take about that long.

def test_server_that_stops_reading_is_given_up_and_the_command_completes():
    with Peer(read=False) as peer:
        proc = run_client(["-server", peer.target, "-no-tls", "--",
                           "head -c 10000000 /dev/zero | tr '\\0' x | fold -w 99; exit 3"], timeout=180)
    assert proc.returncode == 3
    assert proc.stdout == (b"x" * 99 + b"\n") * (10000000 // 99) + b"x" * (10000000 % 99) + b"\n"
    failures = FAILED_SEND.findall(proc.stderr)
    assert len(failures) == 1
    assert failures[0][1].startswith(b"rpc error: code = DeadlineExceeded desc = ")
    assert stderr_lines(proc)[-1] == "Command exited with exit status 3"


def test_server_that_never_answers_is_given_up_at_the_close():
    with Peer(on_end=()) as peer:
        proc = run_client(["-server", peer.target, "-no-tls", "--", "echo a"], timeout=180)
        assert peer.wait_call().log_lines()[0][2] == b"echo 'a'"
    assert proc.returncode == 0
    assert proc.stdout == b"a\n"
    assert stderr_lines(proc)[-1].startswith(
        "Failed to close log stream: rpc error: code = DeadlineExceeded desc = ")


def test_failures_past_the_first_ten_are_counted_not_printed(tmp_path):
    proc = run_against_a_rejecting_server(tmp_path, "seq 1 50")
    assert proc.returncode == 0
    assert proc.stdout == b"".join(b"%d\n" % i for i in range(1, 51))
    lines = stderr_lines(proc)
    told = [FAILED_SEND.match(l.encode()) for l in lines[:10]]
    assert [(m.group(1).split(b" ", 1)[1], m.group(2)) for m in told] == [
        (b"line:\"echo '%d'\" pipe:\"stdout\"" % i, b"EOF") for i in range(1, 11)]
    assert lines[10:] == ["Failed to send 40 more log lines: EOF",
                          "Failed to close log stream: rpc error: code = PermissionDenied desc = unknown certname"]


@pytest.mark.parametrize("cert,byte,offset", [
    ("\u00e9vora.example.pt", "0xc3", 0),
    ("web01\t", "0x09", 5),
    ("web01\n", "0x0a", 5),
    ("a\x1b[31m", "0x1b", 1),
    ("a\x7f", "0x7f", 1),
    (b"\xffname".decode("latin-1"), "0xff", 0),
])
def test_certname_outside_printable_ascii_is_refused_not_fatal(server, cert, byte, offset):
    arg = cert.encode("latin-1") if cert.startswith("\xff") else cert.encode()
    proc = subprocess.run([str(CLIENT), "-server", f"127.0.0.1:{server.port}", "-no-tls", "-cert", arg, "--",
                           "echo out; echo err >&2; exit 3"], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 3
    assert proc.stdout == b"out\n"
    lines = stderr_lines(proc)
    assert sorted(lines) == sorted([
        "err", "Command exited with exit status 3",
        f'Failed to initialize log stream: rpc error: code = Internal desc = metadata "tarvanex-cert" holds the '
        f'byte {byte} at offset {offset}: text metadata allows only printable ASCII (0x20-0x7e)'])
    assert not server.streams


def test_a_long_printable_certname_travels_whole(server):
    cert = "n" * 4096
    proc = run_client(plain(server, "echo x", cert=cert))
    assert proc.returncode == 0
    assert server.streams[0].cert == cert


def test_output_is_mirrored_at_once_while_the_server_stays_silent():
    # A listener that accepts and never speaks: the call cannot open for 20 s,
    # but the command's output must not wait for it.
    import socket
    with socket.create_server(("127.0.0.1", 0)) as silent:
        proc = subprocess.Popen([str(CLIENT), "-server", f"127.0.0.1:{silent.getsockname()[1]}", "-no-tls", "--",
                                 "echo first; sleep 0.5; echo second; sleep 30"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            start = time.monotonic()
            assert proc.stdout.readline() == b"first\n"
            assert proc.stdout.readline() == b"second\n"
            assert time.monotonic() - start < 10
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


EVIL = "evil %1B[2J%0D%0AResp: message:%22received 999 lines%22"


@pytest.mark.parametrize("when,script,want", [
    ("on_end", respond(status=13, message=EVIL),
     b'Failed to close log stream: rpc error: code = Internal desc = '
     b'evil \\x1b[2J\\x0d\\x0aResp: message:"received 999 lines"'),
    ("on_open", [goaway(last_stream_id=0, debug=b"bye \x1b[2J\r\nResp: message:\"forged\" \xc2\x9b1m \xe9")],
     b'Failed to close log stream: rpc error: code = Unavailable desc = the server refused the stream: '
     b'GOAWAY with error code NO_ERROR and debug data "bye \\x1b[2J\\x0d\\x0aResp: message:"forged" '
     b'\\u009b1m \\xe9"'),
], ids=["grpc-message", "GOAWAY debug data"])
def test_server_text_cannot_drive_the_terminal(when, script, want):
    # What the server says is escaped: one diagnostic line, no ESC or CR,
    # nothing that starts a line of its own.
    with Peer(**{when: script}) as peer:
        proc = run_client(["-server", peer.target, "-no-tls", "--", "true"])
    assert proc.returncode == 0
    assert b"\x1b" not in proc.stderr and b"\r" not in proc.stderr
    assert proc.stderr.splitlines() == [want]
