"""The collector on PostgreSQL, against a server these tests start themselves:
the store's contract, the real client's runs, two collectors sharing one
database, and following."""
import json
import os
import re
import signal
import subprocess
import time

import grpc
import pytest

from conftest import BUILD, CLIENT, SERVER, clean_env, run_client, wait_for
from pgserver import PgServer, binaries
from test_follow import Follower, HeldStream, cli
from test_server import echo, log_line, send_log, start_server  # noqa: F401

pytestmark = pytest.mark.skipif(binaries() is None,
                                reason="PostgreSQL is not installed (Debian package postgresql)")


@pytest.fixture(scope="module")
def pg():
    server = PgServer()
    yield server
    server.stop()


def test_store_contract_on_postgres(pg):
    url = pg.create_db("contract")
    r = subprocess.run([str(BUILD / "store" / "store_test"), "--gtest_filter=Stores/StoreTest.*/postgres"],
                       capture_output=True, timeout=300, env=clean_env(MORVIX_TEST_POSTGRES=url))
    out = r.stdout.decode()
    assert r.returncode == 0, out
    # Every case ran, none was skipped: a filter matching nothing passes too.
    ran = re.search(r"\[  PASSED  \] (\d+) tests?\.", out)
    assert ran and int(ran.group(1)) >= 7, out
    assert "SKIPPED" not in out.split("tests ran")[-1], out


@pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")
def test_client_runs_into_postgres(pg, start_server):
    url = pg.create_db("client")
    s = start_server(db=url, show=False)
    r = run_client(["-server", s.address, "-no-tls", "-cert", "web01.example.com", "--",
                    "echo one; echo two >&2; printf 'nul\\0byte\\n'; exit 4"])
    assert r.returncode == 4
    assert b'Resp: message:"received 3 lines"' in r.stderr, r.stderr
    runs = [json.loads(l) for l in cli("list", "-db", url, "-json").stdout.splitlines()]
    assert [(x["certname"], x["ending"], x["lines"]) for x in runs] == [("web01.example.com", "answered", 3)]
    shown = [json.loads(l) for l in cli("show", "-db", url, "-json", str(runs[0]["id"])).stdout.splitlines()]
    assert sorted(l["text"] for l in shown[1:]) == ["nul\x00byte", "one", "two"]


def test_two_collectors_share_one_database(pg, start_server):
    url = pg.create_db("fleet")
    a, b = start_server(db=url, show=False), start_server(db=url, show=False)
    for i in range(3):
        send_log(a.address, [log_line(echo(f"via a {i}"))], cert=f"web{i}")
        send_log(b.address, [log_line(echo(f"via b {i}"))], cert=f"web{i}")
    r = cli("list", "-db", url, "-json")
    runs = [json.loads(l) for l in r.stdout.splitlines()]
    assert len(runs) == 6 and len({x["id"] for x in runs}) == 6
    assert all(x["ending"] == "answered" for x in runs)
    # A run begun on one collector is followed from the other's database.
    stream = HeldStream(b.address, "web9")
    stream.send("live")
    f = Follower("-db", url, "-cert", "web9")
    try:
        assert f.next().startswith("=== run ")
        assert f.next().endswith("stdout: live")
        stream.send("more")
        assert f.next().endswith("stdout: more")
        assert stream.finish()["r"] == ("received 2 lines", 0)
    finally:
        f.close()


