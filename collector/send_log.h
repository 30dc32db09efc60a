// One SendLog stream: a run. Its messages are decoded, unwrapped from the
// echo form and handed to the store writer; the window of each goes back
// as the writer takes its line, so a client whose lines the store cannot
// keep up with is slowed, never dropped; its one answer goes out only once
// the writer has stored its end.
//
// The response headers go out as soon as the run's start is stored, naming
// the run ("morvix-run"): that asks the client for the run's outcome
// (EndRun). The message and trailers follow at the end.
//
// Each line is stored under its number: the client's, when it sends one,
// else its place in the stream. A stream that asks to resume a run
// ("morvix-resume") takes that run over again instead of starting one; its
// headers go out once the writer has found the run, and say how far it is
// stored ("morvix-stored"). A named run whose connection breaks, or whose
// client resumes and the collector stops, stays open as detached: its
// client resumes it, here or elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest.h"
#include "collector/sink.h"
#include "collector/writer.h"
#include "engine/call.h"
#include "engine/event_loop.h"

namespace engine {
class Stream;
}

namespace collector {

// A stream becomes a run with its first line, its end, or once it has been
// open for a moment: a stream reset before any of these (a peer opening and
// dropping streams as fast as it can) leaves no run behind, and nothing for
// the failure hook.
class SendLog : public engine::Call, public engine::EventLoop::Notifiable, public engine::EventLoop::Timer {
 public:
  // The call for a new stream, or null when it was refused (and answered).
  static std::unique_ptr<engine::Call> Open(engine::Stream& stream, IngestRouter& router,
                                            const engine::Request& request);
  SendLog(engine::Stream& stream, IngestRouter& router, std::string cert);
  ~SendLog() override;  // gives back its place in the limits
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  void OnMessage(std::string_view body, int64_t wireBytes) override;
  void OnInputEnd() override;
  void OnHalfClose() override;
  void OnBadInput(engine::BadInput why, std::string_view detail) override;
  void OnClose(engine::Closure how, uint32_t code, std::string_view why) override;
  // The writer's news.
  void OnNotify() override;
  // Open for a moment without a line: the run starts now.
  void OnTimer(engine::EventLoop::Clock::time_point now) override;
  void OnStopping() override;
  bool OnGraceOver() override;

 private:
  // The run: its start goes to the writer (once).
  bool openRun();
  // Ends the run as broken and answers `code`/`desc` once the end is stored.
  void fail(int code, std::string desc, std::string_view reason, std::string logText);
  // Hands the lines of this read to the writer.
  void flush();
  void end(store::Ending how);
  // The number line `sent` (0: none) is stored under, or nullopt when the
  // stream failed on it.
  std::optional<int64_t> number(uint64_t sent);
  // The writer found the run: the headers name it.
  void named(const StreamProgress& p);
  // Ends the named run as detached, to be answered "go elsewhere".
  void goElsewhere();
  // Tells the router when this stream's client will tell the outcome next.
  void outcomeDue();
  void cancel(std::string_view reason, std::string logText);
  void answer();
  void report(std::string_view what);

  // Wider members first, the flags together at the end: thousands of
  // streams are held at once.
  engine::Stream& stream_;
  IngestRouter& router_;
  const uint64_t tag_;
  const std::string cert_;
  std::chrono::steady_clock::time_point started_;
  int64_t startNs_ = 0;
  int64_t run_ = 0;  // the run's id, once its start is stored
  std::shared_ptr<WriterStream> writer_;
  std::unique_ptr<StreamOutput> out_;
  std::vector<store::Line> pending_;  // the lines of the current read
  uint32_t lastRead_ = 0;             // about as many as the largest recent read had
  int64_t lines_ = 0;
  // Resuming: the run asked for, and the last seq stored for it once the
  // writer found it.
  std::optional<int64_t> resume_;
  int64_t resumedAt_ = -1;
  int64_t due_ = 1;  // the number due next; 0: any (a resumed stream's first)
  // The failure to answer with, once the writer is done.
  std::string failDesc_;
  int failCode_ = 0;
  store::Ending endedAs_ = store::Ending::kRunning;
  bool verified_ = false;
  bool failed_ = false, closed_ = false;
  bool counted_ = false;  // holds a place in the stream limits
  bool ended_ = false;    // the run's end is queued
  bool writerDone_ = false;
  bool named_ = false;      // the headers went out with the run's id
  bool resumable_ = false;  // its client resumes: it sent a numbered line, or asked to resume
  bool stopping_ = false;   // the collector is stopping: a resumable stream goes elsewhere once named
  bool goElsewhere_ = false;
};

}  // namespace collector
