// The sandbox's contract over HTTP: the binary runs as a child process on a free port and the
// tests talk to it as the job would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "sandbox_process.hpp"

namespace sandboxtest {
namespace {

// These constants repeat values of kData below, so an edit to one side has to be carried over to
// the other.
constexpr const char* kOrg = "0015E00001Dm001QAK";       // Client
constexpr const char* kProspect = "0015E00001Dm002QAK";  // Prospect
constexpr const char* kContact = "0035E00001Ct001QAK";
constexpr const char* kPassword = "Sf&Demo<1";  // XML-special characters on purpose
constexpr const char* kToken = "TOK3N";

// Each record is there for a case. Of the four accounts, one has a type outside the account query.
// Of the four contacts, one passes the contact query: the others are deactivated, have a blank
// e-mail or belong to the prospect. The Siren numbers lie on both sides of ten million, where the
// way they are written changes. The faults cover a rule that applies once, a rule for one Id and a
// mere delay. Adding a record changes the totals and lists that several tests expect.
const char* const kData = R"({
 "credentials": {
  "rmm": {"email": "sync@example.fr", "password": "rmm-pass"},
  "salesforce": {"username": "integration@example.fr", "password": "Sf&Demo<1",
                 "security_token": "TOK3N", "org_id": "00D5E0000012DemUAE",
                 "user_id": "0055E00000IntGrQAE", "full_name": "Int\u00e9gration", "email": "int@example.fr"},
  "teams": {"secret": "hook-secret"}},
 "accounts": [
  {"Id": "0015E00001Dm001QAK", "Name": "Boulangerie Dupain", "Type": "Client",
   "BillingAddress": {"city": "Lyon", "country": "France", "geocodeAccuracy": null, "latitude": 45.75,
                      "longitude": null, "postalCode": "69002", "state": null, "street": "1 rue Neuve"},
   "Siren__c": 512345678, "VATNumber__c": "FR27512345678", "Phone": "+33 4", "Website": null,
   "ParentId": "0015E00001Dm003QAK", "Relation__c": "Directe"},
  {"Id": "0015E00001Dm002QAK", "Name": "Atelier Vertbois", "Type": "Prospect", "BillingAddress": null,
   "Siren__c": 4567890},
  {"Id": "0015E00001Dm003QAK", "Name": "Groupe Horizon", "Type": "Particulier"},
  {"Id": "0015E00001Dm004QAK", "Name": "Fournitures Plus", "Type": "Fournisseur"}],
 "contacts": [
  {"Id": "0035E00001Ct001QAK", "AccountId": "0015E00001Dm001QAK", "FirstName": "Marie", "LastName": "Dupain",
   "Email": "marie@example.fr", "Statut_du_contact__c": "Actif"},
  {"Id": "0035E00001Ct002QAK", "AccountId": "0015E00001Dm001QAK", "Email": "paul@example.fr",
   "Statut_du_contact__c": "Contact D\u00e9sactiv\u00e9"},
  {"Id": "0035E00001Ct003QAK", "AccountId": "0015E00001Dm001QAK", "Email": " "},
  {"Id": "0035E00001Ct004QAK", "AccountId": "0015E00001Dm002QAK", "Email": "julie@example.fr"}],
 "organizations": {
  "0015E00001Dm001QAK": {
   "agents": [{"id": "agent-1", "id_users": "0035E00001Ct001QAK", "data": {"hostname": "PC-1", "cpu": null}},
              {"id": "agent-2", "id_users": "", "data": {"hostname": "PC-2"}}],
   "users": [{"id": "0035E00001Ct001QAK", "id_organization": "0015E00001Dm001QAK", "id_role": 3, "enable": false}]},
  "0015E00001Dm005QAK": {"agents": [{"id": "agent-9"}]}},
 "faults": [
  {"endpoint": "rmm.agents", "id": "0015E00001Dm005QAK", "status": 503, "body": "maintenance", "times": 1},
  {"endpoint": "sf.upsert", "id": "FAULTY", "status": 500,
   "body": [{"message": "boom", "errorCode": "UNKNOWN_EXCEPTION"}]},
  {"endpoint": "teams", "status": 0, "delay_ms": 1}]
})";

// The element returned points into the parser's memory. The parser must outlive it, and parsing
// again with the same parser invalidates it, which is why tests that hold two documents at once
// declare two parsers.
simdjson::dom::element Parse(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  return doc;
}

// Returns a copy, so the text stays valid once the parser has gone. A value of another kind gives
// a marker that no expected value equals. A missing key throws earlier, when the lookup's result
// is converted to the element passed in.
std::string Text(simdjson::dom::element e) {
  std::string_view s;
  return e.get(s) == simdjson::SUCCESS ? std::string(s) : "<not text>";
}

// Both values go into the XML as they are, so the caller must escape them: the password Sf&Demo<1
// is passed as Sf&amp;Demo&lt;1.
std::string LoginEnvelope(const std::string& username, const std::string& password) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<env:Envelope "
         "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
         "<n1:login xmlns:n1=\"urn:partner.soap.sforce.com\"><n1:username>" +
         username + "</n1:username><n1:password>" + password +
         "</n1:password></n1:login></env:Body></env:Envelope>";
}

