// LOG_FORMAT, the whole job against the sandbox: every line of a run, on either stream, is one
// JSON object with its time, level, logger and message in json, or a text line behind its
// journal priority in journal; no secret appears in any form; a bad value is the usual fatal
// start-up line.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"

namespace e2e {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Secrets(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (Contains(name, "PASSWORD") || Contains(name, "TOKEN") || Contains(name, "SECRET")) {
      out.push_back(value);
    }
  }
  return out;
}

// A run with a refused record, so that every kind of line comes: [larkspur] failures, warnings.
std::map<std::string, std::string> Env(const Sandbox& sandbox, const std::string& format) {
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "debug";
  env["LOG_FORMAT"] = format;
  env["PROGRESS_BAR"] = "always";
  return env;
}

TEST(LogFormatTest, JsonLinesOnBothStreams) {
  TempDir dir;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Sandbox sandbox(DemoDataFile());
    ASSERT_TRUE(sandbox.ready());
    auto env = Env(sandbox, "json");
    for (const auto& [name, value] : mode.settings) env[name] = value;
    const auto run = RunJob(env);
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    simdjson::dom::parser parser;
    std::map<std::string, int> loggers;
    // The lines about the record refused with its contact (the demo's agent 05) name it, and, one
    // account at a time, the account it was read under.
    int aboutTheRecord = 0;
    for (const std::string& text : {run.stdout_text, run.stderr_text}) {
      for (const std::string& line : Lines(text)) {
        simdjson::dom::object object;
        ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
        std::string_view time, level, logger, msg;
        EXPECT_EQ(object["time"].get(time), simdjson::SUCCESS) << line;
        EXPECT_EQ(time.size(), 24u) << line;  // 2026-12-18T10:12:49.123Z
        EXPECT_TRUE(time.ends_with('Z')) << line;
        EXPECT_EQ(object["level"].get(level), simdjson::SUCCESS) << line;
        EXPECT_EQ(object["msg"].get(msg), simdjson::SUCCESS) << line;
        ASSERT_EQ(object["logger"].get(logger), simdjson::SUCCESS) << line;
        ++loggers[std::string(logger)];
        std::string_view id, kind, service, account;
        if (object["id"].get(id) != simdjson::SUCCESS) continue;
        EXPECT_EQ(object["kind"].get(kind), simdjson::SUCCESS) << line;
        EXPECT_EQ(object["service"].get(service), simdjson::SUCCESS) << line;
        if (id != Agent("05")) continue;
        ++aboutTheRecord;
        EXPECT_EQ(kind, "asset") << line;
        EXPECT_EQ(service, "salesforce") << line;
        // A collection carries the records of many accounts: its lines name none.
        if (!mode.settings.empty()) continue;
        EXPECT_EQ(object["account"].get(account), simdjson::SUCCESS) << line;
        EXPECT_EQ(account, Org("1")) << line;
      }
    }
    EXPECT_GT(loggers["run"], 0);
    EXPECT_GT(loggers["plain"], 0);  // the Salesforce client's lines
    EXPECT_EQ(loggers.size(), 2u);
    EXPECT_GT(aboutTheRecord, 0);
    EXPECT_FALSE(Contains(run.stderr_text, "\r")) << "no progress bar";
    ExpectNoneOf(run, Secrets(env));
  }
}

TEST(LogFormatTest, JournalLinesCarryTheirPriority) {
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = Env(sandbox, "journal");
  env["PROGRESS_BAR"] = "never";
  const auto run = RunJob(env);
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  const std::map<std::string, std::string> priorities = {
      {"[ERRO]", "<3>"}, {"[WARN]", "<4>"}, {"[INFO]", "<6>"}, {"[DBUG]", "<7>"}};
  int seen = 0;
  for (const std::string& line : Lines(run.stdout_text)) {
    const std::string tag = line.substr(3, 6);
    ASSERT_TRUE(priorities.count(tag)) << line;
    EXPECT_EQ(line.substr(0, 3), priorities.at(tag)) << line;
    ++seen;
  }
  EXPECT_GT(seen, 0);
  for (const std::string& line : Lines(run.stderr_text)) {
    EXPECT_TRUE(line.starts_with("<6>") || line.starts_with("<2>")) << line;
  }
  ExpectNoneOf(run, Secrets(env));
}

// Every secret set, and a run that prints the lines most likely to quote one (a push that fails,
// a refused record, debug level): none appears in any form, on either stream.
TEST(LogFormatTest, NoSecretInAnyForm) {
  for (const char* format : {"text", "json", "journal"}) {
    SCOPED_TRACE(format);
    Sandbox sandbox(DemoDataFile());
    ASSERT_TRUE(sandbox.ready());
    auto env = Env(sandbox, format);
    env["SALESFORCE_CLIENT_SECRET"] = "cl1ent-s3cret-never-shown";
    env["METRICS_PUSHGATEWAY_URL"] = "http://pusher:push-s3cret-never-shown@127.0.0.1:9/";
    const auto run = RunJob(env);
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    std::vector<std::string> secrets;
    for (const char* name : {"RMM_PASSWORD", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                             "SALESFORCE_CLIENT_SECRET", "TEAMS_URL"}) {
      ASSERT_TRUE(env.count(name)) << name;
      secrets.push_back(env[name]);
    }
    secrets.push_back("push-s3cret-never-shown");
    ExpectNoneOf(run, secrets);
  }
}

TEST(LogFormatTest, AnotherValueIsAFatalStartUpLine) {
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["LOG_FORMAT"] = "xml";
  const auto run = RunJob(env);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(Contains(run.stdout_text,
                       "La variable d'environnement 'LOG_FORMAT' n'est pas correctement définie."))
      << run.stdout_text;
  // Under the level disable, as any bad setting: not printed, the run goes on and fails.
  env["LOG_LEVEL"] = "disable";
  const auto silent = RunJob(env);
  EXPECT_EQ(silent.exit_status, 1);
  EXPECT_FALSE(Contains(silent.stdout_text, "LOG_FORMAT")) << silent.stdout_text;
  EXPECT_TRUE(sandbox.FetchState()->Requests("sf.query") > 0);
}

}  // namespace
}  // namespace e2e
