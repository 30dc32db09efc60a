"""The client half of the SendLog call against real peers.

call_probe drives one log call the way the client does (lines from stdin,
sent as they are; results on stderr in the client's words, every failure told); h2peer plays servers that keep to
the protocol or break it on purpose; a python3-grpcio server is the
reference peer for the normal path.
"""
import gzip
import struct
import subprocess
import sys
import threading
import zlib
from concurrent import futures

import grpc
import pytest

from conftest import BUILD, closed_port
from h2peer import (Peer, close_connection, frame, goaway, h2_frame, parse_log_line, reset, respond, response,
                    end_stream, send_data, send_headers, send_raw, send_trailers, trailers_only, varint, wait_until)

PROBE = BUILD / "cmd" / "call_probe" / "call_probe"
OK = response("ok", 7)
RESP_OK = 'Resp: message:"ok" elapsed_time:7'


def probe(target, stdin=b"", *args, timeout=30):
    """Runs call_probe to the end; returns its stderr lines (text, bytes kept as latin-1)."""
    assert PROBE.exists(), f"build call_probe first: {PROBE}"
    p = subprocess.run([str(PROBE), target, "--timestamp=1700000000", *args], input=stdin,
                       capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr
    return p.stderr.decode("latin-1").splitlines()


class Interactive:
    """call_probe with its stdin kept open, for cases that depend on timing."""

    def __init__(self, target, *args):
        assert PROBE.exists(), f"build call_probe first: {PROBE}"
        self.p = subprocess.Popen([str(PROBE), target, "--timestamp=1700000000", *args],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := self.p.stderr.read1(65536):
            self.err += chunk

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def lines(self):
        return self.err.decode("latin-1").splitlines()

    def close(self, timeout=30):
        try:
            self.p.stdin.close()
            self.p.wait(timeout)
            self.reader.join(timeout)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()
        return self.lines()


def failed_send(line, err, pipe="stdout"):
    return f'Failed to send log line (timestamp:1700000000 line:{line} pipe:"{pipe}"): {err}'


# --- the request ------------------------------------------------------------------------------

@pytest.mark.parametrize("cert", ["box.example.org", ""])
def test_request_headers(cert):
    with Peer(on_end=respond(frame(OK))) as peer:
        assert probe(peer.target, b"", f"--cert={cert}") == [RESP_OK]
        call = peer.wait_call()
        assert call.header(":method") == "POST"
        assert call.header(":scheme") == "http"
        assert call.header(":path") == "/Morvix/SendLog"
        assert call.header(":authority") == peer.target
        assert call.header("content-type") == "application/grpc"
        assert call.header("te") == "trailers"
        assert call.header("tarvanex-cert") == cert
        assert call.header("user-agent")
        names = call.header_names()
        assert names.count("tarvanex-cert") == 1
        for absent in ("grpc-timeout", "grpc-encoding", "grpc-accept-encoding"):
            assert absent not in names


def test_empty_input_is_headers_then_empty_end_stream():
    with Peer(on_end=respond(frame(OK))) as peer:
        assert probe(peer.target) == [RESP_OK]
        call = peer.wait_call()
        assert call.events == [("headers", False), ("data", 0, True)]
        assert call.reset_code is None


def test_one_message_per_line_in_order():
    lines = [b"echo 'x'", b"", b"a\tb \"q\" it's", "caf\u00e9".encode(), b"x" * 70000, b"last"]
    with Peer(on_end=respond(frame(OK))) as peer:
        out = probe(peer.target, b"".join(l + b"\n" for l in lines), "--pipe=stderr")
        assert out == [RESP_OK]
        call = peer.wait_call()
        assert call.wait_ended() == "end"
        got = call.log_lines()
        assert [m.get(2, b"") for m in got] == lines
        assert all(m[1] == 1700000000 and m[3] == b"stderr" for m in got)
        # Field order and the empty line's encoding: timestamp and pipe only.
        assert call.messages()[1] == b"\x08" + varint(1700000000) + b"\x1a\x06stderr"


def test_a_line_with_no_successor_is_not_held_back():
    with Peer(on_end=respond(frame(OK))) as peer:
        p = Interactive(peer.target)
        try:
            for i in range(3):
                p.send(b"line %d\n" % i)
                call = peer.wait_call()
                # stdin stays open: nothing but the write itself can deliver it
                assert wait_until(lambda: len(call.messages()) == i + 1, 10), call.events
        finally:
            assert p.close() == [RESP_OK]


def test_unreachable_server():
    out = probe(f"127.0.0.1:{closed_port()}", b"a\n")
    assert len(out) == 1
    assert out[0].startswith("Failed to initialize log stream: rpc error: code = Unavailable desc = ")


# --- what the client takes as the answer ------------------------------------------------------

BIG_OK = response(b"m" * 4194299)  # exactly 4194304 bytes encoded
assert len(BIG_OK) == 4194304

ANSWERS = {
    "second response": (respond(frame(OK), frame(OK)),
                        "rpc error: code = Unknown desc = grpc: client streaming protocol violation: "
                        "get <nil>, want <EOF>"),
    "ok without response": (respond(), "EOF"),
    "server error after a response": (respond(frame(OK), status=9, message="not now"),
                                      "rpc error: code = FailedPrecondition desc = not now"),
    "server error": (respond(status=7, message="who are you"),
                     "rpc error: code = PermissionDenied desc = who are you"),
    "trailers only": (trailers_only(16, "bad cert"), "rpc error: code = Unauthenticated desc = bad cert"),
    "unknown code": (respond(status=17, message="odd"), "rpc error: code = Code(17) desc = odd"),
    "too long by one": (respond(frame(b"\x0a" + varint(4194300) + b"m" * 4194300)),
                        "rpc error: code = ResourceExhausted desc = grpc: received message larger than max "
                        "(4194305 vs. 4194304)"),
    "gzip compressed": (respond(frame(gzip.compress(OK), flag=1), encoding="gzip"),
                        'rpc error: code = Unimplemented desc = grpc: Decompressor is not installed for '
                        'grpc-encoding "gzip"'),
    "deflate compressed": (respond(frame(zlib.compress(OK), flag=1), encoding="deflate"),
                           'rpc error: code = Unimplemented desc = grpc: Decompressor is not installed for '
                           'grpc-encoding "deflate"'),
    "message not utf-8": (respond(frame(response(b"caf\xe9"))),
                          "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
                          "string field contains invalid UTF-8"),
    "not protobuf": (respond(frame(b"\x0a\x05ok")),
                     "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
                     "cannot parse invalid wire-format data"),
    "compressed flag, no encoding": (respond(frame(OK, flag=1)),
                                     "rpc error: code = Internal desc = grpc: compressed flag set with "
                                     "identity or empty encoding"),
    "compressed flag, identity": (respond(frame(OK, flag=1), encoding="identity"),
                                  "rpc error: code = Internal desc = grpc: compressed flag set with "
                                  "identity or empty encoding"),
    "compressed flag, unknown encoding": (respond(frame(OK, flag=1), encoding="snappy"),
                                          'rpc error: code = Unimplemented desc = grpc: Decompressor is not '
                                          'installed for grpc-encoding "snappy"'),
    "payload format 2": (respond(frame(OK, flag=2)),
                         "rpc error: code = Internal desc = grpc: received unexpected payload format 2"),
    "payload format 255": (respond(frame(OK, flag=255)),
                           "rpc error: code = Internal desc = grpc: received unexpected payload format 255"),
    # Refused on its prefix: the client neither waits for nor holds the body.
    "announced too long, never sent": ([send_headers(), send_data(frame(b"", length=4194305))],
                                       "rpc error: code = ResourceExhausted desc = grpc: received message larger "
                                       "than max (4194305 vs. 4194304)"),
    "HTTP 503": ([send_headers(status="503"), send_trailers()],
                 "rpc error: code = Unavailable desc = unexpected HTTP status code received from server: 503"),
    "HTTP 401": ([send_headers(status="401"), send_trailers()],
                 "rpc error: code = Unauthenticated desc = unexpected HTTP status code received from server: 401"),
    "not a gRPC content-type": ([send_headers(extra=[("content-type", "text/html")]), send_trailers()],
                                'rpc error: code = Unknown desc = unexpected content-type "text/html" '
                                'from the server'),
    "no trailers": ([send_headers(), send_data(frame(OK)), end_stream()],
                    "rpc error: code = Internal desc = server closed the stream without sending trailers"),
    "huge header block": ([send_headers(extra=[("x-filler", "f" * 20000)]), send_trailers()],
                          "rpc error: code = ResourceExhausted desc = the server's headers exceed 16384 bytes"),
    "reset, refused": ([reset(7)], "rpc error: code = Unavailable desc = stream terminated by RST_STREAM with "
                                   "error code: REFUSED_STREAM"),
    "reset, internal error": ([reset(2)], "rpc error: code = Internal desc = stream terminated by RST_STREAM "
                                          "with error code: INTERNAL_ERROR"),
    "reset, calm down": ([reset(11)], "rpc error: code = ResourceExhausted desc = stream terminated by "
                                      "RST_STREAM with error code: ENHANCE_YOUR_CALM"),
    "goaway before the stream": ([goaway(last_stream_id=0)],
                                 "rpc error: code = Unavailable desc = the server refused the stream: GOAWAY with "
                                 "error code NO_ERROR"),
}


@pytest.mark.parametrize("name", ANSWERS)
def test_failed_answers(name):
    script, want = ANSWERS[name]
    with Peer(on_end=script) as peer:
        assert probe(peer.target, b"a\n") == [f"Failed to close log stream: {want}"]


ACCEPTED = {
    "exactly the size limit": (respond(frame(BIG_OK)), 'Resp: message:"' + "m" * 4194299 + '"'),
    "both fields default": (respond(frame(b"")), "Resp: "),
    "negative elapsed time": (respond(frame(response("x", -1))), 'Resp: message:"x" elapsed_time:-1'),
    "unknown field kept": (respond(frame(OK + b"\x1a\x03x\ty")), 'Resp: message:"ok" elapsed_time:7 3:"x\\ty"'),
    "encoding named, message not compressed": (respond(frame(OK), encoding="gzip"), RESP_OK),
    "c1 control and utf-8": (respond(frame(response("\u0085caf\u00e9"))), 'Resp: message:"\\u0085caf\u00e9"'),
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_answers(name):
    script, want = ACCEPTED[name]
    with Peer(on_end=script) as peer:
        out = probe(peer.target, b"a\n")
        assert [l.encode("latin-1").decode() for l in out] == [want]


# --- the call ending early --------------------------------------------------------------------

def send_until_eof(peer):
    """Feeds lines until a send fails; returns the probe's stderr lines after the close."""
    p = Interactive(peer.target)
    try:
        for i in range(1000):
            p.send(b"line %d\n" % i)
            if wait_until(p.lines, 0.02):
                break
    finally:
        out = p.close()
    return out


@pytest.mark.parametrize("script,closing", [
    (respond(frame(OK)), RESP_OK),
    (respond(status=7, message="who are you"),
     "Failed to close log stream: rpc error: code = PermissionDenied desc = who are you"),
    (trailers_only(7, "who are you"),
     "Failed to close log stream: rpc error: code = PermissionDenied desc = who are you"),
])
def test_server_ends_the_call_before_the_half_close(script, closing):
    with Peer(on_open=script) as peer:
        out = send_until_eof(peer)
        assert out[-1] == closing
        assert out[:-1], "no send failed"
        assert all(l.startswith("Failed to send log line (") and l.endswith("): EOF") for l in out[:-1])


@pytest.mark.parametrize("action,code", [(reset(), "Canceled"), (close_connection(), "Unavailable")])
def test_stream_broken_while_streaming(action, code):
    with Peer(on_messages=(2, [action])) as peer:
        out = send_until_eof(peer)
        assert out[-1].startswith(f"Failed to close log stream: rpc error: code = {code} desc = ")
        assert all(l.endswith("): EOF") for l in out[:-1])


PROTOCOL_ERRORS = {
    "DATA before HEADERS": ([send_raw(h2_frame(0, 1, frame(OK)))],
                            "HTTP/2 protocol error from the server (PROTOCOL_ERROR): DATA: stream not opened"),
    "connection window pushed past 2^31-1": ([send_raw(h2_frame(8, 0, struct.pack(">I", 0x7FFFFFFF)))],
                                             "HTTP/2 protocol error from the server (FLOW_CONTROL_ERROR)"),
    "stream window pushed past 2^31-1": ([send_raw(h2_frame(8, 1, struct.pack(">I", 0x7FFFFFFF)))],
                                         "HTTP/2 protocol error from the server (FLOW_CONTROL_ERROR)"),
}


@pytest.mark.parametrize("name", PROTOCOL_ERRORS)
def test_protocol_error_ends_the_call_at_once(name):
    # Told when it happens: the lines after it fail with EOF, and the close
    # says why, long before any of the 30 s time bounds.
    script, desc = PROTOCOL_ERRORS[name]
    with Peer(on_open=script) as peer:
        out = send_until_eof(peer)
    assert out[-1] == f"Failed to close log stream: rpc error: code = Internal desc = {desc}"
    assert out[:-1], "no send failed"
    assert all(l.endswith("): EOF") for l in out[:-1])


def test_line_not_utf8_is_refused_alone():
    with Peer(on_end=respond(frame(OK))) as peer:
        out = probe(peer.target, b"a\n\xe9\nb\n", "--pipe=stderr")
        assert out == [
            failed_send('"\\xe9"', "rpc error: code = Internal desc = grpc: error while marshaling: "
                        "string field contains invalid UTF-8", pipe="stderr"),
            RESP_OK]
        call = peer.wait_call()
        assert call.wait_ended() == "end"
        assert [m[2] for m in call.log_lines()] == [b"a", b"b"]


def test_server_that_stops_reading():
    line = b"x" * 200 + b"\n"
    with Peer(read=False) as peer:
        out = probe(peer.target, line * 2000, "--stall-ms=300")
        stalled = "rpc error: code = DeadlineExceeded desc = server stopped reading the log stream for 300ms"
        x = '"' + "x" * 200 + '"'
        assert out[0] == failed_send(x, stalled)
        assert set(out[1:-1]) == {failed_send(x, "EOF")}
        assert out[-1] == f"Failed to close log stream: {stalled}"
        call = peer.wait_call()
        assert call.wait_ended() == "reset"
        assert call.reset_code == 8  # CANCEL
        # what flow control let through: a window's worth, whole messages only
        assert 0 < len(call.messages()) < 2000


def test_server_that_drips_flow_control_is_given_up():
    # 100 bytes of window every 0.2 s: progress all the time, but far less
    # than a buffer's worth within the (shortened) stall bound, so the clock
    # is never restarted by it.
    line = b"x" * 200 + b"\n"
    with Peer(read=False, drip=(100, 0.2)) as peer:
        out = probe(peer.target, line * 2000, "--stall-ms=2000")
        stalled = "rpc error: code = DeadlineExceeded desc = server stopped reading the log stream for 2s"
        x = '"' + "x" * 200 + '"'
        assert out[0] == failed_send(x, stalled)
        assert set(out[1:-1]) == {failed_send(x, "EOF")}
        assert out[-1] == f"Failed to close log stream: {stalled}"
        call = peer.wait_call()
        assert call.wait_ended() == "reset"
        assert call.reset_code == 8  # CANCEL
        # More went out than the first window: the drips were taken.
        assert len(call.data) > 65535


def test_server_that_never_answers():
    with Peer() as peer:
        out = probe(peer.target, b"a\n", "--answer-ms=300")
        assert out == ["Failed to close log stream: rpc error: code = DeadlineExceeded desc = "
                       "no answer from the server within 300ms of the end of the stream"]
        call = peer.wait_call()
        assert call.ended
        assert wait_until(lambda: call.reset_code == 8, 10)


# --- a real gRPC server -----------------------------------------------------------------------

class GrpcServer:
    def __init__(self, handler):
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        method = grpc.stream_unary_rpc_method_handler(handler)  # raw bytes both ways
        self.server.add_generic_rpc_handlers(
            [grpc.method_handlers_generic_handler("Morvix", {"SendLog": method})])
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.stop(None).wait(10)


def test_grpcio_server_normal_path():
    seen = {}

    def handler(requests, context):
        seen["cert"] = dict(context.invocation_metadata()).get("tarvanex-cert")
        seen["lines"] = [parse_log_line(r) for r in requests]
        return response(f"got {len(seen['lines'])}", 12)

    with GrpcServer(handler) as srv:
        out = probe(f"127.0.0.1:{srv.port}", b"one\ntwo\n", "--cert=web-1")
    assert out == ['Resp: message:"got 2" elapsed_time:12']
    assert seen["cert"] == "web-1"
    assert [(l[1], l[2], l[3]) for l in seen["lines"]] == [(1700000000, b"one", b"stdout"),
                                                          (1700000000, b"two", b"stdout")]


def test_grpcio_server_error_status():
    def handler(requests, context):
        for _ in requests:
            pass
        context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "disk full")

    with GrpcServer(handler) as srv:
        out = probe(f"127.0.0.1:{srv.port}", b"one\n")
    assert out == ["Failed to close log stream: rpc error: code = ResourceExhausted desc = disk full"]


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
