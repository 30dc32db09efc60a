"""A named run outlives its connection: the client keeps what the collector may
not have stored, comes back through the same target and goes on numbered from
what the collector says it stored. A server that never names the run sees
exactly the traffic it always did."""
import os
import subprocess
import threading
import time

import pytest

from conftest import CLIENT, clean_env, run_client
from fake_collector import FakeCollector
from h2peer import Peer, abort_connection, frame, response, send_data, send_headers, send_trailers, varint, wait_until

RUN = 7


def client(target, command, *flags, timeout=90):
    return run_client(["-server", target, "-no-tls", "-cert", "web01", *flags, "--", command], timeout=timeout)


def numbered(n):
    return f"echo 'line {n}'".encode()


# A command that prints 300 lines, pauses so that the break comes while it
# still runs, prints 300 more and exits 3.
CHATTY = ("for i in $(seq 1 300); do echo line $i; done; sleep 0.5; "
          "for i in $(seq 301 600); do echo line $i >&2; done; exit 3")


@pytest.mark.parametrize("misbehave", [dict(drop_after=100), dict(go_elsewhere_after=100), dict(goaway_after=100)],
                         ids=["connection-reset", "go-elsewhere", "goaway-unprocessed"])
def test_a_broken_run_is_resumed_from_what_was_stored(misbehave):
    with FakeCollector(run=RUN, resume_headers_delay=0.2, **misbehave) as fc:
        r = client(fc.target, CHATTY)
        assert r.returncode == 3
        out, err = r.stdout.decode().splitlines(), r.stderr.decode().splitlines()
        assert out == [f"line {i}" for i in range(1, 301)]
        assert err[:300] == [f"line {i}" for i in range(301, 601)]
        # Nothing was lost, so nothing more is said.
        assert err[300:] == ["Command exited with exit status 3", 'Resp: message:"received 600 lines"']
        # Every line stored once under its own number, whichever stream carried it.
        assert sorted(fc.stored) == list(range(1, 601))
        assert all(fc.stored[n][0] == numbered(n) for n in fc.stored)
        assert fc.stored[1][1] == b"stdout" and fc.stored[600][1] == b"stderr"

        first, resumed = fc.streams[0], fc.streams[-1]
        assert first.resume is None
        # On the first stream, a line that carries a number carries its place.
        assert all(seq in (0, place) for place, (seq, _, _) in enumerate(first.lines, 1))
        # The resume names the run, waits for the answer's headers, and goes on
        # numbered from the line after the last one stored.
        assert resumed.resume == str(RUN).encode()
        assert not resumed.data_before_headers
        seqs = [seq for seq, _, _ in resumed.lines]
        assert seqs == list(range(resumed.stored_answered + 1, 601))
        assert resumed.stored_answered >= 100
        # The outcome goes on the final stream's connection, naming the run.
        assert wait_until(lambda: fc.end_runs, timeout=5)
        assert fc.end_runs[0][5:7] == b"\x08" + varint(RUN)


def canonical(timestamp, line, pipe):
    """The bytes every earlier client sent for a line: fields 1-3, in order."""
    body = b"\x08" + varint(timestamp) + b"\x12" + varint(len(line)) + line + b"\x1a" + varint(len(pipe)) + pipe
    return frame(body)


OK = frame(response("received 3 lines"))


@pytest.mark.parametrize("script", [
    dict(on_end=[send_headers(), send_data(OK), send_trailers(0)]),
    dict(on_open=[send_headers()], on_end=[send_data(OK), send_trailers(0)]),
], ids=["answers-at-the-end", "headers-at-once"])
def test_a_server_that_never_names_the_run_sees_the_same_bytes(script):
    with Peer(**script) as peer:
        r = client(peer.target, "echo a; echo b >&2; echo c")
        assert r.returncode == 0
        assert r.stderr.decode().splitlines() == ["b", 'Resp: message:"received 3 lines"']
        call = peer.wait_call()
        assert call.wait_ended() == "end"
        assert "morvix-resume" not in call.header_names()
        lines = call.log_lines()
        # The two pipes are read as they come: only each pipe's own order is fixed.
        assert sorted((m[2], m[3]) for m in lines) == [(b"echo 'a'", b"stdout"), (b"echo 'b'", b"stderr"),
                                                       (b"echo 'c'", b"stdout")]
        assert bytes(call.data) == b"".join(canonical(m[1], m[2], m[3]) for m in lines)
        assert (len(peer.calls), peer.connections) == (1, 1)


def test_a_server_that_never_names_the_run_is_not_resumed():
    with Peer(on_messages=(1, [abort_connection()])) as peer:
        r = client(peer.target, "echo a; sleep 0.3; echo b; exit 5")
        assert r.returncode == 5
        err = r.stderr.decode()
        assert "Failed to close log stream: rpc error: code = Unavailable" in err or "Failed to send" in err
        assert "Lost" not in err
        assert not wait_until(lambda: peer.connections > 1, timeout=1)
        assert peer.connections == 1


def test_a_refused_resume_is_the_runs_failure():
    with FakeCollector(run=RUN, drop_after=20, refuse=(5, "no run 7 to resume")) as fc:
        r = client(fc.target, "seq 1 50; sleep 0.3; exit 2")
        assert r.returncode == 2
        err = r.stderr.decode().splitlines()
        assert err[-1] == "Failed to close log stream: rpc error: code = NotFound desc = no run 7 to resume"
        assert fc.streams[-1].resume == str(RUN).encode()


