"""A scripted gRPC peer speaking raw HTTP/2 (prior knowledge, plaintext) on loopback.

It lets a test play a log server that keeps to the protocol or breaks it on
purpose: answer at the end of the client's stream or right after the request
headers, send any bytes as response messages (bad flags, lying lengths,
undecodable bodies), stop reading, reset the stream, or never answer. It
records what the client sent, frame by frame.

    with Peer(on_end=respond(frame(response(message="ok")))) as peer:
        ...run a client against peer.target...
        call = peer.wait_call()
        call.wait_ended()
        assert call.header("tarvanex-cert") == "box"

A script is a list of actions (callables taking the peer's stream handle),
run at one of the points: `on_open` (request headers received), `on_end`
(the client's END_STREAM received), `on_messages=(n, actions)` (after the
n-th whole message). `read=False` never returns flow-control credit, so a
client that keeps sending runs into HTTP/2 flow control; with it,
`drip=(n, seconds)` grants n bytes of window (stream and connection) every
so many seconds, a server that takes far less than it is given.
"""
import selectors
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

__all__ = ["Peer", "Call", "frame", "response", "varint", "respond", "send_headers", "send_raw", "h2_frame",
           "send_data", "end_stream", "send_trailers", "trailers_only", "reset", "goaway", "close_connection",
           "abort_connection", "wait_until"]


# --- protocol bytes -------------------------------------------------------------------------

def varint(n):
    """Protocol Buffers varint of n (negative numbers as 64-bit two's complement)."""
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def response(message=b"", elapsed_time=0, extra=b""):
    """The encoding of a ReceiveResponse; `extra` is appended as is (unknown fields)."""
    if isinstance(message, str):
        message = message.encode()
    out = b""
    if message:
        out += b"\x0a" + varint(len(message)) + message
    if elapsed_time:
        out += b"\x10" + varint(elapsed_time)
    return out + extra


def frame(payload, flag=0, length=None):
    """A gRPC length-prefixed message; `length` overrides the announced length."""
    n = len(payload) if length is None else length
    return bytes([flag]) + struct.pack(">I", n) + payload


def parse_frames(data):
    """Splits a gRPC message stream into (flag, payload) pairs; a partial tail is left out."""
    out, i = [], 0
    while i + 5 <= len(data):
        flag = data[i]
        (n,) = struct.unpack(">I", data[i + 1:i + 5])
        if i + 5 + n > len(data):
            break
        out.append((flag, bytes(data[i + 5:i + 5 + n])))
        i += 5 + n
    return out


