#pragma once

// Start-up: the optional .env file, the job's settings and the log level.

#include <string>
#include <string_view>

namespace brindlesync {

// Address of the Microsoft Teams incoming webhook that receives the run report, or "default",
// which means that no report is sent.
inline std::string TeamsURL;

// The variable's value when it is not empty; else `defaultValue` when that is not empty; else a
// fatal log line naming the variable, and the empty text (returned only under the level
// disable, where a fatal event does not end the process).
std::string checkEnv(std::string_view keyName, std::string_view defaultValue);

// Loads .env from the working directory (present variables win), sets the log level from
// LOG_LEVEL and reads the settings in a fixed order; the first missing required one ends the
// process with status 1. The logins follow separately.
void init();

}  // namespace brindlesync
