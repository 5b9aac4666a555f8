// The job against a sandbox whose Salesforce schema comes from the repository's metadata: an
// asset with a value longer than its field is refused with STRING_TOO_LONG on both attempts, the
// job logs each refusal, and everything else the run writes is what a run without it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

std::string SandboxPath() {
  const char* path = std::getenv("BRINDLESYNC_SANDBOX");
  return path != nullptr && *path != '\0' ? path : E2E_DEFAULT_SANDBOX;
}

// A generated data set; `overlong` agents carry a serial number of 256 characters.
std::string Generated(long overlong) {
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  const auto run = testsupport::RunProcess(
      {SandboxPath(), "--generate", "5", "16", "12", "--overlong", std::to_string(overlong)},
      options);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  return run.stdout_text;
}

// External Id -> serial number of the agents whose serial is longer than Serial__c takes.
std::map<std::string, std::string> OverlongSerials(const std::string& data) {
  std::map<std::string, std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::object orgs;
  EXPECT_EQ(parser.parse(data)["organizations"].get(orgs), simdjson::SUCCESS);
  for (auto [org, value] : orgs) {
    for (auto agent : value["agents"].get_array()) {
      std::string_view id, serial;
      if (agent["id"].get(id) || agent["data"]["serial"].get(serial)) continue;
      if (serial.size() > 255) out[std::string(id)] = std::string(serial);
    }
  }
  return out;
}

struct JobRun {
  testsupport::ProcessResult job;
  std::unique_ptr<State> state;
};

JobRun RunOn(const TempDir& dir, const std::string& name, const std::string& data,
             const std::string& batch) {
  Sandbox sandbox(dir.Write(name, data));
  EXPECT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["LOG_LEVEL"] = "info";
  env["SALESFORCE_BATCH_SIZE"] = batch;
  JobRun run{RunJob(env), nullptr};
  run.state = sandbox.FetchState();
  return run;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MetadataRun, AValueOverItsFieldLosesThatAssetAloneWithTheJobsLine) {
  const std::string plain = Generated(0);
  const std::string overlong = Generated(2);
  const auto refused = OverlongSerials(overlong);
  ASSERT_EQ(refused.size(), 2u);
  ASSERT_TRUE(OverlongSerials(plain).empty());
  for (const std::string batch : {"1", "200"}) {
    SCOPED_TRACE("SALESFORCE_BATCH_SIZE=" + batch);
    TempDir dir;
    const JobRun expected = RunOn(dir, "plain.json", plain, batch);
    const JobRun run = RunOn(dir, "overlong.json", overlong, batch);
    ASSERT_EQ(expected.job.exit_status, 0) << expected.job.stderr_text;
    EXPECT_EQ(run.job.exit_status, 0) << run.job.stdout_text << run.job.stderr_text;
    for (const auto& [id, serial] : refused) {
      const std::string refusal =
          "Serial Number: data value too large: " + serial + " (max length=255)";
      // Both attempts, the second without the contact, are refused and logged.
      const std::string line =
          batch == "1"
              ? "[larkspur] failed to process http request, [larkspur] Error. http code: 400 "
                "Error Message:  " +
                    refusal + " Error Code: STRING_TOO_LONG\n"
              : "[larkspur] failed to upsert Asset_RMM__c " + id + ": STRING_TOO_LONG " + refusal +
                    "\n";
      EXPECT_EQ(Count(run.job.stderr_text, line), 2) << line << "\n" << run.job.stderr_text;
      EXPECT_FALSE(run.state->Has("/assets/" + id));
      EXPECT_TRUE(expected.state->Has("/assets/" + id));
    }
    // Every other asset, every organisation and user, and the report: as without them.
    EXPECT_EQ(run.state->Size("/assets") + refused.size(), expected.state->Size("/assets"));
    for (auto [id, asset] : expected.state->At("/assets").get_object()) {
      if (refused.count(std::string(id)) != 0) continue;
      EXPECT_EQ(run.state->Json("/assets/" + std::string(id) + "/fields"),
                simdjson::minify(asset["fields"]))
          << id;
    }
    for (const char* part : {"/organizations", "/users", "/teams_messages/0/accepted"}) {
      EXPECT_EQ(run.state->Json(part), expected.state->Json(part)) << part;
    }
  }
}

TEST(MetadataRun, AHostNameOverEightyCharactersIsWrittenCut) {
  const std::string tail = ".postes.ateliers-de-la-vallee-du-rhone.exemple-de-domaine-long.fr";
  const std::string data =
      Replace(Generated(0), "\"hostname\":\"PC-1\"", "\"hostname\":\"PC-1" + tail + "\"");
  ASSERT_TRUE(Contains(data, tail));
  TempDir dir;
  const JobRun run = RunOn(dir, "data.json", data, "1");
  EXPECT_EQ(run.job.exit_status, 0) << run.job.stderr_text;
  EXPECT_FALSE(Contains(run.job.stderr_text, "STRING_TOO_LONG")) << run.job.stderr_text;
  bool found = false;
  for (auto [id, asset] : run.state->At("/assets").get_object()) {
    std::string_view name;
    if (asset["fields"]["Name"].get(name) || !name.starts_with("PC-1.")) continue;
    found = true;
    EXPECT_EQ(std::string(name), ("PC-1" + tail).substr(0, 80)) << id;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace e2e
