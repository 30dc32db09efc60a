"""Black-box tests of morvix-server, driven by python3-grpcio (and raw HTTP/2
where grpcio refuses to send what a hostile peer could), plus the demo."""
import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.events
import pytest

from conftest import CLIENT, SERVER, clean_env, wait_for
from h2peer import varint
from logsrv import pb

ROOT = pathlib.Path(__file__).resolve().parents[2]
METHOD = "/Morvix/SendLog"
TS = 1714564800  # 2024-05-01T12:00:00Z
WHEN = "2024-05-01T12:00:00Z"


# --- the wire: requests by hand, so a test can send what no encoder would ---

def log_line(line, pipe="stdout", ts=TS):
    """A LogLine; `line` is the text on the wire (already in echo form)."""
    line = line.encode() if isinstance(line, str) else line
    pipe = pipe.encode() if isinstance(pipe, str) else pipe
    msg = b""
    if ts:
        msg += b"\x08" + varint(ts)
    if line:
        msg += b"\x12" + varint(len(line)) + line
    if pipe:
        msg += b"\x1a" + varint(len(pipe)) + pipe
    return msg


def echo(text):
    return "echo '" + text.replace("'", "'\\''") + "'"


def parse_response(data):
    """ReceiveResponse bytes -> (message, elapsed_time)."""
    r = pb().ReceiveResponse.FromString(data)
    return r.message, r.elapsed_time


