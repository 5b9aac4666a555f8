// The Teams report of one tenant among many: its name in the title of both forms (REPORT_NAME),
// and a report posted only when something went wrong (TEAMS_REPORT=failures).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

struct Posted {
  int status = -1;
  size_t messages = 0;
  std::string body;
};

Posted PostedBy(const std::string& data, const std::string& teams,
                const std::map<std::string, std::string>& more) {
  Posted out;
  Sandbox sandbox(data);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv({"--teams", teams});
  for (const auto& [name, value] : more) env[name] = value;
  out.status = RunJob(env).exit_status;
  const auto state = sandbox.FetchState();
  if (!state) return out;
  for (size_t i = 0; state->Has("/teams_messages/" + std::to_string(i)); ++i) {
    ++out.messages;
    out.body = state->Text("/teams_messages/" + std::to_string(i) + "/body");
  }
  return out;
}

TEST(ReportTest, TheTenantsNameIsInTheTitleOfBothForms) {
  for (const char* teams : {"classic", "workflows"}) {
    SCOPED_TRACE(teams);
    const Posted named = PostedBy(DemoDataFile(), teams, {{"REPORT_NAME", "acme-prod"}});
    EXPECT_EQ(named.status, 0);
    ASSERT_EQ(named.messages, 1u);
    EXPECT_TRUE(Contains(named.body, "brindlesync (acme-prod)")) << named.body;
    const Posted plain = PostedBy(DemoDataFile(), teams, {});
    ASSERT_EQ(plain.messages, 1u);
    EXPECT_FALSE(Contains(plain.body, "brindlesync (")) << plain.body;
  }
}

TEST(ReportTest, FailuresOnlyPostsOnlyWhenSomethingWentWrong) {
  TempDir dir;
  const Posted quiet = PostedBy(DemoDataFile(), "workflows", {{"TEAMS_REPORT", "failures"}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.messages, 0u);
  // One record refused on both attempts: a failed write.
  const std::string refused = dir.Write(
      "data.json",
      DemoDataWithFaults(R"([{"endpoint":"sf.upsert","status":400,"body":[{"message":"no",)"
                         R"("errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}],"times":2}])"));
  const Posted failed = PostedBy(refused, "workflows", {{"TEAMS_REPORT", "failures"}});
  EXPECT_EQ(failed.messages, 1u);
  const Posted bad = PostedBy(DemoDataFile(), "workflows", {{"TEAMS_REPORT", "sometimes"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.messages, 0u);
}

// A run with failed writes: the card counts them, those held back too, and names the most
// frequent reasons; a run without says nothing of them.
TEST(ReportTest, TheCardNamesTheReasonsOfTheFailedWrites) {
  TempDir dir;
  const std::string refused = dir.Write(
      "data.json",
      DemoDataWithFaults(R"([{"endpoint":"sf.upsert","status":400,"body":[{"message":"no",)"
                         R"("errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}],"times":2},)"
                         R"({"endpoint":"rmm.company","status":400,"body":"bad","times":1}])"));
  for (const char* teams : {"workflows", "classic"}) {
    SCOPED_TRACE(teams);
    const Posted failed = PostedBy(refused, teams, {});
    ASSERT_EQ(failed.messages, 1u);
    const bool card = std::string(teams) == "workflows";
    EXPECT_EQ(Contains(failed.body, "Écritures non abouties"), card) << failed.body;
    EXPECT_EQ(Contains(failed.body, "2 en échec, 0 retenue"), card) << failed.body;
    EXPECT_EQ(
        Contains(failed.body, "http:400 (1), salesforce:FIELD_CUSTOM_VALIDATION_EXCEPTION (1)"),
        card)
        << failed.body;
  }
  const Posted quiet = PostedBy(DemoDataFile(), "workflows", {});
  EXPECT_FALSE(Contains(quiet.body, "Raisons principales")) << quiet.body;
}

}  // namespace
}  // namespace e2e
