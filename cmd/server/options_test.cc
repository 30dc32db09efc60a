/*
 * Checks ParseArgs from the outside: an argument list goes in, and the outcome, the option fields
 * or the exact error text are compared. One test goes past it to config::ParseDuration, to list
 * the accepted and refused forms directly. Tables of cases are walked with EXPECT, so one failing
 * row does not hide the rest. Error texts are compared in full, so rewording a message in the
 * parser means changing it here.
 */
#include "cmd/server/options.h"

#include <gtest/gtest.h>

#include "config/duration.h"

using collector::ParseArgs;
using collector::ParsedArgs;

// Pins initialisers of Options as they come through a parse with no arguments, which shows that
// registering the flags leaves them alone. A default changed there must be changed here too.
TEST(Options, Defaults) {
  ParsedArgs r = ParseArgs({});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun);
  EXPECT_EQ(r.options.listen, "localhost:50051");
  EXPECT_EQ(r.options.outDir, "");
  EXPECT_EQ(r.options.tlsCert, "");
  EXPECT_EQ(r.options.graceSeconds, 5);
  EXPECT_EQ(r.options.db, "morvix.db");
  EXPECT_FALSE(r.options.print);
  EXPECT_EQ(r.options.http, "");
  EXPECT_EQ(r.options.retainNs, 0);
  EXPECT_EQ(r.options.resumeGraceNs, int64_t{120} * 1000000000);
  EXPECT_EQ(r.options.maxStreams, 20000);
  EXPECT_EQ(r.options.maxConnections, 0);  // from the open-file limit
  EXPECT_EQ(r.options.maxConnectionStreams, 100);
  EXPECT_EQ(r.options.maxSourceStreams, 1000);
}

// Mixes one and two dashes, and values after "=" with values as the next argument, in a single
// list. The argument after -print is still read as a flag, since a switch takes no value.
TEST(Options, ValuesInEveryForm) {
  ParsedArgs r = ParseArgs({"-listen",
                            "unix:/tmp/s",
                            "-tls-cert=c.pem",
                            "--tls-key",
                            "k.pem",
                            "-grace",
                            "0",
                            "-db",
                            "postgres://x/y",
                            "-print",
                            "-http=127.0.0.1:8080",
                            "-retain",
                            "1h30m",
                            "-max-streams",
                            "7",
                            "-resume-grace",
                            "1s",
                            "--max-connection-streams=3",
                            "-max-connections",
                            "50",
                            "-max-source-streams=9"});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun) << r.error;
  EXPECT_EQ(r.options.listen, "unix:/tmp/s");
  EXPECT_EQ(r.options.tlsCert, "c.pem");
  EXPECT_EQ(r.options.tlsKey, "k.pem");
  EXPECT_EQ(r.options.graceSeconds, 0);
  EXPECT_EQ(r.options.db, "postgres://x/y");
  EXPECT_TRUE(r.options.print);
  EXPECT_EQ(r.options.http, "127.0.0.1:8080");
  // 1h30m is 90 minutes or 5400 seconds, times 1000000000 nanoseconds.
  EXPECT_EQ(r.options.retainNs, 5400000000000);
  EXPECT_EQ(r.options.resumeGraceNs, 1000000000);
  EXPECT_EQ(r.options.maxStreams, 7);
  EXPECT_EQ(r.options.maxConnectionStreams, 3);
  EXPECT_EQ(r.options.maxConnections, 50);
  EXPECT_EQ(r.options.maxSourceStreams, 9);
}

// Results are in nanoseconds, and nullopt stands for a refusal. Units can be joined: 1w2d is 9
// days, 9 * 86400 = 777600 seconds. A bare number, zero, a negative amount, an unknown unit and a
// unit with no number are refused, as is 99999999999999w, whose nanoseconds (about 6e28) do not
// fit in an int64_t.
TEST(Options, Durations) {
  struct {
    std::string text;
    std::optional<int64_t> ns;
  } cases[] = {
      {"90s", 90000000000},
      {"15m", 900000000000},
      {"1d", 86400000000000},
      {"1w2d", 777600000000000},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"0s", std::nullopt},
      {"-1h", std::nullopt},
      {"1x", std::nullopt},
      {"h", std::nullopt},
      {"99999999999999w", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::ParseDuration(c.text), c.ns) << c.text;
}

// This can't join the long list above, which has -print, because -print and -out are refused
// together.
TEST(Options, OutDirectory) {
  ParsedArgs r = ParseArgs({"--out=/var/log/m"});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun) << r.error;
  EXPECT_EQ(r.options.outDir, "/var/log/m");
}

// The help flag stands between a good flag and an unknown one: kHelp shows that the parse stops
// there and does not get to -bogus.
TEST(Options, Help) {
  for (const char* h : {"-h", "-help", "--help", "--h"})
    EXPECT_EQ(ParseArgs({"-listen", "x:1", h, "-bogus"}).outcome, ParsedArgs::kHelp) << h;
}

