#!/usr/bin/python3
"""How fast the client mirrors a command's output, and what memory it takes.

Runs a command that prints many short lines four ways in the same run: bare,
piped through cat (the baseline a user would compare with), through sed -u
(one write per line, as the client makes), and under the client; standard output goes to /dev/null each time. Prints lines per second
and the client's peak resident memory for a short and a long output.

By default the client ships to a closed loopback port, so shipping fails at
once and the figures are those of mirroring alone; --server points it at a
running log server instead.

    /usr/bin/python3 bench/mirror_bench.py [--build build-main] [--lines 1000000]
"""
import argparse
import os
import pathlib
import socket
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(argv):
    """Runs argv with stdout on /dev/null; returns (seconds, peak RSS in KiB).

    The peak is the larger of the process's own and that of the children it
    waited for, as GNU time reports it: a process started straight from this
    interpreter would count the interpreter's pages, which its exec inherits
    as the high-water mark.
    """
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "@@maxrss %M", *argv], stdin=subprocess.DEVNULL,
                             stdout=null, stderr=subprocess.PIPE)
        err = p.stderr.read()
        p.wait(timeout=600)
        elapsed = time.perf_counter() - start
    err, _, rss = err.rpartition(b"@@maxrss ")
    if p.returncode != 0:
        raise SystemExit(f"{argv[0]} ended with {p.returncode}: {err[-500:]!r}")
    return elapsed, int(rss)


def best(argv, runs):
    results = [timed(argv) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"))
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3, help="best of this many runs")
    ap.add_argument("--server", help="host:port of a running log server")
    ap.add_argument("--no-tls", action="store_true", help="pass -no-tls to the client")
    a = ap.parse_args()

    client = pathlib.Path(a.build) / "cmd" / "client" / "morvix-client"
    flags = ["-server", a.server or f"127.0.0.1:{closed_port()}"] + (["-no-tls"] if a.no_tls else [])
    produce = f"seq {a.lines}"

    rows = [
        ("bare command", ["/bin/bash", "-c", produce]),
        ("piped through cat", ["/bin/bash", "-c", f"{produce} | cat"]),
        # A filter that, like the client, writes every line on its own.
        ("through sed -u", ["/bin/bash", "-c", f"{produce} | sed -u ''"]),
        ("under the client", [str(client), *flags, produce]),
    ]
    print(f"{a.lines} short lines ('{produce}'), stdout to /dev/null, best of {a.runs}:")
    rates = {}
    for name, argv in rows:
        secs, _ = best(argv, a.runs)
        rates[name] = a.lines / secs
        print(f"  {name:18} {secs:8.3f} s  {rates[name]:12,.0f} lines/s")
    for base in ("piped through cat", "through sed -u"):
        print(f"  client / {base}: {rates['under the client'] / rates[base]:.4f}")

    print("peak resident memory of the client:")
    for n in (10, a.lines):
        _, rss = best([str(client), *flags, f"seq {n}"], 1)
        print(f"  {n:>9} lines: {rss / 1024:8.1f} MiB")


if __name__ == "__main__":
    main()
