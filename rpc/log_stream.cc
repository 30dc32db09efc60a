#include "rpc/log_stream.h"

#include <grpc/compression.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "rpc/runtime_status.h"
#include "rpc/wire.h"

// The runtime's hook for looking inside a ByteBuffer: a received message
// that is still compressed carries its algorithm there and nowhere else.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buf) : buf_(buf) {}
  grpc_byte_buffer* c_buffer() { return buf_->c_buffer(); }

 private:
  ByteBuffer* buf_;
};
}  // namespace grpc::internal

namespace rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMethod[] = "/Morvix/SendLog";
constexpr char kCertKey[] = "tarvanex-cert";

// Completion-queue tags: one operation of each kind is outstanding at most.
enum Op : intptr_t { kStart = 1, kWrite, kRead, kWritesDone, kFinish };
void* tag(Op op) { return reinterpret_cast<void*>(op); }

// "30s", "250ms", "1.5s": how long a wait lasted, for the descriptions.
std::string duration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000);
  return std::string(buf) + "s";
}

CallError stalled(std::chrono::milliseconds d) {
  return CallError::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                           "server stopped reading the log stream for " + duration(d));
}

grpc::ByteBuffer toBuffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

std::string flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The call on the generic asynchronous API. Send encodes into a small queue
// that the completion-queue thread drains with one write in flight; a read is
// kept posted from the start so that an early end of the call is seen at
// once rather than at the next failing write.
class grpcLogStream final : public LogStream {
 public:
  explicit grpcLogStream(StreamLimits limits) : limits_(limits) {}
  ~grpcLogStream() override;

  std::optional<CallError> open(const std::shared_ptr<grpc::Channel>& channel, std::string_view cert);
  std::optional<CallError> Send(const LogLine& line) override;
  std::optional<CallError> CloseAndRecv(ReceiveResponse* response) override;

 private:
  // Encoded bytes queued or in flight at which Send waits for room.
  static constexpr size_t kQueueBytes = 65536;

  void pump();
  void onWrite(bool ok);
  void onRead(bool ok);
  // Takes the next message for the runtime when no write is in flight. The
  // write itself is started outside the lock (writing_ keeps it the only one)
  // so that Send is not held up behind the runtime.
  bool takeWriteLocked(grpc::ByteBuffer* buf, grpc::WriteOptions* opts);
  void maybeWritesDoneLocked();
  void finishLocked();
  void endLocked(std::optional<CallError> why, bool cancel);
  // Waits until pred() or until no write has completed for send_stall; false
  // on a stall.
  template <class Pred>
  bool waitWithProgress(std::unique_lock<std::mutex>& lk, Pred pred);

  const StreamLimits limits_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  std::thread pump_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> queue_;  // encoded, not yet handed to the runtime
  size_t queued_bytes_ = 0;             // queue_ plus the write in flight
  size_t in_flight_bytes_ = 0;
  bool writing_ = false;
  uint64_t writes_done_count_ = 0;      // completed writes: progress for the stall bound
  bool half_close_wanted_ = false;
  bool half_close_started_ = false;
  bool finish_posted_ = false;
  bool finished_ = false;
  bool ended_ = false;                  // sends fail with "EOF" from now on
  grpc::ByteBuffer read_buf_;
  std::optional<ReceiveResponse> response_;
  std::optional<CallError> failure_;    // the first error of our own making
  grpc::Status status_;
};

grpcLogStream::~grpcLogStream() {
  if (!call_) return;
  {
    std::unique_lock lk(mu_);
    if (!finished_) {
      ctx_.TryCancel();
      finishLocked();
      cv_.wait(lk, [&] { return finished_; });
    }
  }
  cq_.Shutdown();
  if (pump_.joinable()) pump_.join();
}

