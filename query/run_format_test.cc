/*
 * Pins the text and JSON forms of runs and lines, mostly by comparing whole strings. The tests
 * start from one sample run that has ended but tells no outcome, and change the fields they are
 * about. Those that show local times use a fixture that changes TZ for the whole process and
 * restores it, so they do not depend on the machine's zone.
 */
#include "query/run_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "text/escape.h"

namespace {

// Sets TZ for one test and puts it back after.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, since a later setenv may invalidate the pointer from getenv. nullopt keeps
    // an unset TZ apart from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the C library take up the restored zone; without it later tests could still see this
    // one's.
    tzset();
  }
  // Both steps are needed: localtime_r is not bound to notice a changed TZ until tzset runs.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

store::Run SampleRun() {
  // Filled by position, so reordering store::Run's fields breaks it. The end is 1.5 s after the
  // start, which RunText shows as 1.500 seconds. The command, exit status, signal and duration
  // stay at their defaults, so HasOutcome is false.
  return store::Run{
      42, "web01", "ipv4:127.0.0.1:5000", true, 1714564800000000000, 1714564801500000000, store::Ending::kAnswered,
      5,  120};
}

}  // namespace

TEST(RunFormat, LinesAndRuns) {
  // The text holds a real escape byte and also the four characters \x1b. The second one's
  // backslash is doubled in the output, so the two stay distinct.
  store::Line l{7, 3, 1714564800, 1714564800123456789, "stderr", "a\x1b[2Jb\\x1b", true};
  EXPECT_EQ(query::LineText("web01", l), "web01 2024-05-01T12:00:00Z stderr: a\\x1b[2Jb\\\\x1b");
  EXPECT_EQ(query::LineJson("web01", l),
            "{\"run\":7,\"seq\":3,\"certname\":\"web01\",\"time\":1714564800,"
            "\"received\":\"2024-05-01T12:00:00.123456789Z\",\"pipe\":\"stderr\","
            "\"text\":\"a\\u001b[2Jb\\\\x1b\",\"echo_form\":true}");
  // U+202E, which reverses the direction of text, and U+009B, a control character beyond ASCII:
  // both must come out escaped. The literal is split because the "c" of "cod" is a hex digit and
  // would be read into the escape before it.
  l.text =
      "\xe2\x80\xae"
      "cod.exe \xc2\x9b";
  EXPECT_EQ(query::LineText("web01", l), "web01 2024-05-01T12:00:00Z stderr: \\u202ecod.exe \\u009b");
  EXPECT_NE(query::LineJson("web01", l).find("\"text\":\"\\u202ecod.exe \\u009b\""), std::string::npos);
  l.echoForm = false;
  l.text = "printf 'x\\n'";
  // The blank in the certname makes it quoted. Inside the quoted text the backslash is doubled.
  EXPECT_EQ(query::LineText("a b", l), "\"a b\" 2024-05-01T12:00:00Z stderr (not an echo line): \"printf 'x\\\\n'\"");
  EXPECT_EQ(query::SearchText("a b", l), "\"a b\" 7 3 2024-05-01T12:00:00Z \"printf 'x\\\\n'\"");
  l.echoForm = true;
  l.text = "disk\tfull\x1b[2J";
  // A tab passes unchanged while the escape byte does not.
  EXPECT_EQ(query::SearchText("web01", l), "web01 7 3 2024-05-01T12:00:00Z disk\tfull\\x1b[2J");  // as show has it

  store::Run r = SampleRun();
  // With no outcome told, command, exit_status, signal and duration_ns are null, and the optional
  // fields do not appear.
  EXPECT_EQ(query::RunJson(r),
            "{\"id\":42,\"certname\":\"web01\",\"peer\":\"ipv4:127.0.0.1:5000\",\"tls\":true,\"cert_verified\":false,"
            "\"started\":\"2024-05-01T12:00:00.000000000Z\",\"ended\":\"2024-05-01T12:00:01.500000000Z\","
            "\"ending\":\"answered\",\"lines\":5,\"bytes\":120,\"command\":null,\"exit_status\":null,"
            "\"signal\":null,\"duration_ns\":null,\"failed\":false}");
  EXPECT_EQ(query::RunText(r),
            "42       2024-05-01T12:00:00.000Z answered         5     1.500 -                -"
            " web01 \"ipv4:127.0.0.1:5000\" tls");
  // Zero stands for "not ended" and must give null, not a time in 1970.
  r.endNs = 0;
  r.ending = store::Ending::kRunning;
  EXPECT_NE(query::RunJson(r).find("\"ended\":null,\"ending\":\"running\""), std::string::npos);
}

