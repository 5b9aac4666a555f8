// The job against a sandbox whose Salesforce schema comes from the repository's metadata, which
// refuses a value longer than its field with STRING_TOO_LONG: the job cuts every text to its
// field's length, so every computer is stored, and everything else the run writes is what a run
// without overlong values writes.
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

// Field name -> value (a text as it reads, anything else as compact JSON) of each asset stored.
std::map<std::string, std::map<std::string, std::string>> StoredFields(const State& state) {
  std::map<std::string, std::map<std::string, std::string>> out;
  simdjson::dom::object assets;
  if (state.At("/assets").get(assets) != simdjson::SUCCESS) return out;
  for (auto [id, asset] : assets) {
    simdjson::dom::object fields;
    if (asset["fields"].get(fields) != simdjson::SUCCESS) continue;
    for (auto [name, value] : fields) {
      std::string_view text;
      out[std::string(id)][std::string(name)] =
          value.get(text) == simdjson::SUCCESS ? std::string(text) : simdjson::minify(value);
    }
  }
  return out;
}

// A text field of the agents' data made longer than its Salesforce field: `from` in the data
// becomes `to`; the assets that held `was` in `field` must hold `sent`.
struct Overlong {
  std::string from, to;
  std::string field, was, sent;
};

std::vector<Overlong> OverlongValues() {
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "\xC3\xA9";  // one UTF-16 unit each
  const std::string clef = "\xF0\x9D\x84\x9E";          // two UTF-16 units
  const std::string twoAddresses =
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334, 2001:0db8:85a3:0000:0000:8a2e:0370:7335";
  const std::string category = "Server" + std::string(33, 'x');
  const std::string version = "2.4.5-build." + std::string(60, 'b');
  std::string names, joined = "Administrateur|utilisateur7";
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "compte-" + std::to_string(10000 + i);
    names += ",\"" + name + "\"";
    joined += "|" + name;
  }
  return {
      {"\"domain\":\"WORKGROUP\"", "\"domain\":\"" + e_acute + "\"", "Domain__c", "WORKGROUP",
       e_acute.substr(0, 2 * 255)},
      {"\"public_ip\":\"203.0.113.218\"", "\"public_ip\":\"" + twoAddresses + "\"", "PublicIP__c",
       // A list of addresses is cut at a separator, never inside an address.
       "203.0.113.218", twoAddresses.substr(0, twoAddresses.find(','))},
      // The character that would straddle the limit is left out whole.
      {"\"os_category\":\"Server\"", "\"os_category\":\"" + category + clef + "tail\"",
       "OSCategory__c", "Server", category},
      {"\"version_agent\":\"2.4.5\"", "\"version_agent\":\"" + version + "\"", "VersionAgent__c",
       "2.4.5", version.substr(0, 40)},
      {"\"utilisateur7\"]", "\"utilisateur7\"" + names + "]", "Usernames__c",
       "Administrateur|utilisateur7", joined.substr(0, 32768)},
  };
}

TEST(MetadataRun, ValuesOverTheirFieldsAreWrittenCutInBothModes) {
  const std::string plain = Generated(0);
  std::string overlong = Generated(2);
  const auto serials = OverlongSerials(overlong);
  ASSERT_EQ(serials.size(), 2u);
  ASSERT_TRUE(OverlongSerials(plain).empty());
  const std::vector<Overlong> values = OverlongValues();
  for (const Overlong& v : values) {
    ASSERT_TRUE(Contains(overlong, v.from)) << v.from;
    overlong = Replace(overlong, v.from, v.to);
  }
  for (const std::string batch : {"1", "200"}) {
    SCOPED_TRACE("SALESFORCE_BATCH_SIZE=" + batch);
    TempDir dir;
    const JobRun expected = RunOn(dir, "plain.json", plain, batch);
    const JobRun run = RunOn(dir, "overlong.json", overlong, batch);
    ASSERT_EQ(expected.job.exit_status, 0) << expected.job.stderr_text;
    EXPECT_EQ(run.job.exit_status, 0) << run.job.stdout_text << run.job.stderr_text;
    EXPECT_FALSE(Contains(run.job.stderr_text, "STRING_TOO_LONG")) << run.job.stderr_text;

    // Every computer is stored; each value cut where its field ends, the rest as without them.
    auto want = StoredFields(*expected.state);
    const auto got = StoredFields(*run.state);
    size_t cut = 0;
    for (auto& [id, fields] : want) {
      if (auto serial = serials.find(id); serial != serials.end()) {
        fields["Serial__c"] = serial->second.substr(0, 255);
        ++cut;
      }
      for (const Overlong& v : values) {
        if (fields[v.field] != v.was) continue;
        fields[v.field] = v.sent;
        ++cut;
      }
    }
    EXPECT_GE(cut, 2 + values.size());
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [id, fields] : want) {
      ASSERT_EQ(got.count(id), 1u) << id;
      for (const auto& [name, value] : fields) {
        EXPECT_EQ(got.at(id).at(name), value) << id << " " << name;
      }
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
