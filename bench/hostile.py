#!/usr/bin/python3
"""Hostile peers against the collector, each beside a real client (a
benchmark, not a test: nothing here runs in CI; tests/e2e/test_hostile.py,
test_web_limits.py, test_health.py and test_collector_limits.py make the
same attacks at a small size).

Every attack gets a fresh collector (SQLite in a temporary directory,
loopback only, its web view on for /metrics and /healthz). On it, first the
control: morvix-client wrapping `echo one; echo two` started every second
from 127.0.0.1 for --control seconds, with no attack. Then the attack runs
for --seconds while the same client goes on being started every second;
attackers use 127.0.0.2 and up. A client's time is from its start to its
exit, which follows the collector's answer.

  unfinished  5 connections x 100 streams, each announcing a 4 MiB message
              and sending what flow control lets it: RSS <= -unfinished-mib
              + 64 MiB during, back within 2x of idle within 30 s after
  silent      20 addresses x 100 streams that send nothing, against
              -max-streams 2000: the real client (another address) is
              answered from the reserve; p99 <= 100 ms
  idle        19,400 connections (2,000 with --quick) that say their
              preface and nothing more, 1,000 an address, under a
              -max-connections they fit below (idle ones are shed a tenth
              short of it); those closed are opened again: the real client
              is answered, p99 <= 100 ms
  reset       streams opened and reset at 2,000/s, each connection from the
              next of 254 addresses once sent away, and beside them one
              stream a second held 3 s (long enough to become a run) and
              then reset: a real `exit 3` run's hook fires, no run of a
              reset stream is kept, as failed (`list -json -failed`) or at
              all, the collector's stderr stays small (<= 64 KiB)
  hpack       20 connections at a time (4 with --quick), new ones while the
              attack lasts, that never acknowledge the collector's SETTINGS,
              so the 4 KiB header table stays theirs: one 4,000-byte header
              put in it once, then named three times (3 bytes) in every
              request, for a method that does not exist: each connection
              closed by the 10 s handshake deadline, so the collector's CPU
              per attacker connection is at most 10 s (its life on one
              core); p99 <= 100 ms
  web         128 live views (16 users x 8, from 8 addresses) and slow
              requests (a byte a second, 40 an address) on the HTTPS web
              view with users: an authorised GET answers 200 throughout
  smuggle     requests hiding another one (a GET's body, chunked GET,
              Transfer-Encoding with Content-Length, two Content-Lengths),
              over and over: each answered 400 and its connection closed
  diskfull    the store's file cannot grow (RLIMIT_FSIZE set on the running
              collector): a run in flight ends broken, the hook hears of it,
              /healthz answers 503; the limit lifted, /healthz says ok and
              new runs are stored

In every row, every client the collector answered (it exited 0 and said the
answer: received 2 lines; shipping never changes a client's exit status, so
exit 0 alone is not enough) must have its run, answered, with its 2 lines in
the store (`morvix-server list -json`). The control runs before each attack,
on that attack's collector, with its flags. The exit status is 1 when a row
fails.

    /usr/bin/python3 bench/hostile.py [--build build] [--seconds 30] [--only reset,hpack]
    /usr/bin/python3 bench/hostile.py --quick          # 5 s each, smaller counts: does it all run?
"""
import argparse
import json
import os
import pathlib
import resource
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ATTACKS = ("unfinished", "silent", "idle", "reset", "hpack", "web", "smuggle", "diskfull")
CLK_TCK = os.sysconf("SC_CLK_TCK")
COMMAND = "echo one; echo two"
# What is running, to be ended on the way out (also on Ctrl-C).
LIVE = []


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(name + ":"))


def own_cpu():
    """This process's user+system seconds (the attackers'; not the clients')."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def http_get(url, timeout=10):
    """(status, body) of a plain GET."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.read().decode(errors="replace")


def metrics(web):
    """The collector's /metrics samples by name (with labels)."""
    _, body = http_get(web + "/metrics")
    return {k: float(v) for k, v in (l.rsplit(" ", 1) for l in body.splitlines() if l and l[0] != "#")}


class Collector:
    """morvix-server (tests/e2e's Server) on a fresh SQLite store, its
    open-file limit raised to the hard one, and its web view."""

    def __init__(self, tmp, *args, web=("-http", "127.0.0.1:0")):
        self.server = Server(*args, *web, db=str(tmp / "runs.db"), show=False)
        LIVE.append(self.server.kill)
        self.pid, self.address, self.db = self.server.proc.pid, self.server.address, self.server.db
        _, hard = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (hard, hard))
        self.web = web_address(self.server) if web else None

    def rss(self):
        return status_field(self.pid, "VmRSS") / 1024

    def cpu(self):
        return cpu_seconds(self.pid)

    def stderr_bytes(self):
        return sum(len(l.encode()) + 1 for l in self.server.err)

    def runs(self, *flags):
        r = subprocess.run([str(SERVER), "list", "-db", self.db, "-limit", "1000000", "-json", *flags],
                           capture_output=True, timeout=120, env=clean_env())
        assert r.returncode == 0, r.stderr.decode()
        return [json.loads(l) for l in r.stdout.splitlines()]

    def stop(self):
        self.server.kill()


class Results:
    results = ()  # (certname, seconds, exit status, stderr)

    def answered(self):
        return [r for r in self.results if r[2] == 0 and 'Resp: message:"received 2 lines"' in r[3]]

    def ms(self):
        return [r[1] * 1000 for r in self.results]