const std::string kAccountQuery =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c FROM Account WHERE (Type = 'Client' OR Type = 'Institutionnel' OR Type = "
    "'Particulier'  OR Type = 'Prospect')";

// The Id is put between the quotes without escaping, which lets a test pass one that is already
// escaped, or one whose quote breaks out of the literal.
std::string ContactQuery(const std::string& account_id) {
  return "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
         "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != "
         "null AND Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = '" +
         account_id + "'";
}

// One sandbox serves the whole suite, so its state builds up from test to test. For that reason
// the tests use Ids of their own, look for their own requests among the recorded ones or compare
// counts before and after, and do not rely on a clean start. Tests that need one belong in
// SandboxRun.
class SandboxContract : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the file is written, and the file before
  // the process that reads it starts. Port 0 asks for a free port, which base_url() then reports.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    data_file_ = new std::string(dir_->Write("data.json", kData));
    sandbox_ = new SandboxProcess({"--data", *data_file_, "--port", "0"});
  }
  static void TearDownTestSuite() {
    // Taken down in reverse, so that the process ends before the directory holding its data file
    // goes.
    delete sandbox_;
    delete data_file_;
    delete dir_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can take a running
  // sandbox for granted.
  void SetUp() override { ASSERT_TRUE(sandbox_->ready()); }

  // Each call makes a new client and so a new connection; nothing carries over between two
  // requests except what the sandbox itself remembers.
  static std::unique_ptr<httplib::Client> Client() {
    auto client = std::make_unique<httplib::Client>(sandbox_->base_url());
    client->set_connection_timeout(30);
    client->set_read_timeout(60);
    client->set_url_encode(false);  // the tests escape their targets as the job does
    return client;
  }
  // Logs in anew on each call, which adds one to the sandbox's rmm.login count;
  // StateCountsRequestsPerEndpoint relies on that.
  static std::string RmmToken() {
    auto res = Client()->Post("/rmm/auth/login",
                              R"({"email":"sync@example.fr","password":"rmm-pass"})", "");
    EXPECT_TRUE(res && res->status == 200);
    simdjson::dom::parser parser;
    return res ? Text(Parse(parser, res->body)["token"]) : "";
  }
  // The password and the security token are sent as one string with nothing between them, as
  // Salesforce's SOAP login expects them.
  static std::string Session() {
    auto res = Client()->Post(
        "/services/Soap/u/51.0",
        LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
        "text/xml");
    EXPECT_TRUE(res && res->status == 200);
    pugi::xml_document doc;
    if (!res || !doc.load_string(res->body.c_str())) return "";
    // Matching on local-name() finds the element whatever namespace prefix the answer gives it. If
    // it is absent, pugixml yields an empty text and not an error.
    return doc.select_node("//*[local-name()='sessionId']").node().text().as_string();
  }
  static httplib::Headers Bearer(const std::string& session) {
    return {{"Authorization", "Bearer " + session}};
  }
  static std::string State() {
    // Reading the state is a request as well, and a sandbox with room left records it among the
    // received ones.
    auto res = Client()->Get("/_sandbox/state");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

  // These are static because SetUpTestSuite runs before the first fixture object exists, while
  // gtest makes a new object for each test.
  static TempDir* dir_;
  static std::string* data_file_;
  static SandboxProcess* sandbox_;
};

TempDir* SandboxContract::dir_ = nullptr;
std::string* SandboxContract::data_file_ = nullptr;
SandboxProcess* SandboxContract::sandbox_ = nullptr;

TEST_F(SandboxContract, RmmLoginGivesAFreshTokenOrRefuses) {
  const std::string first = RmmToken();
  EXPECT_GE(first.size(), 16u);
  // The second login must give another token, so a constant answer would not pass.
  EXPECT_NE(first, RmmToken());
  const std::string refused[] = {R"({"email":"sync@example.fr","password":"nope"})",
                                 R"({"email":"other@example.fr","password":"rmm-pass"})", "{}",
                                 "not json"};
  for (const auto& body : refused) {
    auto res = Client()->Post("/rmm/auth/login", body, "");
    ASSERT_TRUE(res);
    // Text that is not JSON is a bad request, 400. JSON that lacks the credentials or has wrong
    // ones is a refused login, 401.
    EXPECT_EQ(res->status, body == "not json" ? 400 : 401) << body;
  }
}

TEST_F(SandboxContract, RmmCallsNeedAValidToken) {
  const httplib::Headers wrong = {{"X-Connect-Token", "not-a-token"}};
  // The four routes are tried without a token and then with one that was not issued; both must
  // give 401, whether the call reads or writes.
  for (const httplib::Headers& headers : {httplib::Headers{}, wrong}) {
    auto client = Client();
    EXPECT_EQ(
        client->Get((std::string("/rmm/v1/inventory/agents/") + kOrg).c_str(), headers)->status,
        401);
    EXPECT_EQ(
        client->Get((std::string("/rmm/v1/users/detail?org_id=") + kOrg).c_str(), headers)->status,
        401);
    EXPECT_EQ(
        client->Post((std::string("/rmm/v1/company/nologo/") + kOrg).c_str(), headers, "{}", "")
            ->status,
        401);
    EXPECT_EQ(client->Post("/rmm/v1/users/nologo/u1", headers, "{}", "")->status, 401);
  }
}

TEST_F(SandboxContract, RmmListsServeTheDataOfTheOrganisation) {
  const httplib::Headers token = {{"X-Connect-Token", RmmToken()}};
  auto agents = Client()->Get((std::string("/rmm/v1/inventory/agents/") + kOrg).c_str(), token);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->status, 200);
  // Served as the data gives them (compact), "cpu":null included.
  EXPECT_EQ(
      agents->body,
      R"([{"id":"agent-1","id_users":"0035E00001Ct001QAK","data":{"hostname":"PC-1","cpu":null}},)"
      R"({"id":"agent-2","id_users":"","data":{"hostname":"PC-2"}}])");
  auto users = Client()->Get((std::string("/rmm/v1/users/detail?org_id=") + kOrg).c_str(), token);
  ASSERT_TRUE(users);
  // Looks for the piece of text instead of parsing it, to show that the fields come back in the
  // order and form the data has them, with false still a boolean.
  EXPECT_NE(users->body.find(R"("id_role":3,"enable":false)"), std::string::npos);
  // An organisation the sandbox does not know is answered as an empty list with status 200, not as
  // a 404, on both listings.
  for (const char* path : {"/rmm/v1/inventory/agents/0015E00001Dm009QAK",
                           "/rmm/v1/users/detail?org_id=0015E00001Dm009QAK"}) {
    auto none = Client()->Get(path, token);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    EXPECT_EQ(none->body, "[]");
  }
}

