"""The fault matrix: the real client against every way a server, a proxy, the
command or the client's own surroundings can fail, on loopback only.

Each row runs one command under the client and checks what must hold whatever
goes wrong: the command's output mirrored byte for byte up to the fault, the
exit status, the diagnostic lines, a bound on how long the run took (a bound
on hangs, not a speed figure), and nothing left behind: no process in the
client's session afterwards and no descriptor of the client's in the command.

Rows whose fault is a silence (a listener that never speaks, a port that never
accepts, a proxy that never answers, a server that stops reading) take as long
as the client's time bound for it, 20 or 30 seconds, by design.
"""
import contextlib
import dataclasses
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

import pytest

from conftest import CLIENT, clean_env, closed_port
from h2peer import Peer, abort_connection, frame, respond, response, wait_until
from logsrv import LogServer
from test_connection import RefusingProxy
from test_sender import SERVER_SCRIPT
from tls_support import Pki

E2E = os.path.dirname(os.path.abspath(__file__))

OPEN_FAILED = "Failed to initialize log stream: rpc error: code = Unavailable desc = "
# Every line the client itself writes on standard error starts with one of these.
DIAGNOSTIC = re.compile(rb"^(Failed to |Command exited with |Resp: |ContinueOnDisconnect is set)")
# The first two tell how the stream could not be opened: that can happen before,
# between or after the command's lines, so they are checked apart from the rest.
OPENING = re.compile(rb"^Failed to (initialize log stream|connect to morvix server): ")
# A proxied target that is never looked up anywhere but this machine.
PROXIED = "logs.localhost:4321"


class R(str):
    """An expected diagnostic line matched as a regular expression."""


def matches(want, line, facts):
    if isinstance(want, R):
        return re.fullmatch(want.format(**{k: re.escape(str(v)) for k, v in facts.items()}), line) is not None
    return line == want.format(**facts)


def failed_send(line, error):
    """The report of one line that did not go out (its timestamp varies); `line` may be an R."""
    line = line if isinstance(line, R) else re.escape(line)
    return R(r"Failed to send log line \(timestamp:\d+ line:" + line + r"\): " + re.escape(error))


# --- peers ------------------------------------------------------------------------------------

class Silent:
    """A loopback listener that accepts every connection, reads nothing and never sends a byte."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                self.accepted.append(self.sock.accept()[0])
            except (socket.timeout, OSError):
                continue

    def close(self):
        self._stop = True
        self._thread.join(5)
        for s in [self.sock, *self.accepted]:
            s.close()


@dataclasses.dataclass
class Setup:
    """What a row's server fixture gives the run."""
    target: str
    env: dict = dataclasses.field(default_factory=dict)
    facts: dict = dataclasses.field(default_factory=dict)
    # Runs beside the client (given the client's Popen and the file the command waits for).
    during: Optional[Callable] = None
    # Checks what the server saw, after the run.
    check: Optional[Callable] = None


@contextlib.contextmanager
def refused(ctx):
    port = closed_port()
    yield Setup(f"127.0.0.1:{port}", facts={"port": port})


@contextlib.contextmanager
def silent(ctx):
    s = Silent()
    try:
        yield Setup(f"127.0.0.1:{s.port}", check=lambda: s.accepted or pytest.fail("never connected"))
    finally:
        s.close()


@contextlib.contextmanager
def never_accepting(ctx):
    # A listener with a backlog of 0 holds one connection in its accept queue;
    # once that is full the kernel drops every further SYN, so connect() hangs.
    with socket.socket() as lsock:
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(0)
        addr = lsock.getsockname()
        with socket.create_connection(addr, timeout=5):
            with socket.socket() as probe:
                probe.settimeout(0.5)
                with pytest.raises(socket.timeout):
                    probe.connect(addr)
            yield Setup(f"127.0.0.1:{addr[1]}", facts={"port": addr[1]})


