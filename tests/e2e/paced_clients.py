"""Real clients that print numbered lines at a steady pace, all at once: the
load of the tests in which a collector goes away under running jobs."""
import subprocess
import threading

from conftest import CLIENT, clean_env


def paced_command(lines, pace, status):
    """A command printing "line 1" ... "line N", one every `pace` seconds,
    then exiting `status` (perl: light enough to run many at once)."""
    return (f"perl -e '$|=1; for $i (1..{lines}) {{ print \"line $i\\n\"; select(undef, undef, undef, {pace}) }}"
            f" exit {status}'")


class PacedClients:
    """One morvix-client per status in `statuses`, certname host00, host01,
    ..., each wrapping a paced command, their output collected."""

    def __init__(self, target, statuses, lines, pace, timeout=180):
        self.statuses = statuses
        self.procs = [subprocess.Popen([str(CLIENT), "-server", target, "-no-tls", "-cert", f"host{i:02}", "--",
                                        paced_command(lines, pace, status)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                       env=clean_env())
                      for i, status in enumerate(statuses)]
        self.results = [None] * len(statuses)

        def collect(i):
            out, err = self.procs[i].communicate(timeout=timeout)
            self.results[i] = (self.procs[i].returncode, out, err)

        self.readers = [threading.Thread(target=collect, args=(i,), daemon=True) for i in range(len(statuses))]
        for t in self.readers:
            t.start()
        self.timeout = timeout

    def wait(self):
        """(exit status, stdout, stderr) of each, once all have ended."""
        for t in self.readers:
            t.join(timeout=self.timeout)
        return self.results

    def kill(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
