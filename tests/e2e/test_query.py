"""What an administrator runs every day against the store: -grep (ASCII
letters in either case, never a wildcard), -since and -until on lines,
show -tail, follow's marks for each run's start and end, prune, and times
in the local zone with -local."""
import json
import os
import sqlite3
import subprocess
import time

import pytest

from conftest import SERVER, clean_env
from test_follow import Follower, HeldStream, cli, follower  # noqa: F401
from test_server import echo, log_line, send_log, start_server  # noqa: F401

WHEN = "2024-05-01T12:00:00Z"
HOUR = 3600 * 10**9
DAY = 24 * HOUR


def texts(r):
    """The line texts of a `show -json` run, after its run object."""
    assert r.returncode == 0, r.stderr
    return [json.loads(l)["text"] for l in r.stdout.decode().splitlines()[1:]]


def run_ids(r):
    assert r.returncode == 0, r.stderr
    return [json.loads(l)["id"] for l in r.stdout.decode().splitlines()]


def store_run(s, lines, cert="web01"):
    """One finished run of echo lines; returns its id."""
    send_log(s.address, [log_line(echo(t)) for t in lines], cert=cert)
    return run_ids(cli("list", "-db", s.db, "-json", "-limit", "1"))[0]


def set_times(db, sql, *params):
    """Moves stored times by hand, as only the passing of days would."""
    with sqlite3.connect(db, timeout=30) as c:
        c.execute(sql, params)
    c.close()


def test_grep_ignores_ascii_case_and_takes_text_literally(start_server):
    s = start_server(show=False)
    web = store_run(s, ["Disk FULL on /var", "ok", "100% used", "caf\u00e9", "CAF\u00c9", "a.b",
                        "disk full again"])
    db = store_run(s, ["all fine", "disk is full"], cert="db01")
    for pattern, runs in (("disk full", [web]), ("DISK FULL", [web]), ("fine", [db]), ("full", [db, web]),
                          ("100%", [web]), ("%", [web]), ("d_sk", []), ("d.sk", []), ("a.b", [web]),
                          ("nowhere", [])):
        assert run_ids(cli("list", "-db", s.db, "-json", "-grep", pattern)) == runs, pattern
    for pattern, lines in (("disk full", ["Disk FULL on /var", "disk full again"]),
                           ("USED", ["100% used"]),
                           # Only ASCII letters are folded: É and é stay apart.
                           ("caf\u00e9", ["caf\u00e9"]), ("CAF\u00c9", ["CAF\u00c9"]), ("caf", ["caf\u00e9", "CAF\u00c9"]),
                           ("[a-z]", []), ("", None)):
        r = cli("show", "-db", s.db, "-json", "-grep", pattern, str(web))
        if lines is None:
            assert r.returncode == 2 and b"-grep needs some text" in r.stderr
            continue
        assert texts(r) == lines, pattern
        assert r.stderr == b""
    r = cli("show", "-db", s.db, "-grep", "FULL", str(web))
    assert r.stdout.decode().splitlines()[2:] == [f"web01 {WHEN} stdout: Disk FULL on /var",
                                                  f"web01 {WHEN} stdout: disk full again"]
    # A search is bounded and says when there is more.
    r = cli("list", "-db", s.db, "-json", "-grep", "full", "-limit", "1")
    assert run_ids(r) == [db] and r.stderr == b"morvix-server: more matches: use -limit\n"
    r = cli("show", "-db", s.db, "-json", "-grep", "full", "-limit", "1", str(web))
    assert texts(r) == ["Disk FULL on /var"] and r.stderr == b"morvix-server: more matches: use -limit\n"
    r = cli("show", "-db", s.db, "-json", "-grep", "full", "-limit", "2", str(web))
    assert len(texts(r)) == 2 and r.stderr == b""


