"""The collector's limits as a fleet meets them: descriptors running out,
many busy streams at once, a source holding too many silent streams, and
connections that never say anything. Sizes that run in seconds."""
import os
import resource
import select
import socket
import sqlite3
import subprocess
import threading
import time

import grpc
import pytest

from conftest import BUILD, CLIENT, clean_env, wait_for
from test_server import METHOD, Server, echo, h2_send_log, log_line, parse_response, send_log, start_server  # noqa: F401

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"  # and empty SETTINGS
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def rows(db, sql, *args):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return c.execute(sql, args).fetchall()


def low_files(n):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return limit


class LimitedServer(Server):
    """The collector with a low open-file limit (soft and hard)."""

    def __init__(self, *args, files, **kw):
        real = subprocess.Popen

        def popen(*a, **k):
            return real(*a, preexec_fn=low_files(files), **k)

        subprocess.Popen = popen
        try:
            super().__init__(*args, **kw)
        finally:
            subprocess.Popen = real


def held_connection(address):
    """A plaintext HTTP/2 connection that says its preface, acknowledges the
    collector's SETTINGS (before they come: the collector sends them at
    once), and then nothing."""
    host, port = address.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=20)
    s.sendall(PREFACE + SETTINGS_ACK)
    return s


def closed_by_peer(sock):
    """True when the collector has closed the connection (whatever it said
    before)."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        sock.setblocking(True)


def turned_away(sock, timeout):
    """True when the collector closed the connection without a word; False
    when it answered (its SETTINGS)."""
    ready, _, _ = select.select([sock], [], [], timeout)
    assert ready, "neither an answer nor a close"
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("limit", ["connections", "descriptors"])
def test_out_of_descriptors_and_back(limit):
    files = 256
    # With the default, the connection limit keeps descriptors in reserve;
    # with a limit above the descriptors, accept itself runs out.
    args = [] if limit == "connections" else ["-max-connections", "100000"]
    s = LimitedServer(*args, files=files, show=False)
    socks = []
    try:
        for _ in range(files + 60):
            socks.append(held_connection(s.address))
        away = [turned_away(x, 10) for x in socks]
        held = away.count(False)
        assert 0 < held < files and away.count(True) >= 60, (held, away.count(True))
        if limit == "connections":
            # Near the limit, connections with no stream make room, oldest
            # first; past it new ones are refused. Never more are open.
            most = files - 64 - files // 32
            s.wait_err(lambda l: l.startswith("morvix-server: connection from ipv4:127.0.0.1:")
                       and l.endswith(f"refused: too many connections (limit {most})"))
            assert wait_for(lambda: closed_by_peer(socks[0]), what="the oldest idle connection to make room")
            assert sum(1 for x in socks if not closed_by_peer(x)) <= most
        else:
            s.wait_err(lambda l: "refused: out of descriptors (too many open files)" in l)
        if limit == "descriptors":
            # While they are held, one more is turned away at once, not
            # queued. (Under the connection limit, idle ones make room.)
            extra = held_connection(s.address)
            assert turned_away(extra, 10)
            extra.close()
    finally:
        for x in socks:
            x.close()
    # Once they are gone, clients are served again.
    assert wait_for(lambda: _try_send(s.address), what="a client to be served") == ("received 1 line", 0)
    rc = s.stop()
    assert rc == 0, "\n".join(s.err)


def _try_send(address):
    try:
        return send_log(address, [log_line(echo("back"))], timeout=5)
    except grpc.RpcError:
        return None


@pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")
def test_busy_streams_lose_nothing():
    s = Server(show=False)
    clients, lines = 16, 20000
    procs = [subprocess.Popen([str(CLIENT), "-server", s.address, "-no-tls", "-cert", f"busy{i}", "--",
                               f"seq 1 {lines}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=clean_env())
             for i in range(clients)]
    try:
        for p in procs:
            _, err = p.communicate(timeout=300)
            assert p.returncode == 0, err
            assert f'Resp: message:"received {lines} lines"'.encode() in err, err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
    runs = rows(s.db, "SELECT certname, ending, lines FROM runs ORDER BY certname")
    assert sorted(runs) == sorted((f"busy{i}".encode(), "answered", lines) for i in range(clients))
    # Every line, in order, none twice.
    for (run,) in rows(s.db, "SELECT id FROM runs"):
        got = rows(s.db, "SELECT seq, text FROM lines WHERE run_id = ? ORDER BY seq", run)
        assert [t for _, t in got] == [str(n).encode() for n in range(1, lines + 1)]
    assert s.stop() == 0
    assert not [l for l in s.err if "cancelled" in l or "broken" in l or "refused" in l], s.err


def test_one_source_cannot_take_every_stream():
    s = Server("-max-source-streams", "5", show=False)
    release = threading.Event()

    def silent():
        release.wait(60)
        return
        yield  # a generator that sends nothing until released

    own = [("grpc.use_local_subchannel_pool", 1)]
    ch = grpc.insecure_channel(s.address, own)
    try:
        call = ch.stream_unary(METHOD, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        futs = []
        for i in range(7):
            futs.append(call.future(silent(), metadata=[("tarvanex-cert", f"quiet{i}")]))
            if i < 5:
                wait_for(lambda: len(rows(s.db, "SELECT id FROM runs WHERE ending = 'running'")) == i + 1,
                         what="the stream to open")
        for f in futs[5:]:
            err = f.exception(timeout=20)
            assert err.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            assert err.details() == "too many streams open from this address (limit 5)"
        # Another machine is served meanwhile.
        status, resp = h2_send_log(s.address, b"other", [log_line(echo("hello"))], source="127.0.0.2")
        assert (status, parse_response(resp)) == (b"0", ("received 1 line", 0))
        release.set()
        for f in futs[:5]:
            # (A silent stream becomes a run after 2 s: these waited in turn.)
            assert parse_response(f.result(timeout=20))[0] == "received 0 lines"
    finally:
        release.set()
        ch.close()
    s.wait_err(lambda l: l.endswith("too many streams open from this address (limit 5)"))
    assert s.stop() == 0


def test_a_connection_that_says_nothing_is_closed_after_the_handshake_time():
    s = Server(show=False)
    host, port = s.address.rsplit(":", 1)
    started = time.monotonic()
    mute = socket.create_connection((host, int(port)), timeout=30)
    talking = held_connection(s.address)
    try:
        # The collector's SETTINGS come at once (plaintext), then the close.
        while True:
            ready, _, _ = select.select([mute], [], [], 30)
            assert ready, "not closed"
            if mute.recv(65536) == b"":
                break
        waited = time.monotonic() - started
        assert 9 <= waited < 20, waited
        s.wait_err(lambda l: l.startswith("morvix-server: connection from ipv4:127.0.0.1:")
                   and l.endswith("no TLS handshake and HTTP/2 preface within 10s"))
        # The one that said its preface is still open: it has had the
        # collector's SETTINGS, and no close.
        talking.setblocking(False)
        data = talking.recv(65536)
        assert data and data[3] == 4, data
        with pytest.raises(BlockingIOError):
            talking.recv(65536)
    finally:
        mute.close()
        talking.close()
    assert s.stop() == 0


def test_held_streams_cost_no_thread_each(start_server):
    """Many clients holding a stream open each (a fleet's long jobs): all are
    held and answered, none cancelled, on the collector's few threads."""
    holder = BUILD / "bench" / "stream_holder"
    if not holder.exists():
        pytest.skip("bench/stream_holder not built")
    s = start_server(show=False)
    count = 600
    h = subprocess.Popen([str(holder), "-target", s.address, "-connections", str(count), "-per-source", "200",
                          "-timeout", "120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=clean_env())
    try:
        lines = []
        for raw in h.stdout:
            lines.append(raw.decode().rstrip())
            if lines[-1].startswith("held "):
                break
        assert lines and lines[-1] == f"held {count} failed 0", (lines, h.stderr.read1().decode())
        wait_for(lambda: rows(s.db, "SELECT count(*) FROM runs WHERE lines = 1")[0][0] == count,
                 what="every held stream's line stored")
        with open(f"/proc/{s.proc.pid}/status") as f:
            threads = int(next(l for l in f if l.startswith("Threads:")).split()[1])
        assert threads <= 2 * os.cpu_count() + 6, threads
        out, err = h.communicate(b"\n", timeout=120)
        assert f"answered {count} failed 0" in out.decode(), (out, err)
    finally:
        if h.poll() is None:
            h.kill()
            h.wait(timeout=10)
    assert rows(s.db, "SELECT ending, count(*) FROM runs GROUP BY ending") == [("answered", count)]
