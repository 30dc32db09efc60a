// The server's side of one HTTP/2 connection, with no socket inside: fed
// the bytes the client sent (Feed), asked for the bytes to send it
// (Produce). It owns its streams, and each stream its call; a stream that
// closes is handed to the free queue, so that nothing on the stack (an
// nghttp2 callback, the call itself) outlives what it names.
//
// One thread: the connection's loop's (or a test's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/budget.h"
#include "engine/call.h"
#include "engine/free_queue.h"
#include "engine/stream.h"
#include "engine/thread_rule.h"
#include "sys/result.h"

struct nghttp2_session;

namespace engine {

struct SessionSettings {
  // Streams a client may open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  uint32_t maxStreams = 108;
  // What one stream may have in flight, and the connection in all.
  int32_t streamWindow = 64 << 10;
  int32_t connectionWindow = 64 << 10;
  uint32_t maxHeaderList = 16 << 10;
  // The largest gRPC message a client may send.
  size_t maxMessage = 4 << 20;
  // Bytes of messages still arriving that may be let in past a stream's
  // window, for all connections together; null: no bound but the message
  // limit.
  Budget* unfinished = nullptr;
};

class Session {
 public:
  // `dying` frees closed streams after the round; `wantWrite` is called
  // when a call queued frames outside Feed. The server's SETTINGS are
  // queued at once, but nothing is fed or produced before Begin: a TLS
  // connection makes its session before the handshake (see
  // Connection::Start) and begins it after.
  static sys::Result<std::unique_ptr<Session>> New(const SessionSettings& settings, FreeQueue* dying,
                                                   std::function<void()> wantWrite);
  // What the connection is (its certificate is known once the handshake is
  // done) and the router that makes its calls: once, before the first Feed.
  // `info` outlives the session and its streams (the connection's own).
  void Begin(const ConnectionInfo* info, std::unique_ptr<Router> router);
  bool begun() const { return begun_; }
  // Frees the streams still open without a word to their calls: a session
  // ends after Lost or CancelAll, or at the end of the process, when what
  // its calls would tell may be gone.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The client's bytes. An error when it broke HTTP/2: the GOAWAY that
  // says so is queued; send what Produce gives, then close.
  sys::Status Feed(std::string_view bytes);
  // Appends the frames to send to *out until it holds `limit` bytes or
  // nothing is left.
  sys::Status Produce(std::string* out, size_t limit);
  // Neither side has anything more to say: the connection may close.
  bool Done() const;
  bool HasOutput() const;

  // The client's SETTINGS came / ours were acknowledged.
  bool established() const { return established_; }
  bool settingsAcked() const { return settingsAcked_; }
  size_t streams() const { return streams_.size(); }
  // Streams the client opened so far.
  uint64_t streamsOpened() const { return opened_; }
  // The session was ended with ENHANCE_YOUR_CALM: the client reset so many
  // streams before their answer (rapid reset), or opened so many before it
  // acknowledged our SETTINGS. What the metrics call it ("rapid_reset",
  // "unacked_streams"); empty while it was not.
  std::string_view calmed() const { return calmed_; }
  const ConnectionInfo& info() const { return *info_; }

  void Ping();
  // No new streams (GOAWAY NO_ERROR); open ones go on.
  void Goaway();
  // The router's word: a call is still due here (Router::AwaitsCall).
  bool AwaitsCall() const { return router_ != nullptr && router_->AwaitsCall(); }
  // The collector is stopping: every open stream's call hears it
  // (OnStopping).
  void Stopping();
  // The grace is over: every open stream whose call does not answer it
  // itself (OnGraceOver) is reset (CANCEL), and its call hears kShutdown.
  void CancelAll();
  // The connection broke: every open stream's call hears kLost.
  void Lost(std::string_view why);

  // --- for the streams
  nghttp2_session* raw() const { return session_; }
  void Consume(int32_t streamId, int64_t n);
  void WantWrite();
  Budget* unfinished() const { return unfinished_; }
  void StalledChanged(bool stalled) { stalled_ += stalled ? 1 : -1; }
  // Streams wait for room in the budget; Retry tries them again.
  bool stalled() const { return stalled_ > 0; }
  void Retry();

  // --- nghttp2's events
  int onBeginHeaders(int32_t streamId);
  int onHeader(int32_t streamId, std::string_view name, std::string_view value);
  int onFrameRecv(const void* frame);
  int onDataChunk(int32_t streamId, const uint8_t* data, size_t len);
  int onStreamClose(int32_t streamId, uint32_t code);
  int onFrameSend(const void* frame);

 private:
  Session(FreeQueue* dying, std::function<void()> wantWrite) : dying_(dying), wantWrite_(std::move(wantWrite)) {}
  Stream* find(int32_t streamId) const;
  // The first stream whose id is not below streamId.
  std::vector<std::unique_ptr<Stream>>::const_iterator at(int32_t streamId) const;
  void closeAll(Closure how, std::string_view why);

  const ConnectionInfo* info_ = nullptr;
  std::unique_ptr<Router> router_;
  FreeQueue* dying_;
  std::function<void()> wantWrite_;
  nghttp2_session* session_ = nullptr;
  size_t maxMessage_ = 0;
  size_t maxHeaderList_ = 0;
  Budget* unfinished_ = nullptr;
  uint64_t opened_ = 0, answered_ = 0, resets_ = 0;
  std::string_view calmed_;
  ThreadRule rule_;
  int stalled_ = 0;  // streams waiting for the budget (beside the flags, which it packs with)
  // In Feed, or walking the streams: what the calls send waits until the
  // end (WantWrite is held).
  bool inFeed_ = false;
  bool begun_ = false;
  bool established_ = false, settingsAcked_ = false;
  // By id (the client's ids only grow, so a new one goes at the end): a
  // held connection has one, and an array of one costs it less than a
  // tree's node and head.
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> fed_;  // streams that got messages in the current Feed
};

}  // namespace engine
