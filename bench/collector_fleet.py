#!/usr/bin/python3
"""The collector under a fleet's load (a benchmark, not a test: nothing here
runs in CI). One run prints every figure beside its target:

a) held streams: N connections (default 10,000), one SendLog stream each,
   first on bench/null_sink (the baseline), then on the collector:
   each sends one line and stays open for --hold seconds, then all end and
   must all be answered, none cancelled (bench/stream_holder holds them, the
   connections spread over source addresses 127.0.0.1, .2, ... so that the
   limit per source is respected). The collector's threads (/proc/PID/status
   Threads), its RSS before and while they are held (VmRSS) and the KiB that
   one held connection costs; meanwhile a new client's round trip (connect,
   one line, the answer) --probes times, p50/p99; and the CPU (user+system,
   /proc/PID/stat) each takes while the connections are held and idle,
   from after the probes to the end of the hold, as % of one core: a hold
   longer than the keepalive time (60 s) and the open time takes in the
   round of keepalive PINGs. Plaintext and TLS.
b) a burst: --burst-clients morvix-client runs (default 64) each wrapping
   `seq --burst-lines` (100,000) started at once, into SQLite and PostgreSQL;
   every line must be stored; the total rate against the same with
   --few-clients (8).
c) arrivals: --arrivals clients (500) started within one second, each
   wrapping `seq 20`: all answered; each client's time from its start to its
   exit (which follows the answer) p50/p99; SQLite and PostgreSQL.
d) CPU: --cpu-clients clients (8) ship --cpu-lines lines (2,000,000) in
   all; the receiver's user+system time (/proc/PID/stat) per million lines,
   side by side in one run: bench/null_sink (one epoll loop that only counts
   messages), the collector into `-db null:`, and into SQLite.

PostgreSQL is a throw-away server (tests/e2e/pgserver.py), left out when not
installed. The exit status is 1 when a check fails (a line missing, a stream
not answered), never because of a figure.

    /usr/bin/python3 bench/collector_fleet.py [--build build]
    /usr/bin/python3 bench/collector_fleet.py --connections 200 --hold 2 --probes 10 \\
        --burst-lines 2000 --arrivals 50 --cpu-lines 20000      # small: does it all run?
"""
import argparse
import json
import os
import pathlib
import re
import resource
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from pgserver import PgServer, binaries  # noqa: E402

MISSING = 77  # a binary is not built
# The collector's keepalive: a connection silent for this long gets a PING
# (engine/settings.h, keepaliveIdle).
KEEPALIVE_IDLE = 60
CLK_TCK = os.sysconf("SC_CLK_TCK")
PROXY = re.compile(r"proxy", re.IGNORECASE)


def env():
    return {k: v for k, v in os.environ.items() if not PROXY.search(k)}


def raise_nofile():
    """In the child: the open-file soft limit up to the hard one, as the
    collector's service unit gives it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(name + ":"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


class Server:
    """A receiver started on a free loopback port: its stderr is kept in
    `lines`, read as it comes once it said where it listens."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env(), preexec_fn=raise_nofile)
        self.lines = []
        name = os.path.basename(argv[0])
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline, f"{name} did not start"
            line = self.proc.stderr.readline().decode(errors="replace")
            assert line, f"{name} did not start: {self.lines}"
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"listening on (\S+)", line)
            if m:
                self.address = m.group(1)
                break
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.reader.join(timeout=10)


def head_commit():
    """The commit measured, as a figure is read against it."""
    return subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %s"], capture_output=True,
                          text=True, timeout=30).stdout.strip()


class Report:
    def __init__(self):
        self.failed = []

    def row(self, what, measured, target=""):
        print(f"  {what:46} {measured:>22}   {target}", flush=True)

    def check(self, what, ok, detail=""):
        mark = "ok" if ok else "FAILED"
        print(f"  {what:46} {mark:>22}   {detail}", flush=True)
        if not ok:
            self.failed.append(what)

    def exit_status(self):
        """1 when a check failed (said once more at the end), else 0."""
        if self.failed:
            print("failed: " + "; ".join(self.failed))
            return 1
        return 0


