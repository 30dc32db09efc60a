"""A throw-away PostgreSQL server for tests: initdb into a temporary directory
as an unprivileged user, listening only on a Unix socket in that directory."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import time


def binaries():
    """The directory of initdb and postgres, or None when not installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class PgServer:
    def __init__(self):
        bindir = binaries()
        self.dir = tempfile.mkdtemp(prefix="morvix-pg-")
        # PostgreSQL refuses to run as root: run it as nobody then.
        self.user = pwd.getpwuid(os.getuid()).pw_name
        prefix = []
        if os.getuid() == 0:
            self.user = "nobody"
            os.chown(self.dir, pwd.getpwnam("nobody").pw_uid, -1)
            prefix = ["runuser", "-u", "nobody", "--"]
        data = os.path.join(self.dir, "data")
        subprocess.run([*prefix, f"{bindir}/initdb", "-D", data, "--auth=trust", "-U", self.user,
                        "--no-sync", "-E", "UTF8", "--locale=C"],
                       check=True, capture_output=True, timeout=120, cwd=self.dir)
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen([*prefix, f"{bindir}/postgres", "-D", data, "-k", self.dir,
                                      "-c", "listen_addresses=", "-c", "fsync=off",
                                      "-c", "max_connections=50"],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.dir)
        deadline = time.monotonic() + 60
        while True:
            r = subprocess.run([f"{bindir}/pg_isready", "-h", self.dir, "-U", self.user, "-d", "postgres"],
                               capture_output=True, timeout=30)
            if r.returncode == 0:
                break
            assert self.proc.poll() is None and time.monotonic() < deadline, \
                open(os.path.join(self.dir, "log")).read()
            time.sleep(0.1)
        self.bindir = bindir

    def create_db(self, name):
        subprocess.run([f"{self.bindir}/createdb", "-h", self.dir, "-U", self.user, name],
                       check=True, capture_output=True, timeout=60)
        return self.url(name)

    def url(self, name):
        return f"postgresql:///{name}?host={self.dir}&user={self.user}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # smart shutdown; fast enough with no clients
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
