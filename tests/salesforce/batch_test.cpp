// Assets upserted in collection requests: the request's body, the outcome of each record, the
// second attempt without the contact, and the contacts of every account read at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "larkspur/collections.hpp"
#include "platform/json.hpp"
#include "platform/json_decode.hpp"
#include "salesforce/fixture.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/upsertBatch.hpp"

namespace salesforce {
namespace {

using platform::json::Value;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr char kCollectionPath[] =
    "/services/data/v51.0/composite/sobjects/Asset_RMM__c/ExternalID__c";

Asset AssetOf(const std::string& id, const std::string& contact) {
  Asset a;
  a.ID = id;
  a.UserID = contact;
  a.Hostname = "PC-" + id;
  a.RAM = 8;
  a.IsServer = id == "agent-2";
  return a;
}

// A collection endpoint that refuses the records whose contact is in `refused` (and every
// record of a request while `failWhole` is set) and keeps each record it accepted.
class Collections {
 public:
  std::set<std::string> refused;
  int failWhole = 0;  // requests answered 500 before the endpoint works

  void Serve(testsupport::LoopbackServer& server) {
    server.Handle(
        "PATCH", kCollectionPath, [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          if (failWhole > 0) {
            --failWhole;
            res.status = 500;
            res.set_content(R"([{"message":"try later","errorCode":"SERVER_UNAVAILABLE"}])",
                            "application/json");
            return;
          }
          Value body;
          ASSERT_TRUE(platform::json::Decode(req.body, body)) << req.body;
          const auto& object = *body.AsObject();
          ASSERT_NE(object.at("allOrNone").AsBool(), nullptr);
          EXPECT_FALSE(*object.at("allOrNone").AsBool());
          std::string answer = "[";
          for (const Value& record : *object.at("records").AsArray()) {
            const auto& fields = *record.AsObject();
            const std::string id = *fields.at("ExternalID__c").AsString();
            const std::string contact = *fields.at("Contact__c").AsString();
            const bool ok = !refused.count(contact);
            if (ok) kept_[id] = record;
            if (answer.size() > 1) answer += ",";
            answer +=
                ok ? R"({"id":"a0X)" + id + R"(","success":true,"errors":[],"created":true})"
                   : R"({"success":false,"errors":[{"statusCode":"FIELD_INTEGRITY_EXCEPTION",)"
                     R"("message":"Contact ID: id value of incorrect type","fields":["Contact__c"]}],"created":false})";
          }
          res.set_content(answer + "]", "application/json");
        });
  }

  // The records written so far. Read under the lock: the server's threads wrote them.
  std::map<std::string, Value> Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> kept_;
};

class BatchTest : public sftest::SalesforceTest {
 protected:
  std::vector<size_t> RecordsPerRequest() const {
    std::vector<size_t> out;
    for (const auto& r : server_.Requests()) {
      Value body;
      if (!platform::json::Decode(r.body, body) || body.AsObject() == nullptr) continue;
      out.push_back(body.AsObject()->at("records").AsArray()->size());
    }
    return out;
  }
};

TEST_F(BatchTest, EachRecordIsTheSingleUpsertsFieldsWithItsTypeAndExternalId) {
  larkspur::SObject record = assetRecord(AssetOf("agent-1", "003C1"), "001A");
  auto body = larkspur::collectionBody({record}, false);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body,
            R"({"allOrNone":false,"records":[{"CPU__c":"","Compte__c":"001A","Contact__c":"003C1",)"
            R"("Disk__c":0,"Domain__c":"","ExternalID__c":"agent-1",)"
            R"("InstalledDate__c":"1990-10-15T00:00:00Z","IsServer__c":false,)"
            R"("LastBootTime__c":"1990-10-15T00:00:00Z","LastReport__c":"1990-10-15T00:00:00Z",)"
            R"("Model__c":"","Name":"PC-agent-1","OSCategory__c":"","OSName__c":"",)"
            R"("OSVersion__c":"","PublicIP__c":"","RAM__c":8,"RebootNeeded__c":false,)"
            R"("Serial__c":"","Usernames__c":"","Vendor__c":"","VersionAgent__c":"",)"
            R"("attributes":{"type":"Asset_RMM__c"}}]})");
}

TEST_F(BatchTest, FullBatchesGoOutAndRefusedContactsAreRetriedWithout) {
  Collections service;
  service.refused = {"003BAD"};
  service.Serve(server_);
  AssetBatch batch(2);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("agent-2", "003BAD"), "001A");  // fills the batch: sent
  EXPECT_EQ(server_.RequestCount(), 1u);
  batch.Add(AssetOf("agent-3", ""), "001B");
  batch.Add(AssetOf("agent-4", "003BAD"), "001B");  // the second retry fills the retry batch
  batch.Add(AssetOf("agent-5", "003C5"), "001B");
  batch.Finish();

  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2, 2, 2, 1));
  EXPECT_EQ(batch.Written(), 5);
  EXPECT_EQ(batch.Failed(), 0);
  const auto kept = service.Kept();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(*kept.at("agent-2").AsObject()->at("Contact__c").AsString(), "");
  EXPECT_EQ(*kept.at("agent-1").AsObject()->at("Contact__c").AsString(), "003C1");
  EXPECT_EQ(*kept.at("agent-4").AsObject()->at("Compte__c").AsString(), "001B");
  EXPECT_THAT(
      PlainLines(),
      ElementsAre("[larkspur] failed to upsert Asset_RMM__c agent-2: FIELD_INTEGRITY_EXCEPTION "
                  "Contact ID: id value of incorrect type",
                  "[larkspur] failed to upsert Asset_RMM__c agent-4: FIELD_INTEGRITY_EXCEPTION "
                  "Contact ID: id value of incorrect type"));
}

