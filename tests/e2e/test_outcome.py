"""The run's outcome: the client tells it (EndRun) only to a server that
asked (the morvix-run response header); the collector keeps it, shows it,
selects failed runs by it and runs its -on-failure hook."""
import json
import os
import stat
import time

import grpc
import pytest

from conftest import CLIENT, run_client
from h2peer import (Peer, frame, goaway, response, send_data, send_headers, send_trailers, trailers_only,
                    wait_until)
from logsrv import pb
from test_follow import cli
from test_server import echo, log_line, send_log, start_server  # noqa: F401

pytestmark = pytest.mark.skipif(not CLIENT.exists(), reason=f"the client is not built: {CLIENT}")

OK = frame(response("ok", 7))
REQUEST_HEADERS = [":method", ":scheme", ":path", ":authority", "content-type", "user-agent", "te", "tarvanex-cert"]


def client(target, command, cert="web01", timeout=60):
    words = [command] if isinstance(command, str) else command
    return run_client(["-server", target, "-no-tls", "-cert", cert, "--", *words], timeout=timeout)


def runs(db, *args):
    r = cli("list", "-db", db, "-json", *args)
    assert r.returncode == 0, r
    return [json.loads(line) for line in r.stdout.splitlines()]


# --- the wire ----------------------------------------------------------------------------------

def test_a_server_that_does_not_ask_sees_one_call_as_before():
    with Peer(on_end=[send_headers(), send_data(OK), send_trailers(0)]) as peer:
        r = client(peer.target, "echo hi; exit 3")
        assert (r.returncode, r.stdout) == (3, b"hi\n")
        assert r.stderr.decode().splitlines() == ["Command exited with exit status 3",
                                                  'Resp: message:"ok" elapsed_time:7']
        call = peer.wait_call()
        assert call.wait_ended() == "end"
        assert call.header_names() == REQUEST_HEADERS
        assert call.header(":path") == "/Morvix/SendLog"
        assert [m[2] for m in call.log_lines()] == [b"echo 'hi'"]
        assert [e[0] for e in call.events] == ["headers", "data", "data"] and call.events[-1] == ("data", 0, True)
        # Nothing follows: no second call, no second connection.
        assert not wait_until(lambda: len(peer.calls) > 1, timeout=1)
        assert (len(peer.calls), peer.connections) == (1, 1)


def asking(*then):
    """A server that names run 17 in its response headers, then answers."""
    return [send_headers([("morvix-run", "17")]), *then]


def test_a_server_that_asks_is_told_on_the_same_connection():
    with Peer(on_end=asking(send_data(OK), send_trailers(0))) as peer:
        r = client(peer.target, ["kill", "-TERM", "$$"])
        assert r.returncode == 255
        assert r.stderr.decode().splitlines() == ["Command exited with signal: terminated",
                                                  'Resp: message:"ok" elapsed_time:7']
        assert wait_until(lambda: len(peer.calls) == 3)
        send, start, end = peer.calls
        assert end.wait_ended() == "end" and peer.connections == 1
        # The run's start went as soon as the run was named, then its end.
        assert (start.header(":path"), end.header(":path")) == ("/Morvix/StartRun", "/Morvix/EndRun")
        (body,) = start.messages()
        started = pb().RunStart.FromString(body)
        assert (started.run, list(started.command), started.job) == (17, [b"kill", b"-TERM", b"$$"], b"")
        # The run's end goes under its run's certname.
        assert end.header("tarvanex-cert") == "web01"
        (body,) = end.messages()
        told = pb().RunEnd.FromString(body)
        assert (told.run, list(told.command), told.HasField("exit_status"), told.signal) == (
            17, [b"kill", b"-TERM", b"$$"], False, "terminated")
        assert 0 < told.duration_ns < 30e9


