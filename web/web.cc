#include "web/web.h"

#include <netdb.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include "config/when.h"
#include "metrics/metrics.h"
#include "net/listener.h"
#include "net/server_tls.h"
#include "query/job_format.h"
#include "query/run_format.h"
#include "sys/syserr.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "web/embedded.h"
#include "web/host_check.h"
#include "web/web_pages.h"

namespace web {

const char kContentSecurityPolicy[] =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";

namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr auto kEventPoll = std::chrono::milliseconds(100);
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int kEventBatch = 500;
constexpr int64_t kLineChunk = 64 << 10;

std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", kText);
}

void failed(httplib::Response& res, const sys::Error& e) { plain(res, 500, text::Printable(e.message())); }

std::string_view typeOf(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

sys::Result<int> bindTo(const std::string& address, std::string& shown) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return sys::Error("-http " + address + ": HOST:PORT expected");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (host == "localhost" ? 0 : AI_NUMERICHOST);
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0)
    return sys::Error("-http " + address + ": " + gai_strerror(rc));
  // "::" takes IPv4 too, as a socket left at the system's default would.
  auto fd = net::ListenSocket(ai->ai_addr, ai->ai_addrlen, true, 1024);
  freeaddrinfo(ai);
  if (!fd.ok()) {
    if (fd.error().message().starts_with("socket:")) return fd.error();
    // A failed listen reads as the bind's, as it always has.
    return sys::Error("cannot serve the web view on " + address + ": " +
                      sys::ErrnoError("bind", fd.error().code()).message());
  }
  shown = net::LocalAddress(*fd);
  return fd;
}

}  // namespace

sys::Status StoreAnswers(store::Store& store) { return store.Ping(); }

sys::Result<std::unique_ptr<WebView>> WebView::Start(const WebOptions& options, std::unique_ptr<store::Store> store,
                                                     const metrics::Metrics* metrics) {
  if (!options.usersFile.empty() && options.certFile.empty())
    return sys::Error(
        "-http-users needs HTTPS, so that passwords never cross the network in clear: give "
        "-http-cert and -http-key (or -tls-cert and -tls-key)");
  if (options.usersFile.empty() && !IsLoopback(AddressHost(options.address)))
    return sys::Error("-http " + options.address +
                      ": without -http-users the web view serves loopback addresses only (127.0.0.1, ::1, "
                      "localhost); to serve others, give -http-users FILE and HTTPS");
  std::unique_ptr<Users> users;
  if (!options.usersFile.empty()) {
    auto loaded = Users::Load(options.usersFile);
    if (!loaded.ok()) return loaded.error();
    users = std::make_unique<Users>(std::move(*loaded));
  }
  std::shared_ptr<net::TlsContext> tls;
  if (!options.certFile.empty()) {
    auto loaded =
        net::LoadServerTls({.certFile = options.certFile, .keyFile = options.keyFile}, net::ServerAlpn::kNone);
    if (!loaded.ok()) return loaded.error();
    tls = std::move(*loaded);
  }
  std::string shown;
  auto fd = bindTo(options.address, shown);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<WebView> view(new WebView(shown, tls != nullptr, std::move(store), metrics));
  view->users_ = std::move(users);
  view->hosts_ = ServedHosts(options.address, options.hosts);
  Authenticator authenticate;
  if (view->users_)
    authenticate = [users = view->users_.get()](const std::optional<std::string>& authorization) {
      std::optional<std::string> user;
      auto creds = BasicCredentials(authorization.value_or(""));
      if (creds && users->Check(creds->first, creds->second)) user = creds->first;
      return user;
    };
  view->server_ = std::make_unique<HttpServer>(*fd, &view->router_, tls, options.limits, std::move(authenticate));
  return view;
}

WebView::WebView(std::string address, bool https, std::unique_ptr<store::Store> store, const metrics::Metrics* metrics)
    : address_(std::move(address)), https_(https), store_(std::move(store)), metrics_(metrics) {
  routes();
}

WebView::~WebView() { server_.reset(); }

