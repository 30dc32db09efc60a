"""The client runs the command, mirrors its output and passes its end on."""
import os
import signal
import subprocess
import tempfile

import pytest

from conftest import CLIENT, clean_env, closed_port
from logsrv import LogServer

# Shipping to a closed port fails at once; the only line that failure adds on
# standard error starts with this.
SHIPPING_FAILURE = b"Failed to initialize log stream:"


def args(*words):
    return ["-server", f"127.0.0.1:{closed_port()}", "-no-tls", *words]


def run(*words, timeout=60, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(CLIENT), *args(*words)], capture_output=True, timeout=timeout,
                          env=clean_env(), **kw)


def own_stderr(stderr):
    """Standard error without the line about the unreachable server."""
    lines = stderr.splitlines(keepends=True)
    kept = [l for l in lines if not l.startswith(SHIPPING_FAILURE)]
    assert len(lines) - len(kept) <= 1, stderr
    return b"".join(kept)


@pytest.fixture(autouse=True)
def built():
    assert CLIENT.exists(), f"build the client first: {CLIENT}"


def test_words_are_joined_with_one_space_and_parsed_by_the_shell():
    r = run("echo", "a  b", "'c  d'")
    assert (r.returncode, r.stdout, own_stderr(r.stderr)) == (0, b"a b c  d\n", b"")


@pytest.mark.parametrize("command,status,line", [
    ("true", 0, None),
    ("exit 3", 3, b"Command exited with exit status 3\n"),
    ("exit 255", 255, b"Command exited with exit status 255\n"),
    ("kill -9 $$", 255, b"Command exited with signal: killed\n"),
    ("kill -TERM $$", 255, b"Command exited with signal: terminated\n"),
    ("kill -38 $$", 255, b"Command exited with signal: signal 38\n"),
])
def test_exit_status_is_the_commands(command, status, line):
    r = run("echo out; echo err >&2;", command)
    assert r.returncode == status
    assert r.stdout == b"out\n"
    assert own_stderr(r.stderr) == b"err\n" + (line or b"")


def test_end_line_comes_after_all_mirrored_output():
    r = run("for i in $(seq 1 2000); do echo line$i; echo line$i >&2; done; exit 3")
    want = b"".join(b"line%d\n" % i for i in range(1, 2001))
    assert r.returncode == 3
    assert r.stdout == want
    assert own_stderr(r.stderr) == want + b"Command exited with exit status 3\n"


def test_segmentation_fault_with_core_image(tmp_path):
    # The kernel writes the core by its core_pattern; a plain pattern puts it
    # into the command's working directory, here a scratch directory.
    r = run("ulimit -c unlimited 2>/dev/null || ulimit -c $(ulimit -Hc); kill -SEGV $$",
            cwd=tmp_path)
    assert r.returncode == 255
    line = own_stderr(r.stderr)
    if line == b"Command exited with signal: segmentation fault\n":
        pytest.skip("no core image can be written here")
    assert line == b"Command exited with signal: segmentation fault (core dumped)\n"


@pytest.mark.parametrize("printf,want", [
    (r"a\r\nb", b"a\nb\n"),
    (r"x\ry\n\n\nz\r\r\n", b"x\ry\n\n\nz\r\n"),
    (r"\377\376 not utf-8 \300\257\n", b"\xff\xfe not utf-8 \xc0\xaf\n"),
    (r"no newline at the end", b"no newline at the end\n"),
    (r"tab\tand\033[1m escape\n", b"tab\tand\x1b[1m escape\n"),
])
def test_lines_are_mirrored_byte_for_byte(printf, want):
    r = run(f"printf '{printf}'; printf '{printf}' >&2")
    assert (r.returncode, r.stdout, own_stderr(r.stderr)) == (0, want, want)


@pytest.mark.parametrize("unit,count,end", [
    ("x", 200000, r"\n"),
    ("x", 65536, r"\r\n"),
    ("\u00e9", 100000, r"\r\n"),
    ("\u20ac", 70000, ""),
])
def test_long_lines_are_mirrored_whole(unit, count, end):
    line = (unit * count).encode()
    # Builds the line inside the command, so the command text stays short.
    make = f"yes '{unit}' | head -n {count} | tr -d '\\n'; printf '{end}'; echo next"
    r = run(f"{{ {make}; }}; {{ {make}; }} >&2", timeout=120)
    want = line + (b"\n" if end else b"") + b"next\n"
    assert r.returncode == 0
    assert r.stdout == want
    assert own_stderr(r.stderr) == want


