"""The collector as a fleet uses it: runs and lines in the store (SQLite here),
how runs end, the limits a service needs, SIGHUP and retention. Peers: the
real client where it is built, grpcio and raw HTTP/2 elsewhere."""
import json
import os
import re
import signal
import socket
import sqlite3
import stat
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.events
import h2.exceptions
import pytest

from conftest import CLIENT, run_client, wait_for
from test_server import METHOD, TS, Server, echo, log_line, run_server, send_log, start_server  # noqa: F401
from test_follow import HeldStream, cli
from tls_support import Pki


def rows(db, sql, *args):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return c.execute(sql, args).fetchall()


def runs(db):
    return rows(db, "SELECT id, certname, peer, tls, started_ns, ended_ns, ending, lines, bytes"
                    " FROM runs ORDER BY id")


def lines(db, run):
    return rows(db, "SELECT seq, client_ts, received_ns, pipe, text, echo_form FROM lines"
                    " WHERE run_id = ? ORDER BY seq", run)


needs_client = pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")


@needs_client
def test_client_run_is_committed_before_the_answer(start_server):
    s = start_server(show=False)
    command = 'for i in 1 2 3; do echo "step $i"; done; printf "it\'s \\033]0;x\\a\\n" >&2; echo; exit 3'
    r = run_client(["-server", s.address, "-no-tls", "-cert", "web01.example.com", "--", command])
    assert r.returncode == 3, r.stderr
    assert b'Resp: message:"received 5 lines"' in r.stderr, r.stderr
    # The answer came after the commit: everything is there the moment the
    # client has it, with no waiting here.
    (run,) = runs(s.db)
    rid, cert, peer, tls, started, ended, ending, count, nbytes = run
    assert (cert, tls, ending, count) == (b"web01.example.com", 0, "answered", 5)
    assert peer.startswith("ipv4:127.0.0.1:")
    assert started < ended and started % 1_000_000_000 != 0 or ended % 1_000_000_000 != 0
    got = lines(s.db, rid)
    assert [seq for seq, *_ in got] == [1, 2, 3, 4, 5]
    # The two pipes are read side by side: each keeps its own order.
    assert [text for _, _, _, pipe, text, _ in got if pipe == b"stdout"] == [b"step 1", b"step 2", b"step 3", b""]
    assert [text for _, _, _, pipe, text, _ in got if pipe == b"stderr"] == [b"it's \x1b]0;x\x07"]
    assert all(echo_form == 1 for *_, echo_form in got)
    assert all(started <= received <= ended for _, _, received, *_ in got)
    assert all(abs(client_ts - started / 1e9) < 60 for _, client_ts, *_ in got)
    assert nbytes > sum(len(text) for *_, text, _ in got)


