"""HAProxy in TCP mode in front of several collectors, on loopback: the way a
fleet that outgrew one collector runs them (README, "A pool of collectors")."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from conftest import closed_port

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

CONFIG = """global
    maxconn 4000
defaults
    mode tcp
    timeout connect 2s
    # A run's stream may be silent for hours: no idle limit of its own.
    timeout client 24h
    timeout server 24h
frontend collectors
    bind {listen}
    default_backend pool
backend pool
    balance leastconn
    # A collector that is gone is out of the pool within a check or two.
    default-server check inter 200ms fall 1 rise 1
{servers}
"""


def available():
    return os.path.exists(HAPROXY)


class HaProxy:
    def __init__(self, backends):
        self.dir = tempfile.mkdtemp(prefix="morvix-haproxy-")
        self.address = f"127.0.0.1:{closed_port()}"
        servers = "\n".join(f"    server c{i} {b}" for i, b in enumerate(backends))
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(CONFIG.format(listen=self.address, servers=servers))
        self.log = open(os.path.join(self.dir, "log"), "wb")
        # -db: in the foreground, no daemon.
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", cfg], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        host, port = self.address.rsplit(":", 1)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None and time.monotonic() < deadline, open(
                    os.path.join(self.dir, "log")).read()
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
