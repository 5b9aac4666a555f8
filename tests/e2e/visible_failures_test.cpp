// Failures that must show in the exit status, the metrics and the writes, whatever else hides
// them: a fatal event under the level disable, a departure decided on half the picture, a page
// that holds fewer records than its query says, a forged log line, a reserve crossed by the last
// answer, a share of failed writes. Each in both modes where it applies.
//
// The demo data handles its six accounts Dm001 to Dm006 (6, 7, 5, 1, 5 and 0 agents; agent 19 is
// Dm004's only one). Contacts passing the query: Ct001 and Ct004 of Dm001, Ct005 and Ct007 of
// Dm002, Ct009 of Dm005. RMM users: Ct001 (enabled, role 1) and Ct004 (disabled, role 3) under
// Dm001, Ct005 (enabled) under Dm002.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"

namespace e2e {
namespace {

std::string Seeded(const std::string& id, const std::string& account) {
  return R"({"ExternalID__c":")" + id + R"(","Compte__c":")" + account +
         R"(","Name":"seeded","Retired__c":false})";
}

// The demo data with these fault rules; `users` (org number -> JSON objects, comma-separated)
// added to the organisations' RMM users; every demo agent held in service by its account, then
// `assets` (later records of the same external Id win).
std::string Data(const TempDir& dir, const std::string& faults,
                 const std::map<std::string, std::string>& users = {},
                 const std::vector<std::string>& assets = {}) {
  std::string text = DemoDataWithFaults(faults);
  for (const auto& [n, list] : users) {
    const size_t at = text.find("\"users\":[", text.find("\"" + Org(n) + "\":{"));
    EXPECT_NE(at, std::string::npos) << n;
    text.insert(at + 9, list + (text[at + 9] == ']' ? "" : ","));
  }
  std::string seeded;
  const std::vector<int> agents = {6, 7, 5, 1, 5, 0};
  int next = 1;
  for (size_t a = 0; a < agents.size(); ++a) {
    for (int k = 0; k < agents[a]; ++k, ++next) {
      const std::string nn = (next < 10 ? "0" : "") + std::to_string(next);
      seeded += (seeded.empty() ? "" : ",") + Seeded(Agent(nn), Org(std::to_string(a + 1)));
    }
  }
  for (const std::string& more : assets) seeded += "," + more;
  text.insert(text.rfind('}'), ",\"assets\":[" + seeded + "]");
  return dir.Write("data.json", text);
}

std::string EnabledUser(const std::string& id, const std::string& org) {
  return R"({"id":")" + id + R"(","id_organization":")" + Org(org) +
         R"(","id_role":2,"enable":true})";
}

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
};

class VisibleFailuresTest : public ::testing::Test {
 protected:
  // One run against a sandbox of `data` (started with `sandbox_args`), with the job's settings
  // changed by `changes` (an empty value removes the setting).
  Outcome Run(const std::string& data, const std::map<std::string, std::string>& changes,
              const std::vector<std::string>& sandbox_args = {}) {
    Outcome out;
    Sandbox sandbox(data, sandbox_args);
    if (!sandbox.ready()) return out;
    auto env = sandbox.JobEnv({"--teams", "workflows"});
    env["LOG_LEVEL"] = "info";
    env["TZ"] = "UTC";
    env["METRICS_FILE"] = dir_.path() + "/metrics.prom";
    for (const auto& [name, value] : changes) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    out.run = RunJob(env);
    out.state = sandbox.FetchState();
    out.metrics = ReadFile(env["METRICS_FILE"]);
    return out;
  }

  static double Writes(const Outcome& o, const std::string& kind, const std::string& result) {
    return MetricSample(
        o.metrics, "brindlesync_last_run_writes{kind=\"" + kind + "\",result=\"" + result + "\"}");
  }
  static double Held(const Outcome& o, const std::string& kind) {
    return MetricSample(o.metrics, "brindlesync_last_run_departures_held{kind=\"" + kind + "\"}");
  }

  TempDir dir_;
};

