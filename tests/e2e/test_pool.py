"""A pool of collectors as a fleet runs it: three collectors on one
PostgreSQL behind HAProxy (TCP mode). One of them is killed (SIGKILL) while
real clients stream through the pool: its runs go on, on the others, and
every line is stored once, in order."""
import signal
import subprocess

import pytest

import haproxy
import pgserver
from conftest import CLIENT, wait_for
from paced_clients import PacedClients
from test_outcome import hook_script
from test_server import Server

pytestmark = [
    pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}"),
    pytest.mark.skipif(pgserver.binaries() is None, reason="PostgreSQL is not installed (scripts/install-deps)"),
    pytest.mark.skipif(not haproxy.available(), reason="HAProxy is not installed (scripts/install-deps)"),
]

CLIENTS = 12
LINES = 1000
PACE = 0.005


def test_a_collector_killed_in_a_pool_loses_no_run(tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    pg = pgserver.PgServer()
    collectors, proxy, clients = [], None, None
    try:
        url = pg.create_db("pool")

        def sql(query):
            r = subprocess.run([f"{pg.bindir}/psql", "-h", pg.dir, "-U", pg.user, "-d", "pool", "-At",
                                "-v", "ON_ERROR_STOP=1", "-c", query], capture_output=True, timeout=30)
            assert r.returncode == 0, r
            return r.stdout.decode().splitlines()

        collectors = [Server("-grace", "1", "-on-failure", f"{hook_script(tmp_path)} {hooks}", db=url, show=False)
                      for _ in range(3)]
        proxy = haproxy.HaProxy([c.address for c in collectors])
        statuses = [3 if i % 3 == 0 else 0 for i in range(CLIENTS)]
        clients = PacedClients(proxy.address, statuses, LINES, PACE)
        wait_for(lambda: int(sql("SELECT count(*) FROM lines")[0]) >= CLIENTS * LINES // 3, timeout=60,
                 what="lines to arrive")
        # The collector carrying the most runs goes, as a machine lost would.
        victim = max(collectors, key=lambda c: len(sql(
            f"SELECT r.id FROM runs r JOIN collectors c ON c.id = r.collector_id WHERE c.pid = {c.proc.pid}")))
        victim.proc.send_signal(signal.SIGKILL)
        victim.kill()
        for i, (code, out, err) in enumerate(clients.wait()):
            assert code == statuses[i], err.decode()
            assert out.decode().splitlines() == [f"line {n}" for n in range(1, LINES + 1)]
        want = [f"line {n}" for n in range(1, LINES + 1)]
        for i in range(CLIENTS):
            runs = sql(f"SELECT id, ending, exit_status, lines FROM runs WHERE certname = 'host{i:02}'::bytea")
            assert len(runs) == 1, runs
            run, ending, status, count = runs[0].split("|")
            assert (ending, int(status), int(count)) == ("answered", statuses[i], LINES), (i, runs[0])
            got = sql(f"SELECT seq || ' ' || convert_from(text, 'UTF8') FROM lines WHERE run_id = {run} ORDER BY seq")
            assert got == [f"{n} {w}" for n, w in enumerate(want, 1)]
        failed = sorted(int(r) for r in sql("SELECT id FROM runs WHERE exit_status = 3"))
        wait_for(lambda: len(list(hooks.glob("*.env"))) >= len(failed), what="the hooks")
        assert sorted(int(p.stem) for p in hooks.glob("*.env")) == failed
        for c in collectors:
            if c is not victim:
                assert c.stop(timeout=30) == 0
    finally:
        if clients:
            clients.kill()
        for c in collectors:
            c.kill()
        if proxy:
            proxy.stop()
        pg.stop()
