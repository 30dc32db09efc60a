"""Jobs: the client tells a named run's start (StartRun) beside its lines,
once more after a resume when it was not answered, and the job again with
the run's end; the collector places the run in its job while it runs, tells
the hook of a job that is late, and gives every alert the run's last lines."""
import json
import os
import stat
import subprocess
import time

import grpc
import pytest

from conftest import CLIENT, clean_env, run_client, wait_for
from fake_collector import FakeCollector
from logsrv import pb
from test_follow import cli
from test_server import echo, log_line, start_server  # noqa: F401

pytestmark = pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")

def client_args(target, command, job=None, cert="web01"):
    return ["-server", target, "-no-tls", "-cert", cert, *(["-job", job] if job else []), "--", command]


def runs(db, *args):
    r = cli("list", "-db", db, "-json", *args)
    assert r.returncode == 0, r
    return [json.loads(line) for line in r.stdout.splitlines()]


def alert_hook(tmp_path):
    """A hook that writes its MORVIX_ variables to DIR/ENDING-RUN.env and a
    copy of its tail file to DIR/ENDING-RUN.tail, each whole."""
    script = tmp_path / "hook.sh"
    script.write_text('#!/bin/sh\nname="$1/$MORVIX_ENDING-$MORVIX_RUN"\n'
                      '[ -n "$MORVIX_TAIL_FILE" ] && cp "$MORVIX_TAIL_FILE" "$name.tailtmp" && '
                      'mv "$name.tailtmp" "$name.tail"\n'
                      'env | grep ^MORVIX_ | sort > "$name.tmp" && mv "$name.tmp" "$name.env"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    out = tmp_path / "alerts"
    out.mkdir()
    return f"{script} {out}", out


def read_env(path):
    return dict(line.split("=", 1) for line in path.read_text().splitlines())


# --- the wire --------------------------------------------------------------------------------------

def test_the_start_goes_beside_the_lines_again_after_a_resume_and_the_job_with_the_end():
    # The first StartRun goes unanswered and its connection breaks: the run
    # is resumed on a new connection, which is told the start once more.
    command = "for i in $(seq 1 200); do echo line $i; done; sleep 0.3; echo last"
    with FakeCollector(run=7, drop_after=50, silent_starts=1) as fc:
        began = time.time_ns()
        r = run_client(client_args(fc.target, command, job="nightly backup"), timeout=90)
        assert r.returncode == 0, r.stderr
        # Nothing is said of the start on the normal path.
        assert r.stderr.decode().splitlines() == ['Resp: message:"received 201 lines"'], r.stderr
        assert wait_for(lambda: len(fc.end_runs) == 1, timeout=20)
        starts = list(fc.start_runs)
        assert [n for n, _ in starts] == [1, 2], starts
        for _, body in starts:
            told = pb().RunStart.FromString(body[5:])  # past the gRPC frame header
            assert (told.run, list(told.command), told.job) == (7, [command.encode()], b"nightly backup")
            assert began - 5e9 < told.start_ns < time.time_ns()
        # The first one went before the first line was answered.
        assert fc.streams[0].lines and fc.connections == 2
        end = pb().RunEnd.FromString(fc.end_runs[0][5:])
        assert (end.run, end.job, end.exit_status) == (7, b"nightly backup", 0)


def test_an_answered_start_is_not_told_again_and_no_job_is_an_empty_one():
    with FakeCollector(run=9, drop_after=50) as fc:
        r = run_client(client_args(fc.target, "for i in $(seq 1 200); do echo $i; done; sleep 0.3"), timeout=90)
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: len(fc.end_runs) == 1, timeout=20)
        (only,) = fc.start_runs
        told = pb().RunStart.FromString(only[1][5:])
        assert (told.run, told.job) == (9, b"")
        assert pb().RunEnd.FromString(fc.end_runs[0][5:]).job == b""


# --- the collector ---------------------------------------------------------------------------------

