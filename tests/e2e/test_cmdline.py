"""The command-line boundary of the client: help, syntax errors, missing
settings. Every case here ends before anything is connected or started."""
import subprocess

import pytest

from conftest import CLIENT, clean_env, run_client

ENTRIES = (b"  -cert string\n"
           b"    \tPuppet certname\n"
           b"  -continue-on-disconnect\n"
           b"    \tContinue running cmd if server disconnects (default true)\n"
           b"  -no-tls\n"
           b"    \tDo not use TLS to connect to server\n"
           b"  -server string\n"
           b"    \tServer endpoint\n"
           b"  -version\n"
           b"    \tPrint the version and exit\n")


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
