#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rmm/records.hpp"

namespace rmm {

// The users of an organisation, keyed by user Id (of two users with the same Id, the later
// one stays). A failed call is logged at fatal level; an answer that does not decode gives what
// could be decoded, silently.
std::map<std::string, User> ListUsersByOrgID(std::string_view orgID);

}  // namespace rmm
