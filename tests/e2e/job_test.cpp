// The whole job against the sandbox: what it wrote on each side, what it printed, how it ended.
//
// The demo data (sandbox/data/demo.json) holds seven accounts, six of which the account query
// lists (the supplier is left out), handled in the order of their Ids: Dm001 to Dm006. Their
// organisations carry 6, 7, 5, 1, 5 and 0 agents: 24 in all. Five contacts pass the contact
// query (active, with an e-mail address, of a client account): Ct001 and Ct004 of Dm001, Ct005
// and Ct007 of Dm002, Ct009 of Dm005.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

constexpr int kAccounts = 6;
constexpr int kAgents = 24;
const std::vector<std::string> kUsers = {"0035E00001Ct001QAK", "0035E00001Ct004QAK",
                                         "0035E00001Ct005QAK", "0035E00001Ct007QAK",
                                         "0035E00001Ct009QAK"};

std::string Org(const std::string& n) { return "0015E00001Dm00" + n + "QAK"; }
std::string Agent(const std::string& nn) {
  return "7c1e00" + nn + "-d3m0-4a5b-9c8d-0000000000" + nn;
}

// One sandbox, one job run against it, and the sandbox's state afterwards.
struct Outcome {
  std::string url;
  std::map<std::string, std::string> env;
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
};

struct Scenario {
  std::string faults = "[]";                       // fault rules of the sandbox
  std::vector<std::string> sandbox_args;           // e.g. --batch-size
  std::map<std::string, std::string> env_changes;  // on top of the sandbox's job settings
  bool tls = false;
  bool trust_certificate = true;  // SSL_CERT_FILE names the sandbox's certificate
  std::string teams_path;         // when set, TEAMS_URL is the sandbox's address and this path
};

class JobTest : public ::testing::Test {
 protected:
  Outcome Run(const Scenario& scenario) {
    Outcome out;
    const std::string data = dir_.Write("data.json", DemoDataWithFaults(scenario.faults));
    Certificate cert;
    if (scenario.tls) cert = MakeCertificate(dir_);
    Sandbox sandbox(data, scenario.sandbox_args, scenario.tls ? &cert : nullptr);
    if (!sandbox.ready()) return out;
    out.url = sandbox.url();
    out.env = sandbox.JobEnv();
    if (scenario.tls && scenario.trust_certificate) out.env["SSL_CERT_FILE"] = cert.cert_file;
    for (const auto& [name, value] : scenario.env_changes) out.env[name] = value;
    if (!scenario.teams_path.empty()) out.env["TEAMS_URL"] = out.url + scenario.teams_path;
    out.run = RunJob(out.env);
    out.state = sandbox.FetchState();
    ExpectNoSecret(out);
    return out;
  }

  // Neither a credential nor a session may show in the job's output, whatever happened.
  static void ExpectNoSecret(const Outcome& out) {
    std::vector<std::string> secrets = {out.env.at("RMM_PASSWORD"), out.env.at("SALESFORCE_PWD"),
                                        out.env.at("SALESFORCE_SECURITY_TOKEN"),
                                        // the password as the login envelope escapes it
                                        "Sf&amp;Demo&lt;2024"};
    const std::string teams = out.env.at("TEAMS_URL");
    if (const size_t path = teams.find("/teams/"); path != std::string::npos) {
      secrets.push_back(teams.substr(path));
      secrets.push_back(teams.substr(path + 7));
    }
    for (const std::string& token : out.state->HeaderValues("rmm", "X-Connect-Token")) {
      secrets.push_back(token);
    }
    for (std::string bearer : out.state->HeaderValues("salesforce", "Authorization")) {
      if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
      secrets.push_back(bearer);
    }
    ExpectNoneOf(out.run, secrets);
  }

  TempDir dir_;
};

