// A named run outliving its connection (rpc/resume.h): the lines it keeps
// until a collector has stored them, and, when the call breaks or the
// collector says to go elsewhere, new calls through the same target that
// take the run up where the collector left it. The call in use is always
// the one the run's report and outcome go on (`conn`, which it replaces).
// Toward a server that never names the run nothing of this shows: the one
// call is used as it always was.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/backoff.h"
#include "client/spool.h"
#include "client/terminal.h"
#include "rpc/run_start.h"
#include "transport/log_stream.h"

namespace client {

class Resumer {
 public:
  // A new call through the same target, resuming the run `resume`.
  using Reconnect = std::function<std::unique_ptr<transport::LogStream>(std::string resume)>;
  // How long a run whose command has ended goes on trying to reach a
  // collector: the same bound as the wait for an answer at the end.
  static constexpr std::chrono::milliseconds kCloseWait{std::chrono::seconds(30)};
  // How long a resuming call may take to be answered (its response
  // headers), connecting included, before it is tried anew.
  static constexpr std::chrono::milliseconds kAnswerWait{std::chrono::seconds(20)};

  // `conn` may be null (no call can be had): nothing is kept or tried.
  Resumer(std::unique_ptr<transport::LogStream>& conn, Reconnect reconnect, Terminal& terminal,
          std::chrono::milliseconds closeWait = kCloseWait);

  // The call lines go on, and the run's report comes from.
  transport::LogStream* Current() const { return conn_.get(); }

  // Keeps a line the command printed, while the run is or may become a
  // named one; returns its number, or 0 when nothing is kept.
  uint64_t Keep(uint64_t timestamp, std::string_view text, bool isStderr);
  // Whether the line just kept as `seq` stays in keeping, to go out later
  // (the collector is away, or earlier lines still go first).
  bool Holding(uint64_t seq) const;
  // The number line `seq` goes out with on the call: 0 until the run is named.
  uint64_t WireSeq(uint64_t seq) const { return mode_ == Mode::kNamed ? seq : 0; }
  // Line `seq` went out on the current call.
  void Sent(uint64_t seq);
  // Whether another line may be taken from the command now: a collector
  // that is away never holds the command back.
  bool HasRoom() const;

  // The command has ended: the stream ends once every kept line is out,
  // and from now on a collector that is away is waited for a bounded time.
  void Close();
  // Stops waiting for a collector now (a termination signal once the
  // command has ended); `desc` ends a live call as Canceled.
  void GiveUp(std::string desc);
  // Nothing more to wait for: the report can be made.
  bool Finished() const;
  // The run's start, told to a collector that names the run (StartRun, on
  // the call in use); told again, once, on the call that resumes the run
  // when the call before it went before the start was answered.
  void TellStart(rpc::RunStart start);

  // Lines were dropped before a collector could store them.
  bool Lost() const { return lost_ > 0; }

  // --- the poll loop's side, for whichever call is in use
  pollfd PollFd() const;
  std::optional<transport::Clock::time_point> NextDeadline() const;
  void Advance(short revents, transport::Clock::time_point now);

 private:
  enum class Mode {
    kFirst,     // the first call, the run not named yet: lines are kept
    kPlain,     // the server did not name the run: nothing is kept
    kNamed,     // lines go out numbered on conn_
    kAway,      // the collector is away; the next attempt waits for retryAt_
    kResuming,  // attempt_ asks to resume the run
    kDone,      // the run's call has ended for good
  };

  void step(transport::Clock::time_point now);
  void goAway(transport::Clock::time_point now);
  void resumed();
  // Hands kept lines to the call as far as it has room; whether any went.
  bool feed();
  // Kept lines wait that the call has room for now.
  bool feeding() const;
  static constexpr int kFeedRounds = 16;
  bool pastCloseWait(transport::Clock::time_point now) const;
  void finish(Mode mode);

  std::unique_ptr<transport::LogStream>& conn_;
  Reconnect reconnect_;
  Terminal& terminal_;
  const std::chrono::milliseconds closeWait_;
  Mode mode_ = Mode::kFirst;
  std::unique_ptr<Spool> spool_;
  Backoff backoff_;
  uint64_t runId_ = 0;
  // The number of the next kept line to go out on conn_.
  uint64_t cursor_ = 1;
  std::unique_ptr<transport::LogStream> attempt_;
  transport::Clock::time_point retryAt_;
  transport::Clock::time_point attemptUntil_;
  std::optional<transport::Clock::time_point> giveUpAt_;
  bool closeWanted_ = false;
  uint64_t lost_ = 0;
  std::optional<rpc::RunStart> start_;
  bool startRetold_ = false;
};

}  // namespace client