// The version is reported only after the whole parse, which is why a later -h or -bogus changes
// the outcome. -version=1 fails because a switch takes no value.
TEST(Options, Version) {
  struct {
    std::vector<std::string> args;
    ParsedArgs::Outcome outcome;
  } cases[] = {
      {{"-version"}, ParsedArgs::kVersion},
      {{"--version"}, ParsedArgs::kVersion},
      // Settings that do not go together, or arguments left over, do not
      // stand in its way; a help request or a malformed flag does.
      {{"-tls-cert", "c.pem", "-version", "extra"}, ParsedArgs::kVersion},
      {{"-version", "-h"}, ParsedArgs::kHelp},
      {{"-version", "-bogus"}, ParsedArgs::kUsageError},
      {{"-version=1"}, ParsedArgs::kUsageError},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseArgs(c.args).outcome, c.outcome) << c.args[0];
}

// Some rows turn on a detail of the parser. A name typed with two dashes is reported with one, a
// lone dash counts as a plain argument and three dashes are malformed. After "--" even -print is a
// plain argument. 3000000000 is a whole number but exceeds the largest 32-bit int, 2147483647, and
// is refused, not wrapped.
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
      {{"-retain", "3"}, "bad value for -retain (a duration such as 30d or 12h expected): 3"},
      {{"-resume-grace", "2"}, "bad value for -resume-grace (a duration such as 2m expected): 2"},
      {{"-max-streams", "0"}, "bad value for -max-streams (a positive number expected): 0"},
      {{"-max-connections", "0"}, "bad value for -max-connections (a positive number expected): 0"},
      {{"-max-source-streams", "x"}, "bad value for -max-source-streams (a positive number expected): x"},
      {{"-print=yes"}, "option -print takes no value"},
      {{"-print", "-out", "d"}, "-print and -out: choose one"},
      {{"-tls-key", "k.pem"}, "-tls-cert and -tls-key go together"},
      {{"-client-ca", "ca.pem"}, "-client-ca needs -tls-cert and -tls-key"},
      {{"-http-host", ""}, "option -http-host needs a non-empty value"},
      {{"-grace="}, "option -grace needs a non-empty value"},
      {{"-max-streams", "3000000000"}, "bad value for -max-streams (a positive number expected): 3000000000"},
      {{"-print", "x", "-listen", "y"}, "unexpected argument: x"},
      {{"--", "-print"}, "unexpected argument: -print"},
  };
  for (const auto& c : cases) {
    ParsedArgs r = ParseArgs(c.args);
    EXPECT_EQ(r.outcome, ParsedArgs::kUsageError) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
  }
}

TEST(Options, OnFailure) {
  auto r = collector::ParseArgs({"-on-failure", " /usr/bin/logger  -t morvix ", "-on-failure-timeout", "5s"});
  ASSERT_EQ(r.outcome, collector::ParsedArgs::kRun) << r.error;
  // The blanks at both ends and the double one in the middle give no empty words.
  EXPECT_EQ(r.options.onFailure, (std::vector<std::string>{"/usr/bin/logger", "-t", "morvix"}));
  EXPECT_EQ(r.options.onFailureTimeoutNs, int64_t{5} * 1000000000);
  // Without a hook the timeout keeps its default and is no error; only setting it without a
  // command is.
  EXPECT_EQ(collector::ParseArgs({}).options.onFailureTimeoutNs, int64_t{60} * 1000000000);
  struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"-on-failure", " "}, "option -on-failure needs a command"},
      {{"-on-failure-timeout", "5s"}, "-on-failure-timeout goes with -on-failure"},
      {{"-on-failure", "x", "-on-failure-timeout", "soon"},
       "bad value for -on-failure-timeout (a duration such as 60s expected): soon"},
  };
  for (const auto& b : bad) {
    auto e = collector::ParseArgs(b.args);
    EXPECT_EQ(e.outcome, collector::ParsedArgs::kUsageError);
    EXPECT_EQ(e.error, b.error);
  }
}

TEST(Options, WebViewExposure) {
  ParsedArgs r = ParseArgs({"-http", "10.0.0.1:8443", "-http-cert", "w.pem", "-http-key=w.key", "-http-users", "users",
                            "-http-host", "logs.example.com", "--http-host=a,b"});
  ASSERT_EQ(r.outcome, ParsedArgs::kRun) << r.error;
  EXPECT_EQ(r.options.httpCert, "w.pem");
  EXPECT_EQ(r.options.httpKey, "w.key");
  EXPECT_EQ(r.options.httpUsers, "users");
  // Repeated flags add up in the order given, with one dash or two, and "a,b" stays a single item.
  EXPECT_EQ(r.options.httpHosts, (std::vector<std::string>{"logs.example.com", "a,b"}));
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-http", "x:1", "-http-cert", "w.pem"}, "-http-cert and -http-key go together"},
      {{"-http-users", "u"}, "-http-cert, -http-key, -http-users and -http-host need -http"},
      {{"-http-host", "h"}, "-http-cert, -http-key, -http-users and -http-host need -http"},
  };
  for (const auto& c : cases) {
    ParsedArgs bad = ParseArgs(c.args);
    EXPECT_EQ(bad.outcome, ParsedArgs::kUsageError) << c.error;
    EXPECT_EQ(bad.error, c.error);
  }
}
