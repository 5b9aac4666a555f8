#include "init.hpp"

#include <cstdlib>
#include <initializer_list>

#include "envfile/envfile.hpp"
#include "notifs/workflows.hpp"
#include "platform/log.hpp"
#include "rmm/vars.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

std::string checkEnv(std::string_view keyName, std::string_view defaultValue) {
  const char* value = std::getenv(std::string(keyName).c_str());
  if (value != nullptr && *value != '\0') return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         keyName);
  return "";
}

namespace {

// The variable's value, or the empty text; never fatal.
std::string optionalEnv(std::string_view keyName) {
  const char* value = std::getenv(std::string(keyName).c_str());
  return value != nullptr ? value : "";
}

// A setting with a fixed set of values, the first being the default. Any other value is a fatal
// event naming the variable; under the level disable the default is kept.
std::string checkChoice(std::string_view keyName, std::initializer_list<std::string_view> values) {
  const std::string value = checkEnv(keyName, *values.begin());
  for (std::string_view allowed : values) {
    if (value == allowed) return value;
  }
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         keyName);
  return std::string(*values.begin());
}

// SALESFORCE_AUTH and the settings of the chosen OAuth login.
void readLoginMode() {
  salesforce::Auth = checkChoice("SALESFORCE_AUTH", {"password", "client-credentials", "jwt"});
  if (salesforce::Auth == "client-credentials") {
    salesforce::ClientSecret = checkEnv("SALESFORCE_CLIENT_SECRET", "");
  } else if (salesforce::Auth == "jwt") {
    salesforce::JWTKeyFile = checkEnv("SALESFORCE_JWT_KEY_FILE", "");
    salesforce::JWTAudience = optionalEnv("SALESFORCE_JWT_AUDIENCE");
  }
}

}  // namespace

void init() {
  // A missing .env is normal: the environment may hold every setting already. The logger is
  // still at its initial level, info, so the reason is shown.
  if (auto loaded = envfile::Load(); !loaded) platform::Log().Info(loaded.error());

  platform::Log().SetLevelByName(checkEnv("LOG_LEVEL", "debug"));

  // The OAuth logins need neither the password nor the security token (nor, for client
  // credentials, the user name); the mode itself is checked once the table is read.
  const std::string auth = optionalEnv("SALESFORCE_AUTH");
  const bool passwordLogin = auth.empty() || auth == "password";
  auto credential = [](bool required, std::string_view keyName) {
    return required ? checkEnv(keyName, "") : optionalEnv(keyName);
  };

  // In this order, so that the first missing one is the one reported.
  salesforce::Username = credential(auth != "client-credentials", "SALESFORCE_USER");
  salesforce::Password = credential(passwordLogin, "SALESFORCE_PWD");
  salesforce::SecurityToken = credential(passwordLogin, "SALESFORCE_SECURITY_TOKEN");
  salesforce::ClientID = checkEnv("SALESFORCE_CLIENT_ID", "");
  rmm::Username = checkEnv("RMM_USERNAME", "");
  rmm::Password = checkEnv("RMM_PASSWORD", "");
  rmm::MainURL = checkEnv("RMM_URL", "");
  TeamsURL = checkEnv("TEAMS_URL", "default");
  salesforce::LoginURL = checkEnv("SALESFORCE_LOGIN_URL", "https://login.salesforce.com");
  readLoginMode();
  notifs::TeamsFormat = checkChoice("TEAMS_FORMAT", {"classic", "workflows"});

  // Request paths are appended to MainURL as they stand.
  if (!rmm::MainURL.ends_with('/')) rmm::MainURL += '/';
}

}  // namespace brindlesync
