// Jobs (store/job.h) as people and scripts read them: a table with one row
// per job, or one JSON object per line. The web view shows the same words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/job.h"

namespace query {

// A period as a person says it, in at most two units, as -period takes it
// back: "2s", "15m", "1h30m", "1d", "14d"; rounded to the second (under a
// second: "0.5s"); "-" for none.
std::string ShownPeriod(int64_t ns);

// The period a job is judged by: ShownPeriod, then " (set)" when it was set
// by hand, and " (muted)" for a muted job.
std::string PeriodText(const store::Job& job);

// A job's latest outcomes, oldest first and newest last, so that a row
// reads as a timeline: 'o' for a run that did not fail, 'x' for one that
// did. (The store keeps them newest first, as 'o' and 'f'.)
std::string ShownMarks(std::string_view marks);

// "STATE CERTNAME JOB LAST-RUN LAST-START LAST-OK LAST-FAILURE PERIOD
// OUTCOMES" in columns as wide as their widest value, the header first.
// Certnames and job names are plain tokens or quoted (text::Token), a job
// name cut like a listed command; a time or run that is none is "-".
std::vector<std::string> JobTable(const std::vector<store::Job>& jobs, bool local = false);

// {"state":..,"certname":..,"job":..,"runs":..,"last_run":..,
// "last_start":..,"last_ok_run":..,"last_ok":..,"last_failure_run":..,
// "last_failure":..,"period_ns":..,"period_set":..,"muted":..,"due":..,
// "marks":..}: times in RFC 3339 (UTC), null with a run or period of none;
// "marks" as the store keeps them: newest first, 'o' ok and 'f' failed.
std::string JobJson(const store::Job& job);

}  // namespace query
