"""Shared fixtures for the black-box tests of the built binaries."""
import os
import pathlib
import random
import socket
import subprocess
import time

import pytest

BUILD = pathlib.Path(os.environ.get("MORVIX_BUILD_DIR",
                                    pathlib.Path(__file__).resolve().parents[2] / "build"))
CLIENT = BUILD / "cmd" / "client" / "morvix-client"
SERVER = BUILD / "cmd" / "server" / "morvix-server"

PROXY_VARS = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "grpc_proxy",
              "no_proxy", "NO_PROXY", "no_grpc_proxy", "all_proxy", "ALL_PROXY")


def wait_for(cond, timeout=30, what="condition"):
    """Polls cond() until it is true and returns that value; fails the test
    once `timeout` seconds pass without it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def clean_env(**extra):
    """The environment for a run: no proxy settings unless a test sets them."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.update(extra)
    return env


def run_client(args, timeout=60, env=None, **kw):
    """Runs the client with `args`, returning the CompletedProcess (bytes)."""
    return subprocess.run([str(CLIENT), *args], capture_output=True, timeout=timeout,
                          env=env if env is not None else clean_env(),
                          stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)


def steady_port():
    """A free loopback port outside the range the system hands out for
    outgoing connections, for a server that goes away and comes back on the
    same port: meanwhile no connection of another test can take it as its
    own end."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(x) for x in f.read().split())
    candidates = list(range(10000, low)) if low > 11000 else list(range(high + 1, 65536))
    random.shuffle(candidates)
    for port in candidates[:200]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port outside the ephemeral range")


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def client():
    assert CLIENT.exists(), f"build the client first: {CLIENT}"
    return run_client
