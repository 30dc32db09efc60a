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

namespace collector {

// What the hook is told of a failed run.
struct FailedRun {
  int64_t run = 0;
  std::string cert;
  store::Ending ending = store::Ending::kBroken;
  std::optional<store::Outcome> outcome;  // when the client told it
  // Later failed runs of the same certname folded into this one while it
  // waited (MORVIX_FOLDED): a machine failing over and over is one alert,
  // and leaves room for the others'.
  int64_t folded = 0;
};

// The -on-failure value as a program and its arguments: split on blanks
// (spaces and tabs), no quoting. Empty when there is no word.
std::vector<std::string> SplitCommand(std::string_view text);

// The environment entries (NAME=VALUE) that tell a hook about `run`:
// MORVIX_RUN, MORVIX_CERTNAME, MORVIX_ENDING, and when known
// MORVIX_COMMAND, MORVIX_EXIT_STATUS or MORVIX_SIGNAL, MORVIX_DURATION
// (seconds, three decimals); MORVIX_URL when `urlBase` is set. A value
// holding a NUL byte, which no environment can carry, is given quoted.
std::vector<std::string> HookEnvironment(const FailedRun& run, std::string_view urlBase);

class FailureHook {
 public:
  struct Settings {
    std::vector<std::string> argv;  // the program (looked up on PATH) and its arguments
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    int concurrency = 4;
    size_t queue = 100;
    std::string urlBase;  // "http://HOST:PORT" of the web view, or empty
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
  void runOne(const FailedRun& run);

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
