#!/usr/bin/python3
"""The collector's store throughput against the store written raw, side by
side in one run (a benchmark, not a test: nothing here runs in CI, and no
figure is asserted):

- collector: --clients morvix-client runs (default 8) each wrapping
  `seq --lines` (250,000), started at once into morvix-server; lines/s from
  the clients' start until the last one exits (a client exits after the
  collector's answer, which comes after the commit). The collector's mean
  batch is read from its /metrics (lines stored / commits);
- baseline: bench/store_baseline writes the same rows (as many runs, seq
  1..--lines each, the text as the collector stores it) into a fresh
  database made by the store's own open, in batches of that mean size, one
  transaction each: SQLite with one prepared INSERT reused under the store's
  PRAGMAs, PostgreSQL with one COPY per batch as the store sends it;
- the store alone: the same batches through the store's own write
  (store_baseline -through-store), so that a gap tells the store's share
  from the ingest's (on a machine of few cores the clients and the loops
  take the cores the writer would use).

Both on SQLite, then on PostgreSQL (a throw-away server, tests/e2e/pgserver.py,
left out when not installed); each ratio collector / baseline is printed
beside its target. Each side runs --repeat times (3), on fresh databases,
and the medians are shown: on a shared machine one run says little. The
exit status is 1 when a check fails (a client not answered, a line not
stored), never because of a figure.

    /usr/bin/python3 bench/store_bench.py [--clients 8] [--lines 250000] [--repeat 3] [--build DIR]
    /usr/bin/python3 bench/store_bench.py --lines 2000 --repeat 1    # small: does it all run?
"""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
from pgserver import PgServer, binaries  # noqa: E402
from collector_fleet import MISSING, Collector, Report, check_stored, clients, env, head_commit  # noqa: E402

# The writer's largest batch (collector/writer.cc), for a collector that
# committed nothing to measure by.
MAX_BATCH = 20_000


def metrics(c):
    """The collector's counters from /metrics on its web view."""
    web = next((m.group(1) for l in c.lines for m in [re.search(r"web view on (\S+)", l)] if m), None)
    assert web, f"no web view: {c.lines}"
    # Loopback only: no proxy is asked.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(web.rstrip("/") + "/metrics", timeout=60) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        m = re.match(r"(morvix_[a-z_]+) (\S+)$", line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


def collector_run(a, rep, b, tmp, name, db):
    """The clients into a collector on `db`: (lines/s, mean lines per commit,
    seconds spent committing)."""
    c = Collector(b["server"], db, "-http", "127.0.0.1:0")
    try:
        took, _, diags = clients(b, c.address, tmp, a.clients, a.lines, 0, "store-", a.timeout)
        m = metrics(c)
    finally:
        c.stop()
    total = a.clients * a.lines
    check_stored(rep, b, db, f"{name} collector", "store-", a.clients, a.lines, diags)
    stored, commits = m.get("morvix_lines_stored_total", 0), m.get("morvix_store_commit_seconds_count", 0)
    batch = round(stored / commits) if commits else None
    return total / took, took, batch, m.get("morvix_store_commit_seconds_sum", 0.0)


def baseline_run(a, b, db, batch, through_store=False):
    r = subprocess.run([b["baseline"], "-db", db, "-rows", str(a.clients * a.lines), "-batch", str(batch),
                        "-runs", str(a.clients)] + (["-through-store"] if through_store else []),
                       capture_output=True, text=True, timeout=a.timeout, env=env())
    assert r.returncode == 0, r.stderr
    m = re.search(r"rows in (\S+) s: (\d+) rows/s", r.stdout)
    assert m, r.stdout
    return float(m.group(2)), float(m.group(1))


def spread(values, unit):
    """The median, and the range when there is more than one."""
    mid = statistics.median(values)
    if len(values) == 1:
        return f"{mid:,.0f} {unit}", ""
    return f"{mid:,.0f} {unit}", f"median of {len(values)}: {min(values):,.0f} .. {max(values):,.0f}; "


def compare(a, rep, b, tmp, name, make_db, raw):
    """The collector and the baseline on fresh databases (make_db(kind, i)),
    --repeat times each, one after the other."""
    print(f"{name}: {a.clients} clients x {a.lines:,} lines against {raw}:", flush=True)
    rates, bases, alone, batches, committing = [], [], [], [], []
    for i in range(a.repeat):
        rate, took, batch, busy = collector_run(a, rep, b, tmp, name, make_db("collector", i))
        rates.append(rate)
        committing.append(busy / took)
        if not batch:
            batch = MAX_BATCH
            rep.row(f"{name}: collector's mean batch", "not in /metrics",
                    f"(baseline at the writer's largest, {batch:,})")
        batches.append(batch)
        bases.append(baseline_run(a, b, make_db("baseline", i), batch)[0])
        alone.append(baseline_run(a, b, make_db("alone", i), batch, through_store=True)[0])
    shown, note = spread(rates, "lines/s")
    rep.row(f"{name}: collector", shown, f"({note}{statistics.median(committing):.0%} of the time committing)")
    rep.row(f"{name}: collector's mean batch", f"{round(statistics.median(batches)):,} lines",
            "(/metrics: lines stored / commits)")
    shown, note = spread(bases, "rows/s")
    rep.row(f"{name}: {raw}", shown, f"({note}batches as the collector's)")
    shown, note = spread(alone, "rows/s")
    rep.row(f"{name}: the store's own write alone", shown, f"({note}the same batches, no clients, no ingest)")
    rep.row(f"{name}: store alone / {raw}", f"{statistics.median([s / x for s, x in zip(alone, bases)]):.2f}x")
    ratios = [r / x for r, x in zip(rates, bases)]
    rep.row(f"{name}: collector / {raw}", f"{statistics.median(ratios):.2f}x",
            f"target: >= 0.9x {raw}" + (f" (each: {', '.join(f'{x:.2f}' for x in ratios)})" if len(ratios) > 1 else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"))
    ap.add_argument("--clients", type=int, default=8, help="clients sending at once")
    ap.add_argument("--lines", type=int, default=250_000, help="lines of each client")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each, their median shown")
    ap.add_argument("--no-postgres", action="store_true")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds allowed to one set of clients")
    a = ap.parse_args()
    build = pathlib.Path(a.build)
    b = {"server": str(build / "cmd" / "server" / "morvix-server"),
         "client": str(build / "cmd" / "client" / "morvix-client"),
         "baseline": str(build / "bench" / "store_baseline")}
    for p in b.values():
        if not os.path.exists(p):
            print(f"missing: {p} (ninja -C {build} morvix-server morvix-client store_baseline)", file=sys.stderr)
            return MISSING
    rep = Report()
    tmp = tempfile.mkdtemp(prefix="morvix-store-")
    pg = None
    try:
        commit = head_commit()
        print(f"collector: {b['server']} ({commit}); {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}")
        compare(a, rep, b, tmp, "SQLite", lambda kind, i: os.path.join(tmp, f"{kind}{i}.db"), "plain batched INSERTs")
        if not a.no_postgres and binaries():
            pg = PgServer()
            compare(a, rep, b, tmp, "PostgreSQL", lambda kind, i: pg.create_db(f"{kind}{i}"), "COPY")
        else:
            print("PostgreSQL: left out (--no-postgres, or not installed)")
        print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    finally:
        if pg:
            pg.stop()
        subprocess.run(["rm", "-rf", tmp], timeout=300)
    return rep.exit_status()


if __name__ == "__main__":
    sys.exit(main())
