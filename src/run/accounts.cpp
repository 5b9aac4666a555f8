#include "run/accounts.hpp"
#include "larkspur/force.hpp"
#include "platform/stop.hpp"
#include "rmm/request.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/task_pool.hpp"
#include "platform/text.hpp"
#include "rmm/listAgents.hpp"
#include "rmm/listUsers.hpp"
#include "rmm/updateOrgs.hpp"
#include "rmm/updateUsers.hpp"
#include "run/conversions.hpp"
#include "run/serialMatch.hpp"
#include "salesforce/rekey.hpp"

namespace brindlesync {

namespace {

// The role and enabled flag of a contact that the RMM does not know yet.
constexpr std::int32_t kNewUserRole = 2;
constexpr bool kNewUserEnabled = true;

// What an agents listing that did not decode spares: a computer listed in it may have moved
// there from any other account, so no computer is retired in this run; users are decided per
// account.
std::string notDecidedText(const DepartureSettings& d) {
  if (!d.disableDepartedUsers) return "no computer is retired in this run";
  if (!d.retireMissingAssets) return "no user of this account is disabled in this run";
  return "no computer is retired and no user of this account disabled in this run";
}

// What the workers share.
class AccountLoop {
 public:
  AccountLoop(const RunContext& run, RunMode& mode, DepartureLedger& ledger,
              platform::TaskPool& organisations)
      : run_(run),
        mode_(mode),
        stop_(*run.stop),
        departures_(run.settings.Run.Departures),
        ledger_(ledger),
        organisations_(organisations) {}

  // Whether a worker may take another account.
  bool going() const { return !stop_.Requested() && !halted_.load(); }

  // The organisation write beside the agents-and-contacts work; the account is done when both
  // are.
  void handle(const salesforce::Account& account) {
    const platform::LogSubjectScope subject(account.ID);
    if (run_.settings.Run.HonourExclusions && account.SyncExcluded) {
      leaveOut(account);
      return;
    }
    std::future<void> organisation = organisations_.Submit([this, &account] {
      const platform::LogSubjectScope accountSubject(account.ID);
      const rmm::Organization org = toNewRMMOrg(account);
      run_.state.organizationWrites.Decide(org.ID);
      if (stop_.Requested()) return;
      run_.state.organizationWrites.Settle(org.ID, rmm::UpdateOrganization(run_.rmm, org));
    });
    agents_ += agentsAndContacts(account);
    organisation.wait();
  }

  // An excluded account: no request at all is sent for it, and it is named once.
  void leaveOut(const salesforce::Account& account) {
    const std::string text = platform::Sprintf(
        "Account '%v' is excluded (RMM_Sync_Excluded__c): no request is sent for it in this run",
        account.ID);
    platform::Log().Info(text);
    ++run_.state.excludedAccounts;
    run_.state.results.Settled("rmm", "organization", account.ID, platform::RecordOutcome::excluded,
                               "excluded", text);
  }

  LoopOutcome outcome() {
    platform::MutexLock lock(mu_);
    return {agents_.load(), fatal_};
  }

 private:
  // The listing, or what its failure leaves: nothing when the account's work must stop here.
  // `read` says whether the listing answered.
  template <class Table>
  std::optional<Table> listed(tl::expected<Table, rmm::ListingFailure> listing, bool& read) {
    read = listing.has_value();
    if (listing) return std::move(*listing);
    // A listing refused because the run is stopping ends this account's work, nothing more.
    if (stop_.Requested()) return std::nullopt;
    const rmm::ListingFailure& failure = listing.error();
    ++(failure.What == "agents" ? run_.state.agentListingFailures : run_.state.userListingFailures);
    if (!mode_.fleet) {
      // Ends the process at once, unless the level is disable; then the run goes on with an
      // empty list (`read` tells the caller it is no listing).
      platform::Log().Fatal(failure.What, failure.OrgID, failure.Err);
      return Table{};
    }
    if (!platform::Log().Enabled(platform::Level::Fatal)) {
      // Under the level disable, as one account at a time: not printed, the run goes on with an
      // empty list, and it fails at its end.
      platform::Log().Fatal(failure.What, failure.OrgID, failure.Err);
      return Table{};
    }
    platform::MutexLock lock(mu_);
    if (!fatal_) fatal_ = failure;
    halted_ = true;
    return std::nullopt;
  }