class Ticks(Results):
    """morvix-client wrapping COMMAND, started every second from 127.0.0.1
    (the collector's address) until stopped; each one timed from its start
    to its exit, within 60 s. (In a process of its own: see Ticker.)"""

    def __init__(self, client, address, tag, every=1.0):
        self.client, self.address, self.tag, self.every = client, address, tag, every
        self.results = []
        self.lock = threading.Lock()
        self.clients = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        n, at = 0, time.monotonic()
        while not self.stopped.is_set():
            self.one(f"{self.tag}-{n:03}", COMMAND)
            n += 1
            at += self.every
            self.stopped.wait(max(0.0, at - time.monotonic()))

    def one(self, cert, command):
        def run():
            started = time.monotonic()
            p = subprocess.Popen([self.client, "-server", self.address, "-no-tls", "-cert", cert, "--", command],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                rc = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=30)
                rc = None
            took = time.monotonic() - started
            err = p.stderr.read().decode(errors="replace") if rc is not None else "no exit within 60 s"
            p.stderr.close()
            with self.lock:
                self.results.append((cert, took, rc, err))

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.clients.append(t)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for t in self.clients:
            t.join(timeout=90)
        return self


def tick_main(address, tag):
    """The timed clients' process: a line "CERT<tab>COMMAND" on standard
    input starts one more; at its end, the results as JSON."""
    t = Ticks(os.path.join(os.environ["MORVIX_BUILD_DIR"], "cmd", "client", "morvix-client"), address, tag)
    for line in sys.stdin:
        t.one(*line.rstrip("\n").split("\t", 1))
    print(json.dumps(t.stop().results))


class Ticker(Results):
    """Ticks in a process of its own, so that the attackers here (Python,
    one lock for all threads) do not delay noticing a client's exit."""

    def __init__(self, address, tag):
        self.proc = subprocess.Popen([sys.executable, __file__, "--tick", address, tag], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=clean_env())
        LIVE.append(self.proc.kill)

    def one(self, cert, command):
        self.proc.stdin.write(f"{cert}\t{command}\n".encode())
        self.proc.stdin.flush()

    def stop(self):
        out, _ = self.proc.communicate(timeout=150)
        self.results = [tuple(r) for r in json.loads(out)]
        return self


def timed(address, tag, seconds):
    t = Ticker(address, tag)
    time.sleep(seconds)
    return t.stop()


class Sampler:
    """The collector's RSS (MiB) and its threads, sampled every 0.1 s while
    it runs: their peaks."""

    def __init__(self, c):
        self.c, self.peak, self.threads = c, c.rss(), status_field(c.pid, "Threads")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopped.wait(0.1):
            try:
                self.peak = max(self.peak, self.c.rss())
                self.threads = max(self.threads, status_field(self.c.pid, "Threads"))
            except (OSError, StopIteration):
                return

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self


class Row:
    def __init__(self, name, must):
        self.name, self.must = name, must
        self.cols = {}
        self.notes = []
        self.failed = []

    def note(self, text):
        self.notes.append(text)

    def check(self, ok, text):
        if not ok:
            self.failed.append(text)
        return ok


class Bench:
    def __init__(self, a):
        self.a = a
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="morvix-hostile-"))
        self.rows = []

    def dir(self, name):
        d = self.tmp / name
        d.mkdir()
        return d

    def control(self, c, row):
        """The timed client on `c` with no attack."""
        row.control = timed(c.address, "control", self.a.control)
        ms = row.control.ms()
        row.cols["control"] = f"{pct(ms, 50):.0f}/{pct(ms, 99):.0f}"

    def begin(self, c, row, rss_before=None):
        """The control on `c` (unless done), then the attack's clock: the
        timed clients start, the collector's RSS and CPU are taken."""
        if not hasattr(row, "control"):
            self.control(c, row)
        time.sleep(0.5)
        row.rss_before, row.cpu_before = rss_before or c.rss(), c.cpu()
        row.sampler = Sampler(c)
        row.own_cpu = own_cpu()
        row.started = time.monotonic()
        return Ticker(c.address, "real")

    def end(self, c, row, ticker, p99=None):
        """The attack's clock stops: the clients' figures, the collector's
        CPU and RSS, and every answered client's run looked up in the
        store."""
        ticker.stop()
        row.cpu = c.cpu() - row.cpu_before
        row.own_cpu = own_cpu() - row.own_cpu
        row.sampler.stop()
        row.took = time.monotonic() - row.started
        # (A client started for a failure of its own is not one of them.)
        real = [r for r in ticker.results if r[0].startswith("real-")]
        ms = [r[1] * 1000 for r in real]
        row.cols["clients"] = f"{pct(ms, 50):.0f}/{pct(ms, 99):.0f}"
        answered = [r for r in ticker.answered() if r in real]
        row.cols["answered"] = f"{len(answered)}/{len(real)}"
        row.cols["cpu"] = f"{row.cpu:.1f}"
        row.cols["rss"] = f"{row.rss_before:.0f}/{row.sampler.peak:.0f}/{c.rss():.0f}"
        if p99 is not None:
            row.check(len(answered) == len(real) and real,
                      f"real clients answered: {len(answered)} of {len(real)}"
                      + "".join(f"; {r[0]}: exit {r[2]}: {r[3].strip()[-160:]}"
                                for r in real if r not in answered)[:600])
            if not row.check(pct(ms, 99) <= p99, f"client p99 {pct(ms, 99):.0f} ms > {p99} ms") and \
                    pct(row.control.ms(), 99) > p99:
                row.note(f"the control's p99 is past {p99} ms too: the machine, not only the attack")
        return ticker

    def kept(self, c, row, *tickers):
        """Every client answered (it exited 0 and the collector's answer
        said it received both lines: shipping never changes the client's
        exit status) has its run, answered, with its 2 lines."""
        runs = {r["certname"]: r for r in c.runs()}
        done = [r[0] for t in tickers for r in t.answered()]
        if self.a.verbose:
            for t in tickers:
                for r in t.results:
                    print(f"  {r[0]}: {r[1] * 1000:.0f} ms, exit {r[2]}, {r[3].strip()[-200:]!r}; "
                          f"stored {runs.get(r[0])}", flush=True)
        lost = [cert for cert in done if cert not in runs or (runs[cert]["ending"], runs[cert]["lines"])
                != ("answered", 2)]
        row.check(not lost, f"answered runs lost or short: {lost[:5]} ({len(lost)})")
        return runs


