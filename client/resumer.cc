#include "client/resumer.h"

#include <algorithm>
#include <utility>

namespace client {

using transport::Clock;

Resumer::Resumer(std::unique_ptr<transport::LogStream>& conn, Reconnect reconnect, Terminal& terminal,
                 std::chrono::milliseconds closeWait)
    : conn_(conn), reconnect_(std::move(reconnect)), terminal_(terminal), closeWait_(closeWait) {
  if (conn_ && reconnect_) {
    spool_ = std::make_unique<Spool>();
    // Memory only until the collector names the run.
    spool_->AllowFile(false);
  } else {
    mode_ = Mode::kPlain;
  }
}

uint64_t Resumer::Keep(uint64_t timestamp, std::string_view text, bool isStderr) {
  if (!spool_) return 0;
  return spool_->Add(timestamp, text, isStderr);
}

bool Resumer::Holding(uint64_t seq) const {
  switch (mode_) {
    case Mode::kAway:
    case Mode::kResuming: return true;
    case Mode::kNamed: return seq != cursor_ || (conn_->Finished() && conn_->WentAway());
    default: return false;
  }
}

void Resumer::Sent(uint64_t seq) {
  if (seq != 0 && seq == cursor_) cursor_ = seq + 1;
}

bool Resumer::HasRoom() const {
  if (!conn_ || mode_ == Mode::kAway || mode_ == Mode::kResuming) return true;
  return conn_->HasRoom();
}

void Resumer::Close() {
  closeWanted_ = true;
  giveUpAt_ = Clock::now() + closeWait_;
  if (!conn_) return;
  switch (mode_) {
    case Mode::kNamed: step(Clock::now()); break;
    case Mode::kAway:
    case Mode::kResuming: break;
    default: conn_->CloseSend(); break;
  }
}

void Resumer::GiveUp(std::string desc) {
  if (mode_ == Mode::kAway || mode_ == Mode::kResuming) {
    // What is reported is why the collector went away.
    finish(Mode::kDone);
    return;
  }
  if (conn_) conn_->GiveUp(std::move(desc));
}

bool Resumer::Finished() const {
  if (!conn_) return true;
  if (mode_ == Mode::kAway || mode_ == Mode::kResuming) return false;
  return conn_->Finished();
}

pollfd Resumer::PollFd() const {
  if (mode_ == Mode::kResuming) return attempt_->PollFd();
  if (mode_ == Mode::kAway || !conn_) return pollfd{-1, 0, 0};
  return conn_->PollFd();
}

std::optional<Clock::time_point> Resumer::NextDeadline() const {
  std::optional<Clock::time_point> at;
  switch (mode_) {
    case Mode::kAway: at = retryAt_; break;
    case Mode::kResuming:
      at = attempt_->NextDeadline();
      if (!at || attemptUntil_ < *at) at = attemptUntil_;
      break;
    default:
      // Kept lines the call has room for: the loop comes straight back.
      if (feeding()) return Clock::now();
      return conn_ ? conn_->NextDeadline() : std::nullopt;
  }
  if (giveUpAt_ && (!at || *giveUpAt_ < *at)) at = giveUpAt_;
  return at;
}

void Resumer::Advance(short revents, Clock::time_point now) {
  if (mode_ == Mode::kResuming) {
    attempt_->Advance(revents, now);
  } else if (mode_ != Mode::kAway && conn_) {
    conn_->Advance(revents, now);
  }
  step(now);
}

void Resumer::step(Clock::time_point now) {
  if (mode_ == Mode::kFirst) {
    if (conn_->RunId()) {
      runId_ = *conn_->RunId();
      mode_ = Mode::kNamed;
      spool_->AllowFile(true);
    } else if (conn_->HeadersArrived() || conn_->Finished()) {
      // The server answers without naming the run: it will not be resumed.
      finish(Mode::kPlain);
      return;
    }
  }
  if (mode_ == Mode::kNamed) {
    // Kept lines taken by the call go out now, not when the next event
    // happens to wake the loop; a long backlog goes a few rounds at a time,
    // between which the loop serves everything else.
    for (int round = 0; round < kFeedRounds && feed(); ++round) conn_->Advance(0, now);
    if (!conn_->Finished()) return;
    if (!conn_->WentAway()) {
      finish(Mode::kDone);
      return;
    }
    goAway(now);
  }
  if (mode_ == Mode::kAway && now >= retryAt_ && !pastCloseWait(now)) {
    attempt_ = reconnect_(std::to_string(runId_));
    attemptUntil_ = now + kAnswerWait;
    mode_ = Mode::kResuming;
    attempt_->Advance(0, now);
  }
  if (mode_ == Mode::kResuming) {
    if (attempt_->HeadersArrived()) {
      resumed();
      step(now);  // the kept lines start to go out at once
      return;
    }
    if (!attempt_->Finished() && now >= attemptUntil_) {
      // Connected but never answered: try again, as for a lost connection.
      attempt_.reset();
      goAway(now);
    } else if (attempt_->Finished()) {
      if (!attempt_->OpenError().ok() || attempt_->WentAway()) {
        attempt_.reset();
        goAway(now);
      } else {
        // The collector refused to resume the run: that call's failure is
        // the run's, reported as any other.
        conn_ = std::move(attempt_);
        finish(Mode::kDone);
        return;
      }
    }
  }
  if ((mode_ == Mode::kAway || mode_ == Mode::kResuming) && pastCloseWait(now)) finish(Mode::kDone);
}

void Resumer::goAway(Clock::time_point now) {
  mode_ = Mode::kAway;
  retryAt_ = now + backoff_.Next();
}

void Resumer::TellStart(rpc::RunStart start) {
  start_ = std::move(start);
  if (conn_) conn_->WantStartRun(*start_);
}

void Resumer::resumed() {
  // A start that the lost call never had answered goes on the new one.
  const bool retell = start_ && !startRetold_ && conn_ && !conn_->StartRunAnswered();
  conn_ = std::move(attempt_);
  if (retell) {
    startRetold_ = true;
    conn_->WantStartRun(*start_);
  }
  mode_ = Mode::kNamed;
  backoff_.Reset();
  const uint64_t stored = conn_->Stored().value_or(0);
  spool_->Release(stored);
  // Lines dropped while the collector was away leave a gap after what it
  // stored: it counts them as lost, and so do we, once per resume.
  const uint64_t from = std::max(spool_->Oldest(), stored + 1);
  if (from > stored + 1) {
    const uint64_t gap = from - stored - 1;
    lost_ += gap;
    terminal_.Line("Lost " + std::to_string(gap) + " log lines while the collector was away");
  }
  cursor_ = std::min(from, spool_->Next());
}

bool Resumer::feed() {
  if (!spool_ || mode_ != Mode::kNamed || conn_->Finished()) return false;
  const uint64_t before = cursor_;
  SpooledLine line;
  while (cursor_ < spool_->Next() && conn_->HasRoom()) {
    cursor_ = std::max(cursor_, spool_->Oldest());
    if (!spool_->Read(cursor_, &line)) {
      ++cursor_;  // unreadable: lost like a dropped line
      ++lost_;
      continue;
    }
    if (!conn_->SendEcho(line.timestamp, line.text, line.isStderr ? "stderr" : "stdout", cursor_).ok()) return true;
    ++cursor_;
  }
  if (closeWanted_ && cursor_ >= spool_->Next()) conn_->CloseSend();
  return cursor_ != before;
}

bool Resumer::feeding() const {
  return mode_ == Mode::kNamed && spool_ && cursor_ < spool_->Next() && !conn_->Finished() && conn_->HasRoom();
}

bool Resumer::pastCloseWait(Clock::time_point now) const { return giveUpAt_ && now >= *giveUpAt_; }

void Resumer::finish(Mode mode) {
  mode_ = mode;
  attempt_.reset();
  // Nothing is resumed any more: what was kept is no longer needed.
  spool_.reset();
}

}  // namespace client