def test_since_and_until_pick_lines_by_when_they_came(start_server, follower):
    s = start_server(show=False)
    run = store_run(s, ["old 1", "old 2", "new 3", "new 4"])
    now = time.time_ns()
    set_times(s.db, "UPDATE lines SET received_ns = ? WHERE run_id = ? AND seq <= 2", now - 2 * HOUR, run)
    two_hours_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now / 1e9 - 2 * 3600 + 1))
    for args, want in ((["-since", "1h"], ["new 3", "new 4"]),
                       (["-until", "1h"], ["old 1", "old 2"]),
                       (["-since", two_hours_ago], ["new 3", "new 4"]),
                       (["-until", two_hours_ago], ["old 1", "old 2"]),
                       (["-since", "3h", "-until", "1h", "-grep", "OLD 2"], ["old 2"]),
                       (["-since", "1h", "-tail", "1"], ["new 4"])):
        assert texts(cli("show", "-db", s.db, "-json", *args, str(run))) == want, args
    # list keeps to when runs started.
    assert run_ids(cli("list", "-db", s.db, "-json", "-since", "1h")) == [run]
    # follow of an ended run: its marks around the lines of the span, then it stops.
    r = cli("follow", "-db", s.db, "-since", "1h", str(run))
    assert r.returncode == 0, r.stderr
    got = r.stdout.decode().splitlines()
    assert len(got) == 4 and got[0].startswith(f"=== run {run} web01 started ")
    assert got[1:3] == [f"web01 {WHEN} stdout: new 3", f"web01 {WHEN} stdout: new 4"]
    assert got[3].startswith(f"=== run {run} web01 ended answered ") and got[3].endswith(" (4 lines)")
    # follow -until: what came before it; once it has passed, nothing more
    # can, and follow stops, even with the run still going.
    going = HeldStream(s.address, "web02")
    going.send("before")
    while not run_ids(cli("list", "-db", s.db, "-json", "-cert", "web02", "-grep", "before")):
        pass
    set_times(s.db, "UPDATE runs SET started_ns = ? WHERE certname = CAST('web02' AS BLOB)", now - 2 * HOUR)
    set_times(s.db, "UPDATE lines SET received_ns = ? WHERE seq = 1 AND run_id ="
              " (SELECT id FROM runs WHERE certname = CAST('web02' AS BLOB))", now - 2 * HOUR)
    going.send("after")
    r = cli("follow", "-db", s.db, "-cert", "web02", "-until", "1h")
    assert r.returncode == 0, r.stderr
    got = r.stdout.decode().splitlines()
    assert len(got) == 2 and got[0].startswith("=== run ") and got[1] == f"web02 {WHEN} stdout: before"
    assert going.finish()["r"] == ("received 2 lines", 0)


def test_show_tail(start_server):
    s = start_server(show=False)
    run = store_run(s, [f"line {i}" for i in range(1, 21)])
    assert texts(cli("show", "-db", s.db, "-json", "-tail", "3", str(run))) == ["line 18", "line 19", "line 20"]
    assert texts(cli("show", "-db", s.db, "-json", "-tail", "2", "-grep", "1", str(run))) == ["line 18", "line 19"]
    assert texts(cli("show", "-db", s.db, "-json", "-tail", "50", str(run))) == [f"line {i}" for i in range(1, 21)]
    assert len(cli("show", "-db", s.db, "-tail", "3", str(run)).stdout.splitlines()) == 2 + 3
    for args, err in ((["-tail", "3", "-limit", "2"], "-tail and -limit do not go together"),
                      (["-tail", "0"], "bad value for -tail: 0"),
                      (["-ended", "answered"], "-ended does not go with show")):
        r = cli("show", "-db", s.db, *args, str(run))
        assert r.returncode == 2 and r.stderr.decode().startswith(f"morvix-server: {err}\n"), args


def test_run_number_anywhere_among_the_options(start_server):
    s = start_server(show=False)
    run = str(store_run(s, [f"line {i}" for i in range(1, 6)]))
    last = ["line 4", "line 5"]
    for args in ((run, "-db", s.db, "-json", "-tail", "2"), ("-db", s.db, run, "-json", "-tail=2"),
                 ("--db", s.db, "-json", "-tail", "2", "--", run)):
        assert texts(cli("show", *args)) == last, args
    for args, err in (([run, "7"], "unexpected argument: 7"),
                      ([run, "-json=1"], "option -json takes no value"),
                      ([run, "-tail"], "option -tail needs a value"),
                      (["---json", run], "bad option: ---json")):
        r = cli("show", "-db", s.db, *args)
        assert r.returncode == 2 and r.stderr.decode().startswith(f"morvix-server: {err}\n"), args


