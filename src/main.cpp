#include "main.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "conversions.hpp"
#include "fleet.hpp"
#include "init.hpp"
#include "metrics.hpp"
#include "plan.hpp"
#include "platform/log.hpp"
#include "platform/progress.hpp"
#include "platform/url.hpp"
#include "rmm/listAgents.hpp"
#include "rmm/listUsers.hpp"
#include "rmm/updateOrgs.hpp"
#include "runState.hpp"
#include "salesforce/updateAssets.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

namespace {

// The role and enabled flag of a contact that the RMM does not know yet.
constexpr std::int32_t kNewUserRole = 2;
constexpr bool kNewUserEnabled = true;

// The accounts one after the other, each with its two tasks side by side.
void runOneByOne(const std::map<std::string, salesforce::Account>& accounts, notifs::Report& report,
                 platform::ProgressBar& bar) {
  for (const auto& [id, account] : accounts) {
    // Each task gets its own copy of the account. Only the agents-and-contacts task writes the
    // report, and the joins below order that write before the next account's tasks start and
    // before the report is read: no lock is needed.
    std::thread organisation(organisationTask, account);
    std::thread agentsTask(agentsAndContacts, account, std::ref(report));
    organisation.join();
    agentsTask.join();
    bar.Add(1);
  }
}

bool planFailed = false;

// The dry run's plan, to its file or to standard output; a failure is one error line and makes
// the run a failed one.
void writePlan() {
  const std::string text =
      planText(Recorder ? planOf(Recorder->Kept()) : std::vector<planLine>{}, AgentsSeen.load());
  if (DryRunPlan == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  if (auto written = writeAtomically(DryRunPlan, text); !written) {
    planFailed = true;
    platform::Log().Errorf("Failed writing the dry run's plan : %v", written.error());
  }
}

// "default" (exactly so) and the empty text mean that no report is wanted.
bool teamsConfigured() { return !TeamsURL.empty() && TeamsURL != "default"; }

}  // namespace

void organisationTask(salesforce::Account account) {
  rmm::UpdateOrganization(toNewRMMOrg(std::move(account)));
}

void agentsAndContacts(salesforce::Account account, notifs::Report& report) {
  // Every listed agent counts, whatever then happens to its upsert.
  report.CountOnExternal += syncAccount(account, {});
}

std::int64_t syncAccount(const salesforce::Account& account, const accountSinks& sinks) {
  const auto agents = rmm::ListAgentsByOrgID(account.ID);
  const auto users = rmm::ListUsersByOrgID(account.ID);
  AgentsSeen += static_cast<std::int64_t>(agents.size());

  // RMM user Id (a Salesforce contact Id) -> the agent assigned to it; a later agent of the
  // same user replaces an earlier one.
  std::map<std::string, std::string> usersAgents;
  for (const auto& [id, agent] : agents) {
    if (sinks.batch != nullptr) {
      sinks.batch->Add(toNewSfAsset(agent), account.ID);
    } else {
      salesforce::UpsertAsset(toNewSfAsset(agent), account.ID);
    }
    usersAgents[agent.UserID] = agent.ID;
  }

  std::map<std::string, salesforce::Contact> ownContacts;
  if (sinks.contacts == nullptr) ownContacts = salesforce::GetContacts(account.ID);
  static const std::map<std::string, salesforce::Contact> kNone;
  const auto* contacts = &ownContacts;
  if (sinks.contacts != nullptr) {
    auto it = sinks.contacts->find(account.ID);
    contacts = it != sinks.contacts->end() ? &it->second : &kNone;
  }
  for (const auto& [id, contact] : *contacts) {
    std::string agentLink;
    if (auto it = usersAgents.find(contact.ID); it != usersAgents.end()) agentLink = it->second;
    // What the RMM already holds for this user wins: the run never changes a role or re-enables
    // a user that was disabled there.
    std::int32_t role = kNewUserRole;
    bool enable = kNewUserEnabled;
    if (auto it = users.find(contact.ID); it != users.end()) {
      role = it->second.RoleID;
      enable = it->second.Enable;
    }
    rmm::UpdateContacts(toNewRMMUser(contact, std::move(agentLink), role, enable));
  }
  return static_cast<std::int64_t>(agents.size());
}

bool runFailed() { return salesforce::AccountReadFailed.load() || planFailed; }

void main() {
  notifs::Report report;
  report.AppName = "brindlesync";
  report.CountOnExternal = 0;
  report.BeginDate = notifs::Timestamp::Now();

  const auto accounts = salesforce::FullList();

  platform::ProgressBar bar(static_cast<std::int64_t>(accounts.size()),
                            "Computing data for each Organization");
  if (SyncConcurrency > 1 || salesforce::BatchSize > 1) {
    report.CountOnExternal = runFleet(accounts, bar);
  } else {
    runOneByOne(accounts, report, bar);
  }
  bar.Finish();
  report.EndDate = notifs::Timestamp::Now();
  report.Failed = {rmm::OrganizationWrites.failed.load(), rmm::UserWrites.failed.load(),
                   salesforce::AssetWrites.failed.load()};

  if (!DryRunPlan.empty()) {
    // A dry run posts no report: it writes its plan instead.
    writePlan();
    return;
  }
  if (!teamsConfigured()) return;
  if (!notifs::SendTeamsReport(report, TeamsURL)) {
    // The webhook's path and query are its credential: only scheme and host are shown.
    platform::Log().Errorf("Failed sending notification to teams url : '%v'",
                           platform::url::Redact(TeamsURL));
  }
}

}  // namespace brindlesync
