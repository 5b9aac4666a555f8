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

class QueryTest : public testing::Test {
 protected:
  QueryTest() : client(NewClient("https://login.example.com", "cid", "51.0", Wire())) {
    // As a successful login leaves it.
    client->sessionID = "00D!SESSION";
    client->instanceURL = server.BaseURL();
  }

  LoopbackServer server;
  PlainCapture logs;
  std::shared_ptr<Client> client;
};

TEST_F(QueryTest, SendsTheEscapedQueryWithTheCredential) {
  struct Case {
    std::string q;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT Id FROM Account", "/services/data/v51.0/query?q=SELECT+Id+FROM+Account"},
           {"SELECT Id FROM Contact WHERE Name = 'A&B+C' AND City = 'Évry'",
            "/services/data/v51.0/query?q=SELECT+Id+FROM+Contact+WHERE+Name+%3D+%27A%26B%2BC%27+"
            "AND+City+%3D+%27%C3%89vry%27"},
           {"é~-_.", "/services/data/v51.0/query?q=%C3%A9~-_."},
           {"SELECT", "/services/data/v51.0/query?q=SELECT"},
           {"/services/dat", "/services/data/v51.0/query?q=%2Fservices%2Fdat"},
           {"/services/data/v51.0/query/01gD0000002HU6KIAW-2000",
            "/services/data/v51.0/query/01gD0000002HU6KIAW-2000"},
       }) {
    Reply(server, 200, R"({"totalSize":0,"done":true,"records":[]})");
    auto before = server.Requests().size();
    auto result = client->Query(c.q);
    ASSERT_TRUE(result) << result.error().Text();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(HeaderValues(r, "Authorization"), ElementsAre("Bearer 00D!SESSION"));
    EXPECT_THAT(HeaderValues(r, "Content-Type"), ElementsAre("application/json"));
  }
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(QueryTest, DecodesOnePageAndBindsTheRecords) {
  Reply(server, 200, R"({"totalSize":4000,"done":false,
    "nextRecordsUrl":"/services/data/v51.0/query/01gD0000002HU6KIAW-2000",
    "records":[
      {"attributes":{"type":"Account","url":"/services/data/v51.0/sobjects/Account/001A"},
       "Id":"001A","Name":"Acme","Siren__c":123456789.9,"ParentId":null,
       "BillingAddress":{"street":"1 rue","city":"Paris","postalCode":"75001"}},
      {"attributes":{"type":"Account","url":"/x"},"Id":"001B","Tags":["a",1,true]}]})");
  auto result = client->Query("SELECT Id FROM Account");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->TotalSize, 4000);
  EXPECT_FALSE(result->Done);
  EXPECT_EQ(result->NextRecordsURL, "/services/data/v51.0/query/01gD0000002HU6KIAW-2000");
  ASSERT_EQ(result->Records.size(), 2u);

  const SObject& a = result->Records[0];
  EXPECT_EQ(a.ID(), "001A");
  EXPECT_EQ(a.Type(), "Account");
  EXPECT_EQ(a.StringField("Name"), "Acme");
  EXPECT_EQ(a.InterfaceField("Siren__c"), Value(123456789.9));
  EXPECT_TRUE(a.InterfaceField("ParentId").IsNull());
  const Value billing = a.InterfaceField("BillingAddress");
  const Table* address = billing.As<Table>();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->at("postalCode"), Value("75001"));

  const SObject& b = result->Records[1];
  EXPECT_EQ(b.InterfaceField("Tags"), Value(List{Value("a"), Value(1.0), Value(true)}));
}

TEST_F(QueryTest, MissingMembersStayEmpty) {
  Reply(server, 200, R"({"done":true})");
  auto result = client->Query("SELECT Id FROM Account");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->TotalSize, 0);
  EXPECT_TRUE(result->Done);
  EXPECT_EQ(result->NextRecordsURL, "");
  EXPECT_THAT(result->Records, IsEmpty());
}

