#include "rpc/log_stream.h"

#include <grpc/compression.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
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
enum Op : intptr_t { kStart = 1, kWrite, kRead, kWritesDone, kFinish, kFlushAlarm };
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
//
// Writing every message on its own costs a system call and a wake-up of this
// thread per line, which caps a stream of short lines at about a sixth of
// what the command can print. So messages wait in the queue until a batch's
// worth has gathered (or kFlushDelay has passed since the oldest of them was
// queued); then they are handed over one after the other, each still its own
// message, all but the last with the hint that lets the transport put them
// into one write. The last one of such a run goes without the hint and so
// flushes the lot: no message is ever left behind in the transport without a
// plain write coming after it.
class grpcLogStream final : public LogStream {
 public:
  explicit grpcLogStream(StreamLimits limits) : limits_(limits) {}
  ~grpcLogStream() override;

  std::optional<CallError> open(const std::shared_ptr<grpc::Channel>& channel, std::string_view cert);
  std::optional<CallError> Send(const LogLine& line) override;
  std::optional<CallError> CloseAndRecv(ReceiveResponse* response) override;

 private:
  // Bytes not yet written to the connection (queued, in flight, or handed to
  // the transport with the hint) at which Send waits for room.
  static constexpr size_t kQueueBytes = 65536;
  // Queued bytes at which a run of writes starts without waiting for the
  // flush alarm; also the most that runs under the hint before a plain write
  // flushes it, so the transport's share stays small.
  static constexpr size_t kBatchBytes = 16384;
  // The longest a queued message waits before the run that carries it to the
  // connection starts (flow control permitting): the delay a line with no
  // successor sees on its way to the server.
  static constexpr std::chrono::milliseconds kFlushDelay{2};

  struct pending {
    grpc::ByteBuffer buf;
    uint64_t seq;  // 1, 2, ... in the order of Send
  };

  void pump();
  void onWrite(bool ok);
  void onRead(bool ok);
  void onFlushAlarm();
  // Takes the next message for the runtime when no write is in flight. The
  // write itself is started outside the lock (writing_ keeps it the only one)
  // so that Send is not held up behind the runtime.
  bool takeWriteLocked(grpc::ByteBuffer* buf, grpc::WriteOptions* opts);
  // Whether a new run of writes should start now.
  bool runDueLocked() const;
  void armFlushAlarmLocked();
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
  std::deque<pending> queue_;           // encoded, not yet handed to the runtime
  size_t pending_bytes_ = 0;            // in queue_
  size_t queued_bytes_ = 0;             // queue_, the write in flight and hinted_bytes_
  size_t in_flight_bytes_ = 0;
  size_t hinted_bytes_ = 0;             // handed over with the hint, not yet flushed
  bool in_flight_plain_ = false;        // the write in flight flushes hinted_bytes_
  bool writing_ = false;
  bool run_ = false;                    // the last write had the hint: more must follow
  uint64_t last_seq_ = 0;               // of the newest queued message
  uint64_t flush_upto_ = 0;             // messages up to this one are due now
  grpc::Alarm flush_alarm_;
  bool alarm_armed_ = false;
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
    if (alarm_armed_) flush_alarm_.Cancel();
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
      case kFlushAlarm: onFlushAlarm(); break;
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
  if (in_flight_plain_) {
    // A plain write completes once the transport has taken it, and the
    // hinted ones before it, for the connection.
    queued_bytes_ -= hinted_bytes_;
    hinted_bytes_ = 0;
    queued_bytes_ -= in_flight_bytes_;
  } else {
    hinted_bytes_ += in_flight_bytes_;
  }
  in_flight_bytes_ = 0;
  ++writes_done_count_;
  if (!ok) {
    // The call is over; the read that is posted learns why.
    ended_ = true;
    queue_.clear();
    pending_bytes_ = 0;
    hinted_bytes_ = 0;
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

void grpcLogStream::onFlushAlarm() {
  std::unique_lock lk(mu_);
  alarm_armed_ = false;
  if (queue_.empty()) return;
  // Everything queued so far goes out now; what comes later arms the alarm
  // again.
  flush_upto_ = last_seq_;
  grpc::ByteBuffer buf;
  grpc::WriteOptions opts;
  bool write = takeWriteLocked(&buf, &opts);
  lk.unlock();
  if (write) call_->Write(buf, opts, tag(kWrite));
}

void grpcLogStream::armFlushAlarmLocked() {
  if (alarm_armed_ || ended_) return;
  alarm_armed_ = true;
  gpr_timespec at = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                 gpr_time_from_millis(kFlushDelay.count(), GPR_TIMESPAN));
  flush_alarm_.Set(&cq_, at, tag(kFlushAlarm));
}

void grpcLogStream::endLocked(std::optional<CallError> why, bool cancel) {
  if (why && !failure_) failure_ = std::move(why);
  ended_ = true;
  queue_.clear();
  pending_bytes_ = 0;
  queued_bytes_ = in_flight_bytes_ + hinted_bytes_;
  if (cancel && !finished_) ctx_.TryCancel();
  finishLocked();
  cv_.notify_all();
}

void grpcLogStream::finishLocked() {
  if (finish_posted_) return;
  finish_posted_ = true;
  call_->Finish(&status_, tag(kFinish));
}

bool grpcLogStream::runDueLocked() const {
  if (queue_.empty()) return false;
  return !limits_.coalesce_writes || half_close_wanted_ || queue_.front().seq <= flush_upto_ ||
         pending_bytes_ >= kBatchBytes || queued_bytes_ >= kQueueBytes;
}

bool grpcLogStream::takeWriteLocked(grpc::ByteBuffer* buf, grpc::WriteOptions* opts) {
  if (writing_ || ended_ || queue_.empty()) return false;
  if (!run_ && !runDueLocked()) return false;
  const uint64_t seq = queue_.front().seq;
  *buf = std::move(queue_.front().buf);
  queue_.pop_front();
  in_flight_bytes_ = buf->Length();
  pending_bytes_ -= in_flight_bytes_;
  writing_ = true;
  // The hint lets the transport hold this message for the next one; the run
  // always ends with a plain write, which sends everything held. It ends at
  // the last queued message, at a batch's worth under the hint, and where
  // the flush alarm asked for everything queued before it.
  const bool plain = !limits_.coalesce_writes || queue_.empty() || seq == flush_upto_ ||
                     hinted_bytes_ + in_flight_bytes_ >= kBatchBytes;
  in_flight_plain_ = plain;
  if (!plain) opts->set_buffer_hint();
  run_ = !plain;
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
  queue_.push_back(pending{std::move(buf), ++last_seq_});
  pending_bytes_ += size;
  queued_bytes_ += size;
  if (limits_.coalesce_writes) armFlushAlarmLocked();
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
    // What is still queued goes out now, then the half-close.
    grpc::ByteBuffer buf;
    grpc::WriteOptions opts;
    if (takeWriteLocked(&buf, &opts)) {
      lk.unlock();
      call_->Write(buf, opts, tag(kWrite));
      lk.lock();
    }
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