  std::int64_t agentsAndContacts(const salesforce::Account& account) {
    if (stop_.Requested()) return 0;
    AccountReads reads;
    auto listing = listed(rmm::ListAgentsByOrgID(run_.rmm, account.ID), reads.agentsRead);
    if (!listing || stop_.Requested()) return 0;
    auto users = listed(rmm::ListUsersByOrgID(run_.rmm, account.ID), reads.usersRead);
    if (!users) return 0;
    const auto& agents = listing->table;
    const auto count = static_cast<std::int64_t>(agents.size());
    run_.state.agentsSeen += count;
    if (listing->undecoded) {
      reads.agentsRead = false;
      ++run_.state.agentListingFailures;
      // Read as the RMM answers it (what decoded is written), but it says nothing of the
      // computers it does not show.
      if (departures_.any()) {
        platform::Log().Warnf("The agents of '%v' did not decode as a JSON list (%v): %v",
                              account.ID, *listing->undecoded, notDecidedText(departures_));
      }
    }

    std::shared_ptr<const salesforce::HeldAssets> held = heldAssets(account, reads);
    // Fleet mode: agent Id -> its adoption, re-keyed with the others' after the last account.
    std::map<std::string, Adoption> adoptions;
    // Nothing is adopted or linked on a listing that was not read whole.
    if (held && run_.settings.Run.MatchBySerial && reads.agentsRead && reads.usersRead &&
        !stop_.Requested()) {
      held = matchSerials(account, agents, std::move(held), reads, adoptions);
    }
    // RMM user Id (a Salesforce contact Id) -> the agent assigned to it; a later agent of the
    // same user replaces an earlier one.
    std::map<std::string, std::string> usersAgents;
    const Exclusions excluded = exclusionsOf(account, held);
    for (const auto& [id, agent] : agents) {
      if (excluded.keeps(agent.ID, held)) {
        usersAgents[agent.UserID] = agent.ID;
        reads.agents.push_back(agent.ID);
        continue;
      }
      salesforce::Asset asset = toNewSfAsset(agent);
      asset.InService = departures_.retireMissingAssets;
      const salesforce::HeldAsset* record = nullptr;
      if (held && run_.settings.Run.WriteChangesOnly) {
        auto it = held->find(agent.ID);
        if (it != held->end()) record = &it->second;
      }
      if (auto adopted = adoptions.find(agent.ID); adopted != adoptions.end()) {
        defer(std::move(asset), account.ID, adopted->second, held);
      } else {
        mode_.assets->Add(std::move(asset), account.ID, record);
      }
      usersAgents[agent.UserID] = agent.ID;
      reads.agents.push_back(agent.ID);
    }
    if (stop_.Requested()) return count;
    // Under the level disable a failed users listing goes on as an empty one; read as "no
    // users", it would have every contact written as a new user, enabled with role 2: a user
    // disabled in the RMM enabled again, roles reset. No user of the account is written.
    if (reads.usersRead) writeUsers(account, usersAgents, *users, reads);
    // An account whose work a stop cut short is not one whose departures may be decided.
    if (!stop_.Requested()) {
      for (auto& [id, user] : *users) reads.users.push_back(std::move(user));
      ledger_.Record(account.ID, std::move(reads));
    }
    return count;
  }

  // HONOUR_EXCLUSIONS: which of the account's agents the run leaves alone. Without the records
  // read, every one of them, since any may be excluded.
  struct Exclusions {
    bool on = false;
    bool unread = false;
    RunState* state = nullptr;
    std::string accountID;
    std::set<std::string> own;  // the account's own excluded records, counted already

    bool keeps(const std::string& agentID,
               const std::shared_ptr<const salesforce::HeldAssets>& held) const {
      if (!on) return false;
      if (unread) {
        state->assetWrites.Held(agentID, "read_failed:assets",
                                "the assets of account '" + accountID +
                                    "' could not be read: any may be excluded, none is written");
        return true;
      }
      auto it = held->find(agentID);
      if (it == held->end() || !it->second.excluded) return false;
      // One of another account (the agent moved) is counted here; the account's own already are.
      if (!own.count(agentID)) noteExcluded(agentID);
      return true;
    }
    void noteExcluded(const std::string& id) const {
      ++state->excludedAssets;
      state->results.Settled("salesforce", "asset", id, platform::RecordOutcome::excluded,
                             "excluded",
                             "the record is excluded (Sync_Excluded__c): never written");
    }
  };

  Exclusions exclusionsOf(const salesforce::Account& account,
                          const std::shared_ptr<const salesforce::HeldAssets>& held) {
    Exclusions out;
    out.on = run_.settings.Run.HonourExclusions;
    out.unread = out.on && !held;
    out.state = &run_.state;
    out.accountID = account.ID;
    if (out.on && held) {
      for (const std::string& id : salesforce::excludedOf(*held, account.ID)) {
        out.noteExcluded(id);
        out.own.insert(id);
      }
    }
    return out;
  }

