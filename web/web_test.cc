/*
 * Tests the web view at two levels. Page, event and template functions are called directly with
 * hand-made store values, and their output is searched for exact markup. Whole servers are started
 * on loopback with port 0, so the system picks a free port that the tests read back from
 * address(), and are then spoken to over plain sockets. Such a view gets a stub store and, where
 * the test needs one, a metrics collector; raw responses are compared, status line first. The
 * sample jobs serve both the page and the API tests, which depend on their order and exact times.
 */
#include "web/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "metrics/metrics.h"
#include "query/job_format.h"
#include "store/stub_store.h"
#include "web/template.h"
#include "web/web_pages.h"

namespace {

// A store that answers nothing but a ping, or fails it with `down`.
class ProbedStore final : public store::StubStore {
 public:
  explicit ProbedStore(std::string down) : down_(std::move(down)) {}
  sys::Status Ping() override {
    if (!down_.empty()) return sys::Error(down_);
    return {};
  }

 private:
  // Empty means Ping succeeds; otherwise the message of the error it fails with, which /healthz is
  // expected to show.
  std::string down_;
};

// A store that keeps some jobs, and tells what each ListJobs was asked.
class JobsStore final : public store::StubStore {
 public:
  explicit JobsStore(std::vector<store::Job> jobs) : jobs_(std::move(jobs)) {}
  // Applies only the filter's limit, not its state, cert or text, so tests of those look at
  // asked() and not at the rows returned. With the three sample jobs and a limit of 3, all three
  // come back.
  sys::Result<std::vector<store::Job>> ListJobs(const store::JobFilter& f) override {
    // The view serves requests on another thread than the test's, which blocks in Get meanwhile,
    // so the record of filters needs the lock.
    std::lock_guard<std::mutex> hold(mu_);
    asked_.push_back(f);
    std::vector<store::Job> out = jobs_;
    if (static_cast<int>(out.size()) > f.limit) out.resize(f.limit);
    return out;
  }
  // Returns a copy made under the lock, so a test can index it while later requests add to the
  // original.
  std::vector<store::JobFilter> asked() {
    std::lock_guard<std::mutex> hold(mu_);
    return asked_;
  }