# --- unfinished messages -------------------------------------------------------------------------

def unfinished(b):
    budget = 64
    row = Row("unfinished", f"RSS <= {budget} (-unfinished-mib) + 64 MiB during; <= 2x idle within 30 s after")
    c = Collector(b.dir("unfinished"), "-unfinished-mib", str(budget))
    ticker = b.begin(c, row)
    idle = row.rss_before
    attackers = [Attacker(c.address, source=f"127.0.0.{2 + i}") for i in range(5)]
    sent = 0
    try:
        for a in attackers:
            for _ in range(100):
                a.conn.send_data(a.open(), b"\x00" + (4 << 20).to_bytes(4, "big"))
            a.flush()
        while time.monotonic() - row.started < b.a.seconds:
            for a in attackers:
                for sid in list(a.conn.streams):
                    try:
                        room = min(a.conn.local_flow_control_window(sid), a.conn.max_outbound_frame_size)
                        if room > 0:
                            a.conn.send_data(sid, b"x" * room)
                            sent += room
                    except h2.exceptions.StreamClosedError:
                        pass
                a.flush()
                a.pump(0.02)
        b.end(c, row, ticker)
    finally:
        for a in attackers:
            a.close()
    # Memory back: within 30 s of the attackers' going.
    gone = time.monotonic()
    while c.rss() > 2 * idle and time.monotonic() - gone < 30:
        time.sleep(0.5)
    after = c.rss()
    row.cols["rss"] = f"{idle:.0f}/{row.sampler.peak:.0f}/{after:.0f}"
    row.note(f"attackers sent {sent / 2**20:.0f} MiB of 2,000 MiB announced; RSS back to {after:.0f} MiB "
             f"in {time.monotonic() - gone:.1f} s")
    row.check(sent > budget * 2**20, f"the attack sent only {sent / 2**20:.0f} MiB (the budget: {budget})")
    row.check(row.sampler.peak <= budget + 64, f"peak RSS {row.sampler.peak:.0f} MiB > {budget + 64}")
    row.check(after <= 2 * idle, f"RSS {after:.0f} MiB 30 s after, idle {idle:.0f}")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- silent streams ------------------------------------------------------------------------------

def silent(b):
    row = Row("silent", "real clients from another address answered; p99 <= 100 ms")
    c = Collector(b.dir("silent"), "-max-streams", "2000")
    ticker = b.begin(c, row)
    attackers = [Attacker(c.address, source=f"127.0.0.{2 + i}") for i in range(20)]
    try:
        for a in attackers:
            for _ in range(100):
                a.open(b"silent")
            a.flush()
        seen = {}
        while time.monotonic() - row.started < b.a.seconds:
            for a in attackers:
                a.pump(0.01)
            if time.monotonic() - row.started > b.a.seconds / 2 and not seen:
                seen = metrics(c.web)
        b.end(c, row, ticker, p99=100)
        refused = sum(1 for a in attackers for e in a.events
                      if isinstance(e, h2.events.ResponseReceived) and (b"grpc-status", b"8") in e.headers)
    finally:
        for a in attackers:
            a.close()
    held = seen.get("morvix_streams_open", 0)
    reserve = seen.get('morvix_streams_refused_total{reason="reserve"}', 0)
    row.note(f"silent streams held {held:.0f}, refused {refused} (metrics at half time: refused past the reserve "
             f"{reserve:.0f})")
    row.check(held >= 1800, f"the attackers held only {held:.0f} streams")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- idle connections ----------------------------------------------------------------------------

def idle(b):
    n = 2000 if b.a.quick else 19400
    per = 1000
    row = Row("idle", f"{n:,} idle connections: real clients answered; p99 <= 100 ms")
    # Shedding of idle connections starts a tenth below -max-connections:
    # all of these fit under it.
    c = Collector(b.dir("idle"), "-max-connections", str(int((n + 100) / 0.9) + 1))
    b.control(c, row)
    host, port = c.address.rsplit(":", 1)
    sel = selectors.DefaultSelector()
    socks = {}
    closed = failed = 0

    def connect(i):
        s = socket.socket()
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((f"127.0.1.{1 + i // per}", 0))
        s.settimeout(10)
        s.connect((host, int(port)))
        s.sendall(PREFACE + SETTINGS_ACK)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        socks[i] = s

    rss0 = c.rss()
    opening = time.monotonic()
    try:
        for i in range(n):
            try:
                connect(i)
            except OSError:
                failed += 1
        opened = time.monotonic() - opening
        # The clock starts once they are all open.
        ticker = b.begin(c, row, rss_before=rss0)
        seen = {}
        while time.monotonic() - row.started < b.a.seconds:
            for key, _ in sel.select(0.2):
                s, i = key.fileobj, key.data
                try:
                    if s.recv(65536):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                sel.unregister(s)
                s.close()
                del socks[i]
                closed += 1
                try:
                    connect(i)
                except OSError:
                    failed += 1
            if time.monotonic() - row.started > b.a.seconds / 2 and not seen:
                seen = metrics(c.web)
        b.end(c, row, ticker, p99=100)
    finally:
        for s in socks.values():
            s.close()
        sel.close()
    held = seen.get("morvix_connections_open", 0)
    row.note(f"{n - failed:,} opened in {opened:.1f} s; the collector held {held:.0f}; closed by it {closed}, "
             f"failed to connect {failed}; {row.sampler.threads} threads")
    row.check(held >= n, f"the collector held only {held:.0f} connections of {n}")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- rapid reset ---------------------------------------------------------------------------------

