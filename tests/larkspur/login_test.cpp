#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "larkspur/force.hpp"
#include "larkspur/loopback.hpp"
#include "support/scoped_env.hpp"

namespace larkspur {
namespace {

using larkspur_test::ClosedURL;
using larkspur_test::HeaderValues;
using larkspur_test::LoopbackServer;
using larkspur_test::PlainCapture;
using larkspur_test::RawServer;
using larkspur_test::Reply;
using larkspur_test::Wire;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::string LoginAnswer(const std::string& serverUrlElement) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns="urn:partner.soap.sforce.com" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><loginResponse><result><metadataServerUrl>https://eu1.example.com/services/Soap/m/51.0/00D</metadataServerUrl><passwordExpired>false</passwordExpired>)" +
         serverUrlElement +
         R"(<sessionId>00D!SESSION.SECRET</sessionId><userId>005000000000001AAA</userId><userInfo><userEmail>jane@example.com</userEmail><userFullName>Jane &amp; Co</userFullName><userName>jane@example.com.org</userName></userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>)";
}

const std::string kServerUrl =
    "<serverUrl>https://eu1.example.com/services/Soap/u/51.0/00D000000000001</serverUrl>";

std::string Envelope(const std::string& client, const std::string& user,
                     const std::string& passwordAndToken) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "        <env:Envelope\n"
         "                xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
         "                xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
         "                xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
         "                xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
         "            <env:Header>\n"
         "                <urn:CallOptions>\n"
         "                    <urn:client>" +
         client +
         "</urn:client>\n"
         "                    <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
         "                </urn:CallOptions>\n"
         "            </env:Header>\n"
         "            <env:Body>\n"
         "                <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
         "                    <n1:username>" +
         user +
         "</n1:username>\n"
         "                    <n1:password>" +
         passwordAndToken +
         "</n1:password>\n"
         "                </n1:login>\n"
         "            </env:Body>\n"
         "        </env:Envelope>";
}

TEST(NewClientTest, DropsOneTrailingSlash) {
  auto c = NewClient("https://login.example.com/", "cid", "51.0", Wire());
  EXPECT_EQ(c->baseURL, "https://login.example.com");
  EXPECT_EQ(c->clientID, "cid");
  EXPECT_EQ(c->apiVersion, "51.0");
  EXPECT_EQ(c->sessionID, "");
  EXPECT_EQ(c->instanceURL, "");
  EXPECT_EQ(c->timeout.count(), 0);
  EXPECT_EQ(NewClient("https://login.example.com//", "", "51.0", Wire())->baseURL,
            "https://login.example.com/");
  EXPECT_EQ(NewClient("https://login.example.com", "", "51.0", Wire())->baseURL,
            "https://login.example.com");
}

TEST(ParseHostTest, KeepsSchemeAndHost) {
  struct Case {
    std::string input;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://eu1.example.com/services/Soap/u/51.0/00D", "https://eu1.example.com"},
           {"https://eu1.example.com:8443/a/b/c/d/e?x=1#f", "https://eu1.example.com:8443"},
           {"HTTPS://Eu1.Example.com/x", "https://Eu1.Example.com"},
           {"", "://"},
           {"https://bad%zzescape.example.com/", "Failed to parse URL input"},
           {"https://eu1.example.com/a\x01b", "Failed to parse URL input"},
       }) {
    EXPECT_EQ(parseHost(c.input), c.want) << c.input;
  }
}

class LoginTest : public testing::Test {
 protected:
  LoopbackServer server;
  PlainCapture logs;
};

TEST_F(LoginTest, SendsTheEnvelopeAndKeepsTheSession) {
  Reply(server, 200, LoginAnswer(kServerUrl), "text/xml");
  auto c = NewClient(server.BaseURL() + "/", "brindle-client", "51.0", Wire());

  auto result = c->LoginPassword("jane@example.com.org", "pa55word", "TOKEN123");

  ASSERT_TRUE(result) << result.error().Text();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/services/Soap/u/51.0");
  EXPECT_EQ(r.body, Envelope("brindle-client", "jane@example.com.org", "pa55wordTOKEN123"));
  EXPECT_THAT(HeaderValues(r, "Content-Type"), ElementsAre("text/xml"));
  EXPECT_THAT(HeaderValues(r, "charset"), ElementsAre("UTF-8"));
  EXPECT_THAT(HeaderValues(r, "SOAPAction"), ElementsAre("login"));
  EXPECT_THAT(HeaderValues(r, "Content-Length"), ElementsAre(std::to_string(r.body.size())));
  // Nothing besides what the HTTP client adds on its own.
  for (const auto& [name, value] : r.headers) {
    EXPECT_THAT((std::vector<std::string>{"Content-Type", "charset", "SOAPAction", "Host",
                                          "User-Agent", "Accept-Encoding", "Content-Length"}),
                testing::Contains(name));
  }

  EXPECT_EQ(c->sessionID, "00D!SESSION.SECRET");
  EXPECT_EQ(c->instanceURL, "https://eu1.example.com");
  EXPECT_EQ(c->user.id, "005000000000001AAA");
  EXPECT_EQ(c->user.name, "jane@example.com.org");
  EXPECT_EQ(c->user.fullName, "Jane & Co");
  EXPECT_EQ(c->user.email, "jane@example.com");
  EXPECT_THAT(logs.Lines(), ElementsAre("[larkspur] User jane@example.com.org authenticated."));
}