def send_log(target, messages, cert="web01", credentials=None, timeout=20, **kw):
    """One SendLog call; returns (message, elapsed_time)."""
    channel = (grpc.secure_channel(target, credentials, **kw) if credentials
               else grpc.insecure_channel(target))
    with channel:
        call = channel.stream_unary(METHOD, request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
        md = [] if cert is None else [("tarvanex-cert", cert)]
        return parse_response(call(iter(messages), metadata=md, timeout=timeout))


# --- the server under test ---

class Server:
    """morvix-server on a free loopback port, its output collected. Unless
    told otherwise it stores into a fresh SQLite file and shows every line on
    standard output (-print)."""

    def __init__(self, *args, listen="127.0.0.1:0", binary=SERVER, db=None, show=True):
        if db is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="morvix-srv-")
            db = os.path.join(self.tmp.name, "runs.db")
        self.db = db
        extra = ["-db", db] + (["-print"] if show and "-out" not in args else [])
        self.proc = subprocess.Popen([str(binary), "-listen", listen, *extra, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=clean_env())
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(f, buf), daemon=True)
                        for f, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()
        first = self.wait_err(lambda line: "listening on" in line or "cannot" in line)
        m = re.fullmatch(r"morvix-server: listening on (.*)", first)
        assert m, f"server did not start: {self.err}"
        self.address = m.group(1)

    def _collect(self, f, buf):
        for raw in f:
            with self.cond:
                buf.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _wait(self, buf, pred, timeout):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(pred(x) for x in buf) or self.proc.poll() is not None,
                                    timeout=timeout)
            found = [x for x in buf if pred(x)]
        assert ok and found, f"not seen; stdout={self.out} stderr={self.err}"
        return found[0]

    def wait_out(self, pred, timeout=20):
        return self._wait(self.out, pred, timeout)

    def wait_err(self, pred, timeout=20):
        return self._wait(self.err, pred, timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        for t in self.readers:
            t.join(timeout=10)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for t in self.readers:
            t.join(timeout=10)


@pytest.fixture
def start_server():
    started = []

    def start(*args, **kw):
        s = Server(*args, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


def run_server(*args, timeout=20):
    # In a directory of its own: the default store is a file in the working
    # directory.
    with tempfile.TemporaryDirectory(prefix="morvix-run-") as cwd:
        return subprocess.run([str(SERVER), *args], capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, env=clean_env(), cwd=cwd)


# --- command line ---

def test_help_and_usage_errors(tmp_path):
    r = run_server("-h")
    assert r.returncode == 0
    assert r.stdout.startswith(b"Usage: morvix-server [-listen ADDR]")
    assert r.stderr == b""
    for args, msg in ((["-bogus"], b"morvix-server: unknown option: -bogus\n"),
                      (["extra"], b"morvix-server: unexpected argument: extra\n"),
                      (["-tls-cert", "x.pem"], b"morvix-server: -tls-cert and -tls-key go together\n"),
                      (["-listen"], b"morvix-server: option -listen needs a value\n")):
        r = run_server(*args)
        assert r.returncode == 2, args
        assert r.stdout == b""
        assert r.stderr.startswith(msg + b"Usage: morvix-server"), r.stderr


def test_start_failures(tmp_path, start_server):
    r = run_server("-listen", "127.0.0.1:0", "-out", str(tmp_path / "missing"))
    assert (r.returncode, r.stderr) == (
        1, f"morvix-server: open {tmp_path / 'missing'}: no such file or directory\n".encode())
    r = run_server("-listen", "127.0.0.1:0", "-tls-cert", str(tmp_path / "c.pem"), "-tls-key", "k")
    assert (r.returncode, r.stderr) == (
        1, f"morvix-server: open {tmp_path / 'c.pem'}: no such file or directory\n".encode())
    busy = start_server()
    r = run_server("-listen", busy.address)
    assert r.returncode == 1
    assert r.stderr == f"morvix-server: cannot listen on {busy.address}: bind: address already in use\n".encode()
    # A start that fails leaves no store behind, whichever option it fails on.
    users = tmp_path / "users"
    users.write_text("alice:plain-text-password\n")
    for args in (["-listen", busy.address],
                 ["-listen", "127.0.0.1:0", "-http", busy.address],
                 ["-listen", "127.0.0.1:0", "-http", "127.0.0.1:0", "-http-users", str(users)],
                 ["-listen", "127.0.0.1:0", "-out", str(tmp_path / "missing")]):
        db = tmp_path / "fresh.db"
        r = run_server("-db", str(db), *args)
        assert r.returncode == 1, (args, r.stderr)
        assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("fresh.db")], (args, r.stderr)


# --- what it shows and answers ---

def test_prints_each_line_and_answers_once(start_server):
    s = start_server()
    msgs = [log_line(echo("hello world")), log_line(echo("it's \"quoted\" $HOME"), "stderr"),
            log_line(echo("")), log_line("printf 'x'"),
            log_line(echo("a\nweb02 " + WHEN + " stdout: forged"))]
    assert send_log(s.address, msgs, cert="web01.example.com") == ("received 5 lines", 0)
    assert send_log(s.address, [], cert="") == ("received 0 lines", 0)
    assert send_log(s.address, [log_line(echo("x"))], cert=None) == ("received 1 line", 0)
    assert s.stop() == 0
    assert s.out == [
        f"web01.example.com {WHEN} stdout: hello world",
        f"web01.example.com {WHEN} stderr: it's \"quoted\" $HOME",
        f"web01.example.com {WHEN} stdout: ",
        f"web01.example.com {WHEN} stdout (not an echo line): \"printf 'x'\"",
        f"web01.example.com {WHEN} stdout: a\\nweb02 {WHEN} stdout: forged",
        f"\"\" {WHEN} stdout: x",
    ]
    assert s.err[-1] == "morvix-server: terminated, stopping"


def test_elapsed_time_is_the_streams_duration(start_server):
    s = start_server()

    def slow():
        yield log_line(echo("first"))
        time.sleep(1.2)  # the duration is what is under test
        yield log_line(echo("second"))

    message, elapsed = send_log(s.address, slow())
    assert message == "received 2 lines"
    assert elapsed == 1


def test_refuses_undecodable_lines(start_server):
    s = start_server()
    with pytest.raises(grpc.RpcError) as e:
        send_log(s.address, [log_line(echo("ok")), log_line(b"echo '\xe9'"), log_line(echo("after"))])
    assert e.value.code() == grpc.StatusCode.INTERNAL
    s.wait_err(lambda l: re.fullmatch(r'morvix-server: stream from "web01" \(ipv4:127\.0\.0\.1:\d+\): '
                                      r'message 2 is not a valid LogLine', l))
    assert s.stop() == 0
    assert s.out == [f"web01 {WHEN} stdout: ok"]


def test_unix_socket(tmp_path, start_server):
    sock = tmp_path / "m.sock"
    s = start_server(listen=f"unix:{sock}")
    assert s.address == f"unix:{sock}"
    assert send_log(f"unix:{sock}", [log_line(echo("via socket"))]) == ("received 1 line", 0)
    s.wait_out(lambda l: l == f"web01 {WHEN} stdout: via socket")


def test_tls(tmp_path, start_server):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    s = start_server("-tls-cert", str(cert), "-tls-key", str(key))
    port = s.address.rsplit(":", 1)[1]
    creds = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
    assert send_log(f"localhost:{port}", [log_line(echo("secret"))], credentials=creds) == \
        ("received 1 line", 0)
    s.wait_out(lambda l: l == f"web01 {WHEN} stdout: secret")
    # A plaintext client gets nowhere.
    with pytest.raises(grpc.RpcError) as e:
        send_log(s.address, [log_line(echo("plain"))], timeout=10)
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE


# --- one file per certname ---

def h2_send_log(address, cert, messages, timeout=20, source=None):
    """SendLog over raw HTTP/2, so the certname may hold any byte (grpcio
    refuses to send control characters), from the loopback address `source`
    if given. Returns the response trailers' grpc-status and the response
    message bytes."""
    host, port = address.rsplit(":", 1)
    src = (source, 0) if source else None
    with socket.create_connection((host, int(port)), timeout=timeout, source_address=src) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
        conn.initiate_connection()
        conn.send_headers(1, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", METHOD.encode()),
                              (b":authority", b"localhost"), (b"content-type", b"application/grpc"),
                              (b"te", b"trailers"), (b"tarvanex-cert", cert)])
        body = b"".join(b"\x00" + len(m).to_bytes(4, "big") + m for m in messages)
        conn.send_data(1, body, end_stream=True)
        sock.sendall(conn.data_to_send())
        status, data = None, b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            for ev in conn.receive_data(chunk):
                if isinstance(ev, h2.events.DataReceived):
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.TrailersReceived):
                    status = dict(ev.headers).get(b"grpc-status")
                elif isinstance(ev, h2.events.StreamReset):
                    return None, data
            sock.sendall(conn.data_to_send())
            if status is not None:
                return status, data[5:]
    return status, data


