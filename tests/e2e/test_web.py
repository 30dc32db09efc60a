"""The web view in headless Chromium, on the real pages: machines, a run
followed live (with a screenshot), search, and text from clients shown as
text. Driven through the DevTools protocol on a pipe."""
import base64
import crypt
import fcntl
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import urllib.error
import ssl
import urllib.request

import pytest

from conftest import BUILD, wait_for
from test_follow import HeldStream
from test_server import echo, log_line, run_server, send_log, start_server  # noqa: F401
from tls_support import Pki

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed (Debian package chromium)")


class Browser:
    """Headless Chromium with one page, spoken to over --remote-debugging-pipe
    (messages are JSON, each ended by a NUL byte)."""

    def __init__(self, *flags, env=None):
        self.profile = tempfile.mkdtemp(prefix="morvix-chromium-")
        r, self.to_chrome = os.pipe()
        self.from_chrome, w = os.pipe()
        # Chromium reads commands on descriptor 3 and answers on 4: the ends
        # are moved out of the way first, then put there in the child.
        to_chrome_r, from_chrome_w = fcntl.fcntl(r, fcntl.F_DUPFD, 10), fcntl.fcntl(w, fcntl.F_DUPFD, 10)
        os.close(r)
        os.close(w)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={self.profile}", "--remote-debugging-pipe", "--window-size=1200,800",
             *flags, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), env=env,
            preexec_fn=lambda: (os.dup2(to_chrome_r, 3), os.dup2(from_chrome_w, 4)))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buf = b""
        self.next_id = 0
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + 60
        while True:
            while b"\0" not in self.buf:
                assert time.monotonic() < deadline, f"no answer to {method}"
                chunk = os.read(self.from_chrome, 1 << 20)
                assert chunk, "Chromium went away"
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                assert "error" not in reply, reply
                return reply["result"]

    def page(self, method, **params):
        return self.call(method, session=self.session, **params)

    def go(self, url):
        self.page("Page.navigate", url=url)
        self.wait("document.readyState === 'complete' && location.href === " + json.dumps(url))

    def js(self, expression):
        r = self.page("Runtime.evaluate", expression=expression, returnByValue=True)
        return r["result"].get("value")

    def wait(self, expression, timeout=20):
        deadline = time.monotonic() + timeout
        while not self.js(expression):
            assert time.monotonic() < deadline, f"not true in time: {expression}"
            time.sleep(0.05)

    def screenshot(self, path):
        data = base64.b64decode(self.page("Page.captureScreenshot", format="png")["data"])
        path.write_bytes(data)
        return data

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=20)
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture
def browser():
    # A zone of its own, so that times in the browser's zone differ from UTC.
    b = Browser(env={**os.environ, "TZ": "Asia/Kolkata"})
    yield b
    b.close()


def web_address(server):
    line = server.wait_err(lambda l: l.startswith("morvix-server: web view on "))
    return line.split(" on ", 1)[1].rstrip("/")


def test_live_run_in_the_browser(start_server, browser, tmp_path):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    hostile = '<img src=x onerror="window.pwned=1">\x1b[31m'
    send_log(s.address, [log_line(echo("backup done")), log_line(echo(hostile), "stderr")],
             cert='web02<script>window.pwned=1</script>')
    stream = HeldStream(s.address, "web01.example.com")
    stream.send("step 1 of 3")
    # The collector stores runs and lines in the background: the page shows
    # what is stored.
    with sqlite3.connect(s.db) as db:
        wait_for(lambda: db.execute("SELECT count(*) FROM runs WHERE lines > 0").fetchone()[0] == 2,
                 what="both runs stored")

    # The held stream's run is stored a moment after its first line is
    # sent: the page is loaded again until it shows.
    deadline = time.monotonic() + 20
    while True:
        browser.go(web + "/machines")
        rows = browser.js("[...document.querySelectorAll('#machines tr')].slice(1).map(r => r.cells[1].innerText)")
        if len(rows) == 2 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert rows == ["web01.example.com", "web02<script>window.pwned=1</script>"]
    link = browser.js("document.querySelector('#machines tr:nth-child(2) a').href")

    browser.go(link)
    browser.wait("document.querySelectorAll('#lines tr').length === 2")
    assert browser.js("document.getElementById('state').innerText") == "running"
    # Lines printed after the page was loaded appear on it.
    stream.send("step 2 of 3")
    stream.send(hostile, "stderr")
    browser.wait("document.querySelectorAll('#lines tr').length === 4")
    texts = browser.js("[...document.querySelectorAll('#lines tr')].slice(1).map(r => r.cells[3].innerText)")
    assert texts == ["step 1 of 3", "step 2 of 3", '<img src=x onerror="window.pwned=1">\\x1b[31m']
    shot = browser.screenshot(BUILD / "web_live_run.png")
    assert shot.startswith(b"\x89PNG") and len(shot) > 5000
    assert stream.finish()["r"][0] == "received 3 lines"
    browser.wait("document.getElementById('state').innerText === 'finished'")

    # Search by text, narrowed by certname; the hostile run's page.
    browser.go(web + "/machines?cert=web0&q=onerror")
    hits = browser.js("[...document.querySelectorAll('#hits tr')].slice(1).map(r => r.cells[0].innerText)")
    assert hits == ["web01.example.com", "web02<script>window.pwned=1</script>"]
    browser.go(web + "/machines?q=backup")
    browser.go(browser.js("document.querySelector('#hits a').href"))
    assert browser.js("document.querySelectorAll('#lines tr').length") == 3
    assert browser.js("document.querySelectorAll('img').length") == 0
    assert browser.js("window.pwned") is None


