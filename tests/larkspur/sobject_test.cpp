#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspur/force.hpp"
#include "larkspur/loopback.hpp"

namespace larkspur {
namespace {

using larkspur_test::ClosedURL;
using larkspur_test::HeaderValues;
using larkspur_test::LoopbackServer;
using larkspur_test::PlainCapture;
using larkspur_test::Reply;
using larkspur_test::Wire;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// A record of the given type, as a caller starts one.
SObject Typed(std::string type) {
  SObject r;
  r.setType(std::move(type));
  return r;
}

TEST(ValueTest, KeepsTheKindItWasGiven) {
  EXPECT_NE(Value(5).As<std::int64_t>(), nullptr);
  EXPECT_NE(Value(std::int64_t{5}).As<std::int64_t>(), nullptr);
  EXPECT_NE(Value(5.0).As<double>(), nullptr);
  EXPECT_NE(Value(true).As<bool>(), nullptr);
  EXPECT_NE(Value("x").As<std::string>(), nullptr);
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_NE(Value(5), Value(5.0));
}

// A record is its fields only: of the given type when one is set, nothing of a session.
TEST(SObjectTest, RecordWithAndWithoutType) {
  SObject typed = Typed("Asset_RMM__c");
  EXPECT_EQ(typed.fields().size(), 1u);
  EXPECT_EQ(typed.InterfaceField("attributes"), Value(SObjectAttributes{"Asset_RMM__c", ""}));
  EXPECT_EQ(typed.Type(), "Asset_RMM__c");

  SObject plain;
  EXPECT_TRUE(plain.fields().empty());
  EXPECT_EQ(plain.Type(), "");
  EXPECT_FALSE(plain.AttributesField());
}

TEST(SObjectTest, TypeOfAQueriedRecord) {
  struct Case {
    Value attributes;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {Table{{"type", "Account"}, {"url", "/sobjects/Account/001"}}, "Account"},
           {Table{{"type", 5.0}}, ""},
           {Table{{"type", nullptr}}, ""},
           {Table{}, ""},
           {Value("Account"), ""},
           {Value(), ""},
       }) {
    SObject r;
    r.Set("attributes", c.attributes);
    EXPECT_EQ(r.Type(), c.type);
  }
  SObject r;
  r.Set("attributes", Table{{"type", "Account"}, {"url", "/u"}});
  EXPECT_EQ(r.AttributesField(), (SObjectAttributes{"Account", "/u"}));
}

TEST(SObjectTest, SetTypeReplacesAQueriedTableAndKeepsItsOwnUrl) {
  SObject queried;
  queried.Set("attributes", Table{{"type", "Account"}, {"url", "/u"}});
  queried.setType("Contact");
  EXPECT_EQ(queried.InterfaceField("attributes"), Value(SObjectAttributes{"Contact", ""}));

  SObject own;
  own.Set("attributes", SObjectAttributes{"Account", "/u"});
  own.setType("Contact");
  EXPECT_EQ(own.InterfaceField("attributes"), Value(SObjectAttributes{"Contact", "/u"}));
}

TEST(SObjectTest, FieldReaders) {
  SObject r;
  r.Set("Count", 5).Set("Name", "Acme").Set("Id", "001").Set("ExternalIDField", "Ext__c");
  EXPECT_EQ(r.StringField("Count"), "");
  EXPECT_EQ(r.InterfaceField("Count"), Value(5));
  EXPECT_EQ(r.StringField("Name"), "Acme");
  EXPECT_EQ(r.StringField("Missing"), "");
  EXPECT_TRUE(r.InterfaceField("Missing").IsNull());
  EXPECT_EQ(r.ID(), "001");
  EXPECT_EQ(r.ExternalIDFieldName(), "Ext__c");
  EXPECT_EQ(r.ExternalID(), "");
  r.Set("Ext__c", "E-1");
  EXPECT_EQ(r.ExternalID(), "E-1");
  r.Set("Ext__c", 7);
  EXPECT_EQ(r.ExternalID(), "");
  r.setID("002");
  EXPECT_EQ(r.ID(), "002");
}

TEST(SObjectTest, CopyLeavesOutReservedKeyAndBlacklistedFields) {
  SObject r = Typed("Asset_RMM__c");
  r.Set("ExternalIDField", "ExternalID__c").Set("ExternalID__c", "A1").Set("Id", "a0B1");
  for (std::string_view name : BlacklistedUpdateFields) r.Set(std::string(name), "x");
  r.Set("Name", "host").Set("Contact__c", "");
  Table copy = r.makeCopy();
  EXPECT_EQ(copy, (Table{{"Contact__c", ""}, {"Name", "host"}}));
  // The record itself keeps everything.
  EXPECT_EQ(r.fields().size(), 4u + BlacklistedUpdateFields.size() + 2u);
}

// The upsert writes its body straight from the record: the same JSON as that of the copy.
TEST(SObjectTest, UpdateBodyIsTheJsonOfTheCopy) {
  SObject r = Typed("Asset_RMM__c");
  r.Set("ExternalIDField", "ExternalID__c").Set("ExternalID__c", "A1").Set("Id", "a0B1");
  for (std::string_view name : BlacklistedUpdateFields) r.Set(std::string(name), "x");
  r.Set("Name", "h\u00f4te \"1\"")
      .Set("Contact__c", "")
      .Set("IsServer__c", true)
      .Set("RAM__c", 16.5)
      .Set("Count__c", std::int64_t{3})
      .Set("Empty__c", nullptr)
      .Set("LastReport__c", platform::DateTimeUTC(2024, 3, 5, 7, 4, 0))
      .Set("Tags__c", List{"a", std::int64_t{1}})
      .Set("Nested__c", Table{{"z", "1"}, {"a", false}});
  platform::json::Writer fromCopy;
  ASSERT_TRUE(writeValue(fromCopy, Value(r.makeCopy())));
  platform::json::Writer direct;
  ASSERT_TRUE(r.writeUpdate(direct));
  const std::string body = direct.Take();
  EXPECT_EQ(body, fromCopy.Take());
  EXPECT_EQ(body.find("ExternalID__c"), std::string::npos);
  EXPECT_EQ(body.find("LastModifiedDate"), std::string::npos);
  EXPECT_NE(body.find(R"("Contact__c":"")"), std::string::npos) << body;

  // A value without JSON form fails it as it fails the copy's.
  r.Set("Bad", std::numeric_limits<double>::quiet_NaN());
  platform::json::Writer failing;
  EXPECT_FALSE(r.writeUpdate(failing));
}

TEST(SObjectTest, BlacklistInOrder) {
  EXPECT_THAT(BlacklistedUpdateFields,
              ElementsAre("LastModifiedDate", "LastReferencedDate", "IsClosed", "ContactPhone",
                          "CreatedById", "CaseNumber", "ContactFax", "ContactMobile", "IsDeleted",
                          "LastViewedDate", "SystemModstamp", "CreatedDate", "ContactEmail",
                          "ClosedDate", "LastModifiedById"));
}

class UpsertTest : public testing::Test {
 protected:
  UpsertTest() : client(NewClient("https://login.example.com", "cid", "51.0", Wire())) {
    client->sessionID = "00D!SESSION";
    client->instanceURL = server.BaseURL();
  }

