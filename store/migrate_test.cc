/*
 * Runs Migrate against a fake database that logs each call as text and can fail at a chosen one.
 * Comparing the whole log checks the order of calls, that none follows a failure but the rollback,
 * and that no call is made in excess.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Logs what the runner asks of it; `fail` names the one call that fails.
class FakeMigration final : public store::Migration {
 public:
  FakeMigration(int version, std::string fail) : version_(version), fail_(std::move(fail)) {}

  sys::Status Begin() override { return Call("begin"); }
  sys::Result<int> Version() override {
    if (auto e = Call("version"); !e.ok()) return e.error();
    return version_;
  }
  sys::Status Step(int version, const char* sql) override {
    return Call("step " + std::to_string(version) + " " + sql);
  }
  sys::Status Record(int version) override { return Call("record " + std::to_string(version)); }
  sys::Status Commit() override { return Call("commit"); }
  // Goes straight to the log, as it has no status to return and so cannot be made to fail.
  void Rollback() override { log.push_back("rollback"); }

  std::vector<std::string> log;

 private:
  // Logs before it fails, so the failing call is itself in the expected log. The whole text must
  // match: a step is chosen as "step 1 A", with its version and SQL.
  sys::Status Call(std::string what) {
    log.push_back(what);
    if (what == fail_) return sys::Error(what + " failed");
    return {};
  }
  int version_;
  std::string fail_;
};

// "A" takes a store from version 0 to 1 and "B" from 1 to 2, so the version known here is 2, and 3
// or 5 is too new.
constexpr const char* kSteps[] = {"A", "B"};

TEST(Migrate, AppliesTheLaterStepsInOneTransaction) {
  struct Case {
    const char* name;
    int version;
    const char* fail;  // the call that fails; empty: none
    std::vector<std::string> log;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"new store", 0, "", {"begin", "version", "step 1 A", "step 2 B", "record 2", "commit"}, ""},
      {"one step behind", 1, "", {"begin", "version", "step 2 B", "record 2", "commit"}, ""},
      {"up to date: nothing recorded", 2, "", {"begin", "version", "commit"}, ""},
      {"newer than the steps",
       3,
       "",
       {"begin", "version", "rollback"},
       "runs.db: schema version 3 is newer than this program knows (2)"},
      {"begin fails", 0, "begin", {"begin", "rollback"}, "begin failed"},
      {"version unreadable", 0, "version", {"begin", "version", "rollback"}, "version failed"},
      {"a step fails: none after it", 0, "step 1 A", {"begin", "version", "step 1 A", "rollback"}, "step 1 A failed"},
      {"record fails", 1, "record 2", {"begin", "version", "step 2 B", "record 2", "rollback"}, "record 2 failed"},
      {"commit fails: nothing to roll back", 2, "commit", {"begin", "version", "commit"}, "commit failed"},
  };
  for (const Case& c : cases) {
    FakeMigration db(c.version, c.fail);
    sys::Status s = store::Migrate(db, kSteps, "runs.db");
    EXPECT_EQ(db.log, c.log) << c.name;
    // Success is compared as an empty message, so one check covers both the outcome and the
    // wording of the error.
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
  }
}

TEST(Migrate, NamesNoStoreWhenGivenNone) {
  // The version is past both steps, so the refusal comes without a step being run, and its message
  // must start without a name or a stray ": ".
  FakeMigration db(5, "");
  sys::Status s = store::Migrate(db, kSteps);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "schema version 5 is newer than this program knows (2)");
}

}  // namespace
