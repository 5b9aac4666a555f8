#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "rmm/listing.hpp"
#include "rmm/records.hpp"

namespace rmm {

// The users of an organisation, keyed by user Id (of two users with the same Id, the later
// one stays). A failed call is logged at fatal level, and so is an answer that does not decode
// as a JSON list of users (or null): the users' roles and enabled flags would be unknown, and
// the writes that keep them would reset them.
std::map<std::string, User> ListUsersByOrgID(std::string_view orgID);

// The same, the failure of the call given back instead of logged: for a run that must finish
// the work already under way before it ends.
tl::expected<std::map<std::string, User>, listingFailure> TryListUsersByOrgID(
    std::string_view orgID);

}  // namespace rmm
