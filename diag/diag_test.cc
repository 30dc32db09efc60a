/*
 * Tests run their calls inside CaptureStderr, which swaps a pipe in for descriptor 2, and compare
 * the bytes that really arrive there, newlines included. The one call that ends the process runs
 * in a death test's child instead, where gtest checks its status and output.
 */
#include "diag/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Captures standard error into a pipe while `body` runs.
template <typename F>
std::string CaptureStderr(F body) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Nothing reads until `body` returns, so the pipe must hold all that it writes: the thread
  // test's 400 lines of 1001 bytes make 400400, which would block for ever in Linux's usual 64 KiB
  // pipe.
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  int saved = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  body();
  // Closes the last write end of the pipe, p[1] being closed already; without this the read loop
  // below would never see end of file.
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

TEST(Diag, AddsNewlineOnlyWhenMissing) {
  std::string out = CaptureStderr([] {
    diag::Line("Resp: x");
    diag::Line("already\n");
    diag::Line("");
  });
  EXPECT_EQ(out, "Resp: x\nalready\n\n");
}

TEST(Diag, ReportPutsTheProgramInFront) {
  struct {
    std::string program;
    std::string text;
    std::string want;
  } cases[] = {
      {"", "bare until a program is named", "bare until a program is named\n"},
      {"morvix-server", "listening on 127.0.0.1:1", "morvix-server: listening on 127.0.0.1:1\n"},
      {"morvix-server", "already\n", "morvix-server: already\n"},
      {"morvix-server", "", "morvix-server: \n"},
      {"", "bare again", "bare again\n"},
  };
  for (const auto& c : cases) {
    diag::SetProgram(c.program);
    EXPECT_EQ(CaptureStderr([&] { diag::Report(c.text); }), c.want) << c.program << " " << c.text;
    // Line stays bare whatever the program.
    EXPECT_EQ(CaptureStderr([&] { diag::Line("x"); }), "x\n");
  }
  // The name outlives this test, so it is cleared for others in the same process.
  diag::SetProgram("");
}

TEST(Diag, LinesFromManyThreadsNeverMix) {
  std::string out = CaptureStderr([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([t] {
        std::string text(1000, static_cast<char>('a' + t));
        for (int i = 0; i < 100; ++i) diag::Line(text);
      });
    for (auto& th : ts) th.join();
  });
  size_t pos = 0, lines = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 1000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(DiagDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(diag::Fatal("Command not provided. Quitting..."), testing::ExitedWithCode(1),
              "^Command not provided. Quitting...\n$");
}

}  // namespace
