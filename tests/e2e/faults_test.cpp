// Faults of the three outside services, injected through the sandbox's fault rules while the whole
// job runs. Each fault ends as the job's documented behaviour says: the line logged, the exit
// status, what the services end up holding. Every record that the fault does not touch is written
// exactly as in a run without faults (nothing written before the fault is lost or altered), and
// no credential, token, session or webhook secret shows in the output, whatever the fault.
//
// The demo data handles its six accounts in the order of their Ids, Dm001 to Dm006, with 6, 7,
// 5, 1, 5 and 0 agents; its users are the contacts Ct001, Ct004 (Dm001), Ct005, Ct007 (Dm002) and
// Ct009 (Dm005). One asset (agent 05) is written by a second upsert without its contact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <simdjson.h>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

// Distinctive values, so that any trace of them in the output is found. The password holds the
// characters that the login envelope escapes.
constexpr const char* kRmmPassword = "RmmPw-Qx7Vb2Lm9Zt4";
constexpr const char* kSfPassword = "SfPw-Kd4&Zr8<Tn3Wq";
constexpr const char* kSfPasswordEscaped = "SfPw-Kd4&amp;Zr8&lt;Tn3Wq";
constexpr const char* kSfToken = "SfTok-Hy6Wp1Jc5Ue0";
constexpr const char* kTeamsSecret = "TeamsSec-Ab3Cd5Ef7Gh";
constexpr const char* kTeamsQuery = "sig=TeamsSig-Jk2Lm4Np6";
// A password in the RMM's address (user information), for the case that sets one.
constexpr const char* kAddressPassword = "UrlPw-Rs5Tu7Vw9";

constexpr const char* kCredentials = R"({
  "rmm": {"email": "synchro@brindle-demo.example.fr", "password": "RmmPw-Qx7Vb2Lm9Zt4"},
  "salesforce": {"username": "integration@brindle-demo.example.fr",
                 "password": "SfPw-Kd4&Zr8<Tn3Wq", "security_token": "SfTok-Hy6Wp1Jc5Ue0",
                 "org_id": "00D5E0000012DemUAE", "user_id": "0055E00000IntGrQAE",
                 "full_name": "Integration BrindleSync",
                 "email": "integration@brindle-demo.example.fr"},
  "teams": {"secret": "TeamsSec-Ab3Cd5Ef7Gh"}})";

std::string Org(const std::string& n) { return "0015E00001Dm00" + n + "QAK"; }
std::string Agent(const std::string& nn) {
  return "7c1e00" + nn + "-d3m0-4a5b-9c8d-0000000000" + nn;
}

// The demo data with these fault rules and the distinctive credentials.
std::string FaultData(const std::string& faults_json) {
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  const std::string demo = DemoDataWithFaults(faults_json);
  if (parser.parse(demo).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "the fault rules are not JSON: " << faults_json;
    return "{}";
  }
  std::string out = "{\"credentials\":" + std::string(kCredentials);
  for (auto [key, value] : root) {
    if (key != "credentials") out += ",\"" + std::string(key) + "\":" + simdjson::minify(value);
  }
  return out + "}";
}