std::optional<CallError> grpcLogStream::open(const std::shared_ptr<grpc::Channel>& channel, std::string_view cert) {
  ctx_.AddMetadata(kCertKey, std::string(cert));
  grpc::GenericStub stub(channel);
  call_ = stub.PrepareCall(&ctx_, kMethod, &cq_);
  call_->StartCall(tag(kStart));
  void* got = nullptr;
  bool ok = false;
  // Nothing else is outstanding yet, so the first event is the start.
  cq_.Next(&got, &ok);
  if (!ok) {
    call_->Finish(&status_, tag(kFinish));
    while (cq_.Next(&got, &ok) && got != tag(kFinish)) {
    }
    finished_ = true;
    cq_.Shutdown();
    while (cq_.Next(&got, &ok)) {
    }
    call_.reset();
    return FromRuntimeStatus(status_);
  }
  std::lock_guard lk(mu_);
  call_->Read(&read_buf_, tag(kRead));
  pump_ = std::thread([this] { pump(); });
  return std::nullopt;
}

void grpcLogStream::pump() {
  void* got = nullptr;
  bool ok = false;
  while (cq_.Next(&got, &ok)) {
    switch (static_cast<Op>(reinterpret_cast<intptr_t>(got))) {
      case kWrite: onWrite(ok); break;
      case kRead: onRead(ok); break;
      case kWritesDone: break;
      case kFinish: {
        std::lock_guard lk(mu_);
        finished_ = true;
        ended_ = true;
        cv_.notify_all();
        break;
      }
      case kStart: break;
    }
  }
}

