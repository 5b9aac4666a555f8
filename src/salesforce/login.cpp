/*
 * Opens a Salesforce session by one of three logins, chosen by the Auth setting: client
 * credentials, a signed JWT, or user name and password. Login builds the client on the given
 * transport, runs the chosen login on it and turns an error into one fatal event. The JWT login
 * reads its private key first, so an unreadable key file is reported the same way as a refused
 * login.
 */
#include "salesforce/login.hpp"

#include <utility>

#include "larkspur/oauth.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace salesforce {

namespace {

// The private key's text; the error names the file, never its content.
tl::expected<std::string, larkspur::Error> readKeyFile(const std::string& path) {
  auto text = platform::ReadSmallFile(path);
  if (!text) {
    return tl::make_unexpected(text.error().WithText("cannot read the JWT private key file '" +
                                                     path + "': " + text.error().Text()));
  }
  return std::move(*text);
}

tl::expected<void, larkspur::Error> loginJWT(const Settings& settings, larkspur::Client& client) {
  auto key = readKeyFile(settings.JWTKeyFile);
  if (!key) return tl::make_unexpected(key.error());
  // An audience given in the settings wins; only an empty one is replaced by the default for the
  // login URL.
  const std::string audience = settings.JWTAudience.empty()
                                   ? larkspur::DefaultJWTAudience(settings.LoginURL)
                                   : settings.JWTAudience;
  return larkspur::LoginJWT(client, settings.Username, *key, audience);
}

}  // namespace

std::shared_ptr<larkspur::Client> Login(const Settings& settings,
                                        std::shared_ptr<platform::http::Transport> transport) {
  auto client = larkspur::NewClient(settings.LoginURL, settings.ClientID, settings.ApiVersion,
                                    std::move(transport));
  tl::expected<void, larkspur::Error> logged;
  if (settings.Auth == "client-credentials") {
    logged = larkspur::LoginClientCredentials(*client, settings.ClientSecret);
  } else if (settings.Auth == "jwt") {
    logged = loginJWT(settings, *client);
  } else {
    // Reached for every other Auth value, an empty or misspelt one included.
    logged = client->LoginPassword(settings.Username, settings.Password, settings.SecurityToken);
  }
  if (!logged) platform::Log().Fatalf("Failed login to salesforce : %v", logged.error());
  return client;
}

}  // namespace salesforce
