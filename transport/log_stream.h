// The one SendLog call of a run, over a connection of our own: connecting
// (net::Connector), HTTP/2 (nghttp2) and the gRPC framing, driven by the
// caller's poll loop. Nothing here blocks and nothing here runs on a thread
// of its own (but the name lookup, which net/ keeps off this path).
//
// Lines can be sent from the moment the stream exists: while the connection
// is being made they wait in the bounded send buffer, and go out as soon as
// the server has said its HTTP/2 settings. The buffer holds at most about
// `heldBytes` of encoded lines beyond what HTTP/2 flow control lets through;
// HasRoom() tells the caller when to stop reading output, which is how a slow
// server slows the command down instead of growing memory.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connector.h"
#include "net/target.h"
#include "rpc/messages.h"
#include "rpc/run_start.h"
#include "sys/result.h"
#include "transport/answer.h"

struct nghttp2_session;

namespace transport {

using Clock = std::chrono::steady_clock;

struct StreamLimits {
  // The whole set-up: name lookup, connecting, proxy, TLS, and the server's
  // HTTP/2 settings.
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  // Lines have waited this long, and in that time the server took neither
  // all of them nor `heldBytes` of them: it stopped reading, or reads too
  // little to keep up, and the call is given up (a named run's connection
  // is let go instead, as if it broke, for the run to be resumed). The clock restarts only
  // when nothing waits any more, or after each `heldBytes` taken; a server
  // that grants a few bytes now and then cannot hold the command for ever.
  std::chrono::milliseconds sendStall{std::chrono::seconds(30)};
  // No answer this long after the end of the stream went out.
  std::chrono::milliseconds answerWait{std::chrono::seconds(30)};
  // Encoded lines held beyond the peer's flow-control window.
  size_t heldBytes = 65536;
};

// What the request carries besides the method.
struct Request {
  std::string scheme;     // "https" or "http"
  std::string authority;  // the :authority
  std::string cert;       // the tarvanex-cert value, sent as given
  // The run to resume (morvix-resume), empty for a new run. A resuming call
  // sends no line before the response headers, which say where to go on
  // from (morvix-stored).
  std::string resume;
};

class LogStream {
 public:
  LogStream(net::Dial dial, net::ConnectOptions options, Request request, StreamLimits limits = {});
  // Over a connection already made (tests and fuzzing feed the session this
  // way): HTTP/2 starts at once.
  LogStream(std::unique_ptr<net::Link> link, Request request, StreamLimits limits = {});
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // --- the poll loop's side
  // The descriptor to poll (fd -1: none now) and its events.
  pollfd PollFd() const;
  // The next moment Advance must run even without events.
  std::optional<Clock::time_point> NextDeadline() const;
  // Does what the events (0 after a timeout) and the clock allow.
  void Advance(short revents, Clock::time_point now);

  // --- the sender's side
  // The call could not be opened: the error (status Unavailable, or
  // Internal for a request the client refuses to send); OK while it could.
  // Set once, then every line is dropped without a word.
  const sys::Status& OpenError() const { return openError_; }
  // Whether another line may be taken now.
  bool HasRoom() const;
  // Queues one line in its echo form. OK on success; EOF once the call
  // has ended (CloseAndRecv later says why); the error that ended the
  // call, once, for the first line refused after the server stopped reading.
  // A `seq` other than 0 numbers the line (rpc/resume.h).
  sys::Status SendEcho(uint64_t timestamp, std::string_view text, std::string_view pipe, uint64_t seq = 0);
  // The same for a line sent as it is.
  sys::Status Send(const rpc::LogLine& line);
  // Ends the client's side once everything queued has gone out.
  void CloseSend();
  // Ends the call now, as Canceled with `desc`, resetting the stream.
  void GiveUp(std::string desc);
  // The call has ended (or could never be opened): Result can be read.
  bool Finished() const;
  // What the connection had to say although it was made, once (see
  // net::Connector::TakeNote); empty when nothing.
  std::string TakeNote() { return std::move(note_); }

  // OK and *response on success; else the call's error.
  sys::Status Result(rpc::ReceiveResponse* response);

  // --- the run's outcome, for a server that asks for it
  // The run the server named in SendLog's response headers (morvix-run):
  // only such a server is told the outcome. A server that does not name
  // one sees nothing more than the one call.
  std::optional<uint64_t> RunId() const { return runId_; }
  // The response headers have come (not a trailers-only answer).
  bool HeadersArrived() const { return headersArrived_; }
  // The morvix-stored value of the response headers, when there was one.
  std::optional<uint64_t> Stored() const { return stored_; }
  // The call has ended in a way that a named run outlives: its connection
  // broke, the stream was refused unprocessed (GOAWAY), or the server said
  // to go elsewhere (UNAVAILABLE, rpc::kGoElsewhere, morvix-run in the
  // trailers).
  bool WentAway() const;
  // Once the call has finished: opens EndRun on the same connection with
  // `body` (an encoded RunEnd), to be answered within `limit`. False when
  // the connection can take no further stream (lost, or the server said
  // GOAWAY); there is then nothing to wait for, and EndRunError() says so
  // when the server had named the run and answered it.
  bool StartEndRun(std::string body, std::chrono::milliseconds limit);
  bool EndRunFinished() const { return endRunDone_; }
  // Stops waiting for EndRun's answer, which ends as Canceled with `desc`.
  void GiveUpEndRun(std::string desc);
  // OK when the server took the outcome; else why not.
  const sys::Status& EndRunError() const { return endRunError_; }

