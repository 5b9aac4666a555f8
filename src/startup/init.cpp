#include "startup/init.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "envfile/envfile.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "startup/secrets.hpp"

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

// A setting with a fixed set of values, `defaultValue` when the variable is unset or empty. Any
// other value is a fatal event naming the variable; under the level disable the default is kept.
std::string checkChoice(std::string_view keyName, std::string_view defaultValue,
                        std::initializer_list<std::string_view> values) {
  const std::string value = checkEnv(keyName, defaultValue);
  for (std::string_view allowed : values) {
    if (value == allowed) return value;
  }
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         keyName);
  return std::string(defaultValue);
}

// An "on"/"off" setting, `defaultValue` when the variable is unset or empty.
bool checkSwitch(std::string_view keyName, bool defaultValue) {
  return checkChoice(keyName, defaultValue ? "on" : "off", {"off", "on"}) == "on";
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
void readLoginMode(salesforce::Settings& s) {
  s.Auth = checkChoice("SALESFORCE_AUTH", s.Auth, {"password", "client-credentials", "jwt"});
  if (s.Auth == "client-credentials") {
    s.ClientSecret = checkSecret("SALESFORCE_CLIENT_SECRET", "");
    // Salesforce serves this flow on the org's own My Domain only: the shared login hosts
    // refuse it, and a run would only fail at its login.
    if (isSharedLoginHost(s.LoginURL)) {
      platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                             "SALESFORCE_LOGIN_URL");
    }
  } else if (s.Auth == "jwt") {
    s.JWTKeyFile = checkEnv("SALESFORCE_JWT_KEY_FILE", "");
    s.JWTAudience = optionalEnv("SALESFORCE_JWT_AUDIENCE");
  }
}

// The settings of the run's scale and of its transport.
void readRunSettings(Settings& s, std::size_t& batchSize) {
  s.SyncConcurrency = static_cast<std::size_t>(
      checkWholeNumber("SYNC_CONCURRENCY", static_cast<std::int64_t>(s.SyncConcurrency), 1, 64));
  batchSize = static_cast<std::size_t>(
      checkWholeNumber("SALESFORCE_BATCH_SIZE", static_cast<std::int64_t>(batchSize), 1, 200));
  s.MaxAnswerBytes =
      static_cast<std::size_t>(checkWholeNumber(
          "MAX_ANSWER_MB", static_cast<std::int64_t>(s.MaxAnswerBytes >> 20), 1, 1 << 20))
      << 20;
  s.RetryBudget =
      std::chrono::seconds(checkWholeNumber("RETRY_BUDGET_S", s.RetryBudget.count(), 0, 3600));
  s.RequestTimeout = std::chrono::seconds(
      checkWholeNumber("REQUEST_TIMEOUT_S", s.RequestTimeout.count(), 1, 3600));
  s.ApiReserve = checkWholeNumber("SALESFORCE_API_RESERVE", s.ApiReserve, 0, 100000000);
  s.FailWritesPercent = checkWholeNumber("FAIL_WRITES_PERCENT", s.FailWritesPercent, 1, 100);
  s.ProgressBars = checkChoice("PROGRESS_BAR", s.ProgressBars, {"always", "auto", "never"});
  s.WriteChangesOnly = checkSwitch("WRITE_CHANGES_ONLY", s.WriteChangesOnly);
  s.MatchBySerial = checkSwitch("MATCH_BY_SERIAL", s.MatchBySerial);
  s.HonourExclusions = checkSwitch("HONOUR_EXCLUSIONS", s.HonourExclusions);
}

// SALESFORCE_API_VERSION: two digits, ".0" (Salesforce's versions are whole: 51.0, 62.0); any
// other form is a fatal event naming it, and the default stays under the level disable.
std::string checkApiVersion(const std::string& defaultValue) {
  const std::string value = optionalEnv("SALESFORCE_API_VERSION");
  if (value.empty()) return defaultValue;
  const bool wellFormed = value.size() == 4 && std::isdigit(static_cast<unsigned char>(value[0])) &&
                          std::isdigit(static_cast<unsigned char>(value[1])) &&
                          value.substr(2) == ".0" && value[0] != '0';
  if (wellFormed) return value;
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         "SALESFORCE_API_VERSION");
  return defaultValue;
}

// RUN_INTERVAL, checked once the required settings are read, as the other settings' values are:
// a value that is no duration is a fatal event naming it (the interval stays unset under the
// level disable). A good one was taken with the metrics settings already.
void checkRunInterval() {
  const std::string value = optionalEnv("RUN_INTERVAL");
  if (value.empty() || parseRunInterval(value)) return;
  platform::Log().Fatalf("La variable d'environnement '%v' n'est pas correctement définie.",
                         "RUN_INTERVAL");
}

// What the run does about computers and contacts that are gone.
void readDepartureSettings(DepartureSettings& d) {
  d.retireMissingAssets = checkSwitch("RETIRE_MISSING_ASSETS", d.retireMissingAssets);
  d.disableDepartedUsers = checkSwitch("DISABLE_DEPARTED_USERS", d.disableDepartedUsers);
  d.maxPercent = checkWholeNumber("DEPARTURE_MAX_PERCENT", d.maxPercent, 0, 100);
}

}  // namespace

