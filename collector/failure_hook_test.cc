/*
 * Checks how the failure hook splits its command, builds its environment and runs its programs.
 * The first three tests compare whole vectors, so the order of the entries counts as well as their
 * text. The others start real hooks and follow them through the files they leave in a fresh
 * temporary directory and the lines given to the log. In each of them the Log is declared before
 * the hook, because the hook's threads may write to it until the hook's destructor has returned.
 */
#include "collector/failure_hook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace collector {
namespace {

TEST(FailureHook, SplitsOnBlanks) {
  // Several blanks in a row, spaces and tabs mixed, count as one separator, and those at either
  // end add no empty word.
  EXPECT_EQ(SplitCommand("  /usr/bin/logger\t-t  morvix "),
            (std::vector<std::string>{"/usr/bin/logger", "-t", "morvix"}));
  EXPECT_TRUE(SplitCommand(" \t ").empty());
}

TEST(FailureHook, Environment) {
  FailedRun r;
  r.run = 7;
  // The explicit length of 4 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "we". The whole value comes back in quotes, not just the odd byte.
  r.cert = std::string("we\0b", 4);
  r.ending = store::Ending::kAnswered;
  // The last field is in nanoseconds: 1500000000 is told as 1.500 seconds.
  r.outcome = store::Outcome{"exit 3", 3, "", 1500000000};
  EXPECT_EQ(HookEnvironment(r, "http://127.0.0.1:8080"),
            (std::vector<std::string>{"MORVIX_RUN=7", "MORVIX_CERTNAME=\"we\\x00b\"", "MORVIX_ENDING=answered",
                                      "MORVIX_COMMAND=exit 3", "MORVIX_EXIT_STATUS=3", "MORVIX_DURATION=1.500",
                                      "MORVIX_URL=http://127.0.0.1:8080/run/7"}));
  // Without an outcome the command, exit status and duration entries are left out, not set to
  // empty values. The empty URL base does the same to MORVIX_URL.
  r.outcome = std::nullopt;
  r.ending = store::Ending::kBroken;
  r.cert = "web01";
  EXPECT_EQ(HookEnvironment(r, ""),
            (std::vector<std::string>{"MORVIX_RUN=7", "MORVIX_CERTNAME=web01", "MORVIX_ENDING=broken"}));
}

TEST(FailureHook, EnvironmentOfJobsAndLateAlerts) {
  struct Case {
    const char* name;
    FailedRun run;
    std::string tailFile;
    std::vector<std::string> want;
  };
  FailedRun failed;
  failed.run = 9;
  failed.cert = "web01";
  failed.ending = store::Ending::kAnswered;
  failed.outcome = store::Outcome{"backup.sh", 1, "", 2000000000};
  failed.job = "nightly";
  // Nanoseconds since the Unix epoch: 1766030400 seconds is 04:00:00 UTC on 2025-12-18, and the
  // last nine digits become the fraction.
  failed.startNs = 1766030400123456789;
  FailedRun late;
  late.run = 41;
  late.cert = "web02";
  late.job = std::string("a\0b", 3);
  late.startNs = 1766030400000000000;
  // `ending` keeps its default, kBroken, so the expected "late" shows that this flag wins over it.
  late.late = true;
  FailedRun bare = late;
  bare.job.clear();
  // Zero means the start is not known: the entry must be missing, not show a date in 1970.
  bare.startNs = 0;
  const Case cases[] = {
      {"a failed run of a job, with its tail",
       failed,
       "/tmp/morvix-tail-9-abc",
       {"MORVIX_RUN=9", "MORVIX_CERTNAME=web01", "MORVIX_ENDING=answered", "MORVIX_JOB=nightly",
        "MORVIX_START=2025-12-18T04:00:00.123456789Z", "MORVIX_COMMAND=backup.sh", "MORVIX_EXIT_STATUS=1",
        "MORVIX_DURATION=2.000", "MORVIX_URL=http://h:1/run/9", "MORVIX_TAIL_FILE=/tmp/morvix-tail-9-abc"}},
      // A late job is no run's end: its last run, and "late".
      {"late",
       late,
       "",
       {"MORVIX_RUN=41", "MORVIX_CERTNAME=web02", "MORVIX_ENDING=late", "MORVIX_JOB=\"a\\x00b\"",
        "MORVIX_START=2025-12-18T04:00:00.000000000Z", "MORVIX_URL=http://h:1/run/41"}},
      {"late, nothing known but the run",
       bare,
       "",
       {"MORVIX_RUN=41", "MORVIX_CERTNAME=web02", "MORVIX_ENDING=late", "MORVIX_URL=http://h:1/run/41"}},
  };
  for (const Case& c : cases) EXPECT_EQ(HookEnvironment(c.run, "http://h:1", c.tailFile), c.want) << c.name;
}

// Lines the hook logs, waited for.
struct Log {
  // Guards `lines` while hook threads may still add to it. The tests read `lines` without it only
  // after the hook is destroyed, when its threads are done.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void operator()(std::string_view l) {
    std::lock_guard<std::mutex> hold(mu);
    lines.emplace_back(l);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(mu);
    // The count is checked before sleeping, so lines logged before the call are seen too. After 20
    // seconds it gives up and returns false, which makes a missing line a failed test and not a
    // hung one.
    return cv.wait_for(hold, std::chrono::seconds(20), [&] { return lines.size() >= n; });
  }
};