  // With WRITE_CHANGES_ONLY, the account's assets as the org holds them (nothing when they could
  // not be read); with retirements on, they also give the account's computers in service.
  std::shared_ptr<const salesforce::HeldAssets> heldAssets(const salesforce::Account& account,
                                                           AccountReads& reads) {
    if (!mode_.held || stop_.Requested()) return nullptr;
    std::shared_ptr<const salesforce::HeldAssets> held = mode_.held->For(account.ID);
    if (held && departures_.retireMissingAssets) {
      reads.inService = salesforce::inServiceOf(*held, account.ID);
    }
    return held;
  }

  // Decides the account's re-imaged and replaced computers, re-keys the records taken over (before
  // their new agent's upsert) and keeps the links for the end of the run. Gives the records as
  // they are once the re-keys landed.
  std::shared_ptr<const salesforce::HeldAssets> matchSerials(
      const salesforce::Account& account, const std::map<std::string, rmm::Agent>& agents,
      std::shared_ptr<const salesforce::HeldAssets> held, AccountReads& reads,
      std::map<std::string, Adoption>& deferred) {
    std::map<std::string, std::string> serials;
    for (const auto& [id, agent] : agents) serials[id] = agent.Data.Serial;
    const SerialDecisions d = decideSerials(account.ID, serials, *held);
    if (!d.duplicates.empty()) {
      std::string shared;
      for (const DuplicateSerial& dup : d.duplicates) {
        std::string ids;
        for (const std::string& id : dup.ids) ids += (ids.empty() ? "'" : ", '") + id + "'";
        shared += (shared.empty() ? "" : "; ") + platform::Sprintf("'%v' (%v)", dup.serial, ids);
      }
      platform::Log().Warnf(
          "Serials shared in account '%v': %v; nothing is adopted or linked for them", account.ID,
          shared);
      run_.state.duplicateSerials += static_cast<std::int64_t>(d.duplicates.size());
    }
    for (const SerialLink& link : d.links) reads.links[link.formerAgent] = link.successorRecord;
    if (d.adoptions.empty()) return held;
    if (mode_.fleet) {
      // One collection of re-keys for the whole run, each before its agent's upsert.
      for (const Adoption& a : d.adoptions) deferred.emplace(a.newAgent, a);
      return held;
    }
    auto after = std::make_shared<salesforce::HeldAssets>(*held);
    for (const Adoption& a : d.adoptions) {
      if (stop_.Requested()) break;
      auto rekeyed = salesforce::RekeyAsset(*run_.Cli, a.recordID, a.newAgent, a.previous);
      if (told(account.ID, a, rekeyed ? std::nullopt : std::optional(rekeyed.error()))) {
        rekeyedIn(*after, a);
      }
    }
    return after;
  }

  // Counts the re-key and logs what came of it; whether it landed.
  bool told(const std::string& accountID, const Adoption& a,
            const std::optional<platform::Error>& failure) {
    const platform::LogSubjectScope subject("salesforce", salesforce::RekeyWriteKind, a.recordID);
    if (failure) {
      run_.state.rekeyWrites.NotWritten(a.recordID, *failure);
    } else {
      run_.state.rekeyWrites.Written(a.recordID);
    }
    if (failure) {
      platform::Log().Errorf(
          "Re-keying the record '%v' of account '%v' from agent '%v' to '%v' failed (%v): the "
          "agent is written as a new record",
          a.recordID, accountID, a.formerAgent, a.newAgent, *failure);
      return false;
    }
    platform::Log().Infof(
        "Account '%v': the computer with serial '%v' was re-imaged, agent '%v' is now '%v'; "
        "its record is kept",
        accountID, a.serial, a.formerAgent, a.newAgent);
    return true;
  }

  // The records once the re-key landed: the adopted one under its new agent Id.
  static void rekeyedIn(salesforce::HeldAssets& held, const Adoption& a) {
    auto node = held.extract(a.formerAgent);
    if (node.empty()) return;
    node.key() = a.newAgent;
    node.mapped().record.ExternalID = a.newAgent;
    node.mapped().record.PreviousAgentIDs = a.previous;
    held.insert(std::move(node));
  }

  // Fleet mode: an adopted agent's asset waits for the run's re-keys.
  void defer(salesforce::Asset asset, const std::string& accountID, const Adoption& a,
             const std::shared_ptr<const salesforce::HeldAssets>& held) {
    Deferred d{std::move(asset), accountID, a, std::nullopt};
    if (held) {
      auto it = held->find(a.formerAgent);
      if (it != held->end()) d.held = it->second;
    }
    run_.state.rekeyWrites.Decide(a.recordID);
    platform::MutexLock lock(mu_);
    deferred_.push_back(std::move(d));
  }

