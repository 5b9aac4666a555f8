#pragma once

// The run at fleet scale: several accounts in progress at once, assets upserted in collection
// requests, the contacts of every account read with one query.

#include <cstdint>
#include <map>
#include <string>

#include "platform/progress.hpp"
#include "salesforce/listAccounts.hpp"

namespace brindlesync {

// Handles every account with SyncConcurrency workers, each account still with its organisation
// write beside its agents-and-contacts work; with salesforce::BatchSize above 1 the assets go
// out in collection requests and the contacts are read once, beforehand. Advances `bar` once per
// finished account. Gives the number of agents listed over all accounts.
std::int64_t runFleet(const std::map<std::string, salesforce::Account>& accounts,
                      platform::ProgressBar& bar);

}  // namespace brindlesync