def test_stdin_is_the_null_device_whatever_the_client_holds():
    r = subprocess.run([str(CLIENT), *args("cat; echo end")], input=b"the client's own input\n",
                       capture_output=True, timeout=60, env=clean_env())
    assert (r.returncode, r.stdout) == (0, b"end\n")


def test_no_descriptor_of_the_client_reaches_the_command():
    # Besides what the client opens itself, a descriptor it inherited without
    # close-on-exec stays behind too.
    with tempfile.TemporaryFile() as f:
        r = subprocess.run([str(CLIENT), *args("ls /proc/self/fd; readlink /proc/self/fd/0")],
                           pass_fds=(f.fileno(),), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, env=clean_env())
    # ls holds one descriptor of its own: the directory it lists.
    assert r.stdout == b"0\n1\n2\n3\n/dev/null\n"
    assert r.returncode == 0


def test_background_process_holding_stdout_keeps_the_client_waiting(tmp_path):
    fifo = tmp_path / "go"
    os.mkfifo(fifo)
    p = subprocess.Popen([str(CLIENT), *args(f"(read x < {fifo}; echo late $x) & echo early")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=clean_env())
    try:
        assert p.stdout.readline() == b"early\n"
        # The shell has printed its last line; the client must still wait for
        # the background process, which holds the pipe until it is told to go.
        assert p.poll() is None
        with open(fifo, "w") as f:
            f.write("now\n")
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
        p.wait()
    assert (p.returncode, out, own_stderr(err)) == (0, b"late now\n", b"")


@pytest.mark.parametrize("command,out,err", [
    ("echo out; echo err1 >&2; echo err2 >&2", b"out\n", b"err1\nerr2\n"),
    # The standard-output reader ends early; the other one goes on.
    ("echo out; exec 1>&-; echo err1 >&2; echo err2 >&2", b"out\n", b"err1\nerr2\n"),
    ("exec 2>&-; echo out1; echo out2", b"out1\nout2\n", b""),
])
def test_each_stream_is_mirrored_to_its_own(command, out, err):
    r = run(command)
    assert (r.returncode, r.stdout, own_stderr(r.stderr)) == (0, out, err)


def ignore(*signals):
    def pre():
        for s in signals:
            signal.signal(s, signal.SIG_IGN)
    return pre


@pytest.mark.parametrize("preexec", [None, ignore(signal.SIGPIPE)], ids=["default", "ignored"])
def test_broken_pipe_on_stdout_ends_the_client_by_sigpipe(preexec):
    r, w = os.pipe()
    os.close(r)
    try:
        p = subprocess.Popen([str(CLIENT), *args("echo one; echo two")], stdin=subprocess.DEVNULL,
                             stdout=w, stderr=subprocess.PIPE, env=clean_env(),
                             preexec_fn=preexec)
    finally:
        os.close(w)
    try:
        _, err = p.communicate(timeout=60)
    finally:
        p.kill()
        p.wait()
    assert p.returncode == -signal.SIGPIPE
    assert b"Command exited" not in err


def test_ignored_sigchld_still_yields_the_commands_status():
    p = subprocess.run([str(CLIENT), *args("echo hi; exit 7")], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, env=clean_env(),
                       preexec_fn=ignore(signal.SIGCHLD))
    assert (p.returncode, p.stdout) == (7, b"hi\n")
    assert own_stderr(p.stderr) == b"Command exited with exit status 7\n"


def test_command_that_cannot_start_ends_the_client_with_status_1():
    # Two words the client may take, joined into one argument the system
    # refuses to pass to the shell.
    r = run("echo", "x" * 100000, "y" * 100000)
    assert r.returncode == 1
    assert r.stdout == b""
    assert own_stderr(r.stderr) == b"Failed to start command fork/exec /bin/bash: argument list too long\n"


def test_closed_standard_descriptors_never_cross_the_streams():
    # Started with stdin and stdout closed: the client's own descriptors (the
    # pipes, the connection) must not take their places, or mirrored output
    # would go into the connection or the other stream.
    with LogServer() as server:
        p = subprocess.run([str(CLIENT), "-server", f"127.0.0.1:{server.port}", "-no-tls", "--",
                            "echo out; echo err >&2; exit 4"],
                           stderr=subprocess.PIPE, timeout=60, env=clean_env(),
                           preexec_fn=lambda: (os.close(0), os.close(1)))
    assert p.returncode == 4
    assert p.stderr == b'err\nCommand exited with exit status 4\nResp: message:"received 2 lines" elapsed_time:7\n'
    assert sorted(m.line for m in server.streams[0].lines) == ["echo 'err'", "echo 'out'"]
