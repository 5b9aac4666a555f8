// The Salesforce login modes (SOAP password, OAuth client credentials, JWT bearer) and the
// Teams Workflows report, end to end: the real job against the sandbox, both as processes.
// Also the start-up lines of the new settings, and that no secret reaches the output.
#include <httplib.h>
#include <simdjson.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox_process.hpp"
#include "support/process.hpp"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string DemoData() { return Env("BRINDLESYNC_SOURCE_DIR") + "/sandbox/data/demo.json"; }
std::string DemoKey() { return Env("BRINDLESYNC_SOURCE_DIR") + "/sandbox/data/demo-jwt-key.pem"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line of the demo private key's body: it must never be printed.
std::string DemoKeyLine() {
  const std::string pem = ReadFile(DemoKey());
  const size_t begin = pem.find("-----BEGIN PRIVATE KEY-----\n");
  if (begin == std::string::npos) return "missing demo key";
  const size_t start = begin + 28;
  return pem.substr(start, pem.find('\n', start) - start);
}

using Settings = std::map<std::string, std::string>;

// A copy of the file, readable by its owner only, in a directory removed at exit.
std::string PrivateCopy(const std::string& path) {
  static sandboxtest::TempDir dir;
  const std::string copy = dir.Write("private-key.pem", ReadFile(path));
  EXPECT_EQ(::chmod(copy.c_str(), 0600), 0);
  return copy;
}

// The job's settings for the sandbox, as its --job-env mode gives them.
Settings JobEnv(const std::string& url, const std::string& auth, const std::string& teams) {
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  const auto run = testsupport::RunProcess({sandboxtest::SandboxBinary(), "--job-env", url,
                                            "--data", DemoData(), "--auth", auth, "--teams", teams},
                                           options);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  Settings env;
  std::istringstream lines(run.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The job refuses a key that others can read, and the checkout's demo key is 0644: hand it a
  // private copy, as an installation would.
  if (auto key = env.find("SALESFORCE_JWT_KEY_FILE"); key != env.end()) {
    key->second = PrivateCopy(key->second);
  }
  return env;
}

testsupport::ProcessResult RunJob(const Settings& settings, const std::string& dir) {
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  options.env.push_back("PATH=/usr/bin:/bin");
  options.env.push_back("LOG_LEVEL=info");
  for (const auto& [name, value] : settings) options.env.push_back(name + "=" + value);
  options.cwd = dir;
  options.time_limit = std::chrono::seconds(180);
  return testsupport::RunProcess({Env("BRINDLESYNC_BIN")}, options);
}

struct SandboxState {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::int64_t Requests(const char* endpoint) {
    std::int64_t n = 0;
    return root["requests"][endpoint].get(n) == simdjson::SUCCESS ? n : 0;
  }
};

class LoginModes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.ready()); }

  std::unique_ptr<SandboxState> State() {
    httplib::Client client(sandbox_.base_url());
    auto res = client.Get("/_sandbox/state");
    auto state = std::make_unique<SandboxState>();
    EXPECT_TRUE(res && res->status == 200);
    if (res) body_ = res->body;
    EXPECT_EQ(state->parser.parse(body_).get(state->root), simdjson::SUCCESS);
    return state;
  }

  // The bearer credentials the job sent to the REST endpoints.
  std::vector<std::string> SessionsUsed(SandboxState& state) {
    std::vector<std::string> sessions;
    simdjson::dom::array received;
    if (state.root["received"].get(received)) return sessions;
    for (auto request : received) {
      simdjson::dom::array headers;
      if (request["headers"].get(headers)) continue;
      for (auto header : headers) {
        std::string_view name, value;
        if (header.at(0).get(name) || header.at(1).get(value)) continue;
        if (name == "Authorization" && value.starts_with("Bearer ")) {
          sessions.emplace_back(value.substr(7));
        }
      }
    }
    return sessions;
  }

  // None of these may appear in what the job printed.
  void ExpectNoneIn(const testsupport::ProcessResult& run, const std::vector<std::string>& texts) {
    for (const std::string& secret : texts) {
      if (secret.empty()) continue;
      EXPECT_THAT(run.stdout_text, Not(HasSubstr(secret)));
      EXPECT_THAT(run.stderr_text, Not(HasSubstr(secret)));
    }
  }

  sandboxtest::TempDir dir_;
  sandboxtest::SandboxProcess sandbox_{{"--data", DemoData(), "--port", "0"}};
  std::string body_;
};