void WebView::routes() {
  // What each path shows; a path that matches none is 404, a method other
  // than GET (or HEAD) 405.
  static const struct {
    const char* pattern;
    Handler handler;
  } kRoutes[] = {
      {"/", &WebView::jobs},
      {"/machines", &WebView::machines},
      {"/machine", &WebView::machine},
      {R"(/run/(\d+))", &WebView::run},
      {R"(/run/(\d+)/line/(\d+))", &WebView::line},
      {R"(/events/(\d+))", &WebView::events},
      {R"(/static/([a-z0-9_.-]+))", &WebView::file},
      {"/api/jobs", &WebView::apiJobs},
      {"/api/runs", &WebView::apiRuns},
      {R"(/api/runs/(\d+))", &WebView::apiRun},
      {R"(/api/runs/(\d+)/lines)", &WebView::apiLines},
      {"/healthz", &WebView::health},
      {"/metrics", &WebView::counters},
  };
  for (const auto& r : kRoutes)
    router_.Get(r.pattern,
                [this, h = r.handler](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); });
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    plain(res, 405, "GET only");
    res.set_header("Allow", "GET, HEAD");
  };
  router_.Post(".*", refuse);
  router_.Put(".*", refuse);
  router_.Patch(".*", refuse);
  router_.Delete(".*", refuse);
  router_.Options(".*", refuse);
  router_.set_default_headers({{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"Content-Security-Policy", kContentSecurityPolicy}});
  router_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status == 404)
      plain(res, 404, "no such page");
    else if (res.body.empty() && res.status == 400)
      plain(res, 400, "bad request");
  });
  router_.set_payload_max_length(64 << 10);
  router_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
  router_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) { plain(res, 500, "internal error"); });
}

httplib::Server::HandlerResponse WebView::admit(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  // A load balancer's check asks with whatever Host it likes, and learns
  // nothing but whether the store answers.
  if (req.path == "/healthz") return R::Unhandled;
  if (!req.has_header("Host")) {
    plain(res, 400, "a Host header is needed");
    return R::Handled;
  }
  if (!HostAllowed(req.get_header_value("Host"), hosts_)) {
    plain(res, 421,
          "not a host name this server serves (see -http-host): " + text::Printable(req.get_header_value("Host")));
    return R::Handled;
  }
  // The server checked the credentials when the request's head came.
  if (users_) {
    if (RequestUser().empty()) {
      plain(res, 401, "authentication needed");
      res.set_header("WWW-Authenticate", "Basic realm=\"morvix\", charset=\"UTF-8\"");
      return R::Handled;
    }
  }
  return R::Unhandled;
}

namespace {

constexpr int kFoundRuns = 20;   // runs a page of search results shows
constexpr int kHitsPerRun = 10;  // lines shown of each run found
constexpr int kExamined = 200;   // runs looked at for one page, before certname parts
constexpr int kRunsPage = 100;

// A time as the form takes it: RFC 3339 in UTC, a date, a duration ago
// (90m, 2d), or nanoseconds since the epoch (what "more" links carry).
std::optional<int64_t> when(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return number(text);
  return config::ParseWhen(text, store::NowNs());
}

bool yes(const std::string& v) { return v == "1" || v == "true" || v == "on"; }

// The query and the run filter it means; an error for a time that is none.
sys::Result<std::pair<Query, store::RunFilter>> asked(const httplib::Request& req) {
  Query q;
  q.cert = req.get_param_value("cert");
  q.text = req.get_param_value("q");
  q.since = req.get_param_value("since");
  q.until = req.get_param_value("until");
  q.failed = yes(req.get_param_value("failed"));
  store::RunFilter f;
  f.failed = q.failed;
  for (auto [text, out, name] :
       {std::tuple{&q.since, &f.sinceNs, "since"}, std::tuple{&q.until, &f.untilNs, "until"}}) {
    if (text->empty()) continue;
    auto t = when(*text);
    if (!t)
      return sys::Error(std::string("bad value for ") + name +
                        " (a time such as 2024-05-01T12:00:00Z or "
                        "2024-05-01, or a duration ago such as 90m or 2d): " +
                        *text);
    *out = *t;
  }
  return std::make_pair(q, f);
}

}  // namespace

