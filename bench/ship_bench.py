#!/usr/bin/python3
"""End-to-end shipping benchmark (not a test): figures and ratios from one run.

- lines per second for a command printing N short lines (client stdout to
  /dev/null), shipped to a local morvix-server, next to the same command with
  the connection absent (mirroring only), and next to `logger -T` sending the
  same lines to a local TCP sink;
- peak memory of the client for 10 lines and for N lines;
- wall time of wrapping `true`, next to `bash -c true`.
"""
import os
import pathlib
import resource
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"))
CLIENT = BUILD / "cmd/client/morvix-client"
SERVER = BUILD / "cmd/server/morvix-server"
N = int(os.environ.get("LINES", "1000000"))
ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(argv, stdin=subprocess.DEVNULL):
    """Runs argv under GNU time; returns (seconds, peak RSS in KiB, stderr).

    GNU time reports the peak of the program itself (a child forked from this
    Python process would count the interpreter's pages too)."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "@@rss %M", *argv], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=stdin, env=ENV, check=False)
    dt = time.perf_counter() - t0
    err, _, rss = p.stderr.rpartition(b"@@rss ")
    return dt, int(rss), err


def tcp_sink():
    """A loopback TCP listener that reads and discards everything."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen()

    def run():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=lambda: [None for _ in iter(lambda: c.recv(1 << 16), b"")], daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return ls.getsockname()[1]


def main():
    port = free_port()
    srv = subprocess.Popen([str(SERVER), "-listen", f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        cmd = f"seq -f 'line %g' 1 {N}"
        ship = [str(CLIENT), "-server", f"127.0.0.1:{port}", "-no-tls", "--", cmd]
        absent = [str(CLIENT), "-server", "?absent", "--", cmd]
        sink = tcp_sink()
        gen = subprocess.run(["bash", "-c", cmd], capture_output=True, check=True).stdout
        runs = {}
        for name, argv in (("shipped", ship), ("mirrored only", absent)):
            dt, rss, err = timed(argv)
            runs[name] = dt
            print(f"{name:>16}: {N / dt:12,.0f} lines/s  ({dt:.2f} s, peak RSS {rss / 1024:.1f} MiB)")
            if name == "shipped" and b"Resp:" not in err:
                print("   (client did not ship:", err[-300:], ")")
        t0 = time.perf_counter()
        subprocess.run(["logger", "-T", "-n", "127.0.0.1", "-P", str(sink), "-t", "bench"], input=gen, check=True)
        dt = time.perf_counter() - t0
        runs["logger -T"] = dt
        print(f"{'logger -T':>16}: {N / dt:12,.0f} lines/s  ({dt:.2f} s)")
        print(f"ratio shipped / mirrored-only time: {runs['shipped'] / runs['mirrored only']:.2f}")
        print(f"ratio shipped / logger -T time:     {runs['shipped'] / runs['logger -T']:.2f}")
        _, rss10, _ = timed([str(CLIENT), "-server", f"127.0.0.1:{port}", "-no-tls", "--", "seq 1 10"])
        _, rssN, _ = timed(ship)
        print(f"peak RSS: 10 lines {rss10 / 1024:.1f} MiB, {N} lines {rssN / 1024:.1f} MiB")
        reps = 20
        wrap = sum(timed([str(CLIENT), "-server", f"127.0.0.1:{port}", "-no-tls", "true"])[0] for _ in range(reps))
        bare = sum(timed(["bash", "-c", "true"])[0] for _ in range(reps))
        print(f"wrap true: {wrap / reps * 1000:.1f} ms, bash -c true: {bare / reps * 1000:.1f} ms "
              f"(ratio {wrap / bare:.1f})")
    finally:
        srv.terminate()
        srv.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
