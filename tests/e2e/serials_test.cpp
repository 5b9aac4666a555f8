// Computers known again by their serial (MATCH_BY_SERIAL=on), the whole job against the sandbox,
// one account at a time and in fleet mode: a re-imaged computer keeps its record, a replaced one
// is linked to its successor, and an ambiguous or placeholder serial decides nothing.
//
// Demo agent 01 (Dm001) has the serial CZC2171979, agent 02 CZC9306674, agent 07 (Dm002)
// CZC1313815.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"

namespace e2e {
namespace {

// A record the org holds before the run, of a computer whose agent is `id`.
std::string Held(const std::string& id, const std::string& account, const std::string& serial,
                 const std::string& contact = "0035E00001Ct001QAK") {
  return R"({"ExternalID__c":")" + id + R"(","Compte__c":")" + account + R"(","Contact__c":")" +
         contact + R"(","Name":"before","Serial__c":")" + serial + R"(","Retired__c":false})";
}

std::string Data(const TempDir& dir, const std::vector<std::string>& assets) {
  std::string text = ReadFile(DemoDataFile());
  std::string list;
  for (const std::string& a : assets) list += (list.empty() ? "" : ",") + a;
  text.insert(text.rfind('}'), ",\"assets\":[" + list + "]");
  return dir.Write("data.json", text);
}

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
};

Outcome RunOn(const std::string& data, const Mode& mode,
              std::map<std::string, std::string> more = {}) {
  Outcome out;
  TempDir dir;
  Sandbox sandbox(data);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "info";
  env["TZ"] = "UTC";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["MATCH_BY_SERIAL"] = "on";
  for (const auto& [name, value] : With(mode, std::move(more))) env[name] = value;
  out.run = RunJob(env);
  out.state = sandbox.FetchState();
  out.metrics = ReadFile(env["METRICS_FILE"]);
  return out;
}

double Writes(const std::string& metrics, const std::string& kind, const std::string& result) {
  return MetricSample(
      metrics, "brindlesync_last_run_writes{kind=\"" + kind + "\",result=\"" + result + "\"}");
}

// The agent had another Id before it was re-imaged: its record, with its Salesforce Id, is the
// one the run writes, under the new Id, the former one kept.
TEST(SerialsTest, AReimagedComputerKeepsItsRecord) {
  TempDir dir;
  // The serial as another tool wrote it: case, blanks and dashes differ.
  const std::string data = Data(dir, {Held("old-agent-01", Org("1"), " czc-2171 979 ")});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, mode, {});
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_FALSE(o.state->Has("/assets/old-agent-01")) << o.run.stdout_text;
    EXPECT_EQ(o.state->Text("/assets/" + Agent("01") + "/id"), "a0X000000000001AAA");
    EXPECT_EQ(o.state->Text("/assets/" + Agent("01") + "/fields/PreviousAgentIDs__c"),
              "old-agent-01");
    EXPECT_EQ(o.state->Text("/assets/" + Agent("01") + "/fields/Contact__c"), "0035E00001Ct001QAK");
    EXPECT_TRUE(Contains(o.run.stdout_text, "agent 'old-agent-01' is now '" + Agent("01") + "'"))
        << o.run.stdout_text;
    EXPECT_EQ(Writes(o.metrics, "asset_rekey", "ok"), 1);
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_last_run_duplicate_serials"), 0);
  }
}

// The new agent came while the old one was still listed, so both have records; once the old one
// is gone its record points to the new one (and is retired, with retirements on).
TEST(SerialsTest, AReplacedComputerIsLinkedToItsSuccessor) {
  TempDir dir;
  const std::string data = Data(dir, {Held(Agent("02"), Org("1"), "CZC9306674"),
                                      Held("old-agent-02", Org("1"), "CZC9306674")});
  for (bool retire : {false, true}) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + (retire ? ", retirements on" : ""));
      const Outcome o =
          RunOn(data, mode,
                retire ? std::map<std::string, std::string>{{"RETIRE_MISSING_ASSETS", "on"}}
                       : std::map<std::string, std::string>{});
      ASSERT_TRUE(o.state);
      EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
      const std::string successor = o.state->Text("/assets/" + Agent("02") + "/id");
      EXPECT_EQ(o.state->Text("/assets/old-agent-02/fields/ReplacedBy__c"), successor);
      EXPECT_EQ(o.state->Json("/assets/old-agent-02/fields/Retired__c"), retire ? "true" : "false");
      if (!retire) {
        EXPECT_EQ(Writes(o.metrics, "asset_link", "ok"), 1);
      }
    }
  }
}

