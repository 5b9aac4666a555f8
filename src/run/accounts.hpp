#pragma once

// The loop over the accounts, the same for both modes: a pool of workers (one, one account at a
// time), each account with its organisation write beside its agents-and-contacts work, the bar
// advanced once per finished account.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/progress.hpp"
#include "rmm/listing.hpp"
#include "run/departures.hpp"
#include "run/mode.hpp"
#include "run/run.hpp"
#include "salesforce/listAccounts.hpp"

namespace brindlesync {

struct LoopOutcome {
  std::int64_t agents = 0;  // agents listed over the accounts handled
  // Fleet mode: the listing failure that stopped the loop; its fatal line is the caller's to log
  // once what is queued is sent.
  std::optional<rmm::ListingFailure> fatal;
};

// Handles the accounts with `mode.workers` workers, through the run's sessions, counting in its
// state. A worker takes no new account once the run's stop is requested or a listing failed in
// fleet mode; the accounts in progress go on to their end. One at a time, a failed listing ends
// the process at once, as the fatal line does. Each account handled to its end is recorded in
// `ledger` (what was listed, read and written), which the departures read when they are on; with
// retirement on every asset says it is in service.
LoopOutcome runAccounts(const RunContext& run,
                        const std::map<std::string, salesforce::Account>& accounts, RunMode& mode,
                        platform::ProgressBar& bar, DepartureLedger& ledger);

}  // namespace brindlesync