def tls_server(pki_attr, label, **names):
    @contextlib.contextmanager
    def make(ctx):
        with LogServer(credentials=getattr(ctx, pki_attr).credentials(label, **names)) as srv:
            yield Setup(f"localhost:{srv.port}", env=ctx.trusting(), facts={"port": srv.port},
                        check=lambda: srv.streams and pytest.fail("a stream got through"))
    return make


@contextlib.contextmanager
def plaintext_peer(ctx):
    with Peer(on_end=respond(frame(response("ok")))) as peer:
        yield Setup(f"localhost:{peer.port}", env=ctx.trusting(), facts={"port": peer.port},
                    check=lambda: peer.calls and pytest.fail("a call got through"))


@contextlib.contextmanager
def killed_mid_stream(ctx):
    srv = subprocess.Popen([sys.executable, "-c", SERVER_SCRIPT, E2E], stdout=subprocess.PIPE,
                           env={**os.environ, "PYTHONPATH": E2E}, start_new_session=True)
    try:
        port = int(read_line(srv.stdout, 30))

        def during(client, go):
            # Killed once the first line has arrived; the command then goes on.
            assert read_line(srv.stdout, 30) == b"got\n"
            srv.kill()
            srv.wait(10)
            go.touch()

        yield Setup(f"127.0.0.1:{port}", during=during)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(srv.pid, signal.SIGKILL)
        srv.wait(10)


@contextlib.contextmanager
def reset_after_first_line(ctx):
    with Peer(on_messages=(1, [abort_connection()])) as peer:
        def during(client, go):
            # The reset has gone out once the peer holds nothing but its listener.
            assert wait_until(lambda: peer.calls and len(peer._sel.get_map()) == 1, 30)
            go.touch()

        yield Setup(peer.target, during=during)


@contextlib.contextmanager
def not_reading(ctx):
    with Peer(read=False) as peer:
        yield Setup(peer.target, check=lambda: peer.wait_call())


@contextlib.contextmanager
def dripping(ctx):
    # 100 bytes of window every 5 s: never silent, never keeping up.
    with Peer(read=False, drip=(100, 5)) as peer:
        yield Setup(peer.target, check=lambda: peer.wait_call())


@contextlib.contextmanager
def answering_early(ctx):
    with Peer(on_open=respond(frame(response("early", 3)))) as peer:
        def during(client, go):
            call = peer.wait_call(30)
            # The client resets its half of the call once it has the answer.
            assert call.wait_ended(30) == "reset"
            go.touch()

        yield Setup(peer.target, during=during)


@contextlib.contextmanager
def refusing_proxy(ctx):
    proxy = RefusingProxy("HTTP/1.1 403 Forbidden")
    try:
        yield Setup(PROXIED, env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, facts={"proxy": proxy.port},
                    check=lambda: proxy.request.startswith(f"CONNECT {PROXIED} HTTP/1.1\r\n".encode())
                    or pytest.fail(proxy.request))
    finally:
        proxy.close()


@contextlib.contextmanager
def hanging_proxy(ctx):
    proxy = Silent()
    try:
        yield Setup(PROXIED, env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}, facts={"proxy": proxy.port},
                    check=lambda: proxy.accepted or pytest.fail("never connected"))
    finally:
        proxy.close()


@contextlib.contextmanager
def unparsable_proxy(ctx):
    yield Setup(PROXIED, env={"HTTPS_PROXY": "http://[::1:3128"})


def recording(check=None, during=None):
    """A real log server (grpcio) on loopback; `check(server)` after the run."""
    @contextlib.contextmanager
    def make(ctx):
        with LogServer() as srv:
            yield Setup(f"127.0.0.1:{srv.port}", during=during and (lambda c, g: during(srv, c, g)),
                        check=check and (lambda: check(srv)))
    return make


def shipped(srv, pipe):
    return [m.line for m in srv.streams[0].lines if m.pipe == pipe]