void grpcLogStream::onWrite(bool ok) {
  std::unique_lock lk(mu_);
  writing_ = false;
  queued_bytes_ -= in_flight_bytes_;
  in_flight_bytes_ = 0;
  ++writes_done_count_;
  if (!ok) {
    // The call is over; the read that is posted learns why.
    ended_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  grpc::ByteBuffer buf;
  grpc::WriteOptions opts;
  bool write = takeWriteLocked(&buf, &opts);
  if (!write) maybeWritesDoneLocked();
  cv_.notify_all();
  lk.unlock();
  if (write) call_->Write(buf, opts, tag(kWrite));
}

void grpcLogStream::onRead(bool ok) {
  std::lock_guard lk(mu_);
  if (!ok) {
    // The server's side is over: trailers came, the stream was reset or the
    // connection broke. Finish gives the status.
    ended_ = true;
    finishLocked();
  } else if (response_) {
    // The method is not server-streaming: one message only.
    endLocked(CallError::Status(grpc::StatusCode::UNKNOWN,
                                "grpc: client streaming protocol violation: get <nil>, want <EOF>"),
              true);
  } else {
    ReceiveResponse r;
    grpc_byte_buffer* raw = grpc::internal::GrpcByteBufferPeer(&read_buf_).c_buffer();
    if (raw && raw->type == GRPC_BB_RAW && raw->data.raw.compression != GRPC_COMPRESS_NONE) {
      // Decompression is off on the channel, so a message marked compressed
      // under a named encoding arrives as it came.
      const char* name = "unknown";
      grpc_compression_algorithm_name(raw->data.raw.compression, &name);
      endLocked(CallError::Status(grpc::StatusCode::UNIMPLEMENTED,
                                  std::string("grpc: Decompressor is not installed for grpc-encoding \"") + name + "\""),
                true);
    } else if (auto err = DecodeResponse(flatten(read_buf_), &r)) {
      endLocked(*err, true);
    } else {
      response_ = std::move(r);
      read_buf_.Clear();
      call_->Read(&read_buf_, tag(kRead));
    }
  }
  cv_.notify_all();
}

void grpcLogStream::endLocked(std::optional<CallError> why, bool cancel) {
  if (why && !failure_) failure_ = std::move(why);
  ended_ = true;
  queue_.clear();
  queued_bytes_ = in_flight_bytes_;
  if (cancel && !finished_) ctx_.TryCancel();
  finishLocked();
  cv_.notify_all();
}

void grpcLogStream::finishLocked() {
  if (finish_posted_) return;
  finish_posted_ = true;
  call_->Finish(&status_, tag(kFinish));
}

bool grpcLogStream::takeWriteLocked(grpc::ByteBuffer* buf, grpc::WriteOptions* opts) {
  if (writing_ || ended_ || queue_.empty()) return false;
  *buf = std::move(queue_.front());
  queue_.pop_front();
  in_flight_bytes_ = buf->Length();
  writing_ = true;
  // Let the transport gather this message with the next one only when that
  // one is already waiting: the next write (the last of a burst is plain)
  // flushes both, so no line is held back while the command is silent.
  if (limits_.coalesce_writes && !queue_.empty()) opts->set_buffer_hint();
  return true;
}

void grpcLogStream::maybeWritesDoneLocked() {
  if (half_close_wanted_ && !half_close_started_ && !writing_ && queue_.empty() && !ended_) {
    half_close_started_ = true;
    call_->WritesDone(tag(kWritesDone));
  }
}

template <class Pred>
bool grpcLogStream::waitWithProgress(std::unique_lock<std::mutex>& lk, Pred pred) {
  while (!pred()) {
    uint64_t seen = writes_done_count_;
    auto deadline = Clock::now() + limits_.send_stall;
    if (!cv_.wait_until(lk, deadline, [&] { return pred() || writes_done_count_ != seen; }))
      return false;
  }
  return true;
}

std::optional<CallError> grpcLogStream::Send(const LogLine& line) {
  std::string bytes;
  // A line that cannot be encoded is refused on its own: the call goes on.
  if (auto err = EncodeLogLine(line, &bytes)) return err;
  grpc::ByteBuffer buf = toBuffer(std::move(bytes));
  size_t size = buf.Length();

  std::unique_lock lk(mu_);
  if (ended_ || half_close_wanted_) return CallError::Eof();
  if (!waitWithProgress(lk, [&] { return ended_ || queued_bytes_ < kQueueBytes; })) {
    CallError err = stalled(limits_.send_stall);
    endLocked(err, true);
    return err;
  }
  if (ended_) return CallError::Eof();
  queue_.push_back(std::move(buf));
  queued_bytes_ += size;
  grpc::WriteOptions opts;
  if (takeWriteLocked(&buf, &opts)) {
    lk.unlock();
    call_->Write(buf, opts, tag(kWrite));
  }
  return std::nullopt;
}

std::optional<CallError> grpcLogStream::CloseAndRecv(ReceiveResponse* response) {
  std::unique_lock lk(mu_);
  if (!half_close_wanted_) {
    half_close_wanted_ = true;
    maybeWritesDoneLocked();
  }
  // What is queued still has to reach the server before the half-close; a
  // server that stopped reading is given up on as in Send.
  if (!waitWithProgress(lk, [&] { return ended_ || half_close_started_; })) endLocked(stalled(limits_.send_stall), true);

  auto deadline = Clock::now() + limits_.answer_wait;
  if (!cv_.wait_until(lk, deadline, [&] { return finished_; })) {
    endLocked(CallError::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                "no answer from the server within " + duration(limits_.answer_wait) +
                                    " of the end of the stream"),
              true);
    cv_.wait(lk, [&] { return finished_; });
  }
  if (failure_) return failure_;
  if (!status_.ok()) return FromRuntimeStatus(status_);
  if (!response_) return CallError::Eof();
  *response = std::move(*response_);
  response_.reset();
  return std::nullopt;
}

}  // namespace

std::unique_ptr<LogStream> LogStream::SendLog(const std::shared_ptr<grpc::Channel>& channel, std::string_view cert,
                                              CallError* error, StreamLimits limits) {
  auto stream = std::make_unique<grpcLogStream>(limits);
  if (auto err = stream->open(channel, cert)) {
    *error = std::move(*err);
    return nullptr;
  }
  return stream;
}

}  // namespace rpc
