#pragma once

// The user writes of the RMM client. Each gives whether the user was written; a failure is logged
// at error level and the run goes on.

#include "rmm/records.hpp"
#include "rmm/request.hpp"

namespace rmm {

// Writes the user under its ID.
Written UpdateContacts(const Client& client, const User& contact);

// Whether the user as the RMM listed it is, member for member, the body a write of `sent` sends
// (both encoded by the same rules): such a write would change nothing.
bool holdsAlready(const User& listed, const User& sent);

// Writes the user back as it was listed, but disabled (`enable` false), through the same call
// as UpdateContacts and with the same lines on failure.
Written DisableUser(const Client& client, User listed);

}  // namespace rmm
