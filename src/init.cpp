#include "init.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "departures.hpp"
#include "envfile/envfile.hpp"
#include "metrics.hpp"
#include "notifs/workflows.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"
#include "push.hpp"
#include "rmm/vars.hpp"
#include "runState.hpp"
#include "salesforce/vars.hpp"
#include "secrets.hpp"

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

// checkEnv for a setting that holds a credential: its value may come from a file too.
std::string checkSecret(std::string_view keyName, std::string_view defaultValue) {
  std::string value = readSecret(keyName);
  if (!value.empty()) return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         keyName);
  return "";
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

// A whole number from `min` to `max`, `defaultValue` when the variable is unset or empty. Any
// other value is a fatal event naming the variable; under the level disable the default is kept.
std::int64_t checkWholeNumber(std::string_view keyName, std::int64_t defaultValue, std::int64_t min,
                              std::int64_t max) {
  const std::string value = optionalEnv(keyName);
  if (value.empty()) return defaultValue;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec == std::errc() && end == value.data() + value.size() && number >= min && number <= max) {
    return number;
  }
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         keyName);
  return defaultValue;
}

// login.salesforce.com or test.salesforce.com, in any case, on any port, with or without the
// final dot of a fully qualified name.
bool isSharedLoginHost(std::string_view address) {
  auto parsed = platform::url::Parse(address);
  if (!parsed) return false;
  const std::string host = platform::url::CanonicalHost(*parsed);
  return host == "login.salesforce.com" || host == "test.salesforce.com";
}

// SALESFORCE_AUTH and the settings of the chosen OAuth login.
void readLoginMode() {
  salesforce::Auth = checkChoice("SALESFORCE_AUTH", {"password", "client-credentials", "jwt"});
  if (salesforce::Auth == "client-credentials") {
    salesforce::ClientSecret = checkSecret("SALESFORCE_CLIENT_SECRET", "");
    // Salesforce serves this flow on the org's own My Domain only: the shared login hosts
    // refuse it, and a run would only fail at its login.
    if (isSharedLoginHost(salesforce::LoginURL)) {
      platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                             "SALESFORCE_LOGIN_URL");
    }
  } else if (salesforce::Auth == "jwt") {
    salesforce::JWTKeyFile = checkEnv("SALESFORCE_JWT_KEY_FILE", "");
    salesforce::JWTAudience = optionalEnv("SALESFORCE_JWT_AUDIENCE");
  }
}

}  // namespace

namespace {

// The settings of the run's scale and of its transport.
void readRunSettings() {
  SyncConcurrency = static_cast<std::size_t>(checkWholeNumber("SYNC_CONCURRENCY", 1, 1, 64));
  salesforce::BatchSize =
      static_cast<std::size_t>(checkWholeNumber("SALESFORCE_BATCH_SIZE", 1, 1, 200));
  MaxAnswerBytes = static_cast<std::size_t>(checkWholeNumber("MAX_ANSWER_MB", 512, 1, 1 << 20))
                   << 20;
  RetryBudget = std::chrono::seconds(checkWholeNumber("RETRY_BUDGET_S", 300, 0, 3600));
  RequestTimeout = std::chrono::seconds(checkWholeNumber("REQUEST_TIMEOUT_S", 120, 1, 3600));
  ApiReserve = checkWholeNumber("SALESFORCE_API_RESERVE", 0, 0, 100000000);
  ProgressBars = checkChoice("PROGRESS_BAR", {"always", "auto", "never"});
}

// What the run does about computers and contacts that are gone; off unless asked for.
void readDepartureSettings() {
  DepartureSettings.retireMissingAssets =
      checkChoice("RETIRE_MISSING_ASSETS", {"off", "on"}) == "on";
  DepartureSettings.disableDepartedUsers =
      checkChoice("DISABLE_DEPARTED_USERS", {"off", "on"}) == "on";
  DepartureSettings.maxPercent = checkWholeNumber("DEPARTURE_MAX_PERCENT", 50, 0, 100);
}

}  // namespace

bool drawsProgressBars(std::string_view setting, bool stderrIsTerminal) {
  if (setting == "auto") return stderrIsTerminal;
  return setting != "never";
}

platform::Terminal progressTerminal() {
  if (drawsProgressBars(ProgressBars, ::isatty(STDERR_FILENO) == 1)) {
    return platform::SystemTerminal();
  }
  // Nothing drawn, so no line to end either: a journal or a pod log gets no empty line.
  return platform::Terminal{};
}

bool fleetMode() { return SyncConcurrency > 1 || salesforce::BatchSize > 1; }

transportOptions transportSettings() {
  transportOptions options;
  options.dryRun = !DryRunPlan.empty();
  // With both scale settings at 1 the run is the plain one: nothing is retried, nothing waits its
  // turn, no request has a time-out it was not given.
  options.fleet = fleetMode();
  options.perService = SyncConcurrency > 1 ? SyncConcurrency + 1 : 0;
  options.maxAnswerBytes = MaxAnswerBytes;
  options.retryBudget = RetryBudget;
  options.requestTimeout = RequestTimeout;
  options.apiReserve = ApiReserve;
  return options;
}

void init() {
  markRunStart();
  // A missing .env is normal: the environment may hold every setting already. The logger is
  // still at its initial level, info, so the reason is shown.
  if (auto loaded = envfile::Load(); !loaded) platform::Log().Info(loaded.error());

  platform::Log().SetLevelByName(checkEnv("LOG_LEVEL", "debug"));

  // Read first, so that a run ended by a missing setting still leaves its metrics.
  MetricsFile = optionalEnv("METRICS_FILE");
  PushgatewayURL = readSecret("METRICS_PUSHGATEWAY_URL");
  MetricsInstance = optionalEnv("METRICS_INSTANCE");

  // The OAuth logins need neither the password nor the security token (nor, for client
  // credentials, the user name); the mode itself is checked once the table is read.
  const std::string auth = optionalEnv("SALESFORCE_AUTH");
  const bool passwordLogin = auth.empty() || auth == "password";
  auto setting = [](bool needed, std::string_view keyName) {
    return needed ? checkEnv(keyName, "") : optionalEnv(keyName);
  };
  auto credential = [](bool needed, std::string_view keyName) {
    return needed ? checkSecret(keyName, "") : readSecret(keyName);
  };

  // In this order, so that the first missing one is the one reported.
  salesforce::Username = setting(auth != "client-credentials", "SALESFORCE_USER");
  salesforce::Password = credential(passwordLogin, "SALESFORCE_PWD");
  salesforce::SecurityToken = credential(passwordLogin, "SALESFORCE_SECURITY_TOKEN");
  salesforce::ClientID = checkEnv("SALESFORCE_CLIENT_ID", "");
  rmm::Username = checkEnv("RMM_USERNAME", "");
  rmm::Password = checkSecret("RMM_PASSWORD", "");
  rmm::MainURL = checkEnv("RMM_URL", "");
  TeamsURL = checkSecret("TEAMS_URL", "default");
  salesforce::LoginURL = checkEnv("SALESFORCE_LOGIN_URL", "https://login.salesforce.com");
  readLoginMode();
  notifs::TeamsFormat = checkChoice("TEAMS_FORMAT", {"classic", "workflows"});

  // Request paths are appended to MainURL as they stand.
  if (!rmm::MainURL.ends_with('/')) rmm::MainURL += '/';

  readRunSettings();
  readDepartureSettings();
}

}  // namespace brindlesync
