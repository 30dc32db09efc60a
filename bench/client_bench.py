#!/usr/bin/python3
"""Client benchmarks (not tests): every figure side by side from one run.

- shipping N short lines (`seq N`, standard output on /dev/null) in plaintext
  to bench/null_sink, a gRPC peer that discards everything, so that the client
  and not the server is measured: wall time, lines/s and the client's own CPU;
  the same with the connection absent (a target that cannot be used at all);
  `logger -T` sending the same lines to a TCP sink that discards them; both of
  the command's streams flooding at once;
- start-up: wrapping `true` with the sink up, against `bash -c true`, in
  plaintext and in TLS with the system trust store plus a test CA (made with
  the openssl command), once through SSL_CERT_FILE (the system bundle with the
  CA appended) and once through SSL_CERT_DIR (the system's hashed directory
  and one holding the CA); medians;
- peak RSS for 10 lines, N lines and one long line;
- delivery latency: a command writes one line every 10 ms holding its own
  CLOCK_REALTIME time; the sink notes each message's arrival time;
- the rate into morvix-server, one stream and both streams at once.

Everything runs on loopback; every process has a timeout and is ended at the
end. The client's own CPU is its user+sys time as waited for (wait4), less
the command's, which the command's shell reports with `times`. Peak RSS is
ru_maxrss of the waited-for client, which is the larger of the client's and
its command's: the command's own peak is shown beside it. The exit status is 1
when a run failed or lines went missing, never because of a figure.

    /usr/bin/python3 bench/client_bench.py [--build build] [--lines 1000000]
    /usr/bin/python3 bench/client_bench.py --quick     # tiny sizes, a smoke run
"""
import argparse
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SYSTEM_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
SYSTEM_DIR = pathlib.Path("/etc/ssl/certs")
SCRUBBED = re.compile(r"(proxy|^SSL_CERT_)", re.IGNORECASE)
RESP = re.compile(rb"Resp: .*received (\d+) lines")
MISSING = 77  # the exit status when a binary is not built (ctest: skipped)

# The test-only peer that drains a TCP connection for logger.
TCP_SINK = r"""
import socket, sys, threading
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(16)
print(ls.getsockname()[1], flush=True)
def drain(c):
    while c.recv(1 << 20):
        pass
while True:
    c, _ = ls.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
"""

# Writes `count` lines, one every `interval` seconds after a lead-in that lets
# the connection be set up first; each line is the CLOCK_REALTIME time (ns)
# taken just before its write.
TICKER = r"""
import os, sys, time
count, interval, lead = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
due = time.monotonic() + lead
for _ in range(count):
    time.sleep(max(0.0, due - time.monotonic()))
    os.write(1, b"%d\n" % time.time_ns())
    due += interval
"""


class BenchError(Exception):
    pass


def base_env():
    """The environment of every run: no proxy, no trust-store override."""
    return {k: v for k, v in os.environ.items() if not SCRUBBED.search(k)}


@dataclasses.dataclass
class Run:
    wall: float     # seconds from start to reaping
    cpu: float      # user+sys of the process and every descendant it waited for
    rss_kib: int    # ru_maxrss
    status: int
    err: bytes      # standard error (its last 64 KiB)

    def received(self):
        m = RESP.search(self.err)
        return int(m.group(1)) if m else None


def run(argv, timeout, env=None):
    """Runs argv (stdin and stdout on /dev/null) and reaps it with wait4."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                             env=env if env is not None else base_env(), start_new_session=True)
        timed_out = threading.Event()

        def expire():
            timed_out.set()
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, expire)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        try:
            os.killpg(p.pid, signal.SIGKILL)  # whatever the command left behind
        except ProcessLookupError:
            pass
        size = err.seek(0, os.SEEK_END)
        err.seek(max(0, size - 65536))
        text = err.read()
    if timed_out.is_set():
        raise BenchError(f"timed out after {timeout} s: {argv}")
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, p.returncode, text)


def wait_for_line(path, pattern, proc, timeout=20):
    """The first match of pattern in the file that proc writes its stderr to."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = re.search(pattern, path.read_bytes())
        if m:
            return m
        if proc.poll() is not None:
            raise BenchError(f"{proc.args[0]} ended: {path.read_bytes()[-500:]!r}")
        time.sleep(0.01)
    raise BenchError(f"{proc.args[0]} did not start: {path.read_bytes()[-500:]!r}")