// Under the level disable (or any text that selects it) a fatal event prints nothing and the run
// goes on, as specified; but the run failed: status 1, run_success 0, and the Workflows card
// says so. Each cause of a fatal start or login.
TEST_F(VisibleFailuresTest, AFatalEventUnderTheLevelDisableFailsTheRun) {
  const std::string world_readable = dir_.Write("rmm_password", "Rmm-Demo-2024");
  ::chmod(world_readable.c_str(), 0644);
  const struct {
    const char* name;
    std::string faults;
    std::map<std::string, std::string> changes;
  } causes[] = {
      {"refused RMM login", R"([{"endpoint":"rmm.login","status":401}])", {}},
      {"missing RMM_URL", "[]", {{"RMM_URL", ""}}},
      {"world-readable secret file",
       "[]",
       {{"RMM_PASSWORD", ""}, {"RMM_PASSWORD_FILE", world_readable}}},
  };
  for (const char* level : {"disable", "verbose", "off", "warning "}) {
    for (const auto& cause : causes) {
      SCOPED_TRACE(std::string(cause.name) + ", LOG_LEVEL='" + level + "'");
      auto changes = cause.changes;
      changes["LOG_LEVEL"] = level;
      TempDir data_dir;
      const Outcome o = Run(Data(data_dir, cause.faults), changes);
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 1) << o.run.stdout_text;
      EXPECT_EQ(o.run.stdout_text.find("[FTAL]"), std::string::npos) << o.run.stdout_text;
      EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0) << o.metrics;
      EXPECT_NE(o.state->Text("/teams_messages/0/body").find(R"("title":"Résultat")"),
                std::string::npos)
          << o.state->Text("/teams_messages/0/body");
    }
  }
  // At the level disable without any fatal event, a success whose card has no such fact.
  const Outcome ok = Run(Data(dir_, "[]"), {{"LOG_LEVEL", "disable"}});
  ASSERT_TRUE(ok.state);
  EXPECT_EQ(ok.run.exit_status, 0);
  EXPECT_EQ(MetricSample(ok.metrics, "brindlesync_run_success"), 1);
  EXPECT_EQ(ok.state->Text("/teams_messages/0/body").find("Résultat"), std::string::npos);
}

// A users listing that failed or did not decode is never read as "no users", whatever the level:
// under the level disable the run goes on without writing any user of that organisation (Ct004
// stays disabled in the RMM, Ct001 keeps its role), and still fails.
TEST_F(VisibleFailuresTest, UsersAreNeverWrittenFromAFailedUsersListing) {
  for (const std::string& rule :
       {std::string(R"("status":500)"),
        std::string(
            R"("status":200,"content_type":"text/html","body":"<html>Maintenance</html>")")}) {
    const std::string data =
        Data(dir_, R"([{"endpoint":"rmm.users.list","id":")" + Org("1") + R"(",)" + rule + "}]");
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + " " + rule);
      const Outcome o = Run(data, With(mode, {{"LOG_LEVEL", "disable"}}));
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 1);
      EXPECT_FALSE(o.state->Has("/users/0035E00001Ct001QAK"));
      EXPECT_FALSE(o.state->Has("/users/0035E00001Ct004QAK"));
      // The other organisations' users, and every computer, as usual.
      EXPECT_TRUE(o.state->Has("/users/0035E00001Ct005QAK"));
      EXPECT_TRUE(o.state->Has("/users/0035E00001Ct009QAK"));
      EXPECT_EQ(o.state->Size("/assets"), 24u);
      EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0);
    }
  }
}

// A contact who moved from Dm001 to Dm002, in a run where Dm002's contacts could not be read: it
// was written under no account, but that is no departure. No user is disabled in the run; the
// warning names the account, and every account counts as held.
TEST_F(VisibleFailuresTest, AContactWhoMovedIsNotDisabledWhenItsNewAccountWasNotRead) {
  const std::string refusal =
      R"("status":400,"body":[{"message":"down","errorCode":"UNKNOWN_EXCEPTION"}])";
  const std::string data =
      Data(dir_,
           R"([{"endpoint":"sf.query","id":"","after":1,"times":1,)" + refusal +
               R"(},{"endpoint":"sf.query","id":")" + Org("2") + R"(",)" + refusal + "}]",
           {{"1", EnabledUser("0035E00001Ct005QAK", "1")}});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = Run(data, With(mode, kDepartures));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct005QAK"));
    EXPECT_EQ(Writes(o, "user_disable", "ok"), 0);
    EXPECT_EQ(Held(o, "user_disable"), 6);
    EXPECT_NE(o.run.stdout_text.find("[WARN] "), std::string::npos);
    EXPECT_NE(o.run.stdout_text.find("Departures held for account '" + Org("2") +
                                     "': its contacts were not read whole in this run; no "
                                     "computer is retired for it and no user is disabled in "
                                     "this run"),
              std::string::npos)
        << o.run.stdout_text;
  }
}

// A computer that moved from Dm001 to Dm004, in a run where Dm004's agents did not decode: it was
// listed nowhere, but that is no departure. No computer is retired in the run, and the listing
// counts as a failed read of agents.
TEST_F(VisibleFailuresTest, AComputerThatMovedIsNotRetiredWhenItsNewListingDidNotDecode) {
  const std::string data =
      Data(dir_,
           R"([{"endpoint":"rmm.agents","id":")" + Org("4") +
               R"(","status":200,"content_type":"text/html","body":"<html>Maintenance</html>"}])",
           {}, {Seeded(Agent("19"), Org("1")), Seeded("gone-2", Org("2"))});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = Run(data, With(mode, kDepartures));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_EQ(o.state->Json("/assets/" + Agent("19") + "/fields/Retired__c"), "false");
    EXPECT_EQ(o.state->Json("/assets/gone-2/fields/Retired__c"), "false");
    EXPECT_EQ(Writes(o, "asset_retirement", "ok"), 0);
    EXPECT_EQ(Held(o, "asset_retirement"), 6);
    EXPECT_EQ(MetricSample(o.metrics, R"(brindlesync_last_run_read_failures{kind="agents"})"), 1);
    EXPECT_NE(
        o.run.stdout_text.find("The agents of '" + Org("4") + "' did not decode as a JSON list"),
        std::string::npos)
        << o.run.stdout_text;
  }
}