TEST_F(LoginModes, EachModeRunsTheWholeJob) {
  struct Case {
    std::string auth, teams;
    std::int64_t soap, token;
  };
  const Case cases[] = {{"password", "classic", 1, 0},
                        {"client-credentials", "workflows", 0, 1},
                        {"jwt", "workflows", 0, 1}};
  std::int64_t soap = 0, token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    const Settings settings = JobEnv(sandbox_.base_url(), c.auth, c.teams);
    const auto run = RunJob(settings, dir_.path());
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stderr_text,
                MatchesRegex("(.|\n)*\\[larkspur\\] User [^ ]+ authenticated\\.\n(.|\n)*"));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("[FTAL]")));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Failed sending notification")));

    auto state = State();
    soap += c.soap;
    token += c.token;
    EXPECT_EQ(state->Requests("sf.login"), soap);
    EXPECT_EQ(state->Requests("sf.token"), token);
    simdjson::dom::object assets;
    ASSERT_EQ(state->root["assets"].get(assets), simdjson::SUCCESS);
    EXPECT_EQ(assets.size(), 24u);

    std::vector<std::string> secrets = SessionsUsed(*state);
    EXPECT_FALSE(secrets.empty());
    for (const char* name : {"SALESFORCE_CLIENT_SECRET", "SALESFORCE_PWD",
                             "SALESFORCE_SECURITY_TOKEN", "RMM_PASSWORD"}) {
      if (settings.count(name)) secrets.push_back(settings.at(name));
    }
    secrets.push_back("PRIVATE KEY");
    secrets.push_back(DemoKeyLine());
    secrets.push_back("/workflows/");
    ExpectNoneIn(run, secrets);
  }
  auto state = State();
  EXPECT_EQ(state->Requests("teams"), 1);
  EXPECT_EQ(state->Requests("workflows"), 2);
}

TEST_F(LoginModes, WorkflowsReportIsAnAcceptedAdaptiveCard) {
  const auto run =
      RunJob(JobEnv(sandbox_.base_url(), "client-credentials", "workflows"), dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  auto state = State();
  simdjson::dom::array messages;
  ASSERT_EQ(state->root["teams_messages"].get(messages), simdjson::SUCCESS);
  ASSERT_EQ(messages.size(), 1u);
  bool accepted = false;
  std::string_view body, content_type;
  ASSERT_EQ(messages.at(0)["accepted"].get(accepted), simdjson::SUCCESS);
  ASSERT_EQ(messages.at(0)["body"].get(body), simdjson::SUCCESS);
  ASSERT_EQ(messages.at(0)["content_type"].get(content_type), simdjson::SUCCESS);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(content_type, "application/json; charset=utf-8");
  EXPECT_THAT(std::string(body),
              MatchesRegex(R"(\{"type":"message","attachments":\[\{"contentType":"application/)"
                           R"(vnd\.microsoft\.card\.adaptive","content":\{"\$schema":.*)"
                           R"(\{"title":"Objets externes","value":"24"\}.*)"));
}

TEST_F(LoginModes, RefusalsAreFatalAndNameTheServiceError) {
  const std::string otherKey = dir_.path() + "/other-key.pem";
  testsupport::ProcessOptions quiet;
  quiet.env = {"PATH=/usr/bin:/bin"};
  ASSERT_EQ(testsupport::RunProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:2048", "-out", otherKey},
                                    quiet)
                .exit_status,
            0);
  struct Case {
    std::string auth;
    Settings overrides;
    std::string message;
  };
  const Case cases[] = {
      {"client-credentials",
       {{"SALESFORCE_CLIENT_SECRET", "wrong-secret-9f2"}},
       "[larkspur] token request refused. http code: 400 error: invalid_client "
       "error_description: invalid client credentials"},
      {"client-credentials",
       {{"SALESFORCE_CLIENT_ID", "unknown-app"}},
       "error: invalid_client error_description: invalid client credentials"},
      {"jwt",
       {{"SALESFORCE_JWT_KEY_FILE", otherKey}},
       "error: invalid_grant error_description: invalid assertion: signature"},
      {"jwt",
       {{"SALESFORCE_JWT_AUDIENCE", "https://test.salesforce.com"}},
       "error: invalid_grant error_description: audience is invalid"},
      {"jwt",
       {{"SALESFORCE_USER", "someone.else@example.fr"}},
       "error: invalid_grant error_description: user hasn't approved this consumer"},
      {"jwt",
       {{"SALESFORCE_JWT_KEY_FILE", dir_.path() + "/missing.pem"}},
       "cannot read the JWT private key file '" + dir_.path() + "/missing.pem'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Settings settings = JobEnv(sandbox_.base_url(), c.auth, "classic");
    for (const auto& [name, value] : c.overrides) settings[name] = value;
    const auto run = RunJob(settings, dir_.path());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(
        run.stdout_text,
        MatchesRegex("(.|\n)*\\[FTAL\\] [0-9/]+ [0-9:]+ Failed login to salesforce : [^\n]*" +
                     std::string("\n(.|\n)*")));
    EXPECT_THAT(run.stdout_text, HasSubstr("Failed login to salesforce : "));
    EXPECT_THAT(run.stdout_text, HasSubstr(c.message));
    ExpectNoneIn(
        run, {settings["SALESFORCE_CLIENT_SECRET"], "PRIVATE KEY", "D3m0-C0nsum3r", DemoKeyLine()});
  }
}

