#pragma once

#include <cstdint>
#include <map>
#include <string>

// The synchronisation run: every client account of Salesforce, one after the other, then the
// Teams report.

#include "notifs/main.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/upsertBatch.hpp"

namespace brindlesync {

// The one pass over the data, after start-up and the logins. For each account the organisation
// write and the agents-and-contacts work run side by side; the run waits for both before the
// next account. Returns when the report has been handled; the process then ends with status 0.
void main();

// The agents-and-contacts task of one account: upserts the organisation's agents as Salesforce
// assets, then writes the account's contacts as RMM users, keeping the role and enabled flag
// that the RMM already holds. Adds the number of agents listed to the report.
void agentsAndContacts(salesforce::Account account, notifs::Report& report);

// Where the agents-and-contacts work sends its assets and finds its contacts: one upsert per
// asset and one contact query per account (no `batch`, no `contacts`), or a shared collection
// batch and the contacts of every account read beforehand.
struct accountSinks {
  salesforce::AssetBatch* batch = nullptr;
  const std::map<std::string, std::map<std::string, salesforce::Contact>>* contacts = nullptr;
};

// The agents-and-contacts work of one account; gives the number of agents listed.
std::int64_t syncAccount(const salesforce::Account& account, const accountSinks& sinks);

// The organisation task: the account's identity written to its RMM organisation.
void organisationTask(salesforce::Account account);

}  // namespace brindlesync
