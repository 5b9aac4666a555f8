#pragma once

// The job's settings: one value per package, read once by start-up (init) and passed, read-only,
// to what needs it. Each default is written here, once, as the initial value of its field.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "notifs/settings.hpp"
#include "platform/log_format.hpp"
#include "rmm/settings.hpp"
#include "salesforce/settings.hpp"

namespace brindlesync {

// What the run does about computers and contacts that are gone; off unless asked for.
struct DepartureSettings {
  bool retireMissingAssets = false;   // RETIRE_MISSING_ASSETS=on
  bool disableDepartedUsers = false;  // DISABLE_DEPARTED_USERS=on
  std::int64_t maxPercent = 50;       // DEPARTURE_MAX_PERCENT

  bool any() const { return retireMissingAssets || disableDepartedUsers; }
};

// Where the run's metrics go; read first, so that a run ended by a missing setting still leaves
// them.
struct MetricsSettings {
  std::string MetricsFile;      // METRICS_FILE; empty: no file
  std::string PushgatewayURL;   // METRICS_PUSHGATEWAY_URL; empty: nothing is pushed
  std::string MetricsInstance;  // METRICS_INSTANCE; empty: the host name
  std::string ResultsFile;      // RESULTS_FILE; empty: no results file
  // RUN_INTERVAL: the time between two scheduled runs, exported for the staleness alerts; zero
  // (unset): no such gauge is written.
  std::chrono::seconds RunInterval{0};
};

// The run driver's settings.
struct Settings {
  // Address of the Microsoft Teams webhook that receives the run report, or "default", which
  // means that no report is sent.
  std::string TeamsURL = "default";
  // REPORT_NAME: the tenant's name, added to the report's title; empty: the title as it was.
  std::string ReportName;
  // TEAMS_REPORT=failures: the report is posted only for a run that failed, or in which a write
  // failed or was held back; "always" (the default) posts every run's.
  bool ReportFailuresOnly = false;
  // How many accounts are in progress at once: 1 handles them one after the other.
  std::size_t SyncConcurrency = 1;
  // Largest answer body read from any service.
  std::size_t MaxAnswerBytes = std::size_t{512} << 20;
  // Fleet mode: the time the run may spend waiting before retries, and the overall time-out of
  // each Salesforce and Teams request.
  std::chrono::seconds RetryBudget{300};
  std::chrono::seconds RequestTimeout{120};
  // Salesforce writes are held once fewer requests than this are left of the org's API
  // allowance; 0: never.
  std::int64_t ApiReserve = 0;
  // FAIL_WRITES_PERCENT: a run in which more than this share of the writes of any kind failed
  // fails; 0 (unset): the failed writes never decide the exit status.
  std::int64_t FailWritesPercent = 0;
  // PROGRESS_BAR: "always" draws the progress bars, "auto" only when standard error is a
  // terminal, "never" not at all.
  std::string ProgressBars = "always";
  // WRITE_CHANGES_ONLY=on: each account's assets are read before they are written, and an asset
  // or user whose record already holds what the run would send is not written.
  bool WriteChangesOnly = false;
  // HONOUR_EXCLUSIONS=on: an account whose RMM_Sync_Excluded__c is set gets no request at all,
  // and an asset record whose Sync_Excluded__c is set is never written (its account's assets are
  // read to learn of it).
  bool HonourExclusions = false;
  // MATCH_BY_SERIAL=on: a computer re-imaged under a new agent Id keeps its record (found by its
  // serial in the same account), and a replaced one is linked to its successor's record.
  bool MatchBySerial = false;
  // LOG_FORMAT: text (as always), json (one object per line, no progress bar) or journal (the
  // text line behind systemd's "<N>" priority).
  platform::LogFormat LogFormat = platform::LogFormat::Text;
  DepartureSettings Departures;
  MetricsSettings Metrics;
  // The dry run's plan file ("-": standard output), from the command line; empty for a real run.
  std::string DryRunPlan;
};

// Every package's settings.
struct JobSettings {
  Settings Run;
  rmm::Settings RMM;
  salesforce::Settings Salesforce;
  notifs::Settings Teams;
};

// Whether the run is at fleet scale: several accounts at once or collection upserts.
inline bool fleetMode(const JobSettings& settings) {
  return settings.Run.SyncConcurrency > 1 || settings.Salesforce.BatchSize > 1;
}

}  // namespace brindlesync
