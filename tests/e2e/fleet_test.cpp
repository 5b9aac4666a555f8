// Fleet mode (accounts in parallel, collection upserts, one contact query) against the run one
// account at a time, on the same generated data with write faults tied to records: the sandbox
// must end up holding the same organisations, users and assets, and the report the same count.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

const std::map<std::string, std::string> kFleet = {{"SYNC_CONCURRENCY", "16"},
                                                   {"SALESFORCE_BATCH_SIZE", "200"}};

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
};

Outcome RunOn(const std::string& data_file, const std::map<std::string, std::string>& changes,
              const std::vector<std::string>& args = {},
              const std::vector<std::string>& sandbox_args = {}) {
  Outcome out;
  Sandbox sandbox(data_file, sandbox_args);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv();
  env["LOG_LEVEL"] = "error";
  for (const auto& [name, value] : changes) env[name] = value;
  out.run = RunJob(env, args);
  out.state = sandbox.FetchState();
  return out;
}

// The report's "Objets externes" count, as the Teams message shows it.
std::string ReportedCount(const State& state) {
  const std::string body = state.Text("/teams_messages/0/body");
  const std::string mark = "Objets externes : \\u003cb\\u003e";
  const size_t at = body.find(mark);
  if (at == std::string::npos) return "<none>";
  return body.substr(at + mark.size(), body.find('\\', at + mark.size()) - at - mark.size());
}

// The data, with faults on records of it: an asset refused on every attempt, an asset refused
// once (written by its second attempt, without contact), an organisation and a user write
// refused.
std::string DataWithRecordFaults(const TempDir& dir) {
  const std::string base = dir.Write("base.json", GeneratedData(20, 400, 160));
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.load(base).get(root), simdjson::SUCCESS);
  std::vector<std::string> orgs, agents;
  simdjson::dom::object organizations;
  EXPECT_EQ(root["organizations"].get(organizations), simdjson::SUCCESS);
  for (auto [org, entry] : organizations) {
    orgs.emplace_back(org);
    simdjson::dom::array list;
    if (entry["agents"].get(list) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element agent : list) {
      std::string_view id;
      if (agent["id"].get(id) == simdjson::SUCCESS) agents.emplace_back(id);
    }
  }
  simdjson::dom::array contacts;
  std::string_view first_contact;
  EXPECT_EQ(root["contacts"].get(contacts), simdjson::SUCCESS);
  for (simdjson::dom::element c : contacts) {
    if (c["Id"].get(first_contact) == simdjson::SUCCESS) break;
  }
  const std::string contact(first_contact);
  EXPECT_GE(agents.size(), 10u);
  EXPECT_GE(orgs.size(), 3u);
  const std::string refusal =
      R"("body":[{"message":"Unable to lock row","errorCode":"UNABLE_TO_LOCK_ROW"}])";
  auto rule = [](const std::string& endpoint, const std::string& id, const std::string& rest) {
    return R"({"endpoint":")" + endpoint + R"(","id":")" + id + R"(",)" + rest + "}";
  };
  const std::string faults =
      "[" + rule("sf.upsert", agents[3], R"("status":400,)" + refusal) + "," +
      rule("sf.upsert", agents[7], R"("status":400,"times":1,)" + refusal) + "," +
      rule("rmm.company", orgs[2], R"("status":500,"body":"down")") + "," +
      rule("rmm.users.write", contact, R"("status":500,"body":"down")") + "]";
  return dir.Write("data.json", DataWithFaults(base, faults));
}

