// One stream of the Morvix service. Mostly a SendLog stream: its request headers, the gRPC messages in its DATA
// (each decoded, unwrapped from the echo form and handed to the store
// writer), the HTTP/2 window it gives back as the writer takes its lines,
// and its one answer, sent only once the writer has stored its end.
//
// Flow control: the bytes of a message still being assembled are given back
// as they arrive (a message may be larger than the window; the 4 MiB message
// limit bounds them); a complete message's bytes are given back only when
// the writer has taken its line. So a client whose lines the store cannot
// keep up with is slowed, and what one stream holds stays within its window.
//
// SendLog's response headers go out as soon as the run's start is stored,
// naming the run ("morvix-run"): that asks the client for the run's
// outcome. The message and trailers follow at the end as before. An EndRun
// stream (the client's answer to that) carries one RunEnd for a run that
// this connection carried; it is stored through the writer and answered
// with an empty message once stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/failure_hook.h"
#include "collector/sink.h"
#include "collector/writer.h"
#include "rpc/run_end.h"

namespace collector {

class Connection;

class Call {
 public:
  Call(Connection* conn, int32_t streamId);
  ~Call();  // gives back the window it still holds and its place in the limits
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  int32_t streamId() const { return streamId_; }
  uint64_t tag() const { return tag_; }
  // Holds a writer stream, so the writer may call with news for `tag`.
  bool writing() const { return writer_ != nullptr; }

  // --- HTTP/2 events
  void OnHeader(std::string_view name, std::string_view value);
  void OnHeadersDone(bool endStream);
  void OnData(const uint8_t* data, size_t len);
  void OnHalfClose();
  void OnStreamClose(uint32_t errorCode);
  // The response's body for the data source: once, then the trailers.
  long ReadBody(uint8_t* buf, size_t length, uint32_t* flags);

  // --- the writer's news
  void OnProgress();

  // --- the connection's end
  // Shutdown past its grace period: the stream is reset, the run cancelled.
  void Cancel();
  // The connection is gone under the stream.
  void ConnectionLost(std::string_view why);
  // Nothing more will happen: the stream is closed and the writer has
  // finished with it.
  bool Finished() const {
    return streamClosed_ && (writer_ == nullptr || writerDone_) && (outcome_ == nullptr || outcomeDone_);
  }

 private:
  enum class State { kReceiving, kHalfClosed, kFailed, kCancelled };
  enum class Kind { kSendLog, kEndRun };

  void admit();
  void onMessage(std::string_view body, int64_t wireBytes, int64_t preConsumed);
  // Ends the run as broken and answers `code`/`desc` once the end is stored.
  void fail(int code, std::string desc, std::string_view reason, std::string logText);
  void end(store::Ending how);
  void giveBack(int64_t taken);
  void settle();
  void consume(int64_t n);
  void answer();
  // The response headers, before any message, naming the run.
  void sendHeaders();
  // One message, then trailers with status OK.
  void sendMessage(const std::string& body);
  void answerStatus(int code, const std::string& desc);
  // EndRun: the RunEnd in full, then the end of the client's side.
  void onRunEnd(std::string_view body);
  void endRunHalfClosed();
  void refuseEndRun(int code, const std::string& desc, std::string_view reason);
  void endRunProgress();
  void report(std::string_view what);

  Connection* conn_;
  const int32_t streamId_;
  const uint64_t tag_;
  std::string path_, cert_;
  bool hadCert_ = false;
  std::chrono::steady_clock::time_point started_;
  State state_ = State::kReceiving;
  Kind kind_ = Kind::kSendLog;
  int64_t run_ = 0;                                  // the run's id, once its start is stored
  bool headersSent_ = false;                         // the response headers are out
  store::Ending endedAs_ = store::Ending::kRunning;  // the end handed to the writer
  // EndRun.
  std::optional<rpc::RunEnd> runEnd_;
  std::shared_ptr<OutcomeTicket> outcome_;
  bool outcomeDone_ = false;
  std::optional<FailedRun> hookRun_;  // for the hook once the outcome is stored
  bool counted_ = false;              // holds a place in the stream limits
  bool streamClosed_ = false;
  bool ended_ = false;  // the run's end is queued
  bool writerDone_ = false;
  bool answered_ = false;
  std::shared_ptr<WriterStream> writer_;
  std::unique_ptr<StreamOutput> out_;
  int64_t lines_ = 0;

  // Message assembly.
  uint8_t head_[5];
  size_t headHave_ = 0;
  uint32_t bodyLen_ = 0;
  std::string body_;  // of a message that came in pieces

  // Window accounting, in bytes of DATA payload.
  int64_t received_ = 0, consumed_ = 0;
  int64_t handed_ = 0, taken_ = 0;  // of complete messages given to the writer / taken by it
  struct Split {
    int64_t end;  // handed_ after the message
    int64_t pre;  // its bytes already given back while it was incomplete
  };
  std::deque<Split> splits_;
  int64_t splitPre_ = 0;  // the sum of splits_' pre

  // The failure to answer with, once the writer is done.
  int failCode_ = 0;
  std::string failDesc_;
  std::string response_;  // the framed ReceiveResponse
  size_t responseSent_ = 0;
};

}  // namespace collector
