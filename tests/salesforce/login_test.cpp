#include <gtest/gtest.h>

#include <string>

#include "platform/log.hpp"
#include "salesforce/fixture.hpp"
#include "salesforce/login.hpp"

namespace salesforce {
namespace {

class LoginTest : public sftest::SalesforceTest {
 protected:
  LoginTest() {
    settings_.LoginURL = server_.BaseURL() + "/";
    settings_.Username = "jane@example.com.org";
    settings_.Password = "pw";
    settings_.SecurityToken = "tok";
    settings_.ClientID = "brindlesync";
  }
  ~LoginTest() override { platform::Log().SetLevel(level_); }

  std::shared_ptr<larkspur::Client> Login() { return salesforce::Login(settings_, wire_); }

  Settings settings_;

  platform::Level level_ = platform::Log().GetLevel();
};

TEST_F(LoginTest, OpensTheSession) {
  const std::string instance = server_.BaseURL();
  server_.Handle("POST", ".*", [instance](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
                    R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>)"
                    R"(<loginResponse><result><serverUrl>)" +
                        instance +
                        R"(/services/Soap/u/51.0/00D</serverUrl><sessionId>00D!S</sessionId>)"
                        R"(<userId>005</userId><userInfo><userName>jane@example.com.org</userName>)"
                        R"(</userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>)",
                    "text/xml");
  });
  auto client = Login();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->sessionID, "00D!S");
  EXPECT_EQ(client->instanceURL, instance);
  EXPECT_EQ(client->apiVersion, "51.0");
  EXPECT_EQ(client->clientID, "brindlesync");
  EXPECT_EQ(client->baseURL, instance);  // the trailing "/" dropped
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_NE(server_.LastRequest().body.find("jane@example.com.org"), std::string::npos);
  EXPECT_EQ(leveled_.Text(), "");
}

// Under the level disable the fatal event neither prints nor ends the process: the client comes
// back without a session.
TEST_F(LoginTest, RefusedLoginGivesAClientWithoutSession) {
  server_.Handle("POST", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no", "text/plain");
  });
  platform::Log().SetLevel(platform::Level::Disable);
  auto client = Login();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->sessionID, "");
  EXPECT_EQ(leveled_.Text(), "");
}

}  // namespace
}  // namespace salesforce
