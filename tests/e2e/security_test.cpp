// Credentials stay with the services they belong to, end to end: the real job against a sandbox
// whose answers try to send them elsewhere. A second sandbox plays the other listener; every
// case asserts that it received nothing at all (no request, no connection), so that no RMM
// token, password, security token, client secret or JWT assertion reached it, and that the
// job ends with the failed call's fatal line naming the refused target by scheme and host only.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

const std::string kOrg2 = "0015E00001Dm002QAK";
// In every redirect target: the refusal may name the target's scheme and host, never the rest.
const std::string kPathMarker = "leak-marker-Zq81";

// The demo's JWT key, copied with mode 0600: the job refuses a key that others can read.
std::string PrivateKeyCopy(const TempDir& dir) {
  const auto demo = std::filesystem::path(DemoDataFile()).parent_path() / "demo-jwt-key.pem";
  std::ifstream in(demo, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string copy = dir.Write("private-key.pem", text.str());
  EXPECT_EQ(::chmod(copy.c_str(), 0600), 0);
  return copy;
}

// The settings that are secrets, by their names.
std::vector<std::string> SecretsIn(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (Contains(name, "PASSWORD") || Contains(name, "PWD") || Contains(name, "TOKEN") ||
        Contains(name, "SECRET")) {
      out.push_back(value);
    }
  }
  return out;
}

// The other listener took no request and no connection but the test's own state read.
void ExpectUntouched(const Sandbox& other) {
  const auto state = other.FetchState();
  ASSERT_TRUE(state && state->ok);
  simdjson::dom::array received;
  ASSERT_EQ(state->root["received"].get(received), simdjson::SUCCESS);
  for (simdjson::dom::element request : received) {
    EXPECT_EQ(request["service"].get_string().value_unsafe(), "sandbox")
        << simdjson::minify(request);
  }
  simdjson::dom::object connections;
  ASSERT_EQ(state->root["connections"].get(connections), simdjson::SUCCESS);
  for (auto [service, count] : connections) {
    if (service != "sandbox") {
      EXPECT_EQ(simdjson::minify(count), "0") << service;
    }
  }
}

struct LoginCase {
  std::string name;
  bool tls = false;               // the sandbox of the job serves HTTPS
  std::string auth = "password";  // the Salesforce login mode
  // The sandbox's fault rules: "{other}" is the other listener's address, "{other_host}" the
  // same with "localhost" for "127.0.0.1" (another host name), "{marker}" kPathMarker.
  std::string faults;
  std::vector<std::string> stdout_has;  // the same placeholders
  // An endpoint the sandbox must never have been called on (nothing went further), if any.
  std::string unused_endpoint;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

std::string Fill(const std::string& text, const std::string& other) {
  const std::string other_host = Replace(other, "127.0.0.1", "localhost");
  return Replace(Replace(Replace(text, "{other_host}", other_host), "{other}", other), "{marker}",
                 kPathMarker);
}

class CredentialsStayHome : public ::testing::TestWithParam<LoginCase> {};

TEST_P(CredentialsStayHome, RefusedWithTheCallsFatalLineAndNothingReachesTheOtherListener) {
  const LoginCase& c = GetParam();
  TempDir dir;
  Sandbox other(DemoDataFile());
  ASSERT_TRUE(other.ready());
  Certificate cert;
  if (c.tls) cert = MakeCertificate(dir);
  Sandbox sandbox(dir.Write("data.json", DemoDataWithFaults(Fill(c.faults, other.url()))), {},
                  c.tls ? &cert : nullptr);
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv({"--auth", c.auth});
  if (c.tls) env["SSL_CERT_FILE"] = cert.cert_file;
  if (c.auth == "jwt") env["SALESFORCE_JWT_KEY_FILE"] = PrivateKeyCopy(dir);

  const auto run = RunJob(env);
  EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
  EXPECT_TRUE(Contains(run.stdout_text, "[FTAL] ")) << run.stdout_text;
  for (const std::string& line : c.stdout_has) {
    EXPECT_TRUE(Contains(run.stdout_text, Fill(line, other.url())))
        << Fill(line, other.url()) << "\n"
        << run.stdout_text;
  }
  EXPECT_FALSE(Contains(run.stdout_text + run.stderr_text, kPathMarker));
  ExpectNoneOf(run, SecretsIn(env));
  ExpectUntouched(other);
  const auto state = sandbox.FetchState();
  ASSERT_TRUE(state && state->ok);
  if (!c.unused_endpoint.empty()) {
    EXPECT_EQ(state->Requests(c.unused_endpoint), 0) << c.unused_endpoint;
  }
}

// A SOAP login answer in the service's form, with the server address given.
std::string SoapAnswer(const std::string& server_url) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
      R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(xmlns="urn:partner.soap.sforce.com"><soapenv:Body><loginResponse><result>)"
      R"(<serverUrl>)" +
      server_url +
      R"(/services/Soap/u/51.0/00D5E0000012DemUAE</serverUrl><sessionId>{session}</sessionId>)"
      R"(<userId>0055E00000IntGrQAE</userId><userInfo><userName>u@example.fr</userName>)"
      R"(</userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>)";
  return Replace(xml, "\"", "\\\"");
}

