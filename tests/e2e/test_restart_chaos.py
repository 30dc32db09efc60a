"""Runs survive their collector: real clients stream at a steady pace while
the collector is stopped (SIGTERM) and started again three times, then
killed (SIGKILL) and started again once. Every line of every run is stored
exactly once and in order, every run ends answered with its exit status, no
hook fires, and every client's exit status is its command's. (At full size,
with 200 clients, this is bench/restart_chaos.py.)"""
import signal
import sqlite3

import pytest

from conftest import CLIENT, steady_port, wait_for
from paced_clients import PacedClients
from test_outcome import hook_script
from test_server import Server

pytestmark = pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")

CLIENTS = 16
LINES = 1200
PACE = 0.005  # seconds between lines: about 6 s a run


def rows(db, sql, *args):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return c.execute(sql, args).fetchall()


def test_runs_survive_restarts_and_a_kill(tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    db = str(tmp_path / "runs.db")
    listen = f"127.0.0.1:{steady_port()}"
    args = ("-db", db, "-grace", "1", "-on-failure", f"{hook_script(tmp_path)} {hooks}")

    def start():
        return Server(*args, listen=listen, show=False)

    server = start()
    # Half the commands fail (exit 3), so that the hook has something real
    # to tell; it must tell nothing else.
    statuses = [3 if i % 2 else 0 for i in range(CLIENTS)]
    clients = PacedClients(listen, statuses, LINES, PACE)
    try:
        def stored():
            return rows(db, "SELECT count(*) FROM lines")[0][0]

        # Restarts land while every client is mid-run.
        for n in range(3):
            wait_for(lambda: stored() >= (n + 1) * CLIENTS * LINES // 6, timeout=60, what="lines to arrive")
            assert server.stop(timeout=30) == 0, server.err
            server = start()
        wait_for(lambda: stored() >= 4 * CLIENTS * LINES // 6, timeout=60, what="lines to arrive")
        server.proc.send_signal(signal.SIGKILL)
        server.kill()
        server = start()
        for i, (code, out, err) in enumerate(clients.wait()):
            assert code == statuses[i], err.decode()
            assert out.decode().splitlines() == [f"line {n}" for n in range(1, LINES + 1)]
        want = [f"line {n}".encode() for n in range(1, LINES + 1)]
        for i in range(CLIENTS):
            runs = rows(db, "SELECT id, ending, exit_status, lines FROM runs WHERE certname = ?", f"host{i:02}".encode())
            assert len(runs) == 1, runs
            run, ending, status, count = runs[0]
            assert (ending, status, count) == ("answered", statuses[i], LINES), (i, runs[0])
            got = rows(db, "SELECT seq, text FROM lines WHERE run_id = ? ORDER BY seq", run)
            assert [s for s, _ in got] == list(range(1, LINES + 1))
            assert [t for _, t in got] == want
        # The hook heard of the real failures, once each, and of nothing else.
        failed = sorted(r[0] for r in rows(db, "SELECT id FROM runs WHERE exit_status = 3"))
        wait_for(lambda: len(list(hooks.glob("*.env"))) >= len(failed), what="the hooks")
        assert sorted(int(p.stem) for p in hooks.glob("*.env")) == failed
        assert server.stop(timeout=30) == 0
    finally:
        clients.kill()
        server.kill()