void WebView::machines(const httplib::Request& req, httplib::Response& res) {
  auto a = asked(req);
  if (!a.ok()) return plain(res, 400, text::Printable(a.error().message()));
  auto& [q, f] = *a;
  auto machines = store_->Machines(q.cert, 500);
  if (!machines.ok()) return failed(res, machines.error());
  std::vector<store::Hit> hits;
  std::map<int64_t, int64_t> moreInRun;
  std::vector<store::Run> kept;
  std::string more;
  if (!q.text.empty() || q.filters()) {
    // Runs newest first, those whose certname holds the certname box's
    // text; a page ends after kFoundRuns of them, and "more" goes on
    // from the last one's start.
    f.limit = kExamined;
    auto runs = q.text.empty() ? store_->ListRuns(f) : store_->ListRunsHolding(f, q.text);
    if (!runs.ok()) return failed(res, runs.error());
    for (auto& r : *runs) {
      if (static_cast<int>(kept.size()) == kFoundRuns) break;
      if (r.cert.find(q.cert) != std::string::npos) kept.push_back(std::move(r));
    }
    if (static_cast<int>(kept.size()) == kFoundRuns)
      more = "/machines?" + q.Url(text::Rfc3339Nano(kept.back().startNs));
    else if (static_cast<int>(runs->size()) == kExamined)
      more = "/machines?" + q.Url(text::Rfc3339Nano(runs->back().startNs));
    for (const auto& r : kept) {
      if (q.text.empty()) break;
      store::LineFilter lf;
      lf.run = r.id;
      lf.text = q.text;
      lf.limit = kHitsPerRun;
      lf.textMax = kLineCut + 1;
      auto lines = store_->FindLines(lf);
      if (!lines.ok()) return failed(res, lines.error());
      if (static_cast<int>(lines->size()) == kHitsPerRun) {
        // The rest counted, not shown (a byte of each is read), so that
        // the page says what it left out.
        lf.afterSeq = lines->back().seq;
        lf.limit = static_cast<int>(kMoreCounted);
        lf.textMax = 1;
        auto rest = store_->FindLines(lf);
        if (!rest.ok()) return failed(res, rest.error());
        if (!rest->empty()) moreInRun[r.id] = static_cast<int64_t>(rest->size());
      }
      for (auto& l : *lines) hits.push_back(store::Hit{r.cert, std::move(l)});
    }
  }
  res.set_content(MachinesPage(*machines, q, hits, kept, more, moreInRun), kHtml);
}

namespace {

constexpr int kJobsShown = 1000;  // jobs the page shows at most

// The jobs the form asks for, as ListJobs takes them; an error for a state
// that is none.
sys::Result<std::pair<JobQuery, store::JobFilter>> jobsAsked(const httplib::Request& req) {
  JobQuery q{req.get_param_value("state"), req.get_param_value("cert"), req.get_param_value("text")};
  store::JobFilter f;
  f.cert = q.cert;
  f.text = q.text;
  f.nowNs = store::NowNs();
  if (!q.state.empty()) {
    f.state = store::JobStateFromName(q.state);
    if (!f.state) return sys::Error("bad value for state (failed, late, running, ok or gone): " + q.state);
  }
  return std::make_pair(q, f);
}

}  // namespace

void WebView::jobs(const httplib::Request& req, httplib::Response& res) {
  // The home page was the machines page and its search: a bookmark of a
  // search goes on to it.
  if (req.has_param("q") || req.has_param("since") || req.has_param("until") || req.has_param("failed")) {
    auto a = asked(req);
    if (!a.ok()) return plain(res, 400, text::Printable(a.error().message()));
    return res.set_redirect("/machines?" + a->first.Url());
  }
  auto a = jobsAsked(req);
  if (!a.ok()) return plain(res, 400, text::Printable(a.error().message()));
  auto& [q, f] = *a;
  f.limit = kJobsShown + 1;  // one more tells whether there is more
  auto jobs = store_->ListJobs(f);
  if (!jobs.ok()) return failed(res, jobs.error());
  bool more = static_cast<int>(jobs->size()) > kJobsShown;
  if (more) jobs->resize(kJobsShown);
  res.set_content(JobsPage(*jobs, q, more), kHtml);
}