TEST(FleetTest, SameEndStateAsOneAccountAtATime) {
  TempDir dir;
  const std::string data = DataWithRecordFaults(dir);
  const Outcome one = RunOn(data, {});
  const Outcome fleet = RunOn(data, kFleet);
  ASSERT_TRUE(one.state && fleet.state);
  EXPECT_EQ(one.run.exit_status, 0) << one.run.stdout_text;
  EXPECT_EQ(fleet.run.exit_status, 0) << fleet.run.stdout_text << fleet.run.stderr_text;

  for (const auto& [table, member] : std::vector<std::pair<std::string, std::string>>{
           {"organizations", "record"}, {"users", "record"}, {"assets", "fields"}}) {
    const auto a = one.state->Entries(table, member);
    const auto b = fleet.state->Entries(table, member);
    EXPECT_GT(a.size(), 0u) << table;
    EXPECT_EQ(a.size(), b.size()) << table;
    for (const auto& [id, json] : a) {
      auto it = b.find(id);
      ASSERT_NE(it, b.end()) << table << " " << id;
      EXPECT_EQ(it->second, json) << table << " " << id;
    }
  }
  EXPECT_EQ(ReportedCount(*one.state), ReportedCount(*fleet.state));
  EXPECT_NE(ReportedCount(*one.state), "<none>");

  // Far fewer Salesforce calls, and a bounded number of connections.
  EXPECT_EQ(fleet.state->Requests("sf.upsert"), 0);
  // Two full requests for the 400 assets, and the retries of the record locked on every
  // attempt: each goes with whatever is queued when its wait ends, or alone at the end, so up to
  // three more.
  EXPECT_LE(fleet.state->Requests("sf.collection_upsert"), 5);
  EXPECT_EQ(fleet.state->Requests("sf.query"), 2);  // the accounts, the contacts of all
  // The services share the sandbox's one address, so a connection may carry the requests of
  // several: at most 17 requests in flight to each of the two busy services means at most 34
  // connections in all.
  std::int64_t connections = 0;
  simdjson::dom::object per_service;
  ASSERT_EQ(fleet.state->root["connections"].get(per_service), simdjson::SUCCESS);
  for (auto [service, count] : per_service) {
    if (service != "sandbox") connections += count.get_int64().value_unsafe();
  }
  EXPECT_LE(connections, 34);
  EXPECT_GT(connections, 1);
}

// Each service on its own port, so that a connection is counted for the one service it carries:
// the in-flight limit holds every service to SYNC_CONCURRENCY + 1 connections, and the state
// ends as the run one account at a time leaves it.
TEST(FleetTest, AtMostConcurrencyPlusOneConnectionsToEachService) {
  TempDir dir;
  const std::string data = DataWithRecordFaults(dir);
  const Outcome one = RunOn(data, {});
  const Outcome fleet = RunOn(data, kFleet, {}, {"--port-per-service"});
  ASSERT_TRUE(one.state && fleet.state);
  EXPECT_EQ(fleet.run.exit_status, 0) << fleet.run.stdout_text << fleet.run.stderr_text;
  EXPECT_EQ(fleet.state->Entries("assets", "fields"), one.state->Entries("assets", "fields"));
  EXPECT_EQ(fleet.state->Entries("users", "record"), one.state->Entries("users", "record"));
  simdjson::dom::object per_service;
  ASSERT_EQ(fleet.state->root["connections"].get(per_service), simdjson::SUCCESS);
  std::map<std::string, std::int64_t> connections;
  for (auto [service, count] : per_service) {
    connections[std::string(service)] = count.get_int64().value_unsafe();
  }
  const std::int64_t limit = std::stoi(kFleet.at("SYNC_CONCURRENCY")) + 1;
  for (const char* service : {"rmm", "salesforce", "teams"}) {
    EXPECT_GE(connections[service], 1) << service;
    EXPECT_LE(connections[service], limit) << service;
  }
  // The accounts went side by side: more than one connection to the RMM server.
  EXPECT_GT(connections["rmm"], 1);
}

TEST(FleetTest, DryRunPlansTheSameWritesInBothModes) {
  TempDir dir;
  const std::string data = dir.Write("data.json", GeneratedData(8, 120, 60));
  const std::string one_plan = dir.path() + "/one.jsonl";
  const std::string fleet_plan = dir.path() + "/fleet.jsonl";
  const Outcome one = RunOn(data, {}, {"--dry-run", one_plan});
  const Outcome fleet = RunOn(data, kFleet, {"--dry-run", fleet_plan});
  ASSERT_TRUE(one.state && fleet.state);
  EXPECT_EQ(one.run.exit_status, 0);
  EXPECT_EQ(fleet.run.exit_status, 0);
  for (const Outcome* o : {&one, &fleet}) {
    EXPECT_EQ(o->state->Size("/assets"), 0u);
    EXPECT_EQ(o->state->Size("/organizations"), 0u);
    EXPECT_EQ(o->state->Size("/users"), 0u);
  }
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string plan = read(one_plan);
  EXPECT_NE(plan.find(R"({"summary":{"organizations":)"), std::string::npos) << plan.substr(0, 300);
  EXPECT_EQ(read(fleet_plan), plan);
}

}  // namespace
}  // namespace e2e
