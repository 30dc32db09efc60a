"""The install rules and the Debian packages: what a fleet rolls out.

Builds both packages (morvix-client, morvix-collector) from the build tree
into a temporary directory, checks what each holds and depends on, unpacks
them into a temporary root (dpkg -x) and runs the installed client against
the installed collector on loopback, the collector started the way its
systemd unit starts it."""
import gzip
import os
import re
import select
import shlex
import shutil
import subprocess

import pytest

from conftest import BUILD, clean_env
from test_server import Server, client_ships


def _sanitizer_build():
    """Whether BUILD is a sanitizer or fuzzing build: its binaries are not what is shipped."""
    try:
        cache = (BUILD / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return False
    return re.search(r"^(SANITIZE:STRING=\S+|FUZZ:BOOL=ON)$", cache, re.M) is not None


if _sanitizer_build():
    pytest.skip("packages are built from the ordinary build, not a sanitizer build", allow_module_level=True)

CONTENTS = {
    "morvix-client": [
        "usr/bin/morvix-client",
        "usr/share/doc/morvix-client/changelog.Debian.gz",
        "usr/share/doc/morvix-client/copyright",
        "usr/share/lintian/overrides/morvix-client",
        "usr/share/man/man1/morvix-client.1.gz",
    ],
    "morvix-collector": [
        "etc/default/morvix-collector",
        "etc/logrotate.d/morvix-collector",
        "lib/systemd/system/morvix-server.service",
        "usr/bin/morvix-server",
        "usr/share/doc/morvix-collector/changelog.Debian.gz",
        "usr/share/doc/morvix-collector/copyright",
        "usr/share/lintian/overrides/morvix-collector",
        "usr/share/man/man1/morvix-server.1.gz",
    ],
}
# What dpkg-shlibdeps finds for the client: the C runtime, OpenSSL, nghttp2
# and c-ares, and nothing of the collector's gRPC stack (its C++ runtime is
# linked in).
CLIENT_DEPENDS = {"libc6", "libssl3", "libnghttp2-14", "libc-ares2"}


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("pkg")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                       capture_output=True, timeout=600, cwd=out)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    found = {p.name.split("_")[0]: p for p in out.glob("*.deb")}
    assert sorted(found) == sorted(CONTENTS), found
    return found


@pytest.fixture(scope="module")
def root(debs, tmp_path_factory):
    """Both packages unpacked into one root, as on a machine with both."""
    top = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(top)], check=True, timeout=60)
    return top


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


def depends(deb):
    return {d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")}


def listing(deb):
    out = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return out.splitlines()


def control_file(deb, name, tmp_path):
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "DEBIAN")], check=True, timeout=60)
    return tmp_path / "DEBIAN" / name


def test_cmake_install_layout(tmp_path):
    # A plain install: the programs and their man pages, nothing under /etc
    # or /lib (those belong to the package).
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"], capture_output=True,
                       timeout=300, env={**os.environ, "DESTDIR": str(tmp_path)})
    assert r.returncode == 0, r.stderr.decode()
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert files == ["usr/bin/morvix-client", "usr/bin/morvix-server",
                     "usr/share/man/man1/morvix-client.1.gz", "usr/share/man/man1/morvix-server.1.gz"]


@pytest.mark.parametrize("pkg", sorted(CONTENTS))
def test_package_contents_and_metadata(debs, pkg):
    deb = debs[pkg]
    assert field(deb, "Package") == pkg
    assert re.fullmatch(r"\d+\.\d+\.\d+-\d+", field(deb, "Version"))
    assert field(deb, "Section") and field(deb, "Priority") == "optional"
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", field(deb, "Maintainer"))
    description = field(deb, "Description").splitlines()
    assert len(description) > 2 and not description[0].endswith(".")
    lines = listing(deb)
    files = sorted(re.findall(r"\./(\S*[^/\s])$", "\n".join(l for l in lines if not l.startswith("d")), re.M))
    assert files == CONTENTS[pkg]
    # Everything owned by root, nothing writable by group or others.
    for line in lines:
        mode, owner = line.split()[:2]
        assert owner == "root/root" and mode[5] != "w" and mode[8] != "w", line
    # Each dependency names a real package: the ones this machine builds with.
    for name in depends(deb):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True,
                           timeout=60)
        assert r.stdout == "install ok installed", (name, r.stdout, r.stderr)


def test_client_depends_stay_small(debs):
    names = depends(debs["morvix-client"])
    assert not [n for n in names if re.search(r"grpc|protobuf|absl", n)], names
    assert names <= CLIENT_DEPENDS, names - CLIENT_DEPENDS
    collector = depends(debs["morvix-collector"])
    # The collector serves on its own HTTP/2 stack: no RPC runtime either.
    assert {"adduser"} <= collector and any(n.startswith("libnghttp2") for n in collector), collector
    assert not [n for n in collector if re.search(r"grpc|protobuf|absl", n)], collector