TEST_F(LoginTest, EscapesThePasswordAndPutsTheTokenRightAfterIt) {
  Reply(server, 200, LoginAnswer(kServerUrl), "text/xml");
  auto c = NewClient(server.BaseURL(), "cid", "51.0", Wire());
  ASSERT_TRUE(c->LoginPassword("user", "a&b<c>'d\"e", "TOKEN"));
  EXPECT_THAT(server.Requests().at(0).body,
              HasSubstr("<n1:password>a&amp;b&lt;c&gt;&#39;d&#34;eTOKEN</n1:password>\n"));
}

// The user name, the token and the client identifier come from the settings too: they are
// escaped like the password, so that none of them can change the envelope.
TEST_F(LoginTest, EscapesEveryValueOfTheEnvelope) {
  Reply(server, 200, LoginAnswer(kServerUrl), "text/xml");
  auto c = NewClient(server.BaseURL(), "c&<id>", "51.0", Wire());
  ASSERT_TRUE(c->LoginPassword("o'neil</n1:username>", "p<w", "t\"k&"));
  std::string body = server.Requests().at(0).body;
  EXPECT_EQ(body,
            Envelope("c&amp;&lt;id&gt;", "o&#39;neil&lt;/n1:username&gt;", "p&lt;wt&#34;k&amp;"));

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str()));
  auto login = doc.child("env:Envelope").child("env:Body").child("n1:login");
  EXPECT_STREQ(login.child("n1:username").child_value(), "o'neil</n1:username>");
  EXPECT_STREQ(login.child("n1:password").child_value(), "p<wt\"k&");
  EXPECT_STREQ(doc.child("env:Envelope")
                   .child("env:Header")
                   .child("urn:CallOptions")
                   .child("urn:client")
                   .child_value(),
               "c&<id>");
}

TEST_F(LoginTest, RefusedLoginIsLoggedAndReturned) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {201, "created", "created"},
           {500,
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<soapenv:Body><soapenv:Fault><faultcode>INVALID_LOGIN</faultcode>"
            "<faultstring>Invalid username</faultstring></soapenv:Fault></soapenv:Body>"
            "</soapenv:Envelope>",
            "[larkspur] Error. http code: 500 Error Message:  Invalid username Error Code: "
            "INVALID_LOGIN"},
       }) {
    PlainCapture capture;
    Reply(server, c.status, c.body, "text/xml");
    auto client = NewClient(server.BaseURL(), "cid", "51.0", Wire());
    auto result = client->LoginPassword("user", "SECRETPW", "SECRETTOKEN");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.message);
    ASSERT_NE(result.error().refusal(), nullptr);
    EXPECT_EQ(result.error().refusal()->status, c.status);
    EXPECT_THAT(capture.Lines(),
                ElementsAre("[larkspur] request failed, " + std::to_string(c.status),
                            "[larkspur] Failed resp.body:  " + c.body));
    EXPECT_THAT(capture.Raw(), Not(HasSubstr("SECRET")));
    EXPECT_EQ(client->sessionID, "");
    EXPECT_EQ(client->instanceURL, "");
    EXPECT_EQ(client->user.name, "");
  }
}

TEST_F(LoginTest, AnswerWhoseRootIsNotEnvelopeDoesNotDecode) {
  Reply(server, 200,
        "<Body><loginResponse><result><sessionId>S</sessionId></result></loginResponse>"
        "</Body>",
        "text/xml");
  auto c = NewClient(server.BaseURL(), "cid", "51.0", Wire());
  auto result = c->LoginPassword("user", "pw", "tok");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), platform::ErrorKind::Decode);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[larkspur] error occurred parsing login response, " + result.error().Text());
  EXPECT_EQ(c->sessionID, "");
}

