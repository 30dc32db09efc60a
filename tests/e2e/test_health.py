"""The collector's /metrics and /healthz on its -http address: the exposition
passes promtool's parser and lint after a real client's run, and /healthz
follows the store, 503 with the store's reason once its PostgreSQL server is
gone."""
import os
import shutil
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from conftest import CLIENT, run_client
from pgserver import PgServer, binaries
from test_server import start_server  # noqa: F401

PROMTOOL = shutil.which("promtool")
# Every family collector/metrics.h renders, whether or not it has samples yet.
FAMILIES = {
    "morvix_connections_open": "gauge",
    "morvix_streams_open": "gauge",
    "morvix_connections_refused_total": "counter",
    "morvix_connections_cancelled_total": "counter",
    "morvix_connections_broken_total": "counter",
    "morvix_streams_refused_total": "counter",
    "morvix_streams_cancelled_total": "counter",
    "morvix_streams_broken_total": "counter",
    "morvix_lines_stored_total": "counter",
    "morvix_bytes_stored_total": "counter",
    "morvix_writer_queue_lines": "gauge",
    "morvix_store_commit_seconds": "histogram",
    "morvix_runs_ended_total": "counter",
}


def web_address(server):
    line = server.wait_err(lambda l: l.startswith("morvix-server: web view on "))
    return line.split(" on ", 1)[1].rstrip("/")


def get(url):
    """(status, content type, body) of one GET."""
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            return r.status, r.headers["Content-Type"], r.read().decode()
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.headers["Content-Type"], e.read().decode()


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed (Debian package prometheus)")
@pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")
def test_metrics_pass_promtool_after_a_run(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    r = run_client(["-server", s.address, "-no-tls", "-cert", "web01.example.com", "--",
                    "echo one; echo two >&2; exit 3"])
    assert r.returncode == 3 and b'Resp: message:"received 2 lines"' in r.stderr, r.stderr

    status, ctype, body = get(web + "/metrics")
    assert (status, ctype) == (200, "text/plain; version=0.0.4; charset=utf-8")
    types = dict(l.split()[2:4] for l in body.splitlines() if l.startswith("# TYPE "))
    assert types == FAMILIES
    # The client was answered after its lines were committed, and they were
    # counted then.
    samples = dict(l.rsplit(" ", 1) for l in body.splitlines() if l and not l.startswith("#"))
    assert samples["morvix_lines_stored_total"] == "2"
    assert samples['morvix_runs_ended_total{ending="answered"}'] == "1"
    assert int(samples["morvix_store_commit_seconds_count"]) >= 1
    # promtool exits 0 only when the text parses and its lint has nothing to say.
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=body.encode(), capture_output=True,
                           timeout=60)
    assert check.returncode == 0, (check.stdout + check.stderr).decode()

    assert get(web + "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")


@pytest.mark.skipif(binaries() is None, reason="PostgreSQL is not installed (Debian package postgresql)")
def test_healthz_503_while_the_store_is_gone(start_server):
    pg = PgServer()
    try:
        s = start_server("-http", "127.0.0.1:0", db=pg.create_db("health"), show=False)
        web = web_address(s)
        assert get(web + "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")
        # A fast shutdown ends the sessions the collector holds; the pid file
        # names the postmaster even when it runs under runuser.
        with open(os.path.join(pg.dir, "data", "postmaster.pid")) as f:
            postmaster = int(f.readline())
        os.kill(postmaster, signal.SIGINT)
        pg.proc.wait(timeout=60)
        status, ctype, body = get(web + "/healthz")
        assert (status, ctype) == (503, "text/plain; charset=utf-8"), body
        reason = body[:-1]
        assert body.endswith("\n") and reason and "\n" not in reason, body
        assert all(c == "\t" or c >= " " for c in reason), body
        # The collector itself lives on and says so again when asked again.
        assert s.proc.poll() is None
        assert get(web + "/healthz")[0] == 503
    finally:
        pg.stop()
