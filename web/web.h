// The web view: a small HTTP/1.1 server on its own port (-http) that reads
// the store. One thread per connection, a bounded number of them; requests
// are GET only, with small headers and a read timeout.
//
//   /                      machines with their latest runs; ?cert=&q= searches
//   /machine?cert=NAME     one certname's runs
//   /run/ID                one run's lines, followed live while it runs
//   /events/ID?after=SEQ   the live view's server-sent events
//   /metrics               the collector's counters, Prometheus text format
//   /healthz               200 "ok" while the store answers, else 503 and why
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.h"

namespace collector {
class Metrics;
}

namespace web {

class WebView {
 public:
  // Listens on HOST:PORT (port 0 picks one); HOST is an IP address or
  // "localhost". `metrics`, which must outlive the view, is what /metrics
  // shows; null: /metrics is not served.
  static sys::Result<std::unique_ptr<WebView>> Start(const std::string& address,
                                                     std::unique_ptr<store::Store> store,
                                                     const collector::Metrics* metrics);
  ~WebView();  // stops listening and ends every connection
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The address in use, with the port filled in.
  const std::string& address() const { return address_; }

 private:
  WebView(int fd, std::string address, std::unique_ptr<store::Store> store,
          const collector::Metrics* metrics);
  void acceptLoop();
  void serve(int fd);
  void respond(int fd, const std::string& target);
  void events(int fd, int64_t run, int64_t after);

  int fd_;
  int wake_[2];  // a pipe that ends poll() on stop
  std::string address_;
  std::unique_ptr<store::Store> store_;
  const collector::Metrics* metrics_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
};

// Nothing when the store answers a question, else why it does not: what
// /healthz reports.
store::Status StoreAnswers(store::Store& store);

// The parts of a request target: the path and one query value, decoded.
std::string QueryValue(const std::string& target, const std::string& key);
std::string TargetPath(const std::string& target);

}  // namespace web
