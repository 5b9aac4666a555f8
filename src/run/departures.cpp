#include "run/departures.hpp"
#include "larkspur/force.hpp"
#include "platform/stop.hpp"
#include "rmm/request.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "rmm/updateUsers.hpp"
#include "run/run.hpp"
#include "salesforce/retireAssets.hpp"

namespace brindlesync {

namespace {

// A guard never holds back this many records or fewer, whatever their share.
constexpr std::size_t kFewRecords = 2;

// Salesforce gives an Id in 15 characters or in 18, the same 15 followed by a checksum: the
// first 15 name the record either way.
std::string idKey(std::string_view id) { return std::string(id.substr(0, 15)); }

// The warning of an account held back by a guard.
std::string heldText(const AccountDecision& d, bool retirement, std::int64_t maxPercent) {
  if (d.held == HeldBy::emptyListing) {
    return platform::Sprintf(
        "Departures held for account '%v': the RMM listed no agent while Salesforce holds %v "
        "computer(s) in service for it; none is retired (DEPARTURE_MAX_PERCENT=100 retires them)",
        d.accountID, d.base);
  }
  if (retirement) {
    return platform::Sprintf(
        "Departures held for account '%v': %v of its %v computers in service would be retired, "
        "more than DEPARTURE_MAX_PERCENT=%v%%; none is retired (raise DEPARTURE_MAX_PERCENT to "
        "retire them)",
        d.accountID, d.departing.size(), d.base, maxPercent);
  }
  return platform::Sprintf(
      "Departures held for account '%v': %v of its %v enabled users would be disabled, more "
      "than DEPARTURE_MAX_PERCENT=%v%%; none is disabled (raise DEPARTURE_MAX_PERCENT to "
      "disable them)",
      d.accountID, d.departing.size(), d.base, maxPercent);
}

// The guard's reason token, for the records it held back.
std::string_view heldReason(HeldBy held) {
  return held == HeldBy::emptyListing ? "guard:empty_listing" : "guard:share";
}

// What contacts not read whole spare: that account's computers, and every user of the run (a
// contact who moved to that account was written under none).
std::string contactsUnreadText(const DepartureSettings& settings) {
  if (!settings.disableDepartedUsers) return "no computer is retired for it";
  if (!settings.retireMissingAssets) return "no user is disabled in this run";
  return "no computer is retired for it and no user is disabled in this run";
}

// The accounts whose departures may be decided; each other one is counted as held back, and one
// whose contacts were not read whole (the reason the log does not say yet) is named.
std::vector<std::string> wholeAccounts(const std::map<std::string, AccountReads>& accounts,
                                       const DepartureSettings& settings, RunState& state) {
  std::vector<std::string> out;
  for (const auto& [id, reads] : accounts) {
    if (reads.whole()) {
      out.push_back(id);
      continue;
    }
    if (settings.retireMissingAssets) ++state.retirementsHeld;
    if (settings.disableDepartedUsers) ++state.disablingsHeld;
    if (reads.agentsRead && reads.usersRead) {
      platform::Log().Warnf(
          "Departures held for account '%v': its contacts were not read whole in this run; %v", id,
          contactsUnreadText(settings));
    }
  }
  return out;
}

// Whether a departure of one kind is held for the whole run: a computer, or a contact, that moved
// to an account whose listing (agents), or whose users and contacts, were not read whole is
// unseen there, and would be retired or disabled where it was. The line naming that account is
// already logged (or, under the level disable, its fatal event); every account counts as held.
bool heldForTheRun(const std::map<std::string, AccountReads>& accounts, bool retirement,
                   std::atomic<std::int64_t>& held) {
  const bool unread = std::any_of(accounts.begin(), accounts.end(), [retirement](const auto& a) {
    return retirement ? !a.second.agentsRead : !(a.second.usersRead && a.second.contactsRead);
  });
  if (unread) held = static_cast<std::int64_t>(accounts.size());
  return unread;
}

// The assets in service of the accounts, by account: one query each, one after the other, or one
// query for all of them. An account whose query failed has no entry.
std::map<std::string, std::vector<std::string>> assetsInService(
    larkspur::Client& Cli, const std::vector<std::string>& accountIDs, bool fleet) {
  std::map<std::string, std::vector<std::string>> out;
  if (accountIDs.empty()) return out;
  if (fleet) {
    auto all = salesforce::AllAssetsInService(Cli);
    if (!all) return out;
    for (const std::string& id : accountIDs) out[id];
    for (const salesforce::AssetInService& asset : *all) {
      auto it = out.find(asset.AccountID);
      if (it != out.end()) it->second.push_back(asset.ExternalID);
    }
    return out;
  }
  for (const std::string& id : accountIDs) {
    auto assets = salesforce::AssetsInService(Cli, id);
    if (!assets) continue;
    auto& ids = out[id];
    for (const salesforce::AssetInService& asset : *assets) ids.push_back(asset.ExternalID);
  }
  return out;
}

// The same, as the accounts loop read them before writing the assets (WRITE_CHANGES_ONLY): no
// second read of the same records.
std::map<std::string, std::vector<std::string>> readInService(
    const std::map<std::string, AccountReads>& accounts, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& id : ids) {
    auto it = accounts.find(id);
    if (it != accounts.end() && it->second.inService) out[id] = *it->second.inService;
  }
  return out;
}

// The decisions that go out; each account held back gets its warning and is counted.
std::vector<AccountDecision> going(std::vector<AccountDecision> decisions, bool retirement,
                                   std::int64_t maxPercent, RunState& state) {
  std::vector<AccountDecision> out;
  for (AccountDecision& d : decisions) {
    if (d.held == HeldBy::nothing) {
      out.push_back(std::move(d));
      continue;
    }
    const std::string text = heldText(d, retirement, maxPercent);
    const platform::LogSubjectScope subject(d.accountID);
    platform::Log().Warn(text);
    platform::Tally& writes = retirement ? state.retirementWrites : state.userDisables;
    for (const std::string& id : d.departing) {
      writes.Held(id, std::string(heldReason(d.held)), text);
    }
    ++(retirement ? state.retirementsHeld : state.disablingsHeld);
  }
  return out;
}

void retire(const RunContext& run, const std::map<std::string, AccountReads>& accounts,
            const std::vector<std::string>& whole, const DepartureRun& how) {
  const DepartureSettings& settings = run.settings.Run.Departures;
  const auto inService = run.settings.Run.WriteChangesOnly || run.settings.Run.MatchBySerial ||
                                 run.settings.Run.HonourExclusions
                             ? readInService(accounts, whole)
                             : assetsInService(*run.Cli, whole, how.fleet);
  // An account whose query failed is not decided; its failure is already logged.
  run.state.retirementsHeld += static_cast<std::int64_t>(whole.size() - inService.size());
  std::vector<std::string> ids;
  for (const AccountDecision& d : going(decideRetirements(accounts, inService, settings.maxPercent),
                                        true, settings.maxPercent, run.state)) {
    ids.insert(ids.end(), d.departing.begin(), d.departing.end());
  }
  std::map<std::string, std::string> links;
  for (const auto& [id, reads] : accounts) links.insert(reads.links.begin(), reads.links.end());
  salesforce::RetireAssets(*run.Cli, ids, how.date, how.fleet ? how.batchSize : 1,
                           run.state.retirementWrites, links);
}

// The listed record of each user to disable, written by `workers` at once.
void disable(const RunContext& run, const std::map<std::string, AccountReads>& accounts,
             const DepartureRun& how) {
  const DepartureSettings& settings = run.settings.Run.Departures;
  std::vector<const rmm::User*> users;
  std::set<std::string> ids;
  for (const AccountDecision& d : going(decideDisablings(accounts, settings.maxPercent), false,
                                        settings.maxPercent, run.state)) {
    const auto& listed = accounts.at(d.accountID).users;
    for (const std::string& id : d.departing) {
      auto it = std::find_if(listed.begin(), listed.end(),
                             [&](const rmm::User& u) { return u.ID == id; });
      // A user listed under two organisations is written once.
      if (it != listed.end() && ids.insert(id).second) users.push_back(&*it);
    }
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < users.size(); i = next++) {
      run.state.userDisables.Settle(users[i]->ID, rmm::DisableUser(run.rmm, *users[i]));
    }
  };
  const std::size_t n = std::min(std::max<std::size_t>(how.workers, 1), users.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < n; ++w) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

}  // namespace