def test_a_start_only_from_the_connection_and_certname_of_its_run(start_server):
    s = start_server(show=False)

    def unary(ch, path):
        return ch.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=lambda b: b)

    options = [("grpc.use_local_subchannel_pool", 1)]
    with grpc.insecure_channel(s.address, options) as ch, grpc.insecure_channel(s.address, options) as other:
        send = ch.stream_unary("/Morvix/SendLog", request_serializer=lambda b: b, response_deserializer=lambda b: b)
        _, call = send.with_call(iter([log_line(echo("one"))]), metadata=[("tarvanex-cert", "web01")], timeout=20)
        run = int(dict(call.initial_metadata())["morvix-run"])
        start = pb().RunStart(run=run, command=[b"backup.sh"], job=b"backup", start_ns=time.time_ns())
        for channel, cert, said in ((ch, "web02", f"run {run} was sent under another certname"),
                                    (other, "web01", f"run {run} was not sent on this connection")):
            with pytest.raises(grpc.RpcError) as e:
                unary(channel, "/Morvix/StartRun")(start, metadata=[("tarvanex-cert", cert)], timeout=20)
            assert (e.value.code(), e.value.details()) == (grpc.StatusCode.PERMISSION_DENIED, said)
        # Its own connection may tell it, twice even; the outcome still
        # comes after.
        for _ in range(2):
            unary(ch, "/Morvix/StartRun")(start, metadata=[("tarvanex-cert", "web01")], timeout=20)
        unary(ch, "/Morvix/EndRun")(pb().RunEnd(run=run, command=[b"backup.sh"], exit_status=0, job=b"backup"),
                                    metadata=[("tarvanex-cert", "web01")], timeout=20)
    (stored,) = runs(s.db)
    assert (stored["command"], stored["exit_status"], stored.get("job")) == ("backup.sh", 0, "backup")


def test_a_running_run_has_its_command(tmp_path, start_server):
    s = start_server(show=False)
    gate = tmp_path / "go"
    command = f"echo started; while [ ! -e {gate} ]; do sleep 0.05; done; echo done"
    proc = subprocess.Popen([str(CLIENT), *client_args(s.address, command, job="deploy")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=clean_env())
    try:
        def placed():
            got = runs(s.db)
            return got and got[0]["ending"] == "running" and got[0]["command"] == command and got[0]
        wait_for(placed, timeout=30, what="the running run's command")
        assert proc.poll() is None  # still running: the command waits for the test
    finally:
        gate.touch()
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    (run,) = runs(s.db)
    assert (run["ending"], run["command"], run["exit_status"]) == ("answered", command, 0)


def test_a_failed_runs_hook_gets_its_last_lines(tmp_path, start_server):
    hook, out = alert_hook(tmp_path)
    s = start_server("-on-failure", hook, show=False)
    r = run_client(client_args(s.address, "for i in $(seq 1 25); do echo line $i; done; exit 3", job="report"))
    assert r.returncode == 3
    (run,) = runs(s.db)
    env_file, tail_file = out / f"answered-{run['id']}.env", out / f"answered-{run['id']}.tail"
    wait_for(lambda: env_file.exists(), timeout=20, what="the hook")
    env = read_env(env_file)
    assert tail_file.read_text() == "".join(f"line {i}\n" for i in range(6, 26))
    assert env["MORVIX_START"] == run["started"]
    assert env["MORVIX_EXIT_STATUS"] == "3" and env["MORVIX_ENDING"] == "answered"
    # Made for the hook, and gone once it has exited.
    wait_for(lambda: not os.path.exists(env["MORVIX_TAIL_FILE"]), timeout=10, what="the tail file to go")
    assert env["MORVIX_JOB"] == "report"


def test_a_job_that_stops_coming_is_late(tmp_path, start_server):
    hook, out = alert_hook(tmp_path)
    s = start_server("-on-failure", hook, show=False)
    period = 2.0
    # Cron, at a steady pace: five starts two seconds apart.
    first = time.monotonic()
    for i in range(5):
        delay = first + i * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)  # the pace of the simulated cron, not a wait for a condition
        r = run_client(client_args(s.address, "echo tick", job="every-2s", cert="cron01"), timeout=30)
        assert r.returncode == 0, r.stderr
    last_start = first + 4 * period
    (last,) = runs(s.db, "-limit", "1")
    alert = out / f"late-{last['id']}.env"
    # Due one period after the last start, late past its tolerance (at most a
    # period): told within two periods plus that, with a second of sweeping
    # and a little room for a busy machine.
    wait_for(lambda: alert.exists(), timeout=max(1.0, last_start + 3 * period + 1 + 2 - time.monotonic()),
             what="the late alert")
    env = read_env(alert)
    assert (env["MORVIX_ENDING"], env["MORVIX_CERTNAME"], env["MORVIX_JOB"], env["MORVIX_RUN"]) == (
        "late", "cron01", "every-2s", str(last["id"]))
    assert env["MORVIX_START"] == last["started"]
    # Once for each lateness.
    assert sorted(p.name for p in out.iterdir() if p.name.startswith("late-") and p.name.endswith(".env")) == [
        alert.name]
    # And the jobs page says so, with the period it learned from the starts.
    r = cli("jobs", "-db", s.db, "-json")
    assert r.returncode == 0, r
    (job,) = [json.loads(line) for line in r.stdout.splitlines()]
    assert (job["certname"], job["job"], job["state"]) == ("cron01", "every-2s", "late")
    assert 1.5e9 <= job["period_ns"] <= 2.5e9, job
