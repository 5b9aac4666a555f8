#pragma once

// What the run has found so far: its tallies, counted by whichever task finds them and read at
// its end, by the exit status, the metrics (a fatal end or a stop included) and the dry run's
// plan. One value, made with the run's ending before start-up reads anything.

#include <atomic>
#include <cstdint>

#include "platform/results.hpp"
#include "platform/tally.hpp"
#include "salesforce/updateAssets.hpp"

namespace brindlesync {

struct RunState {
  // RMM agents listed over the accounts handled so far.
  std::atomic<std::int64_t> agentsSeen{0};

  // Reads that failed. The account list (or one of its later pages): the run wrote nothing it
  // should have, and ends with status 1. Listings of an organisation's agents, and of its users
  // (the run stops on them, but under the level disable it goes on without that organisation's
  // records). Contact queries of single accounts (or their later pages): each left contacts
  // unwritten.
  std::atomic<bool> accountReadFailed{false};
  std::atomic<std::int64_t> agentListingFailures{0};
  std::atomic<std::int64_t> userListingFailures{0};
  std::atomic<std::int64_t> contactReadFailures{0};

  // Each record's result, kept by the tallies below as they count: the reasons of the failures
  // in every run, the records themselves for RESULTS_FILE only (KeepRecords).
  platform::ResultLog results;

  // Outcomes of the writes.
  platform::Tally organizationWrites{"rmm", "organization", &results};
  platform::Tally userWrites{"rmm", "user", &results};
  salesforce::AssetTally assetWrites{"salesforce", "asset", &results};
  // Departures: their writes (user disablings apart from userWrites), and the accounts held back
  // by a guard or left out for a read that failed, by kind.
  platform::Tally retirementWrites{"salesforce", "asset_retirement", &results};
  // MATCH_BY_SERIAL: records re-keyed to a re-imaged computer's new agent, records linked to
  // their successor, and the serials that decided nothing for being shared.
  platform::Tally rekeyWrites{"salesforce", "asset_rekey", &results};
  platform::Tally linkWrites{"salesforce", "asset_link", &results};
  std::atomic<std::int64_t> duplicateSerials{0};
  // HONOUR_EXCLUSIONS: the accounts left out of the run, and the asset records never written.
  std::atomic<std::int64_t> excludedAccounts{0};
  std::atomic<std::int64_t> excludedAssets{0};
  platform::Tally userDisables{"rmm", "user_disable", &results};
  std::atomic<std::int64_t> retirementsHeld{0};
  std::atomic<std::int64_t> disablingsHeld{0};

  // The dry run's plan could not be written.
  std::atomic<bool> planFailed{false};

  // Whether a run that went to its end still failed: the account read failed, so the run wrote
  // nothing it should have, or the dry run's plan was not written. Such a run ends with status 1.
  bool failed() const { return accountReadFailed.load() || planFailed.load(); }

  // Whether more than `percent` % of the writes of any one kind failed (FAIL_WRITES_PERCENT); 0
  // never. A write sent only without its asset's contact went through.
  bool writesFailedBeyond(std::int64_t percent) const {
    if (percent <= 0) return false;
    const auto beyond = [percent](std::int64_t done, std::int64_t failed) {
      return failed > 0 && failed * 100 > percent * (done + failed);
    };
    return beyond(organizationWrites.ok, organizationWrites.failed) ||
           beyond(userWrites.ok, userWrites.failed) ||
           beyond(assetWrites.ok + assetWrites.withoutContact, assetWrites.failed) ||
           beyond(retirementWrites.ok, retirementWrites.failed) ||
           beyond(userDisables.ok, userDisables.failed);
  }
};

}  // namespace brindlesync
