"""Runs that outlive their connection or their collector: numbered lines,
resuming a run on a new connection (morvix-resume / morvix-stored), and the
"go elsewhere" answer of a collector that is stopping. The peer is raw
HTTP/2 (python3-h2), so that a test can drop its connection without a
reset and read every header and trailer as sent."""
import json
import re
import select
import signal
import socket
import subprocess
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.events
import pytest

from conftest import SERVER, clean_env, wait_for
from logsrv import pb
from test_server import METHOD, TS, echo, parse_response, send_log, start_server  # noqa: F401

GO_ELSEWHERE = "the collector is stopping: resume the run elsewhere"


def numbered(text, seq=0):
    """A LogLine of `text` (echo form), numbered when `seq` is given."""
    return pb().LogLine(timestamp=TS, line=echo(text), pipe="stdout", seq=seq).SerializeToString()


class Peer:
    """One SendLog stream on a connection of its own."""

    def __init__(self, address, cert="web01", resume=None, timeout=20):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        head = [(":method", "POST"), (":scheme", "http"), (":path", METHOD), (":authority", "localhost"),
                ("content-type", "application/grpc"), ("te", "trailers"), ("tarvanex-cert", cert)]
        if resume is not None:
            head.append(("morvix-resume", str(resume)))
        self.conn.send_headers(1, head)
        self.flush()
        self.headers, self.trailers, self.data, self.reset, self.gone = None, None, b"", None, False
        self.pending, self.goaway = b"", False

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def send(self, messages, end=False):
        body = b"".join(b"\x00" + len(m).to_bytes(4, "big") + m for m in messages)
        self.conn.send_data(1, body, end_stream=end)
        self.flush()

    def pump(self, cond, timeout=20, what="the collector"):
        deadline = time.monotonic() + timeout
        while not cond() and not self.gone:
            left = deadline - time.monotonic()
            assert left > 0, f"timed out waiting for {what}: headers={self.headers} trailers={self.trailers}"
            if not select.select([self.sock], [], [], left)[0]:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                self.gone = True
                break
            for ev in self.conn.receive_data(self._frames(chunk)):
                if isinstance(ev, h2.events.ResponseReceived):
                    # A trailers-only answer is its headers.
                    if any(k == "grpc-status" for k, _ in ev.headers):
                        self.trailers = ev.headers
                    else:
                        self.headers = ev.headers
                elif isinstance(ev, h2.events.TrailersReceived):
                    self.trailers = ev.headers
                elif isinstance(ev, h2.events.DataReceived):
                    self.data += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    self.reset = ev.error_code
            self.flush()
        return cond()

    def _frames(self, chunk):
        """The whole frames received, less GOAWAY: python3-h2 takes nothing
        more on a connection after one, and a stopping collector still
        answers the streams it has."""
        self.pending += chunk
        out = b""
        while len(self.pending) >= 9:
            size = 9 + int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < size:
                break
            frame, self.pending = self.pending[:size], self.pending[size:]
            if frame[3] == 7:
                self.goaway = True
            else:
                out += frame
        return out

    def header(self, name):
        return dict(self.headers or []).get(name)

    def trailer(self, name):
        return dict(self.trailers or []).get(name)

    def wait_headers(self):
        assert self.pump(lambda: self.headers is not None or self.trailers is not None, what="headers"), self.reset
        return self.headers

    def wait_end(self, timeout=20):
        """(grpc-status, grpc-message, the response message or None)."""
        assert self.pump(lambda: self.trailers is not None or self.reset is not None, timeout=timeout,
                         what="the answer"), self.reset
        msg = parse_response(self.data[5:])[0] if self.data else None
        return int(self.trailer("grpc-status")), self.trailer("grpc-message"), msg

    def end_run(self, run, exit_status, stream_id=3):
        """Tells the run's outcome (EndRun) on a stream of its own, as the
        client does once its run is answered; its answer replaces the
        SendLog's in headers, trailers and data."""
        self.headers, self.trailers, self.data, self.reset = None, None, b"", None
        self.conn.send_headers(stream_id, [(":method", "POST"), (":scheme", "http"), (":path", "/Morvix/EndRun"),
                                           (":authority", "localhost"), ("content-type", "application/grpc"),
                                           ("te", "trailers"), ("tarvanex-cert", "web01")])
        body = pb().RunEnd(run=run, command=[b"backup"], exit_status=exit_status).SerializeToString()
        self.conn.send_data(stream_id, b"\x00" + len(body).to_bytes(4, "big") + body, end_stream=True)
        self.flush()

    def close(self):
        """Drops the connection: no reset, no GOAWAY."""
        self.sock.close()


def runs(db):
    return subprocess.run([str(SERVER), "list", "-db", db, "-json"], capture_output=True, timeout=30,
                          stdin=subprocess.DEVNULL, env=clean_env())