void WebView::machine(const httplib::Request& req, httplib::Response& res) {
  auto a = asked(req);
  if (!a.ok()) return plain(res, 400, text::Printable(a.error().message()));
  auto& [q, f] = *a;
  f.cert = q.cert;
  f.limit = kRunsPage;
  auto runs = store_->ListRuns(f);
  if (!runs.ok()) return failed(res, runs.error());
  std::string more;
  if (static_cast<int>(runs->size()) == kRunsPage) more = "/machine?" + q.Url(text::Rfc3339Nano(runs->back().startNs));
  res.set_content(RunsPage(f.cert, q, *runs, more), kHtml);
}

// --- the JSON API: what the pages show, for scripts and the live view ---

namespace {

constexpr char kJson[] = "application/json";

void jsonError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content("{\"error\":" + text::JsonString(text) + "}\n", kJson);
}

// RunJson with how the run ended as the pages say it.
std::string runJson(const store::Run& r) {
  std::string j = query::RunJson(r);
  j.pop_back();
  return j + ",\"outcome\":" + text::JsonString(Outcome(r)) + "}";
}

int limitOf(const httplib::Request& req, int fallback, int most) {
  auto n = number(req.get_param_value("limit"));
  if (!n || *n == 0) return fallback;
  return static_cast<int>(std::min<int64_t>(*n, most));
}

}  // namespace

void WebView::apiRuns(const httplib::Request& req, httplib::Response& res) {
  auto a = asked(req);
  if (!a.ok()) return jsonError(res, 400, a.error().message());
  auto& [q, f] = *a;
  f.cert = q.cert;
  f.limit = limitOf(req, 100, 1000);
  f.afterId = number(req.get_param_value("after")).value_or(0);
  auto runs = store_->ListRuns(f);
  if (!runs.ok()) return jsonError(res, 500, runs.error().message());
  std::string out = "{\"runs\":[";
  for (size_t i = 0; i < runs->size(); i++) out += (i ? "," : "") + runJson((*runs)[i]);
  out += "]";
  if (static_cast<int>(runs->size()) == f.limit) {
    // With after, oldest first: on from the last id; else newest first: on
    // from the last start.
    std::string next = "/api/runs?cert=" + UrlValue(q.cert) + "&limit=" + std::to_string(f.limit) +
                       (q.failed ? "&failed=1" : "") + "&since=" + UrlValue(q.since);
    next += f.afterId ? "&until=" + UrlValue(q.until) + "&after=" + std::to_string(runs->back().id)
                      : "&until=" + std::to_string(runs->back().startNs);
    out += ",\"next\":" + text::JsonString(next);
  }
  res.set_content(out + "}\n", kJson);
}

void WebView::apiJobs(const httplib::Request& req, httplib::Response& res) {
  auto a = jobsAsked(req);
  if (!a.ok()) return jsonError(res, 400, a.error().message());
  auto& [q, f] = *a;
  int limit = limitOf(req, 100, 1000);
  f.limit = limit + 1;
  auto jobs = store_->ListJobs(f);
  if (!jobs.ok()) return jsonError(res, 500, jobs.error().message());
  bool more = static_cast<int>(jobs->size()) > limit;
  if (more) jobs->resize(limit);
  std::string out = "{\"jobs\":[";
  for (size_t i = 0; i < jobs->size(); i++) out += (i ? "," : "") + query::JobJson((*jobs)[i]);
  res.set_content(out + "],\"more\":" + (more ? "true" : "false") + "}\n", kJson);
}

void WebView::apiRun(const httplib::Request& req, httplib::Response& res) {
  auto id = number(req.matches[1].str());
  auto run = store_->GetRun(id.value_or(0));
  if (!run.ok()) return jsonError(res, 500, run.error().message());
  if (!*run) return jsonError(res, 404, "no such run");
  res.set_content(runJson(**run) + "\n", kJson);
}

