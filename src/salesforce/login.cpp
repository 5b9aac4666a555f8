#include "salesforce/login.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "larkspur/oauth.hpp"
#include "platform/log.hpp"
#include "salesforce/vars.hpp"

namespace salesforce {

namespace {

// The private key's text; the error names the file, never its content.
tl::expected<std::string, larkspur::Error> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return tl::make_unexpected(larkspur::Error::Platform("cannot read the JWT private key file '" +
                                                         path + "': " + std::strerror(errno)));
  }
  return text.str();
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