class Daemon:
    """A background peer, its standard error in a file, ended by stop()."""

    def __init__(self, argv, tmp, name, ready, cwd=None):
        self.err_path = pathlib.Path(tmp) / f"{name}.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         cwd=cwd, env=base_env())
        try:
            self.port = int(wait_for_line(self.err_path, ready, self.proc).group(1))
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.err_path.read_bytes()


def null_sink(sink, tmp, name, *extra):
    return Daemon([str(sink), "-listen", "127.0.0.1:0", "-stats", *extra], tmp, name,
                  rb"null_sink: listening on 127\.0\.0\.1:(\d+)")


def morvix_server(server, tmp, extra):
    # The working directory is a temporary one, in case the server keeps
    # anything of its own there; the lines go to /dev/null.
    return Daemon([str(server), "-listen", "127.0.0.1:0", *extra], tmp, "morvix-server",
                  rb"listening on 127\.0\.0\.1:(\d+)", cwd=tmp)


class TcpSink:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", TCP_SINK], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE)
        timer = threading.Timer(20, self.proc.kill)
        timer.start()
        try:
            self.port = int(self.proc.stdout.readline())
        finally:
            timer.cancel()

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(tmp):
    """A test CA and a server certificate for localhost and 127.0.0.1 signed by it;
    returns (key, certificate, SSL_CERT_FILE value, SSL_CERT_DIR value)."""
    d = pathlib.Path(tmp) / "pki"
    d.mkdir()
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    (d / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                  "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=d)
    bundle = d / "bundle.pem"
    bundle.write_bytes(SYSTEM_BUNDLE.read_bytes() + (d / "ca.pem").read_bytes())
    ca_dir = d / "ca-dir"
    ca_dir.mkdir()
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", d / "ca.pem"], check=True,
                            capture_output=True, timeout=60, text=True).stdout.strip()
    shutil.copy(d / "ca.pem", ca_dir / f"{digest}.0")
    return d / "server.key", d / "server.pem", str(bundle), f"{SYSTEM_DIR}:{ca_dir}"


