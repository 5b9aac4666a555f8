// The sandbox's token endpoint and Workflows webhook, their pure parts: form reading, the JWT
// bearer assertion's checks and the card message's shape.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "oauth.hpp"

namespace sandbox {
namespace {

// Encodes as a JWT needs it: base64 with the URL alphabet and no padding. EVP_EncodeBlock writes
// four characters for each started group of three bytes, plus a NUL, hence the extra 1: 4 bytes
// need 4 * 2 + 1 = 9. It returns the length without the NUL, so the resize drops that.
std::string B64Url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Makes RS256 assertions for the tests. Each Signer generates its own RSA key, so two of them
// never stand in for one another.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};

  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    // The pointer leads into memory the BIO still owns, so the text is copied into a string before
    // the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  std::string Sign(const std::string& header, const std::string& claims) const {
    // The signature covers the encoded text with its dot, not the raw JSON.
    const std::string input = B64Url(header) + "." + B64Url(claims);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    // Without a buffer this call only reports the largest size a signature can take. The second
    // call signs and sets n to the length really written, hence the resize after it.
    EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(n);
    return input + "." + B64Url(sig);
  }
};

TEST(SandboxOAuth, ReadsFormBodies) {
  auto form = ParseForm("grant_type=client_credentials&client_secret=a%26b+c%3D&empty=&bare");
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["grant_type"], "client_credentials");
  // The body must be split at & and = before the escapes are decoded, or the %26 in this value
  // would end it early.
  EXPECT_EQ((*form)["client_secret"], "a&b c=");
  EXPECT_EQ((*form)["empty"], "");
  EXPECT_TRUE(form->count("bare"));
  // An escape that is not hexadecimal makes the whole body fail, not just its field.
  EXPECT_FALSE(ParseForm("a=%zz"));
}

TEST(SandboxOAuth, ChecksEveryPartOfTheAssertion) {
  const Signer signer, other;
  Credentials c;
  c.sf_client_id = "cid";
  c.sf_username = "jane@example.fr";
  c.sf_jwt_audience = "https://login.salesforce.com";
  c.sf_jwt_public_key = signer.PublicPem();
  // The time is passed in, so the expiry cases do not depend on the clock.
  const std::int64_t now = 1700000000;
  const std::string rs256 = R"({"alg":"RS256"})";
  auto claims = [](std::string iss, std::string sub, std::string aud, std::int64_t exp) {
    return R"({"iss":")" + iss + R"(","sub":")" + sub + R"(","aud":")" + aud + R"(","exp":)" +
           std::to_string(exp) + "}";
  };
  const std::string good =
      claims("cid", "jane@example.fr", "https://login.salesforce.com", now + 180);
  // No value in want means the assertion is accepted; otherwise the error text must match exactly.
  struct Case {
    std::string assertion;
    std::optional<std::string> want;
  };
  // Most cases change one thing in an accepted assertion. For exp, now + 180 passes, now itself
  // has already expired and now + 3600 is too far ahead. The HS256 case is still signed with the
  // right key, so only its header is at fault.
  const Case cases[] = {
      {signer.Sign(rs256, good), std::nullopt},
      {other.Sign(rs256, good), "invalid assertion: signature"},
      {signer.Sign(R"({"alg":"HS256"})", good), "invalid assertion: alg must be RS256"},
      {signer.Sign(rs256, claims("x", "jane@example.fr", "https://login.salesforce.com", now + 60)),
       "invalid_client_id: client identifier invalid"},
      {signer.Sign(rs256, claims("cid", "bob", "https://login.salesforce.com", now + 60)),
       "user hasn't approved this consumer"},
      {signer.Sign(rs256,
                   claims("cid", "jane@example.fr", "https://test.salesforce.com", now + 60)),
       "audience is invalid"},
      {signer.Sign(rs256, claims("cid", "jane@example.fr", "https://login.salesforce.com", now)),
       "expired assertion"},
      {signer.Sign(rs256,
                   claims("cid", "jane@example.fr", "https://login.salesforce.com", now + 3600)),
       "invalid assertion: exp too far ahead"},
      {"not-a-jwt", "invalid assertion"},
      {"a.b.c", "invalid assertion"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CheckAssertion(tc.assertion, c, now), tc.want) << tc.want.value_or("accepted");
  }
  // With no public key set, even a correctly signed assertion must be refused rather than let
  // through unchecked.
  Credentials without = c;
  without.sf_jwt_public_key.clear();
  EXPECT_EQ(CheckAssertion(signer.Sign(rs256, good), without, now), "invalid assertion: signature");
}

TEST(SandboxOAuth, AcceptsOnlyAMessageWithOneAdaptiveCard) {
  const std::string card =
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive","content":{"type":"AdaptiveCard","version":"1.4","body":[]}}]})";
  EXPECT_TRUE(IsAdaptiveCardMessage(card));
  EXPECT_FALSE(IsAdaptiveCardMessage(R"({"title":"t","text":"x"})"));
  EXPECT_FALSE(IsAdaptiveCardMessage(R"({"type":"message","attachments":[]})"));
  // This case and the next each get one of the two types right, so contentType and the content's
  // own type both have to be checked.
  EXPECT_FALSE(IsAdaptiveCardMessage(
      R"({"type":"message","attachments":[{"contentType":"text/plain","content":{"type":"AdaptiveCard"}}]})"));
  EXPECT_FALSE(IsAdaptiveCardMessage(
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive","content":{"type":"HeroCard"}}]})"));
  // Text that cannot be parsed has to give false, not an exception.
  EXPECT_FALSE(IsAdaptiveCardMessage("not json"));
}

}  // namespace
}  // namespace sandbox