# --- the rows ---------------------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    name: str
    server: Callable
    command: str
    status: int
    out: bytes            # the command's standard output, as the client mirrors it
    err: bytes = b""      # the command's standard error, diagnostics left out
    opening: Optional[str] = None   # how opening the stream failed, if it did
    diags: tuple = ()     # the client's other diagnostic lines, in order
    flags: tuple = ("-no-tls",)
    within: float = 10    # seconds the run may take at most
    stdout_closed: bool = False
    marks: tuple = ()

    def param(self):
        return pytest.param(self, id=self.name, marks=self.marks)


AB = "echo a; echo b >&2; exit 3"
WAIT_GO = 'while [ ! -e "$GO" ]; do sleep 0.01; done'
FLOOD = 20000
FLOOD_OUT = b"".join(b"%d out %s\n" % (i, b"o" * 60) for i in range(1, FLOOD + 1))
FLOOD_ERR = b"".join(b"%d err %s\n" % (i, b"e" * 60) for i in range(1, FLOOD + 1))
STALL_BYTES = 10_000_000
STALL_OUT = (b"x" * 99 + b"\n") * (STALL_BYTES // 99) + b"x" * (STALL_BYTES % 99) + b"\n"
BAD_LINES = 15


def flood_arrived(srv):
    assert shipped(srv, "stdout") == [f"echo '{l}'" for l in FLOOD_OUT.decode().splitlines()]
    assert shipped(srv, "stderr") == [f"echo '{l}'" for l in FLOOD_ERR.decode().splitlines()]


def binary_shipped(srv):
    # Lines that are not UTF-8 travel in the escaped form; the rest as they are.
    assert shipped(srv, "stdout") == [f"echo $'bad\\xff{i}'" for i in range(1, BAD_LINES + 1)] + [
        "echo 'nul\x00\x01\x1b ok'"]
    assert shipped(srv, "stderr") == ["echo 'tab\t\x00\x7f'"]


def background_waited_for(srv, client, go):
    # The shell has exited and its line has gone out; the background process
    # still holds both pipes, so the client must still be running.
    srv.wait_for(lambda s: s.streams and shipped(s, "stdout") == ["echo 'early'"])
    assert client.poll() is None, "the client did not wait for the background process"
    go.touch()


ROWS = [
    Row("server refused", refused, AB, 3, b"a\n", b"b\n",
        opening=OPEN_FAILED + "dial tcp 127.0.0.1:{port}: connect: connection refused",
        diags=("Command exited with exit status 3",)),
    Row("server refused, not going on", refused, AB, 3, b"a\n", b"b\n",
        flags=("-no-tls", "-continue-on-disconnect=false"),
        opening=OPEN_FAILED + "dial tcp 127.0.0.1:{port}: connect: connection refused",
        diags=("Command exited with exit status 3",)),
    Row("listener that never speaks", silent, AB, 3, b"a\n", b"b\n", within=25,
        opening=OPEN_FAILED + "timed out after 20s waiting for the server's HTTP/2 settings",
        diags=("Command exited with exit status 3",)),
    Row("port that never accepts", never_accepting, AB, 3, b"a\n", b"b\n", within=25,
        opening=OPEN_FAILED + "timed out after 20s connecting to 127.0.0.1:{port}",
        diags=("Command exited with exit status 3",)),
    Row("TLS untrusted CA", tls_server("other", "untrusted"), AB, 3, b"a\n", b"b\n", flags=(),
        opening=OPEN_FAILED + "tls: handshake with localhost:{port} failed: certificate signed by an unknown "
                             "authority (unable to get local issuer certificate)",
        diags=("Command exited with exit status 3",)),
    Row("TLS expired certificate", tls_server("pki", "expired", days=-1), AB, 3, b"a\n", b"b\n", flags=(),
        opening=OPEN_FAILED + "tls: handshake with localhost:{port} failed: certificate has expired",
        diags=("Command exited with exit status 3",)),
    Row("TLS wrong name", tls_server("pki", "elsewhere", dns=("other.example",), ips=()), AB, 3, b"a\n", b"b\n",
        flags=(), opening=OPEN_FAILED + "tls: handshake with localhost:{port} failed: certificate is not valid for "
                                        "localhost",
        diags=("Command exited with exit status 3",)),
    Row("TLS client, plaintext peer", plaintext_peer, AB, 3, b"a\n", b"b\n", flags=(),
        opening=OPEN_FAILED + "tls: handshake with localhost:{port} failed: wrong version number",
        diags=("Command exited with exit status 3",)),
    Row("server killed mid-stream", killed_mid_stream,
        # One line before the kill: the server is killed once a line has
        # arrived, so a second one could race it.
        f"echo first; {WAIT_GO}; echo second; echo third; exit 6", 6, b"first\nsecond\nthird\n", b"",
        diags=(failed_send('"echo \'second\'" pipe:"stdout"', "EOF"),
               failed_send('"echo \'third\'" pipe:"stdout"', "EOF"),
               "Command exited with exit status 6",
               # A killed process's socket ends with FIN, or with RST when
               # bytes it never read were still waiting: either way the
               # connection is gone.
               R(r"Failed to close log stream: rpc error: code = Unavailable desc = "
                 r"(the server closed the connection|read: connection reset by peer)"))),
    Row("connection reset", reset_after_first_line, f"echo first; {WAIT_GO}; echo second; exit 5", 5,
        b"first\nsecond\n",
        diags=(failed_send('"echo \'second\'" pipe:"stdout"', "EOF"), "Command exited with exit status 5",
               "Failed to close log stream: rpc error: code = Unavailable desc = read: connection reset by peer")),
    Row("server stops reading", not_reading,
        f"head -c {STALL_BYTES} /dev/zero | tr '\\0' x | fold -w 99; echo done >&2; exit 3", 3, STALL_OUT,
        b"done\n", within=45,
        diags=(failed_send(f"\"echo '{'x' * 99}'\" pipe:\"stdout\"",
                           "rpc error: code = DeadlineExceeded desc = server stopped reading the log stream for 30s"),
               "Command exited with exit status 3")),
    # Takes the client's 30 s stall bound, by design: progress that trickles
    # in does not restart it.
    Row("server drips flow control", dripping, "seq 1 40000; echo done >&2; exit 3", 3,
        b"".join(b"%d\n" % i for i in range(1, 40001)), b"done\n", within=45,
        diags=(failed_send(R(r'"echo \'\d+\'" pipe:"stdout"'),
                           "rpc error: code = DeadlineExceeded desc = server stopped reading the log stream for 30s"),
               "Command exited with exit status 3")),
    Row("server answers early", answering_early, f"{WAIT_GO}; echo one; echo two; exit 4", 4,
        b"one\ntwo\n",
        diags=(failed_send('"echo \'one\'" pipe:"stdout"', "EOF"), failed_send('"echo \'two\'" pipe:"stdout"', "EOF"),
               "Command exited with exit status 4", 'Resp: message:"early" elapsed_time:3')),
    Row("proxy refuses CONNECT", refusing_proxy, AB, 3, b"a\n", b"b\n",
        opening=OPEN_FAILED + "proxy 127.0.0.1:{proxy} refused CONNECT: 403 Forbidden",
        diags=("Command exited with exit status 3",)),
    Row("proxy never answers", hanging_proxy, AB, 3, b"a\n", b"b\n", within=25,
        opening=OPEN_FAILED + "timed out after 20s waiting for proxy 127.0.0.1:{proxy} to answer CONNECT",
        diags=("Command exited with exit status 3",)),
    Row("proxy variable does not parse", unparsable_proxy, AB, 3, b"a\n", b"b\n",
        opening=OPEN_FAILED + "proxyconnect tcp: HTTPS_PROXY does not name a usable proxy: missing ']' in host",
        diags=("Command exited with exit status 3",)),
    Row("stdout closed early", recording(), "echo one; echo two; echo three", -signal.SIGPIPE, b"",
        stdout_closed=True),
    Row("command killed by a signal", recording(), "echo a; echo b >&2; kill -KILL $$", 255, b"a\n", b"b\n",
        diags=("Command exited with signal: killed", 'Resp: message:"received 2 lines" elapsed_time:7')),
    Row("both streams flooding", recording(check=flood_arrived),
        f"seq 1 {FLOOD} | sed 's/$/ out {'o' * 60}/' & seq 1 {FLOOD} | sed 's/$/ err {'e' * 60}/' >&2; wait",
        0, FLOOD_OUT, FLOOD_ERR, within=60,
        diags=(f'Resp: message:"received {2 * FLOOD} lines" elapsed_time:7',)),
    Row("background process holding the pipes", recording(during=background_waited_for),
        f"({WAIT_GO}; echo late; echo late-err >&2) & echo early; exit 4", 4, b"early\nlate\n", b"late-err\n",
        diags=("Command exited with exit status 4", 'Resp: message:"received 3 lines" elapsed_time:7')),
    Row("binary and invalid UTF-8", recording(check=binary_shipped),
        f"for i in $(seq 1 {BAD_LINES}); do printf 'bad\\377%d\\n' $i; done; printf 'nul\\000\\001\\033 ok\\n';"
        " printf 'tab\\t\\000\\177\\n' >&2",
        0, b"".join(b"bad\xff%d\n" % i for i in range(1, BAD_LINES + 1)) + b"nul\x00\x01\x1b ok\n", b"tab\t\x00\x7f\n",
        diags=(f'Resp: message:"received {BAD_LINES + 2} lines" elapsed_time:7',)),
]


# --- running one row ----------------------------------------------------------------------------

def read_line(f, timeout):
    """One line from a pipe, or a failure once `timeout` seconds pass without one."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0 and select.select([f], [], [], left)[0], f"no line within {timeout}s: {line!r}"
        c = os.read(f.fileno(), 1)
        assert c, f"end of file after {line!r}"
        line += c
    return line


def session(sid):
    """The live processes (not zombies) whose session is `sid`."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(d))
    return found


class Ctx:
    def __init__(self, tmp, pki, other):
        self.tmp, self.pki, self.other = tmp, pki, other
        self.go = tmp / "go"

    def trusting(self):
        return {"SSL_CERT_FILE": str(self.pki.ca_pem), "SSL_CERT_DIR": "/nonexistent"}


@pytest.fixture(scope="module")
def pkis(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki")), Pki(tmp_path_factory.mktemp("other"), name="other")


@pytest.fixture
def ctx(tmp_path, pkis):
    assert CLIENT.exists(), f"build the client first: {CLIENT}"
    return Ctx(tmp_path, *pkis)


def split_stderr(err):
    """(the command's standard error, the opening failures, the other diagnostic lines)."""
    mine, opening, diags = [], [], []
    for line in err.splitlines(keepends=True):
        if OPENING.match(line):
            opening.append(line.rstrip(b"\n").decode("utf-8", "replace"))
        elif DIAGNOSTIC.match(line):
            diags.append(line.rstrip(b"\n").decode("utf-8", "replace"))
        else:
            mine.append(line)
    return b"".join(mine), opening, diags


@pytest.mark.parametrize("row", [r.param() for r in ROWS])
def test_fault(row, ctx):
    fds = ctx.tmp / "fds"
    with row.server(ctx) as setup:
        env = clean_env(GO=str(ctx.go), FAULTS_FDS=str(fds), **setup.env)
        argv = [str(CLIENT), "-server", setup.target, *row.flags, "--",
                f'ls /proc/self/fd >"$FAULTS_FDS"; {row.command}']
        if row.stdout_closed:
            r, stdout = os.pipe()
            os.close(r)
        else:
            stdout = subprocess.PIPE
        start = time.monotonic()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env,
                                start_new_session=True)
        if row.stdout_closed:
            os.close(stdout)
        failures = []
        helper = None
        try:
            if setup.during:
                def run_during():
                    try:
                        setup.during(proc, ctx.go)
                    except BaseException as e:  # handed to the test's thread below
                        failures.append(e)
                helper = threading.Thread(target=run_during, daemon=True)
                helper.start()
            out, err = proc.communicate(timeout=row.within + 60)
            took = time.monotonic() - start
            if helper:
                helper.join(30)
            if failures:
                raise failures[0]
            left = wait_until(lambda: not session(proc.pid), 10) or session(proc.pid)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        facts = setup.facts
        mine, opening, diags = split_stderr(err)
        print(f"{row.name}: status {proc.returncode}, {took:.2f}s", *opening, *diags, sep="\n  ")
        assert proc.returncode == row.status
        if not row.stdout_closed:
            assert out == row.out
        assert mine == row.err
        assert len(opening) == (row.opening is not None), opening
        if row.opening is not None:
            assert matches(row.opening, opening[0], facts), opening[0]
        assert len(diags) == len(row.diags), diags
        for want, line in zip(row.diags, diags):
            assert matches(want, line, facts), (want, line)
        assert took < row.within
        assert left is True, f"processes left in the client's session: {left}"
        # ls holds one descriptor of its own, the directory it lists.
        assert fds.read_text() == "0\n1\n2\n3\n"
        if setup.check:
            setup.check()


# --- signals --------------------------------------------------------------------------------------

SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
NAMES = {signal.SIGTERM: "terminated", signal.SIGINT: "interrupt", signal.SIGHUP: "hangup"}
# A command that ends by the signal, and one that catches it and tells so on its way out (its
# sleeps run in the background, so that the shell reports none of them killed).
PLAIN = "echo ready; echo ready-err >&2; sleep 60"
TRAPPING = ('trap "echo got {name}; exit 7" {name}; echo ready; echo ready-err >&2; '
            'while :; do sleep 0.05 & wait; done')


def default_signals():
    # Whatever started the tests may have set these to be ignored (a job run in
    # the background ignores SIGINT), which the client would rightly keep.
    for s in SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def ignoring_sigint():
    default_signals()
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def started(ctx, srv, command, preexec_fn=default_signals, prefix=()):
    """The client running `command` once its first two lines have been shipped."""
    fds = ctx.tmp / "fds"
    proc = subprocess.Popen([*prefix, str(CLIENT), "-server", f"127.0.0.1:{srv.port}", "-no-tls", "--",
                             f'ls /proc/self/fd >"$FAULTS_FDS"; {command}'],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env(FAULTS_FDS=str(fds)), start_new_session=True, preexec_fn=preexec_fn)
    try:
        assert read_line(proc.stdout, 10) == b"ready\n"
        assert read_line(proc.stderr, 10) == b"ready-err\n"
        srv.wait_for(lambda s: s.streams and len(s.streams[0].lines) == 2)
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(10)
    assert wait_until(lambda: not session(proc.pid), 10), session(proc.pid)
    assert fds.read_text() == "0\n1\n2\n3\n"


def finish(proc):
    out, err = proc.communicate(timeout=20)
    return proc.returncode, out, err.decode().splitlines()


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_signal_to_the_client_reaches_the_command_which_tells_it_and_exits(ctx, sig):
    # Sent to the client alone: passed on to the command (and to what it
    # started), whose last words are mirrored and shipped; its status is ours.
    name = sig.name[3:]
    with LogServer() as srv, started(ctx, srv, TRAPPING.format(name=name)) as proc:
        os.kill(proc.pid, sig)
        status, out, err = finish(proc)
    assert status == 7
    assert out == f"got {name}\n".encode()
    assert err == ["Command exited with exit status 7", 'Resp: message:"received 3 lines" elapsed_time:7']
    assert [m.line for m in srv.streams[0].lines][2:] == [f"echo 'got {name}'"]


@pytest.mark.parametrize("whom", ["client", "group"])
@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_signal_that_ends_the_command_ends_the_run_with_255(ctx, sig, whom):
    # Sent to the whole group the command has it twice (from the sender and
    # from the client); either way it ends by it, and the run is told whole.
    with LogServer() as srv, started(ctx, srv, PLAIN) as proc:
        if whom == "client":
            os.kill(proc.pid, sig)
        else:
            os.killpg(proc.pid, sig)
        status, out, err = finish(proc)
    assert status == 255
    assert out == b""
    assert err == [f"Command exited with signal: {NAMES[sig]}", 'Resp: message:"received 2 lines" elapsed_time:7']


def test_signal_from_timeout_reaches_the_command_once(ctx):
    # timeout signals the client and then its whole process group, the
    # command with it: the client does not send it a second time.
    command = 'trap "echo got TERM; exit 7" TERM; echo ready; echo ready-err >&2; sleep 30 & wait'
    with LogServer() as srv, started(ctx, srv, command, prefix=("timeout", "--preserve-status", "-s", "TERM", "1")) \
            as proc:
        status, out, err = finish(proc)
    assert status == 7
    assert out == b"got TERM\n"
    assert err == ["Command exited with exit status 7", 'Resp: message:"received 3 lines" elapsed_time:7']
    assert [m.line for m in srv.streams[0].lines][2:] == ["echo 'got TERM'"]


def test_sigint_ignored_at_start_stays_ignored(ctx):
    # The command (Python, which may catch a signal its shell started with
    # ignored) tells every SIGINT and SIGTERM it gets. INT sent to the client
    # is ignored and not passed on; the TERM sent after it is, and nothing
    # came before it: a pending INT would have been delivered first.
    command = ("exec /usr/bin/python3 -c 'import signal, sys, time\n"
               "def told(n, f):\n print(\"got\", signal.Signals(n).name, flush=True)\n"
               " sys.exit(5 if n == signal.SIGTERM else 6)\n"
               "signal.signal(signal.SIGINT, told)\nsignal.signal(signal.SIGTERM, told)\n"
               "print(\"ready\", flush=True)\nprint(\"ready-err\", file=sys.stderr, flush=True)\n"
               "time.sleep(60)'")
    with LogServer() as srv, started(ctx, srv, command, preexec_fn=ignoring_sigint) as proc:
        os.kill(proc.pid, signal.SIGINT)
        os.kill(proc.pid, signal.SIGTERM)
        status, out, err = finish(proc)
    assert status == 5
    assert out == b"got SIGTERM\n"
    assert err == ["Command exited with exit status 5", 'Resp: message:"received 3 lines" elapsed_time:7']


def test_signal_after_the_command_ended_cuts_the_wait_for_the_answer_short(ctx):
    with Peer(on_end=()) as peer:
        proc = subprocess.Popen([str(CLIENT), "-server", peer.target, "-no-tls", "--", "echo a; exit 3"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_env(), start_new_session=True, preexec_fn=default_signals)
        try:
            assert read_line(proc.stderr, 10) == b"Command exited with exit status 3\n"
            assert peer.wait_call().wait_ended() == "end"
            os.kill(proc.pid, signal.SIGTERM)
            status, out, err = finish(proc)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        assert wait_until(lambda: peer.calls[0].reset_code == 8, 10)
    assert status == 3
    assert out == b"a\n"
    assert err == ["Failed to close log stream: rpc error: code = Canceled desc = "
                   "the client got signal: terminated while waiting for the answer"]
