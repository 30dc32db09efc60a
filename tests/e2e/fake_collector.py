"""A fake collector that names runs and lets them be resumed (raw HTTP/2, plaintext, loopback).

It answers every SendLog at once with response headers naming the run
(morvix-run), stores each line under its number (seq, field 15; an
unnumbered line under its place in the stream), and answers a stream that
asks to resume (morvix-resume) with morvix-stored, the last number it holds
with nothing missing before it. EndRun is taken and recorded, and so is
StartRun (answered at once, unless `silent_starts` says how many of the
first ones go unanswered). A test makes
it misbehave on purpose, once, on the first stream:

    FakeCollector(drop_after=100)          # cuts the connection (TCP reset) after 100 lines
    FakeCollector(go_elsewhere_after=100)  # ends the stream with the go-elsewhere answer
    FakeCollector(goaway_after=100)        # GOAWAY leaving the stream unprocessed, then closes
    FakeCollector(stall_after=100)         # stops reading: no more window, nothing more stored

and can go away and come back on the same port (`away()`, `back()`), or
refuse resumes (`refuse=(status, message)`).
"""
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from conftest import steady_port

GO_ELSEWHERE = "the collector is stopping: resume the run elsewhere"


def _varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return n, i


def decode_line(body):
    """LogLine fields as {number: value}."""
    fields, i = {}, 0
    while i < len(body):
        key, i = _varint(body, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            fields[num], i = _varint(body, i)
        elif wt == 2:
            n, i = _varint(body, i)
            fields[num] = bytes(body[i:i + n])
            i += n
        else:
            raise ValueError(f"wire type {wt}")
    return fields


def _response(message):
    m = message.encode()
    body = b"\x0a" + bytes([len(m)]) + m
    return b"\x00" + struct.pack(">I", len(body)) + body


class Stream:
    """One SendLog stream as the collector saw it."""

    def __init__(self, sid, headers):
        self.sid = sid
        self.headers = dict(headers)
        self.resume = self.headers.get(b"morvix-resume")
        self.lines = []            # (seq on the wire, 0 when none; text; pipe)
        self.buf = bytearray()
        self.headers_sent_at = None
        self.data_before_headers = False
        self.stored_answered = None
        self.stalled = False
        self.ended = False
        self.answered = None


class FakeCollector:
    def __init__(self, run=7, drop_after=None, go_elsewhere_after=None, goaway_after=None, away_on_drop=False,
                 refuse=None, resume_headers_delay=0.0, silent_starts=0, stall_after=None):
        self.run = run
        self.stall_after = stall_after
        self.silent_starts = silent_starts
        self.goaway_after = goaway_after
        self.drop_after = drop_after
        self.go_elsewhere_after = go_elsewhere_after
        self.away_on_drop = away_on_drop
        self.refuse = refuse
        self.resume_headers_delay = resume_headers_delay
        self.stored = {}           # seq -> (text, pipe)
        self.streams = []
        self.end_runs = []
        self.start_runs = []       # (connection number, body)
        self.connections = 0
        self.misbehaved = False
        self.lock = threading.Lock()
        self._stop = False
        self._lsock = None
        self.port = None
        self.back()
        self.target = f"127.0.0.1:{self.port}"

    # --- going away and coming back on the same port
    def back(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port or steady_port()))
        s.listen(16)
        s.settimeout(0.05)
        self.port = s.getsockname()[1]
        self._lsock = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def away(self):
        s, self._lsock = self._lsock, None
        if s:
            s.close()

    def close(self):
        self._stop = True
        self.away()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def last_stored(self):
        """The last number stored with nothing missing before it."""
        n = 0
        while n + 1 in self.stored:
            n += 1
        return n

    def _accept(self, lsock):
        while not self._stop and self._lsock is lsock:
            try:
                sock, _ = lsock.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            threading.Thread(target=self._serve, args=(sock, self.connections), daemon=True).start()

    # --- one connection, on its own thread
    def _serve(self, sock, number=0):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        calls = {}
        try:
            while not self._stop:
                data = sock.recv(1 << 16)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if self._event(sock, conn, calls, ev, number) == "gone":
                        return
                sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            return
        finally:
            sock.close()

    def _event(self, sock, conn, calls, ev, number=0):
        if isinstance(ev, h2.events.RequestReceived):
            headers = dict(ev.headers)
            if headers.get(b":path") == b"/Morvix/EndRun":
                calls[ev.stream_id] = "endrun"
                return None
            if headers.get(b":path") == b"/Morvix/StartRun":
                calls[ev.stream_id] = "startrun"
                calls[("body", ev.stream_id)] = bytearray()
                return None
            st = Stream(ev.stream_id, ev.headers)
            calls[ev.stream_id] = st
            with self.lock:
                self.streams.append(st)
            if st.resume is not None:
                if self.refuse:
                    code, msg = self.refuse
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                                     ("grpc-status", str(code)), ("grpc-message", msg)],
                                      end_stream=True)
                    return None
                if self.resume_headers_delay:
                    # Anything the client sends before the headers is noticed.
                    sock.sendall(conn.data_to_send())
                    time.sleep(self.resume_headers_delay)
                st.stored_answered = self.last_stored()
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                                 ("morvix-run", str(self.run)),
                                                 ("morvix-stored", str(st.stored_answered))])
            else:
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                                 ("morvix-run", str(self.run))])
            st.headers_sent_at = time.monotonic()
            return None
        if isinstance(ev, h2.events.DataReceived):
            st = calls.get(ev.stream_id)
            if isinstance(st, Stream) and st.stalled:
                return None
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if st == "endrun":
                self.end_runs.append(bytes(ev.data))
                return None
            if st == "startrun":
                calls[("body", ev.stream_id)] += ev.data
                return None
            if st is None:
                return None
            if st.headers_sent_at is None:
                st.data_before_headers = True
            st.buf += ev.data
            return self._lines(sock, conn, st)
        if isinstance(ev, h2.events.StreamEnded):
            st = calls.get(ev.stream_id)
            if st == "startrun":
                with self.lock:
                    self.start_runs.append((number, bytes(calls[("body", ev.stream_id)])))
                    silent = len(self.start_runs) <= self.silent_starts
                if silent:
                    return None
            if st in ("endrun", "startrun"):
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/grpc")])
                conn.send_data(ev.stream_id, b"\x00\x00\x00\x00\x00")
                conn.send_headers(ev.stream_id, [("grpc-status", "0")], end_stream=True)
                return None
            if isinstance(st, Stream) and not st.ended:
                st.ended = True
                st.answered = f"received {len(self.stored)} lines"
                conn.send_data(ev.stream_id, _response(st.answered))
                conn.send_headers(ev.stream_id, [("grpc-status", "0")], end_stream=True)
        return None

    def _lines(self, sock, conn, st):
        buf, i = st.buf, 0
        while len(buf) - i >= 5:
            (n,) = struct.unpack(">I", buf[i + 1:i + 5])
            if len(buf) - i < 5 + n:
                break
            f = decode_line(bytes(buf[i + 5:i + 5 + n]))
            i += 5 + n
            seq = f.get(15, 0)
            place = len(st.lines) + 1
            st.lines.append((seq, f.get(2, b""), f.get(3, b"")))
            with self.lock:
                key = seq or place
                if key not in self.stored:
                    self.stored[key] = (f.get(2, b""), f.get(3, b""))
            if self.misbehaved or st.resume is not None:
                continue
            if self.stall_after is not None and len(st.lines) >= self.stall_after:
                self.misbehaved = True
                st.stalled = True
                break
            if self.drop_after is not None and len(st.lines) >= self.drop_after:
                self.misbehaved = True
                if self.away_on_drop:
                    self.away()
                # A reset, as a network that lost the connection gives.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return "gone"
            if self.goaway_after is not None and len(st.lines) >= self.goaway_after:
                self.misbehaved = True
                conn.close_connection(error_code=0, last_stream_id=0)
                sock.sendall(conn.data_to_send())
                return "gone"
            if self.go_elsewhere_after is not None and len(st.lines) >= self.go_elsewhere_after:
                self.misbehaved = True
                conn.send_headers(st.sid, [("grpc-status", "14"), ("grpc-message", GO_ELSEWHERE),
                                           ("morvix-run", str(self.run))], end_stream=True)
                del buf[:i]
                return None
        del buf[:i]
        return None
