#include "salesforce/login.hpp"

#include <utility>

#include "larkspur/oauth.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "salesforce/vars.hpp"

namespace salesforce {

namespace {

// The private key's text; the error names the file, never its content.
tl::expected<std::string, larkspur::Error> readKeyFile(const std::string& path) {
  auto text = platform::ReadSmallFile(path);
  if (!text) {
    return tl::make_unexpected(larkspur::Error::Platform("cannot read the JWT private key file '" +
                                                         path + "': " + text.error().reason));
  }
  return std::move(*text);
}

tl::expected<void, larkspur::Error> loginJWT(larkspur::Client& client) {
  auto key = readKeyFile(JWTKeyFile);
  if (!key) return tl::make_unexpected(key.error());
  const std::string audience =
      JWTAudience.empty() ? larkspur::DefaultJWTAudience(LoginURL) : JWTAudience;
  return larkspur::LoginJWT(client, Username, *key, audience);
}

}  // namespace

std::shared_ptr<larkspur::Client> Login() {
  auto client = larkspur::NewClient(LoginURL, ClientID, "51.0");
  tl::expected<void, larkspur::Error> logged;
  if (Auth == "client-credentials") {
    logged = larkspur::LoginClientCredentials(*client, ClientSecret);
  } else if (Auth == "jwt") {
    logged = loginJWT(*client);
  } else {
    logged = client->LoginPassword(Username, Password, SecurityToken);
  }
  if (!logged) platform::Log().Fatalf("Failed login to salesforce : %v", logged.error());
  return client;
}

}  // namespace salesforce