def runs(server, db, cert_prefix=""):
    r = subprocess.run([server, "list", "-db", db, "-limit", "1000000", "-json"], capture_output=True,
                       timeout=600, env=env())
    assert r.returncode == 0, r.stderr.decode()
    found = [json.loads(l) for l in r.stdout.splitlines()]
    return [x for x in found if x["certname"].startswith(cert_prefix)]


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Collector(Server):
    def __init__(self, server, db, *extra):
        super().__init__([server, "-listen", "127.0.0.1:0", "-db", db, *extra])
        self.db = db


class Sink(Server):
    """bench/null_sink: one epoll loop that answers every stream and only
    counts messages, the baseline each figure of the collector is held
    against (the memory a held connection takes, what starting the clients
    costs here, CPU per line)."""

    def __init__(self, sink, *extra):
        super().__init__([sink, "-listen", "127.0.0.1:0", *extra])


# --- a) held streams ---------------------------------------------------------

def hold(a, b, server, tls):
    """Holds a.connections streams on `server` (a Collector or a Sink) for
    a.hold seconds, probing new clients' round trips meanwhile; returns
    what it measured."""
    m = {}
    holder = None
    try:
        time.sleep(0.5)  # settled: its threads started, its store open
        m["rss0"], m["threads0"] = status_field(server.pid, "VmRSS"), status_field(server.pid, "Threads")
        argv = [b["holder"], "-target", server.address, "-connections", str(a.connections),
                "-per-source", str(a.per_source), "-parallel", str(a.parallel), "-timeout",
                str(a.hold + 900)] + (["-tls"] if tls else [])
        start = time.monotonic()
        holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env())
        out = []
        while True:
            line = holder.stdout.readline().decode()
            assert line, f"stream_holder ended early: {out} {holder.stderr.read().decode()[-500:]}"
            out.append(line.rstrip())
            if line.startswith("held "):
                break
        m["opened"] = float(re.search(r"open ([\d.]+) s", "\n".join(out)).group(1))
        m["held"] = int(out[-1].split()[1])
        if isinstance(server, Sink):
            time.sleep(1)  # nothing to wait for: it stores nothing
        else:
            # The store has every run with its line: the collector holds them all.
            deadline = time.monotonic() + 120
            while True:
                live = [x for x in runs(b["server"], server.db) if x["ending"] == "running" and x["lines"] == 1]
                if len(live) >= m["held"] or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
        m["peak"], m["threads1"] = status_field(server.pid, "VmRSS"), status_field(server.pid, "Threads")
        probe = subprocess.run([b["holder"], "-target", server.address, "-probe", str(a.probes), "-source",
                                "127.0.1.1", "-timeout", "300"] + (["-tls"] if tls else []),
                               capture_output=True, timeout=400, env=env())
        m["trips"] = [float(t) for t in re.findall(rb"probe ([\d.]+) ms answered", probe.stdout)]
        m["probe"] = (probe.stdout.decode().strip().splitlines() or [probe.stderr.decode()])[-1]
        # The rest of the hold, with the peak of what it costs and the CPU
        # it takes while nothing but keepalive happens.
        until = time.monotonic() + max(0.0, a.hold - m["opened"])
        idle_from, cpu_from = time.monotonic(), cpu_seconds(server.pid)
        while time.monotonic() < until:
            time.sleep(min(1.0, max(0.0, until - time.monotonic())))
            m["peak"] = max(m["peak"], status_field(server.pid, "VmRSS"))
            m["threads1"] = max(m["threads1"], status_field(server.pid, "Threads"))
        idle_to, cpu_to = time.monotonic(), cpu_seconds(server.pid)
        m["idle_window"] = idle_to - idle_from
        m["idle_cpu"] = 100 * (cpu_to - cpu_from) / m["idle_window"] if m["idle_window"] > 0 else float("nan")
        # The PINGs go out from KEEPALIVE_IDLE after the first connection
        # was last heard to as long after the last (plus a second of the
        # collector's rounding); the window takes in the round when it
        # spans all of that.
        first, last = start + KEEPALIVE_IDLE, start + m["opened"] + KEEPALIVE_IDLE + 1
        if idle_from <= first and idle_to >= last:
            m["round"] = "with a keepalive round"
        elif idle_from < last and idle_to > first:
            m["round"] = "with part of a keepalive round"
        else:
            m["round"] = "no keepalive round"
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        rest, _ = holder.communicate(timeout=900)
        rest = rest.decode()
        m["answered"] = int(re.search(r"answered (\d+) failed", rest).group(1))
        m["released"] = float(re.search(r"release ([\d.]+) s", rest).group(1))
        m["last"] = rest.strip().splitlines()[-1] if rest.strip() else ""
        m["per_conn"] = (m["peak"] - m["rss0"]) / max(1, m["held"])
        return m
    finally:
        if holder and holder.poll() is None:
            holder.kill()
            holder.wait(timeout=30)