TEST(FailureHook, HangingHooksAreKilledAndTheQueueIsBounded) {
  Log log;
  FailureHook::Settings s;
  char dir[] = "/tmp/hook_test.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string started = std::string(dir) + "/1";
  // It says when it has started, then hangs with a child of its own.
  s.argv = {"/bin/sh", "-c", "touch " + std::string(dir) + "/$MORVIX_RUN; sleep 30 & wait"};
  // Shown as "0.2s" in the log. The hook's sleep of 30 seconds outlasts the 20 seconds WaitFor
  // allows, so the expected lines cannot come from hooks that ended by themselves.
  s.timeout = std::chrono::milliseconds(200);
  s.concurrency = 1;
  s.queue = 1;
  {
    FailureHook hook(s, [&](std::string_view l) { log(l); });
    hook.Submit(FailedRun{1, "web", store::Ending::kBroken, std::nullopt});
    // Run 1 has to be out of the queue and running before the next Submit. Otherwise it could
    // still hold the only waiting place, and run 2 would be dropped in place of run 3.
    for (int i = 0; i < 2000 && access(started.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(started.c_str(), F_OK), 0);
    hook.Submit(FailedRun{2, "web", store::Ending::kBroken, std::nullopt});
    // Another certname than run 2's, so that this run cannot fold into the waiting one and has to
    // find the queue full.
    hook.Submit(FailedRun{3, "db", store::Ending::kBroken, std::nullopt});
    // The third line comes only once run 2 has had its turn. Leaving the block earlier would let
    // the destructor drop run 2 from the queue, and it would never be killed at its limit.
    ASSERT_TRUE(log.WaitFor(3));
  }
  std::filesystem::remove_all(dir);
  // The drop and the first kill may be logged in either order. Sorting settles it: a space sorts
  // before a colon, so the two "on-failure hook" lines come first.
  std::sort(log.lines.begin(), log.lines.end());
  // One runs, one waits, the third finds the queue full.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"on-failure hook for run 1: killed after 0.2s",
                                                 "on-failure hook for run 2: killed after 0.2s",
                                                 "on-failure: hook for run 3 dropped: 1 hooks already waiting"}));
}

