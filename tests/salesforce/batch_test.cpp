// Assets upserted in collection requests: the request's body, the outcome of each record, the
// second attempt without the contact, and the contacts of every account read at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "larkspur/collections.hpp"
#include "platform/http/transport.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/stop.hpp"
#include "salesforce/assetWriter.hpp"
#include "salesforce/fixture.hpp"
#include "salesforce/listAccounts.hpp"

namespace salesforce {
namespace {

using platform::json::Value;
using testing::ElementsAre;
using testing::HasSubstr;

// Records written, by the first attempt or the second.
std::int64_t Written(const AssetTally& writes) {
  return writes.ok.load() + writes.withoutContact.load();
}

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
  // Taken once more, so that what the server's threads wrote is ordered before it goes.
  ~Collections() { std::lock_guard lock(mu_); }

  std::set<std::string> refused;
  int failWhole = 0;  // requests answered 500 before the endpoint works
  // External Id -> tries refused with UNABLE_TO_LOCK_ROW before the record is taken.
  std::map<std::string, int> locked;

  void Serve(testsupport::LoopbackServer& server) {
    server.Handle("PATCH", kCollectionPath, [this](const httplib::Request& req, httplib::Response& res) {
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
        sent_.push_back({id, contact});
        if (answer.size() > 1) answer += ",";
        if (locked[id] > 0) {
          --locked[id];
          answer +=
              R"({"success":false,"errors":[{"statusCode":"UNABLE_TO_LOCK_ROW","message":)"
              R"("unable to obtain exclusive access to this record","fields":[]}],"created":false})";
          continue;
        }
        const bool ok = !refused.count(contact);
        if (ok) kept_[id] = record;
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
  // Every record received, as its external Id and contact, in order.
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> kept_;
  std::vector<std::pair<std::string, std::string>> sent_;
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
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(2), writes);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("agent-2", "003BAD"), "001A");  // fills the batch: sent
  EXPECT_EQ(server_.RequestCount(), 1u);
  batch.Add(AssetOf("agent-3", ""), "001B");
  batch.Add(AssetOf("agent-4", "003BAD"), "001B");  // the second retry fills the retry batch
  batch.Add(AssetOf("agent-5", "003C5"), "001B");
  batch.Finish();

  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2, 2, 2, 1));
  EXPECT_EQ(Written(writes), 5);
  EXPECT_EQ(writes.failed.load(), 0);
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

// A fault of the request says nothing about its records: none goes out again without its
// contact, whose link an earlier run may have written.
TEST_F(BatchTest, AFailedRequestFailsItsRecordsAndKeepsTheirContacts) {
  Collections service;
  service.failWhole = 1;
  service.Serve(server_);
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(3), writes);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("agent-2", "003C2"), "001A");
  batch.Finish();
  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2));
  EXPECT_EQ(Written(writes), 0);
  EXPECT_EQ(writes.failed.load(), 2);
  EXPECT_TRUE(service.Kept().empty());
  const auto lines = PlainLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("failed to upsert Asset_RMM__c agent-") !=
                                       std::string::npos &&
                                   l.find("SERVER_UNAVAILABLE try later") != std::string::npos;
                          }),
            2);
}

