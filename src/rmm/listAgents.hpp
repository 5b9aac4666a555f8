#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "rmm/listing.hpp"
#include "rmm/records.hpp"
#include "rmm/request.hpp"

namespace rmm {

// The inventory agents of an organisation, keyed by agent Id (of two agents with the same Id,
// the later one stays); a failed call is the failure, for the caller to log. An answer that does
// not decode as a JSON list of agents gives what could be decoded, with the decoder's complaint
// beside it: what decoded is still used, but such a listing says nothing of the agents it does
// not show.
tl::expected<DecodedListing<Agent>, ListingFailure> ListAgentsByOrgID(const Client& client,
                                                                      std::string_view orgID);

}  // namespace rmm