@pytest.mark.parametrize("then, answer, said", [
    ([], trailers_only(12, "unknown method"), "rpc error: code = Unimplemented desc = unknown method"),
    ([], [], "rpc error: code = DeadlineExceeded desc = no answer within 5s"),
])
def test_an_outcome_refused_or_unanswered_is_one_line(then, answer, said):
    def script(s):
        # SendLog is answered; EndRun gets `answer`.
        acts = asking(send_data(OK), send_trailers(0), *then) if s.id == 1 else answer
        for act in acts:
            act(s)

    with Peer(on_end=[script]) as peer:
        began = time.monotonic()
        r = client(peer.target, "exit 4")
        assert r.returncode == 4
        assert r.stderr.decode().splitlines() == ["Command exited with exit status 4",
                                                  'Resp: message:"ok" elapsed_time:7',
                                                  "Failed to tell the run's outcome: " + said]
        assert time.monotonic() - began < 20


@pytest.mark.parametrize("resumed, said", [
    # The new connection takes it: nothing more is said.
    ([*trailers_only(9, "run 17 has ended (answered)")], []),
    # Nor can the next one; after the bound, one line.
    ([*trailers_only(9, "run 17 has ended (answered)"), goaway(last_stream_id=1)],
     ["Failed to tell the run's outcome: rpc error: code = Unavailable desc = no connection could take the outcome"]),
])
def test_an_outcome_its_connection_could_not_take_goes_on_a_new_one(resumed, said):
    # The server answers the run and goes away in the same write (a
    # collector stopped right after its answer): the outcome goes on a new
    # connection through the same target, once the run's resume is refused
    # there as ended.
    def call_of(s):
        return [c for c in peer.calls if c.stream_id == s.id][-1]

    def opened(s):
        # A resume is answered at once, as a collector answers it.
        if call_of(s).header("morvix-resume") is not None:
            for act in resumed:
                act(s)

    def ended(s):
        call = call_of(s)
        if call.header(":path") != "/Morvix/SendLog":
            acts = [send_headers(), send_data(frame(b"")), send_trailers(0)]
        elif call.header("morvix-resume") is None:
            acts = asking(send_data(OK), send_trailers(0), goaway(last_stream_id=1))
        else:
            acts = []
        for act in acts:
            act(s)

    with Peer(on_open=[opened], on_end=[ended]) as peer:
        r = run_client(["-server", peer.target, "-no-tls", "-cert", "web01", "-resume-wait", "1s", "--", "exit 4"],
                       timeout=60)
        assert r.returncode == 4
        assert r.stderr.decode().splitlines() == ["Command exited with exit status 4",
                                                  'Resp: message:"ok" elapsed_time:7', *said]
        resumes = [c for c in peer.calls if c.header("morvix-resume") is not None]
        assert resumes and all(c.header("morvix-resume") == "17" for c in resumes)
        ends = [c for c in peer.calls if c.header(":path") == "/Morvix/EndRun"]
        if not said:
            (end,) = ends
            (body,) = end.messages()
            told = pb().RunEnd.FromString(body)
            assert (told.run, told.exit_status) == (17, 4)
            assert peer.connections == 2
        else:
            assert not ends


# --- the collector ------------------------------------------------------------------------------