TEST_F(SandboxContract, RmmWritesStoreWhatWasReceivedUnderTheDecodedId) {
  const httplib::Headers token = {{"X-Connect-Token", RmmToken()}};
  const std::string org_body = R"({"id":"org/1?x","name":"Dupain \u0026 Fils","Users":null})";
  // As the job sends it: no Content-Type (which httplib's client would add).
  const std::string answer = RawExchange(
      sandbox_->port(),
      "POST /rmm/v1/company/nologo/org%2F1%3Fx HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Connect-Token: " +
          token.begin()->second + "\r\nContent-Length: " + std::to_string(org_body.size()) +
          "\r\nConnection: close\r\n\r\n" + org_body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const std::string user_body =
      R"({"id":"0035E00001Ct777QAK","id_organization":"org-77","id_role":2})";
  auto user = Client()->Post("/rmm/v1/users/nologo/0035E00001Ct777QAK", token, user_body, "");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  // A body that is valid JSON but not an object is refused.
  EXPECT_EQ(Client()->Post("/rmm/v1/company/nologo/x", token, "[1]", "")->status, 400);

  // A written user is listed with its organisation.
  auto listed = Client()->Get("/rmm/v1/users/detail?org_id=org-77", token);
  ASSERT_TRUE(listed);
  // The listing wraps the body exactly as it was written, which shows that it is stored under the
  // id_organization named inside it and not under something taken from the path.
  EXPECT_EQ(listed->body, "[" + user_body + "]");

  simdjson::dom::parser parser;
  const std::string state = State();
  auto doc = Parse(parser, state);
  // The record's key is the path segment after decoding: org%2F1%3Fx is stored as org/1?x.
  EXPECT_EQ(Text(doc["organizations"]["org/1?x"]["body"]), org_body);
  EXPECT_EQ(Text(doc["organizations"]["org/1?x"]["record"]["name"]), "Dupain & Fils");
  EXPECT_EQ(Text(doc["users"]["0035E00001Ct777QAK"]["org_id"]), "org-77");
  // The request went out without a Content-Type, and the sandbox kept its headers as sent.
  bool seen = false;
  // The recorded requests include those of other tests, so the loop looks for this one by its
  // target, which is kept in its escaped form.
  for (auto request : doc["received"].get_array()) {
    if (Text(request["target"]) != "/rmm/v1/company/nologo/org%2F1%3Fx") continue;
    seen = true;
    EXPECT_EQ(Text(request["body"]), org_body);
    bool has_token = false;
    // Each header is a pair of name and value, so element 0 is the name. The token header must be
    // there, which also shows that the list is not simply empty.
    for (auto header : request["headers"].get_array()) {
      EXPECT_NE(Text(header.at(0)), "Content-Type");
      has_token |= Text(header.at(0)) == "X-Connect-Token";
    }
    EXPECT_TRUE(has_token);
  }
  EXPECT_TRUE(seen);
}

TEST_F(SandboxContract, SalesforceLoginAnswersTheSoapResult) {
  auto res = Client()->Post(
      "/services/Soap/u/51.0",
      LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
      "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(res->body.c_str()));
  pugi::xml_node root = doc.document_element();
  // pugixml does not resolve namespaces: prefixes are part of the names and xmlns is an ordinary
  // attribute. These checks therefore pin the literal prefix as well as the URI it stands for.
  EXPECT_STREQ(root.name(), "soapenv:Envelope");
  EXPECT_STREQ(root.attribute("xmlns:soapenv").value(),
               "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_STREQ(root.attribute("xmlns").value(), "urn:partner.soap.sforce.com");
  EXPECT_TRUE(root.attribute("xmlns:xsi"));
  pugi::xml_node result = root.child("soapenv:Body").child("loginResponse").child("result");
  ASSERT_TRUE(result);
  // The address is made of the sandbox's own base, so that the client's next calls come back to
  // this sandbox, and it ends with the organisation's 18-character Id from the data.
  EXPECT_EQ(std::string(result.child_value("serverUrl")),
            sandbox_->base_url() + "/services/Soap/u/51.0/00D5E0000012DemUAE");
  const std::string session = result.child_value("sessionId");
  // The session starts with the first 15 characters of the organisation's Id and a "!", so the
  // three-letter suffix of the longer form is gone.
  EXPECT_TRUE(session.starts_with("00D5E0000012Dem!AQ")) << session;
  EXPECT_STREQ(result.child_value("userId"), "0055E00000IntGrQAE");
  for (const char* name : {"metadataServerUrl", "passwordExpired", "sandbox"}) {
    EXPECT_TRUE(result.child(name)) << name;
  }
  pugi::xml_node info = result.child("userInfo");
  EXPECT_STREQ(info.child_value("userName"), "integration@example.fr");
  EXPECT_STREQ(info.child_value("userEmail"), "int@example.fr");
  // The data gives the letter as a JSON escape; in the XML it must arrive as UTF-8.
  EXPECT_STREQ(info.child_value("userFullName"), "Int\xC3\xA9gration");
  // At least one child of userInfo must be marked as nil, the way the service writes a value that
  // is not there.
  EXPECT_TRUE(info.find_child(
      [](pugi::xml_node n) { return std::string(n.attribute("xsi:nil").value()) == "true"; }));
}

TEST_F(SandboxContract, SalesforceLoginRefusesWithALoginFault) {
  // Each envelope differs from the accepted one in a single point: no token, a blank before the
  // token, or another user name. The answer is the same fault for the three, so it does not tell
  // which part was wrong.
  const std::string refused[] = {
      LoginEnvelope("integration@example.fr", "Sf&amp;Demo&lt;1"),  // token missing
      LoginEnvelope("integration@example.fr",
                    std::string("Sf&amp;Demo&lt;1 ") + kToken),  // a blank between
      LoginEnvelope("someone@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
  };
  for (const auto& envelope : refused) {
    auto res = Client()->Post("/services/Soap/u/51.0", envelope, "text/xml");
    ASSERT_TRUE(res);
    // SOAP 1.1 over HTTP sends faults with status 500, so a refused login is not a 401 here.
    EXPECT_EQ(res->status, 500);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(res->body.c_str()));
    pugi::xml_node fault = doc.document_element().child("soapenv:Body").child("soapenv:Fault");
    EXPECT_STREQ(fault.child_value("faultcode"), "sf:INVALID_LOGIN");
    EXPECT_STREQ(fault.child_value("faultstring"),
                 "INVALID_LOGIN: Invalid username, password, security token; or user locked out.");
    EXPECT_TRUE(fault.child("detail").child("sf:LoginFault"));
    EXPECT_STREQ(doc.document_element().attribute("xmlns:sf").value(),
                 "urn:fault.partner.soap.sforce.com");
  }
  // A body that is not XML is answered with a 500 as well.
  EXPECT_EQ(Client()->Post("/services/Soap/u/51.0", "<not xml", "text/xml")->status, 500);
}

TEST_F(SandboxContract, RestCallsNeedALiveSession) {
  const std::string expected =
      R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])";
  // Three ways of having no session: no header, a made-up session with the right beginning, and a
  // real session without the word Bearer before it. The third shows that the header's form counts
  // and not only the value in it.
  for (const httplib::Headers& headers : {httplib::Headers{}, Bearer("00D5E0000012Dem!AQforged"),
                                          httplib::Headers{{"Authorization", Session()}}}) {
    auto client = Client();
    auto query = client->Get(("/services/data/v51.0/query?q=" + EscapeQuery(kAccountQuery)).c_str(),
                             headers);
    auto upsert = client->Patch("/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/A1",
                                headers, "{}", "application/json");
    // Goes through pointers because httplib::Result owns its response and cannot be copied into
    // the list.
    for (const httplib::Result* res : {&query, &upsert}) {
      ASSERT_TRUE(*res);
      EXPECT_EQ((*res)->status, 401);
      EXPECT_EQ((*res)->body, expected);
    }
  }
}

TEST_F(SandboxContract, AccountQueryAnswersTheFourTypesAsTheServiceWritesThem) {
  auto res = Client()->Get(("/services/data/v51.0/query?q=" + EscapeQuery(kAccountQuery)).c_str(),
                           Bearer(Session()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body.find("Fournitures"), std::string::npos);
  // Searched for in the raw text because parsing would hide the notation. The data holds integers,
  // and the answer writes them the way Java prints a double: from ten million up with an exponent,
  // so 512345678 becomes 5.12345678E8, while 4567890 stays plain as 4567890.0.
  EXPECT_NE(res->body.find(R"("Siren__c":5.12345678E8,)"), std::string::npos);
  EXPECT_NE(res->body.find(R"("Siren__c":4567890.0,)"), std::string::npos);
  // The third account has no Siren in the data. A selected field that the data leaves out is
  // answered as null, not omitted.
  EXPECT_NE(res->body.find(R"("Siren__c":null,)"), std::string::npos);
  simdjson::dom::parser parser;
  auto doc = Parse(parser, res->body);
  EXPECT_EQ(int64_t(doc["totalSize"]), 3);
  EXPECT_TRUE(bool(doc["done"]));
  // Looks the key up for its error: when the result is complete, there must be no link to a next
  // page.
  EXPECT_TRUE(doc["nextRecordsUrl"].error());
  auto first = doc["records"].at(0);
  EXPECT_EQ(Text(first["attributes"]["type"]), "Account");
  EXPECT_EQ(Text(first["attributes"]["url"]),
            std::string("/services/data/v51.0/sobjects/Account/") + kOrg);
  EXPECT_EQ(Text(first["BillingAddress"]["postalCode"]), "69002");
  // A null inside the address stays a null there, while an address that is null as a whole, in the
  // second record below, is not turned into an object of nulls.
  EXPECT_TRUE(first["BillingAddress"]["longitude"].is_null());
  EXPECT_EQ(Text(first["ParentId"]), "0015E00001Dm003QAK");
  EXPECT_TRUE(doc["records"].at(1)["BillingAddress"].is_null());
}

TEST_F(SandboxContract, ContactQueryAppliesItsFilters) {
  const std::string session = Session();
  auto res = Client()->Get(
      ("/services/data/v51.0/query?q=" + EscapeQuery(ContactQuery(kOrg))).c_str(), Bearer(session));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  simdjson::dom::parser parser;
  auto doc = Parse(parser, res->body);
  // Of the account's three contacts in the data, one is deactivated and one has a single blank as
  // its e-mail, which leaves one.
  ASSERT_EQ(int64_t(doc["totalSize"]), 1);
  auto contact = doc["records"].at(0);
  EXPECT_EQ(Text(contact["Id"]), kContact);
  EXPECT_EQ(Text(contact["attributes"]["type"]), "Contact");
  EXPECT_TRUE(contact["Title"].is_null());
  // A prospect's contacts are not selected; an escaped quote stays inside the literal.
  for (const std::string& id : {std::string(kProspect), std::string("x\\' OR Id != \\'")}) {
    auto none = Client()->Get(
        ("/services/data/v51.0/query?q=" + EscapeQuery(ContactQuery(id))).c_str(), Bearer(session));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    // The second Id reads as one literal, since its quotes are escaped, and no account has such an
    // Id. The answer is therefore an empty result and not an error.
    EXPECT_EQ(none->body, R"({"totalSize":0,"done":true,"records":[]})");
  }
  // Here the quote is not escaped, so it ends the literal early and what follows makes a query the
  // sandbox does not accept. The short query is refused as well, although it would be valid SOQL:
  // only queries of the forms the job sends are answered.
  for (const std::string& q :
       {std::string("SELECT Id FROM Account"), ContactQuery("x' OR Id != '")}) {
    auto bad =
        Client()->Get(("/services/data/v51.0/query?q=" + EscapeQuery(q)).c_str(), Bearer(session));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->body.find(R"("errorCode":"MALFORMED_QUERY")"), std::string::npos);
  }
}

TEST_F(SandboxContract, UpsertCreatesThenUpdates) {
  const std::string session = Session();
  // The slash of the external Id is escaped in the path; the state further down shows the asset
  // under agent/1.
  const std::string path = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/agent%2F1";
  const std::string first = std::string(R"({"Compte__c":")") + kOrg + R"(","Contact__c":")" +
                            kContact +
                            R"(","Name":"PC-1","RAM__c":8589934592,"IsServer__c":false,)"
                            R"("LastReport__c":"2023-06-01T08:30:00.25+02:00"})";
  auto created = Client()->Patch(path.c_str(), Bearer(session), first, "application/json");
  ASSERT_TRUE(created);
  // 201 says that the record was made. The second write to the same path gets 200, the same Id and
  // "created":false.
  EXPECT_EQ(created->status, 201);
  simdjson::dom::parser parser;
  auto doc = Parse(parser, created->body);
  const std::string id = Text(doc["id"]);
  EXPECT_TRUE(id.starts_with("a0X")) << id;
  EXPECT_EQ(created->body, R"({"id":")" + id + R"(","success":true,"errors":[],"created":true})");

  auto updated = Client()->Patch(path.c_str(), Bearer(session),
                                 R"({"Name":"PC-1b","Contact__c":""})", "application/json");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  EXPECT_EQ(updated->body, R"({"id":")" + id + R"(","success":true,"errors":[],"created":false})");

  // A second parser, because parsing the state with the first would invalidate doc. The state's
  // text is a temporary, which is no harm: the strings of a parsed document live in the parser.
  simdjson::dom::parser state_parser;
  auto asset = Parse(state_parser, State())["assets"]["agent/1"];
  EXPECT_EQ(Text(asset["id"]), id);
  EXPECT_EQ(int64_t(asset["writes"]), 2);
  EXPECT_EQ(Text(asset["fields"]["Name"]), "PC-1b");
  EXPECT_EQ(Text(asset["fields"]["Contact__c"]), "");
  // The second write did not name RAM__c, so the value of the first remains: an update merges its
  // fields into the record. The contact, sent as "", is stored empty, and the body shown is that
  // of the last write alone.
  EXPECT_EQ(int64_t(asset["fields"]["RAM__c"]), 8589934592);
  EXPECT_EQ(Text(asset["body"]), R"({"Name":"PC-1b","Contact__c":""})");
}

