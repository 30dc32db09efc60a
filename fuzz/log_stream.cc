// The server's bytes as the client's transport sees them: a LogStream over a
// connection whose reads serve the fuzz input in pieces the input chooses,
// and whose writes take everything. Between reads the input has the client
// send lines (short, long, not UTF-8), close its side, poll for writing, and
// let time pass.
//
// Whatever the server sends, the call must end: at once when the server
// closes the connection, and in any case once every time bound has passed
// after the client closed its side. Its outcome must be a response that
// prints as one line, or an error in the client's words.
#include "transport/log_stream.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "net/link.h"
#include "rpc/call_error.h"
#include "rpc/messages.h"
#include "text/utf8.h"

namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The server's side, owned by the target: the stream may drop the link at
// any time, so the target keeps its state here rather than in the link.
struct Peer {
  std::string server;   // all it will send
  size_t at = 0;        // what it has sent
  size_t chunk = 1;     // how much the next read hands out
  bool closes = true;   // after its bytes: the end of the stream, or silence
  std::string written;  // what the client sent

  bool Drained() const { return at == server.size(); }
};

// The connection: reads hand out the server's bytes a chunk at a time, then
// the end of the stream (or, when the server keeps it open, nothing).
class FakeLink : public net::Link {
 public:
  explicit FakeLink(Peer* peer) : peer_(peer) {}

  int Fd() const override { return -1; }
  sys::Result<size_t> Write(std::string_view bytes) override {
    peer_->written.append(bytes);
    return bytes.size();
  }
  size_t Buffered() const override { return 0; }
  sys::Result<bool> Flush() override { return false; }
  sys::Result<bool> Read(std::string* out) override {
    if (peer_->Drained()) return !peer_->closes;
    const size_t n = std::min(peer_->chunk, peer_->server.size() - peer_->at);
    out->append(peer_->server, peer_->at, n);
    peer_->at += n;
    return true;
  }
  short Events() const override { return POLLIN; }

 private:
  Peer* peer_;
};

void checkOutcome(transport::LogStream& s, const std::optional<std::string>& endReport) {
  rpc::ReceiveResponse r;
  sys::Status err = s.Result(&r);
  // The error told to a line is the call's own.
  if (endReport) FUZZ_CHECK(!err.ok() && rpc::CallText(err.error()) == *endReport);
  if (!err.ok()) {
    const std::string text = rpc::CallText(err.error());
    FUZZ_CHECK(text == "EOF" || (err.error().status() != 0 && text.starts_with("rpc error: code = ")));
    return;
  }
  const std::string shown = r.String();
  FUZZ_CHECK(text::ValidUtf8(shown) && shown.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Peer peer;
  peer.server = in.ConsumeRandomLengthString();
  peer.closes = in.ConsumeBool();

  transport::Request request{"http", "localhost:50051", in.ConsumeBool() ? "web01.example.com" : "", {}};
  transport::LogStream s(std::make_unique<FakeLink>(&peer), request);
  FUZZ_CHECK(std::string_view(peer.written).starts_with(kClientPreface));

  transport::Clock::time_point now = transport::Clock::now();
  uint64_t timestamp = 1700000000;
  std::optional<std::string> endReport;
  for (int step = 0; step < 512 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2:
        peer.chunk = in.ConsumeIntegralInRange<size_t>(1, 1024);
        s.Advance(POLLIN, now);
        break;
      case 3:
      case 4: {
        if (!s.HasRoom()) break;
        const std::string text = in.ConsumeBool() ? in.ConsumeRandomLengthString(128)
                                                  : std::string(in.ConsumeIntegralInRange<size_t>(1, 40000), 'x');
        sys::Status err = s.SendEcho(++timestamp, text, in.ConsumeBool() ? "stdout" : "stderr");
        if (err.ok() || rpc::IsEof(err)) break;
        FUZZ_CHECK(err.error().status() != 0);
        // No line is refused for itself (one that is not UTF-8 goes
        // escaped): only the error that ended the call, told to one line.
        FUZZ_CHECK(!endReport);
        endReport = rpc::CallText(err.error());
        break;
      }
      case 5:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 40000));
        s.Advance(0, now);
        break;
      case 6: s.CloseSend(); break;
      case 7: s.Advance(POLLOUT, now); break;
    }
    (void)s.PollFd();
    (void)s.NextDeadline();
  }

  // The client's side ends; the rest of the server's bytes arrive.
  s.CloseSend();
  while (!s.Finished() && !peer.Drained()) {
    peer.chunk = 4096;
    s.Advance(POLLIN, now);
  }
  if (!s.Finished()) s.Advance(POLLIN, now);
  if (peer.closes) FUZZ_CHECK(s.Finished());
  // Past every bound, a call still waiting for the server has ended.
  for (int i = 0; i < 3 && !s.Finished(); ++i) {
    now += std::chrono::minutes(5);
    s.Advance(0, now);
  }
  FUZZ_CHECK(s.Finished());
  checkOutcome(s, endReport);
  return 0;
}
