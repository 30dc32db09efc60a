#!/usr/bin/python3
"""The jobs page against the runs page, over a big SQLite store (figures only,
nothing is asserted).

Builds a store of MACHINES machines x JOBS jobs x RUNS runs (by default
10,000 x 20 x 30: 6M runs, 200k jobs): made and migrated by
`morvix-server list -db FILE` on an empty file, then filled with the sqlite3 module in one
transaction, the jobs' rows and marks as the store keeps them, with some jobs
failed, running, late and gone. Then times, TIMES times each:

- `morvix-server list -db FILE` (the runs page: the latest 100 runs);
- `morvix-server jobs -db FILE` when the server has that subcommand;
- in process, ListRuns(limit 100), ListJobs(limit 100) and CountJobs, through
  a disabled case of store_test (JobsBench), so that the two pages are
  compared without the cost of starting a process;

and prints the medians and the ratios. Every process has a timeout.

    /usr/bin/python3 bench/jobs_bench.py [--build build] [--db FILE] [--keep]
    /usr/bin/python3 bench/jobs_bench.py --small     # 200 machines: a quick check
"""
import argparse
import os
import pathlib
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
S = 1_000_000_000
MARKS = 30  # kJobMarks
STARTS = 16  # kCadenceStarts
GONE_PERIODS = 10  # kGonePeriods


def run(cmd, timeout=600, env=None):
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)


