#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "rmm/listing.hpp"
#include "rmm/records.hpp"

namespace rmm {

// The inventory agents of an organisation, keyed by agent Id (of two agents with the same Id,
// the later one stays). A failed call is logged at fatal level; an answer that does not decode
// gives what could be decoded, silently.
std::map<std::string, Agent> ListAgentsByOrgID(std::string_view orgID);

// The same, the failure of the call given back instead of logged: for a run that must finish
// the work already under way before it ends.
tl::expected<std::map<std::string, Agent>, listingFailure> TryListAgentsByOrgID(
    std::string_view orgID);

// The same, with the decoder's complaint when the answer was not wholly a JSON list of agents:
// what decoded is still used, but such a listing says nothing of the agents it does not show.
tl::expected<decodedListing<Agent>, listingFailure> ReadAgentsByOrgID(std::string_view orgID);

}  // namespace rmm
