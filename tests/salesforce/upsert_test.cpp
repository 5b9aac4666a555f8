/*
 * Drives UpsertAsset against a local HTTP server and checks both what it sends and what it
 * reports. Each test first sets how the server answers PATCH requests, then upserts an asset, then
 * reads back the recorded requests, in order of arrival, and the log lines. The expected JSON is
 * written out as whole bodies where the exact bytes matter, and read by key where one field is at
 * stake. Together the tests pin the floor for dates, the one retry after a failure and the
 * dropping of the contact on that retry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "salesforce/fixture.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The agent's ID is appended as the last segment, and the server finds the record by it.
constexpr char kPath[] = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";

platform::DateTime At(const char* text) {
  // A text that does not parse fails the test and yields a default date, so the empty result is
  // not dereferenced.
  auto t = platform::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : platform::DateTime{};
}

Asset FullAsset() {
  Asset a;
  a.SalesForceID = "a0X000000000001";  // never sent
  a.ID = "agent-1";
  a.UserID = "0035g00000ABCDEF";
  a.Hostname = "PC-ACCUEIL";
  a.Domain = "dupont.local";
  a.CPU = "Intel(R) Core(TM) i5-8500";
  // This is 2^34, which does not fit in 32 bits, so a narrowing anywhere on the way to the JSON
  // would show.
  a.RAM = 17179869184;
  a.Disk = 512110190592;
  a.Vendor = "Dell Inc.";
  a.Model = "OptiPlex 3060";
  a.Serial = "7XK2Q";
  a.OSName = "Windows 10 Pro";
  a.OSVersion = "10.0.19045";
  a.OSCategory = "workstation";
  a.IsServer = false;
  a.Usernames = "anne|bob";
  a.RebootNeeded = true;
  a.InstalledDate = platform::DateTime{};              // not given: the floor
  a.LastBootTime = At("1990-10-14T23:59:59Z");         // before the floor
  a.LastReport = At("2023-06-01T08:30:00.250+02:00");  // fraction trimmed
  a.PublicIP = "203.0.113.7";
  a.VersionAgent = "2.4.1";
  return a;
}

// The base fixture supplies the server, the logged-in client and the captured log lines. The
// helpers here set the answer and read back the bodies that were sent.
class UpsertTest : public sftest::SalesforceTest {
 protected:
  // Answers every upsert with `status` and `body`; a refusal carries a JSON error.
  void Answer(int status, std::string body = "") {
    // The status and body are captured by copy because the handler runs when requests come in,
    // after Answer has returned.
    server_.Handle("PATCH", ".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.body);
    return out;
  }

  // The text the body holds under `key`.
  static std::string Member(const std::string& body, const std::string& key) {
    // Each way of not finding the text returns a marker of its own instead of failing hard, so the
    // caller's comparison fails and its message says which case it was.
    platform::json::Value v;
    EXPECT_TRUE(platform::json::Decode(body, v)) << body;
    const auto* object = v.AsObject();
    if (object == nullptr) return "<not an object>";
    auto it = object->find(key);
    if (it == object->end()) return "<missing>";
    const auto* text = it->second.AsString();
    return text != nullptr ? *text : "<not text>";
  }
};

TEST_F(UpsertTest, SendsEveryFieldOnce) {
  Answer(201, R"({"id":"a0X5g000001","success":true,"errors":[]})");
  EXPECT_EQ(UpsertAsset(*Cli, FullAsset(), "0015g00000XyZaBAAV"), UpsertOutcome::written);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto r = server_.LastRequest();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, std::string(kPath) + "agent-1");
  EXPECT_EQ(r.Header("Authorization"), "Bearer 00D!SESSION");
  // The body is compared as one text, which also pins the key order and the number format. The
  // agent's ID appears in the path only. Both early dates come out as the floor, and the fraction
  // .250 is written .25.
  EXPECT_EQ(r.body,
            R"({"CPU__c":"Intel(R) Core(TM) i5-8500","Compte__c":"0015g00000XyZaBAAV",)"
            R"("Contact__c":"0035g00000ABCDEF","Disk__c":512110190592,)"
            R"("Domain__c":"dupont.local","InstalledDate__c":"1990-10-15T00:00:00Z",)"
            R"("IsServer__c":false,"LastBootTime__c":"1990-10-15T00:00:00Z",)"
            R"("LastReport__c":"2023-06-01T08:30:00.25+02:00","Model__c":"OptiPlex 3060",)"
            R"("Name":"PC-ACCUEIL","OSCategory__c":"workstation","OSName__c":"Windows 10 Pro",)"
            R"("OSVersion__c":"10.0.19045","PublicIP__c":"203.0.113.7","RAM__c":17179869184,)"
            R"("RebootNeeded__c":true,"Serial__c":"7XK2Q","Usernames__c":"anne|bob",)"
            R"("Vendor__c":"Dell Inc.","VersionAgent__c":"2.4.1"})");
  EXPECT_THAT(PlainLines(), IsEmpty());
}

TEST_F(UpsertTest, EmptyFieldsAreSentToo) {
  Answer(204);
  // Only the ID and the last report are set. The other fields must still appear, as "", 0 or
  // false, and the two unset dates as the floor.
  Asset a;
  a.ID = "agent-2";
  a.LastReport = At("2024-01-01T00:00:00Z");
  UpsertAsset(*Cli, a, "");
  EXPECT_THAT(Bodies(),
              ElementsAre(R"({"CPU__c":"","Compte__c":"","Contact__c":"","Disk__c":0,)"
                          R"("Domain__c":"","InstalledDate__c":"1990-10-15T00:00:00Z",)"
                          R"("IsServer__c":false,"LastBootTime__c":"1990-10-15T00:00:00Z",)"
                          R"("LastReport__c":"2024-01-01T00:00:00Z","Model__c":"","Name":"",)"
                          R"("OSCategory__c":"","OSName__c":"","OSVersion__c":"",)"
                          R"("PublicIP__c":"","RAM__c":0,"RebootNeeded__c":false,)"
                          R"("Serial__c":"","Usernames__c":"","Vendor__c":"",)"
                          R"("VersionAgent__c":""})"));
}

TEST_F(UpsertTest, DatesBeforeTheFloorAreRaisedToIt) {
  struct Case {
    const char* in;
    const char* sent;
  };
  Answer(204);
  // Dates are compared as instants, not as text. 01:00+02:00 on the 15th is 23:00 UTC on the 14th,
  // so it is raised; 23:30-01:00 on the 14th is 00:30 UTC on the 15th, so it stays. A date that is
  // kept keeps its offset.
  for (const Case& c : std::vector<Case>{
           {"0001-01-01T00:00:00Z", "1990-10-15T00:00:00Z"},
           {"1990-10-14T23:59:59.999999999Z", "1990-10-15T00:00:00Z"},
           {"1990-10-15T00:00:00Z", "1990-10-15T00:00:00Z"},
           // The same instant as the floor, kept with its offset.
           {"1990-10-15T02:00:00+02:00", "1990-10-15T02:00:00+02:00"},
           // Later as a text, earlier as an instant.
           {"1990-10-15T01:00:00+02:00", "1990-10-15T00:00:00Z"},
           {"1990-10-14T23:30:00-01:00", "1990-10-14T23:30:00-01:00"},
           {"2023-06-01T08:30:00.250+02:00", "2023-06-01T08:30:00.25+02:00"},
       }) {
    // Forgets the previous case's request, so that the count and the last request below belong to
    // this date alone.
    server_.ClearRequests();
    Asset a;
    a.ID = "agent-3";
    a.InstalledDate = At(c.in);
    a.LastBootTime = At(c.in);
    a.LastReport = At(c.in);
    UpsertAsset(*Cli, a, "001");
    ASSERT_EQ(server_.RequestCount(), 1u) << c.in;
    const std::string body = server_.LastRequest().body;
    for (const char* key : {"InstalledDate__c", "LastBootTime__c", "LastReport__c"}) {
      EXPECT_EQ(Member(body, key), c.sent) << c.in << " " << key;
    }
  }
}

TEST_F(UpsertTest, ARefusedContactIsDroppedOnTheOneRetry) {
  // The org refuses the unknown contact and accepts the record without it.
  server_.Handle("PATCH", ".*", [](const httplib::Request& req, httplib::Response& res) {
    // The answer depends on the body and not on a counter: a request that does not carry an empty
    // contact is refused, whichever attempt it is.
    if (req.body.find(R"("Contact__c":"")") == std::string::npos) {
      res.status = 400;
      res.set_content(R"([{"message":"Contact ID: id value of incorrect type",)"
                      R"("errorCode":"MALFORMED_ID"}])",
                      "application/json");
      return;
    }
    res.status = 204;
  });
  EXPECT_EQ(UpsertAsset(*Cli, FullAsset(), "001"), UpsertOutcome::writtenWithoutContact);
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Member(bodies[0], "Contact__c"), "0035g00000ABCDEF");
  // The second body is derived from the first by emptying the contact, so a change in any other
  // field between the attempts would fail.
  std::string expected = bodies[0];
  const std::string from = R"("Contact__c":"0035g00000ABCDEF")";
  expected.replace(expected.find(from), from.size(), R"("Contact__c":"")");
  EXPECT_EQ(bodies[1], expected);
  const auto requests = server_.Requests();
  EXPECT_EQ(requests[0].target, requests[1].target);
  // The client logged the refusal; the package adds nothing of its own.
  EXPECT_EQ(PlainLines().size(), 3u);
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(UpsertTest, AnyFailureGetsExactlyOneRetry) {
  struct Case {
    int status;
    std::string body;
    size_t requests;
  };
  // A 200 is not enough to count as written: an answer with an empty Id, or one that is not JSON,
  // is retried just as a 500 is.
  for (const Case& c : std::vector<Case>{
           {201, R"({"id":"a0X1","success":true})", 1},
           {204, "", 1},
           {500, R"([{"message":"down","errorCode":"UNKNOWN_EXCEPTION"}])", 2},
           {200, R"({"id":"","success":true})", 2},  // no Id: a failure
           {200, "not json", 2},
       }) {
    server_.ClearRequests();
    Answer(c.status, c.body);
    Asset a = FullAsset();
    a.UserID = "";  // without a contact the two attempts are identical
    UpsertAsset(*Cli, a, "001");
    const auto bodies = Bodies();
    ASSERT_EQ(bodies.size(), c.requests) << c.status << " " << c.body;
    if (bodies.size() == 2) {
      EXPECT_EQ(bodies[0], bodies[1]);
    }
  }
}

TEST_F(UpsertTest, EmptyAgentIdIsRefusedUnsent) {
  Answer(204);
  Asset a = FullAsset();
  a.ID = "";
  // The missing ID is noticed before anything is sent. The retry still takes place and is stopped
  // the same way, hence the same log line twice.
  EXPECT_EQ(UpsertAsset(*Cli, a, "001"), UpsertOutcome::failed);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_THAT(PlainLines(), ElementsAre("[larkspur] required fields are missing",
                                        "[larkspur] required fields are missing"));
}

}  // namespace
}  // namespace salesforce