// Everything a full run on the demo data must leave behind.
void ExpectFullRun(const Outcome& out) {
  const State& s = *out.state;
  EXPECT_EQ(out.run.exit_status, 0) << out.run.stdout_text << out.run.stderr_text;

  // Every organisation, with the body of 17 members in their order; text escaped as the RMM's
  // encoder does ("&" as \u0026), numbers unquoted, the fields the job never fills empty or null.
  EXPECT_EQ(s.Size("/organizations"), static_cast<size_t>(kAccounts));
  for (const char* n : {"1", "2", "3", "4", "5", "6"}) {
    EXPECT_EQ(s.Json("/organizations/" + Org(n) + "/writes"), "1") << n;
  }
  EXPECT_EQ(s.Text("/organizations/" + Org("1") + "/body"),
            R"({"id":"0015E00001Dm001QAK","id_organization":"","rmm_token":"",)"
            R"("name":"Boulangerie Dupain \u0026 Fils","address":"14 rue de la République",)"
            R"("postal_code":69002,"city":"Lyon","siren_number":512345678,)"
            R"("tva_number":"FR27512345678","phone":"+33 4 78 42 10 10",)"
            R"("web_site":"https://www.dupain-et-fils.example.fr","logo":null,"agent_count":0,)"
            R"("agent_count_server":0,"agent_count_workstation":0,"Users":null,"Agents":null})");
  EXPECT_EQ(s.Json("/organizations/" + Org("2") + "/record/id_organization"),
            "\"0015E00001Dm005QAK\"");
  EXPECT_EQ(s.Json("/organizations/" + Org("5") + "/record/postal_code"), "44000");

  // Every agent as an asset, with all 21 fields, linked to its account.
  EXPECT_EQ(s.Size("/assets"), static_cast<size_t>(kAgents));
  const std::string a1 = "/assets/" + Agent("01") + "/fields";
  EXPECT_EQ(s.Size(a1), 21u);
  const std::map<std::string, std::string> first = {
      {"Compte__c", "\"0015E00001Dm001QAK\""},
      {"Contact__c", "\"0035E00001Ct001QAK\""},
      {"Name", "\"BDF-CAISSE-01\""},
      {"Domain__c", "\"DUPAIN.LOCAL\""},
      {"CPU__c", "\"AMD Ryzen 5 PRO 4650G with Radeon Graphics\""},
      {"RAM__c", "8589934592"},
      {"Disk__c", "256060514304"},
      {"Vendor__c", "\"LENOVO\""},
      {"Model__c", "\"ThinkCentre M70q\""},
      {"Serial__c", "\"CZC2171979\""},
      {"OSName__c", "\"Microsoft Windows 11 Professionnel\""},
      {"OSVersion__c", "\"10.0.22631\""},
      {"OSCategory__c", "\"Workstation\""},
      {"IsServer__c", "false"},
      {"Usernames__c", "\"Administrateur|bdf-caisse-01\""},
      {"RebootNeeded__c", "false"},
      {"InstalledDate__c", "\"2019-04-02T14:54:08+01:00\""},
      {"LastBootTime__c", "\"2024-03-18T07:36:19+02:00\""},
      {"LastReport__c", "\"2024-02-19T15:40:12+01:00\""},
      {"PublicIP__c", "\"203.0.113.25\""},
      {"VersionAgent__c", "\"2.5.0\""},
  };
  for (const auto& [field, value] : first) EXPECT_EQ(s.Json(a1 + "/" + field), value) << field;
  // A date before the floor (1601, as Windows reports "never") and a missing one become the
  // floor; a fraction keeps its significant digits only; no memory and no disk give 0.
  EXPECT_EQ(s.Json("/assets/" + Agent("06") + "/fields/InstalledDate__c"),
            "\"1990-10-15T00:00:00Z\"");
  EXPECT_EQ(s.Json("/assets/" + Agent("18") + "/fields/InstalledDate__c"),
            "\"1990-10-15T00:00:00Z\"");
  EXPECT_EQ(s.Json("/assets/" + Agent("03") + "/fields/LastReport__c"),
            "\"2024-10-06T10:18:00.15+01:00\"");
  EXPECT_EQ(s.Json("/assets/" + Agent("13") + "/fields/RAM__c"), "0");
  EXPECT_EQ(s.Json("/assets/" + Agent("13") + "/fields/Compte__c"), "\"0015E00001Dm002QAK\"");

  // Every active contact as a user: the role and enabled flag the RMM held are kept (Ct004 stays
  // disabled with role 3), a contact unknown to the RMM gets role 2 and enabled; the agent link
  // names the agent assigned to the contact.
  EXPECT_EQ(s.Size("/users"), kUsers.size());
  struct UserCase {
    std::string id, role, enable, agent;
  };
  for (const UserCase& u : std::vector<UserCase>{
           {"0035E00001Ct001QAK", "1", "true", Agent("01")},
           {"0035E00001Ct004QAK", "3", "false", Agent("03")},
           {"0035E00001Ct007QAK", "2", "true", Agent("08")},
           {"0035E00001Ct009QAK", "2", "true", Agent("20")},
       }) {
    const std::string r = "/users/" + u.id + "/record";
    EXPECT_EQ(s.Size(r), 17u) << u.id;
    EXPECT_EQ(s.Json(r + "/id_role"), u.role) << u.id;
    EXPECT_EQ(s.Json(r + "/enable"), u.enable) << u.id;
    EXPECT_EQ(s.Text(r + "/id_inventory_agent"), u.agent) << u.id;
    EXPECT_EQ(s.Json(r + "/id_user_type"), "0") << u.id;
  }
  // Two agents name Ct005: it is linked to one of them.
  const std::string ct005 = s.Text("/users/0035E00001Ct005QAK/record/id_inventory_agent");
  EXPECT_TRUE(ct005 == Agent("07") || ct005 == Agent("12")) << ct005;
  EXPECT_EQ(s.Text("/users/0035E00001Ct001QAK/record/email"),
            "marie.dupain@dupain-et-fils.example.fr");

  // One Teams message, accepted, counting every agent listed.
  EXPECT_EQ(s.Json("/teams_messages/0/accepted"), "true");
  EXPECT_FALSE(s.Has("/teams_messages/1"));
  const std::string message = s.Text("/teams_messages/0/body");
  EXPECT_TRUE(message.starts_with(R"({"title":"Résumé pour la tâche brindlesync","text":)"))
      << message;
  EXPECT_TRUE(Contains(message, R"(Objets externes : \u003cb\u003e24\u003c/b\u003e)")) << message;

  // Both bars reach 100 %; each ends its line on standard output.
  const std::string& err = out.run.stderr_text;
  EXPECT_TRUE(Contains(err, "SalesForce API Getter 100% |")) << err;
  EXPECT_TRUE(Contains(err, "Computing data for each Organization 100% |")) << err;
  EXPECT_TRUE(Contains(err, "| (6/6, ")) << err;
  EXPECT_FALSE(Contains(out.run.stdout_text, "[ERRO]")) << out.run.stdout_text;
  EXPECT_FALSE(Contains(out.run.stdout_text, "[FTAL]")) << out.run.stdout_text;
}