// A private key that every local user can read is refused at start-up, before either login:
// one fatal line naming the variable, and no request reaches the services.
TEST_F(LoginModes, KeyReadableByOthersStopsBeforeTheLogins) {
  Settings settings = JobEnv(sandbox_.base_url(), "jwt", "classic");
  const std::string key = settings["SALESFORCE_JWT_KEY_FILE"];
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const auto run = RunJob(settings, dir_.path());
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stdout_text,
              MatchesRegex("(.|\n)*\\[FTAL\\] [0-9/]+ [0-9:]+ Le fichier de la variable "
                           "d'environnement 'SALESFORCE_JWT_KEY_FILE' est lisible par les autres "
                           "utilisateurs[^\n]*\n"));
  auto state = State();
  EXPECT_EQ(state->Requests("sf.token"), 0);
  EXPECT_EQ(state->Requests("rmm.login"), 0);
  ExpectNoneIn(run, {"PRIVATE KEY", DemoKeyLine()});
}

// Start-up only: every address is a closed port, and each case stops at its fatal line.
TEST(LoginModeSettings, MissingOrUnknownSettingsAreFatalInTableOrder) {
  const Settings base = {{"SALESFORCE_USER", "u@example.fr"},
                         {"SALESFORCE_PWD", "pwd"},
                         {"SALESFORCE_SECURITY_TOKEN", "tok"},
                         {"SALESFORCE_CLIENT_ID", "cid"},
                         {"RMM_USERNAME", "rmm"},
                         {"RMM_PASSWORD", "rmmpwd"},
                         {"RMM_URL", "http://127.0.0.1:9/"},
                         {"SALESFORCE_LOGIN_URL", "http://127.0.0.1:9"}};
  struct Case {
    Settings set;
    std::vector<std::string> unset;
    std::string named;
  };
  const Case cases[] = {
      {{}, {"SALESFORCE_PWD"}, "SALESFORCE_PWD"},
      {{{"SALESFORCE_AUTH", "password"}},
       {"SALESFORCE_SECURITY_TOKEN"},
       "SALESFORCE_SECURITY_TOKEN"},
      {{{"SALESFORCE_AUTH", "client-credentials"}},
       {"SALESFORCE_USER", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN"},
       "SALESFORCE_CLIENT_SECRET"},
      {{{"SALESFORCE_AUTH", "client-credentials"}, {"SALESFORCE_CLIENT_SECRET", "s"}},
       {"SALESFORCE_PWD", "SALESFORCE_CLIENT_ID"},
       "SALESFORCE_CLIENT_ID"},
      {{{"SALESFORCE_AUTH", "client-credentials"}, {"SALESFORCE_CLIENT_SECRET", "s"}},
       {"SALESFORCE_PWD", "RMM_URL"},
       "RMM_URL"},
      // Client credentials need the org's My Domain: the shared login hosts refuse them.
      {{{"SALESFORCE_AUTH", "client-credentials"},
        {"SALESFORCE_CLIENT_SECRET", "s"},
        {"SALESFORCE_LOGIN_URL", "https://login.salesforce.com"}},
       {},
       "SALESFORCE_LOGIN_URL"},
      {{{"SALESFORCE_AUTH", "client-credentials"},
        {"SALESFORCE_CLIENT_SECRET", "s"},
        {"SALESFORCE_LOGIN_URL", "https://TEST.salesforce.com:443/"}},
       {},
       "SALESFORCE_LOGIN_URL"},
      {{{"SALESFORCE_AUTH", "client-credentials"},
        {"SALESFORCE_CLIENT_SECRET", "s"},
        {"SALESFORCE_LOGIN_URL", "https://Login.Salesforce.com.:8443"}},  // a final dot too
       {},
       "SALESFORCE_LOGIN_URL"},
      {{{"SALESFORCE_AUTH", "client-credentials"}, {"SALESFORCE_CLIENT_SECRET", "s"}},
       {"SALESFORCE_LOGIN_URL"},  // the default, login.salesforce.com
       "SALESFORCE_LOGIN_URL"},
      {{{"SALESFORCE_AUTH", "jwt"}}, {"SALESFORCE_PWD", "SALESFORCE_USER"}, "SALESFORCE_USER"},
      {{{"SALESFORCE_AUTH", "jwt"}},
       {"SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN"},
       "SALESFORCE_JWT_KEY_FILE"},
      {{{"SALESFORCE_AUTH", "oauth"}}, {"SALESFORCE_PWD"}, "SALESFORCE_AUTH"},
      {{{"SALESFORCE_AUTH", "JWT"}}, {}, "SALESFORCE_AUTH"},
      {{{"TEAMS_FORMAT", "adaptive"}}, {}, "TEAMS_FORMAT"},
  };
  sandboxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Settings settings = base;
    for (const std::string& name : c.unset) settings.erase(name);
    for (const auto& [name, value] : c.set) settings[name] = value;
    const auto run = RunJob(settings, dir.path());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stdout_text,
                MatchesRegex("\\[INFO\\] [^\n]*\n\\[FTAL\\] [0-9/]+ [0-9:]+ La variable "
                             "d'environnement '" +
                             c.named + "' n'est pas correctement définie\\.\n"));
    EXPECT_EQ(run.stderr_text, "");
  }
}

}  // namespace