def held(a, rep, b, tmp, tls):
    name = "TLS" if tls else "plaintext"
    db = os.path.join(tmp, f"held-{name}.db")
    extra = ["-tls-cert", b["cert"], "-tls-key", b["key"]] if tls else []
    # The bare sink first, in the same run: what a connection costs on any
    # HTTP/2 server here, the baseline the collector's cost is held against.
    sink = Sink(b["sink"], *extra)
    try:
        base = hold(a, b, sink, tls)
    finally:
        sink.stop()
    c = Collector(b["server"], db, *extra)
    try:
        m = hold(a, b, c, tls)
    finally:
        c.stop()
    endings = {}
    for x in runs(b["server"], db, "holder"):
        endings[x["ending"]] = endings.get(x["ending"], 0) + 1
    print(f"a) {a.connections} held streams, one connection each, {name}:")
    rep.row("opened (and their line read) in", f"{m['opened']:.1f} s")
    rep.row("held by the collector", f"{m['held']} / {a.connections}", "target: all")
    rep.row("collector threads idle / held", f"{m['threads0']} / {m['threads1']}",
            f"target: <= 2 per core and a few ({2 * os.cpu_count() + 6})")
    rep.row("collector RSS idle / held (peak)", f"{m['rss0'] / 1024:.1f} / {m['peak'] / 1024:.1f} MiB",
            "target: <= 160 MiB in plaintext" if not tls else "")
    rep.row("KiB per held connection: null_sink", f"{base['per_conn']:.1f}", f"(held {base['held']})")
    rep.row("KiB per held connection: collector", f"{m['per_conn']:.1f}",
            "target: <= 16 in plaintext (gRPC runtime: ~36)")
    if base["per_conn"] > 0:
        rep.row("collector / null_sink per connection", f"{m['per_conn'] / base['per_conn']:.2f}x")
    rep.row(f"new client round trip while held ({len(base['trips'])}): null_sink",
            f"p50 {pct(base['trips'], 50):.1f} / p99 {pct(base['trips'], 99):.1f} ms")
    rep.row(f"new client round trip while held ({len(m['trips'])}): collector",
            f"p50 {pct(m['trips'], 50):.1f} / p99 {pct(m['trips'], 99):.1f} ms", "target: p99 <= 100 ms")
    rep.row(f"idle CPU with {base['held']} held: null_sink", f"{base['idle_cpu']:.2f}% of a core",
            f"({base['idle_window']:.0f} s)")
    rep.row(f"idle CPU with {m['held']} held: collector", f"{m['idle_cpu']:.2f}% of a core",
            f"target: < 0.5% of a core ({m['idle_window']:.0f} s, {m['round']})")
    rep.row("all ended, answers read in", f"{m['released']:.1f} s")
    rep.check(f"{name}: every held stream answered", m["answered"] == a.connections and m["held"] == a.connections,
              f"answered {m['answered']}; {m['last']}")
    rep.check(f"{name}: no run cancelled or broken",
              endings.get("answered", 0) == a.connections and len(endings) == 1, str(endings))
    rep.check(f"{name}: every probe answered", len(m["trips"]) == a.probes, m["probe"])


# --- clients -----------------------------------------------------------------

