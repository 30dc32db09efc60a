"""The command-line boundary of the client: help, syntax errors, missing
settings. Every case here ends before anything is connected or started."""
import subprocess

import pytest

from conftest import CLIENT, clean_env, run_client

ENTRIES = (b"\n"
           b"Runs one command with /bin/bash -c (its words joined with single spaces,\n"
           b"standard input /dev/null), shows everything it prints exactly as if it had\n"
           b"been run directly, and ships every output line, as it is printed, to a log\n"
           b"server (Morvix/SendLog), tagged with the machine's Puppet certname. Flags come\n"
           b"before the command's words; \"--\" ends them. The command's exit status is the\n"
           b"client's (255 when a signal ended it); a server that is down or misbehaves is\n"
           b"told on standard error and never stands in the way of the command.\n"
           b"\n"
           b"  -server TARGET   the log server (required): HOST:PORT, :PORT (this machine),\n"
           b"                   dns:HOST[:PORT], unix:PATH, unix-abstract:NAME or\n"
           b"                   passthrough:///ADDRESS\n"
           b"  -cert CERTNAME   the Puppet certname sent with the stream; its agent\n"
           b"                   certificate is presented when the server asks for one\n"
           b"  -no-tls          plaintext HTTP/2 instead of TLS\n"
           b"  -continue-on-disconnect=false\n"
           b"                   when the target cannot be used at all, exit with status 1\n"
           b"                   instead of running the command (default true: run it,\n"
           b"                   shipping nothing)\n"
           b"  -quiet           show nothing unless the command or the shipping fails\n"
           b"  -job NAME        the job the run belongs to (a cron job, a deploy); default:\n"
           b"                   the command text. A server that keeps jobs learns each\n"
           b"                   job's period and tells when one is late\n"
           b"  -h, -help        show this help\n"
           b"  -version         show the version\n")


def usage(program):
    return b"Usage of " + program + b": [flags] [your-cmd cmdarg1 amdarg2 ...] \n" + ENTRIES


USAGE = usage(str(CLIENT).encode())


@pytest.fixture(autouse=True)
def built():
    assert CLIENT.exists(), f"build the client first: {CLIENT}"


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-h=0"], ["-help=x"],
                                  ["-server", "s", "-h", "ls"]])
def test_help_prints_usage_and_exits_0(args):
    r = run_client(args, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", USAGE)


def test_usage_header_shows_relative_path():
    r = subprocess.run(["./" + CLIENT.name, "-help"], cwd=CLIENT.parent, env=clean_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", usage(b"./morvix-client"))

    r = subprocess.run(["client/" + CLIENT.name, "-h"], cwd=CLIENT.parent.parent, env=clean_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert r.stderr == usage(b"client/morvix-client")


@pytest.mark.parametrize("args,message", [
    (["-server", "s", "-x", "ls"], b"flag provided but not defined: -x"),
    (["--x=1", "ls"], b"flag provided but not defined: -x"),
    (["-x", "-h"], b"flag provided but not defined: -x"),
    (["--=x"], b"bad flag syntax: --=x"),
    (["---x"], b"bad flag syntax: ---x"),
    (["-no-tls=yes", "ls"], b'invalid boolean value "yes" for -no-tls: parse error'),
    (["-no-tls=", "ls"], b'invalid boolean value "" for -no-tls: parse error'),
    (["-continue-on-disconnect=\u200b\t", "ls"],
     b'invalid boolean value "\\u200b\\t" for -continue-on-disconnect: parse error'),
    (["-server", "s", "-cert"], b"flag needs an argument: -cert"),
])
def test_syntax_error_prints_message_and_usage_and_exits_2(args, message):
    r = run_client(args, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", message + b"\n" + USAGE)


def test_invalid_utf8_in_boolean_value_is_escaped():
    r = run_client([b"-no-tls=\xff\x7f", b"ls"], timeout=10)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(b'invalid boolean value "\\xff\\x7f" for -no-tls: parse error\n')


@pytest.mark.parametrize("args,line", [
    ([], b"Server address not provided. Quitting...\n"),
    (["ls"], b"Server address not provided. Quitting...\n"),
    (["-server=", "ls"], b"Server address not provided. Quitting...\n"),
    (["-server", "", "ls"], b"Server address not provided. Quitting...\n"),
    (["-server", "s"], b"Command not provided. Quitting...\n"),
    (["-server", "s", "-cert", "ls"], b"Command not provided. Quitting...\n"),
    (["-server", "s", "--"], b"Command not provided. Quitting...\n"),
])
def test_missing_setting_exits_1(args, line):
    r = run_client(args, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", line)