TEST_F(JobTest, FullRunWritesEverythingAndReports) {
  const Outcome out = Run({});
  ASSERT_TRUE(out.state && out.state->ok);
  ExpectFullRun(out);
}

TEST_F(JobTest, FullRunOverHttpsWithTheCertificateTrusted) {
  Scenario scenario;
  scenario.tls = true;
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  ASSERT_TRUE(out.url.starts_with("https://")) << out.url;
  ExpectFullRun(out);
}

TEST_F(JobTest, HttpsRefusedWithoutTheCertificate) {
  Scenario scenario;
  scenario.tls = true;
  scenario.trust_certificate = false;
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  EXPECT_EQ(out.run.exit_status, 1);
  // Whichever login fails first ends the process with its fatal line.
  EXPECT_TRUE(Contains(out.run.stdout_text, "[FTAL]")) << out.run.stdout_text;
  EXPECT_EQ(out.state->Size("/organizations"), 0u);
  EXPECT_EQ(out.state->Size("/assets"), 0u);
  EXPECT_EQ(out.state->Requests("rmm.login") + out.state->Requests("sf.login"), 0);
}

// More accounts than one answer page holds: every page is read and every account handled. With
// TEAMS_URL "default" no message is sent and nothing is said about Teams.
TEST_F(JobTest, AccountsOverSeveralPages) {
  Scenario scenario;
  scenario.sandbox_args = {"--batch-size", "2"};
  scenario.env_changes = {{"TEAMS_URL", "default"}};
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  EXPECT_EQ(out.run.exit_status, 0) << out.run.stdout_text;
  EXPECT_GE(out.state->Requests("sf.query.next"), 2);
  EXPECT_EQ(out.state->Size("/organizations"), static_cast<size_t>(kAccounts));
  EXPECT_EQ(out.state->Size("/assets"), static_cast<size_t>(kAgents));
  EXPECT_EQ(out.state->Size("/users"), kUsers.size());
  EXPECT_TRUE(Contains(out.run.stderr_text, "| (6/6, ")) << out.run.stderr_text;
  EXPECT_FALSE(out.state->Has("/teams_messages/0"));
  EXPECT_FALSE(Contains(out.run.stdout_text, "teams")) << out.run.stdout_text;
}

