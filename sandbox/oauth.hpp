// The Salesforce OAuth 2.0 token endpoint (client credentials and JWT bearer) and the Teams
// Workflows webhook, which take over from the SOAP login and the incoming webhook.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "data.hpp"
#include "routes.hpp"

namespace sandbox {

// POST /services/oauth2/token (fault-rule name "sf.token").
void RegisterOAuthRoutes(httplib::Server& server, Context& ctx);
// POST /workflows/{secret} (fault-rule name "workflows").
void RegisterWorkflowsRoutes(httplib::Server& server, Context& ctx);

// An application/x-www-form-urlencoded body as name -> value; nothing when badly escaped.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

// base64url, with or without padding; nothing on a character outside the alphabet.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Why a JWT bearer assertion is refused ("error_description"), or nothing when it is good: an
// RS256 signature by the key of `c.sf_jwt_public_key`, iss the client id, sub the user name,
// aud the configured audience, exp after `now` and at most five minutes ahead.
std::optional<std::string> CheckAssertion(std::string_view assertion, const Credentials& c,
                                          std::int64_t now);

// Whether a Workflows message has the shape the service takes: type "message", exactly one
// attachment, of content type Adaptive Card, whose content is of type "AdaptiveCard".
bool IsAdaptiveCardMessage(std::string_view body);

// The job's settings (as JobEnvironment gives them) turned to a login mode ("password",
// "client-credentials", "jwt") and a Teams format ("classic", "workflows"). `data_file` locates
// the data's demo private key for "jwt".
std::string AdjustJobEnvironment(const std::string& env, const std::string& teams_url,
                                 const Data& data, const std::string& data_file,
                                 std::string_view auth, std::string_view teams);

}  // namespace sandbox