def command_cpu(path):
    """user+sys of a shell and its children as its `times` printed them."""
    try:
        text = pathlib.Path(path).read_text()
    except FileNotFoundError:
        return 0.0
    return sum(int(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([\d.]+)s", text))


class Report:
    def __init__(self):
        self.rows = []
        self.failures = []

    def section(self, title):
        self.rows.append((title, None, None, None))

    def add(self, name, value, target="", met=None):
        self.rows.append((name, value, target, met))

    def fail(self, what):
        self.failures.append(what)

    def print(self):
        width = max(len(r[0]) for r in self.rows if r[1] is not None) + 2
        for name, value, target, met in self.rows:
            if value is None:
                print(f"\n{name}")
                continue
            tail = f"   target {target}: {'met' if met else 'MISSED'}" if target else ""
            print(f"  {name:<{width}}{value}{tail}")
        for f in self.failures:
            print(f"FAILED: {f}")


def check_shipped(report, what, r, expected):
    """Records a failure unless the client ended well and the server answered
    for `expected` lines (for any number when expected is None: a long line
    may travel in pieces)."""
    if r.status != 0:
        report.fail(f"{what}: client ended with {r.status}: {r.err[-300:]!r}")
    elif r.received() is None or (expected is not None and r.received() != expected):
        report.fail(f"{what}: server answered {r.received()} lines, not {expected}: {r.err[-300:]!r}")


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def rate(n, seconds):
    return f"{n / seconds:12,.0f} lines/s  ({seconds:.3f} s)"


def bench_throughput(a, rep, client, sink_port, tmp):
    n = a.lines
    times_file = pathlib.Path(tmp) / "times"
    produce = f"seq {n}; times >{times_file}"
    ship = [str(client), "-server", f"127.0.0.1:{sink_port}", "-no-tls", "--", produce]
    absent = [str(client), "-server", a.absent, "--", produce]
    both = [str(client), "-server", f"127.0.0.1:{sink_port}", "-no-tls", "--",
            f"seq {n // 2} >&2 & seq {n - n // 2}; wait"]
    tcp = TcpSink()
    try:
        logger = ["/bin/bash", "-c", f"seq {n} | logger -T -n 127.0.0.1 -P {tcp.port} -t bench"]
        runs = {"shipped": [], "absent": [], "logger": [], "both": []}
        for _ in range(a.runs):  # interleaved, so that a busy moment hits every row alike
            for name, argv in (("shipped", ship), ("absent", absent), ("logger", logger), ("both", both)):
                r = run(argv, a.timeout)
                if name in ("shipped", "absent"):
                    r.cpu -= command_cpu(times_file)
                    times_file.unlink(missing_ok=True)
                if name in ("shipped", "both"):
                    check_shipped(rep, name, r, n)
                elif r.status != 0:
                    rep.fail(f"{name}: ended with {r.status}: {r.err[-300:]!r}")
                runs[name].append(r)
    finally:
        tcp.stop()
    per_m = 1_000_000 / n
    # The fastest run of each row, and the least CPU any of its runs took.
    best = {k: dataclasses.replace(min(v, key=lambda r: r.wall), cpu=min(r.cpu for r in v))
            for k, v in runs.items()}
    s, ab, lg = best["shipped"], best["absent"], best["logger"]
    rep.section(f"Throughput: `seq {n}` ({n:,} short lines), stdout on /dev/null, best of {a.runs}")
    rep.add("shipped to null_sink, plaintext", rate(n, s.wall))
    rep.add("  client CPU (user+sys) per 1,000,000 lines", f"{s.cpu * per_m:.3f} s", "≤ 0.3 s",
            s.cpu * per_m <= 0.3)
    rep.add(f"connection absent (-server {a.absent})", rate(n, ab.wall))
    rep.add("  client CPU (user+sys) per 1,000,000 lines", f"{ab.cpu * per_m:.3f} s")
    diag = next((ln for ln in ab.err.decode(errors="replace").splitlines() if "morvix server" in ln), None)
    rep.add("  the client said", diag or f"(no connection failure reported: {ab.err[-120:]!r})")
    rep.add("shipped / absent rate", f"{ab.wall / s.wall:.2f}", "≥ 0.8", ab.wall / s.wall >= 0.8)
    rep.add("logger -T to a TCP sink", rate(n, lg.wall))
    rep.add("shipped / logger -T rate", f"{lg.wall / s.wall:.2f}", "≥ 3", lg.wall / s.wall >= 3)
    rep.add("both streams at once, to null_sink", rate(n, best["both"].wall))


def bench_startup(a, rep, client, plain_port, tls_port, cert_file, cert_dir):
    runs = {
        "bash": (["/bin/bash", "-c", "true"], None),
        "plain": ([str(client), "-server", f"127.0.0.1:{plain_port}", "-no-tls", "--", "true"], None),
        "tls-file": ([str(client), "-server", f"127.0.0.1:{tls_port}", "--", "true"],
                     dict(base_env(), SSL_CERT_FILE=cert_file)),
        "tls-dir": ([str(client), "-server", f"127.0.0.1:{tls_port}", "--", "true"],
                    dict(base_env(), SSL_CERT_DIR=cert_dir)),
    }
    walls = {k: [] for k in runs}
    for i in range(a.startup_runs):
        for name, (argv, env) in runs.items():
            r = run(argv, a.timeout, env)
            if i == 0 and name != "bash":
                check_shipped(rep, f"start-up {name}", r, 0)
            walls[name].append(r.wall)
    med = {k: statistics.median(v) for k, v in walls.items()}
    rep.section(f"Start-up: wrapping `true`, null_sink up, median of {a.startup_runs}")
    rep.add("bash -c true", ms(med["bash"]))
    rep.add("client, plaintext", ms(med["plain"]))
    added = med["plain"] - med["bash"]
    rep.add("  added over bash -c true", f"{added * 1000:+.2f} ms", "≤ +3 ms", added <= 0.003)
    for name, label in (("tls-file", "SSL_CERT_FILE = system bundle + test CA"),
                        ("tls-dir", "SSL_CERT_DIR = system hashed dir + test CA")):
        rep.add(f"client, TLS, {label}", ms(med[name]))
        added = med[name] - med["plain"]
        rep.add("  added over plaintext", f"{added * 1000:+.2f} ms", "≤ +8 ms", added <= 0.008)


def peak_rss(argv, timeout):
    """(ru_maxrss in KiB, Run) of argv run under GNU time.

    A process started straight from this interpreter would report the
    interpreter's own pages, which its exec inherits as the high-water mark;
    GNU time is small."""
    r = run(["/usr/bin/time", "-f", "@@maxrss %M", *argv], timeout)
    head, _, tail = r.err.rpartition(b"@@maxrss ")
    r.err = head
    return int(tail), r


def bench_memory(a, rep, client, sink_port, tmp):
    long_line = pathlib.Path(tmp) / "long-line"
    long_line.write_bytes(b"x" * a.long_line + b"\n")
    rep.section("Peak RSS (ru_maxrss of the client as waited for), shipped to null_sink")
    for label, cmd, n in (("10 lines", "seq 10", 10), (f"{a.lines:,} lines", f"seq {a.lines}", a.lines),
                          (f"one {a.long_line:,}-byte line", f"cat {long_line}", None)):
        kib, r = peak_rss([str(client), "-server", f"127.0.0.1:{sink_port}", "-no-tls", "--", cmd], a.timeout)
        check_shipped(rep, f"peak RSS, {label}", r, n)
        alone, _ = peak_rss(["/bin/bash", "-c", cmd], a.timeout)
        mib = kib / 1024
        rep.add(label, f"{mib:6.1f} MiB  (the command alone {alone / 1024:.1f} MiB)", "≤ 8 MiB", mib <= 8)


def bench_latency(a, rep, client, sink, tmp):
    arrivals = pathlib.Path(tmp) / "arrivals"
    ticker = pathlib.Path(tmp) / "ticker.py"
    ticker.write_text(TICKER)
    d = null_sink(sink, tmp, "latency-sink", "-arrivals", str(arrivals))
    try:
        r = run([str(client), "-server", f"127.0.0.1:{d.port}", "-no-tls", "--",
                 f"/usr/bin/python3 {ticker} {a.latency_lines} 0.01 0.2"], a.timeout)
    finally:
        d.stop()
    check_shipped(rep, "latency", r, a.latency_lines)
    lat = []
    for row in arrivals.read_text(errors="replace").splitlines():
        m = re.fullmatch(r"(\d+) echo '(\d+)'", row)
        if m:
            lat.append((int(m.group(1)) - int(m.group(2))) / 1e6)
    rep.section(f"Delivery latency: one line every 10 ms, write to arrival at null_sink ({len(lat)} lines)")
    if not lat:
        rep.fail("latency: no line arrived")
        return
    lat.sort()

    def pct(p):
        return lat[min(len(lat) - 1, int(p / 100 * len(lat)))]

    rep.add("p50", f"{pct(50):.3f} ms")
    rep.add("p99", f"{pct(99):.3f} ms", "≤ 1 ms", pct(99) <= 1)
    rep.add("max", f"{lat[-1]:.3f} ms")


def bench_server(a, rep, client, server, tmp):
    n = a.lines
    d = morvix_server(server, tmp, a.server_arg)
    try:
        best = {}
        for _ in range(a.runs):
            for name, cmd in (("one", f"seq {n}"), ("both", f"seq {n // 2} >&2 & seq {n - n // 2}; wait")):
                r = run([str(client), "-server", f"127.0.0.1:{d.port}", "-no-tls", "--", cmd], a.timeout)
                check_shipped(rep, f"morvix-server {name}", r, n)
                best[name] = min(best.get(name, r.wall), r.wall)
    finally:
        d.stop()
    rep.section(f"Into morvix-server ({n:,} lines, plaintext; its standard output on /dev/null, its working "
                f"directory, where a default store lands, temporary), best of {a.runs}")
    rep.add("standard output only", rate(n, best["one"]))
    rep.add("both streams at once", rate(n, best["both"]))


def shared_libraries(client):
    p = subprocess.run(["ldd", str(client)], capture_output=True, text=True, timeout=60)
    return [ln.split()[0] for ln in p.stdout.splitlines() if "=>" in ln]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"),
                    help="build directory holding the client and the server (default build/)")
    ap.add_argument("--sink", help="the null_sink binary (default BUILD/bench/null_sink)")
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3, help="best of this many for each rate")
    ap.add_argument("--startup-runs", type=int, default=200)
    ap.add_argument("--latency-lines", type=int, default=500)
    ap.add_argument("--long-line", type=int, default=10_000_000, help="bytes in the one long line")
    ap.add_argument("--absent", default="?x", help="a -server target that cannot be used at all")
    ap.add_argument("--server-arg", action="append", default=[], help="one more morvix-server argument")
    ap.add_argument("--timeout", type=float, default=300, help="seconds allowed to each run")
    ap.add_argument("--quick", action="store_true", help="tiny sizes: checks that everything runs")
    a = ap.parse_args()
    if a.quick:
        a.lines, a.runs, a.startup_runs, a.latency_lines, a.long_line, a.timeout = 2000, 1, 3, 20, 100_000, 60

    build = pathlib.Path(a.build)
    client = build / "cmd/client/morvix-client"
    server = build / "cmd/server/morvix-server"
    sink = pathlib.Path(a.sink) if a.sink else build / "bench/null_sink"
    for path in (client, server, sink):
        if not os.access(path, os.X_OK):
            print(f"client_bench: missing {path} (build it first)", file=sys.stderr)
            return MISSING

    rep = Report()
    libs = shared_libraries(client)
    print(f"client {client}; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    print(f"shared libraries ({len(libs)}): {' '.join(libs)}")
    with tempfile.TemporaryDirectory(prefix="client_bench.") as tmp:
        key, cert, cert_file, cert_dir = make_pki(tmp)
        plain = null_sink(sink, tmp, "sink")
        tls = None
        try:
            tls = null_sink(sink, tmp, "tls-sink", "-tls-cert", str(cert), "-tls-key", str(key))
            bench_throughput(a, rep, client, plain.port, tmp)
            bench_startup(a, rep, client, plain.port, tls.port, cert_file, cert_dir)
            bench_memory(a, rep, client, plain.port, tmp)
        finally:
            for d in (plain, tls):
                if d is not None:
                    stats = d.stop().decode(errors="replace").strip().splitlines()
                    print(stats[-1] if stats else "null_sink: no output")
        bench_latency(a, rep, client, sink, tmp)
        bench_server(a, rep, client, server, tmp)
    rep.print()
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f} (other work on the machine skews every figure)")
    return 1 if rep.failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        sys.exit(f"client_bench: {e}")