def test_web_view_errors(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    for path, code in (("/run/999", 404), ("/run/x", 404), ("/nothing", 404), ("/events/999", 404)):
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(web + path, timeout=20)
        assert e.value.code == code, path
    req = urllib.request.Request(web + "/", method="POST", data=b"x")
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=20)
    assert e.value.code == 405
    with urllib.request.urlopen(web + "/", timeout=20) as r:
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        policy = r.headers["Content-Security-Policy"]
        assert "default-src 'self'" in policy and "unsafe-inline" not in policy


# --- exposed to a team: HTTPS, users, Host ---

PASSWORD = "correct horse"


@pytest.fixture
def exposed(tmp_path):
    """A test CA's certificate for the web view, and a users file in each
    scheme the view takes (crypt(3) makes them as mkpasswd and htpasswd -B do)."""
    pki = Pki(tmp_path / "pki")
    key, chain = pki.server("web", dns=("localhost",), ips=("127.0.0.1",))
    (tmp_path / "web.key").write_bytes(key)
    (tmp_path / "web.pem").write_bytes(chain)
    users = tmp_path / "users"
    users.write_text("# the team\n" + "".join(
        f"{u}:{crypt.crypt(PASSWORD, s)}\n" for u, s in (("ann", "$y$j9T$" + "a" * 16), ("bob", "$2b$05$" + "b" * 22),
                                                         ("cy", "$6$saltsalt"))))
    spki = subprocess.run(
        "openssl x509 -in web.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
        " | base64", shell=True, cwd=tmp_path, capture_output=True, check=True, timeout=30).stdout.decode().strip()
    return {"cert": str(tmp_path / "web.pem"), "key": str(tmp_path / "web.key"), "users": str(users),
            "ca": str(pki.ca_pem), "spki": spki, "dir": tmp_path}