// A record refused because another process held its lock is not refused for itself: it goes
// again as it was, its contact included, in a later request, after the wait a failed request
// gets before its retry; once the retries are spent, or when no wait is allowed (the budget
// spent, a stop), it fails, and the contact link an earlier run wrote stays.
TEST_F(BatchTest, ALockedRecordIsSentAgainAsItWasWithinTheRetries) {
  struct Case {
    const char* what;
    int locks;
    bool mayWait;
    std::vector<int> waits;  // the retry numbers waited for
    std::int64_t written;
  };
  const Case cases[] = {
      {"locked once", 1, true, {0}, 2},
      {"locked three times", 3, true, {0, 1, 2}, 2},
      {"locked four times: the retries are spent", 4, true, {0, 1, 2}, 1},
      {"no wait allowed", 1, false, {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LoopbackServer server;
    Collections service;
    service.locked = {{"agent-1", c.locks}};
    service.Serve(server);
    Cli->instanceURL = server.BaseURL();
    std::vector<int> waits;
    AssetTally writes;
    AssetWriter batch(Cli.get(), WritePolicy::Fleet(2), writes, nullptr, [&](int retry) {
      waits.push_back(retry);
      return c.mayWait;
    });
    batch.Add(AssetOf("agent-1", "003C1"), "001A");
    batch.Add(AssetOf("agent-2", "003C2"), "001A");
    batch.Finish();
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(Written(writes), c.written);
    EXPECT_EQ(writes.failed.load(), 2 - c.written);
    // Every try of the locked record carried its contact: none went out without it.
    const int tries = std::min(c.locks, c.mayWait ? 3 : 0) + 1;
    std::vector<std::pair<std::string, std::string>> expected = {{"agent-1", "003C1"},
                                                                 {"agent-2", "003C2"}};
    for (int i = 1; i < tries; ++i) expected.push_back({"agent-1", "003C1"});
    EXPECT_EQ(service.Sent(), expected);
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(tries));
    EXPECT_EQ(service.Kept().count("agent-1"), c.written == 2 ? 1u : 0u);
  }
}

TEST_F(BatchTest, ARecordWithoutExternalIdIsRefusedUnsentOnBothAttempts) {
  Collections service;
  service.Serve(server_);
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(200), writes);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("", "003C1"), "001A");
  batch.Finish();
  EXPECT_THAT(RecordsPerRequest(), ElementsAre(1));
  EXPECT_EQ(Written(writes), 1);
  EXPECT_EQ(writes.failed.load(), 1);
  const auto lines = PlainLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[larkspur] required fields are missing"), 2);
}

TEST_F(BatchTest, WithoutASessionEveryRecordIsRefusedUnsent) {
  AssetTally writes;
  AssetWriter batch(nullptr, WritePolicy::Fleet(2), writes);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Finish();
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(writes.failed.load(), 1);
}

// A malformed answer that is still malformed after the transport's retries fails the request.
TEST_F(BatchTest, AnAnswerOfTheWrongShapeFailsTheRequest) {
  struct Case {
    const char* what;
    std::string answer;
  };
  const std::string ok = R"({"id":"a0X1","success":true,"errors":[],"created":true})";
  for (const Case& c : std::vector<Case>{
           {"one result for two records", "[" + ok + "]"},
           {"three results for two records", "[" + ok + "," + ok + "," + ok + "]"},
           {"not a list", R"({"success":true})"},
           {"success missing", "[" + ok + R"(,{"id":"a0X2","errors":[]}])"},
           {"success not a boolean", "[" + ok + R"(,{"id":"a0X2","success":"true"}])"},
           {"a failure without its errors", "[" + ok + R"(,{"success":false,"errors":[]}])"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(larkspur::wellFormedAnswer(c.answer, 2));
    testsupport::LoopbackServer server;
    server.Handle("PATCH", kCollectionPath, [&c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.answer, "application/json");
    });
    Cli->instanceURL = server.BaseURL();
    AssetTally writes;
    AssetWriter batch(Cli.get(), WritePolicy::Fleet(2), writes);
    batch.Add(AssetOf("agent-1", "003C1"), "001A");
    batch.Add(AssetOf("agent-2", "003C2"), "001A");
    batch.Finish();
    EXPECT_EQ(server.RequestCount(), 1u);  // no second attempt without the contacts
    EXPECT_EQ(Written(writes), 0);
    EXPECT_EQ(writes.failed.load(), 2);
  }
  EXPECT_TRUE(larkspur::wellFormedAnswer(
      "[" + ok + R"(,{"success":false,"errors":[{"statusCode":"X","message":"m","fields":[]}]}])",
      2));
}

// The same agent under two accounts: the record of the account later in the account list (the
// greater Id) is the one written, once, whichever account came first.
TEST_F(BatchTest, AnIdListedTwiceIsWrittenOnceWithTheLaterAccountsRecord) {
  Collections service;
  service.Serve(server_);
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(200), writes);
  batch.Add(AssetOf("agent-1", "003C1"), "001B");
  batch.Add(AssetOf("agent-1", "003C9"), "001A");  // earlier account: dropped
  batch.Add(AssetOf("agent-2", "003C2"), "001A");
  batch.Add(AssetOf("agent-2", "003C8"), "001C");  // later account: replaces
  batch.Finish();
  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2));
  const auto kept = service.Kept();
  EXPECT_EQ(*kept.at("agent-1").AsObject()->at("Compte__c").AsString(), "001B");
  EXPECT_EQ(*kept.at("agent-2").AsObject()->at("Compte__c").AsString(), "001C");
  EXPECT_EQ(*kept.at("agent-2").AsObject()->at("Contact__c").AsString(), "003C8");
  const auto warnings = sftest::Messages(leveled_.Text(), "[WARN]");
  EXPECT_THAT(warnings, ElementsAre("Agent 'agent-1' is listed under the accounts '001A' and "
                                    "'001B': only the record of '001B' is written",
                                    "Agent 'agent-2' is listed under the accounts '001A' and "
                                    "'001C': only the record of '001C' is written"));
}