TEST_F(QueryTest, AnswerOfTheWrongShapeFailsWithoutALine) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {204, ""},
           {200, "not json"},
           {200, R"([{"Id":"001"}])"},
           {200, R"({"done":true,"records":{"Id":"001"}})"},
           {200, R"({"done":true,"records":[5]})"},
           {200, R"({"totalSize":"many","records":[]})"},
       }) {
    Reply(server, c.status, c.body);
    auto result = client->Query("SELECT Id FROM Account");
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind(), platform::ErrorKind::Decode) << c.body;
    EXPECT_FALSE(result.error().Text().empty());
  }
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(QueryTest, RefusedQueryLogsThreeLinesInOrder) {
  const std::string body =
      R"([{"message":"unexpected token: FROMM","errorCode":"MALFORMED_QUERY"}])";
  Reply(server, 400, body);
  auto result = client->Query("SELECT Id FROMM Account");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "[larkspur] Error. http code: 400 Error Message:  unexpected token: FROMM Error Code: "
            "MALFORMED_QUERY");
  EXPECT_EQ(result.error().Reason(), "salesforce:MALFORMED_QUERY");
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[larkspur] request failed, 400", "[larkspur] Failed resp.body:  " + body,
                          "[larkspur] HTTP GET request failed: " + server.BaseURL() +
                              "/services/data/v51.0/query?q=SELECT+Id+FROMM+Account"));
  EXPECT_THAT(logs.Raw(), testing::Not(testing::HasSubstr("SESSION")));
}

TEST_F(QueryTest, WithoutSessionNothingIsSent) {
  client->sessionID.clear();
  auto result = client->Query("SELECT Id FROM Account");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "authentication failure");
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(QueryTest, TransportFailureIsLoggedWithTheAddress) {
  const std::string gone = ClosedURL();
  client->instanceURL = gone;
  auto result = client->Query("SELECT Id FROM Account");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Reason(), "transport:connect");
  EXPECT_TRUE(result.error().transient());
  EXPECT_THAT(logs.Lines(), ElementsAre("[larkspur] HTTP GET request failed: " + gone +
                                        "/services/data/v51.0/query?q=SELECT+Id+FROM+Account"));
}

TEST_F(QueryTest, UnparsableInstanceAddressFailsTheRequest) {
  client->instanceURL = "Failed to parse URL input";
  auto result = client->Query("SELECT Id FROM Account");
  ASSERT_FALSE(result);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[larkspur] HTTP GET request failed: Failed to parse URL "
                          "input/services/data/v51.0/query?q=SELECT+Id+FROM+Account"));
}

TEST(MakeURLTest, DropsEveryVOfTheVersion) {
  auto c = NewClient("https://login.example.com", "cid", "v51.0", Wire());
  c->instanceURL = "https://eu1.example.com";
  EXPECT_EQ(c->makeURL("sobjects/Account/Id/1"),
            "https://eu1.example.com/services/data/v51.0/sobjects/Account/Id/1");
  EXPECT_EQ(c->apiVersion, "51.0");
  EXPECT_EQ(c->makeURL("x"), "https://eu1.example.com/services/data/v51.0/x");
}

TEST(MakeURLTest, TheVersionIsReadyWhenTheClientIsMade) {
  // Workers share the client and only read it: the "v" is gone before any of them runs, and
  // both the login path and the REST paths use the same text.
  for (const std::string version : {"v51.0", "51.0", "vv51.0v"}) {
    auto made = NewClient("https://login.example.com", "cid", version, Wire());
    EXPECT_EQ(made->apiVersion, "51.0") << version;
    made->instanceURL = "https://eu1.example.com";
    const Client& shared = *made;
    EXPECT_EQ(shared.makeURL("query"), "https://eu1.example.com/services/data/v51.0/query")
        << version;
  }
}

}  // namespace
}  // namespace larkspur