def test_follow_marks_each_run_and_filters_lines(start_server, follower):
    s = start_server(show=False)
    # A run going before the followers start: they show it at once, which
    # tells that they are looking.
    first = HeldStream(s.address, "web01")
    first.send("warm up")
    while not run_ids(cli("list", "-db", s.db, "-json", "-ended", "running")):
        pass
    f = follower("-db", s.db, "-cert", "web01")
    j = follower("-db", s.db, "-cert", "web01", "-json", "-grep", "ERROR")
    start = f.next()
    warm = int(start.split()[2])
    assert start.startswith(f"=== run {warm} web01 started ")
    assert f.next() == f"web01 {WHEN} stdout: warm up"
    assert json.loads(j.next())["event"] == "start"
    first.finish()
    assert f.next().startswith(f"=== run {warm} web01 ended answered ")
    assert json.loads(j.next())["event"] == "end"

    stream = HeldStream(s.address, "web01")
    stream.send("an error here")
    stream.send("all well")
    stream.send("Error again", "stderr")
    start = f.next()
    run = int(start.split()[2])
    assert start.startswith(f"=== run {run} web01 started 20") and ' from "ipv4:127.0.0.1:' in start
    assert [f.next() for _ in range(3)] == [f"web01 {WHEN} stdout: an error here", f"web01 {WHEN} stdout: all well",
                                            f"web01 {WHEN} stderr: Error again"]
    assert stream.finish()["r"] == ("received 3 lines", 0)
    assert f.next().startswith(f"=== run {run} web01 ended answered 20")

    events = [json.loads(j.next()) for _ in range(4)]
    assert [e.get("event") for e in events] == ["start", None, None, "end"]
    assert (events[0]["id"], events[0]["certname"], events[0]["tls"]) == (run, "web01", False)
    assert events[0]["started"].endswith("Z") and "ending" not in events[0]
    assert [e["text"] for e in events[1:3]] == ["an error here", "Error again"]
    assert (events[3]["id"], events[3]["ending"], events[3]["lines"]) == (run, "answered", 3)
    assert events[3]["ended"].endswith("Z")
    assert f.proc.poll() is None and j.proc.poll() is None


def test_prune_now(start_server):
    s = start_server(show=False)
    old = [store_run(s, ["old"]) for _ in range(2)]
    young = store_run(s, ["young"])
    going = HeldStream(s.address, "web01")
    going.send("still going")
    while not run_ids(cli("list", "-db", s.db, "-json", "-ended", "running")):
        pass
    set_times(s.db, f"UPDATE runs SET started_ns = ?, ended_ns = ? WHERE id IN ({old[0]}, {old[1]})",
              time.time_ns() - 41 * DAY, time.time_ns() - 40 * DAY)
    r = cli("prune", "-db", s.db, "-retain", "30d")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("runs pruned: 2 (ended before 20") and r.stderr == b""
    left = run_ids(cli("list", "-db", s.db, "-json"))
    assert young in left and not set(old) & set(left) and len(left) == 2
    r = cli("show", "-db", s.db, str(old[0]))
    assert r.returncode == 1 and r.stderr == f"morvix-server: no run {old[0]}\n".encode()
    r = cli("prune", "-db", s.db, "-retain", "30d")
    assert r.stdout.decode().startswith("runs pruned: 0 ")
    going.finish()
    for args, err in ((["-retain", "3"], "bad value for -retain (a duration such as 30d or 12h expected): 3"),
                      ([], "prune needs -retain"),
                      (["-retain", "1d", "-json"], "-json does not go with prune")):
        r = cli("prune", "-db", s.db, *args)
        assert r.returncode == 2 and r.stderr.decode().startswith(f"morvix-server: {err}\n"), args


def test_prune_never_creates_a_store(tmp_path):
    missing = tmp_path / "nope.db"
    r = cli("prune", "-db", str(missing), "-retain", "1d")
    assert r.returncode == 1 and \
        r.stderr == f"morvix-server: no store at {missing} (give -db PATH or URL, or set MORVIX_DB)\n".encode()
    assert not missing.exists()


