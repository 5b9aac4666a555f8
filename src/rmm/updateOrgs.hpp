#pragma once

// The organisation write of the RMM client (its user writes: rmm/updateUsers.hpp). It gives
// whether the organisation was written (or why not); a failure is logged at error level and the run
// goes on.

#include "rmm/records.hpp"
#include "rmm/request.hpp"

namespace rmm {

// Writes the organisation under its ID.
Written UpdateOrganization(const Client& client, const Organization& org);

}  // namespace rmm