def test_collector_control_files(debs, tmp_path):
    deb = debs["morvix-collector"]
    conffiles = control_file(deb, "conffiles", tmp_path).read_text().split()
    assert conffiles == ["/etc/default/morvix-collector", "/etc/logrotate.d/morvix-collector"]
    for script in ("postinst", "prerm", "postrm"):
        path = tmp_path / "DEBIAN" / script
        assert os.access(path, os.X_OK), script
        r = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    # The service is the administrator's to enable: no maintainer script
    # enables or starts it.
    scripts = "".join((tmp_path / "DEBIAN" / s).read_text() for s in ("postinst", "prerm", "postrm"))
    assert not re.search(r"\b(enable|start)\b", scripts)
    # An upgrade restarts a collector that was running, and only that one.
    postinst = (tmp_path / "DEBIAN" / "postinst").read_text()
    assert re.search(r'if \[ -n "\$2" \].*\n.*deb-systemd-invoke try-restart morvix-server\.service', postinst)


def test_compressed_files_are_reproducible_gzip(root):
    # gzip -9n: no file name and no time stamp in the header (flags byte
    # without FNAME, MTIME zero), so identical input makes identical packages.
    for path in sorted(root.rglob("*.gz")):
        head = path.read_bytes()[:10]
        assert head[:3] == b"\x1f\x8b\x08" and not head[3] & 0x08 and head[4:8] == bytes(4), path
        assert gzip.decompress(path.read_bytes())


@pytest.mark.parametrize("page", ["morvix-client", "morvix-server"])
def test_installed_man_pages_render(root, page, tmp_path):
    src = tmp_path / f"{page}.1"
    src.write_bytes(gzip.decompress((root / "usr/share/man/man1" / f"{page}.1.gz").read_bytes()))
    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(src)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr


@pytest.mark.parametrize("program", ["morvix-client", "morvix-server"])
def test_installed_binaries_hardened_and_stripped(root, program):
    path = str(root / "usr/bin" / program)
    header = subprocess.run(["readelf", "-h", "-l", "-d", "-S", "-W", path], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    assert re.search(r"Type:\s+DYN", header), "not position-independent"
    assert "GNU_RELRO" in header and re.search(r"FLAGS_1.*\bNOW\b|BIND_NOW", header), "no full RELRO"
    assert ".symtab" not in header, "not stripped"
    dynsym = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    assert re.search(r"__\w+_chk\b", dynsym), "no fortified libc calls"
    assert "__stack_chk_fail" in dynsym, "no stack protector"


def unit_command(root):
    """The collector's command line as its unit builds it from the default
    file: ${VAR} stays one word even when empty, $VAR is split into words."""
    unit = (root / "lib/systemd/system/morvix-server.service").read_text()
    exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    env = {}
    for line in (root / "etc/default/morvix-collector").read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            key, _, value = line.partition("=")
            env[key] = " ".join(shlex.split(value))
    args = []
    for word in exec_start.split():
        m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
        if m and m.group(1):
            args.append(env[m.group(1)])
        elif m:
            args.extend(env[m.group(2)].split())
        else:
            args.append(word)
    return unit, env, args


def test_unit_runs_collector_from_default_file(root, tmp_path):
    unit, env, args = unit_command(root)
    for setting in ("NoNewPrivileges=yes", "ProtectSystem=strict", "StateDirectory=morvix-collector",
                    "LogsDirectory=morvix-collector",
                    "User=_morvix", "EnvironmentFile=/etc/default/morvix-collector"):
        assert setting in unit.splitlines(), setting
    assert args[0] == "/usr/bin/morvix-server"
    assert env["MORVIX_DB"].startswith("/var/lib/morvix-collector/")
    # No web view unless asked for; the default settings start the installed
    # collector (only the address and the store moved to this test's
    # loopback port and directory).
    assert "-http" not in args and args[1:5] == ["-listen", env["MORVIX_LISTEN"], "-db", env["MORVIX_DB"]]
    argv = [str(root / args[0].lstrip("/"))] + [
        {"-listen": "127.0.0.1:0", "-db": str(tmp_path / "morvix.db")}.get(prev, word)
        for prev, word in zip([""] + args[1:], args[1:])]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=clean_env())
    try:
        ready, _, _ = select.select([proc.stderr], [], [], 30)
        first = proc.stderr.readline().decode() if ready else ""
        assert first.startswith("morvix-server: listening on 127.0.0.1:"), first
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stderr.close()


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian is not installed (scripts/install-deps)")
@pytest.mark.parametrize("pkg", sorted(CONTENTS))
def test_lintian_clean(debs, pkg):
    r = subprocess.run(["lintian", "--no-cfg", "--fail-on", "none", str(debs[pkg])],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    problems = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert not problems, "\n".join(problems)


@pytest.mark.skipif(not client_ships(), reason="the client is not built or does not ship lines yet")
def test_installed_client_ships_to_installed_server(root):
    s = Server(binary=root / "usr/bin/morvix-server")
    try:
        r = subprocess.run([str(root / "usr/bin/morvix-client"), "-server", s.address, "-no-tls",
                            "-cert", "pkg.example.com", "--", "echo out; echo err >&2; exit 4"],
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
