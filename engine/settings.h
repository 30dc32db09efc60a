// What every connection of the engine shares: the service it carries, the
// limits, TLS, the timings of a connection's life, the counters and the log.
#pragma once

#include <chrono>
#include <memory>

#include "diag/rate_log.h"
#include "engine/budget.h"
#include "engine/call.h"
#include "engine/gate.h"
#include "engine/session.h"
#include "metrics/metrics.h"

namespace net {
class TlsContext;
}

namespace engine {

struct Timings {
  // TLS handshake, the client's preface and its SETTINGS, and its
  // acknowledgement of ours (until then it may use the header table we
  // asked it to give up): all within this.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // A connection with no open stream for this long is closed: a real
  // client keeps its run's stream open while it is connected.
  std::chrono::milliseconds noStream{std::chrono::seconds(30)};
  // How long an address that reset too many streams is refused.
  std::chrono::milliseconds calm{std::chrono::seconds(10)};
  // Nothing heard for this long: a PING asks whether the peer is there...
  std::chrono::milliseconds keepaliveIdle{std::chrono::seconds(60)};
  // ...and without its answer within this, the connection is closed.
  std::chrono::milliseconds keepaliveAck{std::chrono::seconds(20)};
};

struct Settings {
  Service* service = nullptr;
  Gate* gate = nullptr;
  metrics::Metrics* metrics = nullptr;
  diag::RateLog* log = nullptr;
  std::shared_ptr<net::TlsContext> tls;  // null: plaintext, HTTP/2 with prior knowledge
  // TLS asks for client certificates (-client-ca): the calls get the one
  // the client showed.
  bool clientCertificates = false;
  Timings timings;
  // HTTP/2 flow control: what one stream may have in flight before its
  // call takes its messages. A connection's window is this times its
  // stream limit.
  int streamWindow = 64 << 10;
  size_t maxMessage = 4 << 20;
  // Bytes of unfinished messages all peers together may hold; null: no
  // bound but the message limit.
  Budget* unfinished = nullptr;
};

}  // namespace engine