def test_a_collector_that_never_comes_back_is_given_up_after_the_bound():
    with FakeCollector(run=RUN, drop_after=20, away_on_drop=True) as fc:
        started = time.monotonic()
        r = client(fc.target, "seq 1 100; exit 4", "-resume-wait", "2s", timeout=60)
        took = time.monotonic() - started
        assert r.returncode == 4
        assert r.stdout.decode().splitlines() == [str(i) for i in range(1, 101)]
        err = r.stderr.decode().splitlines()
        assert err[0] == "Command exited with exit status 4"
        assert err[-1].startswith("Failed to close log stream: rpc error: code = Unavailable desc = ")
        assert 2 <= took < 20
        assert fc.connections == 1


def test_a_named_run_whose_collector_stops_reading_is_resumed_not_given_up():
    # The client's bound on a stream that takes nothing (30 s): a run the
    # collector named lets that connection go, as if it broke, and goes on
    # through the same target from what was stored.
    with FakeCollector(run=RUN, stall_after=100) as fc:
        r = client(fc.target, "for i in $(seq 1 6000); do echo line $i; done; sleep 33; echo last; exit 3")
        assert r.returncode == 3
        assert r.stdout.decode().splitlines() == [f"line {i}" for i in range(1, 6001)] + ["last"]
        assert r.stderr.decode().splitlines() == ["Command exited with exit status 3",
                                                  'Resp: message:"received 6001 lines"']
        assert sorted(fc.stored) == list(range(1, 6002))
        assert fc.streams[0].stalled and fc.streams[-1].resume == str(RUN).encode()
        assert fc.streams[-1].stored_answered >= 100


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def test_a_long_absence_keeps_memory_bounded_and_loses_nothing(tmp_path):
    lines = 1_000_000
    expected_out = sum(len(str(i)) + 1 for i in range(1, lines + 1))
    with FakeCollector(run=RUN, drop_after=1000, away_on_drop=True) as fc:
        out_path, err_path = tmp_path / "out", tmp_path / "err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([str(CLIENT), "-server", fc.target, "-no-tls", "-cert", "web01", "--",
                                     f"seq 1 {lines}"], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=clean_env(TMPDIR=str(tmp_path)))
        peak = [0]

        def sample():
            while proc.poll() is None:
                v = peak_rss_kib(proc.pid)
                if v:
                    peak[0] = max(peak[0], v)
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            # The whole output is mirrored while the collector is away.
            assert wait_until(lambda: os.path.getsize(out_path) >= expected_out, timeout=60)
            assert fc.connections == 1 and fc.misbehaved
            fc.back()
            assert proc.wait(timeout=120) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        sampler.join(10)
        assert os.path.getsize(out_path) == expected_out
        assert err_path.read_text().splitlines() == [f'Resp: message:"received {lines} lines"']
        assert len(fc.stored) == lines and fc.last_stored() == lines
        assert fc.stored[lines][0] == f"echo '{lines}'".encode()
        # Under AddressSanitizer (scripts/sanitize) memory is the
        # instrumentation's, not the client's: the bound says nothing there.
        if "ASAN_OPTIONS" not in os.environ:
            assert 0 < peak[0] < 48 * 1024, f"peak RSS {peak[0]} KiB"


def test_lines_dropped_while_the_collector_was_away_are_told_once(tmp_path):
    # No temporary file can be made: memory (8 MiB) is all there is, and a
    # long absence drops the oldest lines.
    lines = 400_000
    with FakeCollector(run=RUN, drop_after=1000, away_on_drop=True) as fc:
        out_path = tmp_path / "out"
        expected_out = sum(len(str(i)) + 1 for i in range(1, lines + 1))
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([str(CLIENT), "-server", fc.target, "-no-tls", "-cert", "web01", "--",
                                     f"seq 1 {lines}"], stdout=out, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, env=clean_env(TMPDIR=str(tmp_path / "missing")))
        try:
            assert wait_until(lambda: os.path.getsize(out_path) >= expected_out, timeout=60)
            fc.back()
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        assert proc.returncode == 0
        resumed = fc.streams[-1]
        first = resumed.lines[0][0]
        lost = first - resumed.stored_answered - 1
        assert lost > 0
        assert err.decode().splitlines() == [f"Lost {lost} log lines while the collector was away",
                                             f'Resp: message:"received {lines - lost} lines"']
        assert [seq for seq, _, _ in resumed.lines] == list(range(first, lines + 1))
        assert sorted(fc.stored) == [*range(1, resumed.stored_answered + 1), *range(first, lines + 1)]


def test_a_termination_signal_cuts_the_wait_for_an_absent_collector_short(tmp_path):
    with FakeCollector(run=RUN, drop_after=20, away_on_drop=True) as fc:
        err_path = tmp_path / "err"
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([str(CLIENT), "-server", fc.target, "-no-tls", "-cert", "web01", "--",
                                     "seq 1 100; exit 6"], stdout=subprocess.DEVNULL, stderr=err,
                                    stdin=subprocess.DEVNULL, env=clean_env())
        try:
            # Once the command has ended, only the wait for the collector is
            # left (30 s by default).
            assert wait_until(lambda: b"Command exited" in err_path.read_bytes() and fc.misbehaved, timeout=30)
            started = time.monotonic()
            proc.terminate()
            proc.wait(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        assert proc.returncode == 6
        assert time.monotonic() - started < 10
        lines = err_path.read_text().splitlines()
        assert lines[0] == "Command exited with exit status 6"
        # The break, as a run that never resumed reports it (or, had the
        # signal come before the break was seen, the wait it cut short).
        assert lines[-1].startswith(("Failed to close log stream: rpc error: code = Unavailable desc = ",
                                     "Failed to close log stream: rpc error: code = Canceled desc = the client got"))
