#pragma once

// The synchronisation run: every client account of Salesforce, then the Teams report.

#include "run/run.hpp"

namespace brindlesync {

// The one pass over the data, after start-up and the logins. For each account the organisation
// write and the agents-and-contacts work run side by side; with SYNC_CONCURRENCY above 1 several
// accounts are in progress at once. Returns when the report has been handled (or the plan of a
// dry run written); the process then ends with the status the run's state gives
// (RunState::failed). A stop signal during the loop ends the process here, once what is queued
// is sent; so does, in fleet mode, a failed listing.
void main(RunContext& run);

}  // namespace brindlesync
