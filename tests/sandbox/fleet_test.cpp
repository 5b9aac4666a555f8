// What the sandbox serves for the job's fleet mode, over HTTP against the running binary: the
// sObject Collections upsert, the query of all contacts, per-service latency, many connections
// at once and throttling faults. Each test runs a sandbox of its own, so that fault counters
// and stored records start fresh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "sandbox_process.hpp"

namespace sandboxtest {
namespace {

// The first two accounts of kDataTemplate, both of type Client, so their contacts qualify for the
// contact queries. kContact belongs to kClient1. These values must stay equal to the ones in the
// template, which spells them out again.
constexpr const char* kClient1 = "0015E00001Fl001QAK";
constexpr const char* kClient2 = "0015E00001Fl002QAK";
constexpr const char* kContact = "0035E00001Ct101QAK";
// The collection path stops at the name of the external Id field, because the records carry their
// Ids in the body. kUpsertPrefix ends with a slash instead, and the single upsert appends the Id
// to it.
constexpr const char* kCollectionPath =
    "/services/data/v51.0/composite/sobjects/Asset_RMM__c/ExternalID__c";
constexpr const char* kUpsertPrefix = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";

// The data of every test; "FAULTS" is replaced by the test's fault rules.
const char* const kDataTemplate = R"({
 "credentials": {
  "rmm": {"email": "sync@example.fr", "password": "rmm-pass"},
  "salesforce": {"username": "integration@example.fr", "password": "pw",
                 "security_token": "TOK", "org_id": "00D5E0000012DemUAE"},
  "teams": {"secret": "hook-secret"}},
 "accounts": [
  {"Id": "0015E00001Fl001QAK", "Name": "Boulangerie", "Type": "Client"},
  {"Id": "0015E00001Fl002QAK", "Name": "Garage", "Type": "Client"},
  {"Id": "0015E00001Fl003QAK", "Name": "Atelier", "Type": "Prospect"},
  {"Id": "0015E00001Fl004QAK", "Name": "Fournitures", "Type": "Fournisseur"}],
 "contacts": [
  {"Id": "0035E00001Ct101QAK", "AccountId": "0015E00001Fl001QAK", "FirstName": "Marie",
   "Email": "marie@example.fr", "Statut_du_contact__c": "Actif", "Title": "G\u00e9rante"},
  {"Id": "0035E00001Ct102QAK", "AccountId": "0015E00001Fl001QAK", "Email": "paul@example.fr",
   "Statut_du_contact__c": "Contact D\u00e9sactiv\u00e9"},
  {"Id": "0035E00001Ct103QAK", "AccountId": "0015E00001Fl001QAK", "Email": " "},
  {"Id": "0035E00001Ct104QAK", "AccountId": "0015E00001Fl002", "Email": "luc@example.fr"},
  {"Id": "0035E00001Ct105QAK", "AccountId": "0015E00001Fl003QAK", "Email": "julie@example.fr"},
  {"Id": "0035E00001Ct106QAK", "AccountId": "0015E00001Fl002QAK", "Email": "anne@example.fr",
   "Statut_du_contact__c": null},
  {"Id": "0035E00001Ct107QAK", "AccountId": "0015E00001Fl001QAK", "Email": ""},
  {"Id": "0035E00001Ct108QAK", "AccountId": null, "Email": "nobody@example.fr"},
  {"Id": "0035E00001Ct109QAK", "AccountId": "0015E00001Fl002QAK", "Email": "marc@example.fr"},
  {"Id": "0035E00001Ct110QAK", "AccountId": "0015E00001Fl004QAK", "Email": "vente@example.fr"}],
 "organizations": {"0015E00001Fl001QAK": {"agents": [{"id": "agent-1"}]}},
 "faults": FAULTS
})";

// The sandbox takes this text byte for byte: changing one letter of it gives MALFORMED_QUERY. Of
// the ten contacts in kDataTemplate it selects 101, 104, 106 and 109. Contact 102 is deactivated,
// 103 and 107 have a blank or empty address, 105 and 110 belong to accounts of another type, and
// 108 has no account. The null status of 106 does not exclude it.
const std::string kAllContactsQuery =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department, AccountId "
    "FROM Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != "
    "null AND Email != '' AND Email != ' ' AND Account.Type = 'Client'";

// Same conditions as kAllContactsQuery with one account added at the end, and without AccountId
// among the selected fields. The Id is pasted between the quotes as it is, so it must not contain
// a quote itself.
std::string ContactQuery(const std::string& account_id) {
  return "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
         "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != "
         "null AND Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = '" +
         account_id + "'";
}

// A value of another type gives a marker instead of an exception, so a comparison with the
// expected text fails and shows why. A member that is missing altogether throws earlier, when the
// lookup result is converted to an element for this call.
std::string Text(simdjson::dom::element e) {
  std::string_view s;
  return e.get(s) == simdjson::SUCCESS ? std::string(s) : "<not text>";
}

// The element returned points into the parser's memory. The parser must therefore outlive it, and
// parsing a second text with the same parser invalidates it. That is why the tests declare another
// parser whenever an earlier document is still being read.
simdjson::dom::element Parse(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  return doc;
}

// One collection record: the attributes, the external Id, then `fields` (members without
// braces, may be empty).
std::string Record(const std::string& external_id, const std::string& fields) {
  // The comma before `fields` is left out when there are none, as it would make the JSON invalid:
  // Record("A", "") gives {"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":"A"}. Neither
  // argument is escaped, so both must already be valid inside JSON.
  return R"({"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":")" + external_id + "\"" +
         (fields.empty() ? "" : "," + fields) + "}";
}

// Joins the records as they are, without checking them, so that a test can also pass something
// that is not a record, such as a bare string.
std::string CollectionBody(const std::vector<std::string>& records, bool all_or_none) {
  std::string body =
      std::string(R"({"allOrNone":)") + (all_or_none ? "true" : "false") + R"(,"records":[)";
  // The comma goes before each record but the first; an empty list gives "records":[].
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

// A sandbox of the test's own, with the given fault rules and options.
class Fleet {
 public:
  // Starting can fail without an exception or a failed expectation here: tests of bad rules or
  // options build a Fleet and expect ready() to be false. The other tests must therefore assert
  // ready() before their first call.
  explicit Fleet(const std::string& faults = "[]", std::vector<std::string> options = {}) {
    std::string data = kDataTemplate;
    // The search is case-sensitive, so it passes over the key "faults" and finds the placeholder,
    // whose six characters are replaced by the rules. With the default "[]" the sandbox has no
    // faults.
    data.replace(data.find("FAULTS"), 6, faults);
    // The data file has to be written before the process that reads it starts. No port is fixed
    // here; the tests take the address from base_url() and port(), so several sandboxes can run
    // side by side.
    std::vector<std::string> args = {"--data", dir_.Write("data.json", data), "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }

  bool ready() const { return sandbox_->ready(); }
  SandboxProcess& process() { return *sandbox_; }

  // Each call makes a new client with its own connection, so a test that needs other settings or
  // one connection for several calls must keep the client it gets.
  std::unique_ptr<httplib::Client> Client() const {
    auto client = std::make_unique<httplib::Client>(sandbox_->base_url());
    client->set_connection_timeout(30);
    client->set_read_timeout(60);
    // Paths go out exactly as given. Query escapes its text itself, and the other paths used here
    // need no escaping.
    client->set_url_encode(false);
    return client;
  }

  // Logs in on the first call and reuses the session afterwards, so a Fleet normally makes one
  // login request. If the login fails, the expectation is recorded, session_ stays empty and the
  // next call tries again.
  httplib::Headers Bearer() {
    if (session_.empty()) {
      // The password sent is the password of the data followed directly by its security token:
      // "pw" and "TOK" make "pwTOK".
      auto res = Client()->Post(
          "/services/Soap/u/51.0",
          "<?xml version=\"1.0\" encoding=\"utf-8\" ?><env:Envelope "
          "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><n1:login "
          "xmlns:n1=\"urn:partner.soap.sforce.com\"><n1:username>integration@example.fr"
          "</n1:username><n1:password>pwTOK</n1:password></n1:login></env:Body></env:Envelope>",
          "text/xml");
      EXPECT_TRUE(res && res->status == 200);
      pugi::xml_document doc;
      if (res && doc.load_string(res->body.c_str())) {
        // Matching on local-name() finds the element whatever namespace or prefix the answer gives
        // it.
        session_ = doc.select_node("//*[local-name()='sessionId']").node().text().as_string();
      }
    }
    return {{"Authorization", "Bearer " + session_}};
  }

  // Sends the request and returns the answer unchecked, since many tests expect a refusal. Callers
  // must test the Result before reading it, because it is empty when no whole answer arrived.
  httplib::Result Collection(const std::vector<std::string>& records, bool all_or_none = false) {
    return Client()->Patch(kCollectionPath, Bearer(), CollectionBody(records, all_or_none),
                           "application/json");
  }

  // The external Id travels in the path and must be absent from the body; this is the counterpart
  // of Collection, where it is a member of the record. It is not escaped, so it has to be usable
  // in a URL as it is.
  httplib::Result Single(const std::string& external_id, const std::string& body) {
    return Client()->Patch(kUpsertPrefix + external_id, Bearer(), body, "application/json");
  }

  // Gives the first page. Any further page is fetched by a plain Get on the nextRecordsUrl of the
  // answer.
  httplib::Result Query(const std::string& soql) {
    return Client()->Get("/services/data/v51.0/query?q=" + EscapeQuery(soql), Bearer());
  }

  // The state needs no session. Without an answer the failure is recorded and "" is returned,
  // which then also fails to parse in the caller.
  std::string State() const {
    auto res = Client()->Get("/_sandbox/state");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

 private:
  // Members are destroyed in reverse order, so the process object goes before the directory that
  // holds its data file. Swapping these two would remove the directory first.
  TempDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
  std::string session_;
};

// ---- The sObject Collections upsert ----

TEST(SandboxFleet, CollectionLeavesTheStateTheSingleUpsertLeaves) {
  // The values are chosen to be easy to alter in transit: an apostrophe, a JSON escape, a number
  // beyond 32 bits (8589934592 is 2 to the power 33) and a time with a fraction and an offset.
  const std::string first_a1 =
      std::string(R"({"Compte__c":")") + kClient1 + R"(","Contact__c":")" + kContact +
      R"(","Name":"Poste d'accueil \u00e9","RAM__c":8589934592,)"
      R"("IsServer__c":false,"LastReport__c":"2023-06-01T08:30:00.25+02:00"})";
  const std::string first_a2 =
      std::string(R"({"Compte__c":")") + kClient2 +
      R"(","Contact__c":"","Name":"SRV","IsServer__c":true,"Disk__c":512})";
  // The second write of A1 changes the name and empties the contact that the first one set, so the
  // comparison also covers an update that clears a field.
  const std::string second_a1 = R"({"Name":"PC-1b","Contact__c":""})";
  // The bodies again as collection records: the same members after the record's own two.
  auto as_record = [](const std::string& id, const std::string& body) {
    // Drops the outer braces: {"Name":"b"} has 12 characters, and the 10 from index 1 on are
    // "Name":"b".
    return Record(id, body.substr(1, body.size() - 2));
  };

  // Two sandboxes started from the same data receive the same writes in the same order, one by
  // single upserts and one by collections. The comparison relies on both giving out the same Ids
  // for that sequence.
  Fleet single;
  Fleet collection;
  ASSERT_TRUE(single.ready() && collection.ready());

  struct Write {
    std::string id;
    std::string body;
    int status;
  };
  // Filled in the order of the writes: [0] is A1 created, [1] is A2 created and [2] is A1 updated.
  // The collection answers below are built from these entries.
  std::vector<std::string> single_ids;
  for (const Write& w :
       {Write{"A1", first_a1, 201}, Write{"A2", first_a2, 201}, Write{"A1", second_a1, 200}}) {
    auto res = single.Single(w.id, w.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, w.status) << res->body;
    simdjson::dom::parser parser;
    single_ids.push_back(Text(Parse(parser, res->body)["id"]));
  }

  auto created = collection.Collection({as_record("A1", first_a1), as_record("A2", first_a2)});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(created->get_header_value("Content-Type"), "application/json;charset=UTF-8");
  // Comparing the whole text fixes the order of the members as well as their values.
  EXPECT_EQ(created->body, R"([{"id":")" + single_ids[0] +
                               R"(","success":true,"errors":[],"created":true},{"id":")" +
                               single_ids[1] + R"(","success":true,"errors":[],"created":true}])");
  // allOrNone is set this time, which must make no difference when the records are valid.
  // "created" is false because A1 exists by now.
  auto updated = collection.Collection({as_record("A1", second_a1)}, true);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  EXPECT_EQ(updated->body,
            R"([{"id":")" + single_ids[2] + R"(","success":true,"errors":[],"created":false}])");

  // Same Ids, fields, bodies and write counts, byte for byte.
  simdjson::dom::parser p1, p2;
  const std::string single_assets = simdjson::minify(Parse(p1, single.State())["assets"]);
  const std::string collection_assets = simdjson::minify(Parse(p2, collection.State())["assets"]);
  EXPECT_EQ(single_assets, collection_assets);
  // Two empty states would also be equal, so this makes sure that something was stored: A1 was
  // written twice.
  EXPECT_NE(single_assets.find(R"("writes":2)"), std::string::npos) << single_assets;

  simdjson::dom::parser p3;
  auto requests = Parse(p3, collection.State())["requests"];
  // Calls are counted, not records: three records went out in two requests. The single upsert's
  // counter does not exist, which shows that collection records are not counted as single upserts.
  EXPECT_EQ(int64_t(requests["sf.collection_upsert"]), 2);
  EXPECT_TRUE(requests["sf.upsert"].error());
}

TEST(SandboxFleet, CollectionRefusesEachRecordAsTheSingleUpsertRefusesItsBody) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  // Each entry holds the members of one faulty record, without braces, so that the same text can
  // go into Record and, with braces added, into a single upsert.
  const std::string cases[] = {
      R"("Name":"x","Colour__c":"red")",
      R"("Id":"a0X000000000001AAA")",
      R"("Contact__c":"bob")",
      R"("Contact__c":"0035E00001Ct999QAK")",
      R"("Compte__c":"0015E00001Fl999QAK")",
      R"("RAM__c":"8 Go")",
      R"("IsServer__c":"yes")",
      R"("LastReport__c":"yesterday")",
  };
  std::vector<std::string> records;
  for (size_t i = 0; i < std::size(cases); ++i) {
    records.push_back(Record("C-" + std::to_string(i), cases[i]));
  }
  // The valid record comes last, after eight refused ones, to show that earlier failures do not
  // stop the rest.
  records.push_back(Record("OK-1", std::string(R"("Compte__c":")") + kClient1 + "\""));
  auto res = fleet.Collection(records);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  simdjson::dom::parser parser;
  auto results = Parse(parser, res->body).get_array();
  ASSERT_EQ(results.size(), std::size(cases) + 1);

  for (size_t i = 0; i < std::size(cases); ++i) {
    auto single = fleet.Single("S-" + std::to_string(i), "{" + cases[i] + "}");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->status, 400) << cases[i];
    // A parser of its own: `results` still points into the first one, and reusing that would
    // invalidate it in the middle of the loop.
    simdjson::dom::parser single_parser;
    auto expected = Parse(single_parser, single->body).at(0);
    auto entry = results.at(i);
    EXPECT_FALSE(bool(entry["success"])) << cases[i];
    EXPECT_FALSE(bool(entry["created"])) << cases[i];
    EXPECT_TRUE(entry["id"].error()) << "a failed record has no id: " << cases[i];
    auto error = entry["errors"].at(0);
    // The two answers carry the same code under different names: "statusCode" in a collection
    // result, "errorCode" in the single upsert's error list.
    EXPECT_EQ(Text(error["statusCode"]), Text(expected["errorCode"])) << cases[i];
    EXPECT_EQ(Text(error["message"]), Text(expected["message"])) << cases[i];
    EXPECT_EQ(simdjson::minify(error["fields"]), simdjson::minify(expected["fields"])) << cases[i];
  }
  auto ok = results.at(std::size(cases));
  EXPECT_TRUE(bool(ok["success"]));
  EXPECT_TRUE(bool(ok["created"]));
  EXPECT_EQ(ok["errors"].get_array().size(), 0u);

  // Only the valid record was written; the job's retry without a contact is accepted.
  simdjson::dom::parser state_parser;
  auto assets = Parse(state_parser, fleet.State())["assets"].get_object();
  // The count covers the single attempts S-0 to S-7 as well as C-0 to C-7, since both went to this
  // sandbox.
  EXPECT_EQ(assets.size(), 1u);
  EXPECT_FALSE(assets["OK-1"].error());
  // C-3 is the record that named an unknown contact. Its refusal must leave nothing behind that
  // blocks the same external Id when it is sent again with an empty contact.
  auto retry = fleet.Collection(
      {Record("C-3", std::string(R"("Compte__c":")") + kClient1 + R"(","Contact__c":"")")});
  ASSERT_TRUE(retry);
  EXPECT_NE(retry->body.find(R"("success":true)"), std::string::npos) << retry->body;
}

TEST(SandboxFleet, CollectionChecksTheRecordsOwnMembers) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  // Both TWICE records are refused, the first one too, so a duplicate has to be detected over the
  // whole request before anything is written. They stand apart, with another bad record between
  // them, to show that duplicates need not be neighbours.
  auto res = fleet.Collection({
      R"({"attributes":{"type":"Asset_RMM__c"},"Name":"no external id"})",
      R"({"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":"","Name":"empty"})",
      R"({"attributes":{"type":"Asset_RMM__c"},"ExternalID__c":7})",
      R"({"ExternalID__c":"NO-TYPE"})",
      R"({"attributes":{"type":"Account"},"ExternalID__c":"WRONG-TYPE"})",
      Record("TWICE", R"("Name":"one")"),
      R"("not an object")",
      Record("TWICE", R"("Name":"two")"),
      Record("FINE", ""),
  });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  simdjson::dom::parser parser;
  auto results = Parse(parser, res->body).get_array();
  // In the order of the records above, without the last one, FINE, which succeeds. The second
  // value is the minified "fields" list, where [] means that the error names no field.
  const std::pair<const char*, const char*> expected[] = {
      {"MISSING_ARGUMENT", "[]"},
      {"MISSING_ARGUMENT", "[]"},
      {"JSON_PARSER_ERROR", R"(["ExternalID__c"])"},
      {"INVALID_TYPE", "[]"},
      {"INVALID_TYPE", "[]"},
      {"DUPLICATE_VALUE", R"(["ExternalID__c"])"},
      {"JSON_PARSER_ERROR", "[]"},
      {"DUPLICATE_VALUE", R"(["ExternalID__c"])"},
  };
  ASSERT_EQ(results.size(), std::size(expected) + 1);
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto entry = results.at(i);
    EXPECT_FALSE(bool(entry["success"])) << i;
    EXPECT_EQ(Text(entry["errors"].at(0)["statusCode"]), expected[i].first) << i;
    EXPECT_FALSE(Text(entry["errors"].at(0)["message"]).empty()) << i;
    EXPECT_EQ(simdjson::minify(entry["errors"].at(0)["fields"]), expected[i].second) << i;
  }
  EXPECT_TRUE(bool(results.at(std::size(expected))["success"]));
  simdjson::dom::parser state_parser;
  EXPECT_EQ(Parse(state_parser, fleet.State())["assets"].get_object().size(), 1u);
}

TEST(SandboxFleet, AllOrNoneRollsBackEveryRecordWhenOneFails) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  const std::string good_a = Record("G-A", std::string(R"("Compte__c":")") + kClient1 + "\"");
  const std::string good_b = Record("G-B", R"("Name":"b")");
  const std::string bad = Record("BAD", R"("Contact__c":"0035E00001Ct999QAK")");
  // The bad record stands in the middle, so one valid record is handled before the failure is met
  // and one after it. Both must be rolled back.
  auto res = fleet.Collection({good_a, bad, good_b}, true);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string rolled_back =
      R"({"success":false,"errors":[{"statusCode":"ALL_OR_NONE_OPERATION_ROLLED_BACK",)"
      R"("message":"Record rolled back because not all records were valid and the request was )"
      R"(using AllOrNone header","fields":[]}],"created":false})";
  // The record at fault keeps its own error, while the valid ones report the rollback. This lets
  // the caller see which record to correct.
  EXPECT_EQ(res->body,
            "[" + rolled_back +
                R"(,{"success":false,"errors":[{"statusCode":"FIELD_INTEGRITY_EXCEPTION",)"
                R"("message":"Contact ID: id value of incorrect type: 0035E00001Ct999QAK",)"
                R"("fields":["Contact__c"]}],"created":false},)" +
                rolled_back + "]");
  {
    simdjson::dom::parser parser;
    EXPECT_EQ(Parse(parser, fleet.State())["assets"].get_object().size(), 0u);
  }
  // Without allOrNone the same records are independent.
  auto independent = fleet.Collection({good_a, bad, good_b}, false);
  ASSERT_TRUE(independent);
  simdjson::dom::parser parser;
  auto results = Parse(parser, independent->body).get_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(bool(results.at(0)["success"]));
  EXPECT_FALSE(bool(results.at(1)["success"]));
  EXPECT_TRUE(bool(results.at(2)["success"]));
  // All valid with allOrNone: all written.
  auto all = fleet.Collection({good_a, good_b}, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body.find(R"("success":false)"), std::string::npos) << all->body;
  simdjson::dom::parser state_parser;
  auto assets = Parse(state_parser, fleet.State())["assets"];
  // One write comes from the independent call and one from the last call. A count of 3 would mean
  // that the rolled back attempt had left a trace.
  EXPECT_EQ(int64_t(assets["G-A"]["writes"]), 2);
  EXPECT_EQ(int64_t(assets["G-B"]["writes"]), 2);
  EXPECT_TRUE(assets["BAD"].error());
}

TEST(SandboxFleet, CollectionTakesAtMost200RecordsAndAnswersInTheirOrder) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  std::vector<std::string> records;
  // N-0 to N-200 make 201 records, one over the limit. The request is refused as a whole, with an
  // error list instead of results, and not even the first 200 are stored.
  for (int i = 0; i < 201; ++i) records.push_back(Record("N-" + std::to_string(i), ""));
  auto refused = fleet.Collection(records);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body,
            R"([{"message":"record limit reached. cannot submit more than 200 records into this )"
            R"(call","errorCode":"EXCEEDED_ID_LIMIT"}])");
  {
    simdjson::dom::parser parser;
    EXPECT_EQ(Parse(parser, fleet.State())["assets"].get_object().size(), 0u);
  }
  // 200 in reverse order of their names; one already exists.
  ASSERT_EQ(fleet.Single("N-150", "{}")->status, 201);
  records.clear();
  for (int i = 199; i >= 0; --i) records.push_back(Record("N-" + std::to_string(i), ""));
  auto accepted = fleet.Collection(records);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200);
  simdjson::dom::parser parser;
  auto results = Parse(parser, accepted->body).get_array();
  ASSERT_EQ(results.size(), 200u);
  simdjson::dom::parser state_parser;
  auto assets = Parse(state_parser, fleet.State())["assets"];
  for (size_t k = 0; k < 200; ++k) {
    // The request counts down, so result k belongs to N-(199 - k): k = 0 is N-199 and k = 49 is
    // N-150. Comparing the Ids with those in the state would reveal results sorted by name or
    // shifted.
    const std::string name = "N-" + std::to_string(199 - k);
    EXPECT_EQ(Text(results.at(k)["id"]), Text(assets[name]["id"])) << name;
    EXPECT_EQ(bool(results.at(k)["created"]), name != "N-150") << name;
  }
}

// What a proxy that rewrites answers, or a connection lost on the way back, makes of the answer
// to records that were written all the same; a refusal by content stays one on every try.
TEST(SandboxFleet, AnswerRulesSpoilTheAnswerOfRecordsWritten) {
  struct Case {
    std::string answer;
    // What the spoiled answer holds: the list of results (or its "results" member for
    // not_list), its length and whether its first result lacks "success"; -1: no whole answer.
    int results;
    bool first_refused = false;
    bool first_without_success = false;
  };
  // Two records are sent, so 1 and 3 are one result too few and one too many. In "reorder" the
  // first result is a refusal because the answer for S-2 has moved ahead of the one for S-1.
  const std::vector<Case> cases = {{"short", 1},
                                   {"long", 3},
                                   {"reorder", 2, true},
                                   {"not_list", 2},
                                   {"no_success", 2, false, true},
                                   {"cut", -1},
                                   {"hang", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The rule applies once, so the second request of the loop gets a true answer from the same
    // sandbox.
    Fleet fleet(R"([{"endpoint":"sf.collection_upsert","answer":")" + c.answer +
                R"(","times":1}])");
    ASSERT_TRUE(fleet.ready());
    auto client = fleet.Client();
    // Without this the "hang" case would wait for the 60 seconds that Fleet::Client sets. The
    // request below uses this client directly, because Collection would make a new one with the
    // long timeout.
    client->set_read_timeout(1);
    const std::vector<std::string> records = {
        Record("S-1", R"("Name":"one")"),
        Record("S-2", R"("Contact__c":"0035E00001Ct999QAK")")};  // names no contact
    auto spoiled = client->Patch(kCollectionPath, fleet.Bearer(), CollectionBody(records, false),
                                 "application/json");
    if (c.results < 0) {
      EXPECT_FALSE(spoiled) << spoiled->body;
    } else {
      ASSERT_TRUE(spoiled);
      EXPECT_EQ(spoiled->status, 200);
      simdjson::dom::parser parser;
      simdjson::dom::element doc = Parse(parser, spoiled->body);
      simdjson::dom::array list;
      if (c.answer == "not_list") {
        ASSERT_EQ(doc["results"].get(list), simdjson::SUCCESS);
      } else {
        ASSERT_EQ(doc.get(list), simdjson::SUCCESS);
      }
      ASSERT_EQ(list.size(), size_t(c.results));
      simdjson::dom::element first = list.at(0);
      bool success = true;
      // A missing member is an expected outcome here, so it is read through get(), which returns
      // an error code, instead of a conversion that would throw.
      const bool has_success = first["success"].get(success) == simdjson::SUCCESS;
      EXPECT_EQ(!has_success, c.first_without_success);
      if (has_success) {
        EXPECT_EQ(success, !c.first_refused);
      }
    }
    // The records were written before the answer was spoiled; a refusal by content stays one.
    auto plain = fleet.Collection(records);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->body.find("FIELD_INTEGRITY_EXCEPTION"), std::string::npos);
    simdjson::dom::parser state_parser;
    auto assets = Parse(state_parser, fleet.State())["assets"];
    EXPECT_EQ(Text(assets["S-1"]["fields"]["Name"]), "one");
    // One write from the request whose answer was spoiled and one from the plain repeat. A count
    // of 1 would mean that the spoiled request had stored nothing.
    EXPECT_EQ(int64_t(assets["S-1"]["writes"]), 2);
    EXPECT_NE(assets["S-2"].error(), simdjson::SUCCESS);
  }
}

TEST(SandboxFleet, AnswerRulesAreForTheCollectionUpsertOnly) {
  // One rule puts "answer" on another endpoint, one uses an unknown kind of answer and one
  // combines it with a status. A bad rule keeps the sandbox from starting, so a mistyped rule
  // cannot pass unnoticed as a test without faults.
  for (const std::string rule :
       {R"({"endpoint":"sf.upsert","answer":"short"})",
        R"({"endpoint":"sf.collection_upsert","answer":"odd"})",
        R"({"endpoint":"sf.collection_upsert","answer":"cut","status":500})"}) {
    Fleet fleet("[" + rule + "]");
    EXPECT_FALSE(fleet.ready()) << rule;
  }
}

TEST(SandboxFleet, CollectionRefusesWhatIsNotACollectionRequest) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  auto no_session =
      fleet.Client()->Patch(kCollectionPath, CollectionBody({}, false), "application/json");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401);
  EXPECT_EQ(no_session->body,
            R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])");
  // In turn: text that is not JSON, a list instead of an object, no records, records that are not
  // a list, and an allOrNone that is not a boolean.
  const std::string bodies[] = {"not json", "[]", R"({"allOrNone":false})", R"({"records":{}})",
                                R"({"allOrNone":"yes","records":[]})"};
  for (const auto& body : bodies) {
    auto res = fleet.Client()->Patch(kCollectionPath, fleet.Bearer(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_NE(res->body.find(R"("errorCode":"JSON_PARSER_ERROR")"), std::string::npos) << body;
  }
  auto other_object =
      fleet.Client()->Patch("/services/data/v51.0/composite/sobjects/Account/ExternalID__c",
                            fleet.Bearer(), CollectionBody({}, false), "application/json");
  ASSERT_TRUE(other_object);
  EXPECT_EQ(other_object->status, 404);
  // No records, no allOrNone: an empty answer.
  auto empty = fleet.Client()->Patch(kCollectionPath, fleet.Bearer(), R"({"records":[]})",
                                     "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]");
  simdjson::dom::parser parser;
  // Refused requests count too: one without a session, five bad bodies, one for another object and
  // one empty collection make 8.
  EXPECT_EQ(int64_t(Parse(parser, fleet.State())["requests"]["sf.collection_upsert"]), 8);
}

TEST(SandboxFleet, FaultTiedToARecordFiresTheSameInBothModes) {
  // The rules name the single upsert's endpoint. Those with an Id also apply to that record inside
  // a collection; the last one has no Id and must not. Status 0 with a delay holds the record up
  // without failing it, and "after": 1 lets the first use through.
  Fleet fleet(R"([
    {"endpoint": "sf.upsert", "id": "FAULTY", "status": 500,
     "body": [{"message": "boom", "errorCode": "UNKNOWN_EXCEPTION"}]},
    {"endpoint": "sf.upsert", "id": "ONCE", "status": 400, "times": 1,
     "body": [{"message": "Contact ID: bad", "errorCode": "FIELD_INTEGRITY_EXCEPTION",
               "fields": ["Contact__c"]}]},
    {"endpoint": "sf.upsert", "id": "LATE", "after": 1, "status": 503, "body": "maintenance"},
    {"endpoint": "sf.upsert", "id": "SLOW", "status": 0, "delay_ms": 300},
    {"endpoint": "sf.upsert", "status": 503, "body": "every single upsert"}])");
  ASSERT_TRUE(fleet.ready());
  const auto start = std::chrono::steady_clock::now();
  auto res = fleet.Collection({Record("FAULTY", ""), Record("ONCE", ""), Record("SLOW", ""),
                               Record("LATE", ""), Record("OK", "")});
  ASSERT_TRUE(res);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(res->status, 200);
  simdjson::dom::parser parser;
  auto results = Parse(parser, res->body).get_array();
  ASSERT_EQ(results.size(), 5u);
  // The error of the rule's body is turned into a collection error: "errorCode" becomes
  // "statusCode", and the missing "fields" becomes an empty list.
  EXPECT_EQ(simdjson::minify(results.at(0)),
            R"({"success":false,"errors":[{"statusCode":"UNKNOWN_EXCEPTION","message":"boom",)"
            R"("fields":[]}],"created":false})");
  EXPECT_EQ(simdjson::minify(results.at(1)["errors"]),
            R"([{"statusCode":"FIELD_INTEGRITY_EXCEPTION","message":"Contact ID: bad",)"
            R"("fields":["Contact__c"]}])");
  EXPECT_TRUE(bool(results.at(2)["success"]));  // only delayed
  EXPECT_TRUE(bool(results.at(3)["success"]));  // let through once
  EXPECT_TRUE(bool(results.at(4)["success"]));  // a rule without an Id stays with the endpoint

  // Second round: ONCE is used up, LATE now fails, FAULTY still fails.
  auto again = fleet.Collection({Record("FAULTY", ""), Record("ONCE", ""), Record("LATE", "")});
  ASSERT_TRUE(again);
  simdjson::dom::parser parser2;
  auto second = Parse(parser2, again->body).get_array();
  EXPECT_FALSE(bool(second.at(0)["success"]));
  EXPECT_TRUE(bool(second.at(1)["success"]));
  // A rule body that is plain text has no code of its own, so it becomes the message under
  // UNKNOWN_EXCEPTION.
  EXPECT_EQ(simdjson::minify(second.at(2)["errors"]),
            R"([{"statusCode":"UNKNOWN_EXCEPTION","message":"maintenance","fields":[]}])");

  // The same FAULTY rule in the single upsert answers the whole call.
  auto single = fleet.Single("FAULTY", "{}");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 500);
  EXPECT_EQ(single->body, R"([{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}])");
  // No rule names OTHER, so the rule without an Id answers it. FAULTY above got the answer of its
  // own rule although this one covers the endpoint as well.
  auto other = fleet.Single("OTHER", "{}");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 503);
  EXPECT_EQ(other->body, "every single upsert");
}

// ---- The query of all contacts ----

TEST(SandboxFleet, AllContactsQueryAnswersEveryClientAccountsContacts) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  auto res = fleet.Query(kAllContactsQuery);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  simdjson::dom::parser parser;
  auto doc = Parse(parser, res->body);
  EXPECT_EQ(int64_t(doc["totalSize"]), 4);
  EXPECT_TRUE(bool(doc["done"]));
  auto records = doc["records"].get_array();
  ASSERT_EQ(records.size(), 4u);
  // The account of contact 104 is written with 15 characters in the data and comes back that way.
  // The query for kClient2 below, with the 18-character form, must still find the contact, or
  // `seen` would be 3 instead of 4.
  const std::pair<const char*, const char*> expected[] = {
      {"0035E00001Ct101QAK", "0015E00001Fl001QAK"},
      {"0035E00001Ct104QAK", "0015E00001Fl002"},  // as the data gives it
      {"0035E00001Ct106QAK", "0015E00001Fl002QAK"},
      {"0035E00001Ct109QAK", "0015E00001Fl002QAK"},
  };
  std::map<std::string, std::string> all;  // Id -> record without AccountId
  for (size_t i = 0; i < records.size(); ++i) {
    auto record = records.at(i);
    EXPECT_EQ(Text(record["Id"]), expected[i].first);
    EXPECT_EQ(Text(record["AccountId"]), expected[i].second);
    std::string json = simdjson::minify(record);
    const std::string account = R"(,"AccountId":")" + std::string(expected[i].second) + "\"";
    ASSERT_TRUE(json.ends_with(account + "}")) << json;
    // Cuts the AccountId member out from before the closing brace. For {"Id":"x","AccountId":"y"},
    // 26 characters with a member of 16, it erases from index 9 and leaves {"Id":"x"}, the form of
    // the per-account answer.
    json.erase(json.size() - account.size() - 1, account.size());
    all[Text(record["Id"])] = json;
  }
  // The same records as the per-account query gives, client account by client account.
  size_t seen = 0;
  for (const char* account : {kClient1, kClient2}) {
    auto one = fleet.Query(ContactQuery(account));
    ASSERT_TRUE(one);
    simdjson::dom::parser one_parser;
    for (auto record : Parse(one_parser, one->body)["records"].get_array()) {
      EXPECT_EQ(all[Text(record["Id"])], simdjson::minify(record));
      ++seen;
    }
  }
  EXPECT_EQ(seen, all.size());
  // One byte off is another query.
  std::string off = kAllContactsQuery;
  // Searching with FROM finds the selected field. Just the first nine characters are replaced,
  // which turns the final "d" into "D".
  off.replace(off.find("AccountId FROM"), 9, "AccountID");
  auto refused = fleet.Query(off);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("MALFORMED_QUERY"), std::string::npos);
}

TEST(SandboxFleet, AllContactsQueryIsPagedByTheBatchSize) {
  Fleet fleet("[]", {"--batch-size", "3"});
  ASSERT_TRUE(fleet.ready());
  auto first = fleet.Query(kAllContactsQuery);
  ASSERT_TRUE(first);
  simdjson::dom::parser parser;
  auto page1 = Parse(parser, first->body);
  EXPECT_EQ(int64_t(page1["totalSize"]), 4);
  EXPECT_FALSE(bool(page1["done"]));
  EXPECT_EQ(page1["records"].get_array().size(), 3u);
  const std::string next = Text(page1["nextRecordsUrl"]);
  // The number at the end is the position to continue from: with pages of 3, the first page covers
  // records 0 to 2 and the next starts at 3, which is contact 109.
  EXPECT_TRUE(next.starts_with("/services/data/v51.0/query/01g") && next.ends_with("-3")) << next;
  auto second = fleet.Client()->Get(next, fleet.Bearer());
  ASSERT_TRUE(second);
  simdjson::dom::parser parser2;
  auto page2 = Parse(parser2, second->body);
  EXPECT_TRUE(bool(page2["done"]));
  EXPECT_EQ(Text(page2["records"].at(0)["Id"]), "0035E00001Ct109QAK");
  EXPECT_EQ(Text(page2["records"].at(0)["AccountId"]), kClient2);
}

// ---- Per-service latency ----

// Lower bounds for the delayed service; the others must come well before it.
TEST(SandboxFleet, LatencyPerService) {
  // teams is given 0 and rmm is not named at all; both must answer without the delay set for
  // salesforce.
  Fleet fleet("[]", {"--latency-ms", "salesforce=1500,teams=0"});
  ASSERT_TRUE(fleet.ready());
  auto client = fleet.Client();
  // Measures one call and requires an answer, but does not look at the status. The calls can
  // therefore go without a session or a real login, and a refusal must be delayed like any other
  // answer.
  auto timed = [&](auto call) {
    const auto start = std::chrono::steady_clock::now();
    auto res = call();
    EXPECT_TRUE(res);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed([&] { return client->Post("/services/Soap/u/51.0", "<x/>", "text/xml"); }),
            std::chrono::milliseconds(1500));
  EXPECT_GE(timed([&] { return client->Get("/services/data/v51.0/query?q=x"); }),
            std::chrono::milliseconds(1500));
  EXPECT_LT(timed([&] { return client->Get("/rmm/v1/users/detail?org_id=x"); }),
            std::chrono::milliseconds(1500));
  EXPECT_LT(timed([&] { return client->Post("/teams/hook-secret", "{}", "application/json"); }),
            std::chrono::milliseconds(1500));
  EXPECT_LT(timed([&] { return client->Get("/_sandbox/state"); }), std::chrono::milliseconds(1500));
  EXPECT_EQ(fleet.process().Stop(), 0);
}

TEST(SandboxFleet, LatencyOptionIsCheckedWhenTheSandboxStarts) {
  // A service given twice, an unknown service, a missing value, a trailing comma and a number that
  // is too large. Each must end the process with exit code 2 rather than be ignored.
  for (const char* bad : {"rmm=5,rmm=6", "db=5", "rmm=", "rmm=5,", "salesforce=600001"}) {
    Fleet fleet("[]", {"--latency-ms", bad});
    EXPECT_FALSE(fleet.ready()) << bad;
    EXPECT_EQ(fleet.process().Stop(), 2) << bad;
  }
}

// ---- Many connections at once ----

int Connect(int port) {
  // Returns an open socket that the caller must close, or -1. When socket() itself fails, fd is
  // already -1 and the connection is not tried.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer with a Content-Length, leaving the connection open; "" when it does not
// come whole within `limit`.
std::string ReadAnswer(int fd, std::chrono::milliseconds limit) {
  // The deadline is set once, so `limit` covers the whole answer. A limit per read would let a
  // slow trickle of bytes go on far longer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  // Stands for a length not known yet. As the largest size_t it keeps the loop reading until the
  // blank line after the headers has arrived.
  size_t want = std::string::npos;
  while (data.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    // 0 means that the time ran out and -1 an error; both count as no answer.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
    const size_t head_end = data.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      const size_t at = data.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return "";
      // The full size is the headers, the four bytes of the blank line and the body. With head_end
      // at 60 and a length of 12 that is 76. The 16 skips "Content-Length: ", and stoul stops at
      // the line end.
      want = head_end + 4 + std::stoul(data.substr(at + 16));
    }
  }
  return data;
}

// Each connection is opened, answered and kept open while the next ones come: a server that
// served fewer connections at once would leave the later ones waiting for an earlier one to
// close, 5 s after its last request.
TEST(SandboxFleet, ServesAHundredConnectionsAtOnce) {
  Fleet fleet;
  ASSERT_TRUE(fleet.ready());
  constexpr int kConnections = 100;
  std::vector<int> fds;
  // HTTP/1.1 keeps the connection open unless told otherwise, which the test depends on. No token
  // is sent: the 401 is enough to show that the connection is served.
  const std::string request =
      "GET /rmm/v1/users/detail?org_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < kConnections; ++i) {
    const int fd = Connect(fleet.process().port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    // With MSG_NOSIGNAL a connection closed by the sandbox makes send fail, and so this assertion,
    // instead of killing the test program with SIGPIPE.
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The limit of 3 s is below the 5 s after which an idle connection is closed, so a connection
    // that had to wait for such a close would fail here.
    const std::string answer = ReadAnswer(fd, std::chrono::milliseconds(3000));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 401")) << "connection " << i << ": " << answer;
  }
  // Each still open connection is still served.
  for (int fd : fds) {
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  for (int fd : fds) {
    EXPECT_TRUE(ReadAnswer(fd, std::chrono::milliseconds(3000)).starts_with("HTTP/1.1 401"));
  }
  simdjson::dom::parser parser;
  auto doc = Parse(parser, fleet.State());
  // 100 connections but 200 requests: the second round went over the same connections. The peak
  // includes one more, as the sockets are still open while the state is fetched; closing them
  // earlier would break that check.
  EXPECT_EQ(int64_t(doc["connections"]["rmm"]), kConnections);
  EXPECT_EQ(int64_t(doc["requests"]["rmm.users.list"]), 2 * kConnections);
  EXPECT_GE(int64_t(doc["connections_peak"]), kConnections + 1);  // and the state's own
  for (int fd : fds) close(fd);
  EXPECT_EQ(fleet.process().Stop(), 0);
}

// ---- Throttling ----

TEST(SandboxFleet, ThrottlingRulesAnswerTheFirstCallsWithRetryAfter) {
  // retry_after may be a number of seconds or a date, and the text reaches the header unchanged.
  // An Id under sf.collection_upsert throttles the whole request that holds the record, unlike an
  // Id under sf.upsert, which fails that one record inside a collection.
  Fleet fleet(R"([
    {"endpoint": "sf.query", "status": 429, "retry_after": 3, "times": 2,
     "body": [{"message": "Too many requests", "errorCode": "REQUEST_LIMIT_EXCEEDED"}]},
    {"endpoint": "rmm.agents", "id": "0015E00001Fl001QAK", "status": 503, "times": 1,
     "retry_after": "Wed, 21 Oct 2026 07:28:00 GMT", "body": "maintenance"},
    {"endpoint": "sf.upsert", "id": "T-1", "status": 503, "retry_after": 1, "times": 1},
    {"endpoint": "sf.collection_upsert", "id": "T-2", "status": 429, "retry_after": 2,
     "times": 1, "body": [{"message": "slow down", "errorCode": "REQUEST_LIMIT_EXCEEDED"}]}])");
  ASSERT_TRUE(fleet.ready());
  for (int i = 0; i < 2; ++i) {
    auto throttled = fleet.Query(kAllContactsQuery);
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->status, 429);
    EXPECT_EQ(throttled->get_header_value("Retry-After"), "3");
    EXPECT_NE(throttled->body.find("REQUEST_LIMIT_EXCEEDED"), std::string::npos);
  }
  auto served = fleet.Query(kAllContactsQuery);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_FALSE(served->has_header("Retry-After"));

  // This service has its own login and token, separate from the session that Bearer keeps.
  auto token_res = fleet.Client()->Post("/rmm/auth/login",
                                        R"({"email":"sync@example.fr","password":"rmm-pass"})",
                                        "application/json");
  ASSERT_TRUE(token_res);
  simdjson::dom::parser parser;
  const httplib::Headers token = {
      {"X-Connect-Token", Text(Parse(parser, token_res->body)["token"])}};
  auto agents = fleet.Client()->Get(std::string("/rmm/v1/inventory/agents/") + kClient1, token);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->status, 503);
  EXPECT_EQ(agents->get_header_value("Retry-After"), "Wed, 21 Oct 2026 07:28:00 GMT");
  // The rule was good for one call, so the same request now succeeds.
  EXPECT_EQ(fleet.Client()->Get(std::string("/rmm/v1/inventory/agents/") + kClient1, token)->status,
            200);

  // A record's throttle in the single upsert; then served.
  auto single = fleet.Single("T-1", "{}");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 503);
  EXPECT_EQ(single->get_header_value("Retry-After"), "1");
  // 201 rather than 200 shows that the throttled attempt had not created the record.
  EXPECT_EQ(fleet.Single("T-1", "{}")->status, 201);

  // A collection that holds T-2 is throttled whole, and nothing of it is written; one without
  // it is not; the retry is served.
  auto other = fleet.Collection({Record("U-1", "")});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  auto collection = fleet.Collection({Record("U-2", ""), Record("T-2", "")});
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->status, 429);
  EXPECT_EQ(collection->get_header_value("Retry-After"), "2");
  EXPECT_EQ(collection->body, R"([{"message":"slow down","errorCode":"REQUEST_LIMIT_EXCEEDED"}])");
  {
    simdjson::dom::parser state_parser;
    EXPECT_TRUE(Parse(state_parser, fleet.State())["assets"]["U-2"].error());
  }
  auto retried = fleet.Collection({Record("U-2", ""), Record("T-2", "")});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200);
  EXPECT_EQ(retried->body.find(R"("success":false)"), std::string::npos) << retried->body;
}

}  // namespace
}  // namespace sandboxtest
