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

struct runFigures {
  double startSeconds = 0;     // Unix time at start-up
  double durationSeconds = 0;  // start-up to the end
  bool success = false;        // the process ends with status 0
  std::int64_t agentsSeen = 0;
  writeFigures organizations, users, assets;
  // Requests per service (rmm, salesforce, teams) and outcome (2xx, 3xx, 4xx, 5xx, transport).
  std::array<std::array<std::int64_t, 5>, 3> requests{};
};

// The file's text. `lastSuccessSeconds` is the end of the latest run that succeeded, written
// 0 when none is known.
std::string metricsText(const runFigures& figures, std::optional<double> lastSuccessSeconds);

// The last-success time a previous file holds, if it holds one.
std::optional<double> lastSuccessIn(std::string_view previousText);

// Writes `text` to `path` atomically: a temporary file in the same directory, then a rename.
// The error says what failed.
tl::expected<void, std::string> writeAtomically(const std::string& path, std::string_view text);

// Marks the start of the run (start-up), for its start time and duration.
void markRunStart();
// Gathers the run's figures, writes MetricsFile when set and pushes the same text to the
// Pushgateway when one is set (not in a dry run); each failure is one error line.
void writeRunMetrics(bool success);

}  // namespace brindlesync
