// The web view: HTTP on its own port (-http) that reads the store. Requests
// are parsed and answered by cpp-httplib; connections are accepted, bounded
// and timed by HttpServer (http_server.h). GET only.
//
//   /?state=&cert=&text=   jobs, failed and late first (the home page; a
//                          search's old address, with q, since, until or
//                          failed, goes on to /machines)
//   /machines              machines with their latest runs; ?cert=&q= searches
//                          (&since=&until=&failed=1 narrow it), a page at a time
//   /machine?cert=NAME     one certname's runs (&since=&until=&failed=1)
//   /run/ID?before=SEQ     one run's lines, a page at a time (the latest
//                          first), followed live while it runs
//   /run/ID/line/SEQ       one line whole, as text
//   /events/ID?after=SEQ   the live view's server-sent events; at most 8
//                          open a user (an address, without users), 429
//                          past that
//   /static/NAME           the pages' CSS and script, built in
//   /api/jobs?state=&cert=&text=&limit=
//   /api/runs?cert=&failed=&since=&until=&limit=&after=
//   /api/runs/ID
//   /api/runs/ID/lines?after=&limit=
//                          the same as JSON (see the README)
//   /metrics               the collector's counters, Prometheus text format
//   /healthz               200 "ok" while the store answers and takes writes, else 503 and why
//
// With users (-http-users) every path but /healthz asks for HTTP Basic
// authentication, over HTTPS only; without, the view listens on loopback
// addresses only. A request must name a served host (host_check.h).
//
// Every response forbids inline script and style (Content-Security-Policy:
// default-src 'self'), so text from a client that got into a page
// unescaped still could not run.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "web/http_server.h"
#include "web/quota.h"
#include "web/users.h"

namespace metrics {
class Metrics;
}

namespace web {

struct WebOptions {
  std::string address;            // HOST:PORT; port 0 picks one
  std::string certFile, keyFile;  // HTTPS when both are set
  // Users and their password hashes (users.h), asked for with HTTP Basic
  // authentication; needs HTTPS. Without it, only loopback addresses are
  // served.
  std::string usersFile;
  std::vector<std::string> hosts;  // names a request's Host may give, beyond the usual (host_check.h)
  ServeLimits limits;
};

class WebView {
 public:
  // Listens on the address (HOST is an IP address or "localhost"). Refuses
  // users without HTTPS, and a non-loopback address without users.
  // `metrics`, which must outlive the view, is what /metrics shows, and
  // whether the store takes writes for /healthz; null: /metrics is not
  // served.
  static sys::Result<std::unique_ptr<WebView>> Start(const WebOptions& options, std::unique_ptr<store::Store> store,
                                                     const metrics::Metrics* metrics);
  static sys::Result<std::unique_ptr<WebView>> Start(const std::string& address, std::unique_ptr<store::Store> store,
                                                     const metrics::Metrics* metrics) {
    WebOptions options;
    options.address = address;
    return Start(options, std::move(store), metrics);
  }
  ~WebView();  // stops listening and ends every connection
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The address in use, with the port filled in.
  const std::string& address() const { return address_; }
  // "http" or "https".
  const char* scheme() const { return https_ ? "https" : "http"; }

 private:
  WebView(std::string address, bool https, std::unique_ptr<store::Store> store, const metrics::Metrics* metrics);
  void routes();
  // Host, then authentication; /healthz needs neither.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res);

  using Handler = void (WebView::*)(const httplib::Request&, httplib::Response&);
  void jobs(const httplib::Request& req, httplib::Response& res);
  void machines(const httplib::Request& req, httplib::Response& res);
  void machine(const httplib::Request& req, httplib::Response& res);
  void run(const httplib::Request& req, httplib::Response& res);
  void line(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void file(const httplib::Request& req, httplib::Response& res);
  void apiJobs(const httplib::Request& req, httplib::Response& res);
  void apiRuns(const httplib::Request& req, httplib::Response& res);
  void apiRun(const httplib::Request& req, httplib::Response& res);
  void apiLines(const httplib::Request& req, httplib::Response& res);
  void health(const httplib::Request& req, httplib::Response& res);
  void counters(const httplib::Request& req, httplib::Response& res);

  std::string address_;
  bool https_;
  std::unique_ptr<store::Store> store_;
  const metrics::Metrics* metrics_;
  std::vector<std::string> hosts_;
  std::unique_ptr<Users> users_;
  Quota liveViews_{8};  // event streams open, per user (per address without users)
  Router router_;
  std::unique_ptr<HttpServer> server_;  // last: stopped first
};

// Nothing when the store answers a question, else why it does not: what
// /healthz reports.
sys::Status StoreAnswers(store::Store& store);

// The policy every response carries.
extern const char kContentSecurityPolicy[];

}  // namespace web
