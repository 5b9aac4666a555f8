// The Pushgateway push: the group's address built from the gateway's address and the instance,
// and the PUT itself against a loopback server (the real gateway is driven by the e2e tests).

#include "ends/push.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/log.hpp"
#include "platform/output.hpp"
#include "support/loopback_server.hpp"

namespace brindlesync {
namespace {

struct AddressCase {
  const char* name;
  const char* gateway;
  const char* instance;
  const char* url;            // expected address, or "" when the gateway address is refused
  const char* authorization;  // expected header, or "" for none
};

// Base64 URL alphabet without padding, as the gateway reads it: "acme/paris" is YWNtZS9wYXJpcw,
// "a/b?" is YS9iPw ("?" would be "/" in the standard alphabet).
const AddressCase kAddressCases[] = {
    {"plain", "http://127.0.0.1:9091", "acme",
     "http://127.0.0.1:9091/metrics/job/brindlesync/instance/acme", ""},
    {"trailing slashes dropped", "https://gw.example:9091//", "acme",
     "https://gw.example:9091/metrics/job/brindlesync/instance/acme", ""},
    {"path prefix kept", "https://proxy.example/pushgateway/", "acme",
     "https://proxy.example/pushgateway/metrics/job/brindlesync/instance/acme", ""},
    {"reserved bytes escaped", "http://gw:9091", "acme paris@1?x#y%",
     "http://gw:9091/metrics/job/brindlesync/instance/acme%20paris%401%3Fx%23y%25", ""},
    {"UTF-8 escaped", "http://gw:9091", "société",
     "http://gw:9091/metrics/job/brindlesync/instance/soci%C3%A9t%C3%A9", ""},
    {"slash takes base64", "http://gw:9091", "acme/paris",
     "http://gw:9091/metrics/job/brindlesync/instance@base64/YWNtZS9wYXJpcw", ""},
    {"base64 URL alphabet", "http://gw:9091", "a/b?",
     "http://gw:9091/metrics/job/brindlesync/instance@base64/YS9iPw", ""},
    {"empty instance", "http://gw:9091", "",
     "http://gw:9091/metrics/job/brindlesync/instance@base64/=", ""},
    {"user and password as Basic", "https://push:s%3Acret@gw.example", "acme",
     "https://gw.example/metrics/job/brindlesync/instance/acme", "Basic cHVzaDpzOmNyZXQ="},
    {"user without password", "https://push@gw.example", "acme",
     "https://gw.example/metrics/job/brindlesync/instance/acme", "Basic cHVzaDo="},
    {"not http", "ftp://gw.example", "acme", "", ""},
    {"no host", "http://", "acme", "", ""},
    {"not an address", "gw.example:9091 x", "acme", "", ""},
};

class PushAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PushAddressTest, BuildsTheGroupAddress) {
  const AddressCase& c = GetParam();
  auto target = pushAddress(c.gateway, c.instance);
  if (std::string(c.url).empty()) {
    ASSERT_FALSE(target) << target->url;
    EXPECT_EQ(target.error().Text().find(c.gateway), std::string::npos) << target.error().Text();
    return;
  }
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(target->url, c.url);
  EXPECT_EQ(target->authorization.value_or(""), c.authorization);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The PUT against a loopback server standing in for the gateway, the logger captured.
class PushTest : public testsupport::LoopbackTest {
 protected:
  void SetUp() override {
    settings_.MetricsInstance = "acme";
    settings_.PushgatewayURL = server_.BaseURL();
  }
  MetricsSettings settings_;
  platform::StringOutput log_;
  platform::ScopedLogCapture capture_{&log_, &log_};
};

// Every sample takes the tenant's label, first among its labels; comments and blank lines stay
// as they are; the value is escaped as the text format wants.
TEST(TenantLabelTest, EverySampleCarriesTheTenant) {
  const std::string text =
      "# HELP brindlesync_run_success 1 when the last run ended with exit status 0, else 0.\n"
      "# TYPE brindlesync_run_success gauge\n"
      "brindlesync_run_success 1\n"
      "\n"
      "brindlesync_last_run_writes{kind=\"asset\",result=\"ok\"} 20\n"
      "odd:name_2{} 3\n";
  EXPECT_EQ(withTenantLabel(text, "acme"),
            "# HELP brindlesync_run_success 1 when the last run ended with exit status 0, else 0.\n"
            "# TYPE brindlesync_run_success gauge\n"
            "brindlesync_run_success{tenant=\"acme\"} 1\n"
            "\n"
            "brindlesync_last_run_writes{tenant=\"acme\",kind=\"asset\",result=\"ok\"} 20\n"
            "odd:name_2{tenant=\"acme\"} 3\n");
  EXPECT_EQ(withTenantLabel("x 1", R"(a"b\c)"), R"(x{tenant="a\"b\\c"} 1)");
  EXPECT_EQ(withTenantLabel("x 1\n", "a\nb"), "x{tenant=\"a\\nb\"} 1\n");
  EXPECT_EQ(withTenantLabel("", "acme"), "");
}

TEST_F(PushTest, PutsTheTextWithTheTenantLabel) {
  server_.Handle("PUT", ".*", [](const auto&, auto& res) { res.status = 200; });
  pushMetrics("brindlesync_run_success 1\n", settings_);
  const auto request = server_.LastRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/metrics/job/brindlesync/instance/acme");
  EXPECT_EQ(request.body, "brindlesync_run_success{tenant=\"acme\"} 1\n");
  EXPECT_EQ(request.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(PushTest, CredentialsGoAsBasicAndNeverShow) {
  server_.Handle("PUT", ".*", [](const auto&, auto& res) {
    res.status = 401;
    res.set_content("unauthorized", "text/plain");
  });
  settings_.PushgatewayURL =
      "http://pusher:Pu5h-s3cret@127.0.0.1:" + std::to_string(server_.port());
  pushMetrics("x 1\n", settings_);
  EXPECT_EQ(server_.LastRequest().Header("Authorization"),
            "Basic cHVzaGVyOlB1NWgtczNjcmV0");  // pusher:Pu5h-s3cret
  const std::string line = log_.Text();
  EXPECT_NE(line.find("[ERRO]"), std::string::npos) << line;
  EXPECT_NE(line.find("received 401 : unauthorized"), std::string::npos) << line;
  EXPECT_EQ(line.find("Pu5h-s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find("pusher"), std::string::npos) << line;
}

TEST_F(PushTest, FailuresAreOneErrorLine) {
  struct Case {
    const char* name;
    std::string gateway;
    const char* expected;
  };
  // A port nothing listens on: the server's own, once it is stopped, would race; port 1 is
  // privileged and unused on a test machine.
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:1",
       "Failed pushing the metrics to "
       "'http://127.0.0.1:1' : "},
      {"refusal with reason", server_.BaseURL(), "received 400 : pushed metrics are invalid"},
      {"unusable address", "ftp://127.0.0.1", "not an http or https address"},
  };
  server_.Handle("PUT", ".*", [](const auto&, auto& res) {
    res.status = 400;
    res.set_content("pushed metrics are invalid or inconsistent with existing metrics\nmore",
                    "text/plain");
  });
  for (const Case& c : cases) {
    log_.Clear();
    settings_.PushgatewayURL = c.gateway;
    pushMetrics("x 1\n", settings_);
    const std::string text = log_.Text();
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    EXPECT_EQ(text.rfind("[ERRO] ", 0), 0u) << c.name << ": " << text;
  }
}

// A gateway that never answers holds the end of the run 10 s, then is one error line.
TEST_F(PushTest, GivesUpAfterTenSeconds) {
  server_.Handle("PUT", ".*", [this](const auto&, auto& res) {
    server_.Hold(std::chrono::seconds(60));
    res.status = 200;
  });
  const auto start = std::chrono::steady_clock::now();
  pushMetrics("x 1\n", settings_);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_NE(log_.Text().find("Failed pushing the metrics to"), std::string::npos) << log_.Text();
}

}  // namespace
}  // namespace brindlesync