TEST_F(SandboxContract, UpsertRefusesWhatTheObjectDoesNotAccept) {
  const std::string session = Session();
  struct Case {
    std::string body;
    std::string code;
    std::string field;
  };
  // The cases separate errors that look alike. A contact Id without the form of an Id is
  // malformed, while a well-formed one that no record has breaks integrity. ExternalID__c is
  // refused in the body because the path already gives it. A body that is an array names no field,
  // so its last column is empty and that check is skipped.
  const Case cases[] = {
      {R"({"Name":"x","Colour__c":"red"})", "INVALID_FIELD", "Colour__c"},
      {R"({"ExternalID__c":"A2"})", "INVALID_FIELD", "ExternalID__c"},
      {R"({"Contact__c":"bob"})", "MALFORMED_ID", "Contact__c"},
      {R"({"Contact__c":"0035E00001Ct999QAK"})", "FIELD_INTEGRITY_EXCEPTION", "Contact__c"},
      {R"({"Compte__c":"0015E00001Dm999QAK"})", "FIELD_INTEGRITY_EXCEPTION", "Compte__c"},
      {R"({"RAM__c":"8 Go"})", "JSON_PARSER_ERROR", "RAM__c"},
      {R"({"LastReport__c":"yesterday"})", "JSON_PARSER_ERROR", "LastReport__c"},
      {R"(["Name"])", "JSON_PARSER_ERROR", ""},
  };
  // The refused writes go to one and the same external Id, so a single look at the state
  // afterwards shows whether any of them left something behind.
  const std::string path = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/A-refused";
  for (const auto& c : cases) {
    auto res = Client()->Patch(path.c_str(), Bearer(session), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    simdjson::dom::parser parser;
    // Errors come as an array, as the REST API sends them, so the first element is taken even
    // though there is one error.
    auto error = Parse(parser, res->body).at(0);
    EXPECT_EQ(Text(error["errorCode"]), c.code) << c.body;
    EXPECT_FALSE(Text(error["message"]).empty());
    if (!c.field.empty()) {
      EXPECT_EQ(Text(error["fields"].at(0)), c.field);
    }
  }
  // Nothing was stored; the job's retry without a contact is accepted.
  {
    simdjson::dom::parser parser;
    EXPECT_TRUE(Parse(parser, State())["assets"]["A-refused"].error());
  }
  auto retry = Client()->Patch(path.c_str(), Bearer(session),
                               std::string(R"({"Compte__c":")") + kOrg + R"(","Contact__c":""})",
                               "application/json");
  ASSERT_TRUE(retry);
  // 201 and not 200: the record did not exist until now, which confirms that the refusals above
  // stored nothing.
  EXPECT_EQ(retry->status, 201);
  // Another object name in the path is not served, even with a live session.
  EXPECT_EQ(Client()
                ->Patch("/services/data/v51.0/sobjects/Asset/ExternalID__c/A1", Bearer(session),
                        "{}", "application/json")
                ->status,
            404);
}

TEST_F(SandboxContract, TeamsAcceptsItsSecretOnly) {
  const std::string message =
      R"({"title":"R\u00e9sum\u00e9","text":"\u003cb\u003e0\u003c/b\u003e"})";
  auto accepted = Client()->Post("/teams/hook-secret", message, "application/json; charset=utf-8");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  // The body "1" marks a delivered message, so the refusal below is checked for a body that
  // differs from it as well as for its status.
  EXPECT_EQ(accepted->body, "1");
  auto refused = Client()->Post("/teams/guess", message, "application/json; charset=utf-8");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_NE(refused->body, "1");

  simdjson::dom::parser parser;
  // Refused messages are recorded too, with accepted set to false. The loop compares the raw body,
  // escapes included, to pick out this test's two messages from those other tests may have sent.
  auto doc = Parse(parser, State());
  bool seen_accepted = false, seen_refused = false;
  for (auto m : doc["teams_messages"].get_array()) {
    if (Text(m["body"]) != message) continue;
    EXPECT_EQ(Text(m["content_type"]), "application/json; charset=utf-8");
    (bool(m["accepted"]) ? seen_accepted : seen_refused) = true;
  }
  EXPECT_TRUE(seen_accepted);
  EXPECT_TRUE(seen_refused);
}

TEST_F(SandboxContract, FaultRulesComeBeforeNormalHandling) {
  const httplib::Headers token = {{"X-Connect-Token", RmmToken()}};
  // Once: the first listing fails, the next one is served.
  auto failed = Client()->Get("/rmm/v1/inventory/agents/0015E00001Dm005QAK", token);
  ASSERT_TRUE(failed);
  // The organisation is named by the fault rule with "times": 1. The shared sandbox spends that
  // rule here, so another test of this suite that listed the same organisation first would use it
  // up.
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "maintenance");
  auto served = Client()->Get("/rmm/v1/inventory/agents/0015E00001Dm005QAK", token);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The organisation is not among the accounts of the data, yet its agents are listed: the
  // organisations stand on their own.
  EXPECT_EQ(served->body, R"([{"id":"agent-9"}])");
  // Without a count: every time, and only for its Id; before the session check too.
  for (int i = 0; i < 2; ++i) {
    // Sent without a session on purpose. Were the session checked first, the answer would be 401
    // instead of the rule's 500.
    auto res = Client()->Patch("/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/FAULTY",
                               "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"([{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}])");
    // The rule gives its body as JSON and not as text, and the answer is labelled accordingly.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(SandboxContract, StateCountsRequestsPerEndpoint) {
  simdjson::dom::parser before_parser;
  // Other tests log in on the same sandbox, so only the difference between two readings can be
  // checked.
  const int64_t before =
      Parse(before_parser, State())["requests"]["rmm.login"].get_int64().value_unsafe();
  RmmToken();
  RmmToken();
  simdjson::dom::parser parser;
  auto doc = Parse(parser, State());
  EXPECT_EQ(int64_t(doc["requests"]["rmm.login"]), before + 2);
  EXPECT_GE(int64_t(doc["connections_accepted"]), 1);
}

// A sandbox of its own, with options, for the tests that need a fresh state.
class SandboxRun : public ::testing::Test {
 protected:
  // Only the data file is written here. Each test starts its own process from it with the options
  // it needs, or writes a changed copy first.
  void SetUp() override { data_file_ = dir_.Write("data.json", kData); }
  // Logs in on the client's sandbox; the session it opens as a bearer header, none if it failed.
  static httplib::Headers LogIn(httplib::Client& client) {
    auto login = client.Post(
        "/services/Soap/u/51.0",
        LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
        "text/xml");
    pugi::xml_document xml;
    if (!login || !xml.load_string(login->body.c_str())) return {};
    return {{"Authorization",
             std::string("Bearer ") +
                 xml.select_node("//*[local-name()='sessionId']").node().text().as_string()}};
  }
  TempDir dir_;
  std::string data_file_;
};

TEST_F(SandboxRun, ConnectionsAreCountedPerServiceOfTheirFirstRequest) {
  SandboxProcess sandbox({"--data", data_file_, "--port", "0", "--latency-ms", "1"});
  ASSERT_TRUE(sandbox.ready());
  {
    // The inner block ends this client, and its connection with it, before the counting goes on
    // with another client.
    httplib::Client keep(sandbox.base_url());
    keep.set_keep_alive(true);
    // Three logins over one kept connection count as one connection, so the rmm figure below is 1
    // and not 3.
    for (int i = 0; i < 3; ++i) {
      auto res =
          keep.Post("/rmm/auth/login", R"({"email":"sync@example.fr","password":"rmm-pass"})", "");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    // The same connection then calls another service: it still counts for the RMM.
    ASSERT_TRUE(keep.Post("/teams/hook-secret", "{}", "application/json"));
  }
  // This client does not keep its connection, so its two posts open two. With the post sent over
  // the kept connection that makes three Teams requests on two Teams connections.
  httplib::Client fresh(sandbox.base_url());
  ASSERT_TRUE(fresh.Post("/teams/hook-secret", "{}", "application/json"));
  ASSERT_TRUE(fresh.Post("/teams/hook-secret", "{}", "application/json"));
  auto state = fresh.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  simdjson::dom::parser parser;
  auto doc = Parse(parser, state->body);
  EXPECT_EQ(int64_t(doc["connections"]["rmm"]), 1);
  EXPECT_EQ(int64_t(doc["connections"]["teams"]), 2);
  EXPECT_EQ(int64_t(doc["requests"]["teams"]), 3);
  // Stop() gives the exit status of the process, so this also checks that the sandbox shut down in
  // good order.
  EXPECT_EQ(sandbox.Stop(), 0);
}

// The latency holds each answer back, on every route; only a lower bound is checked, which a
// loaded machine cannot break.
TEST_F(SandboxRun, LatencyHoldsEveryAnswerBack) {
  SandboxProcess sandbox({"--data", data_file_, "--port", "0", "--latency-ms", "40"});
  ASSERT_TRUE(sandbox.ready());
  httplib::Client client(sandbox.base_url());
  // The second path has no handler, which shows that the delay is applied outside the routes. The
  // status is not looked at, since only the time matters.
  for (const char* path : {"/rmm/v1/organizations", "/no/such/route"}) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40)) << path;
  }
  EXPECT_EQ(sandbox.Stop(), 0);
}

TEST_F(SandboxRun, PagesFollowTheBatchSize) {
  // Three accounts match, so pages of two give one full page and a last one with a single record.
  SandboxProcess sandbox({"--data", data_file_, "--port", "0", "--batch-size", "2"});
  ASSERT_TRUE(sandbox.ready());
  httplib::Client client(sandbox.base_url());
  client.set_url_encode(false);
  const auto headers = LogIn(client);
  ASSERT_FALSE(headers.empty());

  auto first =
      client.Get(("/services/data/v51.0/query?q=" + EscapeQuery(kAccountQuery)).c_str(), headers);
  ASSERT_TRUE(first);
  simdjson::dom::parser parser;
  auto page1 = Parse(parser, first->body);
  // The total counts the whole result and not the page, so it is 3 on both pages.
  EXPECT_EQ(int64_t(page1["totalSize"]), 3);
  EXPECT_FALSE(bool(page1["done"]));
  EXPECT_EQ(page1["records"].get_array().size(), 2u);
  const std::string next = Text(page1["nextRecordsUrl"]);
  EXPECT_TRUE(next.starts_with("/services/data/v51.0/query/01g")) << next;
  // The cursor ends with the place of the next record: two have been given, so the next page
  // starts after 2.
  EXPECT_TRUE(next.ends_with("-2")) << next;

  // The link is a path without a host, so it can be passed to the same client as it stands. It is
  // sent unchanged because URL encoding is switched off above.
  auto second = client.Get(next.c_str(), headers);
  ASSERT_TRUE(second);
  simdjson::dom::parser parser2;
  auto page2 = Parse(parser2, second->body);
  EXPECT_EQ(int64_t(page2["totalSize"]), 3);
  EXPECT_TRUE(bool(page2["done"]));
  EXPECT_TRUE(page2["nextRecordsUrl"].error());
  // The second page goes on in the order of the data, with the third account.
  EXPECT_EQ(Text(page2["records"].at(0)["Id"]), "0015E00001Dm003QAK");

  // A cursor that was not issued is a bad request, and a real one does not replace the session:
  // without the header the next page is refused with 401.
  EXPECT_EQ(client.Get("/services/data/v51.0/query/01gUNKNOWN-2", headers)->status, 400);
  EXPECT_EQ(client.Get(next.c_str())->status, 401);
}

// Every REST call counts against the org's daily allowance and each answer says where it
// stands; once it is spent every REST call is refused, uncounted, as Salesforce refuses it.
TEST_F(SandboxRun, RestCallsSpendTheOrgsAllowance) {
  // Starting at 997 of 1000 leaves three calls, enough to watch the count rise, reach its limit
  // and then refuse.
  SandboxProcess sandbox(
      {"--data", data_file_, "--port", "0", "--api-limit", "1000", "--api-used", "997"});
  ASSERT_TRUE(sandbox.ready());
  httplib::Client client(sandbox.base_url());
  client.set_url_encode(false);
  auto login =
      client.Post("/services/Soap/u/51.0",
                  LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
                  "text/xml");
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->has_header("Sforce-Limit-Info"));  // the login is no REST call
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(login->body.c_str()));
  const auto headers = httplib::Headers{
      {"Authorization",
       std::string("Bearer ") +
           xml.select_node("//*[local-name()='sessionId']").node().text().as_string()}};
  const std::string query = "/services/data/v51.0/query?q=" + EscapeQuery(kAccountQuery);
  const std::string upsert = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/agent-1";

  auto first = client.Get(query.c_str(), headers);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The header already includes the call it answers: 997 used before, 998 now. The second call
  // gives 999 and the third 1000, which is still served.
  EXPECT_EQ(first->get_header_value("Sforce-Limit-Info"), "api-usage=998/1000");
  auto second = client.Patch(upsert.c_str(), headers, R"({"Name":"PC-1"})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201) << second->body;
  EXPECT_EQ(second->get_header_value("Sforce-Limit-Info"), "api-usage=999/1000");
  auto third = client.Get(query.c_str(), headers);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->get_header_value("Sforce-Limit-Info"), "api-usage=1000/1000");
  // A read and a write are both tried once the allowance is spent. The write matters for the check
  // further down that the asset was written only once.
  for (int i = 0; i < 2; ++i) {
    auto refused =
        i == 0 ? client.Get(query.c_str(), headers)
               : client.Patch(upsert.c_str(), headers, R"({"Name":"PC-1"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(
        refused->body,
        R"([{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])");
    // The count stays at 1000 because refused calls are not added to it.
    EXPECT_EQ(refused->get_header_value("Sforce-Limit-Info"), "api-usage=1000/1000");
  }
  // A call without a session is refused for that, and spends nothing.
  EXPECT_EQ(client.Get(query.c_str())->status, 401);

  auto state = client.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  simdjson::dom::parser parser;
  auto doc = Parse(parser, state->body);
  // The call without a session shows in neither number: used stays at 1000 and refused counts just
  // the two turned away for the limit.
  EXPECT_EQ(int64_t(doc["salesforce_api"]["used"]), 1000);
  EXPECT_EQ(int64_t(doc["salesforce_api"]["limit"]), 1000);
  EXPECT_EQ(int64_t(doc["salesforce_api"]["refused"]), 2);
  EXPECT_EQ(int64_t(doc["assets"]["agent-1"]["writes"]), 1);  // the refused upsert wrote nothing
  EXPECT_EQ(sandbox.Stop(), 0);
}

