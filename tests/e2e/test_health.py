"""The collector's /metrics and /healthz on its -http address: the exposition
passes promtool's parser and lint after a real client's run, and /healthz
follows the store, 503 with the store's reason once its PostgreSQL server is
gone, or while its SQLite file cannot grow."""
import json
import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import threading
import urllib.error
import urllib.request

import grpc
import pytest

from conftest import CLIENT, run_client, wait_for
from pgserver import PgServer, binaries
from test_follow import cli
from test_server import echo, log_line, send_log, start_server  # noqa: F401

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
    "morvix_runs_failed_total": "counter",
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


def test_a_refused_start_alone_is_found_taking_writes_again(start_server):
    """With no stream writing, a start the full store refused turns /healthz
    to 503; once space returns the collector finds out by itself, for a
    balancer that drains on 503 sends it nothing that would write."""
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    soft, hard = resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE)
    resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE, (4096, hard))
    try:
        with pytest.raises(grpc.RpcError) as e:
            send_log(s.address, [log_line(echo("refused"))], cert="web01")
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE, e.value
        assert get(web + "/healthz")[0] == 503
    finally:
        resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))
    wait_for(lambda: get(web + "/healthz")[0] == 200, timeout=20, what="healthz ok again, with nothing sent")
    with sqlite3.connect(f"file:{s.db}?mode=ro", uri=True, timeout=10) as db:
        assert db.execute("SELECT count(*) FROM runs").fetchone() == (0,)


def test_a_full_store_breaks_its_runs_and_healthz_says_so_until_it_takes_writes(start_server, tmp_path):
    """The store's file cannot grow (a file-size limit set on the running
    collector, as a full disk would): the stream then is answered as a store
    failure, its run ends broken and the hook hears of it, /healthz answers
    503 with the store's reason; once the limit is lifted, with no restart,
    the run's end is stored, /healthz says ok and new runs are stored."""
    hooks = tmp_path / "hooks"
    hook = tmp_path / "hook.sh"
    hook.write_text(f'#!/bin/sh\necho "$MORVIX_RUN $MORVIX_ENDING" >> {hooks}\n')
    hook.chmod(0o755)
    s = start_server("-http", "127.0.0.1:0", "-on-failure", str(hook), show=False)
    web = web_address(s)
    assert get(web + "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")

    def runs():
        with sqlite3.connect(f"file:{s.db}?mode=ro", uri=True, timeout=10) as db:
            return db.execute("SELECT id, ending, lines FROM runs ORDER BY id").fetchall()

    # A stream whose first line is stored before the file stops growing, and
    # whose second comes after.
    full = threading.Event()

    def lines():
        yield log_line(echo("stored"))
        full.wait(timeout=30)
        yield log_line(echo("refused"))

    answer = {}

    def call():
        try:
            answer["ok"] = send_log(s.address, lines(), cert="web01")
        except grpc.RpcError as e:
            answer["error"] = (e.code(), e.details())

    caller = threading.Thread(target=call)
    caller.start()
    wait_for(lambda: runs() and runs()[0][2] == 1, what="the first line stored")
    soft, hard = resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE)
    resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE, (4096, hard))
    try:
        full.set()
        caller.join(timeout=60)
        assert answer.get("error", (None, ""))[0] == grpc.StatusCode.UNAVAILABLE, answer
        assert answer["error"][1].startswith("cannot store lines"), answer
        status, ctype, body = get(web + "/healthz")
        assert (status, ctype) == (503, "text/plain; charset=utf-8"), body
        reason = body[:-1]
        assert body.endswith("\n") and reason and "\n" not in reason, body
        assert s.proc.poll() is None
    finally:
        resource.prlimit(s.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))

    run = runs()[0][0]
    wait_for(lambda: runs()[0][1] == "broken", what="the run ended broken")
    assert runs() == [(run, "broken", 1)]
    # Why it broke is kept with it: the store's words, as /healthz said them.
    listed = cli("list", "-db", s.db, "-json", "-ended", "broken")
    (told,) = [json.loads(x)["reason"] for x in listed.stdout.splitlines()]
    assert told and told in reason, (told, reason)
    wait_for(lambda: hooks.exists() and hooks.read_text() == f"{run} broken\n", what="the hook")
    wait_for(lambda: get(web + "/healthz")[0] == 200, what="healthz ok again")
    assert get(web + "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")
    message, _ = send_log(s.address, [log_line(echo("again"))], cert="web01")
    assert message == "received 1 line"
    assert [r[1] for r in runs()] == ["broken", "answered"]