TEST(FailureHook, AMachineFailingOverAndOverWaitsInOnePlace) {
  Log log;
  FailureHook::Settings s;
  char dir[] = "/tmp/hook_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Each says what it was told, then hangs until killed.
  s.argv = {"/bin/sh", "-c",
            "echo \"$MORVIX_CERTNAME ${MORVIX_FOLDED:-0}\" > " + std::string(dir) + "/$MORVIX_RUN; sleep 30 & wait"};
  s.timeout = std::chrono::milliseconds(200);
  s.concurrency = 1;
  // One place for db and one for web: if runs 3 and 4 took places of their own, run 5 would find
  // no room.
  s.queue = 2;
  {
    FailureHook hook(s, [&](std::string_view l) { log(l); });
    hook.Submit(FailedRun{1, "web", store::Ending::kBroken, std::nullopt});
    const std::string first = std::string(dir) + "/1";
    for (int i = 0; i < 2000 && access(first.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // While the first hangs: db's first waits, its next two fold into it,
    // and web's gets the other place.
    for (int run = 2; run <= 4; run++) hook.Submit(FailedRun{run, "db", store::Ending::kBroken, std::nullopt});
    // Run 1 has the same certname but is already running. Folding is only for runs that wait, so
    // this one takes a place of its own.
    hook.Submit(FailedRun{5, "web", store::Ending::kBroken, std::nullopt});
    // The three lines are the kills of runs 1, 2 and 5. Runs 3 and 4 get no hook and live on only
    // in run 2's count.
    ASSERT_TRUE(log.WaitFor(3));
  }
  // Reads back what the hook of `run` wrote: the certname and the folded count, where the shell
  // puts 0 if the variable is unset. A hook that never ran leaves no file, which reads as an empty
  // line and fails the comparison.
  auto told = [&](int run) {
    std::ifstream f(std::string(dir) + "/" + std::to_string(run));
    std::string line;
    std::getline(f, line);
    return line;
  };
  EXPECT_EQ(told(2), "db 2");
  EXPECT_EQ(told(5), "web 0");
  std::filesystem::remove_all(dir);
}

TEST(FailureHook, TheTailFileLivesAsLongAsTheHookAndAFailedLookupLeavesItOut) {
  char tmpl[] = "/tmp/morvix-tail-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  Log log;
  {
    FailureHook::Settings s;
    // Copies the tail and says where it was; the run's id names the copy.
    s.argv = {"/bin/sh", "-c",
              "cd " + dir.string() +
                  " && { [ -n \"$MORVIX_TAIL_FILE\" ] && cat \"$MORVIX_TAIL_FILE\"; echo \"job=$MORVIX_JOB "
                  "file=$MORVIX_TAIL_FILE\"; } > out-$MORVIX_RUN.tmp && mv out-$MORVIX_RUN.tmp out-$MORVIX_RUN"};
    s.tempDir = dir.string();
    // Called on the hook's threads, perhaps for both runs at once since the default concurrency is
    // 4, so it keeps no state.
    s.lookup = [](int64_t run, int lines) -> sys::Result<RunFacts> {
      if (run == 2) return sys::Error("the store is away");
      EXPECT_EQ(lines, kTailLines);
      // The empty middle line must reach the tail file as a blank line and not be skipped.
      return RunFacts{"nightly", 5, {"one", "", "three"}};
    };
    // Passed by reference because a Log holds a mutex and cannot be copied into the std::function.
    FailureHook hook(s, std::ref(log));
    hook.Submit({1, "web01", store::Ending::kBroken, std::nullopt});
    hook.Submit({2, "web02", store::Ending::kBroken, std::nullopt});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The shell writes to a .tmp name and renames it at the end, so a file that exists under its
    // final name is complete. Waiting for both also keeps the destructor from dropping a run still
    // queued.
    while (!(std::filesystem::exists(dir / "out-1") && std::filesystem::exists(dir / "out-2")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // waits for the hooks to exit
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string first = read("out-1");
  const std::string tail = dir.string() + "/morvix-tail-1-";
  // Only the start is compared, as the end of the tail file's name is not known here. The next
  // check cuts the full path out of the text: 5 characters for "file=" and 1 for the final newline
  // are taken off.
  ASSERT_EQ(first.rfind("one\n\nthree\njob=nightly file=" + tail, 0), 0u) << first;
  // Removed once the hook has exited: only the hooks' own files are left.
  EXPECT_FALSE(std::filesystem::exists(first.substr(first.find("file=") + 5, first.size() - first.find("file=") - 6)));
  // The hook ran although its lookup failed, with neither job nor tail file.
  EXPECT_EQ(read("out-2"), "job= file=\n");
  // The one line is the failed lookup; hooks that exit with status 0 log nothing.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "on-failure hook for run 2: cannot read the run: the store is away");
  std::filesystem::remove_all(dir);
}

TEST(FailureHook, FailuresToStartAndNonZeroExitsAreLogged) {
  Log log;
  FailureHook::Settings s;
  s.argv = {"/nonexistent/hook"};
  {
    FailureHook hook(s, [&](std::string_view l) { log(l); });
    hook.Submit(FailedRun{1, "web", store::Ending::kBroken, std::nullopt});
    ASSERT_TRUE(log.WaitFor(1));
  }
  EXPECT_EQ(log.lines[0], "on-failure hook for run 1: cannot start \"/nonexistent/hook\": no such file or directory");
  // The hook exits with its own run id, so run 5 must be logged with status 5.
  s.argv = {"/bin/sh", "-c", "exit $MORVIX_RUN"};
  Log log2;
  {
    FailureHook hook(s, [&](std::string_view l) { log2(l); });
    hook.Submit(FailedRun{5, "web", store::Ending::kBroken, std::nullopt});
    ASSERT_TRUE(log2.WaitFor(1));
  }
  EXPECT_EQ(log2.lines[0], "on-failure hook for run 5: exit status 5");
}

}  // namespace
}  // namespace collector
