#pragma once

// The two writes of the RMM client. Failures are logged at error level and the run goes on.

#include "platform/tally.hpp"
#include "rmm/records.hpp"

namespace rmm {

// Outcomes of the writes over the run.
inline platform::Tally OrganizationWrites;
inline platform::Tally UserWrites;
// Outcomes of the writes that disable a user who left (DisableUser), apart from UserWrites.
inline platform::Tally UserDisables;

// Writes the organisation under its ID.
void UpdateOrganization(const Organization& org);

// Writes the user under its ID.
void UpdateContacts(const User& contact);

// Writes the user back as it was listed, but disabled (`enable` false), through the same call
// as UpdateContacts and with the same lines on failure; counted in UserDisables.
void DisableUser(User listed);

}  // namespace rmm