 public:
  // Fleet mode, after the last account: the re-keys in collections, then the upserts of the
  // agents they were for (a re-key that failed leaves its agent to a new record).
  void flushRekeys() {
    std::vector<Deferred> items;
    {
      platform::MutexLock lock(mu_);
      items.swap(deferred_);
    }
    if (items.empty() || stop_.Requested()) return;
    if (halted_.load()) {
      // A run that ends on a failed listing re-keys nothing: the agents go as without the
      // setting, each to a record of its own.
      for (Deferred& d : items) mode_.assets->Add(std::move(d.asset), d.accountID, nullptr);
      return;
    }
    std::vector<salesforce::Rekey> rekeys;
    for (const Deferred& d : items) {
      rekeys.push_back({d.adoption.recordID, d.adoption.newAgent, d.adoption.previous});
    }
    const auto outcomes = salesforce::RekeyAssets(*run_.Cli, rekeys);
    for (std::size_t i = 0; i < items.size(); ++i) {
      Deferred& d = items[i];
      const bool landed = told(d.accountID, d.adoption, outcomes[i]);
      std::optional<salesforce::HeldAsset> held;
      if (landed && d.held && run_.settings.Run.WriteChangesOnly) {
        salesforce::HeldAssets one{{d.adoption.formerAgent, *d.held}};
        rekeyedIn(one, d.adoption);
        held = one.begin()->second;
      }
      mode_.assets->Add(std::move(d.asset), d.accountID, held ? &*held : nullptr);
    }
  }

 private:
  // The account's contacts, each written as its RMM user with what the listing holds of it.
  void writeUsers(const salesforce::Account& account,
                  const std::map<std::string, std::string>& usersAgents,
                  const std::map<std::string, rmm::User>& users, AccountReads& reads) {
    const salesforce::ContactRead contacts = mode_.contacts->For(account.ID);
    reads.contactsRead = contacts.whole;
    if (!contacts.whole) ++run_.state.contactReadFailures;
    for (const auto& [id, contact] : contacts.contacts) {
      if (stop_.Requested()) break;
      std::string agentLink;
      if (auto it = usersAgents.find(contact.ID); it != usersAgents.end()) agentLink = it->second;
      // What the RMM already holds for this user wins: the run never changes a role or
      // re-enables a user that was disabled there.
      std::int32_t role = kNewUserRole;
      bool enable = kNewUserEnabled;
      const auto listed = users.find(contact.ID);
      if (listed != users.end()) {
        role = listed->second.RoleID;
        enable = listed->second.Enable;
      }
      rmm::User user = toNewRMMUser(contact, std::move(agentLink), role, enable);
      reads.written.push_back(contact.ID);
      if (run_.settings.Run.WriteChangesOnly && listed != users.end() &&
          rmm::holdsAlready(listed->second, user)) {
        run_.state.userWrites.Unchanged(user.ID);
        continue;
      }
      run_.state.userWrites.Settle(user.ID, rmm::UpdateContacts(run_.rmm, user));
    }
  }

  const RunContext& run_;
  RunMode& mode_;
  const platform::StopSignal& stop_;
  const DepartureSettings& departures_;
  DepartureLedger& ledger_;
  // Where each account's organisation write goes, beside its agents-and-contacts work.
  platform::TaskPool& organisations_;
  std::atomic<std::int64_t> agents_{0};
  std::atomic<bool> halted_{false};
  platform::Mutex mu_;
  // The first listing that failed in fleet mode.
  std::optional<rmm::ListingFailure> fatal_ GUARDED_BY(mu_);
  struct Deferred {
    salesforce::Asset asset;
    std::string accountID;
    Adoption adoption;
    std::optional<salesforce::HeldAsset> held;  // the adopted record as read
  };
  std::vector<Deferred> deferred_ GUARDED_BY(mu_);
};

}  // namespace

LoopOutcome runAccounts(const RunContext& run,
                        const std::map<std::string, salesforce::Account>& accounts, RunMode& mode,
                        platform::ProgressBar& bar, DepartureLedger& ledger) {
  std::vector<const salesforce::Account*> queue;
  queue.reserve(accounts.size());
  for (const auto& [id, account] : accounts) queue.push_back(&account);

  const std::size_t n = std::min(std::max<std::size_t>(mode.workers, 1), queue.size());
  // One organisation writer per worker: a worker has one organisation write at a time.
  platform::TaskPool organisations(n);
  AccountLoop loop(run, mode, ledger, organisations);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    while (loop.going()) {
      const std::size_t i = next++;
      if (i >= queue.size()) return;
      loop.handle(*queue[i]);
      bar.Add(1);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  loop.flushRekeys();
  return loop.outcome();
}

}  // namespace brindlesync