def test_outcomes_are_kept_shown_and_selected(start_server):
    s = start_server(show=False)
    cases = [("web01", "echo one; exit 3", 3, {"exit_status": 3, "signal": None, "failed": True}),
             ("web02", "echo two; kill -TERM $$", 255, {"exit_status": None, "signal": "terminated", "failed": True}),
             ("web03", "echo three", 0, {"exit_status": 0, "signal": None, "failed": False})]
    for cert, command, status, _ in cases:
        r = client(s.address, command, cert=cert)
        assert r.returncode == status and b"Resp: " in r.stderr, r.stderr
        assert b"outcome" not in r.stderr, r.stderr
    # A client of the collector that does not tell the outcome (grpcio).
    send_log(s.address, [log_line(echo("four"))], cert="web04")
    got = {x["certname"]: x for x in runs(s.db)}
    for cert, command, _, want in cases:
        run = got[cert]
        assert {k: run[k] for k in want} == want, run
        assert run["command"] == command and run["ending"] == "answered"
        assert 0 < run["duration_ns"] < 30e9
    assert {k: got["web04"][k] for k in ("command", "exit_status", "signal", "duration_ns", "failed")} == {
        "command": None, "exit_status": None, "signal": None, "duration_ns": None, "failed": False}

    # Which jobs failed since yesterday, on which machines.
    failed = runs(s.db, "-failed", "-since", "1d")
    assert [x["certname"] for x in failed] == ["web02", "web01"]
    text = cli("list", "-db", s.db, "-failed").stdout.decode().splitlines()
    assert text[0].split()[5:7] == ["STATUS", "TOOK"]
    assert [l.split()[5] for l in text[1:]] == ["terminated", "3"]
    assert text[2].endswith(' web01 "ipv4:' + got["web01"]["peer"][5:] + '" "echo one; exit 3"')
    shown = cli("list", "-db", s.db, "-cert", "web04").stdout.decode().splitlines()[1].split()
    assert shown[5:7] == ["-", "-"]
    r = cli("show", "-db", s.db, str(got["web01"]["id"]))
    assert r.returncode == 0 and '"echo one; exit 3"' in r.stdout.decode()
    r = cli("follow", "-db", s.db, str(got["web01"]["id"]))
    assert r.stdout.decode().splitlines()[-1].endswith("(1 line): exit status 3 after %.3fs" % (
        got["web01"]["duration_ns"] / 1e9))


def test_outcome_only_from_the_connection_that_carried_the_run(start_server):
    s = start_server(show=False)
    r = client(s.address, "exit 5")
    assert r.returncode == 5
    (run,) = runs(s.db)
    forged = pb().RunEnd(run=run["id"], command=[b"true"], exit_status=0)
    with grpc.insecure_channel(s.address) as ch:
        # A run this connection did carry is told once; this one it did not.
        end_run = ch.unary_unary("/Morvix/EndRun", request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=lambda b: b)
        with pytest.raises(grpc.RpcError) as e:
            end_run(forged, timeout=20)
    assert e.value.code() == grpc.StatusCode.PERMISSION_DENIED
    assert e.value.details() == f"run {run['id']} was not sent on this connection"
    (after,) = runs(s.db)
    assert (after["command"], after["exit_status"], after["failed"]) == ("exit 5", 5, True)


def test_outcome_only_under_the_certname_its_run_was_sent_with(start_server):
    s = start_server(show=False)
    with grpc.insecure_channel(s.address, [("grpc.use_local_subchannel_pool", 1)]) as ch:
        send = ch.stream_unary("/Morvix/SendLog", request_serializer=lambda b: b, response_deserializer=lambda b: b)
        _, call = send.with_call(iter([log_line(echo("one"))]), metadata=[("tarvanex-cert", "web01")], timeout=20)
        run = int(dict(call.initial_metadata())["morvix-run"])
        end_run = ch.unary_unary("/Morvix/EndRun", request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=lambda b: b)
        told = pb().RunEnd(run=run, command=[b"true"], exit_status=0)
        # The same connection, another machine's name: refused, and the run's
        # own client may still tell it.
        with pytest.raises(grpc.RpcError) as e:
            end_run(told, metadata=[("tarvanex-cert", "web02")], timeout=20)
        assert e.value.code() == grpc.StatusCode.PERMISSION_DENIED
        assert e.value.details() == f"run {run} was sent under another certname"


