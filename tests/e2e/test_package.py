"""The install rules and the Debian package: what a fleet rolls out.

Builds the package from the build tree into a temporary directory, unpacks it
into a temporary root (dpkg -x) and runs the installed client against the
installed server on loopback."""
import re
import subprocess

import pytest

from conftest import BUILD, clean_env
from test_server import Server, client_ships

INSTALLED = ["usr/bin/morvix-client", "usr/bin/morvix-server",
             "usr/share/man/man1/morvix-client.1", "usr/share/man/man1/morvix-server.1"]


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("pkg")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                       capture_output=True, timeout=600, cwd=out)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    debs = list(out.glob("morvix_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


def test_cmake_install_layout(tmp_path):
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path / "usr")],
                       capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    for path in INSTALLED:
        assert (tmp_path / path).is_file(), path
    assert sorted(p.name for p in (tmp_path / "usr" / "bin").iterdir()) == ["morvix-client", "morvix-server"]


def test_package_metadata(deb):
    assert field(deb, "Package") == "morvix"
    assert re.fullmatch(r"\d+\.\d+\.\d+", field(deb, "Version"))
    depends = field(deb, "Depends")
    # The runtime dependencies come from the libraries the executables link.
    names = [d.strip().split(" ")[0] for d in depends.split(",")]
    for needed in ("libc6", "libstdc++6", "libgrpc++1.51", "libprotobuf32"):
        assert needed in names, depends
    # Each names a real package: the ones this machine runs the build with.
    for name in names:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True,
                           timeout=60)
        assert r.stdout == "install ok installed", (name, r.stdout, r.stderr)
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    files = sorted(re.findall(r"\./(\S*[^/\s])$", listing, re.M))
    assert files == sorted(INSTALLED)


def test_installed_man_pages_render(deb, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True, timeout=60)
    for page in ("morvix-client", "morvix-server"):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z",
                            str(tmp_path / "usr/share/man/man1" / f"{page}.1")],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and r.stderr == "", r.stderr


@pytest.mark.skipif(not client_ships(), reason="the client is not built or does not ship lines yet")
def test_installed_client_ships_to_installed_server(deb, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    server_bin, client_bin = root / "usr/bin/morvix-server", root / "usr/bin/morvix-client"
    s = Server(binary=server_bin)
    try:
        r = subprocess.run([str(client_bin), "-server", s.address, "-no-tls", "-cert", "pkg.example.com",
                            "--", "echo out; echo err >&2; exit 4"],
                           capture_output=True, timeout=60, env=clean_env(), stdin=subprocess.DEVNULL)
        assert r.returncode == 4
        assert r.stdout == b"out\n"
        assert r.stderr.startswith(b"err\n"), r.stderr
        assert b'Resp: message:"received 2 lines"' in r.stderr
        assert s.stop() == 0
    finally:
        s.kill()
    assert [re.sub(r" \S+Z ", " T ", line) for line in sorted(s.out)] == [
        "pkg.example.com T stderr: err", "pkg.example.com T stdout: out"]