// The queries of computers in service read the records the org holds (those of the data, and
// those written since), with Retired__c false or never set, paged like the others; a write that
// retires one takes it out of them, and RetiredOn__c takes a date only.
TEST_F(SandboxRun, ComputersInServiceFollowTheOrgsRecords) {
  std::string data = kData;
  // The last brace of the text closes the root object, so what is put before it becomes one more
  // member; hence the leading comma.
  data.insert(data.rfind('}'),
              R"(,"assets": [
  {"ExternalID__c": "old-1", "Compte__c": "0015E00001Dm001QAK", "Name": "PC-OLD-1", "Retired__c": false},
  {"ExternalID__c": "old-2", "Compte__c": "0015E00001Dm001QAK"},
  {"ExternalID__c": "old-3", "Compte__c": "0015E00001Dm001QAK", "Retired__c": true,
   "RetiredOn__c": "2026-01-05"},
  {"ExternalID__c": "old-4", "Compte__c": "0015E00001Dm003QAK"}])");
  // With pages of two, the first query below needs two pages for its three records, so the paging
  // is tried out as well.
  SandboxProcess sandbox(
      {"--data", dir_.Write("assets.json", data), "--port", "0", "--batch-size", "2"});
  ASSERT_TRUE(sandbox.ready());
  httplib::Client client(sandbox.base_url());
  client.set_url_encode(false);
  const auto headers = LogIn(client);
  ASSERT_FALSE(headers.empty());
  const std::string all =
      "SELECT ExternalID__c, Compte__c FROM Asset_RMM__c WHERE Retired__c = false";
  // Follows the links from page to page until one says done, and returns each record as external
  // Id and account joined by @. An answer that is missing or not 200 ends the loop, is reported as
  // a failure and leaves the records read so far.
  auto query = [&](const std::string& soql) {
    std::vector<std::string> ids;
    auto res = client.Get(("/services/data/v51.0/query?q=" + EscapeQuery(soql)).c_str(), headers);
    while (res && res->status == 200) {
      // A parser for each page. The next link is copied out of it by Text before the answer is
      // replaced, so nothing refers to a page that has gone.
      simdjson::dom::parser parser;
      auto page = Parse(parser, res->body);
      for (auto record : page["records"].get_array()) {
        ids.push_back(Text(record["ExternalID__c"]) + "@" + Text(record["Compte__c"]));
      }
      if (bool(page["done"])) return ids;
      res = client.Get(Text(page["nextRecordsUrl"]).c_str(), headers);
    }
    ADD_FAILURE() << soql << ": " << (res ? res->body : "no answer");
    return ids;
  };
  // old-3 is missing because it is retired. old-2 and old-4 have no Retired__c at all and count as
  // in service.
  EXPECT_EQ(query(all),
            (std::vector<std::string>{"old-1@0015E00001Dm001QAK", "old-2@0015E00001Dm001QAK",
                                      "old-4@0015E00001Dm003QAK"}));
  // One account, named in either form of its Id.
  const std::string mine = all + " AND Compte__c = '0015E00001Dm001'";
  // The filter names the account by its 15-character Id while the records hold the 18-character
  // form; both must mean the same account.
  EXPECT_EQ(query(mine),
            (std::vector<std::string>{"old-1@0015E00001Dm001QAK", "old-2@0015E00001Dm001QAK"}));

  const std::string upsert = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";
  auto retired =
      client.Patch((upsert + "old-1").c_str(), headers,
                   R"({"Retired__c":true,"RetiredOn__c":"2026-12-17"})", "application/json");
  ASSERT_TRUE(retired);
  // 200 and not 201: a record that came with the data counts as existing, so this write updates
  // it.
  EXPECT_EQ(retired->status, 200) << retired->body;
  // The opposite change: old-3 comes back into service, and null is accepted to clear its date.
  auto back = client.Patch((upsert + "old-3").c_str(), headers,
                           R"({"Retired__c":false,"RetiredOn__c":null})", "application/json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  // The two writes have changed places: old-1 has left the list and old-3 has joined it, so the
  // query reads the records as they stand now.
  EXPECT_EQ(query(mine),
            (std::vector<std::string>{"old-2@0015E00001Dm001QAK", "old-3@0015E00001Dm001QAK"}));
  auto wrong = client.Patch((upsert + "old-2").c_str(), headers,
                            R"({"RetiredOn__c":"2026-12-17T00:00:00Z"})", "application/json");
  ASSERT_TRUE(wrong);
  // A date with a time is refused for this field, although the other date fields of the object
  // take one.
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(wrong->body.find("JSON_PARSER_ERROR"), std::string::npos) << wrong->body;

  auto state = client.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  simdjson::dom::parser parser;
  auto assets = Parse(parser, state->body)["assets"];
  // The fields appear sorted by their bytes, where a capital letter comes before an underscore, so
  // RetiredOn__c stands ahead of Retired__c. The name from the data is still there, though the
  // write did not send it.
  EXPECT_EQ(simdjson::minify(assets["old-1"]["fields"]),
            R"({"Compte__c":"0015E00001Dm001QAK","Name":"PC-OLD-1","RetiredOn__c":"2026-12-17",)"
            R"("Retired__c":true})");
  // Counts writes received over HTTP only: the records of the data start at 0, and old-4 was not
  // touched.
  EXPECT_EQ(int64_t(assets["old-1"]["writes"]), 1);
  EXPECT_EQ(int64_t(assets["old-4"]["writes"]), 0);
  EXPECT_EQ(sandbox.Stop(), 0);
}

