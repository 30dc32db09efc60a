// What every connection and stream of the collector shares: the writer, the
// optional record sink, the limits, the counters and the log, TLS, and the
// timings of the connection's life.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collector/failure_hook.h"
#include "collector/gate.h"
#include "collector/metrics.h"
#include "collector/rate_log.h"
#include "collector/sink.h"
#include "collector/writer.h"

namespace net {
class TlsContext;
}

namespace collector {

struct Timings {
  // TLS handshake, the client's preface and its SETTINGS: all within this.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // Nothing heard for this long: a PING asks whether the peer is there...
  std::chrono::milliseconds keepaliveIdle{std::chrono::seconds(60)};
  // ...and without its answer within this, the connection is closed.
  std::chrono::milliseconds keepaliveAck{std::chrono::seconds(20)};
};

struct ServeContext {
  Writer* writer = nullptr;
  Sink* sink = nullptr;  // null: the store alone
  Gate* gate = nullptr;
  Metrics* metrics = nullptr;
  RateLog* log = nullptr;
  FailureHook* hook = nullptr;           // null: no -on-failure
  std::shared_ptr<net::TlsContext> tls;  // null: plaintext, HTTP/2 with prior knowledge
  // TLS asks for client certificates (-client-ca): a stream is taken only
  // when its certificate proves its certname.
  bool verifyClients = false;
  Timings timings;
  // HTTP/2 flow control: what one stream may have in flight before the
  // writer takes its lines. A connection's window is this times its
  // stream limit.
  int streamWindow = 64 << 10;
};

// The largest message a peer may send.
constexpr int kMaxMessage = 4 << 20;

// Who is on the other end of a connection.
struct Peer {
  std::string address;  // "ipv4:127.0.0.1:40000", "ipv6:[::1]:40000", "unix:/run/m.sock"
  std::string source;   // what per-source limits count: the IP address, or "unix"
};

}  // namespace collector
