"""Jobs as an administrator reads them: `morvix-server jobs` (its table,
-json, filters and rules) and the web view's jobs page and /api/jobs, over
a store filled by real runs of the client."""
import json
import re
import shutil

import pytest

from conftest import CLIENT, run_client
from test_follow import cli
from test_server import start_server  # noqa: F401
from test_web import Browser, get, web_address

CHROMIUM = shutil.which("chromium")


def jobs_of(db, *args, more=False):
    """The jobs `jobs -json` prints; `more`: whether it says there are more."""
    r = cli("jobs", "-db", db, "-json", *args)
    assert (r.returncode, r.stderr) == (0, b"morvix-server: more jobs: use -limit\n" if more else b""), r
    return [json.loads(line) for line in r.stdout.splitlines()]


# --- the command line: usage and errors, whatever the store keeps ---

def test_usage_and_errors(start_server):
    s = start_server()
    r = cli("jobs", "-h")
    assert r.returncode == 0
    assert b"morvix-server jobs [-db PATH|URL] [-state failed|late|running|ok|gone]" in r.stdout
    assert b"(o ok, x failed)" in r.stdout
    # A bad value is one line; a command line that cannot be read gets the
    # usage text too.
    for args, status, first, lines in (
            (["-state", "broken"], 2,
             "morvix-server: bad value for -state (failed, late, running, ok or gone): \"broken\"", 1),
            (["-period", "5x", "web01", "backup"], 2,
             "morvix-server: bad value for -period (a duration such as 15m, 1h or 1d, or auto): \"5x\"", 1),
            (["-mute", "web01"], 2, "morvix-server: -mute, -unmute and -period need a certname and a job name", 0),
            (["-mute", "-unmute", "web01", "backup"], 2,
             "morvix-server: -mute, -unmute and -period do not go together", 0),
            (["-json", "-mute", "web01", "backup"], 2,
             "morvix-server: -json does not go with -mute, -unmute or -period", 0),
            (["-since", "1d"], 2, "morvix-server: -since does not go with jobs", 0),
            (["web01"], 2, "morvix-server: unexpected argument: web01", 0),
            (["-mute", "web01", "no such job"], 1, 'morvix-server: no job "no such job" of web01 (see morvix-server jobs)',
             1),
            (["-period", "auto", "web01", "backup"], 1, "morvix-server: no job backup of web01 (see morvix-server jobs)",
             1)):
        r = cli("jobs", "-db", s.db, *args)
        err = r.stderr.decode().splitlines()
        assert (r.returncode, err[0], r.stdout) == (status, first, b""), args
        if lines:
            assert len(err) == 1, args
        else:
            assert any(l.startswith("Usage: morvix-server list") for l in err), args
    r = cli("jobs", "-db", str(s.db) + ".missing")
    assert r.returncode == 1 and r.stderr.startswith(b"morvix-server: no store at ")


# --- over real runs ---

def one_run(s, cert, command, job):
    """One run of the client, in the job named `job`; its exit status."""
    return run_client(["-server", s.address, "-no-tls", "-cert", cert, "-job", job, "--", command],
                      timeout=60).returncode


@pytest.fixture
def fleet(start_server, tmp_path):
    """A collector with a web view, and the jobs of a few real runs: one
    that failed last, one ok, on two machines."""
    if not CLIENT.exists():
        pytest.skip(f"the client is not built: {CLIENT}")
    s = start_server("-http", "127.0.0.1:0", show=False)
    # One command, run twice: ok, then exit 3 once the flag is there.
    flag = tmp_path / "broken"
    backup = f"echo backing up; if [ -e {flag} ]; then exit 3; fi"
    assert one_run(s, "web01.example.com", backup, "backup <daily> \\ all") == 0
    flag.write_text("")
    assert one_run(s, "web01.example.com", backup, "backup <daily> \\ all") == 3
    for _ in range(2):
        assert one_run(s, "db01.example.com", "echo vacuum", "vacuum") == 0
    return s, jobs_of(s.db)


