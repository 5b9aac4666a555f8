#pragma once

// The two writes of the RMM client. Failures are logged at error level and the run goes on.

#include "platform/tally.hpp"
#include "rmm/records.hpp"

namespace rmm {

// Outcomes of the writes over the run.
inline platform::Tally OrganizationWrites;
inline platform::Tally UserWrites;

// Writes the organisation under its ID.
void UpdateOrganization(const Organization& org);

// Writes the user under its ID.
void UpdateContacts(const User& contact);

}  // namespace rmm
