// Departures, the whole job against the sandbox, one account at a time and in fleet mode: a
// computer the RMM no longer lists is retired and comes back when listed again, one that moved is
// never retired, a contact who left has their RMM user disabled, and nothing of either happens
// for an account, or a run, whose reading went wrong. Also the users listing that is not a list
// of users, which fails the run in both modes whatever the settings.
//
// The demo data handles its six accounts Dm001 to Dm006 (6, 7, 5, 1, 5 and 0 agents); the org
// holds, before each run, a record in service for every demo agent and the ones a test adds.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"
#include "e2e/results.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// An Asset_RMM__c record the org holds before the run.
std::string Seeded(const std::string& id, const std::string& account, bool retired = false,
                   const std::string& retiredOn = "null") {
  return R"({"ExternalID__c":")" + id + R"(","Compte__c":")" + account +
         R"(","Name":"seeded","Retired__c":)" + (retired ? "true" : "false") +
         R"(,"RetiredOn__c":)" + retiredOn + "}";
}

// Every agent of the demo data as a record in service under its organisation.
std::vector<std::string> DemoAssets() {
  std::vector<std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::object orgs;
  EXPECT_EQ(parser.load(DemoDataFile()).get_object()["organizations"].get(orgs), simdjson::SUCCESS);
  for (auto [org, content] : orgs) {
    simdjson::dom::array agents;
    if (content["agents"].get(agents) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element agent : agents) {
      std::string_view id;
      if (agent["id"].get(id) == simdjson::SUCCESS) {
        out.push_back(Seeded(std::string(id), std::string(org)));
      }
    }
  }
  return out;
}

// The demo data with these fault rules, the demo assets and `more` held by the org, and `users`
// (JSON objects, comma-separated) added to the first organisation's RMM users.
std::string Data(const TempDir& dir, const std::string& faults, std::vector<std::string> more = {},
                 const std::string& users = "") {
  std::string text = DemoDataWithFaults(faults);
  if (!users.empty()) {
    const std::string org = "\"" + Org("1") + "\":{";
    const size_t at = text.find("\"users\":[", text.find(org));
    EXPECT_NE(at, std::string::npos);
    text.insert(at + 9, users + (text[at + 9] == ']' ? "" : ","));
  }
  std::vector<std::string> assets = DemoAssets();
  assets.insert(assets.end(), more.begin(), more.end());
  std::string list;
  for (const std::string& a : assets) list += (list.empty() ? "" : ",") + a;
  text.insert(text.rfind('}'), ",\"assets\":[" + list + "]");
  return dir.Write("data.json", text);
}

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
  std::string plan;
  std::string results;  // RESULTS_FILE
};

using Watcher = std::function<void(const Sandbox&, pid_t, const std::atomic<bool>&)>;

Outcome RunOn(const std::string& data, const std::map<std::string, std::string>& changes,
              const std::vector<std::string>& args = {}, Watcher watcher = nullptr) {
  Outcome out;
  TempDir dir;
  Sandbox sandbox(data);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "warn";
  env["TZ"] = "UTC";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["RESULTS_FILE"] = dir.path() + "/results.jsonl";
  for (const auto& [name, value] : changes) env[name] = value;
  std::vector<std::string> argv = args;
  for (std::string& a : argv) {
    if (a == "{plan}") a = dir.path() + "/plan.jsonl";
  }
  if (watcher) {
    out.run = RunJobWhile(env, argv, [&](pid_t pid, const std::atomic<bool>& ended) {
      watcher(sandbox, pid, ended);
    });
  } else {
    out.run = RunJob(env, argv);
  }
  out.state = sandbox.FetchState();
  out.metrics = ReadFile(env["METRICS_FILE"]);
  out.plan = ReadFile(dir.path() + "/plan.jsonl");
  out.results = ReadFile(env["RESULTS_FILE"]);
  return out;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

std::string Retired(const State& state, const std::string& id) {
  return state.Json("/assets/" + id + "/fields/Retired__c");
}

// The ids of the assets the run left retired.
std::vector<std::string> RetiredIds(const State& state) {
  std::vector<std::string> out;
  for (const auto& [id, value] : state.Entries("assets", "fields")) {
    if (value.find("\"Retired__c\":true") != std::string::npos) out.push_back(id);
  }
  return out;
}

class DeparturesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A computer no organisation lists is retired, stamped with the run's start date; one retired by
// an earlier run and listed again is back in service; every listed one says it is in service.
TEST_F(DeparturesTest, AComputerGoneIsRetiredAndComesBackWhenListedAgain) {
  const std::string data =
      Data(dir_, "[]",
           {Seeded("gone-1", Org("2")), Seeded(Agent("01"), Org("1"), true, "\"2026-01-05\"")});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const std::string before = Today();
    const Outcome o = RunOn(data, With(mode));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_EQ(RetiredIds(*o.state), std::vector<std::string>{"gone-1"});
    const std::string on = o.state->Text("/assets/gone-1/fields/RetiredOn__c");
    EXPECT_TRUE(on == before || on == Today()) << on;
    EXPECT_EQ(Retired(*o.state, Agent("01")), "false");
    EXPECT_EQ(o.state->Json("/assets/" + Agent("01") + "/fields/RetiredOn__c"), "null");
    EXPECT_EQ(Retired(*o.state, Agent("07")), "false");
    // Nothing else of the retired record changed; nothing is deleted.
    EXPECT_EQ(o.state->Text("/assets/gone-1/fields/Name"), "seeded");
    EXPECT_EQ(MetricSample(o.metrics,
                           R"(brindlesync_last_run_writes{kind="asset_retirement",result="ok"})"),
              1);
    EXPECT_EQ(
        MetricSample(o.metrics, R"(brindlesync_last_run_departures_held{kind="asset_retirement"})"),
        0);
    EXPECT_NE(o.state->Text("/teams_messages/0/body")
                  .find(R"("title":"Équipements retirés","value":"1")"),
              std::string::npos)
        << o.state->Text("/teams_messages/0/body");
  }
}