  SObject Asset(const std::string& externalID) {
    SObject r = Typed("Asset_RMM__c");
    r.Set("ExternalIDField", "ExternalID__c").Set("ExternalID__c", externalID).Set("Name", "h");
    return r;
  }

  LoopbackServer server;
  PlainCapture logs;
  std::shared_ptr<Client> client;
};

TEST_F(UpsertTest, SendsTheFieldsByExternalId) {
  Reply(server, 204, "");
  SObject r = Typed("Asset_RMM__c");
  platform::DateTime lastReport = platform::DateTimeUTC(2023, 6, 1, 6, 30, 0, 250000000);
  lastReport.offset = 2 * 3600;
  r.Set("ExternalIDField", "ExternalID__c")
      .Set("ExternalID__c", "A1")
      .Set("Id", "a0B1")
      .Set("Name", "host-1")
      .Set("Domain__c", "")
      .Set("RAM__c", std::int64_t{16})
      .Set("Ratio", 0.1)
      .Set("IsServer__c", true)
      .Set("Nothing", nullptr)
      .Set("LastReport__c", lastReport)
      .Set("InstalledDate__c", platform::DateTimeUTC(1990, 10, 15, 0, 0, 0))
      .Set("Tags", List{"a", 2})
      .Set("BillingAddress", Table{{"street", "1 rue"}, {"city", "Paris"}})
      .Set("CreatedDate", "x")
      .Set("SystemModstamp", "y")
      .Set("html", "<b>&");

  SObject* result = r.Upsert(client.get());

  EXPECT_EQ(result, &r);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.target, "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/A1");
  EXPECT_THAT(HeaderValues(req, "Authorization"), ElementsAre("Bearer 00D!SESSION"));
  EXPECT_THAT(HeaderValues(req, "Content-Type"), ElementsAre("application/json"));
  EXPECT_EQ(req.body,
            R"({"BillingAddress":{"city":"Paris","street":"1 rue"},"Domain__c":"",)"
            R"("InstalledDate__c":"1990-10-15T00:00:00Z","IsServer__c":true,)"
            R"("LastReport__c":"2023-06-01T08:30:00.25+02:00","Name":"host-1","Nothing":null,)"
            R"("RAM__c":16,"Ratio":0.1,"Tags":["a",2],"html":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(r.ID(), "a0B1");  // an empty answer leaves the Id alone
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(UpsertTest, EscapesTheExternalIdAsOneSegment) {
  Reply(server, 204, "");
  SObject r = Asset("a/b?c d#é%");
  ASSERT_EQ(r.Upsert(client.get()), &r);
  EXPECT_EQ(server.Requests().at(0).target,
            "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/a%2Fb%3Fc%20d%23%C3%A9%25");
}

TEST_F(UpsertTest, StoresTheIdOfASuccessfulAnswer) {
  Reply(server, 201, R"({"id":"a0B000000000001","success":true,"errors":[],"created":true})");
  SObject r = Asset("A1");
  EXPECT_EQ(r.Upsert(client.get()), &r);
  EXPECT_EQ(r.ID(), "a0B000000000001");
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(UpsertTest, RefusedUpsertLogsThreeLines) {
  const std::string body =
      R"([{"message":"Contact ID: id value of incorrect type: 42","errorCode":"MALFORMED_ID","fields":["Contact__c"]}])";
  Reply(server, 400, body);
  SObject r = Asset("A1");
  r.Set("Contact__c", "42");
  EXPECT_EQ(r.Upsert(client.get()), nullptr);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[larkspur] request failed, 400", "[larkspur] Failed resp.body:  " + body,
                          "[larkspur] failed to process http request, [larkspur] Error. http code: "
                          "400 Error Message:  Contact ID: id value of incorrect type: 42 Error "
                          "Code: MALFORMED_ID"));
  // The record can be changed and sent again.
  Reply(server, 204, "");
  r.Set("Contact__c", "");
  EXPECT_EQ(r.Upsert(client.get()), &r);
}

TEST_F(UpsertTest, AnswerThatIsNotJson) {
  Reply(server, 200, "<html>oops</html>", "text/html");
  SObject r = Asset("A1");
  EXPECT_EQ(r.Upsert(client.get()), nullptr);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_THAT(lines[0], StartsWith("[larkspur] failed to process response data, "));
  std::string error =
      lines[0].substr(std::string("[larkspur] failed to process response data, ").size());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(lines[1], "[larkspur] failed to parse response, " + error);
}

TEST_F(UpsertTest, AnswerWithoutSuccessOrId) {
  for (const std::string body : {R"({"id":"","success":true})", R"({"id":"a0B","success":false})",
                                 R"({"success":true})", "{}", "null"}) {
    PlainCapture capture;
    Reply(server, 200, body);
    SObject r = Asset("A1");
    EXPECT_EQ(r.Upsert(client.get()), nullptr) << body;
    EXPECT_EQ(r.ID(), "");
    EXPECT_THAT(capture.Lines(),
                ElementsAre("[larkspur] unsuccessful",
                            "[larkspur] failed to parse response, request was unsuccessful"))
        << body;
  }
}

TEST_F(UpsertTest, TransportFailure) {
  const std::string gone = ClosedURL();
  client->instanceURL = gone;
  SObject r = Asset("A1");
  EXPECT_EQ(r.Upsert(client.get()), nullptr);
  EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("[larkspur] failed to process http request, ")));
}

