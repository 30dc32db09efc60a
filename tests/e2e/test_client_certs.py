"""Senders who are who they say: a collector started with -client-ca takes a
stream only when the client's certificate names the stream's certname, and
the client presents the machine's Puppet agent certificate, found where
Puppet keeps it, to a server that asks for one.

The client runs in a mount namespace of its own with a throw-away overlay on
/etc that holds the test's Puppet SSL directory, so nothing is written into
the machine's real Puppet directories."""
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile

import pytest

from conftest import CLIENT, SERVER, clean_env
from test_server import start_server  # noqa: F401
from tls_support import Pki

SSL = "puppetlabs/puppet/ssl"  # below /etc


def _can_overlay():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    with tempfile.TemporaryDirectory() as d:
        for sub in ("up", "work"):
            os.mkdir(os.path.join(d, sub))
        r = subprocess.run(["unshare", "-m", "sh", "-c",
                            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={d}/up,workdir={d}/work /etc"],
                           capture_output=True, timeout=30)
        return r.returncode == 0


pytestmark = pytest.mark.skipif(not _can_overlay(), reason="needs root and overlay mounts in a mount namespace")


class Fleet:
    """A Puppet-like CA, the collector's server certificate, and an /etc
    overlay per machine holding that machine's agent files."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.ca = Pki(tmp / "puppet-ca", "puppet")
        self.other_ca = Pki(tmp / "other-ca", "other")
        self.key, self.cert = self.ca.server_files("collector")

    def machine(self, name, files, ca=None):
        """An /etc overlay upper directory with `files`: {certname: certname
        whose agent certificate and key to lay under that name}."""
        up = self.tmp / f"{name}-up"
        for laid_as, of in files.items():
            key, cert = (ca or self.ca).agent(of)
            for sub, data in (("certs", cert), ("private_keys", key)):
                d = up / SSL / sub
                d.mkdir(parents=True, exist_ok=True)
                (d / f"{laid_as}.pem").write_bytes(data)
        up.mkdir(exist_ok=True)
        return up

    def run(self, upper, address, certname, command="echo hello; exit 3"):
        work = upper.parent / (upper.name + "-work")
        work.mkdir(exist_ok=True)
        mount = f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc"
        port = address.rsplit(":", 1)[1]
        return subprocess.run(
            ["unshare", "-m", "sh", "-c", mount + ' && exec "$@"', "sh",
             str(CLIENT), "-server", f"localhost:{port}", "-cert", certname, "--", command],
            capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
            env=clean_env(SSL_CERT_FILE=str(self.ca.ca_pem)))


def verified_runs(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT certname, cert_verified, lines FROM runs ORDER BY id").fetchall()


def test_a_stream_is_taken_only_when_the_certificate_names_its_certname(tmp_path, start_server):
    fleet = Fleet(tmp_path)
    s = start_server("-tls-cert", str(fleet.cert), "-tls-key", str(fleet.key),
                     "-client-ca", str(fleet.ca.ca_pem), show=False)
    web01 = "web01.example.test"
    looked = (f"/etc/{SSL}/certs/db01.example.test.pem, /var/lib/puppet/ssl/certs/db01.example.test.pem")
    cases = [
        # (machine's files, certname claimed, what the client says, what the collector refuses)
        ({web01: web01}, web01, None, None),
        # Another machine's certificate laid out under this certname.
        ({"db01.example.test": web01}, "db01.example.test", None,
         f'the client certificate names "{web01}", not the certname "db01.example.test"'),
        ({}, "db01.example.test", f"no client certificate sent: no Puppet certificate for db01.example.test "
                                  f"(looked for {looked})",
         'no client certificate for certname "db01.example.test"'),
    ]
    for files, certname, told, refused in cases:
        r = fleet.run(fleet.machine(certname + str(len(files)), files), s.address, certname)
        err = r.stderr.decode()
        # The command runs and is mirrored, and its status is the client's, whatever the collector says.
        assert r.returncode == 3, err
        assert r.stdout == b"hello\n"
        if told:
            assert told in err.splitlines(), err
        if refused is None:
            assert 'Resp: message:"received 1 line"' in err, err
        else:
            assert f"code = PermissionDenied desc = {refused}" in err, err
            s.wait_err(lambda l, refused=refused: l.endswith(refused))
    assert verified_runs(s.db) == [(web01.encode(), 1, 1)]
    listed = subprocess.run([str(SERVER), "list", "-db", s.db, "-json"], capture_output=True, timeout=30)
    assert [json.loads(x)["cert_verified"] for x in listed.stdout.splitlines()] == [True]

    # A certificate from another CA is not trusted.
    r = fleet.run(fleet.machine("stranger", {web01: web01}, ca=fleet.other_ca), s.address, web01)
    assert r.returncode == 3
    assert f'code = PermissionDenied desc = the client certificate for certname "{web01}" is not trusted' \
        in r.stderr.decode(), r.stderr


def test_a_collector_that_does_not_ask_gets_no_certificate_and_costs_no_read(tmp_path, start_server):
    fleet = Fleet(tmp_path)
    s = start_server("-tls-cert", str(fleet.cert), "-tls-key", str(fleet.key), show=False)
    # No Puppet files at all: nothing is looked for, nothing is told.
    r = fleet.run(fleet.machine("bare", {}), s.address, "web01.example.test")
    assert r.returncode == 3
    assert r.stderr.decode().splitlines() == ["Command exited with exit status 3",
                                              'Resp: message:"received 1 line"'], r.stderr
    assert verified_runs(s.db) == [(b"web01.example.test", 0, 1)]
