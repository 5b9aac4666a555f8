#include "init.hpp"

#include <cstdlib>

#include "envfile/envfile.hpp"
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

void init() {
  // A missing .env is normal: the environment may hold every setting already. The logger is
  // still at its initial level, info, so the reason is shown.
  if (auto loaded = envfile::Load(); !loaded) platform::Log().Info(loaded.error());

  platform::Log().SetLevelByName(checkEnv("LOG_LEVEL", "debug"));

  // In this order, so that the first missing one is the one reported.
  salesforce::Username = checkEnv("SALESFORCE_USER", "");
  salesforce::Password = checkEnv("SALESFORCE_PWD", "");
  salesforce::SecurityToken = checkEnv("SALESFORCE_SECURITY_TOKEN", "");
  salesforce::ClientID = checkEnv("SALESFORCE_CLIENT_ID", "");
  rmm::Username = checkEnv("RMM_USERNAME", "");
  rmm::Password = checkEnv("RMM_PASSWORD", "");
  rmm::MainURL = checkEnv("RMM_URL", "");
  TeamsURL = checkEnv("TEAMS_URL", "default");
  salesforce::LoginURL = checkEnv("SALESFORCE_LOGIN_URL", "https://login.salesforce.com");

  // Request paths are appended to MainURL as they stand.
  if (!rmm::MainURL.ends_with('/')) rmm::MainURL += '/';
}

}  // namespace brindlesync
