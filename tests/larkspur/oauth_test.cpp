// The OAuth 2.0 logins against a loopback token endpoint: the form on the wire, the session
// they leave, the refusals, and the RS256 assertion checked with the key pair's public half.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspur/loopback.hpp"
#include "larkspur/oauth.hpp"

namespace larkspur {
namespace {

using larkspur_test::ClosedURL;
using larkspur_test::HeaderValues;
using larkspur_test::LoopbackServer;
using larkspur_test::PlainCapture;
using larkspur_test::Reply;
using larkspur_test::Wire;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kToken = "00D5E0000012Dem!AQ.SECRET-ACCESS-TOKEN";
constexpr const char* kSecret = "s&= x+/secret";

std::string TokenAnswer(const std::string& instance) {
  return std::string(R"({"access_token":")") + kToken + R"(","instance_url":")" + instance +
         R"(","id":"https://login.example.com/id/00D5E0000012DemUAE/0055E00000IntGrQAE",)"
         R"("token_type":"Bearer","issued_at":"1700000000000","signature":"c2ln"})";
}

// A throwaway RSA key pair: the private key as PEM, and the key itself to verify with.
struct KeyPair {
  std::string privatePEM;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

KeyPair MakeKey(bool rsa = true) {
  KeyPair pair;
  pair.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  pair.privatePEM.assign(data, static_cast<size_t>(size));
  return pair;
}

std::string Base64URLDecode(std::string_view text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = alphabet.find(c);
    EXPECT_NE(v, std::string::npos) << "not base64url without padding: " << text;
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return out;
}

bool Verifies(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

TEST(OAuthHelpersTest, AudienceFollowsTheLoginHost) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://login.salesforce.com", "https://login.salesforce.com"},
           {"https://test.salesforce.com", "https://test.salesforce.com"},
           {"https://TEST.salesforce.com:443/", "https://test.salesforce.com"},
           {"https://acme--uat.sandbox.my.salesforce.com", "https://test.salesforce.com"},
           {"https://acme.my.salesforce.com", "https://login.salesforce.com"},
           {"https://test.salesforce.com.evil.example", "https://login.salesforce.com"},
           {"http://127.0.0.1:8443", "https://login.salesforce.com"},
       }) {
    EXPECT_EQ(DefaultJWTAudience(c.url), c.want) << c.url;
  }
}

TEST(OAuthHelpersTest, TheAudienceReadsTheHostAsTheOtherChecksDo) {
  // A final dot names the same host; a port or an IPv6 literal changes nothing.
  EXPECT_EQ(DefaultJWTAudience("https://test.salesforce.com./"), "https://test.salesforce.com");
  EXPECT_EQ(DefaultJWTAudience("https://ACME--UAT.sandbox.my.salesforce.com.:8443"),
            "https://test.salesforce.com");
  EXPECT_EQ(DefaultJWTAudience("https://[::1]:8443"), "https://login.salesforce.com");
  EXPECT_EQ(DefaultJWTAudience("not a URL%zz"), "https://login.salesforce.com");
}

TEST(OAuthHelpersTest, TokenRefusalsCarryErrorAndDescription) {
  auto e = parseTokenError(
      400, R"({"error":"invalid_grant","error_description":"audience is invalid"})");
  EXPECT_EQ(e.HttpCode, 400);
  EXPECT_EQ(e.ErrorCode, "invalid_grant");
  EXPECT_EQ(e.ErrorMessage, "audience is invalid");
  EXPECT_EQ(e.Message,
            "[larkspur] token request refused. http code: 400 error: invalid_grant "
            "error_description: audience is invalid");
  // Anything else is read as the other refusals of the service are.
  EXPECT_EQ(parseTokenError(503, "Service Unavailable").Message, "Service Unavailable");
  EXPECT_EQ(parseTokenError(500, R"([{"message":"boom","errorCode":"UNKNOWN"}])").ErrorCode,
            "UNKNOWN");
}

TEST(OAuthHelpersTest, UserIdIsTheLastSegmentOfAnIdentityURL) {
  EXPECT_EQ(userIDOf("https://login.salesforce.com/id/00D5E0000012Dem/0055E000004Usr1"),
            "0055E000004Usr1");
  EXPECT_EQ(userIDOf("https://login.salesforce.com/id/00D5E0000012Dem/"), "");
  EXPECT_EQ(userIDOf("/id/"), "");
  // Without "/id/" it is no identity address.
  EXPECT_EQ(userIDOf("https://login.salesforce.com/services/0055E000004Usr1"), "");
  EXPECT_EQ(userIDOf(""), "");
}

