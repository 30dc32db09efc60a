"""The web view against clients that try to take it or get past a proxy in
front of it: smuggled and over-long requests refused, held live views and
slow clients from many addresses while a user is still served, and long
commands cut in the run listings."""
import base64
import re
import select
import socket
import sqlite3
import ssl
import time

import pytest

from conftest import wait_for
from test_follow import HeldStream, cli
from test_server import echo, log_line, send_log, start_server  # noqa: F401
from test_web import PASSWORD, exposed, get, web_address  # noqa: F401

HEAD = b"Host: localhost\r\n"


def connect(web, source="127.0.0.1", timeout=10):
    """A TCP connection to the web view from `source` (any 127.x.y.z is
    loopback on Linux)."""
    host, port = web.split("://", 1)[1].rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((host, int(port)))
    return s


def exchange(web, data):
    """Sends `data` on a connection of its own and reads until the server
    closes it: (what it answered, the seconds that took)."""
    start = time.monotonic()
    with connect(web) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before it was all sent: the answer is read below
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer, time.monotonic() - start


def statuses(answer):
    """The status of each response in `answer` (the bodies here are short
    texts that hold no status line)."""
    return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


def test_smuggled_and_overlong_requests_are_refused(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    hidden = b"GET /metrics HTTP/1.1\r\n" + HEAD + b"\r\n"
    for name, data, want in (
            ("pipelined requests are served", b"GET /healthz HTTP/1.1\r\n" + HEAD + b"\r\n" +
             b"GET /healthz HTTP/1.1\r\n" + HEAD + b"Connection: close\r\n\r\n", [200, 200]),
            ("a GET's body hiding a request", b"GET /healthz HTTP/1.1\r\n" + HEAD + b"Content-Length: " +
             str(len(hidden)).encode() + b"\r\n\r\n" + hidden, [400]),
            ("a chunked GET", b"GET /healthz HTTP/1.1\r\n" + HEAD + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             hidden, [400]),
            ("Transfer-Encoding with Content-Length", b"POST / HTTP/1.1\r\n" + HEAD +
             b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, [400]),
            ("two Content-Lengths", b"POST / HTTP/1.1\r\n" + HEAD + b"Content-Length: 0\r\nContent-Length: " +
             str(len(hidden)).encode() + b"\r\n\r\n" + hidden, [400]),
            ("a 1 MB URL", b"GET /?q=" + b"a" * (1 << 20) + b" HTTP/1.1\r\n" + HEAD + b"\r\n", [414]),
            ("a path at the bound", b"GET /static/" + b"a" * 248 + b" HTTP/1.1\r\n" + HEAD + b"\r\n", [404]),
            ("a path past it", b"GET /static/" + b"a" * 2048 + b" HTTP/1.1\r\n" + HEAD + b"\r\n", [414])):
        answer, took = exchange(web, data)
        assert statuses(answer) == want, (name, answer[:300])
        assert b"morvix_" not in answer, name
        assert took < 5, (name, took)


def open_live_view(web, ca, source, user):
    """A live view of run 1 from `source`, as `user` over HTTPS when `ca`
    is given: the socket, and the status it was answered with (the
    connection read to its end unless it is 200)."""
    s = connect(web, source)
    if ca:
        s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
    auth = b"Authorization: Basic " + base64.b64encode(f"{user}:{PASSWORD}".encode()) + b"\r\n" if user else b""
    s.sendall(b"GET /events/1 HTTP/1.1\r\n" + HEAD + auth + b"\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer or (statuses(answer)[0] != 200 and chunk):
        chunk = s.recv(4096)
        assert chunk or b"\r\n\r\n" in answer, answer
        answer += chunk
    return s, statuses(answer)[0]


@pytest.mark.parametrize("users", [False, True], ids=["loopback", "users"])
def test_many_addresses_leave_room_for_a_user(start_server, exposed, users):
    https = ["-http-cert", exposed["cert"], "-http-key", exposed["key"], "-http-users", exposed["users"]]
    s = start_server("-http", "127.0.0.1:0", *(https if users else []), show=False)
    web, ca = web_address(s), exposed["ca"] if users else None
    stream = HeldStream(s.address, "web01")
    stream.send("still going")
    with sqlite3.connect(s.db) as db:
        wait_for(lambda: db.execute("SELECT count(*) FROM runs").fetchone()[0] == 1, what="the run stored")
    sources = [f"127.0.0.{i}" for i in range(2, 10)]
    # Live views: 8 a user from whichever addresses, and another user has
    # places of their own; without users, 8 an address.
    if users:
        views = [(sources[i % 8], "ann", 200) for i in range(8)] + [(sources[0], "ann", 429),
                                                                    (sources[1], "bob", 200)]
    else:
        views = [(sources[0], None, 200)] * 8 + [(sources[0], None, 429), (sources[1], None, 200)]
    held = []
    try:
        for i, (source, user, want) in enumerate(views):
            sock, status = open_live_view(web, ca, source, user)
            assert status == want, (i, user)
            held.append(sock)
        # Connections that never send a request: 32 an address, less the
        # live views held from it without users; the one past them is
        # refused at once (over TLS by closing it: nothing can be said in
        # clear).
        for source in sources:
            room = 32 - (0 if users else sum(1 for v in views if v[0] == source and v[2] == 200))
            slow = [connect(web, source) for _ in range(room + 1)]
            held += slow
            refusal = b"" if users else b"HTTP/1.1 429 Too Many Requests\r\n"
            assert slow[-1].recv(len(refusal) or 1) == refusal, source
            assert select.select(slow[:-1], [], [], 0)[0] == [], source
        # A user is served all the while.
        status, _, body = get(web + "/machines", ca=ca, auth=f"ann:{PASSWORD}" if users else None)
        assert status == 200 and b"web01" in body
        assert get(web + "/healthz", ca=ca)[0] == 200
    finally:
        for sock in held:
            sock.close()
        stream.finish()


def test_long_commands_are_cut_in_listings(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    send_log(s.address, [log_line(echo("done"))], cert="web01")
    command = "puppet agent -t --tags " + "x" * 4_000_000
    with sqlite3.connect(s.db, timeout=20) as db:
        db.execute("UPDATE runs SET command = ?, exit_status = 0 WHERE id = 1", (command.encode(),))
    db.close()
    start = command[:200]
    listed = cli("list", "-db", s.db)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.decode().splitlines()[1].endswith(f' "{start}"...')
    shown = cli("show", "-db", s.db, "1")
    assert shown.stdout.decode().splitlines()[1].endswith(f' "{command}"')
    for path in ("/machines", "/machine?cert=web01"):
        status, _, page = get(web + path)
        assert status == 200 and len(page) < 100_000, path
        assert f"{start}\u2026<".encode() in page, path
    status, _, page = get(web + "/run/1")
    assert command.encode() in page