def test_how_runs_end(start_server):
    s = start_server(show=False)
    # Answered, with text not in the echo form kept as it came.
    assert send_log(s.address, [log_line(echo("a")), log_line("printf b")]) == ("received 2 lines", 0)
    # Broken: a line that does not decode; what came before it is kept.
    with pytest.raises(grpc.RpcError) as e:
        send_log(s.address, [log_line(echo("kept")), log_line(b"echo '\xe9'")], cert="web02")
    assert e.value.code() == grpc.StatusCode.INTERNAL
    # Cancelled by the client mid-stream.
    sent = threading.Event()

    def held():
        yield log_line(echo("before the cancel"))
        sent.set()
        time.sleep(30)

    with grpc.insecure_channel(s.address) as ch:
        call = ch.stream_unary(METHOD, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        fut = call.future(held(), metadata=[("tarvanex-cert", "web03")])
        assert sent.wait(20)
        wait_for(lambda: len(runs(s.db)) == 3 and lines(s.db, runs(s.db)[2][0]), what="the third run's line")
        fut.cancel()
    r = wait_for(lambda: [x for x in runs(s.db) if x[6] != "running"] == runs(s.db) and runs(s.db),
                 what="every run to end")
    assert [(cert, ending, n) for _, cert, _, _, _, _, ending, n, _ in r] == [
        (b"web01", "answered", 2), (b"web02", "broken", 1), (b"web03", "cancelled", 1)]
    assert [(t, f) for *_, t, f in lines(s.db, r[0][0])] == [(b"a", 1), (b"printf b", 0)]
    assert [t for *_, t, _ in lines(s.db, r[1][0])] == [b"kept"]


def test_message_and_stream_limits(start_server):
    s = start_server("-max-connection-streams", "2", "-max-streams", "3", show=False)
    # A message past 4 MiB ends its stream.
    big = log_line(echo("x" * (4 << 20)))
    with pytest.raises(grpc.RpcError) as e:
        send_log(s.address, [log_line(echo("fine")), big])
    assert e.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert send_log(s.address, [log_line(echo("y" * ((4 << 20) - 64)))]) == ("received 1 line", 0)

    # Streams held open; grpcio puts one channel's streams on one connection.
    release = threading.Event()
    opened = []

    def held():
        yield log_line(echo("open"))
        release.wait(30)

    def open_streams(ch, n):
        futs = []
        for _ in range(n):
            call = ch.stream_unary(METHOD, request_serializer=lambda b: b, response_deserializer=lambda b: b)
            futs.append(call.future(held(), metadata=[("tarvanex-cert", "web01")]))
            # One at a time, so which one is refused is known.
            want = len(opened) + 1
            wait_for(lambda: sum(1 for r in runs(s.db) if r[6] == "running") >= want or futs[-1].done(),
                     what="the stream to open")
            if not futs[-1].done():
                opened.append(futs[-1])
        return futs

    # Channels share connections unless each keeps its own.
    own = [("grpc.use_local_subchannel_pool", 1)]
    a, b = grpc.insecure_channel(s.address, own), grpc.insecure_channel(s.address, own)
    try:
        first = open_streams(a, 3)
        err = first[2].exception(timeout=20)
        assert err.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        assert err.details() == "too many streams open on this connection (limit 2)"
        second = open_streams(b, 2)
        err = second[1].exception(timeout=20)
        assert err.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        assert err.details() == "too many streams open on this server (limit 3)"
        release.set()
        assert [f.result(timeout=20)[:0] for f in first[:2] + second[:1]] == [b""] * 3
    finally:
        release.set()
        a.close()
        b.close()
    s.wait_err(lambda l: re.fullmatch(r'morvix-server: stream from "web01" \(ipv4:127\.0\.0\.1:\d+\): '
                                      r'too many streams open on this server \(limit 3\)', l))


def test_an_announced_huge_message_is_cut_off(start_server):
    """A peer announcing a 2000 MB message and pushing it: the server's memory
    quota ends the stream long before, and it serves on."""
    s = start_server(show=False)
    host, port = s.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", METHOD),
                              (":authority", "localhost"), ("content-type", "application/grpc"),
                              ("te", "trailers"), ("tarvanex-cert", "hostile")])
        sock.sendall(conn.data_to_send())
        chunk = b"z" * 16384
        prefix = b"\x00" + (2000 << 20).to_bytes(4, "big")
        sent, ended = 0, None
        while ended is None and sent < (1000 << 20):
            window = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size)
            try:
                if window > 0:
                    data = (prefix + chunk)[:window] if sent == 0 else chunk[:window]
                    conn.send_data(1, data)
                    sent += len(data)
                    sock.sendall(conn.data_to_send())
                    continue
            except h2.exceptions.StreamClosedError:
                ended = "reset"
                break
            got = sock.recv(65536)
            if not got:
                ended = "closed"
                break
            for ev in conn.receive_data(got):
                if isinstance(ev, (h2.events.StreamReset, h2.events.StreamEnded, h2.events.ConnectionTerminated)):
                    ended = type(ev).__name__
            sock.sendall(conn.data_to_send())
    assert ended is not None and sent < (300 << 20), (ended, sent)
    with open(f"/proc/{s.proc.pid}/status") as f:
        rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    assert rss_kb < 250 * 1024, rss_kb
    assert send_log(s.address, [log_line(echo("others go on"))]) == ("received 1 line", 0)


def test_sighup_reopens_files_and_never_kills(tmp_path, start_server):
    out = tmp_path / "logs"
    out.mkdir()
    s = start_server("-out", str(out))
    release = threading.Event()

    def spanning():
        yield log_line(echo("before the rotation"))
        release.wait(30)
        yield log_line(echo("after the rotation"))

    result = {}
    t = threading.Thread(target=lambda: result.update(r=send_log(s.address, spanning(), timeout=60)))
    t.start()
    log = out / "web01.log"
    wait_for(lambda: log.exists() and log.read_text(), what="the first line")
    assert stat.S_IMODE(log.stat().st_mode) == 0o640
    log.rename(out / "web01.log.1")
    for _ in range(3):
        s.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: log.exists(), what="the file to be reopened")
    release.set()
    t.join(timeout=30)
    assert result["r"] == ("received 2 lines", 0)
    assert s.proc.poll() is None
    assert (out / "web01.log.1").read_text().endswith("stdout: before the rotation\n")
    assert log.read_text().endswith("stdout: after the rotation\n")
    assert stat.S_IMODE(log.stat().st_mode) == 0o640
    assert s.stop() == 0


def test_tls_key_that_does_not_match_the_certificate(tmp_path):
    pki = Pki(tmp_path)
    key1, cert1 = pki.server("one")
    key2, _ = pki.server("two")
    (tmp_path / "c.pem").write_bytes(cert1)
    (tmp_path / "k.pem").write_bytes(key2)
    r = run_server("-listen", "127.0.0.1:0", "-db", str(tmp_path / "r.db"),
                   "-tls-cert", str(tmp_path / "c.pem"), "-tls-key", str(tmp_path / "k.pem"))
    assert (r.returncode, r.stderr.decode()) == (
        1, f"morvix-server: the TLS key in {tmp_path / 'k.pem'} does not match the certificate in "
           f"{tmp_path / 'c.pem'}\n")


