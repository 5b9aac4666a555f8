/*
 * Obtains a session by posting a form to the OAuth token endpoint, either with a client secret or
 * with a signed assertion. LoginClientCredentials and LoginJWT differ only in the form they build;
 * both hand it to requestToken, which sends it through postLogin, decodes the answer, checks the
 * instance address and only then writes to the Client. For the assertion, signJWT encodes the
 * claims and signRS256 signs them through OpenSSL. These logins write to the Client, so they must
 * finish before tasks start to share it.
 */
#include "larkspur/oauth.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <utility>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace larkspur {

namespace {

// The host of an address as hosts are compared; empty when it does not parse.
std::string hostOf(std::string_view address) {
  // The canonical form lets DefaultJWTAudience compare hosts with plain string equality; an empty
  // result matches none of its sandbox names.
  auto parsed = platform::url::Parse(address);
  return parsed ? platform::url::CanonicalHost(*parsed) : "";
}

// These deleters let unique_ptr own the OpenSSL objects, so every early return in signRS256 frees
// what was created up to that point.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// RS256 signature of `input`. The key's text stays inside OpenSSL; errors say only what failed.
tl::expected<std::string, platform::Error> signRS256(std::string_view input,
                                                     std::string_view privateKeyPEM) {
  // The BIO reads the caller's buffer in place, without a copy, so privateKeyPEM must stay alive
  // until the key has been parsed.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())));
  if (!bio) return tl::make_unexpected(platform::Error("cannot read the JWT private key"));
  // No pass phrase: an encrypted key is refused rather than prompted for.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    return tl::make_unexpected(
        platform::Error("the JWT private key is not an unencrypted PEM private key"));
  }
  // The header written by signJWT names RS256, which is RSA with SHA-256. An elliptic-curve key
  // would also load and sign here, but its signature would not match that header.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return tl::make_unexpected(platform::Error("the JWT private key is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // With a null output buffer, EVP_DigestSign signs nothing and only reports the largest size the
  // signature can have, 256 bytes for a 2048-bit key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return tl::make_unexpected(platform::Error("cannot sign the JWT assertion"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return tl::make_unexpected(platform::Error("cannot sign the JWT assertion"));
  }
  // The second call sets length to the bytes really written, which may be fewer than the size
  // reported first; the rest must not be encoded as signature.
  signature.resize(length);
  return signature;
}

// Posts the form to the token endpoint and, on success, fills the session fields.
tl::expected<void, Error> requestToken(Client& client, const std::string& form) {
  // A refusal names the error; its body holds no credential.
  auto body = postLogin(
      client, client.baseURL + "/services/oauth2/token", form,
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      &parseTokenError);
  if (!body) return tl::make_unexpected(std::move(body.error()));
  auto answer = decodeTokenResponse(*body);
  if (!answer) {
    logLine("error occurred parsing login response,", answer.error().Text());
    return tl::make_unexpected(Error(answer.error()));
  }
  const std::string instance = parseHost(answer->InstanceURL);
  if (auto secure = checkInstanceURL(client.baseURL, instance); !secure) {
    return tl::make_unexpected(std::move(secure.error()));
  }
  // Written only after every check has passed, so a failed login leaves the client's earlier
  // fields untouched. Of user, only id is set here.
  client.sessionID = std::move(answer->AccessToken);
  client.instanceURL = instance;
  client.user.id = userIDOf(answer->ID);
  return {};
}

}  // namespace

std::string DefaultJWTAudience(std::string_view loginURL) {
  // The leading dot in the suffix demands a label before it: "x--dev.sandbox.my.salesforce.com"
  // counts as a sandbox, "sandbox.my.salesforce.com" does not. An address that does not parse gets
  // the production audience.
  const std::string host = hostOf(loginURL);
  const bool sandbox =
      host == "test.salesforce.com" || host.ends_with(".sandbox.my.salesforce.com");
  return sandbox ? "https://test.salesforce.com" : "https://login.salesforce.com";
}

