#include "cmd/server/options.h"

#include <gtest/gtest.h>

using server::ParseArgs;
using server::ParsedArgs;

TEST(Options, Defaults) {
  ParsedArgs r = ParseArgs({});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun);
  EXPECT_EQ(r.options.listen, "localhost:50051");
  EXPECT_EQ(r.options.outDir, "");
  EXPECT_EQ(r.options.tlsCert, "");
  EXPECT_EQ(r.options.graceSeconds, 5);
}

TEST(Options, ValuesInEveryForm) {
  ParsedArgs r = ParseArgs({"-listen", "unix:/tmp/s", "--out=/var/log/m", "-tls-cert=c.pem",
                            "--tls-key", "k.pem", "-grace", "0"});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun) << r.error;
  EXPECT_EQ(r.options.listen, "unix:/tmp/s");
  EXPECT_EQ(r.options.outDir, "/var/log/m");
  EXPECT_EQ(r.options.tlsCert, "c.pem");
  EXPECT_EQ(r.options.tlsKey, "k.pem");
  EXPECT_EQ(r.options.graceSeconds, 0);
}

TEST(Options, Help) {
  for (const char* h : {"-h", "-help", "--help", "--h"})
    EXPECT_EQ(ParseArgs({"-listen", "x:1", h, "-bogus"}).outcome, ParsedArgs::kHelp) << h;
}

TEST(Options, UsageErrors) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "unknown option: -bogus"},
      {{"--bogus=1"}, "unknown option: -bogus"},
      {{"serve"}, "unexpected argument: serve"},
      {{"-"}, "unexpected argument: -"},
      {{"---listen", "x"}, "bad option: ---listen"},
      {{"-listen"}, "option -listen needs a value"},
      {{"-out="}, "option -out needs a non-empty value"},
      {{"-grace", "-1"}, "bad value for -grace (whole seconds expected): -1"},
      {{"-grace", "2s"}, "bad value for -grace (whole seconds expected): 2s"},
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-key", "k.pem"}, "-tls-cert and -tls-key go together"},
  };
  for (const auto& c : cases) {
    ParsedArgs r = ParseArgs(c.args);
    EXPECT_EQ(r.outcome, ParsedArgs::kUsageError) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
  }
}