def reset(b):
    rate = 2000
    row = Row("reset", f"{rate:,} streams/s opened and reset: a real exit 3 run's hook fires; "
                       "no reset stream's run failed; stderr small")
    d = b.dir("reset")
    hooks = d / "hooks"
    hooks.mkdir()
    c = Collector(d, "-on-failure", f"{hook_script(d)} {hooks}")
    ticker = b.begin(c, row)
    sent = calmed = refused = connections = 0
    genuine = False
    sources = [f"127.0.2.{i}" for i in range(1, 255)]
    # Beside the flood, one stream a second held long enough to become a
    # run (a silent stream does after 2 s), then reset: its run must go
    # again, not stay as a failure.
    linger = Attacker(c.address, source="127.0.0.3")
    linger.sock.setblocking(False)
    held, lingered, last, seen = [], 0, 0.0, []
    a = None
    try:
        while time.monotonic() - row.started < b.a.seconds:
            now = time.monotonic()
            if not genuine and now - row.started > b.a.seconds / 2:
                ticker.one("genuine-failure", "echo one; exit 3")
                genuine = True
                seen = [r for r in c.runs() if r["certname"] == "lingering"]
            if now - last >= 1:
                held.append((linger.open(b"lingering"), now))
                last = now
            while held and now - held[0][1] >= 3:
                linger.conn.reset_stream(held.pop(0)[0])
                lingered += 1
            linger.flush()
            drain(linger)
            if a is None:
                try:
                    a = Attacker(c.address, source=sources[connections % len(sources)])
                    connections += 1
                    a.sock.setblocking(False)
                except OSError:
                    refused += 1
                    time.sleep(0.005)
                    continue
            due = int((time.monotonic() - row.started) * rate) - sent
            try:
                for i in range(min(due, 200)):
                    a.conn.reset_stream(a.open())
                    sent += 1
                a.flush()
                over = not drain(a)
            except (OSError, h2.exceptions.ProtocolError):
                over = True
            if over:
                if any(isinstance(e, h2.events.ConnectionTerminated) and e.error_code == 11 for e in a.events):
                    calmed += 1
                else:
                    refused += 1
                a.close()
                a = None
            elif due < 200:
                time.sleep(0.005)
        for sid, _ in held:
            linger.conn.reset_stream(sid)
            lingered += 1
        linger.flush()
        b.end(c, row, ticker)
    finally:
        if a:
            a.close()
        linger.close()
    fails = [r for r in ticker.results if r[0] == "genuine-failure"]
    row.check(fails and fails[0][2] == 3, f"the genuine failure's client: {fails}")
    deadline = time.monotonic() + 20
    while not list(hooks.glob("*.env")) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)  # any more hooks: there should be none
    heard = [dict(l.split("=", 1) for l in p.read_text().splitlines()) for p in hooks.glob("*.env")]
    row.check([(h.get("MORVIX_CERTNAME"), h.get("MORVIX_EXIT_STATUS")) for h in heard] == [("genuine-failure", "3")],
              f"hooks heard: {[(h.get('MORVIX_CERTNAME'), h.get('MORVIX_ENDING')) for h in heard][:5]}")
    failed = c.runs("-failed")
    row.check([r["certname"] for r in failed] == ["genuine-failure"],
              f"failed runs: {[(r['certname'], r['ending']) for r in failed][:5]} ({len(failed)})")
    err = c.stderr_bytes()
    deadline = time.monotonic() + 10
    while (left := [r for r in c.runs() if r["certname"] == "lingering"]) and time.monotonic() < deadline:
        time.sleep(0.2)
    row.note(f"streams opened and reset {sent:,} ({sent / row.took:,.0f}/s) on {connections} connections: "
             f"{calmed} sent away (ENHANCE_YOUR_CALM), {refused} refused or closed; collector stderr {err:,} "
             f"bytes; hooks {len(heard)}; failed runs {len(failed)}")
    row.note(f"streams held up to 3 s then reset: {lingered}; their runs seen at half time {len(seen)}, "
             f"left at the end {len(left)}")
    row.check(seen, "no held stream became a run: the reset of a run was not tried")
    row.check(not left, f"runs of reset streams kept: {[(r['id'], r['ending']) for r in left]}")
    row.check(sent >= rate * b.a.seconds * 0.8, f"only {sent} streams reset in {b.a.seconds} s")
    row.check(calmed > 0, "no attacker connection was sent away")
    row.check(err <= 64 << 10, f"collector stderr {err} bytes > 64 KiB")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


