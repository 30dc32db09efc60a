"""The client connection against real peers on loopback: how -server texts
are read, TLS and plaintext transports, Unix sockets, the HTTPS proxy, and
connections that cannot be created.

Each run is the real client with the command `echo hello`: one line to ship.
"""
import pathlib
import signal
import threading
import socket
import subprocess
import time
import base64

import pytest

from conftest import CLIENT, clean_env, closed_port, run_client
from h2peer import Peer, frame, respond, response
from logsrv import LogServer
from tls_support import Pki

RESP = 'Resp: message:"received 1 lines" elapsed_time:7'
OPEN_FAILED = "Failed to initialize log stream: rpc error: code = Unavailable desc = "
CREATE_FAILED = "Failed to connect to morvix server: "
QUITTING = "ContinueOnDisconnect is set to false so quitting without executing command"


def connect(target, *flags, env=None, cwd=None, timeout=60):
    """Runs the client with a command that prints one line; returns its
    diagnostic lines (standard error)."""
    assert CLIENT.exists(), f"build the client first: {CLIENT}"
    p = subprocess.run([str(CLIENT), "-server", target, *flags, "echo", "hello"], capture_output=True,
                       timeout=timeout, env=env if env is not None else clean_env(), cwd=cwd,
                       stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr
    assert p.stdout == b"hello\n"
    return p.stderr.decode("utf-8", "replace").splitlines()


def open_failure(lines):
    """The description of a failed stream open (asserting there was one)."""
    assert len(lines) == 1 and lines[0].startswith(OPEN_FAILED), lines
    return lines[0][len(OPEN_FAILED):]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def other_pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("other"), name="other")


def trusting(pki, **extra):
    """An environment whose trusted roots are the test CA alone."""
    return clean_env(SSL_CERT_FILE=str(pki.ca_pem), SSL_CERT_DIR="/nonexistent", **extra)


def loopback_name():
    """A host name other than localhost that this machine's hosts file maps to loopback.
    Read from the file itself: a name looked up instead could go to a DNS server elsewhere."""
    try:
        lines = pathlib.Path("/etc/hosts").read_text().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split("#", 1)[0].split()
        if len(fields) >= 2 and fields[0].startswith("127."):
            for name in fields[1:]:
                if name != "localhost":
                    return name
    pytest.skip("no host name other than localhost is mapped to loopback in /etc/hosts")


# --- TLS --------------------------------------------------------------------------------------

@pytest.mark.parametrize("form", ["localhost:{port}", ":{port}", "dns:///localhost:{port}",
                                  "127.0.0.1:{port}", "passthrough:///localhost:{port}"])
def test_tls_to_a_trusted_server(pki, form):
    with LogServer(credentials=pki.credentials("srv")) as srv:
        assert connect(form.format(port=srv.port), env=trusting(pki)) == [RESP]
        assert [m.line for m in srv.streams[0].lines] == ["echo 'hello'"]


def test_tls_over_ipv6_literal(pki):
    with LogServer(credentials=pki.credentials("srv6"), address="[::1]:0") as srv:
        assert connect(f"[::1]:{srv.port}", env=trusting(pki)) == [RESP]


def test_tls_server_not_signed_by_a_trusted_root(pki, other_pki):
    with LogServer(credentials=other_pki.credentials("untrusted")) as srv:
        desc = open_failure(connect(f"localhost:{srv.port}", env=trusting(pki)))
        assert "handshake" in desc.lower()
        assert not srv.streams


def test_tls_certificate_for_another_host(pki):
    with LogServer(credentials=pki.credentials("elsewhere", dns=("other.example",), ips=())) as srv:
        desc = open_failure(connect(f"localhost:{srv.port}", env=trusting(pki)))
        assert desc == f"tls: handshake with localhost:{srv.port} failed: certificate is not valid for localhost"
        assert not srv.streams


def test_system_roots_do_not_trust_the_test_ca(pki):
    with LogServer(credentials=pki.credentials("srv")) as srv:
        open_failure(connect(f"localhost:{srv.port}"))


def test_tls_against_a_plaintext_server():
    with LogServer() as srv:
        open_failure(connect(f"localhost:{srv.port}"))
        assert not srv.streams


def test_plaintext_against_a_tls_server(pki):
    with LogServer(credentials=pki.credentials("srv")) as srv:
        open_failure(connect(f"localhost:{srv.port}", "-no-tls", env=trusting(pki)))
        assert not srv.streams


# --- plaintext, target forms and the authority ------------------------------------------------

