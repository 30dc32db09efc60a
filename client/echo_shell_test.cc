// The echo form, run by the real shell, gives back every line unchanged, in
// the plain form and in the escaped one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "client/process.h"
#include "rpc/echo.h"

namespace client {
namespace {

std::string randomLine(std::mt19937& rng) {
  static const std::vector<std::string> pool = {
      "a", "Z", "0", " ", "  ", "\t", "\r", "'", "''", "\"", "\\", "\\'", "$", "$HOME", "${x}", "$(id)", "`", "`id`",
      "!", "!!", "*", "?", "[a]", "~", "#", ";", "&", "|", ">", "<", "(", ")", "{", "}", "-n", "-e", "-E", "--", "%s",
      "\x01", "\x1b[0m", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe4\xb8\xad",
      // Not UTF-8: such lines take the escaped form.
      "\xe9", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc2\x85", "\x1b", "\\x41", "\\'"};
  std::uniform_int_distribution<size_t> len(0, 12), pick(0, pool.size() - 1);
  std::string line;
  for (size_t n = len(rng); n > 0; --n) line += pool[pick(rng)];
  return line;
}

// The shell's echo would treat "-n" as an option, so the words it is called
// with are captured by a function of that name instead: the argument count,
// then each argument, NUL-terminated.
TEST(EchoForm, ShellSeesTheLineAsOneWord) {
  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  std::vector<std::string> lines = {"", "'", "it's", "a\rb", "-n", "\\n", "$'x'", "'\\''", "caf\xe9", "\xff\\x41'\x01"};
  while (lines.size() < 3000) lines.push_back(randomLine(rng));

  std::string script = "echo() { printf '%s\\0' \"$#\" \"$@\"; }\n";
  std::string want;
  for (const std::string& line : lines) {
    script += rpc::EchoCommand(line) + "\n";
    want += std::string("1\0", 2) + line + std::string("\0", 1);
  }

  sys::Result<Pipe> p = MakePipe();
  ASSERT_TRUE(p.ok()) << p.error().message();
  sys::Result<pid_t> pid = StartProcess("/bin/bash", {"/bin/bash", "-c", script}, p->writeEnd, p->writeEnd);
  close(p->writeEnd);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(p->readEnd, buf, sizeof buf)) > 0;) got.append(buf, n);
  close(p->readEnd);
  EXPECT_TRUE(WaitProcess(*pid).success);

  ASSERT_EQ(got.size(), want.size()) << "seed " << s;
  for (size_t i = 0, at = 0; i < lines.size(); ++i) {
    size_t len = 2 + lines[i].size() + 1;
    ASSERT_EQ(got.substr(at, len), want.substr(at, len)) << "seed " << s << " line " << i;
    at += len;
  }
}

}  // namespace
}  // namespace client
