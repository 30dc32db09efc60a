"""What one hostile peer can take from the collector, each attack beside a
real client: memory held by messages that never finish, streams opened and
reset as fast as it can, connections that open no stream."""
import socket
import sqlite3
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import CLIENT, run_client, wait_for
from test_outcome import hook_script
from test_server import METHOD, start_server  # noqa: F401

pytestmark = pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


class Attacker:
    """A raw HTTP/2 client on its own loopback source address."""

    def __init__(self, address, source="127.0.0.2"):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=20, source_address=(source, 0))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.events = []
        self.flush()

    def open(self, cert=b"hostile"):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", METHOD.encode()),
                                     (b":authority", b"localhost"), (b"content-type", b"application/grpc"),
                                     (b"te", b"trailers"), (b"tarvanex-cert", cert)])
        return sid

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, seconds, answer=True):
        """Reads what comes for a while, answering it unless told not to;
        False once the collector closed."""
        self.sock.settimeout(0.05)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return False
            if not chunk:
                return False
            self.events += self.conn.receive_data(chunk)
            if answer:
                self.flush()
        return True

    def close(self):
        self.sock.close()


def real_run(address, command, cert="web01"):
    r = run_client(["-server", address, "-no-tls", "-cert", cert, "--", command], timeout=60)
    return r.returncode, r.stderr.decode()


def test_messages_that_never_finish_hold_no_more_than_the_budget(start_server):
    s = start_server("-unfinished-mib", "8", show=False)
    before = rss_mib(s.proc.pid)
    attackers = [Attacker(s.address) for _ in range(3)]
    try:
        # Each stream announces a 4 MiB message and sends what its window
        # lets it, for as long as windows open: 3 x 60 streams could hold
        # 720 MiB if every byte went back.
        for a in attackers:
            for _ in range(60):
                sid = a.open()
                a.conn.send_data(sid, b"\x00" + (4 << 20).to_bytes(4, "big"))
            a.flush()
        for _ in range(20):
            for a in attackers:
                for sid in list(a.conn.streams):
                    room = min(a.conn.local_flow_control_window(sid), a.conn.max_outbound_frame_size)
                    if room > 0:
                        a.conn.send_data(sid, b"x" * room)
                a.flush()
                a.pump(0.05)
        during = rss_mib(s.proc.pid)
        # The budget, the windows of three connections, and the rest.
        assert during - before < 8 + 3 * 6.5 + 32, (before, during)
        # A real client is served meanwhile, its lines whole.
        assert real_run(s.address, "seq 1000")[0] == 0
    finally:
        for a in attackers:
            a.close()
    assert s.stop() == 0


def test_rapid_reset_leaves_no_runs_and_drowns_no_real_alert(tmp_path, start_server):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    s = start_server("-on-failure", f"{hook_script(tmp_path)} {hooks}", show=False)
    a = Attacker(s.address)
    sent = 0
    try:
        while sent < 2000:
            sid = a.open()
            a.conn.reset_stream(sid)
            sent += 1
            if sent % 50 == 0:
                a.flush()
                if not a.pump(0.01):
                    break
        a.flush()
        a.pump(2)
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        a.close()
    # It was sent away, calmly, long before its 2,000.
    assert any(isinstance(e, h2.events.ConnectionTerminated) and e.error_code == 11 for e in a.events)
    assert sent < 2000
    s.wait_err(lambda l: "too many streams reset before their answer" in l)
    # A silent stream becomes a run after a moment; reset before a single
    # line, it is dropped again, as no failure.
    quiet = Attacker(s.address, source="127.0.0.3")
    sid = quiet.open(b"silent")
    quiet.flush()

    def runs():
        with sqlite3.connect(f"file:{s.db}?mode=ro", uri=True, timeout=30) as c:
            return c.execute("SELECT certname, ending FROM runs").fetchall()

    wait_for(lambda: runs() == [(b"silent", "running")], what="the silent stream's run")
    quiet.conn.reset_stream(sid)
    quiet.flush()
    wait_for(lambda: runs() == [], what="the silent run to be dropped")
    quiet.close()
    # A genuine failure is still heard, and is the only run.
    code, err = real_run(s.address, "echo one; exit 3")
    assert code == 3, err
    wait_for(lambda: list(hooks.glob("*.env")), what="the hook")
    assert runs() == [(b"web01", "answered")]
    assert len(list(hooks.glob("*.env"))) == 1
    assert s.stop() == 0
    assert sum(len(l) for l in s.err) < 20000, len(s.err)


