#pragma once

// Start-up: the optional .env file, the log level and the job's settings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/progress.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {

// Whether the bars are drawn, for a PROGRESS_BAR value and standard error being a terminal or not.
bool drawsProgressBars(std::string_view setting, bool stderrIsTerminal);

// Where the run's progress bars go: the process's terminal, or nowhere (no bar, and no line feed
// after it) when PROGRESS_BAR says they are not drawn.
platform::Terminal progressTerminal(const Settings& settings);

// The transport the settings ask for.
TransportOptions transportSettings(const JobSettings& settings);

// A RUN_INTERVAL value: one or more whole numbers each followed by its unit, s, m, h or d
// ("30m", "24h", "1h30m", "7d"), from 1 second to 366 days in all; nothing for any other text.
std::optional<std::chrono::seconds> parseRunInterval(std::string_view text);

// The variable's value when it is not empty; else `defaultValue` when that is not empty; else a
// fatal log line naming the variable, and the empty text (returned only under the level
// disable, where a fatal event does not end the process).
std::string checkEnv(std::string_view keyName, std::string_view defaultValue);

// Loads .env from the working directory (present variables win), sets the log level from
// LOG_LEVEL and reads the settings in a fixed order into `settings` (as constructed: every field
// at its default); the first missing required one ends the process with status 1. Filled in
// place, in that order, so that an end meanwhile finds the metrics settings already read. The
// transport and the logins follow separately.
void init(JobSettings& settings);

}  // namespace brindlesync
