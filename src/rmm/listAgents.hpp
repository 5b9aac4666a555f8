#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rmm/records.hpp"

namespace rmm {

// The inventory agents of an organisation, keyed by agent Id (of two agents with the same Id,
// the later one stays). A failed call is logged at fatal level; an answer that does not decode
// gives what could be decoded, silently.
std::map<std::string, Agent> ListAgentsByOrgID(std::string_view orgID);

}  // namespace rmm