def listed(db):
    r = runs(db)
    assert r.returncode == 0, r
    return {x["id"]: x for x in map(json.loads, r.stdout.splitlines())}


def texts(db, run):
    import sqlite3
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return [(seq, t.decode()) for seq, t in
                c.execute("SELECT seq, text FROM lines WHERE run_id = ? ORDER BY seq", (run,))]


def started_run(address, first, cert="web01"):
    """A stream that sent `first` unnumbered lines and was named; then it
    numbers its lines as a client that resumes does."""
    p = Peer(address, cert)
    p.send([numbered(f"line {i}") for i in range(1, first + 1)])
    p.wait_headers()
    run = int(p.header("morvix-run"))
    assert p.header("morvix-stored") is None  # a new run's headers, as ever
    return p, run


def test_a_dropped_run_resumes_on_a_new_connection(start_server):
    s = start_server(show=False)
    p, run = started_run(s.address, 3)
    p.send([numbered(f"line {i}", i) for i in (4, 5, 6)])
    wait_for(lambda: len(texts(s.db, run)) == 6, what="six lines stored")
    p.close()
    # Not cancelled: detached, waiting for its client.
    s.wait_err(lambda l: re.fullmatch(r'morvix-server: stream from "web01" \(ipv4:127\.0\.0\.1:\d+\): '
                                      r'detached: the connection was lost: closed by the peer', l))
    wait_for(lambda: listed(s.db)[run]["ending"] == "detached", what="the run to be detached")

    q = Peer(s.address, resume=run)
    q.wait_headers()
    assert (q.header("morvix-run"), q.header("morvix-stored")) == (str(run), "6")
    # The client still had lines from 4 on: those stored already are kept once.
    q.send([numbered(f"line {i}", i) for i in range(4, 10)], end=True)
    assert q.wait_end() == (0, None, "received 9 lines")
    assert texts(s.db, run) == [(i, f"line {i}") for i in range(1, 10)]
    assert listed(s.db)[run]["ending"] == "answered"


def test_a_stopping_collector_sends_resumable_runs_elsewhere(start_server):
    # The grace is long: a client that resumes does not wait for it.
    s = start_server("-grace", "60", show=False)
    p, run = started_run(s.address, 1)
    p.send([numbered("line 2", 2)])
    wait_for(lambda: len(texts(s.db, run)) == 2, what="two lines stored")
    stopped = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    assert p.wait_end() == (14, GO_ELSEWHERE, None)
    assert p.trailer("morvix-run") == str(run) and p.goaway
    assert s.proc.wait(timeout=20) == 0, s.err
    assert time.monotonic() - stopped < 10
    s.stop()
    detached = [l for l in s.err if "detached" in l]
    assert len(detached) == 1 and re.fullmatch(r'morvix-server: stream from "web01" \(ipv4:127\.0\.0\.1:\d+\): '
                                                r'detached: the collector is stopping', detached[0]), s.err
    assert listed(s.db)[run]["ending"] == "detached"

    again = start_server(db=s.db, show=False)
    q = Peer(again.address, resume=run)
    q.wait_headers()
    assert (q.header("morvix-run"), q.header("morvix-stored")) == (str(run), "2")
    q.send([numbered("line 3", 3)], end=True)
    assert q.wait_end() == (0, None, "received 3 lines")
    assert texts(s.db, run) == [(1, "line 1"), (2, "line 2"), (3, "line 3")]
    assert listed(s.db)[run]["ending"] == "answered"


def test_a_stopping_collector_waits_for_the_outcome_of_a_run_it_answered(start_server):
    # The client ended its run and was answered; the collector is stopped
    # before the outcome, which comes right after, arrives. The connection
    # stays open for it (no GOAWAY first, which would leave it nowhere to
    # go) and closes as soon as it is told, long before the grace is over.
    s = start_server("-grace", "60", show=False)
    p, run = started_run(s.address, 1)
    p.send([numbered("line 2", 2)], end=True)
    assert p.wait_end() == (0, None, "received 2 lines")
    stopped = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    s.wait_err(lambda l: l == "morvix-server: terminated, stopping")
    p.end_run(run, 4)
    assert p.wait_end() == (0, None, "")
    # Then the GOAWAY (it may come before that answer: the call is in).
    assert p.pump(lambda: p.goaway, what="the GOAWAY once the outcome is told")
    assert s.proc.wait(timeout=20) == 0, s.err
    assert time.monotonic() - stopped < 10
    s.stop()
    got = listed(s.db)[run]
    assert (got["ending"], got["exit_status"], got["command"]) == ("answered", 4, "backup")