// The held records' select lists of the job, in each of its variants, without the exclusion flag.
const std::string kHeldFields =
    "ExternalID__c, Compte__c, Contact__c, Name, Domain__c, CPU__c, RAM__c, Disk__c, Vendor__c, "
    "Model__c, Serial__c, OSName__c, OSVersion__c, OSCategory__c, IsServer__c, Usernames__c, "
    "RebootNeeded__c, InstalledDate__c, LastBootTime__c, LastReport__c, PublicIP__c, "
    "VersionAgent__c";
// Built from kHeldFields at start-up, so it must stay below it: globals of one source file are
// initialised in the order they are defined.
const std::string kHeldSelects[] = {
    "SELECT " + kHeldFields, "SELECT " + kHeldFields + ", Retired__c, RetiredOn__c",
    "SELECT Id, " + kHeldFields + ", Retired__c, RetiredOn__c, PreviousAgentIDs__c, ReplacedBy__c"};

// The administrators' exclusion flags (HONOUR_EXCLUSIONS): the job's queries that end their
// select lists with one answer it in every record, false where the data leaves it out, and the
// queries without it answer as they always did; a write that carries one is refused as a field
// the user cannot edit, by each of the four writes, and changes nothing.
TEST_F(SandboxRun, ExclusionFlagsAreReadAndNeverWritten) {
  std::string data = kData;
  const std::string particular = R"("Type": "Particulier")";
  // Sets the flag on the one account of this type. The others go without it, which lets the query
  // below show what is answered in that case.
  data.replace(data.find(particular), particular.size(),
               particular + R"(, "RMM_Sync_Excluded__c": true)");
  data.insert(data.rfind('}'),
              R"(,"assets": [
  {"ExternalID__c": "kept-1", "Compte__c": "0015E00001Dm001QAK", "Name": "PC-KEPT", "Sync_Excluded__c": true},
  {"ExternalID__c": "free-1", "Compte__c": "0015E00001Dm001QAK", "Name": "PC-FREE"},
  {"ExternalID__c": "free-2", "Compte__c": "0015E00001Dm003QAK", "Sync_Excluded__c": false}])");
  SandboxProcess sandbox({"--data", dir_.Write("exclusions.json", data), "--port", "0"});
  ASSERT_TRUE(sandbox.ready());
  httplib::Client client(sandbox.base_url());
  client.set_url_encode(false);
  const auto headers = LogIn(client);
  ASSERT_FALSE(headers.empty());
  // Returns the raw text, because some checks look at how the answer is written and not only at
  // what it says.
  auto body = [&](const std::string& soql) {
    auto res = client.Get(("/services/data/v51.0/query?q=" + EscapeQuery(soql)).c_str(), headers);
    EXPECT_TRUE(res && res->status == 200) << soql << ": " << (res ? res->body : "no answer");
    return res ? res->body : std::string();
  };
  // Each record's Id (or external Id) and flag, in the answer's order.
  auto flags = [&](const std::string& soql, const char* key, const char* flag) {
    std::vector<std::string> out;
    simdjson::dom::parser parser;
    for (auto record : Parse(parser, body(soql))["records"].get_array()) {
      bool set = false;
      // Reading the flag as a boolean fails when it is missing or null, so a record whose data
      // lacks it has to be answered with false.
      EXPECT_EQ(record[flag].get(set), simdjson::SUCCESS) << soql;
      out.push_back(Text(record[key]) + (set ? "=true" : "=false"));
    }
    return out;
  };

  std::string accounts = kAccountQuery;
  // Goes in before the first " FROM ", which makes the flag the last name of the select list.
  accounts.insert(accounts.find(" FROM "), ", RMM_Sync_Excluded__c");
  EXPECT_EQ(flags(accounts, "Id", "RMM_Sync_Excluded__c"),
            (std::vector<std::string>{"0015E00001Dm001QAK=false", "0015E00001Dm002QAK=false",
                                      "0015E00001Dm003QAK=true"}));
  EXPECT_EQ(body(kAccountQuery).find("RMM_Sync_Excluded__c"), std::string::npos);

  std::string kept_id;
  for (const std::string& select : kHeldSelects) {
    const std::string all = select + ", Sync_Excluded__c FROM Asset_RMM__c";
    // The data lists kept-1 first, but the answer has it last: the records come in the order of
    // their external Ids.
    EXPECT_EQ(flags(all, "ExternalID__c", "Sync_Excluded__c"),
              (std::vector<std::string>{"free-1=false", "free-2=false", "kept-1=true"}));
    EXPECT_EQ(
        flags(all + " WHERE Compte__c = '0015E00001Dm001QAK'", "ExternalID__c", "Sync_Excluded__c"),
        (std::vector<std::string>{"free-1=false", "kept-1=true"}));
    // The flag comes last, where the query names it; without it no record carries it.
    EXPECT_NE(body(all).find(R"("Sync_Excluded__c":true})"), std::string::npos) << select;
    // The flag must be absent from the whole answer when the query does not name it, even for the
    // record that has it set.
    EXPECT_EQ(body(select + " FROM Asset_RMM__c").find("Sync_Excluded__c"), std::string::npos);
    // Only this variant selects the record's own Id, which two of the writes below need. kept-1 is
    // the third record in the order checked above, hence index 2.
    if (select.starts_with("SELECT Id, ")) {
      simdjson::dom::parser parser;
      kept_id = Text(Parse(parser, body(all))["records"].at(2)["Id"]);
    }
  }
  // With an empty Id the writes below would address no record and could be refused for that reason
  // instead.
  ASSERT_FALSE(kept_id.empty());

  const std::string sobjects = "/services/data/v51.0/sobjects/Asset_RMM__c/";
  const std::string composite = "/services/data/v51.0/composite/sobjects";
  struct Write {
    std::string target;
    std::string body;
    // Tells the two forms of answer apart: a write of a collection gets 200 with a result for each
    // record, a write of one record gets 400 itself.
    bool collection;
  };
  // The flag is once set on a record that lacks it and otherwise cleared on the one that has it,
  // so both directions are refused. The first body also carries an ordinary field, which must not
  // be written either.
  const Write writes[] = {
      {sobjects + "ExternalID__c/free-1", R"({"Name":"PC-FREE","Sync_Excluded__c":true})", false},
      {sobjects + "ExternalID__c/kept-1", R"({"Sync_Excluded__c":false})", false},
      {sobjects + kept_id, R"({"Sync_Excluded__c":false})", false},
      {composite + "/Asset_RMM__c/ExternalID__c",
       R"({"allOrNone":false,"records":[{"attributes":{"type":"Asset_RMM__c"},)"
       R"("ExternalID__c":"kept-1","Sync_Excluded__c":false}]})",
       true},
      {composite,
       R"({"allOrNone":false,"records":[{"attributes":{"type":"Asset_RMM__c"},"id":")" + kept_id +
           R"(","Sync_Excluded__c":false}]})",
       true},
  };
  for (const Write& write : writes) {
    auto res = client.Patch(write.target.c_str(), headers, write.body, "application/json");
    ASSERT_TRUE(res) << write.target;
    EXPECT_EQ(res->status, write.collection ? 200 : 400) << write.target << ": " << res->body;
    simdjson::dom::parser parser;
    // The first element of the array is the error itself for a single record, and the record's
    // result for a collection. In the second case the error lies one level deeper, and its code is
    // named statusCode instead of errorCode.
    auto error = Parse(parser, res->body).at(0);
    if (write.collection) {
      EXPECT_FALSE(bool(error["success"])) << res->body;
      error = error["errors"].at(0);
    }
    EXPECT_EQ(Text(error[write.collection ? "statusCode" : "errorCode"]),
              "INVALID_FIELD_FOR_INSERT_UPDATE")
        << write.target << ": " << res->body;
    EXPECT_EQ(Text(error["fields"].at(0)), "Sync_Excluded__c") << res->body;
  }

  // The state shows each record's flag with its other fields; nothing was written.
  auto state = client.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  simdjson::dom::parser parser;
  auto assets = Parse(parser, state->body)["assets"];
  EXPECT_EQ(simdjson::minify(assets["kept-1"]["fields"]),
            R"({"Compte__c":"0015E00001Dm001QAK","Name":"PC-KEPT","Sync_Excluded__c":true})");
  for (const char* id : {"kept-1", "free-1", "free-2"}) {
    // The count would rise if a refused write had been stored in part, for example the name sent
    // together with the flag.
    EXPECT_EQ(int64_t(assets[id]["writes"]), 0) << id;
  }
  EXPECT_EQ(sandbox.Stop(), 0);
}