// With the settings off, the upserts carry neither field and nothing is read or retired.
TEST_F(DeparturesTest, OffByDefault) {
  const std::string data = Data(dir_, "[]", {Seeded("gone-1", Org("2"))});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, With(mode, {}));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0);
    EXPECT_TRUE(RetiredIds(*o.state).empty());
    EXPECT_FALSE(o.state->Received("sf.query", "Retired__c"));
    EXPECT_EQ(o.state->Text("/assets/" + Agent("07") + "/body").find("Retired"), std::string::npos);
    EXPECT_EQ(o.metrics.find("asset_retirement"), std::string::npos);
  }
}

// A computer listed under another organisation than the one Salesforce holds it under moved: it
// is updated there, never retired, even when its upsert fails and the record stays where it was.
TEST_F(DeparturesTest, AComputerThatMovedIsNeverRetired) {
  // Both attempts of its upsert refused; a write after them would go through.
  const std::string refused =
      R"([{"endpoint":"sf.upsert","id":")" + Agent("07") +
      R"(","status":400,"times":2,"body":[{"message":"Unable to lock row","errorCode":"UNABLE_TO_LOCK_ROW"}]}])";
  for (const std::string& faults : {std::string("[]"), refused}) {
    // Agent 07 is listed under Dm002; the org still files it under Dm001.
    const std::string data = Data(dir_, faults, {Seeded(Agent("07"), Org("1"))});
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + " " + faults);
      const Outcome o = RunOn(data, With(mode));
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 0);
      EXPECT_TRUE(RetiredIds(*o.state).empty());
    }
  }
}

// An agent listing that is empty, or not JSON, while the org holds computers in service for the
// account retires none of them, however few (Dm004 has one); a warning says why.
TEST_F(DeparturesTest, AnEmptyOrUnreadableAgentListingRetiresNothing) {
  struct Case {
    std::string body, line;
  };
  for (const Case& c :
       std::vector<Case>{{"[]", "[WARN] "}, {"<html><body>Maintenance</body></html>", "[WARN] "}}) {
    const std::string data =
        Data(dir_, R"([{"endpoint":"rmm.agents","id":")" + Org("4") +
                       R"(","status":200,"content_type":"text/html","body":")" + c.body + "\"}]");
    const std::string why = c.body == "[]"
                                ? "Departures held for account '" + Org("4") +
                                      "': the RMM listed no agent while Salesforce holds 1 "
                                      "computer(s) in service for it"
                                : "The agents of '" + Org("4") + "' did not decode as a JSON list";
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + " " + c.body);
      const Outcome o = RunOn(data, With(mode));
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
      EXPECT_TRUE(RetiredIds(*o.state).empty());
      EXPECT_NE(o.run.stdout_text.find(c.line), std::string::npos);
      EXPECT_NE(o.run.stdout_text.find(why), std::string::npos) << o.run.stdout_text;
    }
  }
}

