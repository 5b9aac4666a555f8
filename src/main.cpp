#include "main.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "conversions.hpp"
#include "init.hpp"
#include "platform/log.hpp"
#include "platform/progress.hpp"
#include "platform/url.hpp"
#include "rmm/listAgents.hpp"
#include "rmm/listUsers.hpp"
#include "rmm/updateOrgs.hpp"
#include "salesforce/updateAssets.hpp"

namespace brindlesync {

namespace {

// The role and enabled flag of a contact that the RMM does not know yet.
constexpr std::int32_t kNewUserRole = 2;
constexpr bool kNewUserEnabled = true;

void organisationTask(salesforce::Account account) {
  rmm::UpdateOrganization(toNewRMMOrg(std::move(account)));
}

// "default" (exactly so) and the empty text mean that no report is wanted.
bool teamsConfigured() { return !TeamsURL.empty() && TeamsURL != "default"; }

}  // namespace

void agentsAndContacts(salesforce::Account account, notifs::Report& report) {
  const auto agents = rmm::ListAgentsByOrgID(account.ID);
  const auto users = rmm::ListUsersByOrgID(account.ID);
  // Every listed agent counts, whatever then happens to its upsert.
  report.CountOnExternal += static_cast<std::int64_t>(agents.size());

  // RMM user Id (a Salesforce contact Id) -> the agent assigned to it; a later agent of the
  // same user replaces an earlier one.
  std::map<std::string, std::string> usersAgents;
  for (const auto& [id, agent] : agents) {
    salesforce::UpsertAsset(toNewSfAsset(agent), account.ID);
    usersAgents[agent.UserID] = agent.ID;
  }

  const auto contacts = salesforce::GetContacts(account.ID);
  for (const auto& [id, contact] : contacts) {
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
}

void main() {
  notifs::Report report;
  report.AppName = "brindlesync";
  report.CountOnExternal = 0;
  report.BeginDate = notifs::Timestamp::Now();

  const auto accounts = salesforce::FullList();

  platform::ProgressBar bar(static_cast<std::int64_t>(accounts.size()),
                            "Computing data for each Organization");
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
  bar.Finish();
  report.EndDate = notifs::Timestamp::Now();

  if (!teamsConfigured()) return;
  if (!notifs::SendTeamsReport(report, TeamsURL)) {
    // The webhook's path and query are its credential: only scheme and host are shown.
    platform::Log().Errorf("Failed sending notification to teams url : '%v'",
                           platform::url::Redact(TeamsURL));
  }
}

}  // namespace brindlesync
