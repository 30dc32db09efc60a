"""Lines reach the server while the command is still running: the client may
let the transport gather messages, but never holds back the last one of a
burst until more output comes."""
import subprocess

import pytest

from conftest import CLIENT, clean_env
from logsrv import LogServer


@pytest.mark.parametrize("script, count", [
    ("echo first", 1),
    ("seq 1 5000", 5000),
    ("seq 1 300; echo tail >&2", 301),
], ids=["one line", "a burst", "a burst ending on stderr"])
def test_output_before_a_silence_arrives_during_the_silence(tmp_path, script, count):
    go = tmp_path / "go"
    with LogServer() as server:
        client = subprocess.Popen(
            [str(CLIENT), "-server", f"127.0.0.1:{server.port}", "-no-tls", "--",
             f"{script}; while [ ! -e {go} ]; do sleep 0.01; done; echo after"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=clean_env())
        try:
            # The command waits for `go`, so everything seen here was shipped
            # while it was still running and printing nothing.
            server.wait_for(lambda s: s.streams and len(s.streams[0].lines) >= count, timeout=30)
            assert client.poll() is None
            (stream,) = server.streams
            assert len(stream.lines) == count
            go.touch()
            _, err = client.communicate(timeout=60)
        finally:
            client.kill()
            client.wait(timeout=10)
    assert client.returncode == 0
    assert [m.line for m in stream.lines][-1] == "echo 'after'"
    assert len(stream.lines) == count + 1
    assert err.decode().splitlines()[-1] == f'Resp: message:"received {count + 1} lines" elapsed_time:7'