def test_an_answered_run_s_outcome_can_come_on_a_new_connection(start_server):
    # The connection the run was answered on is gone before its outcome
    # went (a collector killed right after its answer): on a new one, the
    # run's resume is refused as ended, and then its outcome is taken, under
    # the run's own certname only.
    s = start_server(show=False)
    p, run = started_run(s.address, 1)
    p.send([numbered("line 2", 2)], end=True)
    assert p.wait_end() == (0, None, "received 2 lines")
    p.close()
    other = Peer(s.address, cert="web02", resume=run)
    assert other.wait_end() == (7, f"run {run} belongs to another certname", None)
    other.end_run(run, 6)
    assert other.wait_end() == (7, f"run {run} was not sent on this connection", None)
    q = Peer(s.address, resume=run)
    assert q.wait_end() == (9, f"run {run} has ended (answered)", None)
    q.end_run(run, 6)
    assert q.wait_end() == (0, None, "")
    got = listed(s.db)[run]
    assert (got["ending"], got["exit_status"], got["command"]) == ("answered", 6, "backup")


def test_resumes_the_collector_cannot_take(start_server):
    s = start_server(show=False)
    assert send_log(s.address, [numbered("done")], cert="web01") == ("received 1 line", 0)
    (ended,) = listed(s.db)
    p, detached = started_run(s.address, 1, cert="web01")
    p.close()
    wait_for(lambda: listed(s.db)[detached]["ending"] == "detached", what="the run to be detached")
    cases = [
        ("web01", "x1", 3, "bad morvix-resume \"x1\""),
        ("web01", "99999", 5, "no run 99999 to resume"),
        ("web02", str(detached), 7, f"run {detached} belongs to another certname"),
        ("web01", str(ended), 9, f"run {ended} has ended (answered)"),
    ]
    for cert, value, code, text in cases:
        q = Peer(s.address, cert=cert, resume=value)
        q.wait_headers()
        assert q.headers is None and q.wait_end() == (code, text, None), (value, q.trailers)
        q.close()
        s.wait_err(lambda l: l.endswith(f": {text}") and f'stream from "{cert}"' in l)
    # None of them touched the runs.
    assert {i: r["ending"] for i, r in listed(s.db).items()} == {ended: "answered", detached: "detached"}


def test_a_client_that_does_not_resume_keeps_the_grace(start_server):
    s = start_server("-grace", "60", show=False)
    stopping = threading.Event()
    outcome = {}

    def messages():
        yield numbered("before")
        stopping.wait(timeout=60)
        yield numbered("during the grace period")

    def client():
        with grpc.insecure_channel(s.address) as ch:
            call = ch.stream_unary(METHOD, request_serializer=lambda b: b, response_deserializer=lambda b: b)
            fut = call.future(messages(), metadata=[("tarvanex-cert", "web01")], timeout=60)
            outcome["headers"] = dict(fut.initial_metadata())
            outcome["resp"] = parse_response(fut.result())
            outcome["trailers"] = dict(fut.trailing_metadata())

    t = threading.Thread(target=client)
    t.start()
    wait_for(lambda: "headers" in outcome, what="the run to be named")
    s.proc.send_signal(signal.SIGTERM)
    s.wait_err(lambda l: l == "morvix-server: terminated, stopping")
    stopping.set()
    t.join(timeout=30)
    assert outcome["resp"] == ("received 2 lines", 0)
    assert "morvix-stored" not in outcome["headers"] and "morvix-run" in outcome["headers"]
    assert "morvix-run" not in outcome["trailers"]
    assert s.proc.wait(timeout=30) == 0
    s.stop()
    assert not [l for l in s.err if "detached" in l], s.err
    (run,) = listed(s.db).values()
    assert run["ending"] == "answered"


def test_numbered_lines_follow_on_from_the_first(start_server):
    s = start_server(show=False)
    cases = [
        # Numbered once the run was named: the same numbers as their places.
        ([("a", 0), ("b", 2), ("c", 3)], (0, None, "received 3 lines"), "answered", ["a", "b", "c"], 0),
        # A number ahead: its client dropped lines meanwhile, lost to the run.
        ([("a", 1), ("b", 3)], (0, None, "received 2 lines"), "answered", ["a", "b"], 1),
        ([("a", 4)], (0, None, "received 1 line"), "answered", ["a"], 3),
        # A number the run has already is a fault of the peer.
        ([("a", 0), ("b", 1)], (3, "line number 1 came where 2 was due", None), "broken", ["a"], 0),
        ([("a", 1), ("b", 2), ("c", 2)], (3, "line number 2 came where 3 was due", None), "broken", ["a", "b"], 0),
    ]
    for i, (sent, answer, ending, kept, lost) in enumerate(cases):
        p = Peer(s.address, cert=f"web{i}")
        p.send([numbered(text, seq) for text, seq in sent], end=True)
        assert p.wait_end() == answer, sent
        p.close()
        (run,) = [r for r in listed(s.db).values() if r["certname"] == f"web{i}"]
        assert run["ending"] == ending, sent
        assert run.get("lost_lines", 0) == lost, sent
        assert [t for _, t in texts(s.db, run["id"])] == kept, sent