// The contacts of an account that could not be read: nothing of that account is retired or
// disabled; the other accounts go on.
TEST_F(DeparturesTest, AFailedContactQueryHoldsItsAccountBack) {
  const std::string refusal =
      R"("status":400,"body":[{"message":"down","errorCode":"UNKNOWN_EXCEPTION"}])";
  // The query of all contacts (fleet mode, after the account query), then each account's own.
  const std::string data = Data(
      dir_,
      R"([{"endpoint":"sf.query","id":"","after":1,"times":1,)" + refusal +
          R"(},{"endpoint":"sf.query","id":")" + Org("1") + R"(",)" + refusal + "}]",
      {Seeded("gone-1", Org("1")), Seeded("gone-5", Org("5"))},
      R"({"id":"0035E00001Ct002QAK","id_organization":"0015E00001Dm001QAK","id_role":1,"enable":true})");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, With(mode));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_EQ(RetiredIds(*o.state), std::vector<std::string>{"gone-5"});
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct002QAK"));
    EXPECT_NE(o.run.stdout_text.find("Departures held for account '" + Org("1") +
                                     "': its contacts were not read whole"),
              std::string::npos)
        << o.run.stdout_text;
  }
}

// A run that ends on a fatal listing, or on a stop signal, retires and disables nothing, not even
// for the accounts it handled before.
TEST_F(DeparturesTest, AFatalListingOrAStopRetiresNothing) {
  const std::string departed =
      R"({"id":"0035E00001Ct002QAK","id_organization":"0015E00001Dm001QAK","id_role":1,"enable":true})";
  const std::string fatal =
      Data(dir_, R"([{"endpoint":"rmm.agents","id":")" + Org("5") + R"(","status":404}])",
           {Seeded("gone-1", Org("1"))}, departed);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(std::string(mode.name) + ", fatal listing");
    const Outcome o = RunOn(fatal, With(mode));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 1);
    EXPECT_NE(o.run.stdout_text.find("[FTAL] "), std::string::npos);
    EXPECT_TRUE(RetiredIds(*o.state).empty());
    EXPECT_FALSE(o.state->Received("sf.query", "Retired__c"));
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct002QAK"));
  }
  TempDir other;
  const std::string slow =
      Data(other, R"([{"endpoint":"rmm.agents","id":")" + Org("5") + R"(","delay_ms":2000}])",
           {Seeded("gone-1", Org("1"))}, departed);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(std::string(mode.name) + ", SIGTERM");
    const Outcome o = RunOn(slow, With(mode), {},
                            [](const Sandbox& sandbox, pid_t pid, const std::atomic<bool>& ended) {
                              while (!ended) {
                                auto state = sandbox.FetchState();
                                if (state && state->Received("rmm.agents", Org("5"))) {
                                  ::kill(pid, SIGTERM);
                                  return;
                                }
                                std::this_thread::sleep_for(50ms);
                              }
                            });
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 128 + SIGTERM);
    EXPECT_TRUE(RetiredIds(*o.state).empty());
    EXPECT_FALSE(o.state->Received("sf.query", "Retired__c"));
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct002QAK"));
  }
}

// Most of an account's computers gone at once looks like a bad listing: none is retired, and the
// warning names the account, the counts and the setting; DEPARTURE_MAX_PERCENT=100 lets them go.
TEST_F(DeparturesTest, TheShareGuardHoldsAndNamesTheAccount) {
  // Dm004 lists one agent; three more are in service for it.
  const std::string data = Data(dir_, "[]",
                                {Seeded("gone-a", Org("4")), Seeded("gone-b", Org("4")),
                                 Seeded("gone-c", Org("4")), Seeded("gone-2", Org("2"))});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, With(mode));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0);
    EXPECT_EQ(RetiredIds(*o.state), std::vector<std::string>{"gone-2"});
    EXPECT_NE(o.run.stdout_text.find("[WARN] "), std::string::npos);
    EXPECT_NE(o.run.stdout_text.find("Departures held for account '" + Org("4") +
                                     "': 3 of its 4 computers in service would be retired, more "
                                     "than DEPARTURE_MAX_PERCENT=50%"),
              std::string::npos)
        << o.run.stdout_text;
    EXPECT_EQ(
        MetricSample(o.metrics, R"(brindlesync_last_run_departures_held{kind="asset_retirement"})"),
        1);
    // Each record the guard kept back is in the results, with the guard's reason and warning.
    const Results results = ParseResults(o.results);
    const auto held = results.With("asset_retirement", "held");
    ASSERT_EQ(held.size(), 3u) << o.results;
    for (const ResultLine& l : held) {
      EXPECT_EQ(l.reason, "guard:share") << l.id;
      EXPECT_TRUE(Contains(l.message, "Departures held for account '" + Org("4"))) << l.message;
    }
    EXPECT_EQ(results.With("asset_retirement", "ok").size(), 1u) << o.results;
    ExpectSummaryMatchesMetrics(results, o.metrics);
    auto lifted = With(mode);
    lifted["DEPARTURE_MAX_PERCENT"] = "100";
    const Outcome all = RunOn(data, lifted);
    ASSERT_TRUE(all.state);
    EXPECT_EQ(RetiredIds(*all.state),
              (std::vector<std::string>{"gone-2", "gone-a", "gone-b", "gone-c"}));
  }
}

