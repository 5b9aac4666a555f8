#pragma once

// The record conversions between the two systems. Pure: they take their inputs by value, return
// a new record, never fail and log nothing.

#include <cstdint>
#include <string>

#include "rmm/records.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/updateAssets.hpp"

namespace brindlesync {

// A Salesforce account as the RMM organisation of the same Id. The fields the account does not
// carry stay empty, zero or absent (absent ones are written as null).
rmm::Organization toNewRMMOrg(salesforce::Account account);

// A Salesforce contact as an RMM user, with the agent link, role and enabled flag the run chose;
// the user type is always 0.
rmm::User toNewRMMUser(salesforce::Contact contact, std::string AgentID, std::int32_t RoleID,
                       bool enable);

// An RMM agent as a Salesforce asset: the first processor's model, the summed memory and disk
// capacities, the user names joined with "|", the dates unchanged.
salesforce::Asset toNewSfAsset(rmm::Agent agent);

}  // namespace brindlesync
