#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "rmm/listing.hpp"
#include "rmm/records.hpp"
#include "rmm/request.hpp"

namespace rmm {

// The users of an organisation, keyed by user Id (of two users with the same Id, the later one
// stays); a failed call is the failure, for the caller to log, and so is an answer that does not
// decode as a JSON list of users (or null): the users' roles and enabled flags would be unknown,
// and the writes that keep them would reset them.
tl::expected<std::map<std::string, User>, ListingFailure> ListUsersByOrgID(const Client& client,
                                                                           std::string_view orgID);

}  // namespace rmm
