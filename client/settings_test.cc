/*
 * Checks how the client's command line is understood, without starting a command or writing
 * anything. Table-driven tests pass argument lists to ParseCommandLine and compare the outcome,
 * the settings and the error text with what each row expects. A second group goes through
 * LoadSettings with a C-style argument vector built by load, and checks how each outcome becomes
 * an exit status, a descriptor and a text. Both groups lean on kUsage, a full copy of the expected
 * usage text. Rows are independent of each other, since each call parses into a fresh value.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

using Outcome = Parsed::Outcome;
using Words = std::vector<std::string>;

// A second copy of the text on purpose: kHelp is private to settings.cc, so a change to the usage
// has to be made in both places or the comparisons fail. The header names "./morvix-client", so
// this fits only calls that pass exactly that program name. The space before the first newline
// counts too.
const char kUsage[] =
    "Usage of ./morvix-client: [flags] [your-cmd cmdarg1 amdarg2 ...] \n"
    "\n"
    "Runs one command with /bin/bash -c (its words joined with single spaces,\n"
    "standard input /dev/null), shows everything it prints exactly as if it had\n"
    "been run directly, and ships every output line, as it is printed, to a log\n"
    "server (Morvix/SendLog), tagged with the machine's Puppet certname. Flags come\n"
    "before the command's words; \"--\" ends them. The command's exit status is the\n"
    "client's (255 when a signal ended it); a server that is down or misbehaves is\n"
    "told on standard error and never stands in the way of the command.\n"
    "\n"
    "  -server TARGET   the log server (required): HOST:PORT, :PORT (this machine),\n"
    "                   dns:HOST[:PORT], unix:PATH, unix-abstract:NAME or\n"
    "                   passthrough:///ADDRESS\n"
    "  -cert CERTNAME   the Puppet certname sent with the stream; its agent\n"
    "                   certificate is presented when the server asks for one\n"
    "  -no-tls          plaintext HTTP/2 instead of TLS\n"
    "  -continue-on-disconnect=false\n"
    "                   when the target cannot be used at all, exit with status 1\n"
    "                   instead of running the command (default true: run it,\n"
    "                   shipping nothing)\n"
    "  -quiet           show nothing unless the command or the shipping fails\n"
    "  -job NAME        the job the run belongs to (a cron job, a deploy); default:\n"
    "                   the command text. A server that keeps jobs learns each\n"
    "                   job's period and tells when one is late\n"
    "  -h, -help        show this help\n"
    "  -version         show the version\n";

// One side is a std::string, so this compares contents and not pointers.
TEST(UsageTextTest, ByteForByte) { EXPECT_EQ(UsageText("./morvix-client"), kUsage); }

TEST(UsageTextTest, ProgramNameAsGiven) {
  // With a start position of 0, rfind can match only at the very beginning, so 0 means "starts
  // with" and anything else gives npos. The name is neither cut down to its last path component
  // nor quoted, even with a space in it.
  EXPECT_EQ(UsageText("/usr/local/bin/x y").rfind("Usage of /usr/local/bin/x y: [flags] [your", 0), 0u);
  // An empty name is not replaced here: "Usage of " is followed directly by ": ". The default name
  // is LoadSettings' business.
  EXPECT_EQ(UsageText("").rfind("Usage of : [flags]", 0), 0u);
}

// What a successful parse has to give. Rows fill it by position, so the order of the fields must
// match the tables; two swapped strings would still compile.
struct Want {
  std::string server;
  bool continueOnDisconnect;
  Words command;
  std::string cert;
  bool noTLS;
  // Last and with a default, so that rows which do not set a job can leave it out and still expect
  // an empty one.
  std::string job = "";
};

// The arguments here start after the program name, as ParseCommandLine takes them.
struct OkCase {
  Words args;
  Want want;
};

// Each row must parse to kSettings, so each one names a server and leaves at least one command
// word, even where the row is about something else.
TEST(ParseCommandLineTest, Settings) {
  // The rows also fix where the flags end. One "--" is consumed, so "--", "--", "y" leaves the
  // command {"--", "y"}. A lone "-" and an empty argument are ordinary words: they end the flags
  // and stay in the command, which is why "-no-tls" after "" is a word and NoTls stays false.
  const OkCase cases[] = {
      {{"-server", "s", "ls"}, {"s", true, {"ls"}, "", false}},
      {{"--server", "s", "--cert=c", "-no-tls", "ls"}, {"s", true, {"ls"}, "c", true}},
      // A boolean never takes the next argument.
      {{"-server", "s", "-continue-on-disconnect", "false"}, {"s", true, {"false"}, "", false}},
      {{"-server", "s", "-continue-on-disconnect=false", "ls"}, {"s", false, {"ls"}, "", false}},
      {{"-server", "s", "--continue-on-disconnect=F", "ls"}, {"s", false, {"ls"}, "", false}},
      {{"-server", "s", "-no-tls=TRUE", "ls"}, {"s", true, {"ls"}, "", true}},
      {{"-server", "s", "-no-tls=1", "ls"}, {"s", true, {"ls"}, "", true}},
      {{"-server", "s", "-no-tls", "-no-tls=0", "ls"}, {"s", true, {"ls"}, "", false}},
      // Flags count only before the first command word.
      {{"-server", "s", "ls", "-l", "-no-tls"}, {"s", true, {"ls", "-l", "-no-tls"}, "", false}},
      {{"-server", "s", "ls", "-h"}, {"s", true, {"ls", "-h"}, "", false}},
      {{"-server", "s", "--", "-x", "y"}, {"s", true, {"-x", "y"}, "", false}},
      {{"-server", "s", "--", "--", "y"}, {"s", true, {"--", "y"}, "", false}},
      {{"-server", "s", "-", "y"}, {"s", true, {"-", "y"}, "", false}},
      {{"-server", "s", "", "-no-tls"}, {"s", true, {"", "-no-tls"}, "", false}},
      // A text flag takes the next argument whatever it looks like.
      {{"-server", "-no-tls", "ls"}, {"-no-tls", true, {"ls"}, "", false}},
      {{"-server", "--", "ls"}, {"--", true, {"ls"}, "", false}},
      {{"-server", "s", "-cert", "", "ls"}, {"s", true, {"ls"}, "", false}},
      {{"--server=a=b", "ls"}, {"a=b", true, {"ls"}, "", false}},
      {{"-server", "a", "-server", "b", "ls"}, {"b", true, {"ls"}, "", false}},
      // Bytes are kept as they are: no trimming, decoding or case change.
      {{"-server", " S\xff ", "-cert=C=\t", "a  b", " c"}, {" S\xff ", true, {"a  b", " c"}, "C=\t", false}},
      // The job: a text flag like -cert, any bytes, the last one wins.
      {{"-server", "s", "-job", "nightly backup", "ls"}, {"s", true, {"ls"}, "", false, "nightly backup"}},
      {{"--job=a=b", "-server", "s", "ls"}, {"s", true, {"ls"}, "", false, "a=b"}},
      {{"-server", "s", "-job", "-no-tls", "ls"}, {"s", true, {"ls"}, "", false, "-no-tls"}},
      {{"-server", "s", "-job", "a", "-job", " \xff ", "ls"}, {"s", true, {"ls"}, "", false, " \xff "}},
      {{"-server", "s", "-job=", "ls"}, {"s", true, {"ls"}, "", false, ""}},
      {{"-server", "s", "ls", "-job", "x"}, {"s", true, {"ls", "-job", "x"}, "", false, ""}},
  };
  for (const OkCase& c : cases) {
    // All rows share the same assertions, so the arguments are attached to a failure to tell which
    // row it was.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseCommandLine(c.args);
    // A wrong outcome ends the whole test, because the settings compared below mean little without
    // a complete parse. The parser's error is printed only on failure.
    ASSERT_EQ(p.outcome, Outcome::kSettings) << p.error;
    EXPECT_EQ(p.settings.Server(), c.want.server);
    EXPECT_EQ(p.settings.ContinueOnDisconnect(), c.want.continueOnDisconnect);
    EXPECT_EQ(p.settings.Command(), c.want.command);
    EXPECT_EQ(p.settings.Cert(), c.want.cert);
    EXPECT_EQ(p.settings.NoTls(), c.want.noTLS);
    EXPECT_EQ(p.settings.Job(), c.want.job);
  }
}

// A command line that ends before a command could run.
struct EndCase {
  Words args;
  Outcome outcome;
  std::string error;  // for syntax errors
};

// The rows fix which outcome wins. Help stops the parse at once, so it beats a bad flag after it
// and an earlier -version. The version is looked at only once all flags have parsed, so "-version
// -x" is a syntax error. Then comes the missing server, and last the missing command.
TEST(ParseCommandLineTest, Ends) {
  // A text flag can swallow what looks like the command: in "-server s -cert ls" the certname
  // becomes "ls", no word is left, and the outcome is kMissingCommand.
  const EndCase cases[] = {
      // Help requests, before any command word and any error.
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"--h"}, Outcome::kHelp, ""},
      {{"-h=0"}, Outcome::kHelp, ""},
      {{"-help=x"}, Outcome::kHelp, ""},
      {{"-server", "s", "-h", "-x"}, Outcome::kHelp, ""},
      {{"-h", "-no-tls=bad"}, Outcome::kHelp, ""},
      {{"-h", "-version"}, Outcome::kHelp, ""},
      {{"-version", "-h"}, Outcome::kHelp, ""},
      // Version requests, among the flags: what follows is not looked at.
      {{"-version"}, Outcome::kVersion, ""},
      {{"--version"}, Outcome::kVersion, ""},
      {{"-version=true"}, Outcome::kVersion, ""},
      {{"-server", "s", "-version", "ls"}, Outcome::kVersion, ""},
      {{"-version", "--", "ls"}, Outcome::kVersion, ""},
      {{"-version", "-x"}, Outcome::kSyntaxError, "flag provided but not defined: -x"},
      {{"-version=maybe"}, Outcome::kSyntaxError, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"ls", "-version"}, Outcome::kMissingServer, ""},
      // Undefined flags: the name alone after one dash.
      {{"-server", "s", "-x", "ls"}, Outcome::kSyntaxError, "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::kSyntaxError, "flag provided but not defined: -x"},
      {{"-Server", "s", "ls"}, Outcome::kSyntaxError, "flag provided but not defined: -Server"},
      {{"-HELP"}, Outcome::kSyntaxError, "flag provided but not defined: -HELP"},
      {{"-x", "-h"}, Outcome::kSyntaxError, "flag provided but not defined: -x"},
      {{"-1", "ls"}, Outcome::kSyntaxError, "flag provided but not defined: -1"},
      {{"-server s", "ls"}, Outcome::kSyntaxError, "flag provided but not defined: -server s"},
      // Bad syntax shows the whole argument.
      {{"---x"}, Outcome::kSyntaxError, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kSyntaxError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kSyntaxError, "bad flag syntax: --=x"},
      {{"-="}, Outcome::kSyntaxError, "bad flag syntax: -="},
      {{"---"}, Outcome::kSyntaxError, "bad flag syntax: ---"},
      // Booleans accept twelve words only.
      {{"-no-tls=yes"}, Outcome::kSyntaxError, "invalid boolean value \"yes\" for -no-tls: parse error"},
      {{"-no-tls="}, Outcome::kSyntaxError, "invalid boolean value \"\" for -no-tls: parse error"},
      {{"-no-tls=tRuE"}, Outcome::kSyntaxError, "invalid boolean value \"tRuE\" for -no-tls: parse error"},
      {{"--continue-on-disconnect=a\"b\\c\n\xff"},
       Outcome::kSyntaxError,
       "invalid boolean value \"a\\\"b\\\\c\\n\\xff\" for -continue-on-disconnect: parse error"},
      // A text flag at the end has nothing to take.
      {{"-server", "s", "-cert"}, Outcome::kSyntaxError, "flag needs an argument: -cert"},
      {{"-server", "s", "-job"}, Outcome::kSyntaxError, "flag needs an argument: -job"},
      {{"--server"}, Outcome::kSyntaxError, "flag needs an argument: -server"},
      // The first error wins.
      {{"-x", "-y"}, Outcome::kSyntaxError, "flag provided but not defined: -x"},
      {{"-no-tls=2", "-x"}, Outcome::kSyntaxError, "invalid boolean value \"2\" for -no-tls: parse error"},
      // Missing settings: the server is tested first.
      {{}, Outcome::kMissingServer, ""},
      {{"ls"}, Outcome::kMissingServer, ""},
      {{"-server=", "ls"}, Outcome::kMissingServer, ""},
      {{"-server", "", "ls"}, Outcome::kMissingServer, ""},
      {{"-cert", "c", "ls"}, Outcome::kMissingServer, ""},
      {{"-server", "s"}, Outcome::kMissingCommand, ""},
      {{"-server", "s", "--"}, Outcome::kMissingCommand, ""},
      {{"-server", "s", "-cert", "ls"}, Outcome::kMissingCommand, ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseCommandLine(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Compared for each outcome, so a help, version or missing-setting end must also leave the
    // error empty.
    EXPECT_EQ(p.error, c.error);
  }
}

// The word "true" is the command here, not a flag value. ContinueOnDisconnect is the one switch
// that starts out on.
TEST(ParseCommandLineTest, DefaultsWithoutFlags) {
  Parsed p = ParseCommandLine(Words{"-server", "s", "true"});
  ASSERT_EQ(p.outcome, Outcome::kSettings);
  EXPECT_TRUE(p.settings.ContinueOnDisconnect());
  EXPECT_FALSE(p.settings.NoTls());
  EXPECT_FALSE(p.settings.Quiet());
  EXPECT_EQ(p.settings.Cert(), "");
  EXPECT_EQ(p.settings.Job(), "");
}

// Kept apart from the big table, whose rows have no field for quiet.
TEST(ParseCommandLineTest, QuietIsABooleanFlag) {
  const struct {
    Words args;
    bool quiet;
  } cases[] = {
      {{"-server", "s", "-quiet", "ls"}, true},
      {{"--server", "s", "--quiet", "ls"}, true},
      {{"-server", "s", "-quiet=true", "ls"}, true},
      {{"-server", "s", "-quiet=false", "ls"}, false},
      {{"-server", "s", "-quiet", "-quiet=0", "ls"}, false},
      // Never the next argument, and not a flag among the command's words.
      {{"-server", "s", "-quiet", "false"}, true},
      {{"-server", "s", "ls", "-quiet"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseCommandLine(c.args);
    ASSERT_EQ(p.outcome, Outcome::kSettings) << p.error;
    EXPECT_EQ(p.settings.Quiet(), c.quiet);
  }
  // No server is given, yet the outcome is the syntax error: flags are parsed in full before the
  // server is tested.
  Parsed bad = ParseCommandLine(Words{"-quiet=yes", "ls"});
  EXPECT_EQ(bad.outcome, Outcome::kSyntaxError);
  EXPECT_EQ(bad.error, "invalid boolean value \"yes\" for -quiet: parse error");
}

TEST(ParseCommandLineTest, ResumeWaitIsADurationLeftOutOfTheUsage) {
  EXPECT_EQ(ParseCommandLine(Words{"-server", "s", "ls"}).settings.ResumeWait(), 0);
  Parsed p = ParseCommandLine(Words{"-server", "s", "-resume-wait", "2s", "ls"});
  ASSERT_EQ(p.outcome, Outcome::kSettings) << p.error;
  // Durations are held in nanoseconds: 2 s is 2 * 1,000,000,000.
  EXPECT_EQ(p.settings.ResumeWait(), 2000000000);
  // "soon" is taken as the flag's value and fails as a duration; it does not become the first
  // command word.
  EXPECT_EQ(ParseCommandLine(Words{"-server", "s", "-resume-wait", "soon", "ls"}).outcome, Outcome::kSyntaxError);
  // The flag is defined like the others but the help is written by hand, so it stays hidden only
  // as long as nobody adds it there. The word "resume" anywhere in the text would fail this.
  EXPECT_EQ(UsageText("x").find("resume"), std::string::npos);
}

// LoadSettings itself: settings come back; every other outcome comes back
// as the status to exit with and exactly the text for standard error.
Startup load(Words words) {
  // The pointers lead into words, which is this function's own copy: it gives writable characters
  // and outlives the call.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null is not counted in argc. With no words at all, argc is 0 and argv[0] is this
  // null, the case in which LoadSettings falls back to its default name.
  argv.push_back(nullptr);
  return LoadSettings(static_cast<int>(words.size()), argv.data());
}

TEST(LoadSettingsTest, ReturnsSettings) {
  Startup s = load({"./morvix-client", "-server", "h:1", "-cert", "node", "echo", "hi"});
  ASSERT_TRUE(s.settings.has_value());
  EXPECT_EQ(s.settings->Server(), "h:1");
  EXPECT_EQ(s.settings->Cert(), "node");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.settings->Command(), (Words{"echo", "hi"}));
}

// Texts are compared whole, so a message in the wrong order, a missing newline or an added usage
// text fails. The two missing-setting ends show one line without the usage.
TEST(LoadSettingsTest, EarlyExits) {
  struct {
    Words argv;
    int status;
    // Only the version goes to standard output (1); help, though it exits with 0, goes to standard
    // error (2).
    int fd;
    std::string text;
  } cases[] = {
      {{"./morvix-client", "--help"}, 0, 2, kUsage},
      {{"./morvix-client", "--version"}, 0, 1, "morvix-client " MORVIX_VERSION "\n"},
      {{"./morvix-client", "-x"}, 2, 2, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"./morvix-client"}, 1, 2, "Server address not provided. Quitting...\n"},
      {{"./morvix-client", "-server", "s"}, 1, 2, "Command not provided. Quitting...\n"},
      // Without even a program name: a name for the header, then no server.
      {{}, 1, 2, "Server address not provided. Quitting...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Startup s = load(c.argv);
    // The absence of settings is what tells a caller to use the exit instead.
    EXPECT_FALSE(s.settings.has_value());
    EXPECT_EQ(s.exit.status, c.status);
    EXPECT_EQ(s.exit.fd, c.fd);
    EXPECT_EQ(s.exit.text, c.text);
  }
}

// With an empty vector LoadSettings ends on the missing server, whose text does not show the
// program name, so the default name is checked through the usage header.
TEST(LoadSettingsTest, EmptyArgumentVectorHasAName) {
  EXPECT_EQ(UsageText(kDefaultProgramName).rfind("Usage of morvix-client: ", 0), 0u);
}

}  // namespace
}  // namespace client