TEST_F(UpsertTest, MissingPreconditionsSendNothing) {
  // Each record with the client it is sent through.
  std::vector<std::pair<SObject, Client*>> records;
  records.push_back({SObject(), client.get()});  // no type
  records.push_back({Asset("A1"), nullptr});     // no client
  {
    SObject r = Typed("Asset_RMM__c");  // no external-key field
    r.Set("ExternalID__c", "A1");
    records.push_back({r, client.get()});
  }
  records.push_back({Asset(""), client.get()});  // empty external Id
  {
    SObject r = Asset("A1");
    r.Set("ExternalID__c", 42);  // not text
    records.push_back({r, client.get()});
  }
  for (auto& [r, sent_through] : records) {
    PlainCapture capture;
    EXPECT_EQ(r.Upsert(sent_through), nullptr);
    EXPECT_THAT(capture.Lines(), ElementsAre("[larkspur] required fields are missing"));
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(UpsertTest, ValuesWithoutJsonFormSendNothing) {
  std::vector<Value> values = {platform::DateTimeUTC(10000, 1, 1, 0, 0, 0),
                               std::numeric_limits<double>::quiet_NaN(),
                               List{std::numeric_limits<double>::infinity()}};
  for (const Value& v : values) {
    PlainCapture capture;
    SObject r = Asset("A1");
    r.Set("Bad", v);
    EXPECT_EQ(r.Upsert(client.get()), nullptr);
    EXPECT_THAT(capture.Lines(),
                ElementsAre(StartsWith("[larkspur] failed to convert sobject to json, ")));
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST(SetIDFromResponseDataTest, StoresOrRefuses) {
  PlainCapture logs;
  SObject r;
  EXPECT_TRUE(r.setIDFromResponseData(R"({"id":"a0B2","success":true})"));
  EXPECT_EQ(r.ID(), "a0B2");
  auto refused = r.setIDFromResponseData(R"({"id":"a0B3","success":false})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "request was unsuccessful");
  EXPECT_EQ(refused.error().kind(), platform::ErrorKind::Refused);
  EXPECT_EQ(r.ID(), "a0B2");
  auto broken = r.setIDFromResponseData("{");
  ASSERT_FALSE(broken);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[larkspur] unsuccessful",
                          "[larkspur] failed to process response data, " + broken.error().Text()));
}

}  // namespace
}  // namespace larkspur