def test_collector_outlives_database_restarts(start_server):
    """A restart cuts every connection: the next stream is stored on a new
    one. While the database is down streams are refused, saying why, and
    once it is back they are stored again."""
    pg = PgServer()
    try:
        url = pg.create_db("restarts")
        s = start_server(db=url, show=False)
        assert send_log(s.address, [log_line(echo("before"))], cert="web0") == ("received 1 line", 0)
        pg.restart()
        assert send_log(s.address, [log_line(echo("after a restart"))], cert="web1") == ("received 1 line", 0)

        pg.crash()
        with pytest.raises(grpc.RpcError) as e:
            send_log(s.address, [log_line(echo("while down"))], cert="web2")
        assert (e.value.code(), e.value.details()) == (grpc.StatusCode.UNAVAILABLE, "cannot store lines")
        told = s.wait_err(lambda l: l.startswith('morvix-server: stream from "web2" ('))
        assert re.match(r'morvix-server: stream from "web2" \(ipv4:127\.0\.0\.1:\d+\): '
                        r'cannot store lines: begin run: connect ', told), told
        assert not told.endswith(": "), told
        pg._start()
        # Reconnecting waits a back-off of at most 5 s after a failed attempt.
        deadline = time.monotonic() + 30
        while True:
            try:
                got = send_log(s.address, [log_line(echo("back"))], cert="web3")
                break
            except grpc.RpcError as err:
                assert err.code() == grpc.StatusCode.UNAVAILABLE and time.monotonic() < deadline, err
                time.sleep(0.2)
        assert got == ("received 1 line", 0)
        runs = [json.loads(line) for line in cli("list", "-db", url, "-json").stdout.splitlines()]
        assert sorted((x["certname"], x["ending"], x["lines"]) for x in runs) == [
            ("web0", "answered", 1), ("web1", "answered", 1), ("web3", "answered", 1)]
    finally:
        pg.stop()


def listed(url):
    return [(x["certname"], x["ending"], x["lines"])
            for x in map(json.loads, cli("list", "-db", url, "-json").stdout.splitlines())]


def test_runs_of_a_killed_collector_end_interrupted(pg, start_server):
    """A collector killed mid-stream holds its run by a lease: another one
    leaves it be while the lease runs, detaches it once it has run out, and
    ends it as interrupted when nobody resumed it within the grace."""
    url = pg.create_db("lease")
    a = start_server(db=url, show=False)
    stream = HeldStream(a.address, "web8")
    stream.send("half way")
    wait_for(lambda: listed(url) == [("web8", "running", 1)], what="the run stored")
    a.kill()
    stream.finish()
    start_server(db=url, show=False)
    assert listed(url) == [("web8", "running", 1)]
    # As if a minute had passed without a renewal.
    r = subprocess.run([f"{pg.bindir}/psql", "-h", pg.dir, "-U", pg.user, "-d", "lease", "-v", "ON_ERROR_STOP=1",
                        "-c", f"UPDATE collectors SET lease_until = now() - interval '1 second'"
                              f" WHERE pid = {a.proc.pid}"],
                       capture_output=True, timeout=30)
    assert r.returncode == 0 and r.stdout.strip() == b"UPDATE 1", r
    start_server("-resume-grace", "1s", db=url, show=False)
    assert listed(url) in ([("web8", "detached", 1)], [("web8", "interrupted", 1)])
    wait_for(lambda: listed(url) == [("web8", "interrupted", 1)], what="the run interrupted")


def test_unreachable_database(tmp_path):
    url = f"postgresql:///x?host={tmp_path}&user=nobody"
    r = subprocess.run([str(SERVER), "-listen", "127.0.0.1:0", "-db", url], capture_output=True, timeout=30,
                       env=clean_env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"morvix-server: connect {url}: "), r.stderr


def _cluster(pg):
    """The database server's processes: the one started and all below it."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    pids = [pg.proc.pid]
    for pid in pids:
        pids.extend(p for p, pp in parent.items() if pp == pid)
    return pids


def test_sigterm_ends_the_collector_while_the_database_hangs(start_server):
    """A database that stops answering (not closing) must not keep the
    collector from stopping: SIGTERM ends it within its grace and a bounded
    wait for the store."""
    pg = PgServer()
    stopped = []
    try:
        s = start_server("-grace", "1", db=pg.create_db("hangs"), show=False)
        assert send_log(s.address, [log_line(echo("before"))], cert="web0") == ("received 1 line", 0)
        stopped = _cluster(pg)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        # A stream whose start the store cannot take: the writer waits on it.
        with pytest.raises(grpc.RpcError):
            send_log(s.address, [log_line(echo("while it hangs"))], cert="web1", timeout=2)
        began = time.monotonic()
        assert s.stop(timeout=60) == 0
        assert time.monotonic() - began < 20
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        pg.stop()
