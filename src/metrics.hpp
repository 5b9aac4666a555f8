#pragma once

// The run's figures for monitoring: a Prometheus text-format file for node_exporter's textfile
// collector, written at the end of every run, fatal ends included, when METRICS_FILE is set,
// and pushed to a Pushgateway when METRICS_PUSHGATEWAY_URL is.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brindlesync {

// Path of the metrics file; empty: none is written.
inline std::string MetricsFile;

struct writeFigures {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};

struct assetFigures : writeFigures {
  std::int64_t okWithoutContact = 0;  // of `ok`, written only without their contact
};

}  // namespace brindlesync

namespace platform::http {
class CountingTransport;
class RetryingTransport;
}  // namespace platform::http

namespace brindlesync {

struct runFigures {
  double startSeconds = 0;     // Unix time at start-up
  double durationSeconds = 0;  // start-up to the end
  bool success = false;        // the process ends with status 0
  std::int64_t agentsSeen = 0;
  writeFigures organizations, users;
  assetFigures assets;
  // Departures, each kind only when the run was asked for it: its writes, and the accounts held
  // back by a guard or left out for a read that failed.
  struct departureFigures {
    writeFigures writes;
    std::int64_t held = 0;
  };
  std::optional<departureFigures> retirements, disablings;
  // Requests per service (rmm, salesforce, teams) and outcome (2xx, 3xx, 4xx, 5xx, transport).
  std::array<std::array<std::int64_t, 5>, 3> requests{};
  // Retries per service.
  std::array<std::int64_t, 3> retries{};
};

// The file's text. `lastSuccessSeconds` is the end of the latest run that succeeded, written
// 0 when none is known.
std::string metricsText(const runFigures& figures, std::optional<double> lastSuccessSeconds);

// The last-success time a previous file holds, if it holds one.
std::optional<double> lastSuccessIn(std::string_view previousText);

// Marks the start of the run (start-up), for its start time and duration.
void markRunStart();
// Gathers the run's figures, the requests of `counting` and the retries of `retrying` included
// (none before the transport is built, no retries one account at a time), writes MetricsFile
// when set and pushes the same text to the Pushgateway when one is set; each failure is one
// error line. A dry run writes and pushes nothing: it is no run of the job.
void writeRunMetrics(bool success, const platform::http::CountingTransport* counting,
                     const platform::http::RetryingTransport* retrying);

}  // namespace brindlesync