tl::expected<std::string, platform::Error> signJWT(const JwtClaims& claims,
                                                   std::string_view privateKeyPEM) {
  auto payload = platform::json::Encode(claims);
  if (!payload) return tl::make_unexpected(payload.error());
  // The signature covers exactly these bytes, so the same string is signed and then sent; encoding
  // the claims again for the result could break verification.
  const std::string input =
      platform::Base64URL(R"({"alg":"RS256"})") + "." + platform::Base64URL(*payload);
  auto signature = signRS256(input, privateKeyPEM);
  if (!signature) return tl::make_unexpected(signature.error());
  return input + "." + platform::Base64URL(*signature);
}

std::string userIDOf(std::string_view identityURL) {
  // ".../id/00Dxx/005xx" gives "005xx", and an address ending in "/" gives an empty Id. Since
  // "/id/" was found, rfind cannot fail.
  if (identityURL.find("/id/") == std::string_view::npos) return "";
  return std::string(identityURL.substr(identityURL.rfind('/') + 1));
}

tl::expected<TokenResponse, platform::Error> decodeTokenResponse(std::string_view body) {
  TokenResponse answer;
  if (auto decoded = platform::json::Decode(body, answer); !decoded) {
    return tl::make_unexpected(decoded.error());
  }
  // A member missing from the JSON leaves its string empty, so this test covers both an absent and
  // an empty token.
  if (answer.AccessToken.empty()) {
    return tl::make_unexpected(platform::Error::Decode("the token answer holds no access_token"));
  }
  if (answer.InstanceURL.empty()) {
    // Without it no later request has an address: the login has not succeeded.
    return tl::make_unexpected(platform::Error::Decode("the token answer holds no instance_url"));
  }
  return answer;
}

SalesforceError parseTokenError(std::int64_t statusCode, std::string_view body) {
  TokenError answer;
  // A body that is not JSON, or has no "error" text, goes to ParseSalesforceError instead. The
  // status is kept in both the message and HttpCode.
  if (platform::json::Decode(body, answer) && !answer.Error.empty()) {
    SalesforceError e;
    e.Message = platform::Sprintf(
        "[larkspur] token request refused. http code: %v error: %v error_description: %v",
        statusCode, answer.Error, answer.ErrorDescription);
    e.HttpCode = statusCode;
    e.ErrorCode = std::move(answer.Error);
    e.ErrorMessage = std::move(answer.ErrorDescription);
    return e;
  }
  return ParseSalesforceError(statusCode, body);
}

tl::expected<void, Error> LoginClientCredentials(Client& client, std::string_view clientSecret) {
  using platform::url::EscapeQueryValue;
  // Both values are escaped because a raw "&" or "=" in a secret would split the form into other
  // fields, and a raw "+" would be read as a space.
  const std::string form =
      "grant_type=client_credentials&client_id=" + EscapeQueryValue(client.clientID) +
      "&client_secret=" + EscapeQueryValue(clientSecret);
  if (auto logged = requestToken(client, form); !logged) return logged;
  // The session's user is the connected app's "Run As" user; the answer gives its Id only.
  logLine("User", client.user.id, "authenticated.");
  return {};
}

tl::expected<void, Error> LoginJWT(Client& client, std::string_view username,
                                   std::string_view privateKeyPEM, std::string_view audience,
                                   std::chrono::system_clock::time_point now) {
  using platform::url::EscapeQueryValue;
  // Filled by position: Iss, Sub, Aud, Exp. The cast drops fractions of a second: a now of 1000.7
  // s plus two minutes is 1120.7 s and gives an Exp of 1120.
  JwtClaims claims{client.clientID, std::string(username), std::string(audience),
                   std::chrono::duration_cast<std::chrono::seconds>(
                       (now + kAssertionLifetime).time_since_epoch())
                       .count()};
  auto assertion = signJWT(claims, privateKeyPEM);
  if (!assertion) {
    logLine("error occurred creating request,", assertion.error().Text());
    return tl::make_unexpected(Error(assertion.error()));
  }
  const std::string form =
      "grant_type=" + EscapeQueryValue("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + EscapeQueryValue(*assertion);
  if (auto logged = requestToken(client, form); !logged) return logged;
  // The token answer carries no user name, so the one asserted is stored, and only once the server
  // has accepted it.
  client.user.name = std::string(username);
  logLine("User", client.user.name, "authenticated.");
  return {};
}

}  // namespace larkspur