void DepartureLedger::Record(const std::string& accountID, AccountReads reads) {
  platform::MutexLock lock(mu_);
  accounts_.insert_or_assign(accountID, std::move(reads));
}

HeldBy guardFor(std::size_t departing, std::size_t base, bool noneListed, std::int64_t maxPercent) {
  if (maxPercent >= 100) return HeldBy::nothing;
  // An empty listing beside records in service is what a bad answer looks like, however few.
  if (noneListed && base > 0) return HeldBy::emptyListing;
  const bool beyondShare =
      static_cast<std::int64_t>(departing) * 100 > maxPercent * static_cast<std::int64_t>(base);
  if (departing > kFewRecords && beyondShare) return HeldBy::share;
  return HeldBy::nothing;
}

std::vector<AccountDecision> decideRetirements(
    const std::map<std::string, AccountReads>& accounts,
    const std::map<std::string, std::vector<std::string>>& inService, std::int64_t maxPercent) {
  // Every agent listed in this run, under whichever account: a computer that moved to another
  // organisation is updated there, never retired here.
  std::set<std::string> listed;
  for (const auto& [id, reads] : accounts) listed.insert(reads.agents.begin(), reads.agents.end());
  std::vector<AccountDecision> out;
  for (const auto& [accountID, assets] : inService) {
    auto reads = accounts.find(accountID);
    if (reads == accounts.end() || !reads->second.whole()) continue;
    AccountDecision d{accountID, {}, 0, HeldBy::nothing};
    for (const std::string& id : assets) {
      // A record without an external Id was made by hand, not by the job: not the job's to
      // retire (and an upsert by an empty external Id could only fail).
      if (id.empty()) continue;
      if (!listed.count(id)) d.departing.push_back(id);
    }
    if (d.departing.empty()) continue;
    // In service once the run's upserts land: what the account lists, and what it does not. The
    // same whether the query saw those upserts or not, so that both modes decide alike.
    const std::set<std::string> own(reads->second.agents.begin(), reads->second.agents.end());
    d.base = own.size() + d.departing.size();
    d.held = guardFor(d.departing.size(), d.base, own.empty(), maxPercent);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<AccountDecision> decideDisablings(const std::map<std::string, AccountReads>& accounts,
                                              std::int64_t maxPercent) {
  // Every contact written in this run, under whichever account: a contact who moved to another
  // client is written there and stays enabled.
  std::set<std::string> written;
  for (const auto& [id, reads] : accounts) {
    for (const std::string& contact : reads.written) written.insert(idKey(contact));
  }
  std::vector<AccountDecision> out;
  for (const auto& [accountID, reads] : accounts) {
    if (!reads.whole()) continue;
    AccountDecision d{accountID, {}, 0, HeldBy::nothing};
    for (const rmm::User& user : reads.users) {
      // Users the job did not create are never touched, and a disabled one stays as it is.
      if (!isContactID(user.ID) || !user.Enable) continue;
      ++d.base;
      if (!written.count(idKey(user.ID))) d.departing.push_back(user.ID);
    }
    if (d.departing.empty()) continue;
    d.held = guardFor(d.departing.size(), d.base, false, maxPercent);
    out.push_back(std::move(d));
  }
  return out;
}

void settleDepartures(const RunContext& run, const DepartureLedger& ledger,
                      const DepartureRun& how) {
  const DepartureSettings& settings = run.settings.Run.Departures;
  if (!settings.any()) return;
  const auto& accounts = ledger.Accounts();
  const std::vector<std::string> whole = wholeAccounts(accounts, settings, run.state);
  const bool retiring =
      settings.retireMissingAssets && !heldForTheRun(accounts, true, run.state.retirementsHeld);
  const bool disabling =
      settings.disableDepartedUsers && !heldForTheRun(accounts, false, run.state.disablingsHeld);
  if (!disabling) {
    if (retiring) retire(run, accounts, whole, how);
    return;
  }
  if (!retiring) {
    disable(run, accounts, how);
    return;
  }
  if (!how.fleet) {
    retire(run, accounts, whole, how);
    disable(run, accounts, how);
    return;
  }
  // Fleet mode: the two services at once, as the accounts were; neither kind waits for the other.
  std::thread salesforceSide([&] { retire(run, accounts, whole, how); });
  disable(run, accounts, how);
  salesforceSide.join();
}

}  // namespace brindlesync