// Follows one outcome through the row, the JSON and the end mark. Exit status 0 must read as a
// told success, not as nothing told.
TEST(RunFormat, Outcomes) {
  store::Run r = SampleRun();
  // `status` carries its padding to the column's 8 characters; the quoted signal is longer and
  // pushes the rest of the row to the right.
  struct Case {
    std::optional<int> exit;
    std::string signal;
    std::string status, json, mark;
    bool failed;
  } cases[] = {
      {0, "", "0       ", "\"exit_status\":0,\"signal\":null", "exit status 0", false},
      {3, "", "3       ", "\"exit_status\":3,\"signal\":null", "exit status 3", true},
      {std::nullopt, "segmentation fault (core dumped)", "\"segmentation fault (core dumped)\"",
       "\"exit_status\":null,\"signal\":\"segmentation fault (core dumped)\"",
       "signal: segmentation fault (core dumped)", true},
  };
  for (const Case& c : cases) {
    r.command = "echo 'a\x1b' ; exit 3";
    // The run is reused: an empty optional here clears the exit status of the case before, so the
    // signal case has only its signal.
    r.exitStatus = c.exit;
    r.signal = c.signal;
    r.durationNs = 1204000000;
    EXPECT_EQ(query::RunText(r), "42       2024-05-01T12:00:00.000Z answered         5     1.500 " + c.status +
                                     "     1.204 web01 \"ipv4:127.0.0.1:5000\" tls \"echo 'a\\x1b' ; exit 3\"");
    // The closing brace is part of the match, so nothing may stand between the duration and
    // "failed", or after it.
    EXPECT_NE(query::RunJson(r).find(",\"command\":\"echo 'a\\u001b' ; exit 3\"," + c.json +
                                     ",\"duration_ns\":1204000000,\"failed\":" + (c.failed ? "true" : "false") + "}"),
              std::string::npos)
        << query::RunJson(r);
    EXPECT_EQ(query::RunEndText(r),
              "=== run 42 web01 ended answered 2024-05-01T12:00:01.500Z (5 lines): " + c.mark + " after 1.204s");
  }
}

TEST(RunFormat, StartAndEndMarks) {
  store::Run r = SampleRun();
  EXPECT_EQ(query::RunStartText(r),
            "=== run 42 web01 started 2024-05-01T12:00:00.000Z from \"ipv4:127.0.0.1:5000\" tls");
  EXPECT_EQ(query::RunEndText(r), "=== run 42 web01 ended answered 2024-05-01T12:00:01.500Z (5 lines)");
  EXPECT_EQ(query::RunEventJson("end", r), "{\"event\":\"end\"," + query::RunJson(r).substr(1));
  // The run has already ended, yet its start event says nothing of that.
  EXPECT_EQ(query::RunEventJson("start", r),
            "{\"event\":\"start\",\"id\":42,\"certname\":\"web01\",\"peer\":\"ipv4:127.0.0.1:5000\",\"tls\":true,"
            "\"started\":\"2024-05-01T12:00:00.000000000Z\"}");
  // A certname made to look like a mark: the quotes keep it from passing for one. One line also
  // checks the singular.
  r.cert = "=== run 1 x";
  r.lines = 1;
  r.tls = false;
  EXPECT_EQ(query::RunEndText(r), "=== run 42 \"=== run 1 x\" ended answered 2024-05-01T12:00:01.500Z (1 line)");
  EXPECT_EQ(query::RunGoneText(r), "=== run 42 \"=== run 1 x\" gone");
}

