#pragma once

// Start-up: the optional .env file, the job's settings and the log level.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/progress.hpp"
#include "transports.hpp"

namespace brindlesync {

// Address of the Microsoft Teams incoming webhook that receives the run report, or "default",
// which means that no report is sent.
inline std::string TeamsURL;

// How many accounts are in progress at once: 1 handles them one after the other.
inline std::size_t SyncConcurrency = 1;

// Largest answer body read from any service.
inline std::size_t MaxAnswerBytes = std::size_t{512} << 20;
// Fleet mode: the time the run may spend waiting before retries, and the overall time-out of
// each Salesforce and Teams request.
inline std::chrono::seconds RetryBudget{300};
inline std::chrono::seconds RequestTimeout{120};
// Salesforce writes are held once fewer requests than this are left of the org's API
// allowance; 0: never.
inline std::int64_t ApiReserve = 0;

// PROGRESS_BAR: "always" draws the progress bars, "auto" only when standard error is a terminal,
// "never" not at all.
inline std::string ProgressBars = "always";

// Whether the bars are drawn, for a PROGRESS_BAR value and standard error being a terminal or not.
bool drawsProgressBars(std::string_view setting, bool stderrIsTerminal);

// Where the run's progress bars go: the process's terminal, or nowhere (no bar, and no line feed
// after it) when PROGRESS_BAR says they are not drawn.
platform::Terminal progressTerminal();

// Whether the run is at fleet scale: several accounts at once or collection upserts.
bool fleetMode();

// The transport the settings ask for.
transportOptions transportSettings();

// The variable's value when it is not empty; else `defaultValue` when that is not empty; else a
// fatal log line naming the variable, and the empty text (returned only under the level
// disable, where a fatal event does not end the process).
std::string checkEnv(std::string_view keyName, std::string_view defaultValue);

// Loads .env from the working directory (present variables win), sets the log level from
// LOG_LEVEL and reads the settings in a fixed order; the first missing required one ends the
// process with status 1. The transport and the logins follow separately.
void init();

}  // namespace brindlesync