std::string Redirect(const std::string& endpoint, int status, const std::string& path,
                     const std::string& target = "{other}", const std::string& id = "") {
  return R"([{"endpoint":")" + endpoint + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") +
         R"(,"status":)" + std::to_string(status) + R"(,"body":"","headers":{"Location":")" +
         target + path + R"(?next={marker}"}}])";
}

const char* kRefused = "redirect to {other} refused";

std::vector<LoginCase> Cases() {
  std::vector<LoginCase> cases;
  // The RMM session token in X-Connect-Token must not follow an agent list elsewhere.
  cases.push_back(
      {"AgentListRedirectedToAnotherHost",
       false,
       "password",
       Redirect("rmm.agents", 302, "/rmm/v1/inventory/agents/" + kOrg2, "{other_host}", kOrg2),
       {"agents" + kOrg2, "redirect to {other_host} refused"},
       ""});
  cases.push_back(
      {"AgentListRedirectedFromHttpsToHttp",
       true,
       "password",
       Redirect("rmm.agents", 302, "/rmm/v1/inventory/agents/" + kOrg2, "{other}", kOrg2),
       {"agents" + kOrg2, kRefused},
       ""});
  // A 307 repeats the body: the login's password, security token, client secret or assertion.
  cases.push_back({"RmmLoginRedirected",
                   false,
                   "password",
                   Redirect("rmm.login", 307, "/rmm/auth/login"),
                   {kRefused},
                   "rmm.agents"});
  cases.push_back({"SoapLoginRedirected",
                   false,
                   "password",
                   Redirect("sf.login", 307, "/services/Soap/u/51.0"),
                   {"Failed login to salesforce : ", kRefused},
                   "sf.query"});
  cases.push_back({"ClientCredentialsTokenRedirected",
                   false,
                   "client-credentials",
                   Redirect("sf.token", 307, "/services/oauth2/token"),
                   {"Failed login to salesforce : ", kRefused},
                   "sf.query"});
  cases.push_back({"JwtTokenRedirected",
                   false,
                   "jwt",
                   Redirect("sf.token", 307, "/services/oauth2/token"),
                   {"Failed login to salesforce : ", kRefused},
                   "sf.query"});
  // An https login naming an http instance: the session id would travel in clear.
  cases.push_back(
      {"SoapLoginNamesAnHttpInstance",
       true,
       "password",
       R"([{"endpoint":"sf.login","status":200,"body":")" + SoapAnswer("{other}") + R"("}])",
       {"Failed login to salesforce : ", "{other} is not https"},
       "sf.query"});
  // A token answer without instance_url leaves no instance to talk to.
  cases.push_back(
      {"TokenAnswerWithoutInstance",
       false,
       "client-credentials",
       R"([{"endpoint":"sf.token","status":200,"body":{"access_token":"{session}",)"
       R"("token_type":"Bearer","id":"https://login.example/id/x","issued_at":"1700000000000"}}])",
       {"Failed login to salesforce : the token answer holds no instance_url"},
       "sf.query"});
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Security, CredentialsStayHome, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace e2e
