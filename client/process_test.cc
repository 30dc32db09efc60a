/*
 * Runs real programs through StartProcess and WaitProcess and checks the exact error texts, the
 * output and each field of Exit. The first two tests share one helper, which makes a pipe, starts
 * the program, reads to end of file and only then reaps the child. The last test calls WaitProcess
 * alone, to see a failed wait come back as an Exit.
 */
#include "client/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace client {
namespace {

// Starts `program` with `argv` writing to one pipe, closes the write end,
// and returns everything it wrote together with how it ended.
struct Outcome {
  std::string out;
  Exit exit;
};

sys::Result<Outcome> runToEnd(const std::string& program, const std::vector<std::string>& argv) {
  sys::Result<Pipe> p = MakePipe();
  if (!p.ok()) return p.error();
  sys::Result<pid_t> pid = StartProcess(program, argv, p->writeEnd, p->writeEnd);
  // The child holds its own copies; while ours stayed open, the read loop below would never see
  // end of file.
  close(p->writeEnd);
  if (!pid.ok()) {
    close(p->readEnd);
    return pid.error();
  }
  Outcome r;
  char buf[4096];
  for (ssize_t n; (n = read(p->readEnd, buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(p->readEnd);
  // Reaped only after the pipe is drained: a child blocked on a full pipe would never end, and the
  // wait would hang.
  r.exit = WaitProcess(*pid);
  return r;
}

TEST(Process, StartFailures) {
  char dir[] = "/tmp/process_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string notExecutable = std::string(dir) + "/plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  chmod(notExecutable.c_str(), 0644);

  // One argument of 200000 bytes is over Linux's limit for a single string (131072 with 4 KiB
  // pages), so exec fails although the total is modest.
  struct {
    std::string program;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"/nonexistent/bash", {"bash", "-c", "true"}, "fork/exec /nonexistent/bash: no such file or directory"},
      {notExecutable, {"plain"}, "fork/exec " + notExecutable + ": permission denied"},
      {"/bin/sh", {"/bin/sh", "-c", std::string(200000, 'x')}, "fork/exec /bin/sh: argument list too long"},
  };
  for (const auto& c : cases) {
    sys::Result<Outcome> r = runToEnd(c.program, c.argv);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.want);
  }
  unlink(notExecutable.c_str());
  rmdir(dir);
}

TEST(Process, EndsAndStandardStreams) {
  // Both streams share one pipe, so "hi" and "err" arrive in the order written. A signal leaves
  // exitCode at 0, so only signaled and text tell it apart.
  struct {
    std::string script;
    std::string out;
    bool success;
    bool signaled;
    int exitCode;
    std::string text;
  } cases[] = {
      {"echo hi; echo err >&2", "hi\nerr\n", true, false, 0, ""},
      {"exit 3", "", false, false, 3, "exit status 3"},
      {"kill -9 $$", "", false, true, 0, "signal: killed"},
      // Standard input is the null device, and nothing of ours is open above 2.
      // ls lists its own descriptors: the three standard ones and its directory.
      {"cat; ls /proc/self/fd | tr '\\n' ' '", "0 1 2 3 ", true, false, 0, ""},
  };
  for (const auto& c : cases) {
    sys::Result<Outcome> r = runToEnd("/bin/bash", {"/bin/bash", "-c", c.script});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->exit.success, c.success) << c.script;
    EXPECT_EQ(r->exit.signaled, c.signaled) << c.script;
    EXPECT_EQ(r->exit.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r->exit.text, c.text) << c.script;
  }
}

TEST(Process, WaitForUnknownChildFails) {
  // A process is never its own child, so waitpid fails at once with ECHILD.
  Exit e = WaitProcess(getpid());
  EXPECT_FALSE(e.success);
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.text, "waitpid: no child processes");
}

}  // namespace
}  // namespace client