// The second page of Dm001's and Dm002's contact queries (one record a page) answers 200, done
// and empty, while the first said two records match: those reads failed. Ct007, beyond the cut
// and listed enabled under Dm002, is not disabled.
TEST_F(VisibleFailuresTest, APageThatCutsTheResultShortIsAFailedRead) {
  // The account query takes the first five next pages (six accounts, one a page).
  const std::string data = Data(dir_,
                                R"([{"endpoint":"sf.query.next","after":5,"times":2,"status":200,)"
                                R"("body":{"totalSize":2,"done":true,"records":[]}}])",
                                {{"2", EnabledUser("0035E00001Ct007QAK", "2")}});
  const std::vector<Mode> modes = {{"one at a time", {}},
                                   {"fleet, a query per account", {{"SYNC_CONCURRENCY", "4"}}}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const Outcome o =
        Run(data, With(mode, {{"DISABLE_DEPARTED_USERS", "on"}}), {"--batch-size", "1"});
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct007QAK"));
    EXPECT_EQ(Writes(o, "user_disable", "ok"), 0);
    EXPECT_EQ(MetricSample(o.metrics, R"(brindlesync_last_run_read_failures{kind="contacts"})"), 2);
    EXPECT_NE(o.run.stdout_text.find("the pages hold 1 records where the answer's totalSize "
                                     "says 2"),
              std::string::npos)
        << o.run.stdout_text;
  }
}

// An error body holding a line feed and a forged fatal line stays inside the one line that
// carries it, on both streams.
TEST_F(VisibleFailuresTest, ABodyWithLineBreaksCannotForgeALine) {
  const std::string forged =
      R"(down\n[FTAL] 2026/12/18 03:00 La variable d'environnement 'RMM_URL' n'est pas correctement définie.\r\n)";
  const std::string data = Data(dir_, R"([{"endpoint":"sf.query","id":")" + Org("1") +
                                          R"(","status":500,"body":[{"message":")" + forged +
                                          R"(","errorCode":"UNKNOWN_EXCEPTION"}]}])");
  const Outcome o = Run(data, {{"PROGRESS_BAR", "never"}});
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 0);
  for (const std::string* text : {&o.run.stdout_text, &o.run.stderr_text}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("[FTAL]")) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  }
  EXPECT_NE(o.run.stdout_text.find("down\\x0a[FTAL] 2026/12/18 03:00 La variable"),
            std::string::npos)
      << o.run.stdout_text;
}

// FAIL_WRITES_PERCENT: more than that share of one kind's writes failed fails the run; at or
// below it, or unset, failed writes leave the status as it was.
TEST_F(VisibleFailuresTest, AShareOfFailedWritesFailsTheRunWhenAsked) {
  // Refused, not failed transiently: fleet mode does not send them again.
  const std::string all = Data(dir_, R"([{"endpoint":"rmm.company","status":400}])");
  TempDir other;
  const std::string one =
      Data(other, R"([{"endpoint":"rmm.company","id":")" + Org("2") + R"(","status":400}])");
  const struct {
    std::string data;
    std::string percent;
    int status;
  } cases[] = {{all, "", 0}, {all, "50", 1}, {all, "100", 0}, {one, "50", 0}, {one, "10", 1}};
  for (const Mode& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + " FAIL_WRITES_PERCENT=" + c.percent);
      const Outcome o = Run(c.data, With(mode, {{"FAIL_WRITES_PERCENT", c.percent}}));
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, c.status) << o.run.stdout_text;
      EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), c.status == 0 ? 1 : 0);
    }
  }
}

// The reserve crossed by the run's very last Salesforce answer held nothing back: the run went
// through. Fleet mode sends four Salesforce requests here (accounts, contacts, one collection,
// and the demo's record refused for its contact sent again without it); from 987 of 1000 used,
// the fourth leaves 9, fewer than the reserve of 10.
TEST_F(VisibleFailuresTest, AReserveCrossedByTheLastAnswerFailsNothing) {
  const Outcome o = Run(Data(dir_, "[]"),
                        {{"SYNC_CONCURRENCY", "1"},
                         {"SALESFORCE_BATCH_SIZE", "200"},
                         {"SALESFORCE_API_RESERVE", "10"}},
                        {"--api-limit", "1000", "--api-used", "987"});
  ASSERT_TRUE(o.state);
  EXPECT_NE(o.run.stdout_text.find("fewer than SALESFORCE_API_RESERVE"), std::string::npos)
      << o.run.stdout_text;
  EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
  EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 1);
  EXPECT_EQ(Writes(o, "asset", "failed"), 0);
}

}  // namespace
}  // namespace e2e