TEST_F(SandboxRun, ServesHttpsWithTheGivenCertificate) {
  const std::string cert = dir_.path() + "/cert.pem";
  const std::string key = dir_.path() + "/key.pem";
  // Makes a self-signed certificate that is valid for one day, so none has to be kept with the
  // tests; the openssl command must be on the path. The address is also given as a subjectAltName
  // because a client that connects to an IP address looks for it there.
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  SandboxProcess sandbox({"--data", data_file_, "--port", "0", "--cert", cert, "--key", key});
  ASSERT_TRUE(sandbox.ready());
  EXPECT_TRUE(sandbox.base_url().starts_with("https://127.0.0.1:")) << sandbox.base_url();
  httplib::SSLClient client("127.0.0.1", sandbox.port());
  // A self-signed certificate is its own authority, so the client is told to trust that very file.
  // Verification stays on: a sandbox that presented another certificate would fail the login.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto login =
      client.Post("/services/Soap/u/51.0",
                  LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
                  "text/xml");
  ASSERT_TRUE(login) << httplib::to_string(login.error());
  EXPECT_EQ(login->status, 200);
  // The address given to the client must carry https and the real port, or its next calls would go
  // to the wrong place.
  EXPECT_NE(login->body.find("<serverUrl>" + sandbox.base_url() + "/services/Soap/u/51.0/"),
            std::string::npos);
  EXPECT_EQ(sandbox.Stop(), 0);
}