// `raw` as a JSON string for a rule's "body_bytes": every byte is one character U+0000 to U+00FF.
std::string BodyBytes(const std::string& raw) {
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One agent of the demo data as its JSON text.
std::string DemoAgent(const std::string& org, const std::string& agent_id) {
  simdjson::dom::parser parser;
  simdjson::dom::array agents;
  simdjson::dom::element root;
  if (parser.load(DemoDataFile()).get(root) != simdjson::SUCCESS ||
      root.at_pointer("/organizations/" + org + "/agents").get(agents) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no agents of " << org << " in the demo data";
    return "{}";
  }
  for (simdjson::dom::element agent : agents) {
    std::string_view id;
    if (agent["id"].get(id) == simdjson::SUCCESS && id == agent_id) return simdjson::minify(agent);
  }
  ADD_FAILURE() << "no agent " << agent_id;
  return "{}";
}

// --- what a run leaves ------------------------------------------------------------------------

struct Outcome {
  std::string url;
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
};

// The secrets of one run: the configured credentials, and the RMM token and Salesforce session
// that the services handed out (as the services saw them come back).
std::vector<std::string> SecretsOf(const Outcome& out) {
  std::vector<std::string> secrets = {
      kRmmPassword, kSfPassword, kSfPasswordEscaped,   kSfToken,
      kTeamsSecret, kTeamsQuery, "TeamsSig-Jk2Lm4Np6", kAddressPassword};
  for (const std::string& token : out.state->HeaderValues("rmm", "X-Connect-Token")) {
    secrets.push_back(token);
  }
  for (std::string bearer : out.state->HeaderValues("salesforce", "Authorization")) {
    if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
    secrets.push_back(bearer);
  }
  return secrets;
}

Outcome RunWith(const std::string& faults,
                const std::map<std::string, std::string>& env_changes = {}) {
  Outcome out;
  TempDir dir;
  Sandbox sandbox(dir.Write("data.json", FaultData(faults)));
  if (!sandbox.ready()) return out;
  out.url = sandbox.url();
  auto env = sandbox.JobEnv();
  env["TEAMS_URL"] = out.url + "/teams/" + kTeamsSecret + "?" + kTeamsQuery;
  EXPECT_EQ(env["RMM_PASSWORD"], kRmmPassword);
  EXPECT_EQ(env["SALESFORCE_PWD"], kSfPassword);
  for (const auto& [name, value] : env_changes) {
    env[name] = Replace(Replace(value, "{url}", out.url), "{authority}",
                        out.url.substr(out.url.find("://") + 3));
  }
  out.run = RunJob(env);
  out.state = sandbox.FetchState();
  return out;
}

// What a run without any fault writes; the reference for every fault run.
const Outcome& CleanRun() {
  static const Outcome* clean = [] {
    auto* out = new Outcome(RunWith("[]"));
    EXPECT_EQ(out->run.exit_status, 0) << out->run.stdout_text << out->run.stderr_text;
    return out;
  }();
  return *clean;
}

// The records of a state: pointer of each organisation, user and asset -> its written content
// and write count, and the account it belongs to.
struct Written {
  std::string content;
  std::string account;
};

std::map<std::string, Written> RecordsOf(const State& s) {
  std::map<std::string, Written> out;
  simdjson::dom::object group;
  if (s.root["organizations"].get(group) == simdjson::SUCCESS) {
    for (auto [id, rec] : group) {
      const std::string p = "/organizations/" + std::string(id);
      out[p] = {s.Text(p + "/body") + " writes " + s.Json(p + "/writes"), std::string(id)};
    }
  }
  if (s.root["users"].get(group) == simdjson::SUCCESS) {
    for (auto [id, rec] : group) {
      const std::string p = "/users/" + std::string(id);
      out[p] = {s.Text(p + "/body") + " writes " + s.Json(p + "/writes"), s.Text(p + "/org_id")};
    }
  }
  if (s.root["assets"].get(group) == simdjson::SUCCESS) {
    for (auto [id, rec] : group) {
      const std::string p = "/assets/" + std::string(id);
      out[p] = {s.Json(p + "/fields"), s.Text(p + "/fields/Compte__c")};
    }
  }
  return out;
}

enum class Teams { kAccepted, kNone };

struct FaultCase {
  std::string name;
  std::string faults = "[]";  // the sandbox's rules, a JSON array
  int exit_status = 0;
  std::vector<std::string> stdout_has;  // "{url}" stands for the sandbox's address
  std::vector<std::string> stderr_has;
  std::vector<std::string> stdout_lacks;
  std::vector<std::string> stderr_lacks;
  // Accounts ("3") the run never reached or left: their assets and users are not written, their
  // organisation may or may not be.
  std::set<std::string> lost_accounts;
  std::set<std::string> absent;   // records (state pointers) that must not be written
  std::set<std::string> altered;  // records written otherwise than without the fault
  std::map<std::string, std::string> state_has;  // state pointer -> compact JSON
  // Settings on top of the sandbox's; "{url}" is its address, "{authority}" its host and port.
  std::map<std::string, std::string> env_changes;
  Teams teams = Teams::kAccepted;
  std::string agents_counted = "24";  // in the Teams message
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(const std::string& text, const std::string& url) {
  return Replace(Replace(text, "{url}", url), "{authority}", url.substr(url.find("://") + 3));
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsAsDocumentedAndKeepsWhatWasWritten) {
  const FaultCase& c = GetParam();
  const Outcome& clean = CleanRun();
  ASSERT_TRUE(clean.state && clean.state->ok);
  const Outcome out = RunWith(c.faults, c.env_changes);
  ASSERT_TRUE(out.state && out.state->ok);
  const std::string& stdout_text = out.run.stdout_text;
  const std::string& stderr_text = out.run.stderr_text;

  EXPECT_FALSE(out.run.timed_out);
  EXPECT_EQ(out.run.exit_status, c.exit_status) << stdout_text << stderr_text;
  for (const std::string& line : c.stdout_has) {
    EXPECT_TRUE(Contains(stdout_text, Expand(line, out.url))) << line << "\n" << stdout_text;
  }
  for (const std::string& line : c.stderr_has) {
    EXPECT_TRUE(Contains(stderr_text, Expand(line, out.url))) << line << "\n" << stderr_text;
  }
  for (const std::string& line : c.stdout_lacks) {
    EXPECT_FALSE(Contains(stdout_text, Expand(line, out.url))) << line << "\n" << stdout_text;
  }
  for (const std::string& line : c.stderr_lacks) {
    EXPECT_FALSE(Contains(stderr_text, Expand(line, out.url))) << line << "\n" << stderr_text;
  }
  ExpectNoneOf(out.run, SecretsOf(out));

  // Every record of the clean run is there, written the same way, unless the fault is meant to
  // change it; nothing else is written.
  const auto expected = RecordsOf(*clean.state);
  const auto got = RecordsOf(*out.state);
  for (const auto& [pointer, record] : expected) {
    const bool is_org = pointer.starts_with("/organizations/");
    const bool lost = std::any_of(c.lost_accounts.begin(), c.lost_accounts.end(),
                                  [&](const std::string& n) { return record.account == Org(n); });
    const auto it = got.find(pointer);
    if (c.absent.count(pointer) != 0 || (lost && !is_org)) {
      EXPECT_TRUE(it == got.end()) << pointer << " is written";
    } else if (c.altered.count(pointer) != 0) {
      ASSERT_TRUE(it != got.end()) << pointer << " is not written";
      EXPECT_NE(it->second.content, record.content) << pointer;
    } else if (it == got.end()) {
      EXPECT_TRUE(lost) << pointer << " is lost";
    } else {
      EXPECT_EQ(it->second.content, record.content) << pointer << " is altered";
    }
  }
  for (const auto& [pointer, record] : got) {
    EXPECT_TRUE(expected.count(pointer) != 0) << pointer << " is written in excess";
  }

  for (const auto& [pointer, json] : c.state_has) {
    EXPECT_EQ(out.state->Json(pointer), json) << pointer;
  }

  if (c.teams == Teams::kNone) {
    EXPECT_FALSE(out.state->Has("/teams_messages/0"));
  } else {
    EXPECT_EQ(out.state->Json("/teams_messages/0/accepted"), "true");
    EXPECT_TRUE(Contains(out.state->Text("/teams_messages/0/body"),
                         R"(Objets externes : \u003cb\u003e)" + c.agents_counted + R"(\u003c/b)"))
        << out.state->Text("/teams_messages/0/body");
  }
}

std::string FaultsName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

// --- the faults -------------------------------------------------------------------------------

const std::string kUser5 = "/users/0035E00001Ct005QAK";
const std::string kUser7 = "/users/0035E00001Ct007QAK";
const std::string kUser9 = "/users/0035E00001Ct009QAK";
std::string AssetOf(const std::string& nn) { return "/assets/" + Agent(nn); }
std::set<std::string> AssetsOf(int first, int last) {
  std::set<std::string> out;
  for (int n = first; n <= last; ++n) out.insert(AssetOf((n < 10 ? "0" : "") + std::to_string(n)));
  return out;
}
const std::set<std::string> kAll = {"1", "2", "3", "4", "5", "6"};

// A JSON string of `text` (quotes and backslashes escaped).
std::string Quoted(const std::string& text) {
  return Replace(Replace(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string Nested(char open, char close, int depth) {
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

// A SOAP login answer with prefixes and namespaces of its own; elements are matched by their
// local names only.
const std::string kOddLoginAnswer =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<S:Envelope xmlns:S="http://www.w3.org/2003/05/soap-envelope" xmlns:x="urn:unexpected">)"
    R"(<S:Header><x:Trace>t-1</x:Trace></S:Header><S:Body>)"
    R"(<ns9:loginResponse xmlns:ns9="urn:partner.soap.sforce.com"><result xmlns="urn:other:ns">)"
    R"(<x:serverUrl>{base_url}/services/Soap/u/51.0/00D5E0000012DemUAE</x:serverUrl>)"
    R"(<sessionId xmlns="">{session}</sessionId><ns9:userId>0055E00000IntGrQAE</ns9:userId>)"
    R"(<ns9:userInfo><ns9:userName>integration@brindle-demo.example.fr</ns9:userName>)"
    R"(</ns9:userInfo></result></ns9:loginResponse></S:Body></S:Envelope>)";

const std::string kOddLoginFault =
    R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" xmlns:q="urn:q">)"
    R"(<e:Body><q:Fault><q:faultcode>q:INVALID_LOGIN</q:faultcode>)"
    R"(<q:faultstring>INVALID_LOGIN: Invalid username</q:faultstring></q:Fault></e:Body></e:Envelope>)";

const std::string kExpired =
    R"([{\"message\":\"Session expired or invalid\",\"errorCode\":\"INVALID_SESSION_ID\"}])";

std::vector<FaultCase> Cases() {
  std::vector<FaultCase> cases;
  const std::string org2 = Org("2"), org3 = Org("3"), org4 = Org("4");

  // Connections closed mid-answer and answers cut short (fewer bytes than Content-Length).
  {
    FaultCase c;
    c.name = "RmmAgentListCutShort";
    c.faults =
        R"([{"endpoint":"rmm.agents","id":")" + org3 +
        R"(","status":200,"body":"[{\"id\":\"a-1\",\"id_users\":\"\"}]","cut":"length","cut_at":9}])";
    c.exit_status = 1;
    c.stdout_has = {"[FTAL] ", "agents" + org3 + "transfer closed with "};
    c.lost_accounts = {"3", "4", "5", "6"};
    c.teams = Teams::kNone;
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "RmmUserListClosedMidAnswer";
    c.faults =
        R"([{"endpoint":"rmm.users.list","id":")" + org2 +
        R"(","status":200,"body":"[{\"id\":\"0035E00001Ct005QAK\"}]","cut":"chunked","cut_at":8}])";
    c.exit_status = 1;
    c.stdout_has = {"[FTAL] ", "users" + org2 + "transfer closed with "};
    c.lost_accounts = {"2", "3", "4", "5", "6"};
    c.teams = Teams::kNone;
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "RmmLoginClosedMidAnswer";
    c.faults =
        R"([{"endpoint":"rmm.login","status":200,"body":"{\"token\":\"tok-cut\"}","cut":"chunked","cut_at":5}])";
    c.exit_status = 1;
    c.stdout_has = {"[FTAL] ", " transfer closed with "};
    c.lost_accounts = kAll;
    c.teams = Teams::kNone;
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "OrganisationWriteCutShort";
    c.faults = R"([{"endpoint":"rmm.company","id":")" + org2 +
               R"(","status":200,"body":"{\"status\":\"ok\"}","cut":"length","cut_at":3}])";
    c.stdout_has = {"[ERRO] ", "Error during company post request : transfer closed with "};
    c.absent = {"/organizations/" + org2};
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "UserWriteClosedMidAnswer";
    c.faults = R"([{"endpoint":"rmm.users.write","id":"0035E00001Ct007QAK","status":200,)"
               R"("body":"{\"status\":\"ok\"}","cut":"chunked","cut_at":4}])";
    c.stdout_has = {"[ERRO] ", "Error during contact post request : transfer closed with "};
    c.absent = {kUser7};
    cases.push_back(c);
  }
  {
    // A failed first upsert, whatever the cause, is followed by one without the contact.
    FaultCase c;
    c.name = "AssetUpsertClosedMidAnswer";
    c.faults =
        R"([{"endpoint":"sf.upsert","id":")" + Agent("01") +
        R"(","times":1,"status":200,"body":"{\"id\":\"a0X5E000001AbcdUAC\",\"success\":true}",)"
        R"("cut":"chunked","cut_at":10}])";
    c.stderr_has = {"[larkspur] failed to process http request, transfer closed with "};
    c.altered = {AssetOf("01")};
    c.state_has = {{AssetOf("01") + "/fields/Contact__c", "\"\""}};
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "AccountQueryCutShort";
    c.faults =
        R"([{"endpoint":"sf.query","times":1,"status":200,)"
        R"("body":"{\"totalSize\":0,\"done\":true,\"records\":[]}","cut":"length","cut_at":20}])";
    c.stdout_has = {"[ERRO] ", "Failed to query Salesforce with : SELECT Id, Name, BillingAddress"};
    c.stderr_has = {
        "[larkspur] HTTP GET request failed: {url}/services/data/v51.0/query?q=SELECT+Id"};
    c.lost_accounts = kAll;
    c.agents_counted = "0";
    c.exit_status = 1;  // the run goes to its end, but a failed account read is no success
    cases.push_back(c);
  }
  // Outside text is shown, never obeyed: a refusal whose body carries terminal controls (clear
  // the screen, set the window title, a carriage return that would hide the line) reaches both
  // loggers' lines escaped, and no raw ESC is written.
  {
    FaultCase c;
    c.name = "RefusalBodyWithTerminalControls";
    c.faults = R"([{"endpoint":"sf.query","times":1,"status":400,"content_type":"text/plain",)"
               R"("body":"\u001b[2J\u001b]0;pwned\u0007denied\r\u009b"}])";
    const std::string shown = "\\x1b[2J\\x1b]0;pwned\\x07denied\\x0d\\u009b";
    c.stdout_has = {"[ERRO] ", "Failed to query Salesforce with : SELECT Id, Name", shown};
    c.stderr_has = {"[larkspur] Failed resp.body:  " + shown};
    c.stdout_lacks = {"\x1b", "\r"};
    c.stderr_lacks = {"\x1b", "denied\r"};
    c.lost_accounts = kAll;
    c.agents_counted = "0";
    c.exit_status = 1;  // a failed account read ends the run with 1, after its report
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "SalesforceLoginCutShort";
    c.faults = R"([{"endpoint":"sf.login","status":200,"body":")" + Quoted(kOddLoginAnswer) +
               R"(","cut":"length","cut_at":60}])";
    c.exit_status = 1;
    c.stderr_has = {"[larkspur] error occurred reading response data, ",
                    "[larkspur] error occurred parsing login response, "};
    c.stdout_has = {"[FTAL] ", "Failed login to salesforce : "};
    c.lost_accounts = kAll;
    c.teams = Teams::kNone;
    cases.push_back(c);
  }
  {
    // What was read counts as the webhook's answer: nothing, so the report failed.
    FaultCase c;
    c.name = "WebhookAnswerCutShort";
    c.faults = R"([{"endpoint":"teams","status":200,"body":"1","cut":"length","cut_at":0}])";
    c.stdout_has = {"[ERRO] ", "Failed sending notification to teams url : '{url}'"};
    c.teams = Teams::kNone;  // the rule answered in the webhook's place
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "WebhookClosedAfterItsAnswer";
    c.faults = R"([{"endpoint":"teams","status":200,"body":"1","cut":"chunked","cut_at":1,)"
               R"("content_type":"application/octet-stream"}])";
    c.stdout_lacks = {"[ERRO] ", "Failed sending notification"};
    c.teams = Teams::kNone;
    cases.push_back(c);
  }

  // A redirect without a Location: the library does not follow it; the RMM client counts every
  // status below 400 as a success, Salesforce and the webhook only 2xx.
  {
    FaultCase c;
    c.name = "AgentListRedirectWithoutLocation";
    c.faults = R"([{"endpoint":"rmm.agents","id":")" + org2 + R"(","status":302,"body":""}])";
    c.stdout_lacks = {"[ERRO] ", "[FTAL] "};
    c.absent = AssetsOf(7, 13);
    c.altered = {kUser5, kUser7};  // no agent to link
    c.state_has = {{kUser7 + "/record/id_inventory_agent", "\"\""}};
    c.agents_counted = "17";
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "AssetUpsertRedirectWithoutLocation";
    c.faults = R"([{"endpoint":"sf.upsert","id":")" + Agent("02") +
               R"(","status":302,"body":"Moved elsewhere"}])";
    c.stderr_has = {"[larkspur] request failed, 302\n",
                    "[larkspur] Failed resp.body:  Moved elsewhere\n",
                    "[larkspur] failed to process http request, Moved elsewhere\n"};
    c.absent = {AssetOf("02")};
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "SalesforceLoginRedirectWithoutLocation";
    c.faults = R"([{"endpoint":"sf.login","status":302,"body":""}])";
    c.exit_status = 1;
    c.stderr_has = {"[larkspur] request failed, 302\n"};
    c.stdout_has = {"[FTAL] ", "Failed login to salesforce : "};
    c.lost_accounts = kAll;
    c.teams = Teams::kNone;
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "WebhookRedirectWithoutLocation";
    c.faults = R"([{"endpoint":"teams","status":302,"body":""}])";
    c.stderr_has = {"Erreur pour la requete POST vers '{url}' code de retour HTTP : 302\n"};
    c.stdout_has = {"[ERRO] ", "Failed sending notification to teams url : '{url}'"};
    c.teams = Teams::kNone;
    cases.push_back(c);
  }

  // Credentials in addresses: an RMM address with user information, a webhook that cannot be
  // reached (its send failure is fatal).
  {
    FaultCase c;
    c.name = "RmmAddressWithPasswordRefusesAWrite";
    c.env_changes = {
        {"RMM_URL", std::string("http://rmmuser:") + kAddressPassword + "@{authority}/rmm/"}};
    c.faults = R"([{"endpoint":"rmm.company","id":")" + org2 + R"(","status":500,"body":"{}"}])";
    c.stdout_has = {"[ERRO] ",
                    "Error during company post request : bad status code from "
                    "'http://rmmuser:xxxxx@{authority}/rmm/v1/company/nologo/" +
                        org2 + "' with method POST. received 500"};
    c.absent = {"/organizations/" + org2};
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "WebhookUnreachable";
    c.env_changes = {
        {"TEAMS_URL", std::string("http://127.0.0.1:1/teams/") + kTeamsSecret + "?" + kTeamsQuery}};
    c.exit_status = 1;
    c.stderr_has = {"Post \"http://127.0.0.1:1\": "};
    c.teams = Teams::kNone;
    cases.push_back(c);
  }

  // The RMM's 30-second limit: a write answered after 31 s has failed; the run goes on.
  {
    FaultCase c;
    c.name = "OrganisationWriteSlowerThanTheLimit";
    c.faults = R"([{"endpoint":"rmm.company","id":")" + org2 +
               R"(","delay_ms":31000,"status":200,"body":"{}"}])";
    c.stdout_has = {
        "[ERRO] ",
        "Error during company post request : Post \"{url}/rmm/v1/company/nologo/" + org2 + "\": "};
    c.absent = {"/organizations/" + org2};
    cases.push_back(c);
  }

  // 100 MB: one agent, then blanks. It is read whole and decoded.
  {
    FaultCase c;
    c.name = "AgentListOf100MB";
    c.faults = R"([{"endpoint":"rmm.agents","id":")" + org2 +
               R"(","status":200,"content_type":"application/octet-stream","pad_to":104857600,)"
               R"("body":")" +
               Quoted("[" + DemoAgent(org2, Agent("08")) + "]") + R"("}])";
    c.absent = AssetsOf(7, 13);
    c.absent.erase(AssetOf("08"));
    c.altered = {kUser5};  // its agents 07 and 12 are not listed
    c.agents_counted = "18";
    cases.push_back(c);
  }

  // Invalid UTF-8 is read as U+FFFD, on either side.
  {
    std::string agent = DemoAgent(org4, Agent("19"));
    agent = Replace(agent, "\"JPM-PORTABLE\"", "\"JPM-\xFF\xFEPORTABLE\"");
    FaultCase c;
    c.name = "AgentWithInvalidUtf8";
    c.faults = R"([{"endpoint":"rmm.agents","id":")" + org4 + R"(","status":200,"body_bytes":)" +
               BodyBytes("[" + agent + "]") + "}]";
    c.altered = {AssetOf("19")};
    c.state_has = {{AssetOf("19") + "/fields/Name", "\"JPM-\xEF\xBF\xBD\xEF\xBF\xBDPORTABLE\""}};
    cases.push_back(c);
  }
  {
    const std::string answer =
        R"({"totalSize":1,"done":true,"records":[{"attributes":{"type":"Account"},"Id":")" + org4 +
        "\",\"Name\":\"Mairie \xE9 Saint-\xC3\",\"BillingAddress\":null,\"Siren__c\":null}]}";
    FaultCase c;
    c.name = "AccountWithInvalidUtf8";
    c.faults = R"([{"endpoint":"sf.query","times":1,"status":200,"body_bytes":)" +
               BodyBytes(answer) + "}]";
    c.lost_accounts = {"1", "2", "3", "5", "6"};
    c.altered = {"/organizations/" + org4};
    c.state_has = {
        {"/organizations/" + org4 + "/record/name", "\"Mairie \xEF\xBF\xBD Saint-\xEF\xBF\xBD\""}};
    c.agents_counted = "1";
    cases.push_back(c);
  }

  // Deeply nested answers: not decodable, handled as such.
  {
    FaultCase c;
    c.name = "AgentListNestedTooDeep";
    c.faults = R"([{"endpoint":"rmm.agents","id":")" + org2 + R"(","status":200,"body":")" +
               Nested('[', ']', 100000) + R"("}])";
    c.stdout_lacks = {"[ERRO] ", "[FTAL] "};
    c.absent = AssetsOf(7, 13);
    c.altered = {kUser5, kUser7};
    c.agents_counted = "17";
    cases.push_back(c);
  }
  {
    // Agent 06 has no user: the second upsert writes it exactly as the first would have.
    FaultCase c;
    c.name = "UpsertRefusedWithNestedBody";
    c.faults = R"([{"endpoint":"sf.upsert","id":")" + Agent("06") +
               R"(","times":1,"status":400,"body":")" + Nested('[', ']', 50000) + R"("}])";
    c.stderr_has = {"[larkspur] request failed, 400\n", "[larkspur] Failed resp.body:  [[[",
                    "[larkspur] failed to process http request, [[["};
    cases.push_back(c);
  }
  {
    // A login answer without a session: the login succeeds, every query then fails.
    FaultCase c;
    c.name = "LoginAnswerNestedTooDeep";
    c.faults = R"([{"endpoint":"sf.login","status":200,"body":")" +
               Quoted("<Envelope><Body>" +
                      Replace(Replace(Nested('(', ')', 100000), "(", "<a>"), ")", "</a>") +
                      "</Body></Envelope>") +
               R"("}])";
    c.stderr_has = {"[larkspur] User  authenticated.\n"};
    c.stdout_has = {"[ERRO] ", ", err : authentication failure"};
    c.lost_accounts = kAll;
    c.agents_counted = "0";
    c.exit_status = 1;  // the account query fails without a session
    cases.push_back(c);
  }

  // SOAP answers whose prefixes and namespaces are not the usual ones.
  {
    FaultCase c;
    c.name = "LoginAnswerWithUnexpectedNamespaces";
    c.faults =
        R"([{"endpoint":"sf.login","status":200,"body":")" + Quoted(kOddLoginAnswer) + R"("}])";
    c.stderr_has = {"[larkspur] User integration@brindle-demo.example.fr authenticated.\n"};
    c.stdout_lacks = {"[ERRO] ", "[FTAL] "};
    cases.push_back(c);
  }
  {
    FaultCase c;
    c.name = "LoginFaultWithUnexpectedNamespaces";
    c.faults =
        R"([{"endpoint":"sf.login","status":500,"body":")" + Quoted(kOddLoginFault) + R"("}])";
    c.exit_status = 1;
    c.stdout_has = {"[FTAL] ",
                    "Failed login to salesforce : [larkspur] Error. http code: 500 Error Message:  "
                    "INVALID_LOGIN: Invalid username Error Code: q:INVALID_LOGIN"};
    c.lost_accounts = kAll;
    c.teams = Teams::kNone;
    cases.push_back(c);
  }

  // The session ends after Dm002: 14 upserts (Dm001's six agents, one of them twice, and
  // Dm002's seven) and 3 queries (the accounts, the contacts of Dm001 and Dm002) went through.
  {
    FaultCase c;
    c.name = "SessionExpiresMidRun";
    c.faults = R"([{"endpoint":"sf.upsert","after":14,"status":401,"body":")" + kExpired +
               R"("},{"endpoint":"sf.query","after":3,"status":401,"body":")" + kExpired + R"("}])";
    c.stderr_has = {"[larkspur] request failed, 401\n", "INVALID_SESSION_ID"};
    c.stdout_has = {"[ERRO] ", "during request salesforce:"};
    c.lost_accounts = {"3", "4", "5"};  // their organisations are still written
    c.state_has = {{"/organizations/" + Org("5") + "/writes", "1"}};
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(Cases()), FaultsName);

}  // namespace
}  // namespace e2e