// With the records as the org held them: an asset its record already holds is not sent, unless
// another account's record of the same Id was queued in this run (the org may hold that one by
// the time this one would be skipped).
TEST_F(BatchTest, AnAssetItsRecordHoldsIsNotSentUnlessAnotherAccountsWentBefore) {
  Collections service;
  service.Serve(server_);
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(200), writes);
  const auto held = [](const Asset& asset, const std::string& orgID) {
    HeldAsset h;
    h.record = assetOf(asset, orgID);
    return h;
  };
  const Asset same = AssetOf("agent-1", "0035E00001Ct001");
  const HeldAsset heldSame = held(same, "001A");
  batch.Add(same, "001A", &heldSame);  // held as it would be written: not sent
  const Asset edited = AssetOf("agent-2", "0035E00001Ct002");
  HeldAsset heldEdited = held(edited, "001A");
  heldEdited.record.Name = "edited by hand";
  batch.Add(edited, "001A", &heldEdited);
  // agent-3: the earlier account's record goes first, so the later one, though the org held it,
  // is written too.
  const Asset moved = AssetOf("agent-3", "0035E00001Ct003");
  const HeldAsset heldMoved = held(moved, "001C");
  batch.Add(moved, "001B");
  batch.Add(moved, "001C", &heldMoved);
  batch.Finish();
  EXPECT_EQ(writes.unchanged.load(), 1);
  EXPECT_EQ(writes.ok.load(), 2);
  const auto kept = service.Kept();
  EXPECT_EQ(kept.count("agent-1"), 0u);
  EXPECT_EQ(*kept.at("agent-2").AsObject()->at("Name").AsString(), "PC-agent-2");
  EXPECT_EQ(*kept.at("agent-3").AsObject()->at("Compte__c").AsString(), "001C");
}

TEST_F(BatchTest, AStoppingRunKeepsFullRequestsForTheEnd) {
  Collections service;
  service.Serve(server_);
  auto stop = std::make_shared<platform::StopSignal>();
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(2), writes, stop);
  stop->Request(15);
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Add(AssetOf("agent-2", "003C2"), "001A");
  batch.Add(AssetOf("agent-3", "003C3"), "001A");
  EXPECT_EQ(server_.RequestCount(), 0u);
  stop->QueuedMayGo();
  batch.Finish();
  EXPECT_THAT(RecordsPerRequest(), ElementsAre(2, 1));
  EXPECT_EQ(Written(writes), 3);
}

