// What the engine asks of the services it carries: the engine knows HTTP/2
// and gRPC's framing, no call kind. A service makes a Router for each
// connection; the router makes a Call for each request, and the call hears
// of its stream's messages and its end. All on the connection's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/peer.h"
#include "net/tls.h"

namespace engine {

class EventLoop;
class Stream;

// The request's head: its path and its other headers, as sent.
struct Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name` (lower case), if sent.
  const std::string* Find(std::string_view name) const;
};

// What a connection is, for its calls.
struct ConnectionInfo {
  Peer peer;
  bool tls = false;
  // The client's certificate, when asked for; null otherwise, as on most
  // connections: kept apart, since thousands are held at once.
  std::unique_ptr<const net::PeerCertificate> shownCertificate;
  // The client's certificate, or none (present false).
  const net::PeerCertificate& certificate() const {
    static const net::PeerCertificate kNone;
    return shownCertificate ? *shownCertificate : kNone;
  }
};

// Why a stream ended.
enum class Closure {
  kDone,      // closed in order: both sides ended
  kReset,     // the client reset it (RST_STREAM)
  kLost,      // its connection broke
  kShutdown,  // the collector stopped before the stream ended
};

// Why the engine stopped taking a stream's messages.
enum class BadInput {
  kCompressed,  // a message flagged compressed: none was agreed
  kTooLarge,    // a message over the limit
  kTruncated,   // the client's side ended inside a message
};

class Call {
 public:
  virtual ~Call() = default;
  // One whole message, in order. Its `wireBytes` hold the stream's window
  // until the call hands them back (Stream::Taken).
  virtual void OnMessage(std::string_view body, int64_t wireBytes) = 0;
  // The end of one read's messages: what the call gathered from them may go
  // on as one batch.
  virtual void OnInputEnd() {}
  // The client's side ended after a whole message.
  virtual void OnHalfClose() = 0;
  // Input the engine will not deliver; nothing more comes after it.
  virtual void OnBadInput(BadInput why, std::string_view detail) = 0;
  // The stream is gone; the call is freed after this round, with its
  // stream. Nothing may be sent from here on.
  virtual void OnClose(Closure how, uint32_t code, std::string_view why) = 0;
  // The collector is stopping: no new streams come, and this one has the
  // grace period to end. A call whose client can go on elsewhere may end
  // its stream now.
  virtual void OnStopping() {}
  // The grace period is over and the stream is still open. True: the call
  // answers it itself, soon; false: the stream is reset and the call hears
  // kShutdown.
  virtual bool OnGraceOver() { return false; }
};

class Router {
 public:
  virtual ~Router() = default;
  // The call for a new stream, or null when the router answered it already
  // (a refusal): its input is then dropped.
  virtual std::unique_ptr<Call> Open(Stream& stream, const Request& request) = 0;
  // Whether a client is still due to open a call on this connection (its
  // run's outcome, right after the run's answer). A stopping collector holds
  // the connection's GOAWAY, and the connection, until none is, within the
  // grace: a GOAWAY sent first would leave that call nowhere to go.
  virtual bool AwaitsCall() const { return false; }
};

class Service {
 public:
  virtual ~Service() = default;
  // One router per connection, once its TLS handshake (if any) is done.
  virtual std::unique_ptr<Router> NewRouter(const ConnectionInfo& info, EventLoop* loop) = 0;
};

}  // namespace engine
