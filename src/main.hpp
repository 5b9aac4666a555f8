#pragma once

// The synchronisation run: every client account of Salesforce, one after the other, then the
// Teams report.

#include "notifs/main.hpp"
#include "salesforce/listAccounts.hpp"

namespace brindlesync {

// The one pass over the data, after start-up and the logins. For each account the organisation
// write and the agents-and-contacts work run side by side; the run waits for both before the
// next account. Returns when the report has been handled; the process then ends with status 0.
void main();

// The agents-and-contacts task of one account: upserts the organisation's agents as Salesforce
// assets, then writes the account's contacts as RMM users, keeping the role and enabled flag
// that the RMM already holds. Adds the number of agents listed to the report.
void agentsAndContacts(salesforce::Account account, notifs::Report& report);

}  // namespace brindlesync