TEST_F(LoginTest, AnswerThatIsNotXmlDoesNotDecode) {
  Reply(server, 200, "not xml at all", "text/plain");
  auto c = NewClient(server.BaseURL(), "cid", "51.0", Wire());
  auto result = c->LoginPassword("user", "pw", "tok");
  ASSERT_FALSE(result);
  EXPECT_THAT(logs.Lines(),
              ElementsAre(StartsWith("[larkspur] error occurred parsing login response, ")));
}

TEST_F(LoginTest, InstanceAddressComesFromServerUrl) {
  struct Case {
    std::string element;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"<serverUrl>https://eu1.example.com:8443/services/Soap/u/51.0/00D000000000001/"
            "a/very/long/path?with=query</serverUrl>",
            "https://eu1.example.com:8443"},
           {"", "://"},
           {"<serverUrl>https://bad%zz.example.com/</serverUrl>", "Failed to parse URL input"},
       }) {
    Reply(server, 200, LoginAnswer(c.element), "text/xml");
    auto client = NewClient(server.BaseURL(), "cid", "51.0", Wire());
    ASSERT_TRUE(client->LoginPassword("user", "pw", "tok"));
    EXPECT_EQ(client->instanceURL, c.want);
    EXPECT_EQ(client->sessionID, "00D!SESSION.SECRET");
  }
}

// After a login over https, the session id may only go to an https instance; a login over
// plain http (as local tests use) may name an http one.
TEST(LoginInstanceTest, AnHttpsLoginRefusesAnHttpInstance) {
  LoopbackServer tls(LoopbackServer::Options{.tls = true});
  testsupport::ScopedEnv trust("SSL_CERT_FILE", tls.CertFile());
  struct Case {
    std::string serverUrl;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://eu1.example.com/services/Soap/u/51.0", true},
                                         {"http://eu1.example.com/services/Soap/u/51.0", false},
                                         {"HTTP://eu1.example.com:80/x", false}}) {
    Reply(tls, 200, LoginAnswer("<serverUrl>" + c.serverUrl + "</serverUrl>"), "text/xml");
    PlainCapture captured;
    auto client = NewClient(tls.BaseURL(), "cid", "51.0", Wire());
    auto logged = client->LoginPassword("user", "pw", "tok");
    EXPECT_EQ(bool(logged), c.ok) << c.serverUrl;
    if (c.ok) continue;
    EXPECT_THAT(logged.error().Text(), HasSubstr("is not https")) << c.serverUrl;
    EXPECT_THAT(logged.error().Text(), HasSubstr("http://eu1.example.com"));
    EXPECT_EQ(client->sessionID, "");
    EXPECT_EQ(client->instanceURL, "");
    EXPECT_THAT(captured.Raw(), Not(HasSubstr("SESSION")));
  }
}

// The answer announces more bytes than it sends: the read failure is logged and what came is
// still decoded.
TEST(LoginCutShortTest, AnswerCutShortIsStillDecoded) {
  const std::string answer = LoginAnswer(kServerUrl);
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                   std::to_string(answer.size() + 100) + "\r\n\r\n" + answer);
  PlainCapture logs;
  auto c = NewClient(server.Url(""), "cid", "51.0", Wire());
  auto result = c->LoginPassword("user", "pw", "tok");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(c->sessionID, "00D!SESSION.SECRET");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[larkspur] error occurred reading response data, "));
  EXPECT_EQ(lines[1], "[larkspur] User jane@example.com.org authenticated.");
}

TEST(LoginFailureTest, NoServerIsASubmitError) {
  const std::string url = ClosedURL();
  PlainCapture logs;
  auto c = NewClient(url, "cid", "51.0", Wire());
  auto result = c->LoginPassword("user", "SECRETPW", "SECRETTOKEN");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), platform::ErrorKind::Transport);
  EXPECT_THAT(logs.Lines(), ElementsAre("[larkspur] error occurred submitting request, " +
                                        result.error().Text()));
  EXPECT_THAT(logs.Raw(), Not(HasSubstr("SECRET")));
}

TEST(LoginFailureTest, UnusableAddressIsACreateError) {
  PlainCapture logs;
  auto c = NewClient("https://login.example.com/bad%zz", "cid", "51.0", Wire());
  auto result = c->LoginPassword("user", "pw", "tok");
  ASSERT_FALSE(result);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[larkspur] error occurred creating request, " + result.error().Text()));
}

}  // namespace
}  // namespace larkspur