std::optional<std::chrono::seconds> parseRunInterval(std::string_view text) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{366} * 24 * 3600;
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars takes a leading '-': a part is digits alone, then its unit.
    if (ec != std::errc() || end == text.data() || text.front() == '-' ||
        end == text.data() + text.size()) {
      return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (*end) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 24 * 3600;
        break;
      default:
        return std::nullopt;
    }
    if (number > kMaxSeconds / unit) return std::nullopt;
    total += number * unit;
    if (total > kMaxSeconds) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  if (total < 1) return std::nullopt;
  return std::chrono::seconds(total);
}

bool drawsProgressBars(std::string_view setting, bool stderrIsTerminal) {
  if (setting == "auto") return stderrIsTerminal;
  return setting != "never";
}

platform::Terminal progressTerminal(const Settings& settings) {
  // A log system reading JSON lines gets no bar between them.
  if (settings.LogFormat != platform::LogFormat::Json &&
      drawsProgressBars(settings.ProgressBars, ::isatty(STDERR_FILENO) == 1)) {
    return platform::SystemTerminal();
  }
  // Nothing drawn, so no line to end either: a journal or a pod log gets no empty line.
  return platform::Terminal{};
}

TransportOptions transportSettings(const JobSettings& settings) {
  const brindlesync::Settings& run = settings.Run;
  TransportOptions options;
  options.dryRun = !run.DryRunPlan.empty();
  // With both scale settings at 1 the run is the plain one: nothing is retried, nothing waits its
  // turn, no request has a time-out it was not given.
  options.fleet = fleetMode(settings);
  options.perService = run.SyncConcurrency > 1 ? run.SyncConcurrency + 1 : 0;
  options.maxAnswerBytes = run.MaxAnswerBytes;
  options.retryBudget = run.RetryBudget;
  options.requestTimeout = run.RequestTimeout;
  options.apiReserve = run.ApiReserve;
  return options;
}

void init(JobSettings& settings) {
  MetricsSettings& metrics = settings.Run.Metrics;
  // A missing .env is normal: the environment may hold every setting already; its reason is
  // shown at the level info.
  auto loaded = envfile::Load();
  const std::string level = checkEnv("LOG_LEVEL", "debug");
  // Before any line: every line of the run then takes the form asked for (.env may say which).
  // A bad value is a fatal event like any other, which the level disable silences.
  platform::Log().SetLevelByName(level);
  const std::string format = checkChoice("LOG_FORMAT", "text", {"text", "json", "journal"});
  settings.Run.LogFormat = platform::LogFormatFromName(format).value_or(platform::LogFormat::Text);
  platform::Log().SetFormat(settings.Run.LogFormat);
  platform::Plain().SetFormat(settings.Run.LogFormat);
  if (!loaded) {
    // Shown whatever the level, as it always was: it comes before the level is taken.
    platform::Log().SetLevel(platform::Level::Info);
    platform::Log().Info(loaded.error());
  }
  platform::Log().SetLevelByName(level);

  // Read first, so that a run ended by a missing setting still leaves its metrics.
  metrics.MetricsFile = optionalEnv("METRICS_FILE");
  metrics.PushgatewayURL = readSecret("METRICS_PUSHGATEWAY_URL");
  metrics.MetricsInstance = optionalEnv("METRICS_INSTANCE");
  metrics.ResultsFile = optionalEnv("RESULTS_FILE");
  // A bad value is refused below, with the other settings' values.
  metrics.RunInterval =
      parseRunInterval(optionalEnv("RUN_INTERVAL")).value_or(std::chrono::seconds{0});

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
  salesforce::Settings& sf = settings.Salesforce;
  rmm::Settings& rmm = settings.RMM;
  sf.Username = setting(auth != "client-credentials", "SALESFORCE_USER");
  sf.Password = credential(passwordLogin, "SALESFORCE_PWD");
  sf.SecurityToken = credential(passwordLogin, "SALESFORCE_SECURITY_TOKEN");
  sf.ClientID = checkEnv("SALESFORCE_CLIENT_ID", "");
  rmm.Username = checkEnv("RMM_USERNAME", "");
  rmm.Password = checkSecret("RMM_PASSWORD", "");
  rmm.MainURL = checkEnv("RMM_URL", "");
  settings.Run.TeamsURL = checkSecret("TEAMS_URL", settings.Run.TeamsURL);
  sf.LoginURL = checkEnv("SALESFORCE_LOGIN_URL", sf.LoginURL);
  readLoginMode(sf);
  sf.ApiVersion = checkApiVersion(sf.ApiVersion);
  settings.Teams.TeamsFormat =
      checkChoice("TEAMS_FORMAT", settings.Teams.TeamsFormat, {"classic", "workflows"});
  settings.Run.ReportName = optionalEnv("REPORT_NAME");
  settings.Run.ReportFailuresOnly =
      checkChoice("TEAMS_REPORT", "always", {"always", "failures"}) == "failures";

  // Request paths are appended to MainURL as they stand.
  if (!rmm.MainURL.ends_with('/')) rmm.MainURL += '/';

  readRunSettings(settings.Run, sf.BatchSize);
  checkRunInterval();
  readDepartureSettings(settings.Run.Departures);
}

}  // namespace brindlesync