def test_a_connection_with_no_stream_is_closed_and_its_address_bounded(start_server):
    s = start_server("-max-source-connections", "3", show=False)
    idle = [Attacker(s.address) for _ in range(3)]
    extra = Attacker(s.address)
    try:
        # The fourth from the same address is refused; another address is not.
        assert not extra.pump(2)
        assert real_run(s.address, "echo hello")[0] == 0
        started = time.monotonic()
        assert not idle[0].pump(45), "not closed"
        assert 29 <= time.monotonic() - started < 45
        s.wait_err(lambda l: l.endswith("no stream open for 30s"))
    finally:
        for a in idle + [extra]:
            a.close()
    assert s.stop() == 0


def test_a_silent_peer_is_asked_with_a_ping_and_closed_when_it_does_not_answer(start_server):
    # Two peers each hold a stream and say nothing more. A minute after it
    # last heard from them the collector PINGs each; the one that answers
    # stays, the other is closed once 20 s pass without its answer.
    s = start_server(show=False)
    talker, mute = Attacker(s.address), Attacker(s.address, source="127.0.0.3")
    try:
        for a in (talker, mute):
            a.open()
            a.flush()
            assert a.pump(1)  # our SETTINGS acknowledged, the stream taken
        started = time.monotonic()
        pinged, closed = {}, None

        def note_ping(a, name):
            if name not in pinged and any(isinstance(e, h2.events.PingReceived) for e in a.events):
                pinged[name] = time.monotonic() - started

        while time.monotonic() - started < 100 and (closed is None or time.monotonic() - started < 86):
            assert talker.pump(0.25), f"the peer that answers was closed after {time.monotonic() - started:.0f} s"
            note_ping(talker, "talker")
            if closed is None:
                if not mute.pump(0.25, answer=False):
                    closed = time.monotonic() - started
                note_ping(mute, "mute")
        assert set(pinged) == {"talker", "mute"}, pinged
        for name, after in pinged.items():
            assert 58 <= after < 64, (name, after)
        assert closed is not None and 78 <= closed < 85, (closed, pinged)
        s.wait_err(lambda l: l.endswith("no answer to a keepalive PING"))
    finally:
        talker.close()
        mute.close()
    assert s.stop() == 0


def test_silent_streams_from_a_few_addresses_leave_the_reserve_to_the_fleet(start_server):
    # Two addresses open silent streams until they are turned away: they stop
    # at the reserve (the last tenth of -max-streams), and a real machine
    # from another address is still served beside them.
    s = start_server("-max-streams", "200", "-max-connection-streams", "200", show=False)
    attackers = [Attacker(s.address, source=src) for src in ("127.0.0.2", "127.0.0.3")]
    try:
        for a in attackers:
            for _ in range(100):
                a.open()
            a.flush()

        def refused(a):
            a.pump(0.1)
            return [e for e in a.events
                    if isinstance(e, h2.events.ResponseReceived) and (b"grpc-status", b"8") in e.headers]

        wait_for(lambda: sum(len(refused(a)) for a in attackers) == 200 - 180, what="the refusals past the reserve")
        code, err = real_run(s.address, "echo served")
        assert code == 0, err
        assert 'Resp: message:"received 1 line"' in err
        s.wait_err(lambda l: "the last 20 are kept for addresses with fewer than 64 open" in l)
    finally:
        for a in attackers:
            a.close()
    assert s.stop() == 0