void WebView::apiLines(const httplib::Request& req, httplib::Response& res) {
  auto id = number(req.matches[1].str());
  auto run = store_->GetRun(id.value_or(0));
  if (!run.ok()) return jsonError(res, 500, run.error().message());
  if (!*run) return jsonError(res, 404, "no such run");
  store::LineFilter f;
  f.run = *id;
  f.afterSeq = number(req.get_param_value("after")).value_or(0);
  f.limit = limitOf(req, kPageLines, kPageLines);
  f.textMax = kLineCut + 1;
  auto lines = store_->FindLines(f);
  if (!lines.ok()) return jsonError(res, 500, lines.error().message());
  std::string out = "{\"lines\":[";
  for (size_t i = 0; i < lines->size(); i++) {
    store::Line& l = (*lines)[i];
    bool cut = static_cast<int64_t>(l.text.size()) > kLineCut;
    if (cut) l.text.resize(static_cast<size_t>(kLineCut));
    std::string j = query::LineJson((*run)->cert, l);
    if (cut) j.insert(j.size() - 1, ",\"cut\":true");
    out += (i ? "," : "") + j;
  }
  out += "]";
  if (static_cast<int>(lines->size()) == f.limit)
    out += ",\"next\":" + text::JsonString("/api/runs/" + std::to_string(*id) + "/lines?after=" +
                                           std::to_string(lines->back().seq) + "&limit=" + std::to_string(f.limit));
  res.set_content(out + "}\n", kJson);
}

void WebView::run(const httplib::Request& req, httplib::Response& res) {
  auto id = number(req.matches[1].str());
  if (!id) return plain(res, 404, "no such page");
  auto run = store_->GetRun(*id);
  if (!run.ok()) return failed(res, run.error());
  if (!*run) return plain(res, 404, "no such run");
  // A page of lines, each cut: what a page holds is bounded whatever the
  // run holds. Lines are numbered 1, 2, ... so a page is a range of them.
  store::LineFilter f;
  f.run = *id;
  f.textMax = kLineCut + 1;
  if (const std::string grep = req.get_param_value("grep"); !grep.empty()) {
    // The lines holding a text, from the first on; a page of them at a time.
    LineSearch search{grep, req.has_param("after") ? number(req.get_param_value("after")).value_or(0) : 0};
    f.text = grep;
    f.afterSeq = search.after;
    f.limit = kPageLines + 1;
    auto found = store_->FindLines(f);
    if (!found.ok()) return failed(res, found.error());
    search.more = static_cast<int>(found->size()) > kPageLines;
    if (search.more) found->pop_back();
    return res.set_content(FilteredRunPage(**run, *found, search), kHtml);
  }
  int64_t before = req.has_param("before") ? number(req.get_param_value("before")).value_or(0) : 0;
  if (before > 0) {
    f.afterSeq = std::max<int64_t>(0, before - 1 - kPageLines);
    f.limit = static_cast<int>(std::max<int64_t>(0, before - 1 - f.afterSeq));
  } else {
    f.last = true;
    f.limit = kPageLines;
  }
  std::vector<store::Line> lines;
  if (f.limit > 0) {
    auto found = store_->FindLines(f);
    if (!found.ok()) return failed(res, found.error());
    lines = std::move(*found);
  }
  res.set_content(RunPage(**run, lines, before), kHtml);
}

void WebView::line(const httplib::Request& req, httplib::Response& res) {
  auto id = number(req.matches[1].str()), seq = number(req.matches[2].str());
  if (!id || !seq || *seq == 0) return plain(res, 404, "no such page");
  store::LineFilter f;
  f.run = *id;
  f.afterSeq = *seq - 1;
  f.limit = 1;
  f.textMax = 1;
  auto first = store_->FindLines(f);
  if (!first.ok()) return failed(res, first.error());
  if (first->empty() || (*first)[0].seq != *seq) return plain(res, 404, "no such line");
  // The line as it was stored, read a piece at a time while the client
  // takes it.
  auto offset = std::make_shared<int64_t>(0);
  res.set_chunked_content_provider(kText, [this, f, offset](size_t, httplib::DataSink& sink) mutable {
    f.textFrom = *offset;
    f.textMax = kLineChunk;
    auto part = store_->FindLines(f);
    if (!part.ok() || part->empty()) return false;
    const std::string& t = (*part)[0].text;
    if (!t.empty() && !sink.write(t.data(), t.size())) return false;
    *offset += static_cast<int64_t>(t.size());
    if (static_cast<int64_t>(t.size()) < kLineChunk) sink.done();
    return true;
  });
}

