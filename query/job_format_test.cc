/*
 * Pins the exact words in which jobs are listed: periods, outcome marks, table rows and JSON
 * objects. The table and JSON tests set a sample job with its times filled in against one left
 * mostly at its defaults, so both the told and the "none" form of a value are compared. Whole rows
 * and whole objects are expected, so a change of column width, field order or wording fails here.
 */
#include "query/job_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kS = 1000000000;
constexpr int64_t kT0 = 1714564800 * kS;  // 2024-05-01T12:00:00Z

// The last, last ok and last failed runs differ, and so do their times, so a swapped column or
// field shows in the expected text.
store::Job SampleJob() {
  store::Job j;
  j.cert = "web01";
  j.name = "backup";
  j.state = store::JobState::kFailed;
  j.runs = 12;
  j.lastRun = 42;
  j.lastStartNs = kT0;
  j.lastOkRun = 40;
  j.lastOkNs = kT0 - 3600 * kS;
  j.lastFailRun = 41;
  j.lastFailNs = kT0 - 1800 * kS;
  j.periodNs = 15 * 60 * kS;
  j.dueNs = kT0 + 16 * 60 * kS;
  j.marks = "foo";  // newest first
  return j;
}

}  // namespace

// The cases sit at the edges of rounding: 0.999 s becomes "1s", not "1.0s", and a nanosecond short
// of 2.5 s is still "2s". 90061 s is 1d 1h 1m 1s, of which the first two units stay.
TEST(JobFormat, PeriodsInAtMostTwoUnits) {
  struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "-"},
      {kS / 2, "0.5s"},
      {kS * 9 / 10, "0.9s"},
      {kS - kS / 1000, "1s"},
      {2 * kS, "2s"},
      {2 * kS + kS / 2 - 1, "2s"},
      {90 * kS, "1m30s"},
      {15 * 60 * kS, "15m"},
      {3600 * kS - kS / 3, "1h"},  // a learned period's jitter rounds away
      {5400 * kS, "1h30m"},
      {3600 * kS + 30 * kS, "1h"},
      {86400 * kS, "1d"},
      {86400 * kS + 60 * kS, "1d"},  // no hours: no minutes either
      {90061 * kS, "1d1h"},
      {14 * 86400 * kS, "14d"},
  };
  for (const auto& c : cases) EXPECT_EQ(query::ShownPeriod(c.ns), c.want) << c.ns;
}

TEST(JobFormat, MarksAndPeriodWords) {
  EXPECT_EQ(query::ShownMarks("ffoo"), "ooxx");  // newest last
  EXPECT_EQ(query::ShownMarks(""), "");
  store::Job j = SampleJob();
  struct {
    int64_t periodNs;
    bool set, muted;
    const char* want;
  } cases[] = {
      {15 * 60 * kS, false, false, "15m"},
      {3600 * kS, true, false, "1h (set)"},
      {0, false, true, "- (muted)"},
      {86400 * kS, true, true, "1d (set) (muted)"},
  };
  // The one job is reused, so each case sets all three fields and nothing carries over.
  for (const auto& c : cases) {
    j.periodNs = c.periodNs;
    j.periodSet = c.set;
    j.muted = c.muted;
    EXPECT_EQ(query::PeriodText(j), c.want);
  }
}

TEST(JobFormat, TableRowsInColumns) {
  store::Job failed = SampleJob();
  store::Job fresh;
  // The escape byte forces quoting; the quoted form has 11 characters and sets the width of
  // CERTNAME.
  fresh.cert = "db\x1b[2J";
  fresh.name = "puppet agent -t";
  fresh.state = store::JobState::kRunning;
  fresh.runs = 1;
  fresh.lastRun = 7;
  fresh.lastStartNs = kT0 + kS;
  std::vector<std::string> rows = query::JobTable({failed, fresh});
  std::vector<std::string> want = {
      "STATE   CERTNAME    JOB               LAST-RUN LAST-START           LAST-OK              LAST-FAILURE       "
      "  PERIOD OUTCOMES",
      "failed  web01       backup            42       2024-05-01T12:00:00Z 2024-05-01T11:00:00Z 2024-05-01T11:30:0"
      "0Z 15m    oox",
      "running \"db\\x1b[2J\" \"puppet agent -t\" 7        2024-05-01T12:00:01Z -                    -              "
      "      -",
  };
  // A job without marks ends its row at the period, with no trailing blanks.
  EXPECT_EQ(rows, want);
  // A name as long as a command is cut as list cuts a command.
  fresh.name = std::string(300, 'a');
  // The dots stand after the closing quote, apart from the name itself.
  rows = query::JobTable({fresh});
  EXPECT_NE(rows[1].find("\"" + std::string(200, 'a') + "\"..."), std::string::npos) << rows[1];
  // No jobs still give the header.
  EXPECT_EQ(query::JobTable({})[0].substr(0, 5), "STATE");
}

TEST(JobFormat, JsonHasEveryField) {
  store::Job j = SampleJob();
  j.name = "a\\b<c>";
  EXPECT_EQ(query::JobJson(j),
            "{\"state\":\"failed\",\"certname\":\"web01\",\"job\":\"a\\\\b<c>\",\"runs\":12,\"last_run\":42,"
            "\"last_start\":\"2024-05-01T12:00:00.000000000Z\",\"last_ok_run\":40,"
            "\"last_ok\":\"2024-05-01T11:00:00.000000000Z\",\"last_failure_run\":41,"
            "\"last_failure\":\"2024-05-01T11:30:00.000000000Z\",\"period_ns\":900000000000,\"period_set\":false,"
            "\"muted\":false,\"due\":\"2024-05-01T12:16:00.000000000Z\",\"marks\":\"foo\"}");
  // Run numbers, times and a period of zero turn into null, while the count of runs stays 0 and
  // empty marks stay a string.
  store::Job none;
  none.cert = "x";
  none.name = "y";
  none.state = store::JobState::kGone;
  none.periodSet = true;
  none.muted = true;
  EXPECT_EQ(query::JobJson(none),
            "{\"state\":\"gone\",\"certname\":\"x\",\"job\":\"y\",\"runs\":0,\"last_run\":null,\"last_start\":null,"
            "\"last_ok_run\":null,\"last_ok\":null,\"last_failure_run\":null,\"last_failure\":null,"
            "\"period_ns\":null,\"period_set\":true,\"muted\":true,\"due\":null,\"marks\":\"\"}");
}
