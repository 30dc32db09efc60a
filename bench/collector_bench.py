#!/usr/bin/python3
"""Collector benchmarks, in one run (figures only, nothing is asserted):

- ingest: the client ships N short lines (`seq N`) into morvix-server on
  SQLite, on PostgreSQL (a throw-away server started here) and on a store
  that keeps nothing; time from the client's start to its exit, which comes
  after the collector's answer, which comes after the commit;
- follow latency: a command prints its clock once per line; `morvix-server
  follow` shows each line; the gap between the two, per store.

    /usr/bin/python3 bench/collector_bench.py [--lines N] [--build DIR] [--client PATH]
"""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from pgserver import PgServer, binaries  # noqa: E402


class Collector:
    def __init__(self, server, db):
        self.proc = subprocess.Popen([server, "-listen", "127.0.0.1:0", "-db", db], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode()
        m = re.match(r"morvix-server: listening on (\S+)", line)
        assert m, line
        self.address = m.group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def rss_peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


def ingest(client, server, db, lines):
    c = Collector(server, db)
    try:
        start = time.monotonic()
        r = subprocess.run([client, "-server", c.address, "-no-tls", "-cert", "bench", "--", f"seq {lines}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
        took = time.monotonic() - start
        assert f'received {lines} lines'.encode() in r.stderr, r.stderr[-500:]
        return took, rss_peak_kb(c.proc.pid)
    finally:
        c.stop()


def follow_latency(client, server, db, count=30):
    c = Collector(server, db)
    f = subprocess.Popen([server, "follow", "-db", db, "-cert", "latency"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    gaps = []
    try:
        time.sleep(0.5)  # the follower has looked at the store once
        done = threading.Event()

        def read():
            for raw in f.stdout:
                now = time.time()
                m = re.search(rb"stdout: t=(\d+\.\d+)$", raw.rstrip())
                if m:
                    gaps.append(now - float(m.group(1)))
                    if len(gaps) == count:
                        break
            done.set()

        threading.Thread(target=read, daemon=True).start()
        subprocess.run([client, "-server", c.address, "-no-tls", "-cert", "latency", "--",
                        f"for i in $(seq {count}); do echo t=$(date +%s.%N); sleep 0.1; done"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        done.wait(30)
    finally:
        f.kill()
        f.wait(timeout=10)
        c.stop()
    return gaps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--client", default=None, help="morvix-client to ship with (default: the build's)")
    a = ap.parse_args()
    server = str(pathlib.Path(a.build) / "cmd" / "server" / "morvix-server")
    client = a.client or str(pathlib.Path(a.build) / "cmd" / "client" / "morvix-client")
    for p in (server, client):
        if not os.path.exists(p):
            print(f"missing: {p}", file=sys.stderr)
            return 77
    tmp = tempfile.mkdtemp(prefix="morvix-bench-")
    pg = PgServer() if binaries() else None
    stores = [("null (stores nothing)", "null:"), ("SQLite", os.path.join(tmp, "ingest.db"))]
    if pg:
        stores.append(("PostgreSQL", pg.create_db("ingest")))
    try:
        print(f"ingest of {a.lines} short lines, one client run (seq {a.lines}):")
        base = None
        for name, db in stores:
            took, rss = ingest(client, server, db, a.lines)
            rate = a.lines / took
            base = base or rate
            print(f"  {name:22} {took:7.2f} s  {rate:10.0f} lines/s  {rate / base:5.0%} of the null store"
                  f"  peak RSS {rss / 1024:.0f} MiB")
        print("follow latency (client prints a line -> `morvix-server follow` shows it):")
        for name, db in stores[1:]:
            db = os.path.join(tmp, "latency.db") if name == "SQLite" else pg.create_db("latency")
            gaps = sorted(follow_latency(client, server, db))
            if not gaps:
                print(f"  {name:22} no lines seen")
                continue
            print(f"  {name:22} median {statistics.median(gaps) * 1000:6.1f} ms  "
                  f"p90 {gaps[int(len(gaps) * 0.9)] * 1000:6.1f} ms  max {gaps[-1] * 1000:6.1f} ms "
                  f"({len(gaps)} lines)")
    finally:
        if pg:
            pg.stop()
        subprocess.run(["rm", "-rf", tmp])
    return 0


if __name__ == "__main__":
    sys.exit(main())