// With one record per request the single upsert carries it: a refusal of the record is followed
// by the attempt without the contact, a failure of the request is not.
TEST_F(BatchTest, OneRecordPerRequestGoesThroughTheSingleUpsert) {
  std::mutex mu;
  std::vector<std::string> contacts;
  server_.Handle("PATCH", "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/.+",
                 [&](const httplib::Request& req, httplib::Response& res) {
                   Value body;
                   ASSERT_TRUE(platform::json::Decode(req.body, body));
                   const std::string contact = *body.AsObject()->at("Contact__c").AsString();
                   std::lock_guard lock(mu);
                   contacts.push_back(contact);
                   if (contact == "003BAD") {
                     res.status = 400;
                     res.set_content(
                         R"([{"message":"bad","errorCode":"FIELD_INTEGRITY_EXCEPTION"}])",
                         "application/json");
                   } else if (contact == "003DOWN") {
                     res.status = 500;
                     res.set_content(R"([{"message":"down","errorCode":"UNKNOWN_EXCEPTION"}])",
                                     "application/json");
                   } else {
                     res.status = 204;
                   }
                 });
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(1), writes);
  batch.Add(AssetOf("agent-1", "003BAD"), "001A");
  batch.Add(AssetOf("agent-2", "003DOWN"), "001A");
  batch.Add(AssetOf("agent-3", "003C3"), "001A");
  batch.Finish();
  {
    std::lock_guard lock(mu);  // written by the server's threads
    EXPECT_THAT(contacts, ElementsAre("003BAD", "", "003DOWN", "003C3"));
  }
  EXPECT_EQ(Written(writes), 2);
  EXPECT_EQ(writes.failed.load(), 1);
}

// The single upsert tells a lock from a refusal of the record alike.
TEST_F(BatchTest, ALockedRecordGoesAgainWithItsContactThroughTheSingleUpsert) {
  std::mutex mu;
  std::vector<std::string> contacts;
  server_.Handle("PATCH", "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/agent-1",
                 [&](const httplib::Request& req, httplib::Response& res) {
                   Value body;
                   ASSERT_TRUE(platform::json::Decode(req.body, body));
                   std::lock_guard lock(mu);
                   contacts.push_back(*body.AsObject()->at("Contact__c").AsString());
                   if (contacts.size() == 1) {
                     res.status = 400;
                     res.set_content(R"([{"message":"unable to obtain exclusive access to this )"
                                     R"(record","errorCode":"UNABLE_TO_LOCK_ROW"}])",
                                     "application/json");
                   } else {
                     res.status = 204;
                   }
                 });
  int waits = 0;
  AssetTally writes;
  AssetWriter batch(Cli.get(), WritePolicy::Fleet(1), writes, nullptr,
                    [&waits](int) { return ++waits > 0; });
  batch.Add(AssetOf("agent-1", "003C1"), "001A");
  batch.Finish();
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(contacts, ElementsAre("003C1", "003C1"));
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(Written(writes), 1);
  EXPECT_EQ(writes.failed.load(), 0);
}

TEST(TransientRecordErrors, OnlyTheCodesSalesforceSaysPass) {
  EXPECT_TRUE(transientRecordError("UNABLE_TO_LOCK_ROW"));
  for (const char* code : {"FIELD_INTEGRITY_EXCEPTION", "STRING_TOO_LONG", "DUPLICATE_VALUE",
                           "UNKNOWN_EXCEPTION", "unable_to_lock_row", ""}) {
    EXPECT_FALSE(transientRecordError(code)) << code;
  }
}