 private:
  std::vector<store::Job> jobs_;
  // Guards asked_ only; jobs_ is set by the constructor and just read after that.
  std::mutex mu_;
  std::vector<store::JobFilter> asked_;
};

constexpr int64_t kS = 1000000000;
constexpr int64_t kT0 = 1714564800 * kS;  // 2024-05-01T12:00:00Z

// Fills what the samples share; the last success and failure, the period and the marks keep the
// defaults of store::Job until the caller sets them.
store::Job MakeJob(std::string cert, std::string name, store::JobState state, int64_t lastRun, int64_t startNs) {
  store::Job j;
  j.cert = std::move(cert);
  j.name = std::move(name);
  j.state = state;
  j.runs = 3;
  j.lastRun = lastRun;
  j.lastStartNs = startNs;
  return j;
}

// A failed job with a name that needs escaping, a late one and an ok one,
// as ListJobs orders them.
std::vector<store::Job> SampleJobs() {
  // The literal holds one backslash, quotes and angle brackets: the page must escape the latter
  // two for HTML and must not double the first.
  store::Job failed = MakeJob("web01", "tar -c <dir> | gzip \\ \"x\"", store::JobState::kFailed, 42, kT0);
  failed.lastOkRun = 40;
  // An hour before kT0, so 11:00:00Z on the page, while the failure below is at 12:00:02Z. The
  // three times differ, so the page test can tell the start of run 42 from its failure, though
  // both link to that run.
  failed.lastOkNs = kT0 - 3600 * kS;
  failed.lastFailRun = 42;
  failed.lastFailNs = kT0 + 2 * kS;
  failed.periodNs = 3600 * kS;
  // Newest first: "ffo" is shown as ok, failed, failed, since the page puts the oldest outcome
  // first.
  failed.marks = "ffo";
  store::Job late = MakeJob("db01", "nightly", store::JobState::kLate, 30, kT0 - 86400 * kS);
  late.periodNs = 3600 * kS;
  // Makes the page add "(set)" to the period, so 3600 seconds read as "1h (set)".
  late.periodSet = true;
  late.marks = "o";
  store::Job ok = MakeJob("web02", "puppet agent -t", store::JobState::kOk, 50, kT0);
  ok.lastOkRun = 50;
  ok.lastOkNs = kT0 + kS;
  return {failed, late, ok};
}

// A loopback connection to the view from `source` (127.x.y.z).
int ConnectFrom(const std::string& source, const std::string& address) {
  // The caller owns the returned descriptor and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A view that never answers makes recv fail after 20 seconds, so ReadAll returns and the test
  // fails instead of hanging.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Reads until the peer closes, or until an error or the receive timeout; the caller gets whatever
// came before that and cannot tell these endings apart.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One GET on loopback; the whole response as it came.
std::string Get(const std::string& address, const std::string& target) {
  int fd = ConnectFrom("127.0.0.1", address);
  // Without "Connection: close" the server could keep the connection open, and ReadAll would wait
  // for its timeout.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string out;
  // A short or failed send leaves the result empty, which the callers' comparisons then report.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
  // program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) out = ReadAll(fd);
  ::close(fd);
  return out;
}

// The response must hold the blank line that ends the headers; the 4 skips its "\r\n\r\n".
std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

}  // namespace

TEST(Web, EverythingFromClientsIsEscaped) {
  // Both kinds of quote become entities, so the result also fits inside an attribute, and the
  // escape byte comes out as the four visible characters \x1b.
  EXPECT_EQ(web::Html("<img src=x onerror=\"a('b')\">&\x1b[2J"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;\\x1b[2J");
  store::Run run{5, "<b>web01</b>", "ipv4:127.0.0.1:1", false, 0, 0, store::Ending::kRunning, 1, 10};
  store::Line line{5, 1, 0, 0, "std<out>", "</script><script>alert(1)</script>", true};
  std::string page = web::RunPage(run, {line});
  EXPECT_EQ(page.find("<b>web01"), std::string::npos);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The live view's script is a file of its own; the page tells it where
  // to start.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // data-after is the seq of the last line shown, here 1, and data-live is 1 because the run is
  // still kRunning.
  EXPECT_NE(page.find("data-run=\"5\" data-after=\"1\" data-live=\"1\""), std::string::npos);
  // Live events carry text as JSON strings, added to the page as text.
  EXPECT_EQ(web::LineEvent(line),
            "{\"seq\":1,\"time\":\"1970-01-01T00:00:00Z\",\"pipe\":\"std<out>\","
            "\"text\":\"</script><script>alert(1)</script>\"}");
  // The same run once ended: the page must no longer ask its script to follow it.
  run.ending = store::Ending::kAnswered;
  EXPECT_NE(web::RunPage(run, {line}).find("data-live=\"0\""), std::string::npos);
}

TEST(Web, DetachedRunsStayLiveAndLostLinesAreShownWhenThereAreAny) {
  store::Run run{5, "web01", "ipv4:127.0.0.1:1", false, 0, 0, store::Ending::kDetached, 4, 40};
  store::Line line{5, 1, 0, 0, "stdout", "one", true};
  std::string page = web::RunPage(run, {line});
  EXPECT_NE(page.find("class=\"detached\">waiting for its client</span>;"), std::string::npos) << page;
  EXPECT_NE(page.find("data-live=\"1\""), std::string::npos);
  std::string list = web::RunsPage("web01", {}, {run}, "");
  // The 4 is the run's own count of lines, not the number of lines handed to a page.
  EXPECT_NE(list.find("<td>4</td>"), std::string::npos) << list;
  // Until here no loss was mentioned; a count above 0 adds it to both the run's page and the list.
  run.lostLines = 2;
  EXPECT_NE(web::RunPage(run, {line}).find("waiting for its client</span>; 2 lines lost;"), std::string::npos);
  EXPECT_NE(web::RunsPage("web01", {}, {run}, "").find("<td>4 (2 lost)</td>"), std::string::npos);
}

TEST(Web, PagesSayStatesInPlainWordsAndHitsLeadToTheirLine) {
  store::Run run{5, "web01", "ipv4:127.0.0.1:1", false, 0, 9, store::Ending::kAnswered, 900, 9000};
  store::Line line{5, 700, 0, 0, "stdout", "needle", true};
  // A client that told no outcome: the state is the outcome, in words.
  std::string page = web::RunPage(run, {line});
  EXPECT_NE(page.find("class=\"answered\">finished</span>"), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"outcome\" class=\"\">finished</span>"), std::string::npos) << page;
  EXPECT_EQ(page.find(">answered<"), std::string::npos) << page;
  // Its lines are the targets of links to them.
  EXPECT_NE(page.find("<tr class=\"stdout\" id=\"L700\">"), std::string::npos) << page;
  web::Query q;
  q.text = "needle";
  std::string found = web::MachinesPage({}, q, {store::Hit{"web01", line}}, {}, "");
  EXPECT_NE(found.find("<title>search - morvix</title>"), std::string::npos) << found;
  EXPECT_NE(found.find("<h1>Search</h1>"), std::string::npos);
  EXPECT_NE(found.find("href=\"/run/5?before=950#L700\""), std::string::npos) << found;
  // Only the run's page carries line anchors; a search can list several runs, where equal seqs
  // would repeat an id.
  EXPECT_EQ(found.find(" id=\"L700\""), std::string::npos);
  EXPECT_NE(web::MachinesPage({}, {}, {}, {}, "").find("<h1>Machines</h1>"), std::string::npos);
}

TEST(Web, ASearchSaysWhatItLeftOutOfARunAndTheRunFiltersItsLines) {
  store::Run run{5, "web01", "ipv4:127.0.0.1:1", false, 0, 9, store::Ending::kAnswered, 900, 9000};
  store::Line a{5, 7, 0, 0, "stdout", "a needle", true}, b{5, 9, 0, 0, "stdout", "b needle", true};
  web::Query q;
  // The ampersand and spaces show the two encodings apart: %26 and %20 inside a link's query
  // value, &amp; in the form's field.
  q.text = "needle & thread";
  // The count after the run's last hit shown, once; counted up to a bound.
  for (auto [more, said] : {std::pair<int64_t, std::string>{3, "3 more in this run"},
                            {web::kMoreCounted, std::to_string(web::kMoreCounted) + "+ more in this run"}}) {
    // Both hits belong to run 5, and the map's key is that run's id, so the count applies to the
    // two together.
    std::string found = web::MachinesPage({}, q, {store::Hit{"web01", a}, store::Hit{"web01", b}}, {}, "", {{5, more}});
    const size_t at = found.find("<a href=\"/run/5?grep=needle%20%26%20thread\">" + said + "</a>");
    EXPECT_NE(at, std::string::npos) << found;
    EXPECT_GT(at, found.find("b needle"));
    // Searching on from the end of the link found shows that the count is not repeated for the
    // other hit.
    EXPECT_EQ(found.find("more in this run", found.find("</a>", at)), std::string::npos);
  }
  // The run's own filter: each line found leads to its place, "more" on.
  std::string page = web::FilteredRunPage(run, {a, b}, {"needle & thread", 2, true});
  EXPECT_NE(page.find("value=\"needle &amp; thread\""), std::string::npos) << page;
  // As in the search results, the link adds half a page to the seq: 7 + 250 = 257.
  EXPECT_NE(page.find("<td><a href=\"/run/5?before=257#L7\">7</a></td>"), std::string::npos) << page;
  EXPECT_NE(page.find("2 lines holding the text after line 2"), std::string::npos) << page;
  // The next page starts after the last line shown, seq 9, and not after the seq 2 this page began
  // from.
  EXPECT_NE(page.find("href=\"/run/5?grep=needle%20%26%20thread&amp;after=9\">more</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("data-live=\"0\""), std::string::npos);
  EXPECT_EQ(web::FilteredRunPage(run, {a}, {"x", 0, false}).find(">more<"), std::string::npos);
}

TEST(Web, HealthSaysWhetherTheStoreAnswers) {
  // `down` is what the store's Ping fails with and `refused` is what the metrics hold about
  // writes; either one alone is enough for a 503.
  struct {
    std::string down, refused, status, body;
    bool takenSince = false;  // a write was taken after the refusal
  } cases[] = {
      {"", "", "HTTP/1.1 200 OK\r\n", "ok\n"},
      // The store's reason, on one line whatever it holds.
      {"connection to server lost\n\tIs the server running?\x1b[2J", "", "HTTP/1.1 503 Service Unavailable\r\n",
       "connection to server lost\\n\tIs the server running?\\x1b[2J\n"},
      // It answers, but refuses writes: only the writer knows.
      {"", "database or disk is full\n", "HTTP/1.1 503 Service Unavailable\r\n", "database or disk is full\\n\n"},
      {"", "database or disk is full", "HTTP/1.1 200 OK\r\n", "ok\n", true},
  };
  for (const auto& c : cases) {
    metrics::Metrics metrics;
    if (!c.refused.empty()) metrics.Writes().Refused(c.refused, 1);
    // A write taken after a refusal clears it, so the last case is healthy again.
    if (c.takenSince) metrics.Writes().Taken();
    // The view uses the collector through a plain pointer while it serves, so the metrics are
    // declared first and destroyed last.
    auto view = web::WebView::Start("127.0.0.1:0", std::make_unique<ProbedStore>(c.down), &metrics);
    ASSERT_TRUE(view.ok()) << view.error().message();
    std::string r = Get((*view)->address(), "/healthz");
    EXPECT_EQ(r.substr(0, c.status.size()), c.status) << r;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
    // Line breaks and the escape byte inside the reason are shown as \n and \x1b, a tab stays as
    // it is, and one real newline ends the body.
    EXPECT_EQ(Body(r), c.body);
  }
}

TEST(Web, MetricsInTheTextFormatWhenTheCollectorGivesThem) {
  metrics::Metrics metrics;
  metrics.Stored(7, 70);
  auto with = web::WebView::Start("127.0.0.1:0", std::make_unique<ProbedStore>(""), &metrics);
  ASSERT_TRUE(with.ok()) << with.error().message();
  std::string r = Get((*with)->address(), "/metrics");
  EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n") << r;
  EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << r;
  // Render is called again here, after the response, so this equality also needs that serving the
  // request changes no metric.
  EXPECT_EQ(Body(r), metrics.Render());
  EXPECT_NE(Body(r).find("morvix_lines_stored_total 7\n"), std::string::npos);

  // With no collector the path does not exist for clients: a 404 and not an empty 200.
  auto without = web::WebView::Start("127.0.0.1:0", std::make_unique<ProbedStore>(""), nullptr);
  ASSERT_TRUE(without.ok()) << without.error().message();
  EXPECT_EQ(Get((*without)->address(), "/metrics").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

TEST(Template, EveryValueIsEscapedUnlessItIsRenderedMarkup) {
  struct {
    std::string tmpl;
    web::Values values;
    std::string want;
  } cases[] = {
      {"<td class=\"{{c}}\">{{t}}</td>",
       {{"c", "a\"b"}, {"t", "<script>x</script>"}},
       "<td class=\"a&quot;b\">&lt;script&gt;x&lt;/script&gt;</td>"},
      {"{{n}} {{missing}}|{{open", {{"n", int64_t{42}}}, "42 |{{open"},
      {"<p>{{m}}</p>", {{"m", web::Render("<b>{{t}}</b>", {{"t", "&"}})}}, "<p><b>&amp;</b></p>"},
  };
  // In the second case a number is written as digits, a name with no value becomes nothing, and an
  // unclosed "{{open" is copied as text. In the third the value is itself a Render result, so its
  // tags stay, and its ampersand was escaped just once, by the inner call.
  for (const auto& c : cases) EXPECT_EQ(web::Render(c.tmpl, c.values).str(), c.want) << c.tmpl;
  EXPECT_NE(web::Template("layout.html").find("/static/view.js"), std::string_view::npos);
}

TEST(Web, SlowClientsAreCutOffAndCannotCrowdOutOthers) {
  web::WebOptions o;
  o.address = "127.0.0.1:0";
  // The limit per address lies below the total of 4, so it is the one the third client meets: two
  // places are held, and a client from another address still finds room.
  o.limits.maxUnauthenticatedPerAddress = 2;
  o.limits.maxConnections = 4;
  // Bounds the whole request. The checks on the third and the other client must finish within this
  // time, while the two slow ones still hold their places.
  o.limits.requestTime = std::chrono::milliseconds(600);
  auto view = web::WebView::Start(o, std::make_unique<ProbedStore>(""), nullptr);
  ASSERT_TRUE(view.ok()) << view.error().message();
  const std::string& addr = (*view)->address();
  // Two clients on one address trickle a request, a byte at a time.
  int slow[2] = {ConnectFrom("127.0.0.1", addr), ConnectFrom("127.0.0.1", addr)};
  // 23 bytes are the request line alone. Without the blank line that ends the headers the request
  // stays unfinished and the connection keeps its place.
  for (int fd : slow) ASSERT_EQ(::send(fd, "GET /healthz HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);
  // A third from that address is turned away at once; another address is
  // served.
  int third = ConnectFrom("127.0.0.1", addr);
  // The client has sent nothing, so the refusal is for the connection itself and does not wait for
  // a request.
  EXPECT_EQ(ReadAll(third).substr(0, 31), "HTTP/1.1 429 Too Many Requests\r");
  ::close(third);
  int other = ConnectFrom("127.0.0.2", addr);
  std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(other, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(ReadAll(other).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  ::close(other);
  // Trickling keeps each read short of its timeout, but not the request
  // whole: the connection is ended.
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // Ten seconds is far above the 600 ms limit, so a view that never cuts the client off fails the
  // test instead of looping forever.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first send after the peer has closed can still succeed, so a failed send alone would
    // notice the end late; the poll below also sees a close or a reply as readable.
    if (::send(slow[0], "X", 1, MSG_NOSIGNAL) != 1) closed = true;
    pollfd p{slow[0], POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) closed = true;
  }
  EXPECT_TRUE(closed);
  for (int fd : slow) ::close(fd);
}

TEST(Web, JobsPageKeepsTheStoresOrderAndShowsNamesAsTheyRan) {
  std::string page = web::JobsPage(SampleJobs(), {}, false);
  // Positions in the page stand for the order of rows: failed, late, ok, as the vector has them.
  size_t failed = page.find("<td class=\"state failed\">failed</td>"), late = page.find(">late</td>"),
         ok = page.find("<td class=\"state ok\">ok</td>");
  ASSERT_NE(failed, std::string::npos) << page;
  EXPECT_LT(failed, late);
  EXPECT_LT(late, ok);
  EXPECT_NE(page.find("<title>jobs - morvix</title>"), std::string::npos);
  // The name escaped for HTML, its backslash single, as it ran.
  EXPECT_NE(page.find("tar -c &lt;dir&gt; | gzip \\ &quot;x&quot;</a>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<dir>"), std::string::npos);
  // The literal is two backslashes, which would appear if the name had been escaped as for a
  // console or JSON.
  EXPECT_EQ(page.find("\\\\"), std::string::npos);
  // Certname to its runs, last run, success and failure to theirs.
  EXPECT_NE(page.find("<a href=\"/machine?cert=web01\">web01</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/run/42\">42</a> <time datetime=\"2024-05-01T12:00:00Z\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/run/40\"><time datetime=\"2024-05-01T11:00:00Z\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/run/42\"><time datetime=\"2024-05-01T12:00:02Z\">"), std::string::npos);
  EXPECT_NE(page.find("<td>1h (set)</td>"), std::string::npos);
  // Outcomes oldest first: a shape and a title for each, not only a colour.
  EXPECT_NE(page.find("<td class=\"marks\"><span class=\"mark good\" title=\"ok\">\u25CF</span>"
                      "<span class=\"mark bad\" title=\"failed\">\u2716</span>"
                      "<span class=\"mark bad\" title=\"failed\">\u2716</span></td>"),
            std::string::npos)
      << page;
  // Every page links to the others.
  for (const std::string& p : {page, web::RunsPage("web01", {}, {}, ""), web::MachinesPage({}, {}, {}, {}, "")})
    EXPECT_NE(p.find("<nav><a href=\"/\">jobs</a> <a href=\"/machines\">machines</a> "
                     "<a href=\"/machines#search\">search</a>"),
              std::string::npos)
        << p;
  // An empty list reads differently without filters and with them: "No jobs yet" here, "No job
  // matches." below.
  EXPECT_NE(web::JobsPage({}, {}, false).find("No jobs yet"), std::string::npos);
  web::JobQuery q{"late", "db", "x"};
  std::string none = web::JobsPage({}, q, false);
  EXPECT_NE(none.find("No job matches."), std::string::npos);
  // The form keeps the state that was asked for selected.
  EXPECT_NE(none.find("<option value=\"late\" selected>late</option>"), std::string::npos) << none;
}

TEST(Web, RunPageNamesItsJob) {
  store::Run run{5, "web01", "ipv4:127.0.0.1:1", false, 0, 9, store::Ending::kAnswered, 1, 10};
  EXPECT_EQ(web::RunPage(run, {}).find("id=\"job\""), std::string::npos);
  // In the link the name is percent-encoded, then the whole address is escaped for HTML, hence
  // &amp; between its values; as the link's text it is only escaped for HTML.
  run.job = "a<b\\c";
  EXPECT_NE(web::RunPage(run, {}).find("<p>job: <a id=\"job\" class=\"text\" href=\"/?state=&amp;cert=web01&amp;"
                                       "text=a%3Cb%5Cc\">a&lt;b\\c</a></p>"),
            std::string::npos)
      << web::RunPage(run, {});
}

TEST(Web, JobsAtHomeAndInTheApiWithTheirFilters) {
  auto owned = std::make_unique<JobsStore>(SampleJobs());
  // The view takes ownership of the store, so this pointer is good only as long as the view lives.
  JobsStore* st = owned.get();
  auto view = web::WebView::Start("127.0.0.1:0", std::move(owned), nullptr);
  ASSERT_TRUE(view.ok()) << view.error().message();
  const std::string& addr = (*view)->address();
  std::string r = Get(addr, "/?state=late&cert=db&text=nigh%20t");
  EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n") << r;
  EXPECT_NE(Body(r).find("<h1>Jobs</h1>"), std::string::npos);
  r = Get(addr, "/api/jobs?state=failed&limit=2");
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << r;
  std::vector<store::Job> jobs = SampleJobs();
  // The stub returned three jobs for the limit of 3 it was given, so the view shows two and sets
  // "more". The second is a late job although "failed" was asked for, because the stub does not
  // filter by state.
  EXPECT_EQ(Body(r), "{\"jobs\":[" + query::JobJson(jobs[0]) + "," + query::JobJson(jobs[1]) + "],\"more\":true}\n");
  EXPECT_EQ(Body(Get(addr, "/api/jobs")).substr(0, 9), "{\"jobs\":[");
  // Taken before the requests below, so it holds the three so far in order: the home page, the API
  // with filters, the API without.
  auto asked = st->asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].state, store::JobState::kLate);
  EXPECT_EQ(asked[0].cert, "db");
  EXPECT_EQ(asked[0].text, "nigh t");
  // The view fills in the current time, which lies after the samples' kT0.
  EXPECT_GT(asked[0].nowNs, kT0);
  EXPECT_EQ(asked[1].state, store::JobState::kFailed);
  EXPECT_EQ(asked[1].limit, 3);  // one past the limit tells there is more
  // No state in the address must reach the store as no filter, not as some default state.
  EXPECT_FALSE(asked[2].state.has_value());
  EXPECT_EQ(asked[2].text, "");
  // A state that is none; an old bookmark of a search goes on to it.
  EXPECT_EQ(Get(addr, "/?state=bogus").substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Get(addr, "/api/jobs?state=bogus").substr(0, 24), "HTTP/1.1 400 Bad Request");
  // A `q` value marks a search, which the jobs page does not do; the redirect carries q and cert
  // along and leaves since and until empty.
  r = Get(addr, "/?q=needle&cert=web");
  EXPECT_EQ(r.substr(0, 20), "HTTP/1.1 302 Found\r\n") << r;
  EXPECT_NE(r.find("Location: /machines?cert=web&q=needle&since=&until=\r\n"), std::string::npos) << r;
}
