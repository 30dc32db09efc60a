/*
 * Runs an external command for each failed run handed to it, on worker threads of its own. Submit
 * only queues, folds or drops under the mutex, so its caller never waits for a hook. A worker
 * takes the oldest entry, fills in what the lookup knows, writes the run's last lines to a
 * temporary file and spawns the command with the facts in its environment. It then waits for the
 * exit or the time limit, removes the file and logs any outcome but exit status 0. Destruction
 * discards what is queued but waits for hooks already running.
 */
#include "collector/failure_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/syserr.h"
#include "text/escape.h"
#include "text/rfc3339.h"
#include "text/seconds.h"

extern char** environ;

namespace collector {

namespace {

// An environment string ends at its first NUL, which would silently cut the value short; only such
// values are quoted, the others pass unchanged.
std::string EnvValue(std::string_view v) {
  if (v.find('\0') == std::string_view::npos) return std::string(v);
  return text::QuoteAscii(v);
}

std::string Describe(int wstatus) {
  if (WIFSIGNALED(wstatus)) return "ended by signal " + std::to_string(WTERMSIG(wstatus));
  return "exit status " + std::to_string(WEXITSTATUS(wstatus));
}

// %g drops trailing zeros: 1500 ms gives "1.5s" and 30000 ms gives "30s".
std::string Seconds(std::chrono::milliseconds d) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", static_cast<double>(d.count()) / 1000);
  return std::string(b) + "s";
}

}  // namespace

// Splits at runs of spaces and tabs and knows no quoting: sh -c "a b" becomes four words, the
// quote marks staying in the last two. Blank text gives no words.
std::vector<std::string> SplitCommand(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// A variable is left out, not set empty, when its fact is unknown, so a hook can test for its
// presence. A late job reports "late" in place of its ending and carries no outcome.
std::vector<std::string> HookEnvironment(const FailedRun& r, std::string_view urlBase, std::string_view tailFile) {
  std::vector<std::string> env;
  env.push_back("MORVIX_RUN=" + std::to_string(r.run));
  env.push_back("MORVIX_CERTNAME=" + EnvValue(r.cert));
  env.push_back("MORVIX_ENDING=" + (r.late ? std::string("late") : std::string(store::EndingName(r.ending))));
  if (!r.job.empty()) env.push_back("MORVIX_JOB=" + EnvValue(r.job));
  if (r.startNs > 0) env.push_back("MORVIX_START=" + text::Rfc3339Nano(r.startNs));
  if (r.outcome && !r.late) {
    env.push_back("MORVIX_COMMAND=" + EnvValue(r.outcome->command));
    if (r.outcome->exitStatus) env.push_back("MORVIX_EXIT_STATUS=" + std::to_string(*r.outcome->exitStatus));
    if (!r.outcome->signal.empty()) env.push_back("MORVIX_SIGNAL=" + EnvValue(r.outcome->signal));
    env.push_back("MORVIX_DURATION=" + text::Seconds(r.outcome->durationNs, 3));
  }
  if (!r.reason.empty()) env.push_back("MORVIX_REASON=" + EnvValue(r.reason));
  if (!urlBase.empty()) env.push_back("MORVIX_URL=" + std::string(urlBase) + "/run/" + std::to_string(r.run));
  if (r.folded > 0) env.push_back("MORVIX_FOLDED=" + std::to_string(r.folded));
  if (!tailFile.empty()) env.push_back("MORVIX_TAIL_FILE=" + std::string(tailFile));
  return env;
}

FailureHook::FailureHook(Settings settings, std::function<void(std::string_view)> log)
    : settings_(std::move(settings)), log_(std::move(log)) {
  for (int i = 0; i < settings_.concurrency; i++) threads_.emplace_back([this] { work(); });
}

FailureHook::~FailureHook() {
  // Counted under the lock but logged after it, so log_ never runs with mu_ held. Clearing the
  // queue is what lets the workers leave once they wake.
  size_t dropped;
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  ready_.notify_all();
  if (dropped > 0) log_("on-failure: " + std::to_string(dropped) + " hooks not run: the collector is stopping");
  for (auto& t : threads_) t.join();
}

void FailureHook::Submit(FailedRun run) {
  std::string told;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (stopping_) return;
    // Once the queue is half full, a machine already waiting for its hook
    // gets no second place: its later failures are folded into that one.
    if (queue_.size() >= settings_.queue / 2) {
      for (FailedRun& waiting : queue_) {
        // A late job is its own alert: it names its job, and is told once.
        if (waiting.cert == run.cert && !waiting.late && !run.late) {
          // The new failure counts as one, plus those it already stood for: a waiting entry with 2
          // folded that takes in a run with 0 goes to 3.
          waiting.folded += 1 + run.folded;
          return;
        }
      }
    }
    if (queue_.size() >= settings_.queue) {
      // At most one line about drops in ten seconds. If one was logged at 0 s, drops at 3 s and 5
      // s are only counted, and the one at 12 s brings the count to 3 and says "and 2 more".
      dropped_++;
      const auto now = std::chrono::steady_clock::now();
      if (now - droppedTold_ < std::chrono::seconds(10)) return;
      droppedTold_ = now;
      told = "on-failure: hook for run " + std::to_string(run.run) +
             (dropped_ > 1 ? " and " + std::to_string(dropped_ - 1) + " more" : "") +
             " dropped: " + std::to_string(queue_.size()) + " hooks already waiting";
      dropped_ = 0;
    } else {
      queue_.push_back(std::move(run));
    }
  }
  if (!told.empty()) {
    log_(told);
    return;
  }
  ready_.notify_one();
}

