// The preflight check's own pieces: the Teams address told apart (a Workflows webhook, a classic
// connector Microsoft retires, an address that is none), one run's cost per mode, and the lines
// as printed, peers' control characters escaped.

#include <gtest/gtest.h>

#include <string>

#include "check/lines.hpp"
#include "check/salesforceChecks.hpp"
#include "check/teamsCheck.hpp"

namespace brindlesync::check {
namespace {

TEST(TeamsCheckTest, TellsWorkflowsFromRetiredConnectors) {
  const struct {
    const char* url;
    const char* format;
    bool ok;
    const char* part;
  } cases[] = {
      {"default", "classic", true, "no report is posted"},
      {"https://prod-01.westeurope.logic.azure.com/workflows/abc/triggers/manual/paths/"
       "invoke?sig=s",
       "classic", true, "Workflows Adaptive Card"},
      {"https://acme.webhook.office.com/webhookb2/abc@def/IncomingWebhook/ghi/jkl", "classic",
       false, "classic Office 365 connector webhook"},
      {"https://example.org/hooks/x", "classic", false, "would go as a classic connector message"},
      {"https://example.org/hooks/x", "workflows", true, "Workflows Adaptive Card"},
      {"not an address", "classic", false, "not an absolute address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    notifs::Settings settings;
    settings.TeamsFormat = c.format;
    const CheckLine line = TeamsCheck(c.url, settings);
    EXPECT_EQ(line.ok, c.ok);
    EXPECT_NE(line.subject.find(c.part), std::string::npos) << line.subject;
    // The address's secret part (its path and signature) is never shown.
    EXPECT_EQ(line.subject.find("sig=s"), std::string::npos);
    EXPECT_EQ(line.subject.find("IncomingWebhook"), std::string::npos);
    EXPECT_EQ(line.hint.empty(), c.ok);
  }
}

TEST(RequestsPerRunTest, OneRunsCostPerMode) {
  const struct {
    const char* what;
    RunShape shape;
    std::int64_t cost;
  } cases[] = {
      // Login, accounts, a contact query per account, an upsert per computer.
      {"one at a time", {false, 1, false, false, 6, 36}, 2 + 6 + 36},
      // And a read of each account's records.
      {"one at a time, records read", {false, 1, true, false, 6, 36}, 2 + 6 + 36 + 6},
      // Login, accounts, all contacts, collections of 200.
      {"fleet", {true, 200, false, false, 6, 401}, 3 + 3},
      // And one paged read of every record (2,000 a page).
      {"fleet, retirements", {true, 200, false, true, 6, 4001}, 3 + 21 + 3},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestsPerRun(c.shape), c.cost) << c.what;
}

TEST(CheckLinesTest, PrintedWithTheirHintAndEscaped) {
  EXPECT_EQ(FormatLine(Ok("rmm: login")), "ok   rmm: login\n");
  const std::string failed = FormatLine(Fail("rmm: login failed: bad\x1b[2Jtext", "set RMM_URL"));
  EXPECT_EQ(failed.find('\x1b'), std::string::npos) << failed;
  EXPECT_TRUE(failed.starts_with("FAIL rmm: login failed: bad\\x1b[2Jtext")) << failed;
  EXPECT_NE(failed.find("set RMM_URL"), std::string::npos) << failed;
  EXPECT_TRUE(AllOk({Ok("a"), Ok("b")}));
  EXPECT_FALSE(AllOk({Ok("a"), Fail("b", "c")}));
}

}  // namespace
}  // namespace brindlesync::check
