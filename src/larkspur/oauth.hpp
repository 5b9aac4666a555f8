#pragma once

// The OAuth 2.0 logins of a server-to-server job, beside the SOAP password login: the
// client-credentials flow and the JWT bearer flow. Both post a form to
// <login URL>/services/oauth2/token and fill the same session fields as LoginPassword.
// No secret (client secret, private key, assertion, access token) appears in any log line or
// error text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "larkspur/errorHelpers.hpp"
#include "larkspur/force.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace larkspur {

// A successful token answer.
struct TokenResponse {
  std::string AccessToken;
  std::string InstanceURL;
  std::string ID;  // identity URL: .../id/<org Id>/<user Id>
  std::string TokenType;
  std::string IssuedAt;
  std::string Signature;
  static constexpr auto JsonFields() {
    using platform::json::F;
    return std::make_tuple(F("access_token", &TokenResponse::AccessToken),
                           F("instance_url", &TokenResponse::InstanceURL),
                           F("id", &TokenResponse::ID), F("token_type", &TokenResponse::TokenType),
                           F("issued_at", &TokenResponse::IssuedAt),
                           F("signature", &TokenResponse::Signature));
  }
};

// A refused token request.
struct TokenError {
  std::string Error;
  std::string ErrorDescription;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("error", &TokenError::Error),
                           platform::json::F("error_description", &TokenError::ErrorDescription));
  }
};

// The claims of a JWT bearer assertion.
struct JwtClaims {
  std::string Iss;       // the connected app's consumer key
  std::string Sub;       // the user name
  std::string Aud;       // the login server
  std::int64_t Exp = 0;  // seconds since the epoch
  static constexpr auto JsonFields() {
    return std::make_tuple(
        platform::json::F("iss", &JwtClaims::Iss), platform::json::F("sub", &JwtClaims::Sub),
        platform::json::F("aud", &JwtClaims::Aud), platform::json::F("exp", &JwtClaims::Exp));
  }
};

// How long a signed assertion is valid. Salesforce takes an exp at most three minutes ahead of
// its own clock; two leave a minute for a host clock that runs a little ahead.
inline constexpr std::chrono::minutes kAssertionLifetime{2};

// The audience that the login server expects: "https://test.salesforce.com" when the login
// address is test.salesforce.com or a sandbox's My Domain (*.sandbox.my.salesforce.com),
// "https://login.salesforce.com" otherwise.
std::string DefaultJWTAudience(std::string_view loginURL);

// The compact JWS (header.claims.signature) of the claims, signed RS256 with the PEM RSA
// private key. The error never holds any part of the key.
tl::expected<std::string, platform::Error> signJWT(const JwtClaims& claims,
                                                   std::string_view privateKeyPEM);

// The user Id at the end of an identity URL (".../id/<org Id>/<user Id>"): what follows the
// last "/", when the address holds "/id/"; else empty.
std::string userIDOf(std::string_view identityURL);

// A 200 token answer, decoded; refused unless it holds an access_token and an instance_url,
// since without them the session is unusable. The error names what is missing, never a value.
tl::expected<TokenResponse, platform::Error> decodeTokenResponse(std::string_view body);

// The refusal of a token request: "<error>: <error_description>" when the answer is the
// service's JSON error, else what ParseSalesforceError makes of it.
SalesforceError parseTokenError(std::int64_t statusCode, std::string_view body);

// Client-credentials flow: the client's clientID and the given secret. The connected app's
// "Run As" user is the session's user.
tl::expected<void, Error> LoginClientCredentials(Client& client, std::string_view clientSecret);

// JWT bearer flow: an assertion for `username` (iss = the client's clientID, aud = `audience`,
// exp = now + kAssertionLifetime), signed with the PEM RSA private key.
tl::expected<void, Error> LoginJWT(
    Client& client, std::string_view username, std::string_view privateKeyPEM,
    std::string_view audience,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace larkspur