void FailureHook::work() {
  for (;;) {
    FailedRun run;
    {
      std::unique_lock<std::mutex> hold(mu_);
      ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so this is the thread's way out.
      if (queue_.empty()) return;
      run = std::move(queue_.front());
      queue_.pop_front();
    }
    runOne(run);
  }
}

// Returns the path of the new file, which the caller must unlink, or an empty string on failure;
// the hook then still runs, without MORVIX_TAIL_FILE. With no lines the file is made but stays
// empty.
std::string FailureHook::writeTail(const FailedRun& run, const std::vector<std::string>& lines) {
  std::string dir = settings_.tempDir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string path = dir + "/morvix-tail-" + std::to_string(run.run) + "-XXXXXX";
  // mkostemp replaces the X's in path itself, so path names the real file from here on. O_CLOEXEC
  // keeps the descriptor out of hooks that other workers spawn meanwhile.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    log_("on-failure hook for run " + std::to_string(run.run) + ": cannot make the tail file: " + sys::Describe(errno));
    return "";
  }
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_("on-failure hook for run " + std::to_string(run.run) +
           ": cannot write the tail file: " + sys::Describe(errno));
      close(fd);
      unlink(path.c_str());
      return "";
    }
    // write may take only part of the text; the loop goes on from there.
    at += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

void FailureHook::runOne(FailedRun run) {
  const std::string what = "on-failure hook for run " + std::to_string(run.run);
  // What the store has of the run: asked here, on the hook's own thread,
  // never on the loops or the writer.
  std::string tailFile;
  if (settings_.lookup && run.run > 0) {
    sys::Result<RunFacts> facts = settings_.lookup(run.run, kTailLines);
    if (!facts.ok()) {
      log_(what + ": cannot read the run: " + facts.error().message());
    } else {
      // The lookup only fills gaps: a job or start time that came with the failure stands. If the
      // lookup fails, the hook runs with what was submitted.
      if (run.job.empty()) run.job = std::move(facts->job);
      if (run.startNs == 0) run.startNs = facts->startNs;
      tailFile = writeTail(run, facts->tail);
    }
  }
  std::vector<std::string> env;
  // Inherited MORVIX_ variables are dropped, or one that is left unset for this run would reach
  // the hook with a foreign value.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "MORVIX_", 7) != 0) env.emplace_back(*e);
  for (auto& e : HookEnvironment(run, settings_.urlBase, tailFile)) env.push_back(std::move(e));
  std::vector<char*> envp, argv;
  // These pointers lead into the strings of env and args, so neither vector may change until the
  // spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = settings_.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order in the child: stdin reads as empty, stdout becomes a copy of
  // stderr, and then everything from descriptor 3 up is closed.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // What the hook prints goes where the collector's own lines go.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the time limit ends whatever it started;
  // the signals the collector blocks or ignores are the hook's again.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) below
  // reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is described and not errno.
  if (rc != 0) {
    log_(what + ": cannot start " + text::QuoteAscii(args[0]) + ": " + sys::Describe(rc));
    if (!tailFile.empty()) unlink(tailFile.c_str());
    return;
  }
  // A pidfd turns readable when the process exits, which lets poll wait for the exit with a time
  // limit. Without one, the code goes straight to waitpid.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool killed = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Capped so that a long limit fits poll's int; the loop works out the rest anew. A limit of
      // 1,800,000 ms waits 1,000,000 and then 800,000.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000000)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    // Asks once more without waiting, so a hook that ended right at the deadline is not reported
    // as killed. The child has not been reaped yet, so its pid cannot have passed to another
    // process when kill uses it.
    if (poll(&p, 1, 0) == 0) {
      killed = true;
      kill(-pid, SIGKILL);
    }
    close(pidfd);
  }
  int wstatus = 0;
  // Reaps the child, killed or not, so that no zombie stays behind.
  sys::RetryEintr([&] { return waitpid(pid, &wstatus, 0); });
  // The hook is over (or killed): its tail file goes with it.
  if (!tailFile.empty()) unlink(tailFile.c_str());
  if (killed) {
    log_(what + ": killed after " + Seconds(settings_.timeout));
  } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    log_(what + ": " + Describe(wstatus));
  }
}

}  // namespace collector