HOSTILE = {
    b"../x": "%2E.%2Fx.log",
    b"../../etc/passwd": "%2E.%2F..%2Fetc%2Fpasswd.log",
    b"/": "%2F.log",
    b".": "%2E.log",
    b"..": "%2E..log",
    b"": "@empty.log",
    b"a\x01b\x1b[31m\x7f": "a%01b%1B%5B31m%7F.log",
    b"tab\there": "tab%09here.log",
}


def test_out_dir_hostile_certnames(tmp_path, start_server):
    out = tmp_path / "logs"
    out.mkdir()
    s = start_server("-out", str(out))
    longest = b"x" * 300
    for cert in [*HOSTILE, longest, b"web01"]:
        status, resp = h2_send_log(s.address, cert, [log_line(echo("line of " + repr(cert)))])
        assert status == b"0", cert
        assert parse_response(resp) == ("received 1 line", 0)
    assert s.stop() == 0
    assert s.out == []
    names = sorted(p.name for p in out.iterdir())
    long_name = next(n for n in names if n.startswith("x" * 180 + "~"))
    assert len(long_name) <= 255 and re.fullmatch(r"x{180}~[0-9a-f]{64}\.log", long_name)
    assert names == sorted([*HOSTILE.values(), long_name, "web01.log"])
    # Nothing outside the directory, every file a plain file holding its line.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["logs"]
    for cert, name in HOSTILE.items():
        content = (out / name).read_text()
        assert content.endswith(" stdout: line of " + repr(cert).replace("\\", "\\\\") + "\n"), content
        assert content.count("\n") == 1
    assert (out / "web01.log").read_text() == f"web01 {WHEN} stdout: line of b'web01'\n"


def test_out_dir_appends_across_runs(tmp_path, start_server):
    s = start_server("-out", str(tmp_path))
    send_log(s.address, [log_line(echo("one"))])
    assert s.stop() == 0
    s = start_server("-out", str(tmp_path))
    send_log(s.address, [log_line(echo("two"))])
    assert s.stop() == 0
    assert (tmp_path / "web01.log").read_text() == f"web01 {WHEN} stdout: one\nweb01 {WHEN} stdout: two\n"


# --- many streams at once ---

@pytest.mark.parametrize("to_files", [False, True], ids=["stdout", "files"])
def test_concurrent_streams(tmp_path, start_server, to_files):
    s = start_server(*(["-out", str(tmp_path)] if to_files else []))
    clients, lines = 8, 200
    barrier = threading.Barrier(clients, timeout=30)
    results, errors = {}, []
    long_tail = "y" * 5000  # long records, so a torn write would show

    def client(i):
        cert = f"host{i % 4}"  # two streams per certname share a file

        def messages():
            yield log_line(echo(f"{i} 0 {long_tail}"))
            barrier.wait()  # every stream is open before any sends on
            for n in range(1, lines):
                yield log_line(echo(f"{i} {n} {long_tail}"), "stderr" if n % 2 else "stdout")

        try:
            results[i] = send_log(s.address, messages(), cert=cert, timeout=60)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=90)
    assert not errors
    assert results == {i: (f"received {lines} lines", 0) for i in range(clients)}
    assert s.stop() == 0
    if to_files:
        assert sorted(p.name for p in tmp_path.iterdir()) == [f"host{h}.log" for h in range(4)]
        records = []
        for h in range(4):
            records += (tmp_path / f"host{h}.log").read_text().splitlines()
    else:
        records = s.out
    assert len(records) == clients * lines
    seen = {i: [] for i in range(clients)}
    for rec in records:
        m = re.fullmatch(rf"host(\d) {WHEN} (stdout|stderr): (\d+) (\d+) (y+)", rec)
        assert m and m.group(5) == long_tail, rec[:100]
        i = int(m.group(3))
        assert int(m.group(1)) == i % 4
        seen[i].append(int(m.group(4)))
    # Each stream's lines arrive whole and in order.
    assert seen == {i: list(range(lines)) for i in range(clients)}


