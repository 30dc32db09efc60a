// One accepted connection: its socket, TLS (OpenSSL on memory buffers, ALPN
// h2 required) or plaintext HTTP/2 with prior knowledge, its deadlines, and
// the Session it feeds. Lives on one event loop, which does every read and
// write; nothing here blocks.
//
// Its life is bounded: the handshake, the client's preface and SETTINGS
// must come within the handshake time; a connection that has been silent
// for the keepalive time is asked with a PING and closed when no answer
// comes. A silent stream is fine: the PING's answer is enough.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/event_loop.h"
#include "engine/peer.h"
#include "engine/session.h"
#include "engine/settings.h"

namespace net {
class TlsSession;
}

namespace engine {

class Worker;

class Connection : public EventLoop::Watcher, public EventLoop::Timer {
 public:
  using Clock = EventLoop::Clock;

  Connection(Worker* worker, int fd, Peer peer, Clock::time_point now);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up TLS and starts watching the socket; false when it could not
  // (the connection is closed then).
  bool Start();
  void OnEvents(uint32_t events) override;
  void OnTimer(Clock::time_point now) override;
  // Shutdown: GOAWAY, no new streams, and every call hears of it; the
  // connection closes when its streams are done.
  void BeginShutdown();
  // Shutdown past its grace: every open stream is reset unless its call
  // answers it itself; the connection closes once none is left.
  void CancelAll();
  // The end of the shutdown: closed now, whatever is still open (its
  // calls hear the connection is lost).
  void Close();
  bool closed() const { return closed_; }
  // No stream open (or none yet possible).
  bool idle() const;
  Clock::time_point accepted() const { return accepted_; }
  // Closed to make room near the connection limit.
  void Shed();
  // Streams waiting for the budget try again; true while some still wait.
  bool RetryStalled();
  // Its place among its worker's connections (the worker's to keep).
  size_t slot() const { return workerSlot_; }
  void SetSlot(size_t slot) { workerSlot_ = static_cast<uint32_t>(slot); }

 private:
  const Settings& settings() const;
  void readSome();
  bool handshake();
  // The HTTP/2 session, made as the connection starts...
  bool makeSession();
  // ...and begun once the client is known (after the TLS handshake).
  void beginSession();
  void feed(const char* data, size_t len);
  // Sends what the session has queued, now or once the current read is done.
  void flush();
  void sendFrames();
  // Encrypts and writes what the session has queued; false once closed.
  bool produce();
  void writeOut();
  void updateInterest();
  void arm(Clock::time_point when);
  // After the session had its say: the end of the last open stream starts
  // the time without one.
  void noteStreams();
  // Closes the socket; `how`/`reason` count and log why, unless empty.
  void close(std::string_view how, std::string_view reason, std::string_view why);

  Worker* worker_;
  EventLoop* loop_;
  ThreadRule rule_;
  int fd_;
  uint32_t interest_ = 0;
  uint32_t workerSlot_ = UINT32_MAX;
  bool inRead_ = false, flushWanted_ = false;
  bool closed_ = false, shuttingDown_ = false;
  // Stopping, with the GOAWAY held while a call is due (Session::AwaitsCall).
  bool goawayHeld_ = false;
  bool hadStreams_ = false;  // a stream was open when the session was last looked at
  // The peer, and once the handshake is done what its calls are told of
  // it; the session points here rather than keeping a copy.
  ConnectionInfo info_;
  Clock::time_point accepted_, lastHeard_;
  std::unique_ptr<net::TlsSession> tlsSession_;
  std::unique_ptr<Session> session_;  // begun once the handshake is done
  Clock::time_point pingSent_{};      // the epoch: no PING waits for its answer
  // When the connection was last seen with a stream (or a new one opened).
  Clock::time_point lastBusy_;
  uint64_t openedSeen_ = 0;
  std::string out_;  // bytes for the socket
  size_t outSent_ = 0;
};

}  // namespace engine