def test_retention_prunes_ended_runs_in_the_background(start_server):
    s = start_server("-retain", "1s", show=False)
    release = threading.Event()

    def held():
        yield log_line(echo("still running"))
        release.wait(30)

    result = {}
    t = threading.Thread(target=lambda: result.update(r=send_log(s.address, held(), cert="live", timeout=60)))
    t.start()
    send_log(s.address, [log_line(echo("old"))], cert="done")
    wait_for(lambda: [r[1] for r in runs(s.db)] == [b"live"], what="the ended run to go")
    assert rows(s.db, "SELECT count(*) FROM lines") == [(1,)]
    release.set()
    t.join(timeout=30)
    assert result["r"][0] == "received 1 line"
    wait_for(lambda: runs(s.db) == [], what="the second run to go")


@needs_client
def test_runs_survive_a_reader_and_a_kill(start_server):
    """The collector holds its file open more than once (ingest, retention,
    web view); a reader in another process closing its own connection must
    not take the write-ahead log away from under it."""
    s = start_server("-retain", "30d", "-http", "127.0.0.1:0", show=False)
    r = cli("list", "-db", s.db, "-json")
    assert r.returncode == 0 and r.stdout == b"", r
    for i in range(3):
        r = run_client(["-server", s.address, "-no-tls", "-cert", f"web{i}", "--", f"echo run {i}"])
        assert r.returncode == 0 and b'Resp: message:"received 1 line"' in r.stderr, r.stderr
    s.kill()
    r = cli("list", "-db", s.db, "-json")
    assert r.returncode == 0, r
    got = [json.loads(line) for line in r.stdout.splitlines()]
    assert sorted((x["certname"], x["ending"], x["lines"]) for x in got) == [
        ("web0", "answered", 1), ("web1", "answered", 1), ("web2", "answered", 1)]


def test_runs_of_a_killed_collector_are_detached_then_interrupted(tmp_path, start_server):
    """A collector killed mid-stream leaves its run running; the next one to
    start on the file detaches it (its client may resume it), and once the
    resume grace is over without a resume, ends it as interrupted, at its
    last line, and only then runs the hook for it."""
    alerts = tmp_path / "alerts"
    alerts.mkdir()
    hook = tmp_path / "hook.sh"
    hook.write_text('#!/bin/sh\nenv | grep ^MORVIX_ | sort > "$1/$MORVIX_RUN.tmp" && mv "$1/$MORVIX_RUN.tmp"'
                    ' "$1/$MORVIX_RUN.env"\n')
    hook.chmod(hook.stat().st_mode | stat.S_IXUSR)
    s = start_server(show=False)
    stream = HeldStream(s.address, "web7")
    stream.send("half way")
    (run,) = wait_for(lambda: [r for r in runs(s.db) if r[7] == 1], what="the line to be committed")
    (last_received,) = rows(s.db, "SELECT received_ns FROM lines WHERE run_id = ?", run[0])[0]
    s.kill()
    stream.finish()
    assert runs(s.db)[0][6] == "running"
    again = start_server("-resume-grace", "1s", "-on-failure", f"{hook} {alerts}", db=s.db, show=False)
    again.wait_err(lambda l: l == "morvix-server: 1 run left running by a collector that died,"
                                 " now detached until resumed or past the resume grace")
    (after,) = wait_for(lambda: [r for r in runs(s.db) if r[6] == "interrupted"], what="the run to be interrupted")
    assert (after[0], after[5], after[7]) == (run[0], last_received, 1)
    again.wait_err(lambda l: l == "morvix-server: 1 detached run not resumed in time, now ended as interrupted")
    env = wait_for(lambda: (alerts / f"{run[0]}.env").exists() and (alerts / f"{run[0]}.env").read_text(),
                   what="the hook")
    told = dict(line.split("=", 1) for line in env.splitlines())
    # Its last line is in a file made for the hook, gone once it exited.
    tail = told.pop("MORVIX_TAIL_FILE")
    wait_for(lambda: not os.path.exists(tail), what="the tail file to go")
    r = cli("list", "-db", s.db, "-ended", "interrupted", "-json")
    assert [(x["id"], x["started"]) for x in map(json.loads, r.stdout.splitlines())] == [
        (run[0], told.pop("MORVIX_START"))], r
    assert told == {"MORVIX_CERTNAME": "web7", "MORVIX_ENDING": "interrupted", "MORVIX_RUN": str(run[0])}


def test_store_that_cannot_be_opened(tmp_path):
    r = run_server("-listen", "127.0.0.1:0", "-db", str(tmp_path / "missing" / "r.db"))
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"morvix-server: open {tmp_path / 'missing' / 'r.db'}: ")