// Many workers adding at once, through a scripted transport: no request carries more records
// than the batch size, and every record goes out exactly once.
TEST(BatchHammerTest, EveryRequestHoldsAtMostTheSizeAndEveryRecordGoesOnce) {
  class Scripted final : public platform::http::Transport {
   public:
    platform::http::Result Send(platform::http::Service,
                                const platform::http::Request& r) override {
      Value body;
      EXPECT_TRUE(platform::json::Decode(r.body.value_or(""), body));
      const auto& records = *body.AsObject()->at("records").AsArray();
      std::string answer = "[";
      {
        std::lock_guard lock(mu);
        sizes.push_back(records.size());
        for (const Value& record : records)
          ++sent[*record.AsObject()->at("ExternalID__c").AsString()];
      }
      for (size_t i = 0; i < records.size(); ++i) {
        answer +=
            std::string(i ? "," : "") + R"({"id":"a","success":true,"errors":[],"created":true})";
      }
      platform::http::Response res;
      res.status = 200;
      res.body = answer + "]";
      return res;
    }
    std::mutex mu;
    std::vector<size_t> sizes;
    std::map<std::string, int> sent;
  };
  auto scripted = std::make_shared<Scripted>();
  auto client = larkspur::NewClient("https://login.example.invalid", "cid", "51.0", scripted);
  client->sessionID = "00D!SESSION";
  client->instanceURL = "https://sf.example.invalid";
  platform::StringOutput quiet;
  platform::ScopedLogCapture capture(&quiet, &quiet);
  constexpr int kThreads = 16;
  constexpr int kPerThread = 250;
  for (size_t size : {2u, 7u, 200u}) {
    SCOPED_TRACE(size);
    scripted->sizes.clear();
    scripted->sent.clear();
    AssetTally writes;
    AssetWriter batch(client.get(), WritePolicy::Fleet(size), writes);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&batch, t] {
        for (int i = 0; i < kPerThread; ++i) {
          batch.Add(AssetOf("agent-" + std::to_string(t) + "-" + std::to_string(i), ""),
                    "001A" + std::to_string(t));
        }
      });
    }
    for (auto& t : threads) t.join();
    batch.Finish();
    EXPECT_EQ(scripted->sent.size(), size_t{kThreads * kPerThread});
    for (const auto& [id, times] : scripted->sent) EXPECT_EQ(times, 1) << id;
    for (size_t n : scripted->sizes) EXPECT_LE(n, size);
    EXPECT_EQ(Written(writes), kThreads * kPerThread);
  }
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
  const auto all = GetAllContacts(*Cli);
  ASSERT_TRUE(all);
  const auto& byAccount = *all;
  ASSERT_EQ(byAccount.size(), 2u);
  ASSERT_EQ(byAccount.at("001A").size(), 2u);
  EXPECT_EQ(byAccount.at("001A").at("003A1").OrgID, "001A");
  EXPECT_EQ(byAccount.at("001A").at("003A1").Email, "a@x.fr");
  EXPECT_EQ(byAccount.at("001B").at("003B1").Function, "DSI");
  EXPECT_THAT(std::string(allContactsQuery), HasSubstr("Department, AccountId FROM Contact"));
  EXPECT_EQ(std::string(allContactsQuery).find("AccountId = '"), std::string::npos);
}

// A part of the answer would leave some accounts without some of their contacts: nothing.
TEST_F(BatchTest, AFailedPageOfAllContactsGivesNothing) {
  server_.Handle("GET", "/services/data/v51.0/query",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(R"({"totalSize":3,"done":false,)"
                                   R"("nextRecordsUrl":"/services/data/v51.0/query/01g-2000",)"
                                   R"("records":[{"Id":"003A1","AccountId":"001A"}]})",
                                   "application/json");
                 });
  server_.Handle("GET", "/services/data/v51.0/query/01g-2000",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.status = 500;
                   res.set_content(R"([{"message":"down","errorCode":"UNKNOWN_EXCEPTION"}])",
                                   "application/json");
                 });
  EXPECT_FALSE(GetAllContacts(*Cli));
  EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
}  // namespace salesforce