def spawn_client(b, address, cert, command, errpath):
    """A morvix-client run, its output on /dev/null and its diagnostics in
    errpath; returns (pid, pidfd)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, errpath, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    pid = os.posix_spawn(b["client"], [b["client"], "-server", address, "-no-tls", "-cert", cert, "--", command],
                         env(), file_actions=actions)
    return pid, os.pidfd_open(pid)


def clients(b, address, tmp, count, lines, spread, tag, timeout):
    """Starts `count` clients spread evenly over `spread` seconds, each
    wrapping `seq lines`. Returns (wall seconds from the first start to the
    last exit, [each client's start-to-exit seconds], [each one's
    diagnostics])."""
    started, ended, fds = {}, {}, {}
    poller = select.poll()
    t0 = time.monotonic()
    deadline = t0 + spread + timeout

    def reap(wait_ms):
        for fd, _ in poller.poll(wait_ms):
            pid = fds.pop(fd)
            ended[pid] = time.monotonic()
            poller.unregister(fd)
            os.close(fd)
            os.waitpid(pid, 0)

    errs = {}
    for i in range(count):
        at = t0 + (spread * i / count if count > 1 else 0)
        reap(0)
        while time.monotonic() < at:
            reap(max(0, int((at - time.monotonic()) * 1000)))
        err = os.path.join(tmp, f"{tag}-{i}.err")
        pid, fd = spawn_client(b, address, f"{tag}{i}", f"seq {lines}", err)
        started[pid] = time.monotonic()
        errs[pid] = err
        fds[fd] = pid
        poller.register(fd, select.POLLIN)
    while fds and time.monotonic() < deadline:
        reap(1000)
    for fd, pid in list(fds.items()):  # out of time
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
    took = max(ended.values(), default=time.monotonic()) - t0
    times = [ended[p] - started[p] for p in ended]
    diags = [pathlib.Path(errs[p]).read_bytes() for p in started]
    return took, times, diags


def stores(a, tmp, pg, name):
    out = [("SQLite", os.path.join(tmp, f"{name}.db"))]
    if pg:
        out.append(("PostgreSQL", pg.create_db(name)))
    return out


def check_stored(rep, b, db, what, tag, count, lines, diags):
    got = runs(b["server"], db, tag)
    answered = sum(1 for d in diags if f'received {lines} line'.encode() in d)
    stored = sum(x["lines"] for x in got)
    rep.check(f"{what}: every client answered", answered == count, f"{answered} / {count}")
    rep.check(f"{what}: every line stored", stored == count * lines and len(got) == count
              and all(x["ending"] == "answered" for x in got), f"{stored} / {count * lines} in {len(got)} runs")


# --- b) burst ----------------------------------------------------------------

def burst(a, rep, b, tmp, pg):
    print(f"b) {a.burst_clients} clients x {a.burst_lines} lines at once, against {a.few_clients} clients:")
    for name, db in stores(a, tmp, pg, "burst"):
        rates = {}
        for count in (a.few_clients, a.burst_clients):
            tag = f"burst{count}-"
            c = Collector(b["server"], db)
            try:
                took, _, diags = clients(b, c.address, tmp, count, a.burst_lines, 0, tag, a.timeout)
            finally:
                c.stop()
            rates[count] = count * a.burst_lines / took
            rep.row(f"{name}: {count} clients", f"{rates[count]:,.0f} lines/s", f"({took:.1f} s)")
            check_stored(rep, b, db, f"{name}, {count} clients", tag, count, a.burst_lines, diags)
        ratio = rates[a.burst_clients] / rates[a.few_clients]
        rep.row(f"{name}: rate {a.burst_clients} / {a.few_clients} clients", f"{ratio:.2f}",
                "target: >= 0.8 (no collapse under many clients)")


# --- c) arrivals -------------------------------------------------------------

def arrivals(a, rep, b, tmp, pg):
    print(f"c) {a.arrivals} clients started within one second, 20 lines each:")
    # The same arrivals against a server that does nothing: on a small
    # machine most of a client's time is its own start, not the collector.
    sink = Sink(b["sink"])
    try:
        _, times, _ = clients(b, sink.address, tmp, a.arrivals, 20, 1.0, "baseline-", a.timeout)
    finally:
        sink.stop()
    ms = [t * 1000 for t in times]
    rep.row("null_sink (baseline): start to answer", f"p50 {pct(ms, 50):.0f} / p99 {pct(ms, 99):.0f} ms")
    for name, db in stores(a, tmp, pg, "arrivals"):
        c = Collector(b["server"], db)
        try:
            _, times, diags = clients(b, c.address, tmp, a.arrivals, 20, 1.0, "arrival-", a.timeout)
        finally:
            c.stop()
        ms = [t * 1000 for t in times]
        rep.row(f"{name}: start to answer", f"p50 {pct(ms, 50):.0f} / p99 {pct(ms, 99):.0f} ms",
                "target: p99 <= 1000 ms")
        check_stored(rep, b, db, f"{name}, arrivals", "arrival-", a.arrivals, 20, diags)


# --- d) CPU per million lines ------------------------------------------------

def cpu(a, rep, b, tmp):
    n = a.cpu_clients
    each = a.cpu_lines // n
    print(f"d) {n} clients x {each} lines: CPU (user+system) of the receiver, side by side:")
    per = {}
    for name, make in (("null_sink", lambda: Sink(b["sink"])),
                       ("null:", lambda: Collector(b["server"], "null:")),
                       ("SQLite", lambda: Collector(b["server"], os.path.join(tmp, "cpu.db")))):
        c = make()
        try:
            before = cpu_seconds(c.pid)
            took, _, diags = clients(b, c.address, tmp, n, each, 0, "cpu-", a.timeout)
            used = cpu_seconds(c.pid) - before
        finally:
            c.stop()
        per[name] = used * 1_000_000 / (each * n)
        rep.row(f"into {name}", f"{per[name]:.3f} s per 1M lines", f"({each * n / took:,.0f} lines/s)")
        rep.check(f"{name}: every client answered",
                  all(f"received {each} lines".encode() in d for d in diags),
                  diags[0].decode(errors="replace").strip().splitlines()[-1] if diags[0] else "")
    if per["null_sink"]:
        ratio = per["null:"] / per["null_sink"]
        rep.row("collector into null: / null_sink", f"{ratio:.1f}x", "target: <= 4x")
    rep.row("SQLite / null: CPU", f"{per['SQLite'] / per['null:']:.2f}" if per["null:"] else "n/a")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"))
    ap.add_argument("--connections", type=int, default=10_000, help="a) held streams")
    ap.add_argument("--per-source", type=int, default=500, help="a) connections per source address")
    ap.add_argument("--parallel", type=int, default=200, help="a) connections being set up at once")
    ap.add_argument("--hold", type=float, default=60, help="a) seconds the streams are held")
    ap.add_argument("--probes", type=int, default=50, help="a) new clients' round trips while held")
    ap.add_argument("--no-tls", action="store_true", help="a) plaintext only")
    ap.add_argument("--burst-clients", type=int, default=64)
    ap.add_argument("--few-clients", type=int, default=8)
    ap.add_argument("--burst-lines", type=int, default=100_000)
    ap.add_argument("--arrivals", type=int, default=500)
    ap.add_argument("--cpu-lines", type=int, default=2_000_000, help="d) lines in all")
    ap.add_argument("--cpu-clients", type=int, default=8, help="d) clients sending them at once")
    ap.add_argument("--no-postgres", action="store_true")
    ap.add_argument("--only", default="abcd", help="which parts to run, e.g. ad")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds allowed to one set of clients")
    a = ap.parse_args()
    build = pathlib.Path(a.build)
    b = {"server": str(build / "cmd" / "server" / "morvix-server"),
         "client": str(build / "cmd" / "client" / "morvix-client"),
         "holder": str(build / "bench" / "stream_holder"),
         "sink": str(build / "bench" / "null_sink")}
    for p in b.values():
        if not os.path.exists(p):
            print(f"missing: {p} (ninja -C {build} morvix-server morvix-client stream_holder null_sink)", file=sys.stderr)
            return MISSING
    raise_nofile()
    rep = Report()
    tmp = tempfile.mkdtemp(prefix="morvix-fleet-")
    pg = None
    try:
        commit = head_commit()
        print(f"collector: {b['server']} ({commit}); {os.cpu_count()} cores; open-file limit "
              f"{resource.getrlimit(resource.RLIMIT_NOFILE)[1]}")
        if "a" in a.only:
            b["cert"], b["key"] = make_cert(tmp)
            for tls in (False,) if a.no_tls else (False, True):
                held(a, rep, b, tmp, tls)
        if set("bc") & set(a.only) and not a.no_postgres and binaries():
            pg = PgServer()
        if "b" in a.only:
            burst(a, rep, b, tmp, pg)
        if "c" in a.only:
            arrivals(a, rep, b, tmp, pg)
        if "d" in a.only:
            cpu(a, rep, b, tmp)
    finally:
        if pg:
            pg.stop()
        subprocess.run(["rm", "-rf", tmp], timeout=300)
    return rep.exit_status()


if __name__ == "__main__":
    sys.exit(main())
