"""Reading the store back: morvix-server list, show and follow, in text (with
control characters escaped) and as JSON lines."""
import json
import queue
import subprocess
import threading

import pytest

from conftest import SERVER, clean_env
from test_server import echo, log_line, send_log, start_server  # noqa: F401

WHEN = "2024-05-01T12:00:00Z"


def cli(*args, timeout=30):
    return subprocess.run([str(SERVER), *args], capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=clean_env())


class Follower:
    """`morvix-server follow ...` with its output lines in a queue."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(SERVER), "follow", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=clean_env())
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode().rstrip("\n"))

    def next(self, timeout=20):
        return self.lines.get(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def follower():
    started = []

    def start(*args):
        f = Follower(*args)
        started.append(f)
        return f

    yield start
    for f in started:
        f.close()


class HeldStream:
    """A SendLog stream kept open; lines are fed to it one by one."""

    def __init__(self, address, cert):
        self.q = queue.Queue()
        self.result = {}

        def messages():
            while (item := self.q.get(timeout=60)) is not None:
                yield item

        def run():
            try:
                self.result["r"] = send_log(address, messages(), cert=cert, timeout=60)
            except Exception as e:  # noqa: BLE001 - looked at by the test
                self.result["e"] = e

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def send(self, text, pipe="stdout"):
        self.q.put(log_line(echo(text), pipe))

    def finish(self):
        self.q.put(None)
        self.thread.join(timeout=30)
        return self.result


def test_list_and_show(start_server):
    s = start_server(show=False)
    send_log(s.address, [log_line(echo("hello")), log_line(echo("x\x1b]0;owned\x07\ry"), "stderr"),
                         log_line("printf z")], cert="web01")
    send_log(s.address, [log_line(echo("other"))], cert="db 01")
    r = cli("list", "-db", s.db)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode().splitlines()
    assert out[0].split() == ["RUN", "STARTED", "ENDED", "LINES", "SECONDS", "STATUS", "TOOK", "CERTNAME", "PEER",
                              "COMMAND"]
    assert [l.split()[2:4] for l in out[1:]] == [["answered", "1"], ["answered", "3"]]
    # Certnames that are not plain tokens are quoted.
    assert ' "db 01" "ipv4:127.0.0.1:' in out[1] and " web01 " in out[2]
    r = cli("list", "-db", s.db, "-json", "-cert", "web01")
    (run,) = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert (run["certname"], run["ending"], run["lines"], run["tls"]) == ("web01", "answered", 3, False)
    assert run["started"] < run["ended"]
    for args, want in ((["-ended", "broken"], 0), (["-ended", "answered"], 2), (["-since", "1h"], 2),
                       (["-until", "2001-01-01"], 0), (["-since", "2001-01-01T00:00:00Z"], 2),
                       (["-limit", "1"], 1)):
        r = cli("list", "-db", s.db, "-json", *args)
        assert (r.returncode, len(r.stdout.splitlines())) == (0, want), args

    r = cli("show", "-db", s.db, str(run["id"]))
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode().splitlines()
    assert text[2:] == [f"web01 {WHEN} stdout: hello",
                        f"web01 {WHEN} stderr: x\\x1b]0;owned\\x07\\ry",
                        f"web01 {WHEN} stdout (not an echo line): \"printf z\""]
    r = cli("show", "-db", s.db, "-json", str(run["id"]))
    head, *lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert head == run
    assert [(l["seq"], l["pipe"], l["text"], l["echo_form"], l["time"]) for l in lines] == [
        (1, "stdout", "hello", True, 1714564800), (2, "stderr", "x\x1b]0;owned\x07\ry", True, 1714564800),
        (3, "stdout", "printf z", False, 1714564800)]


def test_reading_errors(tmp_path, start_server):
    s = start_server(show=False)
    send_log(s.address, [log_line(echo("x"))])
    missing = tmp_path / "nope.db"
    for args, status, err in (
            (["list", "-db", str(missing)], 1,
             f"morvix-server: no store at {missing} (give -db PATH or URL, or set MORVIX_DB)\n"),
            (["show", "-db", s.db, "999"], 1, "morvix-server: no run 999\n"),
            (["follow", "-db", s.db, "999"], 1, "morvix-server: no run 999\n"),
            (["show", "-db", s.db], 2, "morvix-server: show needs a run number\n"),
            (["list", "-db", s.db, "-ended", "exploded"], 2, "morvix-server: bad value for -ended: exploded\n"),
            (["list", "-db", s.db, "-since", "x"], 2, 'morvix-server: bad time for -since: "x" (use RFC 3339, a local '
             '"YYYY-MM-DD[ HH:MM[:SS]]", today, yesterday, or a duration such as 2h)\n'),
            (["follow", "-db", s.db, "-cert", "a", "1"], 2, "morvix-server: follow takes -cert or a run, not both\n"),
            (["list", "-bogus"], 2, "morvix-server: unknown option: -bogus\n")):
        r = cli(*args)
        assert r.returncode == status, args
        assert r.stderr.decode().startswith(err), (args, r.stderr)
        if "-since" in args:  # one line, not the usage text after it
            assert r.stderr.decode() == err
    assert not missing.exists()
    r = cli("follow", "-h")
    assert r.returncode == 0 and r.stdout.startswith(b"Usage: morvix-server list")


def test_follow_one_run_until_it_ends(start_server, follower):
    s = start_server(show=False)
    stream = HeldStream(s.address, "web01")
    stream.send("first")
    run = None
    while run is None:
        r = cli("list", "-db", s.db, "-json", "-ended", "running")
        run = next((json.loads(l)["id"] for l in r.stdout.decode().splitlines()), None)
    f = follower("-db", s.db, str(run))
    assert f.next().startswith(f"=== run {run} web01 started 20")
    assert f.next() == f"web01 {WHEN} stdout: first"
    # Each line shows while the run is still going.
    for text in ("second", "third \x1b[31mred"):
        stream.send(text, "stderr")
        assert f.next() == f"web01 {WHEN} stderr: " + text.replace("\x1b", "\\x1b")
    assert stream.finish()["r"] == ("received 3 lines", 0)
    end = f.next()
    assert end.startswith(f"=== run {run} web01 ended answered 20") and end.endswith(" (3 lines)")
    assert f.proc.wait(timeout=20) == 0
    assert f.proc.stderr.read() == b""


def test_follow_a_certname_across_runs(start_server, follower):
    s = start_server(show=False)
    send_log(s.address, [log_line(echo(f"old {i}")) for i in range(20)], cert="web01")
    going = HeldStream(s.address, "web01")
    for i in range(15):
        going.send(f"going {i}")
    while not [l for l in cli("list", "-db", s.db, "-json", "-ended", "running").stdout.splitlines()
               if json.loads(l)["lines"] == 15]:
        pass
    f = follower("-db", s.db, "-json", "-cert", "web01")
    # Of a run already going, its start and the last ten lines; ended runs
    # not at all.
    start = json.loads(f.next())
    assert (start["event"], start["certname"]) == ("start", "web01")
    assert [json.loads(f.next())["text"] for _ in range(10)] == [f"going {i}" for i in range(5, 15)]
    send_log(s.address, [log_line(echo("elsewhere"))], cert="db01")
    send_log(s.address, [log_line(echo("next run"))], cert="web01")
    going.send("still going")
    got = [json.loads(f.next()) for _ in range(4)]
    assert {x["text"] for x in got if "event" not in x} == {"next run", "still going"}
    nxt = [x for x in got if "event" in x]
    assert [x["event"] for x in nxt] == ["start", "end"] and nxt[0]["id"] == nxt[1]["id"] != start["id"]
    going.finish()
    send_log(s.address, [log_line(echo("last"))], cert="web01")
    got = [json.loads(f.next()) for _ in range(4)]
    assert {(x["event"], x["id"], x["ending"]) for x in got if "event" in x and x["id"] == start["id"]} == {
        ("end", start["id"], "answered")}
    line = next(x for x in got if "event" not in x)
    assert (line["certname"], line["text"], line["seq"]) == ("web01", "last", 1)
    assert [x["event"] for x in got if "event" in x and x["id"] == line["run"]] == ["start", "end"]
    assert f.proc.poll() is None
