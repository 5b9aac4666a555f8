// The dry run's plan: which kept requests make lines, their order, and the summary.

#include "run/plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brindlesync {
namespace {

namespace http = platform::http;
using Kept = std::vector<http::RecordingTransport::Recorded>;

// A write as its caller describes it: the kind of record and its Id (none for a collection,
// whose records each name their own).
http::Request Described(std::string kind, std::string id, std::string body) {
  http::Request request{"PATCH", "https://svc.example/any", {}, std::move(body)};
  request.record_kind = std::move(kind);
  request.record_id = std::move(id);
  return request;
}

http::RecordingTransport::Recorded Write(std::string service, std::string kind, std::string id,
                                         std::string body) {
  return {std::move(service), Described(std::move(kind), std::move(id), std::move(body))};
}

TEST(PlanTest, LinesSortedByKindThenIdWithTheirBodiesAndASummary) {
  const Kept kept = {
      Write("rmm", "user", "003B", R"({"id":"003B"})"),
      Write("rmm", "organization", "001Z", R"({"id":"001Z","name":"Zeta"})"),
      Write("salesforce", "asset", "agent/9", R"({"Name":"PC9"})"),
      Write("rmm", "organization", "001A", R"({"id":"001A","name":"Alpha"})"),
      Write("rmm", "user", "003A", R"({"id":"003A"})"),
      // Not a write the plan knows: left out.
      Write("teams", "", "", R"({"text":"t"})"),
  };
  EXPECT_EQ(
      planText(planOf(kept), 24),
      R"({"service":"salesforce","kind":"asset","id":"agent/9","body":{"Name":"PC9"}})"
      "\n"
      R"({"service":"rmm","kind":"organization","id":"001A","body":{"id":"001A","name":"Alpha"}})"
      "\n"
      R"({"service":"rmm","kind":"organization","id":"001Z","body":{"id":"001Z","name":"Zeta"}})"
      "\n"
      R"({"service":"rmm","kind":"user","id":"003A","body":{"id":"003A"}})"
      "\n"
      R"({"service":"rmm","kind":"user","id":"003B","body":{"id":"003B"}})"
      "\n"
      R"({"summary":{"organizations":2,"users":2,"assets":1,"agents_seen":24}})"
      "\n");
}

TEST(PlanTest, ACollectionGivesOneLinePerRecordWithTheSingleUpsertsBody) {
  const Kept kept = {Write(
      "salesforce", "asset", "",
      R"({"allOrNone":false,"records":[)"
      R"({"Name":"PC2","RAM__c":17179869184,"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":"agent-2","Contact__c":"<x>"},)"
      R"({"Name":"PC1","IsServer__c":true,"ExternalID__c":"agent-1","attributes":{"type":"Asset_RMM__c"}}]})")};
  EXPECT_EQ(
      planText(planOf(kept), 2),
      R"({"service":"salesforce","kind":"asset","id":"agent-1","body":{"IsServer__c":true,"Name":"PC1"}})"
      "\n"
      R"({"service":"salesforce","kind":"asset","id":"agent-2","body":{"Contact__c":"\u003cx\u003e","Name":"PC2","RAM__c":17179869184}})"
      "\n"
      R"({"summary":{"organizations":0,"users":0,"assets":2,"agents_seen":2}})"
      "\n");
}

// Departures have kinds of their own, as their writes describe themselves: a user written back
// disabled, an asset marked retired (alone or in a collection); an asset write that keeps it in
// service stays an asset, whatever its body. The summary counts them when the run was asked for
// departures.
TEST(PlanTest, DeparturesArePlannedAsKindsOfTheirOwn) {
  const Kept kept = {
      Write("rmm", "user_disable", "003L", R"({"id":"003L","enable":false})"),
      Write("rmm", "user", "003K", R"({"id":"003K","enable":false})"),
      Write("salesforce", "asset_retirement", "gone-1",
            R"({"RetiredOn__c":"2026-12-17","Retired__c":true})"),
      Write("salesforce", "asset", "here-1",
            R"({"Name":"PC1","Retired__c":false,"RetiredOn__c":null})"),
      Write(
          "salesforce", "asset_retirement", "",
          R"({"allOrNone":false,"records":[)"
          R"({"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":"gone-2","Retired__c":true,"RetiredOn__c":"2026-12-17"}]})"),
      // A write of a kind the plan does not know: left out.
      Write("salesforce", "Asset_RMM__c", "other", R"({"Retired__c":true})"),
  };
  EXPECT_EQ(
      planText(planOf(kept), 1, true),
      R"({"service":"salesforce","kind":"asset","id":"here-1","body":{"Name":"PC1","Retired__c":false,"RetiredOn__c":null}})"
      "\n"
      R"({"service":"salesforce","kind":"asset_retirement","id":"gone-1","body":{"RetiredOn__c":"2026-12-17","Retired__c":true}})"
      "\n"
      R"({"service":"salesforce","kind":"asset_retirement","id":"gone-2","body":{"RetiredOn__c":"2026-12-17","Retired__c":true}})"
      "\n"
      R"({"service":"rmm","kind":"user","id":"003K","body":{"id":"003K","enable":false}})"
      "\n"
      R"({"service":"rmm","kind":"user_disable","id":"003L","body":{"id":"003L","enable":false}})"
      "\n"
      R"({"summary":{"organizations":0,"users":1,"assets":1,"agents_seen":1,"asset_retirements":2,"user_disables":1}})"
      "\n");
}

TEST(PlanTest, KeptWritesAreAnsweredAsSuccesses) {
  auto collection = dryRunAnswer(
      "salesforce",
      Described("asset", "",
                R"({"allOrNone":false,"records":[{"ExternalID__c":"a"},{"ExternalID__c":"b"}]})"));
  EXPECT_EQ(collection.status, 200);
  EXPECT_EQ(collection.body, R"([{"id":"","success":true,"errors":[],"created":false},)"
                             R"({"id":"","success":true,"errors":[],"created":false}])");
  auto single = dryRunAnswer("salesforce", Described("asset", "a", "{}"));
  EXPECT_EQ(single.status, 204);
  EXPECT_EQ(single.body, "");
  EXPECT_EQ(dryRunAnswer("rmm", Described("organization", "1", "{}")).status, 200);
  const auto teams = dryRunAnswer("teams", Described("", "", "{}"));
  EXPECT_EQ(teams.status, 200);
  EXPECT_EQ(teams.body, "1");
}

TEST(PlanTest, NothingKeptIsASummaryOnly) {
  EXPECT_EQ(planText({}, 0),
            R"({"summary":{"organizations":0,"users":0,"assets":0,"agents_seen":0}})"
            "\n");
}

// A file is replaced whole and is its owner's only; what is not a regular file (a FIFO, a device,
// /dev/stdout) is written in place, never replaced by a rename over it.
TEST(PlanTest, APlanFileIsReplacedWholeAndAFifoIsWrittenThrough) {
  std::string dir = (std::filesystem::temp_directory_path() / "plan-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/plan.jsonl";
  std::ofstream(file) << "an older and longer plan\n";
  ASSERT_TRUE(writePlan(file, "new\n"));
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] {
    std::ifstream pipe(fifo);
    std::getline(pipe, read);
  });
  EXPECT_TRUE(writePlan(fifo, "through the pipe\n"));
  reader.join();
  EXPECT_EQ(read, "through the pipe");
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_FALSE(writePlan(dir + "/no/such/dir/plan.jsonl", "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindlesync
