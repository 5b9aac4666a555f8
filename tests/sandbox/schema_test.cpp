// The org's schema as the sandbox reads it from Salesforce metadata: the repository's project by
// default, or a folder given with --metadata. Upserts (single and collection) are refused as
// Salesforce refuses them, and queries that name a field the user cannot read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "sandbox_process.hpp"

namespace sandboxtest {
namespace {

// Drives running sandboxes over HTTP and compares how they answer writes, queries and describes
// when little but the schema behind them differs. The base fixture starts two processes on one
// data file, one with the default project and one with a small project written to a temporary
// folder; a derived fixture adds a third whose fields are changed from the command line. Tests
// build requests with the string helpers, pass them through Send, which logs in first, and read
// refusals with FirstError. The processes last for a whole suite, so cases use external Ids of
// their own.
constexpr const char* kOrg = "0015E00001Dm001QAK";

// The account's type is Client and the contact's status is not the deactivated one, so both match
// the queries below. The login in Send depends on these values: it sends the password and the
// security token joined, "pw" + "T" = "pwT".
const char* const kData = R"({
 "credentials": {
  "rmm": {"email": "sync@example.fr", "password": "rmm-pass"},
  "salesforce": {"username": "integration@example.fr", "password": "pw", "security_token": "T"},
  "teams": {"secret": "hook"}},
 "accounts": [{"Id": "0015E00001Dm001QAK", "Name": "Boulangerie Dupain", "Type": "Client"}],
 "contacts": [{"Id": "0035E00001Ct001QAK", "AccountId": "0015E00001Dm001QAK",
               "Email": "marie@example.fr", "Statut_du_contact__c": "Actif"}],
 "organizations": {}, "faults": []
})";

// Kept to the byte, including the two spaces before the last OR: the sandbox recognises the whole
// text, and the column expected further down is counted in it.
const std::string kAccountQuery =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c FROM Account WHERE (Type = 'Client' OR Type = 'Institutionnel' OR Type = "
    "'Particulier'  OR Type = 'Prospect')";
// The accented letters are written as their UTF-8 bytes so that the text does not depend on the
// encoding of the source. The account Id at the end is kOrg, the one account in kData.
const std::string kContactQuery =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
    "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != null AND "
    "Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = '" +
    std::string(kOrg) + "'";

// Wraps `body` in a metadata document whose root element is `root`, in the Salesforce metadata
// namespace. Nothing is escaped, so callers pass well-formed XML.
std::string Meta(const std::string& root, const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n<" +
         root + R"( xmlns="http://soap.sforce.com/2006/04/metadata">)" + body + "</" + root + ">\n";
}

// `length` is the limit that the upsert cases probe from both sides.
std::string TextField(const std::string& name, const std::string& label, int length) {
  return Meta("CustomField", "<fullName>" + name + "</fullName><label>" + label +
                                 "</label><length>" + std::to_string(length) +
                                 "</length><type>Text</type>");
}

// Readable is fixed to true, so a field the user must not see gets no grant at all instead of one
// that says false.
std::string Grant(const std::string& field, bool edit) {
  return "<fieldPermissions><editable>" + std::string(edit ? "true" : "false") +
         "</editable><field>" + field + "</field><readable>true</readable></fieldPermissions>";
}

// A project of its own: a short serial number, a small number, a contact lookup the user may
// read but not edit, and no Account or Contact field readable but the standard Account ones.
void WritePlantedProject(const TempDir& dir) {
  // The same layout as a real project, below the force-app folder that is later given to
  // --metadata.
  const std::string objects = "force-app/main/default/objects/";
  const std::string asset = objects + "Asset_RMM__c/";
  std::filesystem::create_directories(dir.path() + "/" + asset + "fields");
  std::filesystem::create_directories(dir.path() + "/force-app/main/default/permissionsets");
  // The name field is declared here, in the object's own file, and so has no file under fields/.
  dir.Write(asset + "Asset_RMM__c.object-meta.xml",
            Meta("CustomObject",
                 "<label>Asset RMM</label><nameField><label>Host Name</label><type>Text</type>"
                 "</nameField><pluralLabel>Assets RMM</pluralLabel>"));
  dir.Write(asset + "fields/ExternalID__c.field-meta.xml", TextField("ExternalID__c", "Ext", 64));
  // Eight characters make the limit reachable with a short text, and let one é or one clef decide
  // between fitting and not.
  dir.Write(asset + "fields/Serial__c.field-meta.xml", TextField("Serial__c", "Serial Number", 8));
  // Precision 5 with scale 0 leaves five whole digits: 99999 fits and 100000 does not.
  dir.Write(asset + "fields/RAM__c.field-meta.xml",
            Meta("CustomField",
                 "<fullName>RAM__c</fullName><label>RAM</label><precision>5</precision>"
                 "<scale>0</scale><type>Number</type>"));
  dir.Write(asset + "fields/Contact__c.field-meta.xml",
            Meta("CustomField",
                 "<fullName>Contact__c</fullName><label>Contact</label>"
                 "<referenceTo>Contact</referenceTo><type>Lookup</type>"));
  // CPU__c has neither a file nor a grant, and Account.Siren__c and Contact.Email have no grant.
  // The five parts of the billing address are granted because the account query asks for the
  // compound BillingAddress, which has to pass for Siren__c to be the first field refused.
  dir.Write(
      "force-app/main/default/permissionsets/Planted.permissionset-meta.xml",
      Meta("PermissionSet",
           Grant("Asset_RMM__c.ExternalID__c", true) + Grant("Asset_RMM__c.Serial__c", true) +
               Grant("Asset_RMM__c.RAM__c", true) + Grant("Asset_RMM__c.Contact__c", false) +
               Grant("Account.BillingStreet", false) + Grant("Account.BillingCity", false) +
               Grant("Account.BillingPostalCode", false) + Grant("Account.BillingState", false) +
               Grant("Account.BillingCountry", false) + "<label>Planted</label>"));
}

// Static members hold the folder and the processes, so they are started once for the suite and not
// for each test. A derived fixture gets a set of its own when its suite runs.
class SandboxSchema : public ::testing::Test {
 protected:
  // The folder comes first because the data file and the planted project must exist before a
  // sandbox reads them. Port 0 lets the system choose a free port for each process; its address is
  // then read from base_url().
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string data = dir_->Write("data.json", kData);
    WritePlantedProject(*dir_);
    shipped_ = new SandboxProcess({"--data", data, "--port", "0"});
    planted_ = new SandboxProcess(
        {"--data", data, "--port", "0", "--metadata", dir_->path() + "/force-app"});
  }
  // The processes are stopped before the folder they were started on is removed.
  static void TearDownTestSuite() {
    delete shipped_;
    delete planted_;
    delete dir_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a sandbox
  // that did not start.
  void SetUp() override { ASSERT_TRUE(shipped_->ready() && planted_->ready()); }

  // Status 0 stands for no answer at all, which no HTTP response can give.
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Logs in anew for every request, so calls share no session and may go to different sandboxes in
  // any order. Any method other than "GET" is sent as a PATCH with a JSON body.
  static Answer Send(const SandboxProcess& sandbox, const std::string& method,
                     const std::string& target, const std::string& body = "") {
    httplib::Client client(sandbox.base_url());
    // Targets arrive already escaped by EscapeQuery; encoding them again would turn a "%27" into
    // "%2527".
    client.set_url_encode(false);
    auto login = client.Post("/services/Soap/u/51.0",
                             "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas."
                             "xmlsoap.org/soap/envelope/\"><env:Body><n1:login xmlns:n1=\"urn:"
                             "partner.soap.sforce.com\"><n1:username>integration@example.fr</"
                             "n1:username><n1:password>pwT</n1:password></n1:login></env:Body>"
                             "</env:Envelope>",
                             "text/xml");
    pugi::xml_document doc;
    // The order of the conditions matters: `login` is tested before it is dereferenced, and the
    // document is loaded only from a 200 answer. After a failure the session is empty and the
    // request still goes out, so the log shows both results.
    EXPECT_TRUE(login && login->status == 200 && doc.load_string(login->body.c_str()));
    // Matching on the local name finds the element whatever namespace prefix or default namespace
    // the SOAP answer uses.
    const std::string session =
        doc.select_node("//*[local-name()='sessionId']").node().text().as_string();
    const httplib::Headers auth = {{"Authorization", "Bearer " + session}};
    auto res = method == "GET" ? client.Get(target.c_str(), auth)
                               : client.Patch(target.c_str(), auth, body, "application/json");
    EXPECT_TRUE(res);
    return res ? Answer{res->status, res->body} : Answer{};
  }
  // The first error of a single upsert's refusal, or of a collection's only record.
  static std::string FirstError(const std::string& body, const char* member) {
    // The parser owns the memory behind `doc` and `text`, so the result is copied into a string
    // before returning.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc)) return "<not json>";
    simdjson::dom::element error;
    // The two refusals nest differently: a single upsert answers [{"errorCode":...}], a collection
    // answers [{"errors":[{"statusCode":...}]}]. An "errors" array in the first element tells them
    // apart.
    if (doc.at(0)["errors"].get_array().error() == simdjson::SUCCESS) {
      error = doc.at(0)["errors"].at(0);
    } else {
      error = doc.at(0);
    }
    std::string_view text;
    return error[member].get(text) == simdjson::SUCCESS ? std::string(text) : "<none>";
  }

  static TempDir* dir_;
  static SandboxProcess* shipped_;
  static SandboxProcess* planted_;
};

TempDir* SandboxSchema::dir_ = nullptr;
SandboxProcess* SandboxSchema::shipped_ = nullptr;
SandboxProcess* SandboxSchema::planted_ = nullptr;

// Ends in a slash because the external Id is appended to it; the collection's address has none, as
// the Id travels in the record.
const std::string kSingle = "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";
const std::string kCollection =
    "/services/data/v51.0/composite/sobjects/Asset_RMM__c/ExternalID__c";

// Builds a collection of one record. `fields` may be empty, as in the case that tests the external
// Id alone, and the comma is left out then because JSON allows no trailing one.
std::string CollectionOf(const std::string& id, const std::string& fields) {
  return R"({"allOrNone":false,"records":[{"attributes":{"type":"Asset_RMM__c"},)"
         R"("ExternalID__c":")" +
         id + "\"" + (fields.empty() ? "" : "," + fields) + "}]}";
}

// One upsert, sent in both forms. An empty `message` means that the text is not compared.
struct Case {
  std::string what;
  bool planted;         // the planted project, else the shipped one
  std::string id;       // external Id
  std::string fields;   // members of the body, without braces
  std::string code;     // expected error code; empty: written
  std::string message;  // expected message, when given
  std::string field;    // expected field at fault
};

std::vector<Case> Cases() {
  // One character over the 255 that Serial__c holds in the shipped project.
  const std::string serial256(256, 's');
  // The values sit right at the limits. 1e17 has 18 digits and fits RAM__c, while
  // 1000000000000000000 has 19 and is too large for Disk__c. Against the planted limit of 8,
  // "1234567é" counts 8 although it takes 9 bytes in UTF-8, and seven digits with a clef count 7 +
  // 2 = 9. The sign is no digit, so -99999 fits precision 5. Contact__c is refused even with an
  // empty text, since naming the field is enough.
  return {
      {"fits", false, "A-fit", R"("Serial__c":")" + std::string(255, 's') + R"(","RAM__c":1e17)",
       "", "", ""},
      {"text over its length", false, "A-long", R"("Serial__c":")" + serial256 + "\"",
       "STRING_TOO_LONG", "Serial Number: data value too large: " + serial256 + " (max length=255)",
       "Serial__c"},
      {"length in UTF-16 units", true, "A-utf", R"("Serial__c":"1234567\u00e9")", "", "", ""},
      {"a character beyond the BMP counts two", true, "A-clef",
       R"("Serial__c":"1234567\ud834\udd1e")", "STRING_TOO_LONG", "", "Serial__c"},
      {"Name holds 80", false, "A-name", R"("Name":")" + std::string(81, 'h') + "\"",
       "STRING_TOO_LONG", "", "Name"},
      {"external Id over its length", false, std::string(65, 'x'), "", "STRING_TOO_LONG", "",
       "ExternalID__c"},
      {"number over its precision", true, "A-big", R"("RAM__c":100000)",
       "NUMBER_OUTSIDE_VALID_RANGE", "RAM: value outside of valid range on numeric field: 100000",
       "RAM__c"},
      {"negative number within", true, "A-neg", R"("RAM__c":-99999)", "", "", ""},
      {"18 digits at most", false, "A-18", R"("Disk__c":1000000000000000000)",
       "NUMBER_OUTSIDE_VALID_RANGE", "", "Disk__c"},
      {"a field the user may read but not edit", true, "A-ro", R"("Contact__c":"")",
       "INVALID_FIELD_FOR_INSERT_UPDATE",
       "Unable to create/update fields: Contact__c. Please check the security settings of this "
       "field and verify that it is read/write for your profile or permission set.",
       "Contact__c"},
      {"a field the planted object lacks", true, "A-none", R"("CPU__c":"x")", "INVALID_FIELD",
       "No such column 'CPU__c' on sobject of type Asset_RMM__c", "CPU__c"},
  };
}

TEST_F(SandboxSchema, SingleAndCollectionUpsertsCheckTheFieldsAlike) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const SandboxProcess& sandbox = c.planted ? *planted_ : *shipped_;
    const Answer single = Send(sandbox, "PATCH", kSingle + c.id, "{" + c.fields + "}");
    // The suffix gives the collection a record of its own; with the same Id it would meet the one
    // the single upsert has just created.
    const Answer collection =
        Send(sandbox, "PATCH", kCollection, CollectionOf(c.id + "-c", c.fields));
    // The request as a whole succeeds even when its record is refused; the refusal is inside the
    // body.
    EXPECT_EQ(collection.status, 200);
    if (c.code.empty()) {
      // 201 means created, so each Id has to be new to its sandbox.
      EXPECT_EQ(single.status, 201) << single.body;
      EXPECT_NE(collection.body.find(R"("success":true)"), std::string::npos) << collection.body;
      continue;
    }
    EXPECT_EQ(single.status, 400);
    for (const std::string& body : {single.body, collection.body}) {
      // The two forms name the code differently, and comparing the body with the single answer
      // tells which one this turn of the loop holds.
      EXPECT_EQ(FirstError(body, single.body == body ? "errorCode" : "statusCode"), c.code) << body;
      // A message about the external Id could quote its value, which differs between the forms by
      // the "-c" suffix.
      if (!c.message.empty() && c.field != "ExternalID__c") {
        EXPECT_EQ(FirstError(body, "message"), c.message);
      }
      // The closing bracket right after the name makes this a check that no other field is blamed.
      EXPECT_NE(body.find("\"fields\":[\"" + c.field + "\"]"), std::string::npos) << body;
    }
  }
}

TEST_F(SandboxSchema, QueriesNameTheFirstFieldTheUserCannotRead) {
  // The shipped project lets the job read everything its queries name.
  for (const std::string& query : {kAccountQuery, kContactQuery}) {
    EXPECT_EQ(Send(*shipped_, "GET", "/services/data/v51.0/query?q=" + EscapeQuery(query)).status,
              200);
  }
  struct Expect {
    std::string query;
    int column;
    std::string field;
    std::string entity;
  };
  // Columns count from 1. In the account query "SELECT " fills 1 to 7, so Id stands at 8, Name at
  // 12, BillingAddress at 18 and Siren__c at 34. In the contact query FirstName stands at 12,
  // LastName at 23 and Email at 33; Id and the two names pass although the planted project grants
  // no Contact field.
  for (const Expect& e : {Expect{kAccountQuery, 34, "Siren__c", "Account"},
                          Expect{kContactQuery, 33, "Email", "Contact"}}) {
    const Answer answer =
        Send(*planted_, "GET", "/services/data/v51.0/query?q=" + EscapeQuery(e.query));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(FirstError(answer.body, "errorCode"), "INVALID_FIELD");
    // The caret goes under the first letter of the field: column 34 takes 33 spaces before it.
    EXPECT_EQ(FirstError(answer.body, "message"),
              "\n" + e.query + "\n" + std::string(e.column - 1, ' ') +
                  "^\nERROR at Row:1:Column:" + std::to_string(e.column) + "\nNo such column '" +
                  e.field + "' on entity '" + e.entity +
                  "'. If you are attempting to use a custom field, be sure to append the '__c' "
                  "after the custom field name. Please reference your WSDL or the describe call "
                  "for the appropriate names.");
  }
}

// The describe of an object: its fields as the user sees them, with their access and key flags.
class SandboxDescribe : public SandboxSchema {
 protected:
  // A default value, with `present` false, is what Field returns for a field missing from the
  // describe.
  struct Described {
    bool present = false;
    std::string type;
    bool createable = false;
    bool updateable = false;
    bool externalId = false;
    bool unique = false;
  };
  // Asks for the describe of the whole object and searches its fields for the exact name.
  static Described Field(const SandboxProcess& sandbox, const std::string& object,
                         const std::string& field) {
    const Answer answer =
        Send(sandbox, "GET", "/services/data/v51.0/sobjects/" + object + "/describe");
    EXPECT_EQ(answer.status, 200) << answer.body;
    simdjson::dom::parser parser;
    simdjson::dom::array fields;
    // An answer without a "fields" array also reads as absent; the status check above it then
    // tells a failed request from a missing field.
    if (parser.parse(answer.body)["fields"].get(fields)) return {};
    for (simdjson::dom::element f : fields) {
      std::string_view name;
      if (f["name"].get(name) || name != field) continue;
      Described d;
      d.present = true;
      std::string_view type;
      EXPECT_FALSE(f["type"].get(type));
      d.type = std::string(type);
      // get() returns an error code, zero for success, so one flag that is missing or not a
      // boolean fails the expectation.
      EXPECT_FALSE(f["createable"].get(d.createable) || f["updateable"].get(d.updateable) ||
                   f["externalId"].get(d.externalId) || f["unique"].get(d.unique));
      return d;
    }
    return {};
  }
  // This function hides the one of the base class, so GoogleTest would not run that one by itself.
  // It is called first because it creates the folder and data.json, which the third sandbox reads.
  // With no --metadata, the changes apply to the default project.
  static void SetUpTestSuite() {
    SandboxSchema::SetUpTestSuite();
    planted_changes_ = new SandboxProcess(
        {"--data", dir_->path() + "/data.json", "--port", "0", "--drop-field",
         "Asset_RMM__c.Serial__c", "--read-only-field", "Asset_RMM__c.Usernames__c", "--drop-field",
         "Contact.Statut_du_contact__c", "--ordinary-external-id"});
  }
  // The base teardown removes the folder, so the process using it is stopped before.
  static void TearDownTestSuite() {
    delete planted_changes_;
    SandboxSchema::TearDownTestSuite();
  }
  // A fatal failure in the base SetUp returns from that function only, so the third sandbox is
  // checked and reported as well.
  void SetUp() override {
    SandboxSchema::SetUp();
    ASSERT_TRUE(planted_changes_->ready());
  }
  static SandboxProcess* planted_changes_;
};

SandboxProcess* SandboxDescribe::planted_changes_ = nullptr;

TEST_F(SandboxDescribe, FieldsComeWithTheirAccessAsTheMetadataAndTheOptionsSay) {
  struct Expect {
    std::string what;
    // The address of a static fixture pointer, hence the double dereference when the case runs.
    const SandboxProcess* const* sandbox;
    std::string object;
    std::string field;
    bool present;
    std::string type;
    // One value for both createable and updateable; no case expects them to differ.
    bool writable;
    bool key;  // external Id and unique
  };
  const SandboxProcess* const* shipped = &shipped_;
  const SandboxProcess* const* changed = &planted_changes_;
  const SandboxProcess* const* planted = &planted_;
  // Fields read as the default project gives them come first, then the effects of the command-line
  // changes, then those of the planted permission set. The ordinary external Id remains a writable
  // string and loses only its two key flags. Siren__c is present but not writable in the shipped
  // project, and absent from the planted one, which has no grant for it.
  const std::vector<Expect> cases = {
      {"the external Id", shipped, "Asset_RMM__c", "ExternalID__c", true, "string", true, true},
      {"a text field", shipped, "Asset_RMM__c", "Serial__c", true, "string", true, false},
      {"a long text", shipped, "Asset_RMM__c", "Usernames__c", true, "textarea", true, false},
      {"a lookup", shipped, "Asset_RMM__c", "Compte__c", true, "reference", true, false},
      {"a checkbox", shipped, "Asset_RMM__c", "Retired__c", true, "boolean", true, false},
      {"a date", shipped, "Asset_RMM__c", "RetiredOn__c", true, "date", true, false},
      {"the name field", shipped, "Asset_RMM__c", "Name", true, "string", true, false},
      {"a standard Id", shipped, "Account", "Id", true, "id", false, false},
      {"the compound address", shipped, "Account", "BillingAddress", true, "address", false, false},
      {"a custom number", shipped, "Account", "Siren__c", true, "double", false, false},
      {"a standard picklist", shipped, "Account", "Type", true, "picklist", false, false},
      {"a contact's e-mail", shipped, "Contact", "Email", true, "email", false, false},
      {"a custom picklist", shipped, "Contact", "Statut_du_contact__c", true, "picklist", false,
       false},
      {"a dropped field is absent", changed, "Asset_RMM__c", "Serial__c", false, "", false, false},
      {"a dropped contact field", changed, "Contact", "Statut_du_contact__c", false, "", false,
       false},
      {"a read-only field", changed, "Asset_RMM__c", "Usernames__c", true, "textarea", false,
       false},
      {"an ordinary external Id", changed, "Asset_RMM__c", "ExternalID__c", true, "string", true,
       false},
      {"an unreadable field is absent", planted, "Account", "Siren__c", false, "", false, false},
      {"read, not edit, by the permission set", planted, "Asset_RMM__c", "Contact__c", true,
       "reference", false, false},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.what);
    const Described d = Field(**e.sandbox, e.object, e.field);
    EXPECT_EQ(d.present, e.present);
    // An absent field has no type or flags to compare.
    if (!e.present) continue;
    EXPECT_EQ(d.type, e.type);
    EXPECT_EQ(d.createable, e.writable);
    EXPECT_EQ(d.updateable, e.writable);
    EXPECT_EQ(d.externalId, e.key);
    EXPECT_EQ(d.unique, e.key);
  }
}

TEST_F(SandboxDescribe, PlantedChangesHoldForWritesAndQueriesToo) {
  // The dropped field is unknown to the upsert, the read-only one refused, as in the org.
  const Answer dropped =
      Send(*planted_changes_, "PATCH", kSingle + "A-drop", R"({"Serial__c":"x"})");
  EXPECT_EQ(dropped.status, 400);
  EXPECT_EQ(FirstError(dropped.body, "errorCode"), "INVALID_FIELD");
  const Answer readOnly =
      Send(*planted_changes_, "PATCH", kSingle + "A-ro", R"({"Usernames__c":"x"})");
  EXPECT_EQ(FirstError(readOnly.body, "errorCode"), "INVALID_FIELD_FOR_INSERT_UPDATE");
  // The dropped status field appears only in the WHERE clause of this query, so the refusal shows
  // that conditions are checked as well as selected fields.
  const Answer query =
      Send(*planted_changes_, "GET", "/services/data/v51.0/query?q=" + EscapeQuery(kContactQuery));
  EXPECT_EQ(query.status, 400);
  EXPECT_NE(query.body.find("No such column 'Statut_du_contact__c'"), std::string::npos);
}

TEST_F(SandboxDescribe, AnObjectTheOrgLacksIsNotFoundAndASessionIsNeeded) {
  const Answer unknown =
      Send(*shipped_, "GET", "/services/data/v51.0/sobjects/Opportunity/describe");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(FirstError(unknown.body, "errorCode"), "NOT_FOUND");
  // A plain client that never logs in. Account exists in the schema, so the 401 comes from the
  // missing session and not from the object.
  httplib::Client client(shipped_->base_url());
  auto anonymous = client.Get("/services/data/v51.0/sobjects/Account/describe");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

TEST(SandboxSchemaStart, AMissingOrBrokenProjectStopsTheSandbox) {
  TempDir dir;
  const std::string data = dir.Write("data.json", kData);
  std::filesystem::create_directories(dir.path() + "/broken/objects/Asset_RMM__c/fields");
  // The element is never closed, so the file is not well-formed XML. The other folder, "none", is
  // not created at all.
  dir.Write("broken/objects/Asset_RMM__c/fields/Serial__c.field-meta.xml", "<CustomField>");
  for (const std::string& metadata : {dir.path() + "/none", dir.path() + "/broken"}) {
    const std::string out = dir.path() + "/out.txt";
    const std::string command = SandboxBinary() + " --data " + data + " --port 0 --metadata " +
                                metadata + " >" + out + " 2>&1";
    // Waits for the sandbox to end by itself, which a refused start does. The exit status must be
    // exactly 2: a shell that cannot find the binary gives 127, and a signal is no normal exit.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << metadata;
  }
  // A planted change that names no field of the org stops it too.
  for (const char* option : {"--drop-field Asset_RMM__c.Nope__c",
                             "--read-only-field Nowhere.Serial__c", "--drop-field Serial__c"}) {
    // The three options fail in different ways: an unknown field of a known object, an unknown
    // object, and a name without its object.
    const std::string command = SandboxBinary() + " --data " + data + " --port 0 " + option + " >" +
                                dir.path() + "/out.txt 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << option;
  }
}

}  // namespace
}  // namespace sandboxtest