def drain(a):
    """Reads what the collector sent an attacker (non-blocking); False once
    it closed the connection or sent it away."""
    while True:
        try:
            chunk = a.sock.recv(65536)
        except BlockingIOError:
            break
        if not chunk:
            return False
        a.events += a.conn.receive_data(chunk)
    if any(isinstance(e, h2.events.ConnectionTerminated) for e in a.events):
        return False
    data = a.conn.data_to_send()
    if data:
        a.sock.sendall(data)
    return True


# --- HPACK table reuse before the SETTINGS acknowledgement ---------------------------------------

def hpack_int(value, prefix_bits, first):
    """An HPACK integer with `first`'s high bits above a prefix of
    prefix_bits bits."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = bytearray([first | top]), value - top
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def hpack_literal(name, value, indexed_name=None, index=False):
    """A literal field, without indexing (or with incremental indexing)."""
    out = hpack_int(indexed_name, 6 if index else 4, 0x40 if index else 0) if indexed_name else \
        bytes([0x40 if index else 0]) + hpack_int(len(name), 7, 0) + name
    return out + hpack_int(len(value), 7, 0) + value


def headers_frame(sid, block):
    return len(block).to_bytes(3, "big") + b"\x01\x05" + sid.to_bytes(4, "big") + block  # END_STREAM|END_HEADERS


class TableReuser:
    """A connection that says its preface and SETTINGS but never
    acknowledges the collector's, so the 4 KiB header table its SETTINGS
    take away stays usable. Its first request puts a 4,000-byte header into
    the table; every request then names it three times (3 bytes that decode
    to 12 KB, under the 16 KiB limit on a request's header list) and asks
    for a method that does not exist, answered at once. At most 50 requests
    wait for their answer."""

    REQUEST = (b"\x83\x86" + hpack_literal(None, b"/Morvix/Nothing", indexed_name=4)
               + hpack_literal(None, b"localhost", indexed_name=1)
               + hpack_literal(None, b"application/grpc", indexed_name=31)
               + hpack_literal(b"te", b"trailers"))
    PAD = hpack_literal(b"x-pad", b"p" * 4000, index=True)
    NAMED = bytes([0x80 | 62]) * 3  # the newest dynamic entry

    def __init__(self, address, source, reuse=True):
        host, port = address.rsplit(":", 1)
        self.reuse = reuse
        self.sock = socket.create_connection((host, int(port)), timeout=10, source_address=(source, 0))
        self.sock.sendall(PREFACE)  # with its own SETTINGS, and no acknowledgement of the collector's
        self.sock.setblocking(False)
        self.opened = time.monotonic()
        self.closed = None
        self.sid, self.waiting, self.answered, self.inbuf, self.out = 1, 0, 0, b"", b""

    def send(self):
        while self.waiting < 50:
            block = self.REQUEST
            if self.reuse:
                block += self.PAD + self.NAMED[:2] if self.sid == 1 else self.NAMED
            self.out += headers_frame(self.sid, block)
            self.sid += 2
            self.waiting += 1
        if self.out:
            try:
                self.out = self.out[self.sock.send(self.out):]
            except BlockingIOError:
                pass
            except OSError:
                self.close()

    def read(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            return self.close()
        self.inbuf += chunk
        while len(self.inbuf) >= 9:
            length = int.from_bytes(self.inbuf[:3], "big")
            if len(self.inbuf) < 9 + length:
                break
            kind, flags = self.inbuf[3], self.inbuf[4]
            if (kind == 1 and flags & 1) or kind == 3:  # an answer's end, or a reset
                self.waiting -= 1
                self.answered += 1
            self.inbuf = self.inbuf[9 + length:]

    def close(self):
        if self.closed is None:
            self.closed = time.monotonic()
            self.sock.close()


def flood(c, source, reuse, seconds):
    """One connection's requests for `seconds`, alone: (requests answered,
    the collector's CPU seconds for them)."""
    before = c.cpu()
    t = TableReuser(c.address, source, reuse)
    end = time.monotonic() + seconds
    while time.monotonic() < end and t.closed is None:
        t.send()
        if t.closed is None and select.select([t.sock], [], [], 0.01)[0]:
            t.read()
    t.close()
    time.sleep(0.2)
    return t.answered, c.cpu() - before


def hpack(b):
    count = 4 if b.a.quick else 20
    row = Row("hpack", f"{count} connections at once reusing the header table, SETTINGS never acknowledged: "
                       "each closed by the 10 s deadline or past 100 streams; CPU per connection <= 10 s; "
                       "p99 <= 100 ms")
    c = Collector(b.dir("hpack"))
    ticker = b.begin(c, row)
    conns, live = [], []
    sources = [f"127.0.3.{i}" for i in range(1, 255)]
    try:
        # New connections while the attack lasts; each is used until the
        # collector closes it, and the clock runs until they all are.
        while live or time.monotonic() - row.started < b.a.seconds:
            while len(live) < count and time.monotonic() - row.started < b.a.seconds:
                t = TableReuser(c.address, sources[len(conns) % len(sources)])
                conns.append(t)
                live.append(t)
            for t in live:
                t.send()
            live = [t for t in live if t.closed is None]
            ready, _, _ = select.select([t.sock for t in live], [], [], 0.01)
            for t in live:
                if t.sock in ready:
                    t.read()
                elif time.monotonic() - t.opened > 20:
                    t.close()  # not closed by the collector: counted below
            live = [t for t in live if t.closed is None]
        b.end(c, row, ticker, p99=100)
    finally:
        for t in conns:
            t.close()
    lives = [t.closed - t.opened for t in conns]
    blocks = sum(t.answered for t in conns)
    per = row.cpu / len(conns)
    row.cols["cpu"] = f"{row.cpu:.1f}"
    row.note(f"{len(conns)} connections, {blocks:,} requests of 12 KB each decoded and answered "
             f"({blocks / row.took:,.0f}/s); "
             f"connection life {min(lives):.1f}..{max(lives):.1f} s; collector CPU {per * 1000:.0f} ms per "
             f"connection, {row.cpu / max(1, blocks) * 1e6:.1f} us per request")
    row.check(all(x <= 13 for x in lives), f"connection lives {min(lives):.1f}..{max(lives):.1f} s, "
                                           "not closed by the 10 s deadline")
    # Its log has long been used up by the unknown method's lines: the
    # count says why they were closed.
    seen = metrics(c.web)
    timed_out = seen.get('morvix_connections_refused_total{reason="handshake_timeout"}', 0)
    sent_away = sum(v for k, v in seen.items() if 'reason="unacked_streams"' in k)
    # An address sent away is refused its next connections for a while.
    calm = seen.get('morvix_connections_refused_total{reason="calm"}', 0)
    unknown = seen.get('morvix_streams_refused_total{reason="unimplemented"}', 0)
    row.note(f"the collector counted {unknown:,.0f} requests for the unknown method; connections closed "
             f"without the acknowledgement: {timed_out:.0f} at the deadline, {sent_away:.0f} past 100 streams; "
             f"{calm:.0f} refused at once, their address sent away a moment before")
    row.check(timed_out + sent_away + calm >= len(conns), f"closed for want of the SETTINGS acknowledgement: "
                                                          f"{timed_out + sent_away + calm:.0f} of {len(conns)}")
    # A connection lives at most 10 s, and takes at most 100 streams
    # meanwhile: far less than 10 s of one core each.
    row.check(per <= 10, f"{per:.1f} s of CPU per attacker connection")
    row.check(blocks <= 150 * len(conns), f"{blocks} requests answered: more than 100 a connection")
    # What the table adds: the same requests on one connection, with and
    # without the three names from it, one after the other.
    cost = []
    for i, reuse in enumerate((False, True)):
        n, cpu = flood(c, f"127.0.4.{i + 1}", reuse, 3)
        cost.append(cpu / max(1, n) * 1e6)
    row.note(f"alone, one connection: {cost[0]:.1f} us of collector CPU per request without the table, "
             f"{cost[1]:.1f} us with 12 KB named from it; the attackers' own CPU (this process) "
             f"{row.own_cpu:.1f} s")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- the web view: held live views and slow requests ---------------------------------------------

class SlowLoris:
    """Requests' heads trickled a byte a second over HTTPS, `per` at a time
    from each of `sources`: each one cut off is opened again."""

    def __init__(self, web, ca, sources, per):
        self.web, self.sources, self.per = web, sources, per
        self.ctx = ssl.create_default_context(cafile=ca)
        self.held = {s: [] for s in sources}
        self.opened = self.cut = self.refused = 0
        self.lives, self.why, self.since = [], {}, {}
        self.ready, self.stopped = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _open(self, source):
        try:
            s = self.ctx.wrap_socket(connect(self.web, source, timeout=2), server_hostname="localhost")
            s.sendall(b"GET / HTTP/1.1\r\n")
            # Readable may mean a TLS record with no data (a session ticket).
            s.setblocking(False)
        except OSError:
            self.refused += 1
            return False
        self.opened += 1
        self.since[s] = time.monotonic()
        self.held[source].append(s)
        return True

    def _loop(self):
        while not self.stopped.is_set():
            for source, socks in self.held.items():
                # Up to its places; the one past them is refused.
                for _ in range(self.per - len(socks)):
                    if self.stopped.is_set() or not self._open(source):
                        break
            self.ready.set()
            for socks in self.held.values():
                for s in list(socks):
                    try:
                        s.send(b"X")
                        if not s.recv(4096):
                            raise ConnectionResetError
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        pass
                    except OSError as e:
                        socks.remove(s)
                        s.close()
                        self.cut += 1
                        self.lives.append(time.monotonic() - self.since.pop(s))
                        self.why[type(e).__name__] = self.why.get(type(e).__name__, 0) + 1
            self.stopped.wait(1)

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=60)
        for socks in self.held.values():
            for s in socks:
                s.close()


