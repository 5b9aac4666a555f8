// The record results a run keeps: the outcome a failure's error gives, the records decided and
// never settled, the reasons counted for the report whether or not the records are kept.

#include <gtest/gtest.h>

#include "platform/results.hpp"
#include "platform/tally.hpp"

namespace {

using platform::Error;
using platform::RecordOutcome;

// A refusal's reason joins the service and its code, and a network failure's reason joins
// "transport" and its kind. Running out of budget counts as held and a stop as not sent, so
// neither is reported as a failure.
TEST(ResultLogTest, AFailuresOutcomeFollowsItsError) {
  const struct {
    Error error;
    RecordOutcome outcome;
    const char* reason;
  } cases[] = {
      {Error::Budget("reserve"), RecordOutcome::held, "allowance"},
      {Error::Stopped("stopping"), RecordOutcome::not_sent, "stopped"},
      {Error::Refused("no", platform::Refusal{"salesforce", 400, "DUPLICATE_VALUE", "dup"}),
       RecordOutcome::failed, "salesforce:DUPLICATE_VALUE"},
      {Error::Transport("timed out", "timeout", true), RecordOutcome::failed, "transport:timeout"},
  };
  for (const auto& c : cases) {
    platform::ResultLog log;
    log.KeepRecords();
    log.Failed("salesforce", "asset", "A", c.error);
    // The argument is the reason for records that were never settled. This record is settled, so
    // its own reason must show, such as "allowance" for the budget error.
    const auto records = log.Records("stopped");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, c.outcome) << c.reason;
    EXPECT_EQ(records[0].reason, c.reason);
    EXPECT_EQ(records[0].message, c.error.Text());
  }
}

TEST(ResultLogTest, RecordsDecidedAndNeverSettledWereNotSent) {
  platform::ResultLog log;
  log.KeepRecords();
  // The tally keeps reporting to the log through this pointer, so the log is declared first and
  // outlives it.
  platform::Tally orgs("rmm", "organization", &log);
  orgs.Decide("B");
  orgs.Decide("A");
  orgs.Written("A");
  const auto records = log.Records("fatal");
  ASSERT_EQ(records.size(), 2u);
  // A comes first although B was decided first.
  EXPECT_EQ(records[0].id, "A");
  EXPECT_EQ(records[0].result, RecordOutcome::ok);
  EXPECT_TRUE(records[0].reason.empty());
  EXPECT_EQ(records[1].id, "B");
  EXPECT_EQ(records[1].result, RecordOutcome::not_sent);
  EXPECT_EQ(records[1].reason, "fatal");
  EXPECT_EQ(orgs.ok.load(), 1);
}

// Without the results file, the report's reasons are still counted, and no record is kept.
TEST(ResultLogTest, TheReasonsAreCountedWithoutTheRecords) {
  platform::ResultLog log;
  platform::Tally assets("salesforce", "asset", &log);
  const Error refused =
      Error::Refused("no", platform::Refusal{"salesforce", 400, "FIELD_INTEGRITY_EXCEPTION", ""});
  for (const char* id : {"a", "b", "c"}) assets.NotWritten(id, refused);
  assets.NotWritten("d", Error::Budget("reserve"));
  assets.NotWritten("e", Error::Refused("x", platform::Refusal{"", 500, "", ""}));
  assets.Held("f", "guard:share", "held");
  EXPECT_TRUE(log.Records("fatal").empty());
  // The log counts a, b, c and e as failed, and d and f as held, because d ran out of budget. The
  // tally's own `failed` is 5: it includes d, which also came through NotWritten.
  EXPECT_EQ(log.FailedCount(), 4);
  EXPECT_EQ(log.HeldCount(), 2);
  EXPECT_EQ(assets.failed.load(), 5);
  const std::vector<std::pair<std::string, std::int64_t>> top = {
      {"salesforce:FIELD_INTEGRITY_EXCEPTION", 3}, {"allowance", 1}, {"guard:share", 1}};
  // The largest count comes first; the two reasons tied at one follow in alphabetical order.
  EXPECT_EQ(log.TopReasons(3), top);
}

}  // namespace
