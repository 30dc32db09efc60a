// What the collector lets in: connections up to a limit, and streams up to
// a limit in all, per source address and per connection. Every count is
// taken by an Admit and given back by the matching Release, from any event
// loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine {

struct Limits {
  int maxConnections = 1000;
  int maxStreams = 20000;
  int maxConnectionStreams = 100;
  int maxSourceStreams = 1000;
  // Generous: a site's machines may all reach the collector through one
  // NAT address.
  int maxSourceConnections = 2000;
  // Streams one verified certname may hold (with client certificates): a
  // machine runs few jobs at once.
  int maxCertStreams = 64;
};

// The default connection limit for an open-file limit: what is left after a
// reserve for the store, the -out files, the loops and the listening
// sockets.
int ConnectionsFor(long long openFiles);

// Why a stream was turned away. kReserve: the server is nearly full, and
// its last streams are kept for addresses that hold few (see AdmitStream).
enum class Refusal { kNone, kServer, kSource, kConnection, kCalm, kReserve };

// "too many streams open on this server (limit 3)", and the like.
std::string RefusalText(Refusal why, const Limits& limits);
// The reason's word for the metrics: "limit", "per_source", "per_connection".
std::string_view RefusalReason(Refusal why);

class Gate {
 public:
  explicit Gate(Limits limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  using Clock = std::chrono::steady_clock;

  // A new connection from `source`: kNone when it is let in, else kServer
  // (the connection limit), kSource (the per-address limit) or kCalm (the
  // address was told to calm down a moment ago).
  Refusal AdmitConnection(const std::string& source, Clock::time_point now);
  void ReleaseConnection(const std::string& source);
  int connections() const { return connections_.load(); }
  // New connections from `source` are refused until `until`: a peer that
  // was sent away for resetting streams does not come straight back.
  void Calm(const std::string& source, Clock::time_point until);

  // Counts a new stream from `source` (its IP address; one name for every
  // Unix-socket peer) on a connection that already has `onConnection` open;
  // kNone when it is let in, else the first limit it hits. The last tenth
  // of the server's streams is a reserve for addresses holding fewer than
  // kLightSource: a few addresses that fill the server with silent streams
  // stop at the reserve, and the machines behind every other address are
  // still served.
  Refusal AdmitStream(const std::string& source, int onConnection);
  static constexpr int kLightSource = 64;
  int reserve() const { return limits_.maxStreams / 10; }
  void ReleaseStream(const std::string& source);
  // One more stream for a verified certname: false past its limit.
  bool AdmitCertStream(const std::string& cert);
  void ReleaseCertStream(const std::string& cert);
  int streams() const;
  int sourceStreams(const std::string& source) const;

 private:
  const Limits limits_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  int streams_ = 0;
  std::unordered_map<std::string, int> bySource_;
  std::unordered_map<std::string, int> connectionsBySource_;
  std::unordered_map<std::string, int> byCert_;
  std::unordered_map<std::string, Clock::time_point> calmed_;
};

}  // namespace engine