def parse_log_line(body):
    """Decodes a LogLine encoding into a dict of field number -> value (last wins)."""
    fields, i = {}, 0
    while i < len(body):
        key, i = _read_varint(body, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            fields[num], i = _read_varint(body, i)
        elif wt == 2:
            n, i = _read_varint(body, i)
            fields[num] = bytes(body[i:i + n])
            i += n
        else:
            raise ValueError(f"unexpected wire type {wt}")
    return fields


def _read_varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return n, i


def wait_until(cond, timeout=10.0, step=0.005):
    """Polls cond() until it is true; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


# --- what the client sent -------------------------------------------------------------------

class Call:
    """One client stream as the peer saw it."""

    def __init__(self, stream_id, headers, end_stream):
        self.stream_id = stream_id
        self.headers = [(k.decode(), v.decode("latin-1")) for k, v in headers]
        self.events = [("headers", end_stream)]
        self.data = bytearray()
        self.ended = end_stream        # the client's END_STREAM arrived
        self.reset_code = None         # RST_STREAM error code from the client
        self.opened_at = time.monotonic()
        self.message_times = []        # arrival time of each whole message

    def header(self, name):
        vals = [v for k, v in self.headers if k == name]
        return vals[0] if vals else None

    def header_names(self):
        return [k for k, _ in self.headers]

    def messages(self):
        """Payloads of the whole messages received so far."""
        return [p for _, p in parse_frames(self.data)]

    def log_lines(self):
        return [parse_log_line(p) for p in self.messages()]

    def wait_ended(self, timeout=10.0):
        """Waits for END_STREAM or a reset from the client; returns which ("end"/"reset"/None)."""
        wait_until(lambda: self.ended or self.reset_code is not None, timeout)
        return "end" if self.ended else ("reset" if self.reset_code is not None else None)

    def wait_messages(self, n, timeout=10.0):
        wait_until(lambda: len(self.messages()) >= n, timeout)
        return self.messages()


# --- scripted actions -----------------------------------------------------------------------

def send_headers(extra=(), status="200"):
    def act(s):
        s.send_headers([(":status", status), ("content-type", "application/grpc"), *extra])
    return act


def send_data(data):
    def act(s):
        s.send_data(data)
    return act


def end_stream():
    """END_STREAM on an empty DATA frame: the answer ends without trailers."""
    def act(s):
        s.cs.outbox.append((s.id, "end", None, True))
    return act


def send_trailers(status=0, message=None, extra=()):
    def act(s):
        t = [("grpc-status", str(status))]
        if message is not None:
            t.append(("grpc-message", message))
        s.send_trailers(t + list(extra))
    return act


def respond(*messages, status=0, message=None, encoding=None, trailers=()):
    """Response headers, each (already framed) message, then trailers."""
    extra = [("grpc-encoding", encoding)] if encoding else []
    return [send_headers(extra), *[send_data(m) for m in messages],
            send_trailers(status, message, trailers)]


def trailers_only(status, message=None):
    """A call ended by headers alone (a "trailers-only" response)."""
    def act(s):
        h = [(":status", "200"), ("content-type", "application/grpc"), ("grpc-status", str(status))]
        if message is not None:
            h.append(("grpc-message", message))
        s.send_headers(h, end_stream=True)
    return [act]


def reset(code=h2.errors.ErrorCodes.CANCEL):
    def act(s):
        s.reset(code)
    return act


def close_connection():
    def act(s):
        s.close_connection()
    return act


def abort_connection():
    """Drops the connection with a TCP reset (SO_LINGER 0): no GOAWAY, nothing more sent."""
    def act(s):
        s.cs.outbox.append((s.id, "abort", None, False))
    return act


def h2_frame(kind, stream_id, payload, flags=0):
    """One HTTP/2 frame as bytes, written by hand: what the h2 library would refuse to send."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def send_raw(data):
    """Bytes written to the connection as they are, after what is already queued."""
    def act(s):
        s.cs.outbox.append((s.id, "raw", bytes(data), False))
    return act


def goaway(code=0, last_stream_id=0, debug=b""):
    """A GOAWAY naming the last stream the server will process; the connection stays open."""
    def act(s):
        s.cs.outbox.append((s.id, "goaway", (code, last_stream_id, debug), False))
    return act


class _Stream:
    """What actions act on: one stream of one connection, sent as flow control allows."""

    def __init__(self, conn_state, stream_id):
        self.cs = conn_state
        self.id = stream_id

    def send_headers(self, headers, end_stream=False):
        self.cs.outbox.append((self.id, "headers", headers, end_stream))

    def send_data(self, data):
        self.cs.outbox.append((self.id, "data", bytes(data), False))

    def send_trailers(self, headers):
        self.cs.outbox.append((self.id, "headers", headers, True))

    def reset(self, code):
        self.cs.outbox.append((self.id, "reset", code, False))

    def close_connection(self):
        self.cs.outbox.append((self.id, "close", None, False))


class _ConnState:
    def __init__(self, sock):
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.outbox = []   # pending (stream_id, kind, payload, end_stream), sent in order
        self.closed = False


# --- the peer -------------------------------------------------------------------------------

class Peer:
    """A loopback HTTP/2 server running one script for every stream it is offered."""

    def __init__(self, on_open=(), on_end=(), on_messages=None, read=True, drip=None, host="127.0.0.1"):
        self.on_open, self.on_end, self.on_messages, self.read = on_open, on_end, on_messages, read
        self.drip = drip
        self._next_drip = None
        self.calls = []
        self.connections = 0
        self.lock = threading.Lock()
        self._lsock = socket.create_server((host, 0))
        self._lsock.setblocking(False)
        self.port = self._lsock.getsockname()[1]
        self.target = f"{host}:{self.port}"
        self._stop = False
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._lsock, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop = True
        self._thread.join(5)
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()
        self._sel.close()

    def wait_call(self, timeout=10.0):
        """The first call the client opened."""
        assert wait_until(lambda: self.calls, timeout), "no call arrived"
        return self.calls[0]

    # The event loop: one thread serves the listener and every connection.
    def _loop(self):
        while not self._stop:
            for key, _ in self._sel.select(0.01):
                if key.data is None:
                    self._accept()
                else:
                    self._serve(key.data)
            self._drip()
            for key in list(self._sel.get_map().values()):
                if key.data is not None:
                    self._flush(key.data)

    def _drip(self):
        if not self.drip:
            return
        now = time.monotonic()
        if self._next_drip is None:
            self._next_drip = now + self.drip[1]
        if now < self._next_drip:
            return
        self._next_drip = now + self.drip[1]
        for key in list(self._sel.get_map().values()):
            cs = key.data
            if cs is None or cs.closed:
                continue
            for call in self.calls:
                if call.ended or call.reset_code is not None:
                    continue
                try:
                    cs.conn.increment_flow_control_window(self.drip[0])
                    cs.conn.increment_flow_control_window(self.drip[0], stream_id=call.stream_id)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    pass

    def _accept(self):
        try:
            sock, _ = self._lsock.accept()
        except BlockingIOError:
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cs = _ConnState(sock)
        cs.conn.initiate_connection()
        self.connections += 1
        self._sel.register(sock, selectors.EVENT_READ, cs)
        self._flush(cs)

    def _drop(self, cs):
        if not cs.closed:
            cs.closed = True
            self._sel.unregister(cs.sock)
            cs.sock.close()

    def _serve(self, cs):
        try:
            data = cs.sock.recv(65536)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        if not data:
            self._drop(cs)
            return
        try:
            events = cs.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self._drop(cs)
            return
        for ev in events:
            self._event(cs, ev)
        self._flush(cs)

    def _call(self, sid):
        for c in self.calls:
            if c.stream_id == sid:
                return c
        return None

    def _event(self, cs, ev):
        if isinstance(ev, h2.events.RequestReceived):
            call = Call(ev.stream_id, ev.headers, ev.stream_ended is not None)
            with self.lock:
                self.calls.append(call)
            self._run(cs, ev.stream_id, self.on_open)
            if call.ended:
                self._run(cs, ev.stream_id, self.on_end)
        elif isinstance(ev, h2.events.DataReceived):
            call = self._call(ev.stream_id)
            before = len(call.messages())
            with self.lock:
                call.data += ev.data
                call.events.append(("data", len(ev.data), ev.stream_ended is not None))
            now = time.monotonic()
            after = len(call.messages())
            call.message_times += [now] * (after - before)
            if self.read and ev.flow_controlled_length:
                cs.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if self.on_messages and before < self.on_messages[0] <= after:
                self._run(cs, ev.stream_id, self.on_messages[1])
        elif isinstance(ev, h2.events.StreamEnded):
            call = self._call(ev.stream_id)
            if call and not call.ended:
                call.ended = True
                self._run(cs, ev.stream_id, self.on_end)
        elif isinstance(ev, h2.events.StreamReset):
            call = self._call(ev.stream_id)
            if call:
                call.reset_code = ev.error_code
                cs.outbox = [o for o in cs.outbox if o[0] != ev.stream_id]

    def _run(self, cs, sid, actions):
        for act in actions or ():
            act(_Stream(cs, sid))

    def _flush(self, cs):
        """Sends the outbox in order, as far as HTTP/2 flow control allows."""
        if cs.closed:
            return
        conn = cs.conn
        while cs.outbox:
            sid, kind, payload, end = cs.outbox[0]
            try:
                if kind == "headers":
                    conn.send_headers(sid, payload, end_stream=end)
                elif kind == "reset":
                    conn.reset_stream(sid, payload)
                elif kind == "end":
                    conn.end_stream(sid)
                elif kind == "goaway":
                    code, last, debug = payload
                    conn.close_connection(error_code=code, additional_data=debug or None, last_stream_id=last)
                elif kind == "close":
                    conn.close_connection()
                    self._send(cs, conn.data_to_send())
                    self._drop(cs)
                    return
                elif kind == "raw":
                    self._send(cs, conn.data_to_send())
                    self._send(cs, payload)
                elif kind == "abort":
                    cs.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self._drop(cs)
                    return
                else:
                    window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                    if window <= 0 and payload:
                        break
                    chunk, rest = payload[:window], payload[window:]
                    conn.send_data(sid, chunk)
                    if rest:
                        cs.outbox[0] = (sid, kind, rest, end)
                        continue
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                pass
            cs.outbox.pop(0)
        self._send(cs, conn.data_to_send())

    def _send(self, cs, data):
        if data:
            try:
                cs.sock.sendall(data)
            except OSError:
                self._drop(cs)