  // --- the run's start, for a server that names the run
  // Tells the run's start (`start`, its run filled in from morvix-run) on a
  // StartRun call of its own on the same connection: opened as soon as the
  // response headers name the run, at once when they already have, beside
  // the SendLog stream, which never waits for it. Toward a server that names
  // no run nothing is sent. Once per stream.
  void WantStartRun(rpc::RunStart start);
  // StartRun was opened and the server answered it (whatever it said):
  // there is nothing to tell again.
  bool StartRunAnswered() const { return startRunAnswered_; }
  // Why StartRun failed, once it has: the server's answer, or a lost
  // connection; OK while it waits, or when the server took it.
  const sys::Status& StartRunError() const { return startRunError_; }

 private:
  enum class Phase { kConnecting, kStarting, kOpen, kDone };

  friend struct SessionCallbacks;

  // Starts the clocks and refuses a request that can never be sent; false
  // when the call is over before it began.
  bool begin(Clock::time_point now);
  // Whether a line must not be queued: the call never opened (nothing to
  // say), or it has ended (*why: EOF, or once the error that ended it).
  bool refuse(sys::Status* why);
  // After a line was queued.
  void admitted();
  void startSession(Clock::time_point now);
  // Opens the call to `path` (SendLog or EndRun) on the session, with the
  // request headers both carry; returns its stream id, or a negative
  // nghttp2 error.
  int32_t submitCall(std::string_view path);
  void submitRequest();
  void pump(Clock::time_point now);
  void readLink(Clock::time_point now);
  void writeLink(Clock::time_point now);
  // Hands the session's frames to the link as far as it takes them; false
  // when the connection was lost on the way.
  bool pushFrames(Clock::time_point now);
  void checkTimers(Clock::time_point now);
  // Starts the stall clock when something starts to wait, stops it when
  // nothing does.
  void noteBacklog(Clock::time_point now);
  void failOpen(std::string desc);
  // Ends the call with `why` (OK: the server answered), unless it already
  // has an outcome, resetting the stream toward the server when `cancel` is
  // set.
  void end(sys::Status why, bool cancel);
  void connectionLost(const std::string& desc);
  size_t held() const;

  // nghttp2 callbacks, one per event this call cares about.
  long readData(uint8_t* buf, size_t length, uint32_t* flags);
  int onHeader(bool trailer, std::string_view name, std::string_view value);
  int onHeadersDone(bool endStream);
  int onData(std::string_view bytes);
  int onStreamEnd();
  int onStreamClose(uint32_t code);
  void onGoaway(int32_t lastStreamId, uint32_t code, std::string_view debug);
  void onFrameSent(bool endStream);
  // The session answered a protocol error of the server's with `code`.
  void onProtocolError(uint32_t code);
  void onSettings();
  // The EndRun stream's events.
  long readEndRun(uint8_t* buf, size_t length, uint32_t* flags);
  void endRunEnded();
  void finishEndRun(sys::Status why, bool cancel);
  // The StartRun stream's: opened once the run is named.
  void openStartRun();
  long readStartRun(uint8_t* buf, size_t length, uint32_t* flags);
  void startRunEnded();
  // `answered`: the server ended the call; else it was lost on the way.
  void finishStartRun(sys::Status why, bool answered);

  const Request request_;
  const StreamLimits limits_;
  Phase phase_ = Phase::kConnecting;
  Clock::time_point connectDeadline_;
  std::unique_ptr<net::Connector> connector_;
  std::string note_;
  std::unique_ptr<net::Link> link_;
  nghttp2_session* session_ = nullptr;
  int32_t streamId_ = -1;

  // Framed messages not yet taken by the session (from sent_ on).
  std::string out_;
  size_t sent_ = 0;
  bool deferred_ = false;     // the session waits for more data
  bool closeWanted_ = false;  // CloseSend was called
  bool endSent_ = false;      // END_STREAM is on its way
  std::string wire_;          // session output the link did not take yet
  // The stall clock: since when lines (or the end of the stream) have
  // waited without the server taking a whole buffer's worth of them, and
  // what it took since.
  std::optional<Clock::time_point> stallSince_;
  size_t takenSinceStall_ = 0;
  std::optional<Clock::time_point> answerDeadline_;

  Answer answer_;
  size_t headerBytes_ = 0;      // names and values of the answer so far
  bool ended_ = false;          // sends fail with "EOF" from now on
  bool reportPending_ = false;  // the ending error is still to be told to a Send
  sys::Status openError_;
  sys::Status failure_;  // the call's outcome when it failed
  std::optional<rpc::ReceiveResponse> response_;
  std::string goaway_;   // what a GOAWAY said, for a later failure
  std::string h2Error_;  // the session's last complaint about the server

  std::optional<uint64_t> runId_;       // morvix-run of the answer's headers
  std::optional<uint64_t> stored_;      // morvix-stored of the same
  std::optional<uint64_t> trailerRun_;  // morvix-run of the trailers
  bool headersArrived_ = false;
  bool broken_ = false;  // the connection went before the call ended
  // EndRun: its stream, the message still to go, its answer and deadline.
  int32_t endRunId_ = -1;
  std::string endRunOut_;
  size_t endRunSent_ = 0;
  Answer endRunAnswer_;
  bool endRunDone_ = true;  // nothing is waited for until StartEndRun
  sys::Status endRunError_;
  Clock::time_point endRunStarted_;
  std::optional<Clock::time_point> endRunDeadline_;
  // StartRun: what to tell, its stream while it waits for an answer, the
  // message still to go, and what became of it.
  std::optional<rpc::RunStart> startWanted_;
  int32_t startRunId_ = -1;
  bool startRunOpen_ = false;
  std::string startRunOut_;
  size_t startRunSent_ = 0;
  Answer startRunAnswer_;
  bool startRunAnswered_ = false;
  sys::Status startRunError_;
};

}  // namespace transport