// Agent 05 names a contact that Salesforce does not have: the first upsert is refused, the
// second, with no contact, writes the asset.
TEST_F(JobTest, RefusedContactReferenceIsRetriedWithoutContact) {
  const Outcome out = Run({});
  ASSERT_TRUE(out.state && out.state->ok);
  const State& s = *out.state;
  const std::string asset = "/assets/" + Agent("05");
  EXPECT_EQ(s.Json(asset + "/writes"), "1");
  EXPECT_EQ(s.Json(asset + "/fields/Contact__c"), "\"\"");
  EXPECT_EQ(s.Json(asset + "/fields/Name"), "\"BDF-PORTABLE-01\"");
  EXPECT_EQ(s.Requests("sf.upsert"), kAgents + 1);
  EXPECT_TRUE(Contains(out.run.stderr_text, "0035E00001Ct999QAK")) << out.run.stderr_text;
  EXPECT_EQ(out.run.exit_status, 0);
}

struct FatalCase {
  std::string name;
  std::map<std::string, std::string> env_changes;
  std::string faults;
  std::string expected_line;  // with {url} for the sandbox's address
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalTest : public JobTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, EndsAtOnceWithStatusOneAndNoReport) {
  Scenario scenario;
  scenario.env_changes = GetParam().env_changes;
  scenario.faults = GetParam().faults;
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  EXPECT_EQ(out.run.exit_status, 1);
  std::string expected = GetParam().expected_line;
  if (const size_t at = expected.find("{url}"); at != std::string::npos) {
    expected.replace(at, 5, out.url);
  }
  EXPECT_TRUE(Contains(out.run.stdout_text, "[FTAL] ")) << out.run.stdout_text;
  EXPECT_TRUE(Contains(out.run.stdout_text, expected)) << out.run.stdout_text;
  // The run never starts.
  EXPECT_EQ(out.state->Requests("sf.query"), 0);
  EXPECT_EQ(out.state->Size("/organizations"), 0u);
  EXPECT_FALSE(out.state->Has("/teams_messages/0"));
}

INSTANTIATE_TEST_SUITE_P(
    Logins, FatalTest,
    ::testing::Values(
        FatalCase{"RmmLoginRefused",
                  {{"RMM_PASSWORD", "Wrong-Rmm-Pass-91"}},
                  "[]",
                  "bad status code from '{url}/rmm/auth/login' with method POST. received 401"},
        FatalCase{"SalesforceLoginRefused",
                  {{"SALESFORCE_PWD", "Wrong-Sf-Pass-37"}},
                  "[]",
                  "Failed login to salesforce : [larkspur] Error. http code: 500"}),
    [](const auto& info) { return info.param.name; });

// The agent list fails at the third account (Dm003, in Id order): the first two accounts are
// fully handled, the third's assets and users are not written, and no report goes out.
TEST_F(JobTest, AgentListFailingAtTheThirdAccountEndsTheRun) {
  Scenario scenario;
  scenario.faults = R"([{"endpoint":"rmm.agents","id":"0015E00001Dm003QAK","status":500,)"
                    R"("body":"{\"error\":\"inventory unavailable\"}"}])";
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  const State& s = *out.state;
  EXPECT_EQ(out.run.exit_status, 1);
  // The three values of the fatal line are joined without separator.
  EXPECT_TRUE(Contains(out.run.stdout_text, "[FTAL] ")) << out.run.stdout_text;
  EXPECT_TRUE(Contains(out.run.stdout_text,
                       "agents0015E00001Dm003QAKbad status code from '" + out.url +
                           "/rmm/v1/inventory/agents/0015E00001Dm003QAK' with method GET. "
                           "received 500"))
      << out.run.stdout_text;
  EXPECT_TRUE(s.Has("/organizations/" + Org("1")));
  EXPECT_TRUE(s.Has("/organizations/" + Org("2")));
  for (const char* n : {"4", "5", "6"}) EXPECT_FALSE(s.Has("/organizations/" + Org(n))) << n;
  EXPECT_EQ(s.Size("/assets"), 13u);  // the 6 + 7 agents of Dm001 and Dm002
  EXPECT_TRUE(s.Has("/assets/" + Agent("13")));
  EXPECT_FALSE(s.Has("/assets/" + Agent("14")));
  EXPECT_EQ(s.Size("/users"), 4u);
  EXPECT_FALSE(s.Has("/users/0035E00001Ct009QAK"));
  EXPECT_FALSE(s.Has("/teams_messages/0"));
}

