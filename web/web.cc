#include "web/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "web/web_pages.h"
#include "collector/metrics.h"
#include "sys/syserr.h"
#include "text/escape.h"

namespace web {

namespace {

constexpr int kMaxConnections = 64;
constexpr size_t kMaxRequest = 16 << 10;
constexpr int kReadTimeoutMs = 10000;
constexpr auto kEventPoll = std::chrono::milliseconds(100);
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys::RetryEintr([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void reply(int fd, int code, std::string_view reason, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                     "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                     "script-src 'unsafe-inline'; connect-src 'self'\r\n"
                     "Connection: close\r\n\r\n";
  if (writeAll(fd, head)) writeAll(fd, body);
}

void error(int fd, int code, std::string_view reason, std::string_view text) {
  reply(fd, code, reason, "text/plain; charset=utf-8", std::string(text) + "\n");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

store::Status StoreAnswers(store::Store& store) { return store.Ping(); }

std::string TargetPath(const std::string& target) { return decode(target.substr(0, target.find('?'))); }

std::string QueryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string_view k = pair.substr(0, pair.find('='));
    if (decode(k) == key) return pair.size() > k.size() ? decode(pair.substr(k.size() + 1)) : "";
  }
  return "";
}

sys::Result<std::unique_ptr<WebView>> WebView::Start(const std::string& address,
                                                     std::unique_ptr<store::Store> store,
                                                     const collector::Metrics* metrics) {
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
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(ai);
    return sys::ErrnoError("socket", errno);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    freeaddrinfo(ai);
    ::close(fd);
    return sys::Error("cannot serve the web view on " + address + ": " +
                      sys::ErrnoError("bind", err).message());
  }
  freeaddrinfo(ai);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char num[NI_MAXHOST], serv[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, num, sizeof num, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string shown = ss.ss_family == AF_INET6 ? "[" + std::string(num) + "]:" + serv : std::string(num) + ":" + serv;
  return std::unique_ptr<WebView>(new WebView(fd, shown, std::move(store), metrics));
}

WebView::WebView(int fd, std::string address, std::unique_ptr<store::Store> store,
                 const collector::Metrics* metrics)
    : fd_(fd), address_(std::move(address)), store_(std::move(store)), metrics_(metrics) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WebView::~WebView() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  ::close(fd_);
  // Connection threads look at stopping_ at least every event poll and on
  // every read timeout.
  while (open_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void WebView::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (open_ >= kMaxConnections) {
      error(c, 503, "Service Unavailable", "too many connections");
      ::close(c);
      continue;
    }
    open_++;
    std::thread([this, c] {
      serve(c);
      ::close(c);
      open_--;
    }).detach();
  }
}

void WebView::serve(int fd) {
  timeval tv{kReadTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (req.size() > kMaxRequest) return error(fd, 431, "Request Header Fields Too Large", "request too large");
    ssize_t n = sys::RetryEintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return error(fd, 400, "Bad Request", "bad request");
  if (line.substr(0, sp1) != "GET") return error(fd, 405, "Method Not Allowed", "GET only");
  respond(fd, line.substr(sp1 + 1, sp2 - sp1 - 1));
}

void WebView::respond(int fd, const std::string& target) {
  std::string path = TargetPath(target);
  constexpr char kHtml[] = "text/html; charset=utf-8";
  auto failed = [&](const sys::Error& e) { error(fd, 500, "Internal Server Error", e.message()); };
  if (path == "/healthz") {
    // For a load balancer's health check: the reason is the store's own
    // words, escaped onto one line.
    if (auto down = StoreAnswers(*store_))
      return error(fd, 503, "Service Unavailable", text::Printable(down->message()));
    return reply(fd, 200, "OK", "text/plain; charset=utf-8", "ok\n");
  }
  if (path == "/metrics" && metrics_)
    return reply(fd, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics_->Render());
  if (path == "/") {
    std::string cert = QueryValue(target, "cert"), q = QueryValue(target, "q");
    auto machines = store_->Machines(cert, 500);
    if (!machines.ok()) return failed(machines.error());
    std::vector<store::Hit> hits;
    if (!q.empty()) {
      // The certname box narrows a text search to names holding it.
      auto found = store_->Search("", q, 500);
      if (!found.ok()) return failed(found.error());
      for (auto& h : *found)
        if (cert.empty() || h.cert.find(cert) != std::string::npos) hits.push_back(std::move(h));
    }
    return reply(fd, 200, "OK", kHtml, MachinesPage(*machines, cert, q, hits));
  }
  if (path == "/machine") {
    store::RunFilter f;
    f.cert = QueryValue(target, "cert");
    f.limit = 200;
    auto runs = store_->ListRuns(f);
    if (!runs.ok()) return failed(runs.error());
    return reply(fd, 200, "OK", kHtml, RunsPage(f.cert, *runs));
  }
  bool isRun = path.rfind("/run/", 0) == 0, isEvents = path.rfind("/events/", 0) == 0;
  if (isRun || isEvents) {
    auto id = number(std::string_view(path).substr(isRun ? 5 : 8));
    if (!id) return error(fd, 404, "Not Found", "no such page");
    auto run = store_->GetRun(*id);
    if (!run.ok()) return failed(run.error());
    if (!*run) return error(fd, 404, "Not Found", "no such run");
    if (isEvents) return events(fd, *id, number(QueryValue(target, "after")).value_or(0));
    auto lines = store_->Lines(*id, 0, 100000);
    if (!lines.ok()) return failed(lines.error());
    return reply(fd, 200, "OK", kHtml, RunPage(**run, *lines));
  }
  error(fd, 404, "Not Found", "no such page");
}

void WebView::events(int fd, int64_t run, int64_t after) {
  if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                    "Connection: close\r\n\r\n"))
    return;
  auto quiet = std::chrono::steady_clock::now();
  while (!stopping_) {
    // The end is read before the lines: every line of an ended run is
    // committed with or before its end.
    auto now = store_->GetRun(run);
    if (!now.ok() || !*now) return;
    auto lines = store_->Lines(run, after, 5000);
    if (!lines.ok()) return;
    std::string out;
    for (const auto& l : *lines) {
      out += "event: line\ndata: " + LineEvent(l) + "\n\n";
      after = l.seq;
    }
    bool over = (*now)->ending != store::Ending::kRunning && lines->size() < 5000;
    if (over) out += "event: end\ndata: " + std::string(store::EndingName((*now)->ending)) + "\n\n";
    if (out.empty() && std::chrono::steady_clock::now() - quiet > kKeepAlive) out = ": still running\n\n";
    if (!out.empty()) {
      if (!writeAll(fd, out)) return;
      quiet = std::chrono::steady_clock::now();
    }
    if (over) return;
    std::this_thread::sleep_for(kEventPoll);
  }
}

}  // namespace web