TEST(OAuthHelpersTest, TokenAnswerNeedsAccessTokenAndInstanceURL) {
  auto full = decodeTokenResponse(
      R"({"access_token":"T","instance_url":"https://acme.my.salesforce.com","id":"I",)"
      R"("token_type":"Bearer","issued_at":"1","signature":"S","scope":"api"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->AccessToken, "T");
  EXPECT_EQ(full->InstanceURL, "https://acme.my.salesforce.com");
  EXPECT_EQ(full->ID, "I");

  auto noToken = decodeTokenResponse(R"({"instance_url":"https://acme.my.salesforce.com"})");
  ASSERT_FALSE(noToken.has_value());
  EXPECT_EQ(noToken.error().Text(), "the token answer holds no access_token");
  auto noInstance = decodeTokenResponse(R"({"access_token":"T","instance_url":""})");
  ASSERT_FALSE(noInstance.has_value());
  EXPECT_EQ(noInstance.error().Text(), "the token answer holds no instance_url");
  EXPECT_FALSE(decodeTokenResponse("not json").has_value());
  EXPECT_FALSE(decodeTokenResponse(R"(["access_token"])").has_value());
}

class OAuthLoginTest : public testing::Test {
 protected:
  // Nothing secret may reach a log line or an error text.
  void ExpectNoSecret(const std::string& text) {
    for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  LoopbackServer server;
  PlainCapture logs;
  std::vector<std::string> secrets = {kSecret, "SECRET-ACCESS-TOKEN", "PRIVATE KEY"};
};

TEST_F(OAuthLoginTest, ClientCredentialsPostsAnEscapedFormAndKeepsTheSession) {
  Reply(server, 200, TokenAnswer("https://acme.my.salesforce.com:8443/ignored/path"));
  auto c = NewClient(server.BaseURL() + "/", "key+1&2", "51.0", Wire());

  auto result = LoginClientCredentials(*c, kSecret);

  ASSERT_TRUE(result) << result.error().Text();
  const auto r = server.LastRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/services/oauth2/token");
  EXPECT_EQ(
      r.body,
      "grant_type=client_credentials&client_id=key%2B1%262&client_secret=s%26%3D+x%2B%2Fsecret");
  EXPECT_THAT(HeaderValues(r, "Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
  EXPECT_THAT(HeaderValues(r, "Accept"), ElementsAre("application/json"));
  EXPECT_EQ(c->sessionID, kToken);
  EXPECT_EQ(c->instanceURL, "https://acme.my.salesforce.com:8443");
  EXPECT_EQ(c->user.id, "0055E00000IntGrQAE");
  EXPECT_EQ(c->user.name, "");
  EXPECT_THAT(logs.Lines(), ElementsAre("[larkspur] User 0055E00000IntGrQAE authenticated."));
  ExpectNoSecret(logs.Raw());
}

TEST_F(OAuthLoginTest, RefusalsAndBadAnswersLeaveNoSession) {
  struct Case {
    int status;
    std::string body;
    std::string errorHas;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {400,
       R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       "error: invalid_client error_description: invalid client credentials",
       {"[larkspur] request failed, 400",
        R"([larkspur] Failed resp.body:  {"error":"invalid_client","error_description":"invalid client credentials"})"}},
      {500,
       "down",
       "down",
       {"[larkspur] request failed, 500", "[larkspur] Failed resp.body:  down"}},
      {200, "{not json", "", {}},
      {200, R"({"instance_url":"https://x.example.com"})", "no access_token", {}},
      // Without an instance no later request has an address: not a login.
      {200, R"({"access_token":"00D!TOKEN"})", "no instance_url", {}},
  };
  for (const Case& tc : cases) {
    LoopbackServer one;
    Reply(one, tc.status, tc.body);
    PlainCapture captured;
    auto c = NewClient(one.BaseURL(), "cid", "51.0", Wire());
    auto result = LoginClientCredentials(*c, kSecret);
    ASSERT_FALSE(result) << tc.body;
    EXPECT_THAT(result.error().Text(), HasSubstr(tc.errorHas)) << tc.body;
    if (tc.status != 200) {
      ASSERT_NE(result.error().refusal(), nullptr);
      EXPECT_EQ(result.error().refusal()->status, tc.status);
      EXPECT_EQ(captured.Lines(), tc.lines);
    } else {
      ASSERT_EQ(captured.Lines().size(), 1u) << captured.Raw();
      EXPECT_THAT(captured.Lines()[0],
                  HasSubstr("[larkspur] error occurred parsing login response,"));
    }
    EXPECT_EQ(c->sessionID, "");
    EXPECT_EQ(c->instanceURL, "");
    ExpectNoSecret(captured.Raw() + result.error().Text());
  }
}

TEST_F(OAuthLoginTest, UnreachableEndpointIsATransportError) {
  auto c = NewClient(ClosedURL(), "cid", "51.0", Wire());
  auto result = LoginClientCredentials(*c, kSecret);
  ASSERT_FALSE(result);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("[larkspur] error occurred submitting request,"));
  ExpectNoSecret(logs.Raw() + result.error().Text());
}

TEST_F(OAuthLoginTest, JWTBearerSendsAnRS256AssertionOfTheRightClaims) {
  Reply(server, 200, TokenAnswer("https://acme.my.salesforce.com"));
  const KeyPair pair = MakeKey();
  auto c = NewClient(server.BaseURL(), "3MVG9consumer.key", "51.0", Wire());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  auto result =
      LoginJWT(*c, "jane+ops@example.com", pair.privatePEM, "https://test.salesforce.com", now);

  ASSERT_TRUE(result) << result.error().Text();
  const auto r = server.LastRequest();
  EXPECT_EQ(r.target, "/services/oauth2/token");
  EXPECT_THAT(HeaderValues(r, "Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
  const std::string prefix =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
  const std::string assertion = r.body.substr(prefix.size());
  const size_t dot1 = assertion.find('.');
  const size_t dot2 = assertion.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(Base64URLDecode(assertion.substr(0, dot1)), R"({"alg":"RS256"})");
  EXPECT_EQ(Base64URLDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"iss":"3MVG9consumer.key","sub":"jane+ops@example.com",)"
            R"("aud":"https://test.salesforce.com","exp":1700000120})");
  EXPECT_TRUE(Verifies(pair.key.get(), assertion.substr(0, dot2),
                       Base64URLDecode(assertion.substr(dot2 + 1))));

  EXPECT_EQ(c->sessionID, kToken);
  EXPECT_EQ(c->instanceURL, "https://acme.my.salesforce.com");
  EXPECT_EQ(c->user.name, "jane+ops@example.com");
  EXPECT_THAT(logs.Lines(), ElementsAre("[larkspur] User jane+ops@example.com authenticated."));
  secrets.push_back(assertion.substr(dot2 + 1));
  ExpectNoSecret(logs.Raw());
}

TEST_F(OAuthLoginTest, JWTRefusalCarriesTheServiceError) {
  Reply(server, 400,
        R"({"error":"invalid_grant","error_description":"user hasn't approved this consumer"})");
  auto c = NewClient(server.BaseURL(), "cid", "51.0", Wire());
  auto result =
      LoginJWT(*c, "jane@example.com", MakeKey().privatePEM, "https://login.salesforce.com");
  ASSERT_FALSE(result);
  EXPECT_THAT(
      result.error().Text(),
      HasSubstr("error: invalid_grant error_description: user hasn't approved this consumer"));
  EXPECT_EQ(c->sessionID, "");
  ExpectNoSecret(logs.Raw() + result.error().Text());
}

TEST_F(OAuthLoginTest, UnusableKeysFailBeforeAnyRequest) {
  struct Case {
    std::string pem;
    std::string want;
  };
  const std::string ec = MakeKey(false).privatePEM;
  for (const Case& tc : std::vector<Case>{
           {"", "not an unencrypted PEM private key"},
           {"-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n",
            "not an unencrypted PEM private key"},
           {ec, "not an RSA key"},
       }) {
    PlainCapture captured;
    auto c = NewClient(server.BaseURL(), "cid", "51.0", Wire());
    auto result = LoginJWT(*c, "jane@example.com", tc.pem, "https://login.salesforce.com");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Text(), HasSubstr(tc.want));
    EXPECT_THAT(captured.Raw(), Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(result.error().Text(), Not(HasSubstr("PRIVATE KEY")));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace larkspur