// --port-per-service: each service on a port of its own, which serves that service only and
// counts every connection for it; the Salesforce login names its own port as the instance.
TEST_F(SandboxRun, EachServiceOnItsOwnPort) {
  SandboxProcess sandbox({"--data", data_file_, "--port", "0", "--port-per-service"});
  ASSERT_TRUE(sandbox.ready());
  const auto& services = sandbox.services();
  ASSERT_EQ(services.size(), 3u);
  // A set drops duplicates, so four entries at the end prove that the shared address and the three
  // services differ from one another.
  std::set<std::string> addresses = {sandbox.base_url()};
  for (const char* name : {"rmm", "salesforce", "teams"}) {
    ASSERT_EQ(services.count(name), 1u) << name;
    addresses.insert(services.at(name));
  }
  EXPECT_EQ(addresses.size(), 4u);

  httplib::Client rmm(services.at("rmm"));
  httplib::Client salesforce(services.at("salesforce"));
  httplib::Client teams(services.at("teams"));
  const std::string credentials = R"({"email":"sync@example.fr","password":"rmm-pass"})";
  auto token = rmm.Post("/rmm/auth/login", credentials, "application/json");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  // Another service's path on a service's port is not served.
  auto misdirected = salesforce.Post("/rmm/auth/login", credentials, "application/json");
  ASSERT_TRUE(misdirected);
  EXPECT_EQ(misdirected->status, 404);
  // The state is served on the shared port only, so it is read from there further down.
  EXPECT_EQ(rmm.Get("/_sandbox/state")->status, 404);
  auto login = salesforce.Post(
      "/services/Soap/u/51.0",
      LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
      "text/xml");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  // The login came in on the Salesforce port, and the address it hands out must lead back to that
  // port and not to the shared one.
  EXPECT_NE(login->body.find("<serverUrl>" + services.at("salesforce") + "/services/Soap/u/51.0/"),
            std::string::npos)
      << login->body;
  auto post = teams.Post("/teams/hook-secret", R"({"text":"x"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // The port that serves everything still does.
  httplib::Client all(sandbox.base_url());
  EXPECT_EQ(all.Post("/rmm/auth/login", credentials, "application/json")->status, 200);

  auto state = all.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  simdjson::dom::parser parser;
  auto connections = Parse(parser, state->body)["connections"];
  // One connection per request (the clients do not keep them alive), each counted for the port's
  // service whatever its path: two on the RMM's port and one on the shared port; the misdirected
  // login and the SOAP login on the Salesforce port.
  EXPECT_EQ(int64_t(connections["rmm"]), 3);
  EXPECT_EQ(int64_t(connections["salesforce"]), 2);
  EXPECT_EQ(int64_t(connections["teams"]), 1);
  EXPECT_EQ(sandbox.Stop(), 0);
}

// --seed: two sandboxes with the same seed issue the same tokens, sessions and cursors, so that
// the requests of one run can be sent again to the other as they were recorded.
TEST_F(SandboxRun, TheSameSeedIssuesTheSameTokens) {
  struct Issued {
    std::string token, session, cursor;
  };
  // Starts a sandbox of its own for each call and sends the same three requests in the same order,
  // so that two runs differ in nothing but the options passed. One record per page makes sure that
  // the account query has a next page, and so a cursor to compare.
  const auto issue = [this](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--data", data_file_, "--port", "0", "--batch-size", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    SandboxProcess sandbox(args);
    EXPECT_TRUE(sandbox.ready());
    httplib::Client client(sandbox.base_url());
    client.set_url_encode(false);
    Issued out;
    // One parser serves both JSON answers in turn. That works because Text copies the token before
    // the second answer is parsed.
    simdjson::dom::parser parser;
    auto rmm =
        client.Post("/rmm/auth/login", R"({"email":"sync@example.fr","password":"rmm-pass"})",
                    "application/json");
    if (rmm) out.token = Text(Parse(parser, rmm->body)["token"]);
    auto login = client.Post(
        "/services/Soap/u/51.0",
        LoginEnvelope("integration@example.fr", std::string("Sf&amp;Demo&lt;1") + kToken),
        "text/xml");
    pugi::xml_document doc;
    if (login && doc.load_string(login->body.c_str())) {
      out.session = doc.select_node("//*[local-name()='sessionId']").node().text().as_string();
    }
    // The query runs with the session just issued, so a failed login also leaves the cursor empty.
    auto page = client.Get(("/services/data/v51.0/query?q=" + EscapeQuery(kAccountQuery)).c_str(),
                           {{"Authorization", "Bearer " + out.session}});
    if (page) out.cursor = Text(Parse(parser, page->body)["nextRecordsUrl"]);
    return out;
  };
  const Issued a = issue({"--seed", "7"});
  const Issued b = issue({"--seed", "7"});
  const Issued other = issue({"--seed", "8"});
  // Without the option the values must differ from the seeded run as well.
  const Issued chance = issue({});
  EXPECT_EQ(a.token.size(), 40u);
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.session, b.session);
  EXPECT_TRUE(a.cursor.starts_with("/services/data/v51.0/query/01g")) << a.cursor;
  EXPECT_EQ(a.cursor, b.cursor);
  // Each of the three values is compared by itself, so one that ignored the seed would be found.
  for (const Issued* different : {&other, &chance}) {
    EXPECT_NE(a.token, different->token);
    EXPECT_NE(a.session, different->session);
    EXPECT_NE(a.cursor, different->cursor);
  }
}

// --received-limit: how many requests the state keeps in full; the rest are counted.
TEST_F(SandboxRun, ReceivedRequestsUpToTheLimitOrAll) {
  struct Case {
    std::string limit;
    int sent;
    size_t kept;
  };
  // The request that reads the state counts too. Without the option 10000 are kept: 10003 calls
  // and the state read make 10004, so 4 are dropped. With a limit of 2, six requests arrive and 4
  // are dropped. With "all", the 10004 are kept.
  for (const Case& c : {Case{"", 10003, 10000}, Case{"2", 5, 2}, Case{"all", 10003, 10004}}) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> args = {"--data", data_file_, "--port", "0"};
    if (!c.limit.empty()) args.insert(args.end(), {"--received-limit", c.limit});
    SandboxProcess sandbox(args);
    ASSERT_TRUE(sandbox.ready());
    httplib::Client client(sandbox.base_url());
    // One connection carries all the requests, which spares opening thousands of them.
    client.set_keep_alive(true);
    // No token is sent, so these calls are refused. They are recorded all the same, and the check
    // asks only that an answer came.
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(client.Get("/rmm/v1/users/detail?org_id=x"));
    auto state = client.Get("/_sandbox/state");
    ASSERT_TRUE(state);
    simdjson::dom::parser parser;
    auto doc = Parse(parser, state->body);
    EXPECT_EQ(doc["received"].get_array().size(), c.kept);
    // The state read itself is a request too: kept when there is room, else dropped.
    EXPECT_EQ(int64_t(doc["received"].get_array().size()) + int64_t(doc["received_dropped"]),
              c.sent + 1);
  }
}

TEST_F(SandboxRun, RefusesABrokenDataFileWithoutListening) {
  // This is well-formed JSON with an empty account list and nothing else, so it is the content
  // that is refused and not the syntax.
  const std::string broken = dir_.Write("broken.json", R"({"accounts": []})");
  SandboxProcess sandbox({"--data", broken, "--port", "0"});
  EXPECT_FALSE(sandbox.ready());
  // The process ends by itself with status 2, which a caller can tell from the 0 of an orderly
  // stop.
  EXPECT_EQ(sandbox.Stop(), 2);
}

}  // namespace
}  // namespace sandboxtest