// Under the level disable a fatal event neither prints nor ends the process: the failed agent
// list of Dm003 is an empty one, and the run goes on to its end with every other account; it
// failed all the same, and its status says so.
TEST_F(JobTest, AgentListFailingUnderLevelDisableLeavesThatListEmpty) {
  Scenario scenario;
  scenario.faults = R"([{"endpoint":"rmm.agents","id":"0015E00001Dm003QAK","status":500}])";
  scenario.env_changes = {{"LOG_LEVEL", "disable"}};
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  const State& s = *out.state;
  EXPECT_EQ(out.run.exit_status, 1);
  EXPECT_FALSE(Contains(out.run.stdout_text, "[FTAL]")) << out.run.stdout_text;
  for (const char* n : {"1", "2", "3", "4", "5", "6"}) {
    EXPECT_TRUE(s.Has("/organizations/" + Org(n))) << n;
  }
  EXPECT_TRUE(s.Has("/assets/" + Agent("13")));
  EXPECT_FALSE(s.Has("/assets/" + Agent("14")));
  EXPECT_TRUE(s.Has("/users/0035E00001Ct009QAK"));
}

// The organisation write of Dm002 fails: an error line, and the run goes on.
TEST_F(JobTest, FailedOrganisationWriteIsLoggedAndTheRunGoesOn) {
  Scenario scenario;
  scenario.faults = R"([{"endpoint":"rmm.company","id":"0015E00001Dm002QAK","status":500,)"
                    R"("body":"{\"error\":\"database locked\"}"}])";
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  const State& s = *out.state;
  EXPECT_EQ(out.run.exit_status, 0);
  EXPECT_TRUE(Contains(out.run.stdout_text,
                       "Error during company post request : bad status code from '" + out.url +
                           "/rmm/v1/company/nologo/0015E00001Dm002QAK' with method POST. "
                           "received 500"))
      << out.run.stdout_text;
  EXPECT_EQ(s.Size("/organizations"), static_cast<size_t>(kAccounts - 1));
  EXPECT_FALSE(s.Has("/organizations/" + Org("2")));
  EXPECT_EQ(s.Size("/assets"), static_cast<size_t>(kAgents));
  EXPECT_EQ(s.Size("/users"), kUsers.size());
  EXPECT_EQ(s.Json("/teams_messages/0/accepted"), "true");
}

// The contact query of Dm001 fails: an error line holding the query, no users for Dm001, the
// other accounts as usual.
TEST_F(JobTest, FailedContactQueryIsLoggedAndTheRunGoesOn) {
  Scenario scenario;
  scenario.faults =
      R"([{"endpoint":"sf.query","id":"0015E00001Dm001QAK","status":500,)"
      R"("body":"[{\"message\":\"An unexpected error occurred\",\"errorCode\":\"UNKNOWN_EXCEPTION\"}]"}])";
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  const State& s = *out.state;
  EXPECT_EQ(out.run.exit_status, 0);
  EXPECT_TRUE(Contains(out.run.stdout_text, "[ERRO] ")) << out.run.stdout_text;
  EXPECT_TRUE(Contains(out.run.stdout_text,
                       "during request salesforce:SELECT Id, FirstName, LastName, Email"))
      << out.run.stdout_text;
  EXPECT_FALSE(s.Has("/users/0035E00001Ct001QAK"));
  EXPECT_FALSE(s.Has("/users/0035E00001Ct004QAK"));
  EXPECT_EQ(s.Size("/users"), kUsers.size() - 2);
  EXPECT_EQ(s.Size("/assets"), static_cast<size_t>(kAgents));
  EXPECT_EQ(s.Size("/organizations"), static_cast<size_t>(kAccounts));
  EXPECT_EQ(s.Json("/teams_messages/0/accepted"), "true");
}

// The webhook does not know the address: its two lines, the run's error line with the address
// cut to scheme and host, and still status 0.
TEST_F(JobTest, WebhookAnswering404IsLoggedAndTheStatusStaysZero) {
  Scenario scenario;
  scenario.teams_path = "/teams/not-the-webhook-5d1c?key=Qz81";
  const Outcome out = Run(scenario);
  ASSERT_TRUE(out.state && out.state->ok);
  EXPECT_EQ(out.run.exit_status, 0);
  EXPECT_TRUE(Contains(out.run.stderr_text, "Erreur pour la requete POST vers '" + out.url +
                                                "' code de retour HTTP : 404\n"))
      << out.run.stderr_text;
  EXPECT_TRUE(Contains(out.run.stderr_text, "Webhook not found")) << out.run.stderr_text;
  EXPECT_TRUE(
      Contains(out.run.stdout_text, "Failed sending notification to teams url : '" + out.url + "'"))
      << out.run.stdout_text;
  EXPECT_EQ(out.state->Json("/teams_messages/0/accepted"), "false");
  EXPECT_EQ(out.state->Size("/organizations"), static_cast<size_t>(kAccounts));
}

}  // namespace
}  // namespace e2e
