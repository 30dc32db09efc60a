"""The collector on PostgreSQL, against a server these tests start themselves:
the store's contract, the real client's runs, two collectors sharing one
database, and following."""
import json
import subprocess

import pytest

from conftest import BUILD, CLIENT, SERVER, clean_env, run_client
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


def test_unreachable_database(tmp_path):
    url = f"postgresql:///x?host={tmp_path}&user=nobody"
    r = subprocess.run([str(SERVER), "-listen", "127.0.0.1:0", "-db", url], capture_output=True, timeout=30,
                       env=clean_env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"morvix-server: connect {url}: "), r.stderr
