#!/usr/bin/python3
"""Runs against a collector that goes away (a benchmark, not a test: nothing
here runs in CI; tests/e2e/test_restart_chaos.py and test_pool.py are the
same at a small size).

--clients morvix-client runs (200) each print --lines lines (20,000) at a
steady pace over about --seconds (20), a third of them exiting 3. Meanwhile:

  sqlite: the collector (SQLite) is stopped with SIGTERM and started again 3
          times, then killed with SIGKILL and started again once;
  pool:   3 collectors on one PostgreSQL behind HAProxy (TCP mode); one is
          killed with SIGKILL.

Then every line of every run must be stored exactly once and in order,
every run must end answered with its command's exit status, the failure
hook must have heard of the failed commands only, and every client's exit
status must be its command's. Printed: those checks, the time each run
took against its pace, and the clients' largest RSS. The exit status is 1
when a check fails, never because of a figure.

    /usr/bin/python3 bench/restart_chaos.py [--build build] [--mode sqlite|pool]
    /usr/bin/python3 bench/restart_chaos.py --clients 20 --lines 2000 --seconds 5   # small
"""
import argparse
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--mode", choices=("sqlite", "pool"), default="sqlite")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--lines", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    os.environ["MORVIX_BUILD_DIR"] = str(pathlib.Path(args.build).resolve())
    import haproxy  # noqa: E402
    import pgserver  # noqa: E402
    from conftest import CLIENT, clean_env, steady_port  # noqa: E402
    from test_server import Server  # noqa: E402

    if not CLIENT.exists():
        print(f"not built: {CLIENT}")
        return 77
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="morvix-chaos-"))
    hooks = tmp / "hooks"
    hooks.mkdir()
    hook = tmp / "hook.sh"
    hook.write_text('#!/bin/sh\ntouch "$1/$MORVIX_RUN"\n')
    hook.chmod(0o755)
    pace = args.seconds / args.lines
    statuses = [3 if i % 3 == 0 else 0 for i in range(args.clients)]
    pg = proxy = None
    collectors = []

    def start(db, listen="127.0.0.1:0"):
        return Server("-grace", "1", "-on-failure", f"{hook} {hooks}", "-max-source-streams", "100000",
                      db=db, listen=listen, show=False)

    if args.mode == "sqlite":
        db = str(tmp / "runs.db")
        listen = f"127.0.0.1:{steady_port()}"
        collectors = [start(db, listen)]
        target = listen

        def count_lines():
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
                return c.execute("SELECT count(*) FROM lines").fetchone()[0]

        progress = count_lines

        def runs():
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
                return c.execute("SELECT id, certname, ending, exit_status, lines FROM runs").fetchall()

        def lines_of(run):
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
                return c.execute("SELECT seq, text FROM lines WHERE run_id = ? ORDER BY seq", (run,)).fetchall()
    else:
        pg = pgserver.PgServer()
        url = pg.create_db("chaos")
        collectors = [start(url) for _ in range(3)]
        proxy = haproxy.HaProxy([c.address for c in collectors])
        target = proxy.address

        def sql(query):
            r = subprocess.run([f"{pg.bindir}/psql", "-h", pg.dir, "-U", pg.user, "-d", "chaos", "-At", "-F", "\t",
                                "-c", query], capture_output=True, timeout=600, check=True)
            return [l.split("\t") for l in r.stdout.decode().splitlines()]

        def count_lines():
            return int(sql("SELECT count(*) FROM lines")[0][0])

        def progress():
            # The runs' counters, not a scan of every line: polled while the
            # load runs, on a machine it saturates.
            return int(sql("SELECT coalesce(sum(lines), 0) FROM runs")[0][0])

        def runs():
            return [(int(i), c.encode(), e, int(s) if s else None, int(n)) for i, c, e, s, n in
                    sql("SELECT id, convert_from(certname, 'UTF8'), ending, exit_status, lines FROM runs")]

        def lines_of(run):
            return [(int(s), t.encode()) for s, t in
                    sql(f"SELECT seq, convert_from(text, 'UTF8') FROM lines WHERE run_id = {run} ORDER BY seq")]

    cmd = ("perl -e '$|=1; for $i (1..%d) { print \"line $i\\n\"; select(undef, undef, undef, %f) } exit %%d'"
           % (args.lines, pace))
    started = time.monotonic()
    clients = [subprocess.Popen([str(CLIENT), "-server", target, "-no-tls", "-cert", f"host{i:03}", "--",
                                 cmd % statuses[i]], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=clean_env())
               for i in range(args.clients)]
    ended = [None] * args.clients
    errs = [b""] * args.clients
    peak = [0]

    def watch():
        while any(e is None for e in ended):
            peak[0] = max([peak[0]] + [rss_kib(c.pid) for c in clients if c.poll() is None])
            time.sleep(0.5)

    def collect(i):
        errs[i] = clients[i].communicate(timeout=args.seconds * 10 + 300)[1]
        ended[i] = time.monotonic() - started

    threads = [threading.Thread(target=collect, args=(i,), daemon=True) for i in range(args.clients)]
    threads.append(threading.Thread(target=watch, daemon=True))
    for t in threads:
        t.start()
    total = args.clients * args.lines
    faults = []

    def wait_lines(fraction):
        while progress() < total * fraction and any(c.poll() is None for c in clients):
            time.sleep(0.2)

    try:
        if args.mode == "sqlite":
            for n in range(3):
                wait_lines((n + 1) / 6)
                t0 = time.monotonic()
                rc = collectors[-1].stop(timeout=60)
                collectors.append(start(db, listen))
                faults.append(f"SIGTERM {n + 1}: exit {rc}, back after {time.monotonic() - t0:.2f} s")
            wait_lines(4 / 6)
            t0 = time.monotonic()
            collectors[-1].kill()
            collectors.append(start(db, listen))
            faults.append(f"SIGKILL: back after {time.monotonic() - t0:.2f} s")
        else:
            wait_lines(1 / 3)
            collectors[0].kill()
            faults.append("SIGKILL of one of 3 collectors")
        for t in threads:
            t.join()
        failures = []
        for i, c in enumerate(clients):
            if c.returncode != statuses[i]:
                failures.append(f"client {i}: exit {c.returncode}, want {statuses[i]}: {errs[i][-300:]!r}")
        by_cert = {}
        for run, cert, ending, status, n in runs():
            by_cert.setdefault(cert, []).append((run, ending, status, n))
        want = [(n, f"line {n}".encode()) for n in range(1, args.lines + 1)]
        dup = missing = 0
        for i in range(args.clients):
            got = by_cert.get(f"host{i:03}".encode(), [])
            if len(got) != 1:
                failures.append(f"host{i:03}: {len(got)} runs")
                continue
            run, ending, status, n = got[0]
            if (ending, status, n) != ("answered", statuses[i], args.lines):
                failures.append(f"host{i:03}: {ending}, status {status}, {n} lines")
            have = lines_of(run)
            if have != want:
                seqs = [s for s, _ in have]
                dup += len(seqs) - len(set(seqs))
                missing += len(set(range(1, args.lines + 1)) - set(seqs))
                failures.append(f"host{i:03}: lines differ ({len(have)} stored)")
        fired = sorted(int(p.name) for p in hooks.iterdir())
        failed_runs = sorted(r for rs in by_cert.values() for r, _, s, _ in rs if s == 3)
        if fired != failed_runs:
            failures.append(f"hooks for {len(fired)} runs, {len(failed_runs)} failed")
        took = sorted(e for e in ended if e is not None)
        print(f"mode {args.mode}: {args.clients} clients x {args.lines} lines over {args.seconds:g} s")
        for f in faults:
            print(f"  {f}")
        print(f"  lines stored: {count_lines()} of {total}; duplicated {dup}, missing {missing}")
        print(f"  runs answered with their status: {args.clients - len([f for f in failures if 'host' in f])}"
              f" of {args.clients}; hooks {len(fired)} for {len(failed_runs)} failed commands")
        print(f"  client run time: median {took[len(took) // 2]:.1f} s, max {took[-1]:.1f} s"
              f" (pace alone {args.seconds:g} s); largest client RSS {peak[0] / 1024:.1f} MiB")
        for f in failures[:20]:
            print(f"  FAIL {f}")
        reports = sorted({l for e in errs for l in e.decode(errors="replace").splitlines() if not l.startswith("Resp:")})
        for r in reports[:10]:
            print(f"  client said: {r[:200]}")
        return 1 if failures else 0
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
        for c in collectors:
            c.kill()
        if proxy:
            proxy.stop()
        if pg:
            pg.stop()


if __name__ == "__main__":
    sys.exit(main())