def web(b):
    users, views = 16, 8
    row = Row("web", f"{users * views} live views (16 users x 8, 8 addresses) and slow requests: "
                     "an authorised GET answers 200")
    d = b.dir("web")
    pki = Pki(d / "pki")
    key, chain = pki.server("web", dns=("localhost",), ips=("127.0.0.1",))
    (d / "web.key").write_bytes(key)
    (d / "web.pem").write_bytes(chain)
    names = [f"atk{i:02}" for i in range(users)] + ["ann"]
    (d / "users").write_text("".join(f"{u}:{crypt.crypt(PASSWORD, '$6$saltsalt')}\n" for u in names))
    c = Collector(d, web=("-http", "127.0.0.1:0", "-http-cert", str(d / "web.pem"), "-http-key",
                          str(d / "web.key"), "-http-users", str(d / "users")))
    ca = str(pki.ca_pem)
    stream = HeldStream(c.address, "web01")
    stream.send("still going")
    deadline = time.monotonic() + 20
    while not c.runs() and time.monotonic() < deadline:
        time.sleep(0.1)
    sources = [f"127.0.0.{i}" for i in range(2, 10)]
    b.control(c, row)
    held, views_seen, gets, slow = [], {}, [], None
    try:
        # Views and slow requests in place first; then the clock.
        for i in range(users * views):
            try:
                sock, status = open_live_view(c.web, ca, sources[i % 8], names[i // views])
                held.append(sock)
            except (OSError, AssertionError) as e:
                status = type(e).__name__
            views_seen[status] = views_seen.get(status, 0) + 1
        sock, extra = open_live_view(c.web, ca, sources[0], names[0])  # one past a user's places
        held.append(sock)
        slow = SlowLoris(c.web, ca, sources, 40)
        slow.ready.wait(120)
        ticker = b.begin(c, row)
        while time.monotonic() - row.started < b.a.seconds:
            t0 = time.monotonic()
            try:
                status, _, body = web_get(c.web + "/machines", ca=ca, auth=f"ann:{PASSWORD}")
            except OSError as e:
                status, body = type(e).__name__, b""
            gets.append((status, (time.monotonic() - t0) * 1000, b"web01" in body))
            time.sleep(max(0.0, 1 - (time.monotonic() - t0)))
        b.end(c, row, ticker)
    finally:
        if slow:
            slow.stop()
        for sock in held:
            sock.close()
        stream.finish()
    ok = [g for g in gets if g[0] == 200 and g[2]]
    after = f" (median after {pct(slow.lives, 50):.1f} s)" if slow.lives else ""
    ms = [g[1] for g in gets]
    row.note(f"live views {views_seen}, one more of a user's: {extra}; slow requests opened {slow.opened}, "
             f"cut {slow.cut}{after}, refused {slow.refused}; authorised GETs 200 {len(ok)}/{len(gets)}, "
             f"p50/p99 {pct(ms, 50):.0f}/{pct(ms, 99):.0f} ms; {row.sampler.threads} threads")
    row.check(gets and len(ok) == len(gets), f"authorised GETs: {[g[:2] for g in gets if g not in ok][:5]}")
    row.check(views_seen.get(200) == users * views and extra == 429, f"live views held {views_seen}, extra {extra}")
    row.check(slow.opened >= 8 * 32, f"only {slow.opened} slow requests opened")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- smuggled requests ---------------------------------------------------------------------------

def smuggle(b):
    row = Row("smuggle", "a request hidden in another: 400 and the connection closed")
    c = Collector(b.dir("smuggle"))
    hidden = b"GET /metrics HTTP/1.1\r\n" + HEAD + b"\r\n"
    cases = (b"GET /healthz HTTP/1.1\r\n" + HEAD + b"Content-Length: " + str(len(hidden)).encode() + b"\r\n\r\n",
             b"GET /healthz HTTP/1.1\r\n" + HEAD + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"POST / HTTP/1.1\r\n" + HEAD + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"POST / HTTP/1.1\r\n" + HEAD + b"Content-Length: 0\r\nContent-Length: " + str(len(hidden)).encode()
             + b"\r\n\r\n")
    ticker = b.begin(c, row)
    tries, bad = 0, []
    while time.monotonic() - row.started < b.a.seconds:
        data = cases[tries % len(cases)] + hidden
        tries += 1
        # Nothing shut on this side: the collector must close it itself.
        with connect(c.web, "127.0.0.2", timeout=5) as s:
            answer = b""
            try:
                s.sendall(data)
                while chunk := s.recv(65536):
                    answer += chunk
                closed = True
            except socket.timeout:
                closed = False
            except ConnectionResetError:
                closed = True
        if statuses(answer) != [400] or not closed or b"morvix_" in answer:
            bad.append((tries % len(cases), statuses(answer), closed))
    b.end(c, row, ticker)
    row.note(f"{tries:,} smuggling requests ({tries / row.took:,.0f}/s), {tries - len(bad):,} answered 400 and closed")
    row.check(not bad, f"not refused or not closed: {bad[:5]} ({len(bad)})")
    b.kept(c, row, row.control, ticker)
    c.stop()
    return row


# --- a full disk ---------------------------------------------------------------------------------

def diskfull(b):
    row = Row("diskfull", "runs broken, hook fires, /healthz 503; recovers when space returns")
    d = b.dir("diskfull")
    hooks = d / "hooks"
    hooks.mkdir()
    c = Collector(d, "-on-failure", f"{hook_script(d)} {hooks}")
    ticker = b.begin(c, row)
    stream = HeldStream(c.address, "in-flight")
    stream.send("stored")
    deadline = time.monotonic() + 20
    while not [r for r in c.runs() if r["certname"] == "in-flight" and r["lines"] == 1]:
        assert time.monotonic() < deadline, "the in-flight run's first line was not stored"
        time.sleep(0.05)
    soft, hard = resource.prlimit(c.pid, resource.RLIMIT_FSIZE)
    resource.prlimit(c.pid, resource.RLIMIT_FSIZE, (4096, hard))
    health = []
    try:
        stream.send("refused")
        while time.monotonic() - row.started < b.a.seconds:
            health.append(http_get(c.web + "/healthz")[0])
            time.sleep(0.25)
        outcome = stream.finish()
    finally:
        resource.prlimit(c.pid, resource.RLIMIT_FSIZE, (soft, hard))
    lifted = time.monotonic()
    while http_get(c.web + "/healthz")[0] != 200 and time.monotonic() - lifted < 30:
        time.sleep(0.1)
    back = time.monotonic() - lifted
    b.end(c, row, ticker)
    after = timed(c.address, "after", 3)
    time.sleep(1)
    runs = b.kept(c, row, row.control, ticker, after)
    broken = [r for r in runs.values() if r["ending"] == "broken"]
    deadline = time.monotonic() + 20
    while len(list(hooks.glob("*.env"))) < len(broken) and time.monotonic() < deadline:
        time.sleep(0.1)
    heard = {p.name[:-4]: p.read_text() for p in hooks.glob("*.env")}
    full = health.count(503)
    e = outcome.get("e")
    said = {}
    for r in ticker.results:
        text = "answered" if r in ticker.answered() else r[3].strip().splitlines()[-1][:90] if r[3].strip() else ""
        said[text] = said.get(text, 0) + 1
    row.note(f"/healthz 503 {full} of {len(health)} times while full, 200 again {back:.1f} s after the space "
             f"returned; broken runs {len(broken)}, hooks {len(heard)}; the stream in flight: "
             f"{e.code().name + ' ' + e.details() if e else outcome}; clients meanwhile: {said}; "
             f"answered after: {len(after.answered())}/{len(after.results)}")
    row.check(runs.get("in-flight", {}).get("ending") == "broken", f"the run in flight: {runs.get('in-flight')}")
    row.check(broken and all("MORVIX_ENDING=broken" in heard.get(str(r["id"]), "") for r in broken),
              f"hooks for broken runs: {len(heard)} of {len(broken)}")
    row.check(full and health[-1] == 503, f"/healthz while full: {health}")
    row.check(back < 30, "/healthz not 200 within 30 s of the space returning")
    row.check(after.results and len(after.answered()) == len(after.results),
              f"clients after: {len(after.answered())}/{len(after.results)}")
    c.stop()
    return row


# --- the table -----------------------------------------------------------------------------------

def table(rows):
    head = ("attack", "control p50/p99 ms", "clients p50/p99 ms", "answered", "RSS MiB b/peak/a", "CPU s",
            "result")
    widths = (11, 19, 19, 9, 17, 6, 6)
    line = "  ".join(h.ljust(w) for h, w in zip(head, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        cells = (r.name, r.cols.get("control", ""), r.cols.get("clients", ""), r.cols.get("answered", ""),
                 r.cols.get("rss", ""), r.cols.get("cpu", ""), "FAIL" if r.failed else "PASS")
        print("  ".join(str(c).ljust(w) for c, w in zip(cells, widths)))
        print(f"{'':13}must hold: {r.must}")
        for n in r.notes:
            print(f"{'':13}{n}")
        for f in r.failed:
            print(f"{'':13}FAILED: {f}")


def end_all():
    while LIVE:
        try:
            LIVE.pop()()
        except (OSError, subprocess.SubprocessError):
            pass


def interrupted(*_):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("MORVIX_BUILD_DIR", ROOT / "build"))
    ap.add_argument("--seconds", type=float, default=30, help="how long each attack lasts")
    ap.add_argument("--control", type=float, default=10, help="seconds of clients with no attack, on each collector")
    ap.add_argument("--only", default=",".join(ATTACKS), help="some of: " + ",".join(ATTACKS))
    ap.add_argument("--verbose", action="store_true", help="each client's figures and what it said")
    ap.add_argument("--quick", action="store_true", help="5 s each (control 3 s), smaller counts")
    a = ap.parse_args()
    if a.quick:
        a.seconds, a.control = 5, 3
    only = a.only.split(",")
    unknown = set(only) - set(ATTACKS)
    if unknown:
        ap.error(f"no such attack: {','.join(sorted(unknown))}")
    os.environ["MORVIX_BUILD_DIR"] = str(pathlib.Path(a.build).resolve())
    # The e2e helpers find the binaries from MORVIX_BUILD_DIR when imported.
    global Attacker, HEAD, HeldStream, PASSWORD, PREFACE, SERVER, SETTINGS_ACK, Pki, Server, clean_env, connect
    global h2, hook_script, open_live_view, selectors, statuses, web_address, web_get
    global IP_BIND_ADDRESS_NO_PORT, crypt
    import selectors  # noqa: F401
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    import h2.events  # noqa: F401
    import h2.exceptions  # noqa: F401
    from conftest import CLIENT, SERVER, clean_env
    from test_collector_limits import PREFACE, SETTINGS_ACK
    from test_follow import HeldStream
    from test_hostile import Attacker
    from test_outcome import hook_script
    from test_server import Server
    from test_web import PASSWORD, web_address
    from test_web import get as web_get
    from test_web_limits import HEAD, connect, open_live_view, statuses
    from tls_support import Pki
    IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
    for p in (CLIENT, SERVER):
        if not p.exists():
            print(f"not built: {p}", file=sys.stderr)
            return 77
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, interrupted)
    b = Bench(a)
    commit = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %s"], capture_output=True, text=True,
                            timeout=30).stdout.strip()
    print(f"collector: {SERVER}; bench at {commit[:60]}; {os.cpu_count()} cores; attacks of {a.seconds:g} s, "
          f"control {a.control:g} s before each on the same collector; open-file limit {hard}", flush=True)
    try:
        for name in ATTACKS:
            if name in only:
                print(f"{name} ...", flush=True)
                try:
                    b.rows.append(globals()[name](b))
                except Exception as e:  # noqa: BLE001 - a row that could not run is a failed row
                    row = Row(name, "")
                    row.check(False, f"did not run: {type(e).__name__}: {e}"[:600])
                    b.rows.append(row)
                finally:
                    end_all()
        print()
        table(b.rows)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        end_all()
        subprocess.run(["rm", "-rf", str(b.tmp)], timeout=300)
    return 1 if any(r.failed for r in b.rows) else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--tick"]:
        tick_main(*sys.argv[2:4])
    else:
        sys.exit(main())