def get(url, ca=None, auth=None, host=None):
    """(status, headers, body) of one GET."""
    req = urllib.request.Request(url)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    if host:
        req.add_header("Host", host)
    ctx = ssl.create_default_context(cafile=ca) if ca else None
    try:
        with urllib.request.urlopen(req, timeout=20, context=ctx) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def test_login_over_https_in_the_browser(start_server, exposed):
    s = start_server("-http", "127.0.0.1:0", "-http-cert", exposed["cert"], "-http-key", exposed["key"],
                     "-http-users", exposed["users"], "-http-host", "logs.example.com", show=False)
    assert any("web view asks for the users of" in l for l in s.err)
    web = web_address(s)
    assert web.startswith("https://127.0.0.1:")
    send_log(s.address, [log_line(echo("hello team"))], cert="web01")
    ca = exposed["ca"]

    # Without a user and password: asked for them, on every path but
    # /healthz (for load balancers), /metrics included.
    for path in ("/", "/metrics", "/static/view.js", "/run/1", "/events/1"):
        status, headers, _ = get(web + path, ca=ca)
        assert status == 401, path
        assert headers["WWW-Authenticate"] == 'Basic realm="morvix", charset="UTF-8"'
    assert get(web + "/healthz", ca=ca)[:1] == (200,)
    for user, password in (("ann", "wrong"), ("eve", PASSWORD), ("ann", "")):
        assert get(web + "/", ca=ca, auth=f"{user}:{password}")[0] == 401, user
    for user in ("ann", "bob", "cy"):
        status, _, body = get(web + "/metrics", ca=ca, auth=f"{user}:{PASSWORD}")
        assert status == 200 and b"morvix_lines_stored_total 1" in body, user
    # Host: the address, the loopback names and -http-host; nothing else.
    port = web.rsplit(":", 1)[1]
    for host, status in ((f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), ("logs.example.com", 200),
                         ("LOGS.example.com.:443", 200), ("evil.example.com", 421), (f"127.0.0.1.evil.net:{port}", 421)):
        assert get(web + "/", ca=ca, auth=f"ann:{PASSWORD}", host=host)[0] == status, host
    # Plain HTTP on the HTTPS port gets nothing.
    with pytest.raises((urllib.error.URLError, ConnectionError, http.client.HTTPException)):
        urllib.request.urlopen(web.replace("https:", "http:") + "/healthz", timeout=20).read()

    # The browser trusts the test CA's certificate (by its key) and logs in
    # when the server asks.
    b = Browser(f"--ignore-certificate-errors-spki-list={exposed['spki']}")
    try:
        url = web.replace("https://", f"https://ann:{PASSWORD.replace(' ', '%20')}@") + "/machines"
        b.page("Page.navigate", url=url)
        b.wait("document.readyState === 'complete' && document.querySelectorAll('#machines tr').length === 2")
        assert b.js("location.protocol") == "https:"
        b.go(web + "/run/1")
        assert b.js("document.querySelector('#lines tr:nth-child(2)').cells[3].innerText") == "hello team"
        assert b.js("getComputedStyle(document.body).fontFamily") == "sans-serif"  # the style sheet came too
    finally:
        b.close()


def test_refuses_to_expose_without_care(exposed):
    users, cert, key = exposed["users"], exposed["cert"], exposed["key"]
    clear = exposed["dir"] / "clear"
    clear.write_text("# team\nann:secret\n")
    for args, msg in (
            (["-http", "0.0.0.0:0"], "morvix-server: -http 0.0.0.0:0: without -http-users the web view serves "
                                     "loopback addresses only"),
            (["-http", ":0"], "morvix-server: -http :0: without -http-users"),
            (["-http", "127.0.0.1:0", "-http-users", users], "morvix-server: -http-users needs HTTPS"),
            (["-http", "127.0.0.1:0", "-http-users", str(clear), "-http-cert", cert, "-http-key", key],
             f"morvix-server: -http-users {clear}:2: user ann: not a bcrypt ($2y$, $2b$), SHA-512-crypt ($6$) "
             "or yescrypt ($y$) hash; clear text and other schemes are refused")):
        r = run_server("-listen", "127.0.0.1:0", *args)
        assert r.returncode == 1, args
        assert r.stderr.decode().startswith(msg), r.stderr