TEST_F(BatchTest, AFailedRequestFailsEachRecordOnceThenTheRetryDecides) {
  Collections service;
  service.failWhole = 1;
  service.Serve(server_);
  AssetBatch batch(3);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("agent-2", "003C2"), "001A");
  batch.Finish();
  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2, 2));  // refused whole, then retried whole
  EXPECT_EQ(batch.Written(), 2);
  const auto kept = service.Kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(*kept.at("agent-1").AsObject()->at("Contact__c").AsString(), "");
  const auto lines = PlainLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("failed to upsert Asset_RMM__c agent-") !=
                                       std::string::npos &&
                                   l.find("SERVER_UNAVAILABLE try later") != std::string::npos;
                          }),
            2);
}

TEST_F(BatchTest, BothAttemptsFailingLosesTheRecord) {
  Collections service;
  service.failWhole = 2;
  service.Serve(server_);
  AssetBatch batch(200);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  Asset unnamed = AssetOf("", "003C1");  // refused before sending, on both attempts
  batch.Add(unnamed, "001A");
  batch.Finish();
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(batch.Written(), 0);
  EXPECT_EQ(batch.Failed(), 2);
  const auto lines = PlainLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[larkspur] required fields are missing"), 2);
}

TEST_F(BatchTest, AllContactsAreGroupedByAccount) {
  server_.Handle(
      "GET", "/services/data/v51.0/query", [](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_param_value("q"), std::string(allContactsQuery));
        res.set_content(
            R"({"totalSize":3,"done":false,"nextRecordsUrl":"/services/data/v51.0/query/01g-2000",)"
            R"("records":[{"Id":"003A1","AccountId":"001A","LastName":"Durand","Email":"a@x.fr"},)"
            R"({"Id":"003B1","AccountId":"001B","LastName":"Martin","Title":"DSI"}]})",
            "application/json");
      });
  server_.Handle("GET", "/services/data/v51.0/query/01g-2000",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(R"({"totalSize":3,"done":true,)"
                                   R"("records":[{"Id":"003A2","AccountId":"001A"}]})",
                                   "application/json");
                 });
  const auto byAccount = GetAllContacts();
  ASSERT_EQ(byAccount.size(), 2u);
  ASSERT_EQ(byAccount.at("001A").size(), 2u);
  EXPECT_EQ(byAccount.at("001A").at("003A1").OrgID, "001A");
  EXPECT_EQ(byAccount.at("001A").at("003A1").Email, "a@x.fr");
  EXPECT_EQ(byAccount.at("001B").at("003B1").Function, "DSI");
  EXPECT_THAT(std::string(allContactsQuery), HasSubstr("Department, AccountId FROM Contact"));
  EXPECT_EQ(std::string(allContactsQuery).find("AccountId = '"), std::string::npos);
}

}  // namespace
}  // namespace salesforce