def in_zone(*args):
    """The command with TZ set to UTC+05:30 (a POSIX rule, no zone files needed)."""
    return subprocess.run([str(SERVER), *args], capture_output=True, timeout=30, stdin=subprocess.DEVNULL,
                          env=clean_env(TZ="XST-5:30"))


def test_times_are_utc_unless_local(start_server):
    s = start_server(show=False)
    run = store_run(s, ["x"])
    utc = in_zone("show", "-db", s.db, str(run)).stdout.decode().splitlines()
    local = in_zone("show", "-db", s.db, "-local", str(run)).stdout.decode().splitlines()
    assert utc[2] == f"web01 {WHEN} stdout: x"
    assert local[2] == "web01 2024-05-01T17:30:00+05:30 stdout: x"
    assert utc[1].split()[1].endswith("Z") and local[1].split()[1].endswith("+05:30")
    listed = in_zone("list", "-db", s.db, "-local").stdout.decode().splitlines()
    assert listed[1].split()[1].endswith("+05:30")
    # JSON stays in UTC.
    assert in_zone("show", "-db", s.db, "-json", "-local", str(run)).stdout == \
        in_zone("show", "-db", s.db, "-json", str(run)).stdout
    assert json.loads(in_zone("list", "-db", s.db, "-json", "-local").stdout)["started"].endswith("Z")


def test_every_printed_time_is_taken_back(start_server):
    s = start_server(show=False)
    first, run = store_run(s, ["a"]), store_run(s, ["b"])
    listed = {}  # how each form prints the first run's end and the second's start
    for args in ([], ["-local"], ["-json"]):
        out = in_zone("list", "-db", s.db, *args).stdout.decode().splitlines()
        if args == ["-json"]:
            rows = {r["id"]: r for r in map(json.loads, out)}
            listed["json started"], listed["json ended"] = rows[run]["started"], rows[first]["ended"]
        else:
            rows = {int(l.split()[0]): l.split() for l in out[1:]}
            listed[f"{args} started"] = rows[run][1]
    assert listed["['-local'] started"].endswith("+05:30") and listed["[] started"].endswith("Z")
    for form, when in listed.items():
        # Runs started at or after it: the second alone.
        assert run_ids(in_zone("list", "-db", s.db, "-json", "-since", when)) == [run], (form, when)
        assert run_ids(in_zone("list", "-db", s.db, "-json", "-until", when)) == [first], (form, when)
    for when in ("today", "yesterday", time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() - 3600))):
        assert run_ids(cli("list", "-db", s.db, "-json", "-since", when)) == [run, first], when


def test_text_that_looks_escaped_or_reorders_stays_visible(start_server):
    s = start_server(show=False)
    run = store_run(s, ["C:\\x1b[2J", "evil\u202etxt.exe", "nel\u0085"])
    out = cli("show", "-db", s.db, str(run)).stdout.decode().splitlines()[2:]
    assert out == [f"web01 {WHEN} stdout: C:\\\\x1b[2J", f"web01 {WHEN} stdout: evil\\u202etxt.exe",
                   f"web01 {WHEN} stdout: nel\\u0085"]
    raw = cli("show", "-db", s.db, "-json", str(run)).stdout.decode()
    assert "\\u202e" in raw and "\\u0085" in raw and "\u202e" not in raw
    assert texts(cli("show", "-db", s.db, "-json", str(run))) == ["C:\\x1b[2J", "evil\u202etxt.exe", "nel\u0085"]


