// One HTTP/2 stream of a session, as its call sees it: the response it
// sends (headers, one message, the status) and the window it gives back.
//
// Flow control: bytes of a message still arriving go back as they come (a
// message may be larger than the window) as long as the budget for
// unfinished messages, shared by every connection, has room for them; past
// it they wait there, and so does their sender. A whole message's bytes go
// back only when its call says it has taken them (Taken). So a call whose
// consumer is behind slows its client, and what a stream holds stays within
// its window and the budget.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/call.h"
#include "rpc/deframer.h"

namespace engine {

class Session;

class Stream {
 public:
  using Header = std::pair<std::string_view, std::string_view>;

  Stream(Session* session, int32_t id, size_t maxMessage);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t id() const { return id_; }
  const ConnectionInfo& connection() const;
  bool closed() const { return closed_; }
  bool answered() const { return answered_; }

  // --- the response, for the call
  // The response headers (status 200, the gRPC content type, then `extra`)
  // before any message.
  void SendHeaders(std::initializer_list<Header> extra);
  // One message, then the trailers with status OK.
  void SendMessage(std::string_view body);
  // The status alone: in the trailers, or as a trailers-only response when
  // no headers went out; `extra` trailers follow it.
  void Finish(int code, std::string_view message, std::initializer_list<Header> extra = {});
  void Reset(uint32_t code);

  // --- flow control, for the call
  // Whole messages' bytes that the call is done with.
  void Taken(int64_t wireBytes);
  // The call wants no more messages: later input is dropped as it comes
  // (and its window goes back). What it was handed stays owed until Taken
  // or ReleaseAll.
  void StopReading();
  // The call is done with everything it was handed: it all goes back.
  void ReleaseAll();

  // --- the session's
  // The head being read; made on first use.
  Request& request() {
    if (request_ == nullptr) request_ = std::make_unique<Request>();
    return *request_;
  }
  // The head is read and its call made: only the call keeps what it needs.
  void DropRequest() { request_.reset(); }
  // Adds a header's size to the head's; false past `limit`.
  bool CountHeader(size_t bytes, size_t limit) {
    headerBytes_ += bytes;
    return headerBytes_ <= limit;
  }
  void SetCall(std::unique_ptr<Call> call) { call_ = std::move(call); }
  Call* call() const { return call_.get(); }
  void OnData(const uint8_t* data, size_t len);
  // The read that brought data is over: the call hears once.
  void OnInputEnd();
  bool inputPending() const { return inputPending_; }
  void OnHalfClose();
  void OnClose(Closure how, uint32_t code, std::string_view why);
  // Gives back what may go back now (a stalled stream tries the budget).
  void Settle() { settle(); }
  // nghttp2's data source for the response body.
  long ReadBody(uint8_t* buf, size_t length, uint32_t* flags);

 private:
  void settle();
  void consume(int64_t n);
  // Gives the budget back what the message in progress took of it.
  void release();

  Session* session_;
  const int32_t id_;
  // Held only while the head is read: most streams are held open long after.
  std::unique_ptr<Request> request_;
  size_t headerBytes_ = 0;
  std::unique_ptr<Call> call_;
  rpc::Deframer deframer_;
  bool reading_ = true;  // messages are delivered
  bool owing_ = true;    // handed messages hold their window until taken
  bool closed_ = false, halfClosed_ = false;
  bool inputPending_ = false;  // messages came in the current read
  bool headersSent_ = false, answered_ = false;
  // Bytes of the message in progress wait for room in the budget (see
  // charged_); beside the other flags, which it packs with.
  bool stalled_ = false;
  // The framed message, made once the call answers with one.
  std::unique_ptr<std::string> response_;
  size_t responseSent_ = 0;

  // Window accounting, in bytes of DATA payload.
  int64_t received_ = 0, consumed_ = 0;
  int64_t handed_ = 0, taken_ = 0;  // of whole messages handed to the call / taken by it
  struct Split {
    int64_t end;  // handed_ after the message
    int64_t pre;  // its bytes already given back while it was incomplete
  };
  // Few at a time, and none on most streams: a list holds no room while
  // empty, where a deque would hold more than half a kilobyte on every
  // stream, held ones included.
  std::list<Split> splits_;
  int64_t splitPre_ = 0;  // the sum of splits_' pre
  // Bytes of the message in progress taken from the session's budget (and
  // so given back to the window before the message is whole).
  int64_t charged_ = 0;
};

}  // namespace engine