// The RMM user of a contact who left is written back as it was listed, disabled; a user the job
// did not create, and one already disabled, are left alone.
TEST_F(DeparturesTest, ADepartedContactsUserIsDisabledAndNoOtherIs) {
  const std::string listed =
      R"({"id":"0035E00001Ct002QAK","id_organization":"0015E00001Dm001QAK",)"
      R"("id_inventory_agent":"7c1e0004-d3m0-4a5b-9c8d-000000000004","id_role":1,)"
      R"("id_user_type":1,"enable":true,"email":"paul.dupain@dupain-et-fils.example.fr",)"
      R"("firstname":"Paul","lastname":"Dupain","phone_number":"+33 1 00 00 00 02",)"
      R"("mobile_number":"","fax_number":"","function":"Livreur","service":"Ventes",)"
      R"("reset_token":"","role_name":"Utilisateur","avatar":null})";
  const std::string data =
      Data(dir_, "[]", {},
           listed + R"(,{"id":"technicien-dupain","id_organization":"0015E00001Dm001QAK",)"
                    R"("id_role":1,"enable":true})");
  std::string expected = listed;
  expected.replace(expected.find(R"("enable":true)"), 13, R"("enable":false)");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, With(mode));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_EQ(o.state->Json("/users/0035E00001Ct002QAK/record"), expected);
    EXPECT_FALSE(o.state->Has("/users/technicien-dupain"));
    // A current contact whose user is disabled stays written with its own flag.
    EXPECT_EQ(o.state->Json("/users/0035E00001Ct004QAK/record/enable"), "false");
    EXPECT_EQ(o.state->Json("/users/0035E00001Ct001QAK/record/enable"), "true");
    EXPECT_EQ(
        MetricSample(o.metrics, R"(brindlesync_last_run_writes{kind="user_disable",result="ok"})"),
        1);
    EXPECT_NE(o.state->Text("/teams_messages/0/body").find("Utilisateurs d"), std::string::npos);
  }
}

// A dry run plans the departures as lines of their own kinds and sends none of them.
TEST_F(DeparturesTest, TheDryRunPlansDepartures) {
  const std::string data = Data(
      dir_, "[]", {Seeded("gone-1", Org("2"))},
      R"({"id":"0035E00001Ct002QAK","id_organization":"0015E00001Dm001QAK","id_role":1,"enable":true})");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, With(mode), {"--dry-run", "{plan}"});
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_TRUE(RetiredIds(*o.state).empty());
    EXPECT_FALSE(o.state->Has("/users/0035E00001Ct002QAK"));
    EXPECT_NE(o.plan.find(R"({"service":"salesforce","kind":"asset_retirement","id":"gone-1",)"
                          R"("body":{"RetiredOn__c":")"),
              std::string::npos)
        << o.plan;
    EXPECT_NE(o.plan.find(R"({"service":"rmm","kind":"user_disable","id":"0035E00001Ct002QAK",)"),
              std::string::npos)
        << o.plan;
    EXPECT_NE(o.plan.find(R"("asset_retirements":1,"user_disables":1}})"), std::string::npos)
        << o.plan;
  }
}

// A users listing answered 2xx that is not a list of users fails the run, with or without the
// departure settings: read as "no users", it would enable every disabled user and reset roles.
TEST_F(DeparturesTest, AUsersListingThatIsNotAListOfUsersFailsTheRun) {
  for (const std::string& body :
       {std::string(R"("<html><body>Maintenance</body></html>")"),
        std::string(R"({"error":"maintenance"})"),
        std::string(
            R"("[{\"id\":\"0035E00001Ct005QAK\",\"id_role\":2,\"enable\":false},{\"id\":")")}) {
    const std::string data = dir_.Write(
        "mend.json", DemoDataWithFaults(R"([{"endpoint":"rmm.users.list","id":")" + Org("2") +
                                        R"(","status":200,"body":)" + body + "}]"));
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + " " + body);
      const Outcome o = RunOn(data, With(mode, {}));
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 1) << o.run.stdout_text;
      EXPECT_NE(o.run.stdout_text.find("[FTAL] "), std::string::npos);
      EXPECT_NE(o.run.stdout_text.find("users" + Org("2") + "unreadable answer from '"),
                std::string::npos)
          << o.run.stdout_text;
      // None of that account's contacts was written from an unknown state.
      EXPECT_FALSE(o.state->Has("/users/0035E00001Ct005QAK"));
      EXPECT_FALSE(o.state->Has("/users/0035E00001Ct007QAK"));
      // The account before it is written in full.
      EXPECT_TRUE(o.state->Has("/users/0035E00001Ct001QAK"));
    }
  }
}

}  // namespace
}  // namespace e2e