# --- stopping ---

def test_shutdown_sends_a_stream_still_open_elsewhere(tmp_path, start_server):
    """Past the grace, a named run is not cancelled: it is detached, and its
    stream is told to resume it elsewhere."""
    s = start_server("-out", str(tmp_path), "-grace", "1")
    more = threading.Event()
    outcome = {}

    def messages():
        yield log_line(echo("before the stop"))
        more.wait(timeout=60)  # held open across the shutdown

    def client():
        try:
            outcome["resp"] = send_log(s.address, messages(), timeout=60)
        except grpc.RpcError as e:
            outcome["code"] = e.code()
            outcome["details"] = e.details()
            outcome["trailers"] = dict(e.trailing_metadata() or ())

    t = threading.Thread(target=client)
    t.start()
    log = tmp_path / "web01.log"
    wait_for(lambda: log.exists() and log.read_text(), what="the first line in the file")
    assert s.stop(signal.SIGINT) == 0
    more.set()
    t.join(timeout=30)
    assert (outcome.get("code"), outcome.get("details")) == (
        grpc.StatusCode.UNAVAILABLE, "the collector is stopping: resume the run elsewhere"), outcome
    assert "morvix-run" in outcome["trailers"], outcome
    assert log.read_text() == f"web01 {WHEN} stdout: before the stop\n"
    # The stop, then the stream it detached.
    stop = s.err.index("morvix-server: interrupt, stopping")
    assert re.fullmatch(r'morvix-server: stream from "web01" \(ipv4:127\.0\.0\.1:\d+\): '
                        r'detached: the collector is stopping', s.err[stop + 1]), s.err


def test_shutdown_lets_open_streams_finish(start_server):
    s = start_server("-grace", "60")
    stopping = threading.Event()
    outcome = {}

    def messages():
        yield log_line(echo("before"))
        stopping.wait(timeout=60)
        yield log_line(echo("during the grace period"))

    def client():
        outcome["resp"] = send_log(s.address, messages(), timeout=60)

    t = threading.Thread(target=client)
    t.start()
    s.wait_out(lambda l: l.endswith("stdout: before"))
    s.proc.send_signal(signal.SIGTERM)
    s.wait_err(lambda l: l == "morvix-server: terminated, stopping")
    stopping.set()
    t.join(timeout=30)
    assert outcome["resp"] == ("received 2 lines", 0)
    # It exits as soon as the last stream has ended, not at the grace period's end.
    assert s.proc.wait(timeout=30) == 0
    s.stop()  # collects the rest of its output
    assert s.out == [f"web01 {WHEN} stdout: before", f"web01 {WHEN} stdout: during the grace period"]
    with pytest.raises(grpc.RpcError):
        send_log(s.address, [log_line(echo("too late"))], timeout=5)


# --- the demo: needs the client to ship ---

def client_ships():
    if not CLIENT.exists() or not SERVER.exists():
        return False
    s = Server()
    try:
        r = subprocess.run([str(CLIENT), "-server", s.address, "-no-tls", "--", "echo probe"],
                           capture_output=True, timeout=60, env=clean_env(), stdin=subprocess.DEVNULL)
        return b"Resp:" in r.stderr
    finally:
        s.kill()


@pytest.mark.skipif(not client_ships(), reason="the client is not built or does not ship lines yet")
def test_demo_shows_lines_flowing():
    env = clean_env(BUILD_DIR=str(CLIENT.parents[2]))
    # As a person sees it: both streams on one terminal.
    r = subprocess.run([str(ROOT / "scripts" / "demo")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600, env=env, stdin=subprocess.DEVNULL)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "Resp: message:\"received 5 lines\"" in out
    assert "Command exited with exit status 3\n" in out
    assert "morvix-client exit status: 3" in out
    assert "== morvix-server stopped" in out
    # The run and its lines come back out of the store; the web view is named.
    assert re.search(r"^1 +\S+Z answered +5 +[0-9.]+ +3 +[0-9.]+ demo\.example\.com .* \"for i in 1 2 3; ", out,
                     re.M), out
    assert re.search(r"^demo\.example\.com \S+Z stderr: warning: disk almost full$", out, re.M), out
    assert re.search(r"^demo\.example\.com \S+Z stdout: it's done$", out, re.M), out
    assert re.search(r"^== its web view: http://127\.0\.0\.1:\d+/ ", out, re.M), out