def build_store(server, path, machines, jobs, runs, now):
    """Fills a new store; returns how many jobs are meant to be in each state."""
    # Readers never create a store, but they migrate an empty file.
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o640))
    r = run([server, "list", "-db", path], timeout=120)
    if r.returncode != 0:
        sys.exit(f"making the store failed: {r.stderr.decode()}")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -400000")
    db.execute("BEGIN")
    rnd = random.Random(7)
    meant = {"failed": 0, "late": 0, "running": 0, "ok": 0, "gone": 0}
    run_rows = []
    job_rows = []
    run_id = 0

    def flush():
        db.executemany(
            "INSERT INTO runs (id, certname, peer, tls, started_ns, ended_ns, ending, lines, bytes, command,"
            " exit_status, signal, duration_ns, cert_verified, lost_lines, detached_ns, attach, job)"
            " VALUES (?, ?, 'ipv4:10.0.0.1:40000', 1, ?, ?, ?, 20, 800, ?, ?, x'', ?, 1, 0, NULL, 0, ?)", run_rows)
        run_rows.clear()

    for m in range(machines):
        cert = f"host{m:05d}.example.com".encode()
        for j in range(jobs):
            name = f"job-{j:02d} /usr/local/bin/task{j}".encode()
            # Hourly to six-hourly: the store takes minutes to build, and
            # its jobs are timed against the clock.
            period = (3600 * (1 + j % 6)) * S
            roll = rnd.random()
            state = ("failed" if roll < 0.02 else "running" if roll < 0.03 else "late" if roll < 0.035
                     else "gone" if roll < 0.04 else "ok")
            meant[state] += 1
            if state == "late":
                last_start = now - 2 * period
            elif state == "gone":
                last_start = now - (3 + GONE_PERIODS) * period
            else:
                last_start = now - rnd.randrange(period // 2)
            starts = [last_start - (runs - 1 - k) * period + rnd.randrange(S) for k in range(runs)]
            starts[-1] = last_start
            marks = []
            last_ok = (0, 0)
            last_fail = (0, 0)
            for k, start in enumerate(starts):
                run_id += 1
                latest = k == runs - 1
                if latest and state == "running":
                    run_rows.append((run_id, cert, start, None, "running", name, None, 0, name))
                    continue
                failed = state == "failed" if latest else rnd.random() < 0.01
                end = start + 5 * S
                run_rows.append((run_id, cert, start, end, "answered", name, 1 if failed else 0, 5 * S, name))
                marks.append("f" if failed else "o")
                if failed:
                    last_fail = (run_id, end)
                else:
                    last_ok = (run_id, end)
            kind = 2 if state == "running" else 1 if marks and marks[-1] == "f" else 0
            tolerance = period // 4
            due = last_start + period + tolerance
            job_rows.append((cert, name, ",".join(str(s) for s in starts[-STARTS:]), period, tolerance, run_id,
                             last_start, last_ok[0], last_ok[1], last_fail[0], last_fail[1],
                             "".join(reversed(marks[-MARKS:])), kind, due, due + GONE_PERIODS * period,
                             last_start, runs))
            if len(run_rows) >= 100_000:
                flush()
    flush()
    db.executemany(
        "INSERT INTO jobs (certname, name, starts, period_ns, tolerance_ns, last_run, last_start_ns, last_ok_run,"
        " last_ok_ns, last_fail_run, last_fail_ns, marks, kind, due_ns, gone_ns, claimed_ns, runs)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", job_rows)
    db.execute("COMMIT")
    db.close()
    return meant


def median_ms(cmd, times, ok_codes=(0,)):
    took = []
    for _ in range(times):
        t0 = time.monotonic()
        r = run(cmd, timeout=300)
        took.append((time.monotonic() - t0) * 1000)
        if r.returncode not in ok_codes:
            return None, r
    return statistics.median(took), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--db", default=None, help="the store to build (default: in a temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the store afterwards")
    ap.add_argument("--small", action="store_true", help="200 machines, for a quick check")
    ap.add_argument("--machines", type=int, default=None)
    ap.add_argument("--times", type=int, default=20)
    a = ap.parse_args()
    build = pathlib.Path(a.build)
    server = str(build / "cmd" / "server" / "morvix-server")
    store_test = str(build / "store" / "store_test")
    for binary in (server, store_test):
        if not os.path.exists(binary):
            sys.exit(f"not built: {binary}")
    machines = a.machines or (200 if a.small else 10_000)
    tmp = None if a.db else tempfile.mkdtemp(prefix="morvix-jobs-bench-")
    path = a.db or os.path.join(tmp, "runs.db")
    if os.path.exists(path):
        sys.exit(f"{path} exists: give a new file")
    now = time.time_ns()
    t0 = time.monotonic()
    meant = build_store(server, path, machines, 20, 30, now)
    print(f"store: {machines} machines x 20 jobs x 30 runs = {machines * 600} runs, {machines * 20} jobs,"
          f" built in {time.monotonic() - t0:.1f} s ({os.path.getsize(path) / 1e6:.0f} MB)")
    print("jobs meant: " + ", ".join(f"{k} {v}" for k, v in meant.items()))

    figures = {}
    figures["morvix-server list"], bad = median_ms([server, "list", "-db", path], a.times)
    if bad:
        sys.exit(f"morvix-server list failed: {bad.stderr.decode()}")
    probe = run([server, "jobs", "-db", path], timeout=300)
    if probe.returncode == 0:
        figures["morvix-server jobs"], bad = median_ms([server, "jobs", "-db", path], a.times)
    else:
        print("morvix-server has no jobs subcommand in this build: ListJobs is timed in process only")

    env = dict(os.environ, MORVIX_JOBS_BENCH_DB=path, MORVIX_JOBS_BENCH_TIMES=str(a.times))
    r = run([store_test, "--gtest_also_run_disabled_tests", "--gtest_filter=JobsBench.*"], timeout=1200, env=env)
    out = r.stdout.decode()
    if r.returncode != 0:
        sys.exit(f"store_test JobsBench failed:\n{out}")
    for m in re.finditer(r"^median (\S+) ([0-9.]+)$", out, re.M):
        figures[m.group(1) + " (in process)"] = float(m.group(2))
    for m in re.finditer(r"^(rows \S+ \d+|counts .*)$", out, re.M):
        print(m.group(1))

    print(f"medians of {a.times}:")
    for name, ms in figures.items():
        print(f"  {name:32s} {ms:9.3f} ms")
    base = figures.get("ListRuns (in process)")
    if base:
        for name in ("ListJobs", "ListJobs-ok", "ListJobs-gone", "ListJobs-cert", "CountJobs"):
            got = figures.get(name + " (in process)")
            if got is not None:
                print(f"  {name} / ListRuns: {got / base:.1f}x")
    if "morvix-server jobs" in figures:
        print(f"  morvix-server jobs / list: {figures['morvix-server jobs'] / figures['morvix-server list']:.2f}x")
    if tmp and not a.keep:
        for name in os.listdir(tmp):
            os.remove(os.path.join(tmp, name))
        os.rmdir(tmp)
    elif a.keep:
        print(f"kept: {path}")


if __name__ == "__main__":
    main()