// POSIX offsets count westward, so "YST8" is eight hours behind UTC and noon is shown as 04:00. A
// local zone with no offset still ends in "Z".
TEST_F(ZoneTest, TimesInUtcOrLocal) {
  // POSIX zones: no time zone database needed. "XST-5:30" is UTC+05:30.
  struct {
    const char* tz;
    int64_t ns;
    int digits;
    bool local;
    std::string want;
  } cases[] = {
      {"XST-5:30", 1714564800123456789, 3, false, "2024-05-01T12:00:00.123Z"},
      {"XST-5:30", 1714564800123456789, 0, false, "2024-05-01T12:00:00Z"},
      {"XST-5:30", 1714564800123456789, 3, true, "2024-05-01T17:30:00.123+05:30"},
      {"YST8", 1714564800000000000, 0, true, "2024-05-01T04:00:00-08:00"},
      {"UTC0", 1714564800000000000, 0, true, "2024-05-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(query::ShownTime(c.ns, c.digits, c.local), c.want) << c.tz;
  }
  Zone("XST-5:30");
  // The receive time is 0 here because LineText shows the client's time.
  store::Line l{7, 3, 1714564800, 0, "stdout", "x", true};
  EXPECT_EQ(query::LineText("web01", l, true), "web01 2024-05-01T17:30:00+05:30 stdout: x");
  EXPECT_EQ(query::LineText("web01", l, false), "web01 2024-05-01T12:00:00Z stdout: x");
  l.clientTime = 253402300800;  // past what RFC 3339 can say
  // One second past the end of the year 9999 the time is shown as "@" and the bare seconds, even
  // when local time is asked for.
  EXPECT_EQ(query::LineText("web01", l, true), "web01 @253402300800 stdout: x");
  store::Run r = SampleRun();
  EXPECT_EQ(query::RunEndText(r, true), "=== run 42 web01 ended answered 2024-05-01T17:30:01.500+05:30 (5 lines)");
  // JSON stays in UTC whatever the zone.
  EXPECT_NE(query::RunJson(r).find("\"started\":\"2024-05-01T12:00:00.000000000Z\""), std::string::npos);
}

TEST(RunFormat, ListingsCutLongCommands) {
  struct {
    std::string command;
    size_t most;
    std::string start;
  } cases[] = {
      {"puppet agent -t", 200, "puppet agent -t"},
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      // A character is not split, and counts as one.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"a\xe2\x80\xa6z", 2, "a\xe2\x80\xa6"},
  };
  // "abc" with a limit of 3 is just long enough not to be cut. Two two-byte characters count as 2,
  // so four bytes are kept.
  for (const auto& c : cases) EXPECT_EQ(query::CommandStart(c.command, c.most), c.start) << c.command;

  store::Run r = SampleRun();
  r.command = std::string(250, 'x');
  r.exitStatus = 0;
  std::string listed = query::RunText(r, false, query::kListedCommand);
  // The listing keeps 200 of the 250 characters and adds the dots outside the quotes; without a
  // limit, the next check wants the whole command and no dots.
  EXPECT_TRUE(listed.ends_with(" \"" + std::string(200, 'x') + "\"...")) << listed;
  EXPECT_TRUE(query::RunText(r).ends_with(" \"" + std::string(250, 'x') + "\"")) << query::RunText(r);
}

TEST(RunFormat, DetachedRunsLostLinesAndTheirJob) {
  store::Run r = SampleRun();
  // A detached run has no end yet: "ended" is null and SECONDS is "-", while the time of detaching
  // has its own field.
  r.endNs = 0;
  r.ending = store::Ending::kDetached;
  r.detachedNs = r.startNs + 1000000000;
  r.lostLines = 3;
  r.job = "backup";
  EXPECT_EQ(query::RunJson(r),
            "{\"id\":42,\"certname\":\"web01\",\"peer\":\"ipv4:127.0.0.1:5000\",\"tls\":true,\"cert_verified\":false,"
            "\"started\":\"2024-05-01T12:00:00.000000000Z\",\"ended\":null,"
            "\"ending\":\"detached\",\"lines\":5,\"bytes\":120,\"command\":null,\"exit_status\":null,"
            "\"signal\":null,\"duration_ns\":null,\"lost_lines\":3,\"detached\":\"2024-05-01T12:00:01.000000000Z\","
            "\"job\":\"backup\",\"failed\":false}");
  // The row tells the lost lines but neither the job nor the time of detaching.
  EXPECT_EQ(query::RunText(r),
            "42       2024-05-01T12:00:00.000Z detached         5         - -                -"
            " web01 \"ipv4:127.0.0.1:5000\" tls lost 3");
  // Resumed and answered: the lost lines stay told.
  r.ending = store::Ending::kAnswered;
  // Zero takes the "detached" field out of the JSON again; lostLines is left at 3 on purpose.
  r.detachedNs = 0;
  r.endNs = r.startNs + 1500000000;
  EXPECT_EQ(query::RunEndText(r), "=== run 42 web01 ended answered 2024-05-01T12:00:01.500Z (5 lines, 3 lost)");
  EXPECT_EQ(query::RunJson(r).find("\"detached\""), std::string::npos);
}
