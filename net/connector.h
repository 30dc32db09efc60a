// The connection attempt to the server as a state machine that the caller's
// poll loop drives: name lookup, each address in turn, the proxy's CONNECT
// tunnel, the TLS handshake. One deadline covers all of it.
//
// The caller polls Next().fd for Next().events (with a timeout no later than
// the deadline), passes what poll reported to Advance, and repeats while the
// state is kConnecting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/link.h"
#include "net/lookup.h"
#include "net/proxy.h"
#include "net/roots.h"
#include "net/target.h"
#include "net/tls.h"

namespace net {

struct ConnectOptions {
  bool tls = true;
  ProxyEnv proxy;
  // The roots TLS trusts; the system's (SystemTrustedRoots) when unset.
  std::optional<TrustedRoots> roots;
  // Whom to present if the server asks for a client certificate.
  ClientIdentity identity;
};

class Connector {
 public:
  // Starts the attempt at once (a lookup runs in the background); never
  // blocks. A target that can never be dialled fails here already.
  Connector(Dial dial, ConnectOptions options, std::chrono::steady_clock::time_point deadline);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // What to poll next: fd (or -1 when there is nothing to poll, once the
  // attempt is over) and events.
  struct Wait {
    int fd = -1;
    short events = 0;
  };
  Wait Next() const;

  // After poll: the revents for Next().fd (0 when poll timed out). Advances as
  // far as it can without blocking, then checks the deadline.
  void Advance(short revents);

  enum class State { kConnecting, kReady, kFailed };
  State state() const { return state_; }
  // The description when kFailed, such as "dial tcp 127.0.0.1:7: connect:
  // connection refused" or "timed out after 20s connecting to 127.0.0.1:7".
  const std::string& error() const { return error_; }

  // The connected stream, once kReady (null otherwise, and after the first
  // call). With TLS, bytes of the peer's may already wait inside it (they
  // came with the handshake's last flight, as a server's first frames may),
  // which poll cannot show: call Read once before polling the link.
  std::unique_ptr<Link> TakeLink();

  // Something worth telling the user about a connection that was made all
  // the same (a client certificate the server asked for but did not get);
  // empty when there is nothing. Taken once.
  std::string TakeNote() { return std::move(note_); }

 private:
  enum class Stage { kLookup, kConnect, kProxyWrite, kProxyRead, kTls, kOver };

  void startTcp();
  void startUnix();
  void onLookup();
  void tryNextAddress();
  void checkConnect();
  void onConnected();
  void sendConnectRequest();
  void readConnectAnswer();
  void startTls();
  void stepTls();
  void ready();
  void fail(std::string description);
  std::string stageText() const;
  void closeSocket();

  Dial dial_;
  ConnectOptions options_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  State state_ = State::kConnecting;
  Stage stage_ = Stage::kLookup;
  std::string error_;
  std::string note_;

  std::optional<Proxy> proxy_;
  std::string proxyAddress_;  // host:port of the proxy, for messages
  std::string tunnelTo_;      // host:port asked of the proxy
  std::unique_ptr<Lookup> lookup_;
  std::vector<Address> addresses_;
  size_t next_ = 0;
  std::string firstError_;

  int fd_ = -1;
  std::string out_;  // bytes for the peer: the CONNECT request, handshake records
  std::string in_;   // bytes from the peer not yet used
  std::unique_ptr<TlsSession> tls_;
  std::unique_ptr<Link> link_;
};

}  // namespace net
