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
        self.prefix = prefix
        self.data = os.path.join(self.dir, "data")
        subprocess.run([*prefix, f"{bindir}/initdb", "-D", self.data, "--auth=trust", "-U", self.user,
                        "--no-sync", "-E", "UTF8", "--locale=C"],
                       check=True, capture_output=True, timeout=120, cwd=self.dir)
        self.bindir = bindir
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self._start()

    def _start(self):
        self.proc = subprocess.Popen([*self.prefix, f"{self.bindir}/postgres", "-D", self.data, "-k", self.dir,
                                      "-c", "listen_addresses=", "-c", "fsync=off",
                                      "-c", "max_connections=50"],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.dir)
        deadline = time.monotonic() + 60
        while True:
            r = subprocess.run([f"{self.bindir}/pg_isready", "-h", self.dir, "-U", self.user, "-d", "postgres"],
                               capture_output=True, timeout=30)
            if r.returncode == 0:
                break
            assert self.proc.poll() is None and time.monotonic() < deadline, \
                open(os.path.join(self.dir, "log")).read()
            time.sleep(0.1)

    def crash(self):
        """Stops the server as a crash would: every connection cut, no
        shutdown checkpoint."""
        subprocess.run([*self.prefix, f"{self.bindir}/pg_ctl", "-D", self.data, "stop", "-m", "immediate"],
                       check=True, capture_output=True, timeout=60)
        self.proc.wait(timeout=30)

    def restart(self):
        """A crash, then the server again (recovering) on the same socket."""
        self.crash()
        self._start()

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