// Two records of gone agents with the serial of one listed agent: nothing is decided, one
// warning names them; a placeholder serial never matches; nor does a serial of another account.
TEST(SerialsTest, AnAmbiguousPlaceholderOrForeignSerialDecidesNothing) {
  TempDir dir;
  const std::string data =
      Data(dir, {Held("old-a", Org("1"), "CZC2171979"), Held("old-b", Org("1"), "CZC2171979"),
                 Held("old-c", Org("1"), "To be filled by O.E.M."),
                 Held("old-d", Org("2"), "CZC9306674")});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Outcome o = RunOn(data, mode, {});
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    for (const char* id : {"old-a", "old-b", "old-c", "old-d"}) {
      EXPECT_TRUE(o.state->Has(std::string("/assets/") + id)) << id;
      EXPECT_FALSE(o.state->Has(std::string("/assets/") + id + "/fields/ReplacedBy__c")) << id;
    }
    EXPECT_TRUE(Contains(o.run.stdout_text, "Serials shared in account '" + Org("1") +
                                                "': 'CZC2171979' ('old-a', 'old-b')"))
        << o.run.stdout_text;
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_last_run_duplicate_serials"), 1);
    EXPECT_EQ(Writes(o.metrics, "asset_rekey", "ok"), 0);
  }
}

// A re-key the org refuses: the error is visible, counted, and the agent gets a new record; an
// account whose records could not be read adopts nothing.
TEST(SerialsTest, ARefusedRekeyOrAnUnreadAccountFallsBackToANewRecord) {
  TempDir dir;
  std::string text = DemoDataWithFaults(
      R"([{"endpoint":"sf.update","status":400,"body":[{"message":"no","errorCode":"DUPLICATE_VALUE"}]},)"
      R"({"endpoint":"sf.query","id":")" +
      Org("2") + R"(","status":500,"times":1}])");
  const std::string assets = ",\"assets\":[" + Held("old-agent-01", Org("1"), "CZC2171979") + "," +
                             Held("old-agent-07", Org("2"), "CZC1313815") + "]";
  text.insert(text.rfind('}'), assets);
  const std::string data = dir.Write("data.json", text);
  const Outcome o = RunOn(data, kModes[0], {});
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
  EXPECT_TRUE(Contains(o.run.stdout_text, "Re-keying the record 'a0X000000000001AAA' of account '" +
                                              Org("1") + "' from agent 'old-agent-01'"))
      << o.run.stdout_text;
  EXPECT_EQ(Writes(o.metrics, "asset_rekey", "failed"), 1);
  EXPECT_TRUE(o.state->Has("/assets/old-agent-01"));
  EXPECT_NE(o.state->Text("/assets/" + Agent("01") + "/id"), "a0X000000000001AAA");
  // Dm002's records were not read: its re-imaged computer is not adopted.
  EXPECT_TRUE(o.state->Has("/assets/old-agent-07"));
  EXPECT_EQ(o.state->Requests("sf.update"), 1);
}

// Fleet mode sends the run's re-keys in one collection: one refused falls back the same way.
TEST(SerialsTest, ARekeyRefusedInItsCollectionFallsBackToANewRecord) {
  TempDir dir;
  std::string text = DemoDataWithFaults(
      R"([{"endpoint":"sf.collection_update","status":400,"body":[{"message":"no","errorCode":"INVALID_FIELD"}]}])");
  text.insert(text.rfind('}'),
              ",\"assets\":[" + Held("old-agent-01", Org("1"), "CZC2171979") + "]");
  const Outcome o = RunOn(dir.Write("data.json", text), kModes[1], {});
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
  EXPECT_TRUE(Contains(o.run.stdout_text, "Re-keying the record 'a0X000000000001AAA'"))
      << o.run.stdout_text;
  EXPECT_EQ(Writes(o.metrics, "asset_rekey", "failed"), 1);
  EXPECT_TRUE(o.state->Has("/assets/old-agent-01"));
  EXPECT_TRUE(o.state->Has("/assets/" + Agent("01")));
}

// Fleet mode, a listing that fails ends the run: the re-keys held for the end are not sent, the
// agent goes to a record of its own as without the setting, and the old record is untouched.
TEST(SerialsTest, ARunEndedByAFailedListingRekeysNothing) {
  TempDir dir;
  std::string text = DemoDataWithFaults(R"([{"endpoint":"rmm.users.list","id":")" + Org("3") +
                                        R"(","status":500}])");
  text.insert(text.rfind('}'),
              ",\"assets\":[" + Held("old-agent-01", Org("1"), "CZC2171979") + "]");
  const Outcome o = RunOn(dir.Write("data.json", text), kModes[1], {});
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 1) << o.run.stdout_text;
  EXPECT_EQ(o.state->Requests("sf.collection_update") + o.state->Requests("sf.update"), 0);
  EXPECT_TRUE(o.state->Has("/assets/old-agent-01"));
  EXPECT_FALSE(o.state->Has("/assets/old-agent-01/fields/PreviousAgentIDs__c"));
}

