// One accepted connection: TLS (OpenSSL on memory buffers, ALPN h2
// required) or plaintext HTTP/2 with prior knowledge, an nghttp2 server
// session, and the SendLog calls on it. Lives on one event loop, which does
// every read and write; nothing here blocks.
//
// Its life is bounded: the handshake, the client's preface and SETTINGS
// must come within the handshake time; a connection that has been silent
// for the keepalive time is asked with a PING and closed when no answer
// comes. A silent stream is fine: the PING's answer is enough.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/call.h"
#include "collector/event_loop.h"
#include "collector/serve_context.h"
#include "net/tls.h"

struct nghttp2_session;

namespace net {
class TlsSession;
}

namespace collector {

class Worker;

class Connection : public EventLoop::Watcher {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Worker* worker, int fd, Peer peer, Clock::time_point now);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up TLS and the session and starts watching the socket; false when
  // it could not (the connection is closed then).
  bool Start();
  void OnEvents(uint32_t events) override;
  // Deadlines: handshake, keepalive.
  void Tick(Clock::time_point now);
  // Shutdown: GOAWAY, no new streams; the connection closes when its
  // streams are done.
  void BeginShutdown();
  // Shutdown past its grace: every open stream is reset and the
  // connection closed.
  void CancelAll();
  bool closed() const { return closed_; }

  // --- for the calls
  nghttp2_session* session() const { return session_; }
  const ServeContext& context() const;
  Worker* worker() const { return worker_; }
  const Peer& peer() const { return peer_; }
  bool tls() const;
  // The client's certificate, once the TLS handshake is done.
  const net::PeerCertificate& peerCertificate() const { return peerCertificate_; }
  int& countedStreams() { return countedStreams_; }
  // Sends what the session has queued, now or once the current read is done.
  void Flush();
  // A call is finished: free it after this round.
  void CallFinished(Call* call);

  // The runs whose streams this connection carried: only here may their
  // client tell their outcome (EndRun), once each.
  struct ServedRun {
    std::string cert;
    store::Ending ending = store::Ending::kRunning;  // once its end is stored
  };
  void RunServed(int64_t run, std::string cert);
  void RunEnded(int64_t run, store::Ending ending);
  // Takes the run out of the set: nothing when this connection did not
  // carry it, or its outcome was told already.
  std::optional<ServedRun> TakeServedRun(int64_t run);

  // nghttp2's events (from the session callbacks).
  int onBeginHeaders(int32_t streamId);
  int onHeader(int32_t streamId, std::string_view name, std::string_view value);
  int onFrameRecv(const void* frame);
  int onDataChunk(int32_t streamId, const uint8_t* data, size_t len);
  int onStreamClose(int32_t streamId, uint32_t code);
  int onFrameSend(const void* frame);

 private:
  void readSome();
  void feed(const char* data, size_t len);
  void sendFrames();
  void writeOut();
  void updateInterest();
  // Closes the socket; `how`/`reason` count and log why, unless empty.
  void close(std::string_view how, std::string_view reason, std::string_view why);

 public:
  // Frees the calls that are finished (the worker calls it after a round).
  void reapCalls();

 private:
  Worker* worker_;
  int fd_;
  Peer peer_;
  Clock::time_point accepted_, lastHeard_;
  std::unique_ptr<net::TlsSession> tlsSession_;
  net::PeerCertificate peerCertificate_;
  bool handshaken_ = false;   // TLS (if any) done
  bool established_ = false;  // the client's SETTINGS came
  nghttp2_session* session_ = nullptr;
  bool inRecv_ = false, flushWanted_ = false;
  bool closed_ = false, shuttingDown_ = false;
  std::optional<Clock::time_point> pingSent_;
  uint32_t interest_ = 0;
  std::string out_;  // bytes for the socket
  size_t outSent_ = 0;
  std::map<int32_t, std::unique_ptr<Call>> calls_;
  int countedStreams_ = 0;
  std::map<int64_t, ServedRun> served_;
};

}  // namespace collector