def test_store_from_flag_environment_or_defaults_file(start_server, tmp_path):
    s = start_server(show=False)
    run = store_run(s, ["x"])
    none = tmp_path / "none.db"
    files = {"opts": f'MORVIX_DB={none}\nMORVIX_OPTS="-tls-cert /c.pem -db {s.db}"\n',
             "db": f'# the store\nMORVIX_DB="{s.db}"\nMORVIX_OPTS=\n', "neither": "MORVIX_OPTS=\n",
             "relative": "MORVIX_DB=x.db\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    no_store = "morvix-server: no store at {} (give -db PATH or URL, or set MORVIX_DB)\n"
    for args, env, defaults, want in (
            (["-db", s.db], {"MORVIX_DB": str(none)}, "opts", [run]),
            ([], {"MORVIX_DB": s.db}, "missing", [run]),
            ([], {"MORVIX_DB": str(none)}, "db", no_store.format(none)),
            ([], {}, "opts", [run]),  # MORVIX_OPTS comes last on the unit's command line
            ([], {}, "db", [run]),
            ([], {}, "neither", no_store.format("morvix.db")),
            ([], {}, "relative", no_store.format("/var/lib/morvix-collector/x.db")),  # the unit's working directory
            (["-db", str(none)], {}, "db", no_store.format(none))):
        if want == no_store.format("morvix.db") and os.path.exists("/var/lib/morvix-collector/morvix.db"):
            continue  # the packaged store comes first
        environ = {k: v for k, v in clean_env(MORVIX_DEFAULTS=str(tmp_path / defaults), **env).items()
                   if k != "MORVIX_DB" or "MORVIX_DB" in env}
        r = subprocess.run([str(SERVER), "list", "-json", *args], capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL, env=environ, cwd=tmp_path)
        if isinstance(want, list):
            assert run_ids(r) == want, (args, env, defaults)
        else:
            assert (r.returncode, r.stderr.decode()) == (1, want), (args, env, defaults)


def test_show_cat_prints_bare_lines(start_server):
    s = start_server(show=False)
    run = store_run(s, ["plain", "bold \x1b[1mtext", "TAB\there"])
    for args, want in (([], "plain\nbold \x1b[1mtext\nTAB\there\n"), (["-tail", "1"], "TAB\there\n"),
                       (["-grep", "text"], "bold \x1b[1mtext\n"), (["-limit", "1"], "plain\n")):
        r = cli("show", "-db", s.db, "-o", "cat", *args, str(run))
        assert (r.returncode, r.stdout.decode()) == (0, want), args
    for args, err in ((["-o", "json"], "bad value for -o: json"), (["-o", "cat", "-json"], "-json does not go with -o cat"),
                      (["-o=cat"], "-o does not go with list")):
        r = cli("list" if "-o=cat" in args else "show", "-db", s.db, *args, *([] if "-o=cat" in args else [str(run)]))
        assert r.returncode == 2 and r.stderr.decode().startswith(f"morvix-server: {err}\n"), (args, r.stderr)


def test_search_lines_across_runs(start_server):
    s = start_server(show=False)
    a = store_run(s, ["Disk FULL on /", "ok"])
    b = store_run(s, ["fine", "disk full again", "x\x1b[2J disk full"], cert="db 01")
    every = [f'"db 01" {b} 2 {WHEN} disk full again', f'"db 01" {b} 3 {WHEN} x\\x1b[2J disk full',
             f"web01 {a} 1 {WHEN} Disk FULL on /"]
    for args, want, err in (([], every, ""), (["-cert", "web01"], every[2:], ""), (["-since", "1h"], every, ""),
                            (["-until", "2001-01-01"], [], ""), (["-limit", "3"], every, ""),
                            (["-limit", "2"], every[:2], "morvix-server: more matches: use -limit\n")):
        r = cli("search", "-db", s.db, *args, "disk full")
        assert (r.returncode, r.stdout.decode().splitlines(), r.stderr.decode()) == (0, want, err), args
    r = cli("search", "-db", s.db, "-json", "DISK FULL")
    assert [(j["run"], j["seq"], j["certname"], j["text"]) for j in map(json.loads, r.stdout.decode().splitlines())] \
        == [(b, 2, "db 01", "disk full again"), (b, 3, "db 01", "x\x1b[2J disk full"), (a, 1, "web01", "Disk FULL on /")]
    for args, err in (([], "search needs some text"), (["-tail", "1", "x"], "-tail does not go with search")):
        r = cli("search", "-db", s.db, *args)
        assert r.returncode == 2 and r.stderr.decode().startswith(f"morvix-server: {err}\n"), args