def test_host_must_be_one_served(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    assert any("web view without authentication, so on a loopback address only" in l for l in s.err)
    web = web_address(s)
    assert get(web + "/", host="rebound.example.com")[0] == 421
    assert get(web + "/")[0] == 200
    # A load balancer checks health under any name.
    assert get(web + "/healthz", host="10.0.0.5:8080")[0] == 200


# --- bounded: long runs and long lines ---

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def test_long_run_is_paged_in_the_browser(start_server, browser):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    send_log(s.address, [log_line(echo(f"line {i}")) for i in range(1, 1201)], cert="long01", timeout=60)
    browser.go(web + "/run/1")
    seqs = "[...document.querySelectorAll('#lines tr')].slice(1).map(r => +r.cells[0].innerText)"
    assert browser.js(seqs) == list(range(701, 1201))  # the last lines first
    assert browser.js("document.getElementById('pager').innerText").startswith("lines 701 to 1200 of 1200")
    browser.go(browser.js("[...document.querySelectorAll('#pager a')].find(a => a.innerText === 'earlier lines').href"))
    assert browser.js(seqs) == list(range(201, 701))
    browser.go(browser.js("[...document.querySelectorAll('#pager a')].find(a => a.innerText === 'earlier lines').href"))
    assert browser.js(seqs) == list(range(1, 201))
    assert "earlier lines" not in browser.js("document.getElementById('pager').innerText")
    browser.go(browser.js("[...document.querySelectorAll('#pager a')].find(a => a.innerText === 'later lines').href"))
    assert browser.js(seqs) == list(range(201, 701))
    browser.go(browser.js("[...document.querySelectorAll('#pager a')].find(a => a.innerText === 'latest lines').href"))
    assert browser.js(seqs) == list(range(701, 1201))
    # A search shows a run's first hits and says how many more it holds;
    # the run's own filter shows them all, each leading to its place.
    browser.go(web + "/machines?q=line%2011")
    assert browser.js("[...document.querySelectorAll('#hits tr.more a')].map(a => a.innerText)") == [
        "101 more in this run"]
    browser.go(browser.js("document.querySelector('#hits tr.more a').href"))
    assert browser.js(seqs) == [11, *range(110, 120), *range(1100, 1200)]
    assert browser.js("document.getElementById('pager').innerText").startswith("111 lines holding the text")
    assert browser.js("document.querySelector('form.filter input').value") == "line 11"
    browser.go(browser.js("document.querySelector('#lines tr:nth-child(2) a').href"))
    assert browser.js(seqs) == list(range(1, 261))


def test_memory_stays_flat_with_huge_lines(start_server):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    size = 4_000_000  # the collector takes messages up to 4 MiB
    lines = [chr(ord("a") + i) * size for i in range(20)]
    assert send_log(s.address, [log_line(echo(t)) for t in lines], cert="huge01", timeout=120)[0] == \
        "received 20 lines"
    before = rss_kib(s.proc.pid)
    for path in ("/run/1", "/run/1?before=11", "/", "/machines", "/machine?cert=huge01"):
        status, _, body = get(web + path)
        assert status == 200 and len(body) < 1_000_000, path
    status, _, page = get(web + "/run/1")
    assert page.count(b'class="cut"') == 20
    assert b"a" * 4096 in page and b"a" * 4097 not in page
    # The whole line, streamed.
    status, headers, body = get(web + "/run/1/line/3")
    assert (status, headers["Content-Type"], len(body)) == (200, "text/plain; charset=utf-8", size)
    assert body == lines[2].encode()
    grown = rss_kib(s.proc.pid) - before
    print(f"RSS {before} KiB, grown {grown} KiB")
    assert grown < 100 * 1024, f"the collector grew by {grown} KiB"



# --- what an administrator looks for ---

def set_outcome(db, run, exit_status=None, signal="", command="puppet agent -t"):
    """What a client's report of its command's end stores."""
    with sqlite3.connect(db, timeout=20) as c:
        c.execute("UPDATE runs SET command = ?, exit_status = ?, signal = ?, duration_ns = 1500000000 WHERE id = ?",
                  (command.encode(), exit_status, signal.encode(), run))


def test_search_filters_api_and_zones(start_server, browser):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    for i in range(25):
        send_log(s.address, [log_line(echo(f"run {i}: {'NeEdLe' if i % 2 else 'needle'} found")),
                             log_line(echo("nothing"))], cert=f"node{i:02}.example.com")
    set_outcome(s.db, 3, exit_status=3)
    set_outcome(s.db, 4, signal="TERM")
    set_outcome(s.db, 5, exit_status=0)

    # Either case matches; newest runs first, 20 a page, then "more".
    browser.go(web + "/machines?q=NEEDLE")
    certs = "[...document.querySelectorAll('#hits tr')].slice(1).map(r => r.cells[0].innerText)"
    assert browser.js(certs) == [f"node{i:02}.example.com" for i in range(24, 4, -1)]
    browser.go(browser.js("document.getElementById('more').href"))
    assert browser.js(certs) == [f"node{i:02}.example.com" for i in range(4, -1, -1)]
    assert browser.js("document.getElementById('more')") is None
    # Narrowed by a part of the certname, and by time.
    browser.go(web + "/machines?q=needle&cert=node1")
    assert browser.js(certs) == [f"node{i:02}.example.com" for i in range(19, 9, -1)]
    browser.go(web + "/machines?q=needle&until=2000-01-01")
    assert browser.js(certs) == []
    browser.go(web + "/machines?q=needle&since=1h")
    assert len(browser.js(certs)) == 20

    # How runs ended; failed ones only.
    browser.go(web + "/machines?failed=1")
    found = "[...document.querySelectorAll('#found tr')].slice(1).map(r => [r.cells[0].innerText, r.cells[4].innerText])"
    assert browser.js(found) == [["4", "signal TERM"], ["3", "exit 3"]]
    browser.go(web + "/run/5")
    assert browser.js("document.getElementById('outcome').innerText") == "ok"
    assert browser.js("document.getElementById('command').innerText") == "puppet agent -t"
    browser.go(web + "/machine?cert=node02.example.com&failed=1")
    assert browser.js("[...document.querySelectorAll('#runs tr')].slice(1).map(r => r.cells[3].innerText)") == \
        ["exit 3"]

    # Times in UTC, or in the browser's zone when picked (and kept).
    browser.go(web + "/run/1")
    utc = browser.js("document.querySelector('#lines time').innerText")
    assert utc.endswith("Z")
    browser.js("document.getElementById('zone').click()")
    shown = browser.js("document.querySelector('#lines time').innerText")
    offset = browser.js("-new Date().getTimezoneOffset()")
    assert shown != utc and shown.endswith(f"{'-' if offset < 0 else '+'}{abs(offset) // 60:02}:{abs(offset) % 60:02}")
    browser.go(web + "/run/2")
    assert browser.js("document.getElementById('zone').dataset.zone") == "local"

    # The JSON API.
    status, headers, body = get(web + "/api/runs?cert=node03.example.com")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    runs = json.loads(body)["runs"]
    assert [(r["id"], r["certname"], r["outcome"], r["lines"]) for r in runs] == [(4, "node03.example.com", "signal TERM", 2)]
    page = json.loads(get(web + "/api/runs?limit=10")[2])
    assert [r["id"] for r in page["runs"]] == list(range(25, 15, -1))
    assert [r["id"] for r in json.loads(get(web + page["next"])[2])["runs"]] == list(range(15, 5, -1))
    assert [r["id"] for r in json.loads(get(web + "/api/runs?after=22")[2])["runs"]] == [23, 24, 25]
    assert [r["id"] for r in json.loads(get(web + "/api/runs?failed=1")[2])["runs"]] == [4, 3]
    assert json.loads(get(web + "/api/runs/3")[2])["outcome"] == "exit 3"
    assert get(web + "/api/runs/99")[:1] == (404,)
    assert get(web + "/api/runs?since=someday")[0] == 400
    lines = json.loads(get(web + "/api/runs/2/lines?limit=1")[2])
    assert [l["text"] for l in lines["lines"]] == ["run 1: NeEdLe found"]
    assert [l["text"] for l in json.loads(get(web + lines["next"])[2])["lines"]] == ["nothing"]


def test_policy_blocks_inline_script(start_server, browser):
    s = start_server("-http", "127.0.0.1:0", show=False)
    web = web_address(s)
    injected = "<script>window.pwned=1</script><style>body{display:none}</style>"
    send_log(s.address, [log_line(echo(injected))], cert="web01")
    status, headers, body = get(web + "/run/1")
    policy = headers["Content-Security-Policy"]
    assert policy.startswith("default-src 'self'") and "unsafe-inline" not in policy
    assert b"&lt;script&gt;window.pwned=1&lt;/script&gt;" in body and b"<script>" not in body
    assert b"<style" not in body
    browser.go(web + "/run/1")
    assert browser.js("document.querySelector('#lines tr:nth-child(2)').cells[3].innerText") == injected
    assert browser.js("document.querySelectorAll('script').length") == 1  # /static/view.js
    # Were some markup to get in, the browser would refuse to run it and
    # report the policy's violation.
    browser.js("window.violations = [];"
               "document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));"
               "const s = document.createElement('script'); s.textContent = 'window.pwned = 1'; document.body.append(s);"
               "const st = document.createElement('style'); st.textContent = 'body{display:none}';"
               "document.head.append(st); 0")
    browser.wait("window.violations.length === 2")
    assert sorted(browser.js("window.violations")) == ["script-src-elem", "style-src-elem"]
    assert browser.js("window.pwned") is None
    assert browser.js("getComputedStyle(document.body).display") == "block"