def test_jobs_table_json_and_api(fleet):
    s, jobs = fleet
    assert [(j["certname"], j["state"]) for j in jobs] == [("web01.example.com", "failed"), ("db01.example.com", "ok")]
    backup, vacuum = jobs
    assert backup["marks"] == "fo" and vacuum["marks"] == "oo"  # newest first
    assert backup["last_failure_run"] == backup["last_run"] and backup["last_ok_run"] < backup["last_run"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", backup["last_start"])
    assert set(backup) == {"state", "certname", "job", "runs", "last_run", "last_start", "last_ok_run", "last_ok",
                           "last_failure_run", "last_failure", "period_ns", "period_set", "muted", "due", "marks"}

    # The table: a header, then a row a job in the same order, outcomes
    # newest last.
    r = cli("jobs", "-db", s.db)
    assert r.returncode == 0, r
    rows = r.stdout.decode().splitlines()
    assert rows[0].split() == ["STATE", "CERTNAME", "JOB", "LAST-RUN", "LAST-START", "LAST-OK", "LAST-FAILURE",
                               "PERIOD", "OUTCOMES"]
    assert rows[1].split()[:2] == ["failed", "web01.example.com"] and rows[1].endswith(" ox")
    assert rows[2].split()[:2] == ["ok", "db01.example.com"] and rows[2].endswith(" oo")

    # Filters.
    for args, want in ((["-state", "failed"], ["web01.example.com"]), (["-state", "late"], []),
                       (["-cert", "db01"], ["db01.example.com"]), (["-grep", "VACUUM"], ["db01.example.com"]),
                       (["-limit", "1"], ["web01.example.com"])):
        assert [j["certname"] for j in jobs_of(s.db, *args, more="-limit" in args)] == want, args

    # The web view's API: the same objects.
    web = web_address(s)
    status, headers, body = get(web + "/api/jobs")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert json.loads(body) == {"jobs": jobs, "more": False}
    assert [j["certname"] for j in json.loads(get(web + "/api/jobs?state=failed")[2])["jobs"]] == \
        ["web01.example.com"]
    assert get(web + "/api/jobs?state=sideways")[0] == 400
    status, _, page = get(web + "/")
    assert status == 200 and b'<td class="state failed">failed</td>' in page

    # Rules: muted, a period by hand, then the learned one again.
    name = backup["job"]
    for args, want in ((["-mute"], {"muted": True}), (["-unmute"], {"muted": False}),
                       (["-period", "1h"], {"period_set": True, "period_ns": 3600 * 10**9}),
                       (["-period", "auto"], {"period_set": False})):
        r = cli("jobs", "-db", s.db, *args, "web01.example.com", name)
        assert r.returncode == 0 and r.stdout.decode().startswith("job "), r
        got = next(j for j in jobs_of(s.db) if j["job"] == name)
        assert {k: got[k] for k in want} == want, args


@pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed (Debian package chromium)")
def test_jobs_page_in_the_browser(fleet, tmp_path):
    s, jobs = fleet
    web = web_address(s)
    b = Browser("--window-size=1400,900")
    try:
        b.go(web + "/")
        rows = b.js("[...document.querySelectorAll('#jobs tr')].slice(1).map(r => [...r.cells].map(c => c.innerText))")
        assert [r[1] for r in rows] == ["web01.example.com", "db01.example.com"]
        assert rows[0][0].endswith("failed") and rows[1][0].endswith("ok")
        assert rows[0][2] == jobs[0]["job"]  # as it ran: no backslash doubled
        assert b.js("[...document.querySelectorAll('#jobs tr:nth-child(2) .mark')].map(m => m.title)") == \
            ["ok", "failed"]
        b.screenshot(tmp_path / "jobs.png")
        # The job's run names it, linking back to its row.
        b.go(web + f"/run/{jobs[0]['last_run']}")
        assert b.js("document.getElementById('job').innerText") == jobs[0]["job"]
        b.go(b.js("document.getElementById('job').href"))
        assert b.js("document.querySelectorAll('#jobs tr').length") == 2
        # The nav leads to the machines.
        b.go(b.js("[...document.querySelectorAll('nav a')].find(a => a.innerText === 'machines').href"))
        assert b.js("document.querySelectorAll('#machines tr').length") == 3
    finally:
        b.close()