void WebView::events(const httplib::Request& req, httplib::Response& res) {
  auto id = number(req.matches[1].str());
  if (!id) return plain(res, 404, "no such page");
  // Each holds a connection and looks at the store ten times a second:
  // a few a user (an address, without users) are all a team needs.
  auto place = liveViews_.Take(users_ ? "user " + RequestUser() : "address " + req.remote_addr);
  if (!place) {
    plain(res, 429, "too many live views open (at most " + std::to_string(liveViews_.most()) + ")");
    res.set_header("Connection", "close");
    CloseAfterResponse();
    return;
  }
  auto run = store_->GetRun(*id);
  if (!run.ok()) return failed(res, run.error());
  if (!*run) return plain(res, 404, "no such run");
  struct State {
    std::shared_ptr<void> place;  // given back when the stream ends
    int64_t after;
    std::chrono::steady_clock::time_point quiet = std::chrono::steady_clock::now();
    bool first = true;
  };
  auto state = std::make_shared<State>(State{std::move(place), number(req.get_param_value("after")).value_or(0)});
  int64_t runId = *id;
  // Called again and again while the client reads: one look at the store
  // each time, at most kEventBatch lines, so a stream holds no more than
  // that of a run at once.
  res.set_chunked_content_provider("text/event-stream", [this, state, runId](size_t, httplib::DataSink& sink) {
    if (!state->first) std::this_thread::sleep_for(kEventPoll);
    state->first = false;
    // The end is read before the lines: every line of an ended run is
    // committed with or before its end.
    auto now = store_->GetRun(runId);
    if (!now.ok() || !*now) return false;
    store::LineFilter f;
    f.run = runId;
    f.afterSeq = state->after;
    f.limit = kEventBatch;
    f.textMax = kLineCut + 1;
    auto lines = store_->FindLines(f);
    if (!lines.ok()) return false;
    std::string out;
    for (const auto& l : *lines) {
      out += "event: line\ndata: " + LineEvent(l) + "\n\n";
      state->after = l.seq;
    }
    bool over = !store::Open((*now)->ending) && static_cast<int>(lines->size()) < kEventBatch;
    if (over) out += "event: end\ndata: " + EndEvent(**now) + "\n\n";
    if (out.empty() && std::chrono::steady_clock::now() - state->quiet > kKeepAlive) out = ": still running\n\n";
    if (!out.empty()) {
      if (!sink.write(out.data(), out.size())) return false;
      state->quiet = std::chrono::steady_clock::now();
    }
    if (over) sink.done();
    return true;
  });
}

void WebView::file(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.matches[1].str();
  auto bytes = Embedded("static/" + name);
  if (!bytes) return plain(res, 404, "no such file");
  res.set_content(bytes->data(), bytes->size(), std::string(typeOf(name)).c_str());
  res.set_header("Cache-Control", "no-cache");
}

void WebView::health(const httplib::Request&, httplib::Response& res) {
  // For a load balancer's health check: the reason is the store's own
  // words, escaped onto one line.
  if (auto down = StoreAnswers(*store_); !down.ok()) return plain(res, 503, text::Printable(down.error().message()));
  // A store that answers may still refuse writes (a full disk): the
  // collector's writer knows, and says so until a write is taken again.
  if (metrics_)
    if (auto refusing = metrics_->Writes().Refusing()) return plain(res, 503, text::Printable(refusing->reason));
  res.set_content("ok\n", kText);
}

void WebView::counters(const httplib::Request&, httplib::Response& res) {
  if (!metrics_) return plain(res, 404, "no such page");
  res.set_content(metrics_->Render(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace web
