#pragma once

// Departures, decided after the last account: computers that no RMM organisation listed in this
// run are retired in Salesforce (RETIRE_MISSING_ASSETS), and RMM users created for contacts who
// are no longer active contacts of any account are disabled (DISABLE_DEPARTED_USERS). Both act
// only on what the run read whole, and a guard holds back an account whose departures look like
// a bad listing rather than a real departure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.hpp"
#include "rmm/records.hpp"
#include "salesforce/assetRecord.hpp"
#include "startup/settings.hpp"

namespace brindlesync {

struct RunContext;

// What the accounts loop learnt of one account, for the departures decided after the last one.
struct AccountReads {
  bool agentsRead = false;           // the agents listing answered and decoded as a JSON list
  bool usersRead = false;            // the users listing answered and decoded
  bool contactsRead = false;         // the account's contacts were read whole
  std::vector<std::string> agents;   // the agent Ids listed
  std::vector<rmm::User> users;      // the users listed
  std::vector<std::string> written;  // the contact Ids written as users
  // With WRITE_CHANGES_ONLY and retirements on, the external Ids of the account's assets in
  // service, read before its assets were written; none when that read failed.
  std::optional<std::vector<std::string>> inService;
  // MATCH_BY_SERIAL: former agent Id -> the Salesforce Id of its successor's record, for records
  // whose agent is gone and whose serial a listed agent with its own record holds.
  std::map<std::string, std::string> links;

  // Whether departures of either kind may be decided for the account.
  bool whole() const { return agentsRead && usersRead && contactsRead; }
};

// The accounts handled so far. Safe to fill from several workers at once.
class DepartureLedger {
 public:
  void Record(const std::string& accountID, AccountReads reads);
  // Read once the loop is over, when nothing records any more.
  const std::map<std::string, AccountReads>& Accounts() const {
    platform::MutexLock lock(mu_);
    return accounts_;
  }

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, AccountReads> accounts_ GUARDED_BY(mu_);
};

using salesforce::isContactID;

// Why an account's departures of one kind are held back.
enum class HeldBy {
  nothing,
  emptyListing,  // the RMM listed no agent, while Salesforce holds computers in service
  share,         // more than DEPARTURE_MAX_PERCENT of the base, and more than 2 records
};

// The guard for `departing` records out of `base` (the account's computers in service, or its
// enabled users); `noneListed` when the RMM listed no agent for the account. 100 lifts both.
HeldBy guardFor(std::size_t departing, std::size_t base, bool noneListed, std::int64_t maxPercent);

// What is decided for one account, for one kind of departure.
struct AccountDecision {
  std::string accountID;
  std::vector<std::string> departing;  // agent Ids to retire, or user Ids to disable
  std::size_t base = 0;                // computers in service, or enabled users
  HeldBy held = HeldBy::nothing;
};

// Retirements: each computer in service of an account read whole that no account of this run
// listed. `inService` holds, by account, the external Ids of its assets in service; accounts
// without an entry (not read whole, or their query failed) are not decided. The guard's base is
// the account's computers in service once the run's upserts land: those it listed and those
// departing, whether or not the query saw the upserts.
std::vector<AccountDecision> decideRetirements(
    const std::map<std::string, AccountReads>& accounts,
    const std::map<std::string, std::vector<std::string>>& inService, std::int64_t maxPercent);

// Disablings: each enabled user with a Contact Id, listed under an account read whole, whose
// contact the run wrote under no account.
std::vector<AccountDecision> decideDisablings(const std::map<std::string, AccountReads>& accounts,
                                              std::int64_t maxPercent);

// How the departures go out, as the accounts did.
struct DepartureRun {
  bool fleet = false;         // one query for every account, collection upserts
  std::size_t batchSize = 1;  // records per retirement request
  std::size_t workers = 1;    // user writes at once
  std::string date;           // RetiredOn__c: the run's start date, YYYY-MM-DD
};

// Decides both kinds of departure for the accounts of `ledger` as the run's settings ask, logs a
// warning for each account held back, and sends the retirements and the disablings through the
// run's sessions (one kind after the other one at a time, both at once in fleet mode), counting
// in its state.
void settleDepartures(const RunContext& run, const DepartureLedger& ledger,
                      const DepartureRun& how);

}  // namespace brindlesync