def hook_script(tmp_path):
    """A hook that writes its MORVIX_ variables to DIR/RUN.env, whole."""
    script = tmp_path / "hook.sh"
    script.write_text('#!/bin/sh\nenv | grep ^MORVIX_ | sort > "$1/$MORVIX_RUN.tmp" && mv "$1/$MORVIX_RUN.tmp"'
                      ' "$1/$MORVIX_RUN.env"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return script


def known(env, run):
    """The hook's variables less those every alert of a stored run has, which
    are checked here: its start, its job (once the store keeps jobs) and its
    last lines, in a file gone by now."""
    rest = []
    for line in env.splitlines():
        name, value = line.split("=", 1)
        if name == "MORVIX_START":
            assert value == run["started"], (value, run)
        elif name == "MORVIX_JOB":
            assert value == (run["command"] or ""), (value, run)
        elif name == "MORVIX_TAIL_FILE":
            assert wait_until(lambda: not os.path.exists(value), timeout=10), value
        else:
            rest.append(line)
    assert "MORVIX_START=" in env and "MORVIX_TAIL_FILE=" in env, env
    return rest


def test_the_hook_runs_for_failed_runs_only(tmp_path, start_server):
    out = tmp_path / "alerts"
    out.mkdir()
    s = start_server("-on-failure", f"{hook_script(tmp_path)} {out}", "-http", "127.0.0.1:0", show=False)
    web = s.wait_err(lambda l: "web view on" in l).split("http://")[1].rstrip("/")
    assert client(s.address, "echo fine", cert="ok01").returncode == 0
    assert client(s.address, "echo bad; exit 7", cert="bad01").returncode == 7
    ok, bad = sorted(x["id"] for x in runs(s.db))
    env = wait_until(lambda: (out / f"{bad}.env").exists() and (out / f"{bad}.env").read_text(), timeout=20)
    (told,) = runs(s.db, "-cert", "bad01")
    assert known(env, told) == [
        "MORVIX_CERTNAME=bad01", "MORVIX_COMMAND=echo bad; exit 7",
        f"MORVIX_DURATION={told['duration_ns'] / 1e9:.3f}", "MORVIX_ENDING=answered",
        "MORVIX_EXIT_STATUS=7", f"MORVIX_RUN={bad}", f"MORVIX_URL=http://{web}/run/{bad}"]
    # A stream that breaks fails too, with what is known of it.
    with pytest.raises(grpc.RpcError):
        send_log(s.address, [log_line(b"echo '\xe9'")], cert="broken01")
    broken = max(x["id"] for x in runs(s.db))
    env = wait_until(lambda: (out / f"{broken}.env").exists() and (out / f"{broken}.env").read_text(), timeout=20)
    assert known(env, runs(s.db, "-cert", "broken01")[0]) == ["MORVIX_CERTNAME=broken01", "MORVIX_ENDING=broken", f"MORVIX_RUN={broken}",
                                f"MORVIX_URL=http://{web}/run/{broken}"]
    assert sorted(os.listdir(out)) == sorted([f"{bad}.env", f"{broken}.env"])


def test_the_hooks_link_is_the_one_its_readers_use(tmp_path, start_server):
    # Behind a proxy, the web view's own address is not what readers open.
    out = tmp_path / "alerts"
    out.mkdir()
    s = start_server("-on-failure", f"{hook_script(tmp_path)} {out}", "-http", "127.0.0.1:0",
                     "-http-url", "https://logs.example.com/morvix/", show=False)
    assert client(s.address, "exit 3", cert="bad01").returncode == 3
    bad = runs(s.db)[0]["id"]
    env = wait_until(lambda: (out / f"{bad}.env").exists() and (out / f"{bad}.env").read_text(), timeout=20)
    assert f"MORVIX_URL=https://logs.example.com/morvix/run/{bad}" in env.splitlines()


def test_a_hanging_hook_is_killed_and_holds_nothing_up(tmp_path, start_server):
    s = start_server("-on-failure", "/bin/sleep 600", "-on-failure-timeout", "2s", show=False)
    assert client(s.address, "exit 1", cert="slow01").returncode == 1
    # While the hook hangs, runs come and are answered as ever.
    for i in range(3):
        r = client(s.address, f"echo {i}", cert="next01")
        assert r.returncode == 0 and b'Resp: message:"received 1 line"' in r.stderr
    first = min(x["id"] for x in runs(s.db))
    s.wait_err(lambda l: l == f"morvix-server: on-failure hook for run {first}: killed after 2s", timeout=30)
    assert s.proc.poll() is None
