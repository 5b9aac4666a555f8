#pragma once

// The run's figures for monitoring: a Prometheus text-format file for node_exporter's textfile
// collector, written at the end of every run, fatal ends included, when METRICS_FILE is set,
// and pushed to a Pushgateway when METRICS_PUSHGATEWAY_URL is.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/runState.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {

struct WriteFigures {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  std::int64_t unchanged = 0;  // not written: the record already held what it would send
};

struct AssetFigures : WriteFigures {
  std::int64_t okWithoutContact = 0;  // written only by the attempt without their contact
};

// Reads that failed, each leaving records of the run unsynchronised, by what they read.
enum class ReadKind { accounts, contacts, agents, users };
inline constexpr std::array<ReadKind, 4> kReadKinds{ReadKind::accounts, ReadKind::contacts,
                                                    ReadKind::agents, ReadKind::users};
// "accounts", "contacts", "agents", "users".
std::string_view readKindName(ReadKind kind);

// The org's Salesforce API use over the last 24 hours, as the latest answer gave it.
struct ApiFigures {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

struct RunFigures {
  double startSeconds = 0;     // Unix time at start-up
  double durationSeconds = 0;  // start-up to the end
  bool success = false;        // the process ends with status 0
  std::int64_t agentsSeen = 0;
  // RUN_INTERVAL in seconds; 0 (unset): no gauge.
  std::int64_t runIntervalSeconds = 0;
  // WRITE_CHANGES_ONLY: the writes also count those left unsent as unchanged.
  bool changesOnly = false;
  WriteFigures organizations, users;
  AssetFigures assets;  // ok, okWithoutContact and failed: disjoint, their sum is every asset
  std::array<std::int64_t, kReadKinds.size()> readFailures{};
  std::optional<ApiFigures> api;  // none when no answer told it
  // Departures, each kind only when the run was asked for it: its writes, and the accounts held
  // back by a guard or left out for a read that failed.
  struct DepartureFigures {
    WriteFigures writes;
    std::int64_t held = 0;
  };
  std::optional<DepartureFigures> retirements, disablings;
  // MATCH_BY_SERIAL only: the re-keys and the links alone, and the serials shared.
  struct SerialFigures {
    WriteFigures rekeys, links;
    std::int64_t duplicates = 0;
  };
  std::optional<SerialFigures> serials;
  // HONOUR_EXCLUSIONS only: the accounts left out, the asset records left alone.
  struct ExcludedFigures {
    std::int64_t accounts = 0;
    std::int64_t assets = 0;
  };
  std::optional<ExcludedFigures> excluded;
  // Requests per service (kServices, in its order) and outcome (2xx, 3xx, 4xx, 5xx, transport).
  std::array<std::array<std::int64_t, 5>, kServices.size()> requests{};
  // Retries per service.
  std::array<std::int64_t, kServices.size()> retries{};
};

// One sample of brindlesync_last_run_writes: the writes of one kind with one result.
struct WriteSample {
  std::string_view kind;    // "organization", "user", "asset", "asset_retirement", ...
  std::string_view result;  // "ok", "ok_without_contact", "failed", "unchanged"
  std::int64_t value = 0;
};
// The samples the figures give, in the file's order.
std::vector<WriteSample> writeSamples(const RunFigures& figures);

// The file's text. `lastSuccessSeconds` is the end of the latest run that succeeded, written
// 0 when none is known.
std::string metricsText(const RunFigures& figures, std::optional<double> lastSuccessSeconds);

// The last-success time a previous file holds, if it holds one.
std::optional<double> lastSuccessIn(std::string_view previousText);

// The layers of the transport whose figures the metrics hold; each may be null (none before
// the transport is built, no retries one account at a time).
struct TransportFigures {
  const platform::http::CountingTransport* counting = nullptr;
  const platform::http::RetryingTransport* retrying = nullptr;
  const larkspur::AllowanceTransport* allowance = nullptr;
};

// What the run's figures are gathered from: its settings, its state, when it started (start-up)
// and the layers of its transport.
struct MetricsSource {
  const brindlesync::Settings& settings;
  const RunState& state;
  std::chrono::system_clock::time_point startWall;
  std::chrono::steady_clock::time_point startMono;
  TransportFigures layers;
};

// The run's figures, gathered from `source`; `success`: the process ends with status 0.
RunFigures runFigures(bool success, const MetricsSource& source);

// Gathers the run's figures from `source`, writes the metrics file when one is set and pushes
// the same text to the Pushgateway when one is set; each failure is one error line. `filed`,
// when given, is called between the file and the push. A dry run writes and pushes nothing: it
// is no run of the job.
// With `figures`, those are the ones written (gathered once for the results file too, so that
// a write that lands while the run ends counts in both or in neither).
void writeRunMetrics(bool success, const MetricsSource& source,
                     const std::function<void()>& filed = nullptr,
                     const RunFigures* figures = nullptr);

}  // namespace brindlesync
