#pragma once

// The synchronisation run: every client account of Salesforce, then the Teams report.

#include <memory>

#include "ending.hpp"
#include "platform/stop.hpp"
#include "transports.hpp"

namespace brindlesync {

// What the run is given by the entry point.
struct runContext {
  const transportStack& transport;
  std::shared_ptr<platform::StopSignal> stop;
  runEnding& ending;
  // Standard output was closed when the job started (it is /dev/null now): a plan for it would
  // be lost.
  bool stdoutClosed = false;
};

// The one pass over the data, after start-up and the logins. For each account the organisation
// write and the agents-and-contacts work run side by side; with SYNC_CONCURRENCY above 1 several
// accounts are in progress at once. Returns when the report has been handled (or the plan of a
// dry run written); the process then ends with the status runFailed() gives. A stop signal
// during the loop ends the process here, once what is queued is sent; so does, in fleet mode, a
// failed listing.
void main(const runContext& context);

}  // namespace brindlesync