@pytest.mark.parametrize("form,authority", [
    ("localhost:{port}", "localhost:{port}"),
    (":{port}", "localhost:{port}"),
    ("127.0.0.1:{port}", "127.0.0.1:{port}"),
    ("dns:///localhost:{port}", "localhost:{port}"),
    ("dns:localhost:{port}", "localhost:{port}"),
    ("passthrough:///127.0.0.1:{port}", "127.0.0.1:{port}"),
    ("%6Cocalhost:{port}?query#fragment", "localhost:{port}"),
])
def test_plaintext_target_forms(form, authority):
    with Peer(on_end=respond(frame(response("ok", 7)))) as peer:
        lines = connect(form.format(port=peer.port), "-no-tls")
        assert lines == ['Resp: message:"ok" elapsed_time:7']
        call = peer.wait_call()
        assert call.header(":authority") == authority.format(port=peer.port)
        assert call.header(":scheme") == "http"


def test_unix_sockets(tmp_path, pki):
    path = tmp_path / "log.sock"
    with LogServer(address=f"unix:{path}") as srv:
        assert connect(f"unix://{path}", "-no-tls") == [RESP]
        assert connect(f"unix:{path}", "-no-tls") == [RESP]
        assert connect("unix:log.sock", "-no-tls", cwd=tmp_path) == [RESP]
    tls_path = tmp_path / "tls.sock"
    # Over a Unix socket the authority, and so the TLS name, is localhost.
    with LogServer(address=f"unix:{tls_path}", credentials=pki.credentials("unix", ips=())) as srv:
        assert connect(f"unix:{tls_path}", env=trusting(pki)) == [RESP]


def test_unix_socket_with_nothing_listening(tmp_path):
    open_failure(connect(f"unix:{tmp_path / 'none.sock'}", "-no-tls"))


@pytest.mark.parametrize("flags", [(), ("-continue-on-disconnect=false",)])
def test_closed_port_fails_at_open_only(flags):
    port = closed_port()
    desc = open_failure(connect(f"127.0.0.1:{port}", "-no-tls", *flags))
    assert f"127.0.0.1:{port}" in desc


@pytest.mark.parametrize("target", ["localhost", "127.0.0.1", "logs.invalid"])
def test_address_without_port_is_not_dialled(target):
    assert open_failure(connect(target, "-no-tls")) == f"dial tcp: address {target}: missing port in address"


def test_dns_target_without_port_uses_443():
    desc = open_failure(connect("dns:///127.0.0.1", "-no-tls"))
    assert "127.0.0.1:443" in desc


# --- connections that cannot be created --------------------------------------------------------

