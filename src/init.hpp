#pragma once

// Start-up: the optional .env file, the job's settings and the log level.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/transport_counting.hpp"
#include "platform/transport_recording.hpp"

namespace brindlesync {

// Address of the Microsoft Teams incoming webhook that receives the run report, or "default",
// which means that no report is sent.
inline std::string TeamsURL;

// How many accounts are in progress at once: 1 handles them one after the other.
inline std::size_t SyncConcurrency = 1;

// The counting layer of the run's transport: every request sent to each service, by outcome.
// Set by init(), read after the run.
inline std::shared_ptr<platform::http::CountingTransport> Requests;

// The dry run's recording layer: the writes kept unsent. Set by init() for a dry run only.
inline std::shared_ptr<platform::http::RecordingTransport> Recorder;

// Builds the layers of the transport every request of the run goes through and installs it,
// from the outside in: the recording layer (for a dry run, when `dryRun`), the throttling
// layer (when `throttled`), the in-flight limit (when
// `perService` is not 0: at most that many requests to each service at once), the counting
// layer, and libcurl, which reads answers up to `maxAnswerBytes`.
void installTransport(bool dryRun, bool throttled, std::size_t perService,
                      std::size_t maxAnswerBytes);

// The variable's value when it is not empty; else `defaultValue` when that is not empty; else a
// fatal log line naming the variable, and the empty text (returned only under the level
// disable, where a fatal event does not end the process).
std::string checkEnv(std::string_view keyName, std::string_view defaultValue);

// Loads .env from the working directory (present variables win), sets the log level from
// LOG_LEVEL and reads the settings in a fixed order; the first missing required one ends the
// process with status 1. The logins follow separately.
void init();

}  // namespace brindlesync
