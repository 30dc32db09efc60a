// The collector's alerting hook (-on-failure): a program run for every run
// that failed, with the run's facts in its environment. It runs on threads
// of its own, never on the event loops or the writer: at most `concurrency`
// at once, further ones queued up to `queue` and dropped past it (each drop
// is a log line), each killed with its process group past `timeout`. A hook
// that fails, hangs or cannot start is logged and holds nothing else up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/store.h"
#include "sys/result.h"

namespace collector {

// What the hook is told of a failed run, or of a late job.
struct FailedRun {
  int64_t run = 0;
  std::string cert;
  store::Ending ending = store::Ending::kBroken;
  std::optional<store::Outcome> outcome;  // when the client told it
  // Later failed runs of the same certname folded into this one while it
  // waited (MORVIX_FOLDED): a machine failing over and over is one alert,
  // and leaves room for the others'.
  int64_t folded = 0;
  // The run's job and start, when known; the hook looks up what is not
  // given (Settings::lookup).
  std::string job = {};
  int64_t startNs = 0;
  // Not a run that ended but a job that is late: its next start is overdue.
  // `run` is its last run and `ending` is not told (MORVIX_ENDING=late).
  bool late = false;
  // Why a broken run broke, when told (MORVIX_REASON).
  std::string reason = {};
};

// What the store has of a run for its alert: its job, its start and its
// last lines (text only, oldest first).
struct RunFacts {
  std::string job;
  int64_t startNs = 0;
  std::vector<std::string> tail;
};

// How many of a run's last lines the hook is given (MORVIX_TAIL_FILE).
inline constexpr int kTailLines = 20;

// The -on-failure value as a program and its arguments: split on blanks
// (spaces and tabs), no quoting. Empty when there is no word.
std::vector<std::string> SplitCommand(std::string_view text);

// The environment entries (NAME=VALUE) that tell a hook about `run`:
// MORVIX_RUN, MORVIX_CERTNAME, MORVIX_ENDING ("late" for a late job), and
// when known MORVIX_JOB, MORVIX_START (RFC 3339 UTC with nanoseconds),
// MORVIX_COMMAND, MORVIX_EXIT_STATUS or MORVIX_SIGNAL, MORVIX_DURATION
// (seconds, three decimals), MORVIX_REASON (why it broke); MORVIX_URL when
// `urlBase` is set;
// MORVIX_TAIL_FILE when `tailFile` is given. A value holding a NUL byte,
// which no environment can carry, is given quoted.
std::vector<std::string> HookEnvironment(const FailedRun& run, std::string_view urlBase,
                                         std::string_view tailFile = {});

class FailureHook {
 public:
  struct Settings {
    std::vector<std::string> argv;  // the program (looked up on PATH) and its arguments
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    int concurrency = 4;
    size_t queue = 100;
    std::string urlBase;  // "http://HOST:PORT" of the web view, or empty
    // Reads a run's facts, with at most `lines` of its last lines, on the
    // hook's threads (so it must be safe to call from several at once);
    // unset: the hook is told only what it was given. When it fails, the
    // hook runs all the same, without MORVIX_TAIL_FILE.
    std::function<sys::Result<RunFacts>(int64_t run, int lines)> lookup;
    // Where the tail files are made; empty: $TMPDIR, or else /tmp.
    std::string tempDir;
  };

  // `log` writes one line (without the program's name).
  FailureHook(Settings settings, std::function<void(std::string_view)> log);
  // Drops what is queued (logged) and waits for the hooks running, each at
  // most its time limit.
  ~FailureHook();
  FailureHook(const FailureHook&) = delete;
  FailureHook& operator=(const FailureHook&) = delete;

  // Any thread; never blocks on a hook.
  void Submit(FailedRun run);

 private:
  void work();
  void runOne(FailedRun run);
  // Writes the tail file for `run`: its path, or empty (logged) when it
  // could not be made.
  std::string writeTail(const FailedRun& run, const std::vector<std::string>& lines);

  const Settings settings_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<FailedRun> queue_;
  // Runs dropped on a full queue since the last line that said so: told at
  // most every 10 s, not once each.
  int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point droppedTold_{};
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is ready
};

}  // namespace collector