@pytest.mark.parametrize("target,error", [
    ("?x", "failed to build resolver: passthrough: received empty target"),
    ("#x", "failed to build resolver: passthrough: received empty target"),
    ("a\x01b:1", 'parse "a\\x01b:1": invalid control character in URL'),
    ("host%zz:1", 'parse "host%zz:1": invalid URL escape "%zz"'),
    ("unix://host/tmp/s", "failed to build resolver: invalid (non-empty) authority: host"),
    ("dns:///", "failed to build resolver: dns resolver: missing address"),
    ("dns:///host:", "failed to build resolver: dns resolver: missing port after port-separator colon"),
])
def test_unusable_target_goes_on_by_default(tmp_path, target, error):
    marker = tmp_path / "ran"
    p = run_client(["-server", target, "touch", str(marker)], timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stderr.decode().splitlines()[0] == CREATE_FAILED + error
    assert marker.exists()


def test_unusable_target_stops_before_the_command(tmp_path):
    marker = tmp_path / "ran"
    p = run_client(["-server", "?x", "-continue-on-disconnect=false", "touch", str(marker)], timeout=30)
    assert p.returncode == 1
    assert p.stderr.decode().splitlines() == [
        CREATE_FAILED + "failed to build resolver: passthrough: received empty target", QUITTING]
    assert p.stdout == b""
    assert not marker.exists()


def test_creation_does_not_wait_for_the_network(tmp_path):
    # A listener that never answers: the command still runs at once.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        marker = tmp_path / "ran"
        proc = subprocess.Popen([str(CLIENT), "-server", f"127.0.0.1:{silent.getsockname()[1]}", "-no-tls",
                                 "touch", str(marker)], env=clean_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not marker.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert marker.exists()
        finally:
            proc.kill()
            proc.wait(10)


# --- the HTTPS proxy --------------------------------------------------------------------------

class Tinyproxy:
    """tinyproxy on a free loopback port, with an optional Basic user."""

    def __init__(self, directory, auth=None):
        self.dir = pathlib.Path(directory)
        self.port = closed_port()
        self.log = self.dir / f"tinyproxy-{self.port}.log"
        conf = self.dir / f"tinyproxy-{self.port}.conf"
        text = (f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{self.log}\"\nLogLevel Info\n"
                f"MaxClients 20\nAllow 127.0.0.1\n")
        if auth:
            text += f"BasicAuth {auth[0]} {auth[1]}\n"
        conf.write_text(text)
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None and time.monotonic() < deadline, "tinyproxy did not start"
                time.sleep(0.02)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def connects(self):
        """The CONNECT request lines tinyproxy logged."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return [line.split("): ", 1)[1] for line in text.splitlines() if "Request (file descriptor" in line]

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def proxy(tmp_path):
    p = Tinyproxy(tmp_path)
    yield p
    p.close()


@pytest.fixture
def auth_proxy(tmp_path):
    p = Tinyproxy(tmp_path, auth=("logger", "pw-s3cr3t"))
    yield p
    p.close()


@pytest.mark.parametrize("var", ["HTTPS_PROXY", "https_proxy"])
def test_connection_through_the_proxy(proxy, var):
    name = loopback_name()
    with LogServer() as srv:
        assert connect(f"{name}:{srv.port}", "-no-tls", env=clean_env(**{var: proxy.url})) == [RESP]
    assert proxy.connects() == [f"CONNECT {name}:{srv.port} HTTP/1.1"]


def test_tls_through_the_proxy(proxy, pki):
    name = loopback_name()
    with LogServer(credentials=pki.credentials("proxied", dns=(name,), ips=())) as srv:
        assert connect(f"{name}:{srv.port}", env=trusting(pki, HTTPS_PROXY=proxy.url)) == [RESP]
    assert proxy.connects() == [f"CONNECT {name}:{srv.port} HTTP/1.1"]


@pytest.mark.parametrize("no_proxy", ["{name}", ".{name}x,{name}", "{name}:{port}", "127.0.0.1,{name}", "*"])
def test_no_proxy_goes_direct(no_proxy):
    name = loopback_name()
    dead = f"http://127.0.0.1:{closed_port()}"
    with LogServer() as srv:
        env = clean_env(HTTPS_PROXY=dead, NO_PROXY=no_proxy.format(name=name, port=srv.port))
        assert connect(f"{name}:{srv.port}", "-no-tls", env=env) == [RESP]
        # Without the exclusion the dead proxy is used, and fails.
        open_failure(connect(f"{name}:{srv.port}", "-no-tls", env=clean_env(HTTPS_PROXY=dead)))


@pytest.mark.parametrize("target", ["localhost:{port}", "127.0.0.1:{port}", ":{port}"])
def test_this_machine_is_never_proxied(target):
    dead = f"http://127.0.0.1:{closed_port()}"
    with LogServer() as srv:
        assert connect(target.format(port=srv.port), "-no-tls", env=clean_env(HTTPS_PROXY=dead)) == [RESP]


def test_unix_socket_is_never_proxied(tmp_path):
    dead = f"http://127.0.0.1:{closed_port()}"
    path = tmp_path / "s.sock"
    with LogServer(address=f"unix:{path}"):
        assert connect(f"unix:{path}", "-no-tls", env=clean_env(HTTPS_PROXY=dead)) == [RESP]


def test_runtime_proxy_variables_change_nothing(proxy):
    name = loopback_name()
    dead = f"http://127.0.0.1:{closed_port()}"
    with LogServer() as srv:
        target = f"{name}:{srv.port}"
        # The runtime's own proxy variables alone: no proxy.
        assert connect(target, "-no-tls", env=clean_env(grpc_proxy=dead, http_proxy=dead)) == [RESP]
        # Its exclusion list does not override ours.
        env = clean_env(HTTPS_PROXY=proxy.url, no_grpc_proxy=name, grpc_proxy=dead)
        assert connect(target, "-no-tls", env=env) == [RESP]
    assert proxy.connects() == [f"CONNECT {target} HTTP/1.1"]


def test_proxy_with_basic_auth(auth_proxy):
    name = loopback_name()
    base = f"127.0.0.1:{auth_proxy.port}"
    with LogServer() as srv:
        target = f"{name}:{srv.port}"
        ok = connect(target, "-no-tls", env=clean_env(HTTPS_PROXY=f"http://logger:pw-s3cr3t@{base}"))
        assert ok == [RESP]
        for url in (f"http://{base}", f"http://logger:wrong@{base}"):
            open_failure(connect(target, "-no-tls", env=clean_env(HTTPS_PROXY=url)))
        assert len(srv.streams) == 1


def test_proxy_password_is_never_printed(auth_proxy, tmp_path):
    name = loopback_name()
    secret = "pw-s3cr3t"
    urls = [f"http://logger:{secret}@127.0.0.1:{auth_proxy.port}",
            f"http://logger:{secret}x@127.0.0.1:{auth_proxy.port}",
            f"http://logger:{secret}@127.0.0.1:{closed_port()}"]
    with LogServer() as srv:
        for url in urls:
            for target in (f"{name}:{srv.port}", f"{name}:{closed_port()}", "?x"):
                for flags in ((), ("-no-tls",)):
                    p = subprocess.run([str(CLIENT), "-server", target, *flags, "echo", "hello"],
                                       capture_output=True, timeout=60, env=clean_env(HTTPS_PROXY=url),
                                       stdin=subprocess.DEVNULL)
                    assert secret.encode() not in p.stdout + p.stderr, (url, target)


class RefusingProxy:
    """A loopback listener that records one CONNECT request and answers it
    with the status line given, then closes."""

    def __init__(self, status_line):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.request = b""
        self.thread = threading.Thread(target=self._serve, args=(status_line,), daemon=True)
        self.thread.start()

    def _serve(self, status_line):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            while b"\r\n\r\n" not in self.request:
                data = conn.recv(4096)
                if not data:
                    break
                self.request += data
            conn.sendall(status_line.encode() + b"\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self.sock.close()
        self.thread.join(10)


@pytest.mark.parametrize("status_line", ["HTTP/1.1 403 Forbidden", "HTTP/1.1 407 Proxy Authentication Required"])
def test_connect_request_and_refusal(status_line):
    name = loopback_name()
    fake = RefusingProxy(status_line)
    try:
        env = clean_env(HTTPS_PROXY=f"http://us%20er:p%40ss@127.0.0.1:{fake.port}")
        desc = open_failure(connect(f"{name}:4321", "-no-tls", env=env))
        assert status_line.split()[1] in desc
    finally:
        fake.close()
    head = fake.request.decode("latin-1").split("\r\n")
    assert head[0] == f"CONNECT {name}:4321 HTTP/1.1"
    headers = dict(h.split(": ", 1) for h in head[1:] if ": " in h)
    assert headers["Host"] == f"{name}:4321"
    assert headers["User-Agent"].startswith("morvix-client/")
    assert headers["Proxy-Authorization"] == "Basic " + base64.b64encode(b"us er:p@ss").decode()


# --- what the client's own transport checks -----------------------------------------------------

def test_certificate_naming_the_host_only_in_its_common_name_is_refused(pki):
    # Current TLS clients look at subjectAltName alone.
    with LogServer(credentials=pki.credentials("localhost", dns=(), ips=())) as srv:
        desc = open_failure(connect(f"localhost:{srv.port}", env=trusting(pki)))
        assert "handshake" in desc.lower()
        assert not srv.streams


def wait_listening(port, proc, timeout=10):
    """Waits until something accepts on the loopback port (while `proc` runs)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert proc.poll() is None and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.02)


def test_tls_server_that_selects_no_protocol_is_refused(pki):
    # openssl s_server negotiates no ALPN protocol unless told to.
    key, crt = pki.server_files("noalpn")
    port = closed_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-key", str(key),
                               "-cert", str(crt), "-quiet"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, server)
        desc = open_failure(connect(f"localhost:{port}", env=trusting(pki)))
        assert "h2" in desc and "alpn" in desc.lower(), desc
    finally:
        server.kill()
        server.wait(10)