// The dry run plans the re-key as its own line, before nothing is written.
TEST(SerialsTest, TheDryRunPlansTheRekey) {
  TempDir dir;
  const std::string data = Data(dir, {Held("old-agent-01", Org("1"), "CZC2171979")});
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Sandbox sandbox(data);
    ASSERT_TRUE(sandbox.ready());
    auto env = sandbox.JobEnv();
    env["MATCH_BY_SERIAL"] = "on";
    for (const auto& [name, value] : mode.settings) env[name] = value;
    const std::string plan = dir.path() + "/plan.jsonl";
    const auto run = RunJob(env, {"--dry-run", plan});
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
    const std::string text = ReadFile(plan);
    EXPECT_TRUE(Contains(
        text,
        R"({"service":"salesforce","kind":"asset_rekey","id":"a0X000000000001AAA","body":{"ExternalID__c":")" +
            Agent("01") + R"(","PreviousAgentIDs__c":"old-agent-01"}})"))
        << text;
    EXPECT_TRUE(Contains(text, R"("asset_rekeys":1,"asset_links":0)")) << text;
    const auto state = sandbox.FetchState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Requests("sf.update") + state->Requests("sf.collection_update"), 0);
  }
}

// Agent 01's JSON object in the demo data's text, whole.
std::string AgentObject(const std::string& text, const std::string& id) {
  const size_t key = text.find("\"id\": \"" + id + "\"");
  const size_t start = text.rfind('{', key);
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(start, i - start + 1);
  }
  return {};
}

// The org as a run left it, as the next run's data holds it.
std::string Records(const State& state) {
  std::string out;
  for (auto [id, fields] : state.Entries("assets", "fields")) {
    out += (out.empty() ? "" : ",") + ("{\"ExternalID__c\":\"" + id + "\"," + fields.substr(1));
  }
  return out;
}

// The usual order: the new agent appears while the old one is still listed (the serial is
// shared: a warning, two records), then the old one goes (its record links to the new one's,
// and is retired with retirements on), and a run after that changes nothing more.
TEST(SerialsTest, TheUsualOrderOverThreeRuns) {
  const std::string demo = ReadFile(DemoDataFile());
  const std::string old = AgentObject(demo, Agent("01"));
  ASSERT_FALSE(old.empty());
  const std::string successor = "9a440001-new0-4a5b-9c8d-000000000001";
  // Run 1: both listed. Runs 2 and 3: only the new one.
  std::string both = demo;
  both.insert(both.find(old) + old.size(), ",\n" + Replace(old, Agent("01"), successor));
  const std::string after = Replace(demo, Agent("01"), successor);
  for (bool retire : {false, true}) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + (retire ? ", retirements on" : ""));
      const std::map<std::string, std::string> more =
          retire ? std::map<std::string, std::string>{{"RETIRE_MISSING_ASSETS", "on"}}
                 : std::map<std::string, std::string>{};
      TempDir dir;
      const Outcome first = RunOn(dir.Write("1.json", both), mode, more);
      ASSERT_TRUE(first.state);
      EXPECT_TRUE(Contains(first.run.stdout_text, "Serials shared in account '" + Org("1") + "'"))
          << first.run.stdout_text;
      EXPECT_TRUE(first.state->Has("/assets/" + Agent("01")));
      EXPECT_TRUE(first.state->Has("/assets/" + successor));

      std::string second_data = after;
      second_data.insert(second_data.rfind('}'), ",\"assets\":[" + Records(*first.state) + "]");
      const Outcome second = RunOn(dir.Write("2.json", second_data), mode, more);
      ASSERT_TRUE(second.state);
      const std::string successor_id = second.state->Text("/assets/" + successor + "/id");
      EXPECT_EQ(second.state->Text("/assets/" + Agent("01") + "/fields/ReplacedBy__c"),
                successor_id);
      EXPECT_EQ(second.state->Json("/assets/" + Agent("01") + "/fields/Retired__c") == "true",
                retire);

      std::string third_data = after;
      third_data.insert(third_data.rfind('}'), ",\"assets\":[" + Records(*second.state) + "]");
      const Outcome third = RunOn(dir.Write("3.json", third_data), mode, more);
      ASSERT_TRUE(third.state);
      EXPECT_EQ(third.state->Json("/assets/" + Agent("01") + "/writes"), "0");
      EXPECT_EQ(Writes(third.metrics, "asset_link", "ok"), 0);
      EXPECT_EQ(Writes(third.metrics, "asset_rekey", "ok"), 0);
    }
  }
}

// Off, nothing of it: no read of the records, no re-key, no metric.
TEST(SerialsTest, OffByDefault) {
  TempDir dir;
  const std::string data = Data(dir, {Held("old-agent-01", Org("1"), "CZC2171979")});
  Sandbox sandbox(data);
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  const auto run = RunJob(env);
  EXPECT_EQ(run.exit_status, 0);
  const auto state = sandbox.FetchState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Has("/assets/old-agent-01"));
  EXPECT_FALSE(state->Received("sf.query", "Asset_RMM__c"));
  EXPECT_EQ(state->Requests("sf.update"), 0);
  EXPECT_EQ(ReadFile(env["METRICS_FILE"]).find("duplicate_serials"), std::string::npos);
}

}  // namespace
}  // namespace e2e