@pytest.mark.parametrize("port,want", [
    ("-1", "dial tcp: address 127.0.0.1:-1: invalid port"),
    ("-65000", "dial tcp: address 127.0.0.1:-65000: invalid port"),
    ("99999", "dial tcp: address 127.0.0.1:99999: invalid port"),
    ("0", "dial tcp: address 127.0.0.1:0: invalid port"),
])
def test_ports_that_cannot_be_dialled_are_refused(port, want):
    assert open_failure(connect(f"127.0.0.1:{port}", "-no-tls")) == want


def test_service_names_are_looked_up():
    # "http" is port 80 on this machine, where nothing listens.
    desc = open_failure(connect("127.0.0.1:http", "-no-tls"))
    assert "127.0.0.1:80" in desc and "connection refused" in desc, desc


def test_escaped_line_breaks_in_the_target_never_reach_a_proxy(proxy):
    p = run_client(["-server", "logs%0d%0aX-Injected:%201.example:443", "-no-tls", "echo", "hi"],
                   env=clean_env(HTTPS_PROXY=proxy.url))
    assert p.returncode == 0 and p.stdout == b"hi\n"
    assert p.stderr.decode().splitlines()[0].startswith(CREATE_FAILED + 'parse "logs%0d%0aX-Injected')
    assert proxy.connects() == []


@pytest.mark.parametrize("url", ["http://[::1:3128", "http://proxy%zz:3128", "http://user:pw s3cr3t@127.0.0.1:1"])
def test_a_proxy_setting_that_does_not_parse_is_refused_not_ignored(url):
    name = loopback_name()
    with LogServer() as srv:
        desc = open_failure(connect(f"{name}:{srv.port}", "-no-tls", env=clean_env(HTTPS_PROXY=url)))
        assert "HTTPS_PROXY" in desc, desc
        assert "s3cr3t" not in desc
        assert not srv.streams
